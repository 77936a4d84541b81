// Field names of the rule form's row inputs, and the follow-up rule of actions.
#include <nlohmann/json.hpp>

#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/journal.h"
#include "rules/form/form.h"

namespace orvo::rules::form {

// idx comes before type here but after it in InputDesc; both are ints, so swapped arguments still
// compile.
std::string encodeName(const Context& ctx, int idx, int type, const Row& row) {
  std::string json;
  try {
    json = structs::InputDescToJson(InputDesc{type, idx, row});
  } catch (const nlohmann::json::exception& e) {
    journal::Debug(ctx, commerr::Trace(commerr::Errorf("row {} of input {} not written as JSON: {}", idx, type, e.what())));
    return {};
  }
  return helpers::Base64Encode(json, true);
}

// args2rule tries this on each field it gets and skips failures, so a plain name like cond_op must
// give an error.
Result<InputDesc> decodeName(const Context&, const std::string& name) {
  auto json = helpers::Base64Decode(name, true);
  if (!json) return commerr::Fail("field name is no padded URL-safe base64");
  return ORVO_TRY(structs::InputDescFromJson(*json));
}

std::vector<std::string> AllowedActions(const std::vector<std::string>& prev, const Options& opts) {
  const std::vector<std::string>* best = nullptr;
  static const std::vector<std::string> kNone;
  for (const auto& kw : prev) {
    auto it = opts.Schema.Actions.find(kw);
    const std::vector<std::string>& next = it == opts.Schema.Actions.end() ? kNone : it->second.NextAllowedActions;
    // Strictly shorter, so on a tie the earliest keyword's list stays; an unknown keyword counts
    // as length 0.
    if (!best || next.size() < best->size()) best = &next;
  }
  // No previous actions also gives an empty list, so svcApply handles that case before it takes
  // front().
  return best ? *best : std::vector<std::string>{};
}

}  // namespace orvo::rules::form
