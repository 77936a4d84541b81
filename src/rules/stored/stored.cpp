// The server-wide address rules in the settings database: decoding and encoding of the stored list.
#include "rules/stored/stored.h"

#include <nlohmann/json.hpp>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::rules::stored {

namespace {

using orvotypes::RuleStruct;
using Rules = std::vector<RuleStruct>;

const orvosettings::base::String& Setting(const Context& ctx) {
  return *ctx_funcs::GetCtxParams(ctx)->AddressRules->Rules;
}

}  // namespace

Result<Rules> GetParsedAddressGlobalRules(const Context& ctx) {
  std::string value = ORVO_TRY(Setting(ctx).Get(ctx));
  if (value.empty()) return Rules{};
  // Both parse and the conversion of an entry throw on bad input; the handler below turns that
  // into a failed Result.
  try {
    auto j = nlohmann::json::parse(value);
    if (j.is_null()) return Rules{};
    if (!j.is_array()) return commerr::Fail("address rules: the stored value is not a JSON array");
    Rules out;
    out.reserve(j.size());
    for (const auto& item : j) {
      // A null entry passes this check and is left to the conversion to RuleStruct. Any other
      // non-object fails the whole call, so a caller gets the complete list or an error, not the
      // entries read so far.
      if (!item.is_object() && !item.is_null()) return commerr::Fail("address rules: a list entry is not an object");
      out.push_back(item.get<RuleStruct>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("address rules: {}", e.what()));
  }
}

Status SaveAddressGlobalRules(const Context& ctx, const Rules& rules) {
  std::string value;
  try {
    // Encoding finishes before Set is called, because dump throws on text that is not valid UTF-8.
    // An empty list becomes "[]", which reads back as an empty list.
    value = nlohmann::json(rules).dump();
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(commerr::Errorf("address rules: {}", e.what()));
  }
  ORVO_TRY(Setting(ctx).Set(ctx, value));
  return Ok();
}

}  // namespace orvo::rules::stored
