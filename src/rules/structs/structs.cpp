// Invariant check of option sets and the JSON form of InputDesc.
#include "rules/structs/structs.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvo::rules::structs {

// Exact, case-sensitive comparison: "Text" does not match, and neither do "list" and "none".
bool TakesValue(std::string_view valueType) {
  return valueType == "text" || valueType == "textarea" || valueType == "number" || valueType == "date" ||
         valueType == "password";
}

// Collects breaches instead of stopping at the first, in a fixed order: schema conditions, schema
// actions, condition selections, action selections. The two schema maps are walked in key order,
// so the same options give the same lines.
std::vector<std::string> Violations(const Options& opts) {
  std::vector<std::string> out;
  const Schema& schema = opts.Schema;
  for (const auto& [key, cond] : schema.Conditions) {
    if (cond.KW != key) out.push_back(fmt::format("condition key \"{}\" holds KW \"{}\"", key, cond.KW));
    if (cond.KeyIdx < 0) out.push_back(fmt::format("condition \"{}\": KeyIdx {}", key, cond.KeyIdx));
    if (cond.ValIdx >= 0 && !cond.ValFunc) out.push_back(fmt::format("condition \"{}\": no value renderer", key));
  }
  for (const auto& [key, act] : schema.Actions) {
    if (act.KW != key) out.push_back(fmt::format("action key \"{}\" holds KW \"{}\"", key, act.KW));
    // Unlike a condition, an action needs a renderer even when it takes no value; that renderer
    // then returns an empty text.
    if (!act.ValFunc) out.push_back(fmt::format("action \"{}\": no value renderer", key));
    for (const auto& next : act.NextAllowedActions)
      if (!schema.Actions.contains(next))
        out.push_back(fmt::format("action \"{}\": next action \"{}\" is no action keyword", key, next));
  }
  if (opts.Selections.Conditions.empty()) out.push_back("no condition selections");
  for (const auto& sel : opts.Selections.Conditions) {
    // Must come before the lookup, which reads Args[0].
    if (sel.Args.empty()) {
      out.push_back(fmt::format("condition selection \"{}\": empty row", sel.Value));
      continue;
    }
    auto it = schema.Conditions.find(sel.Args[0]);
    if (it == schema.Conditions.end()) {
      out.push_back(fmt::format("condition selection \"{}\": \"{}\" is no condition keyword", sel.Value, sel.Args[0]));
      continue;
    }
    const SchemaCondition& c = it->second;
    // The highest position used, plus one. A header row with positions 1, 2 and 3 needs 4 words; a
    // keyword-alone row with 0, -1 and -1 needs 1.
    const int need = std::max({c.KeyIdx, c.OpIdx, c.ValIdx}) + 1;
    if (int(sel.Args.size()) < need)
      out.push_back(fmt::format("condition selection \"{}\": row of {} words, {} needed", sel.Value,
                                sel.Args.size(), need));
    else if (sel.Args[c.KeyIdx] != sel.Value)
      out.push_back(fmt::format("condition selection \"{}\": its row names \"{}\"", sel.Value, sel.Args[c.KeyIdx]));
  }
  for (const auto& sel : opts.Selections.Actions)
    if (!schema.Actions.contains(sel.Value))
      out.push_back(fmt::format("action selection \"{}\" is no action keyword", sel.Value));
  return out;
}

std::string InputDescToJson(const InputDesc& d) {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys to idx, kw,
  // type.
  nlohmann::ordered_json j;
  j["type"] = d.Type;
  j["idx"] = d.Idx;
  j["kw"] = d.KwParams;
  return j.dump();
}

namespace {

// Reads a required integer field; lo and hi are both allowed values.
Result<int> IntField(const nlohmann::json& j, const char* key, int lo, int hi) {
  auto it = j.find(key);
  if (it == j.end()) return commerr::Fail(fmt::format("input description: no \"{}\"", key));
  // Refuses 1.5, "1" and true alike, since nothing is converted to an integer here.
  if (!it->is_number_integer()) return commerr::Fail(fmt::format("input description: \"{}\" is no integer", key));
  // Read as the widest type first, so that a huge number is refused, not cut.
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    // The upper bound is tested first, so the cast to int64_t only sees values up to hi. Without
    // that, 18446744073709551615 would turn into -1 in the cast.
    if (u > uint64_t(hi) || int64_t(u) < lo) return commerr::Fail(fmt::format("input description: \"{}\" out of range", key));
    return int(u);
  }
  // Parsed negative numbers arrive here, as the parser stores the others as unsigned.
  const auto v = it->get<int64_t>();
  if (v < lo || v > hi) return commerr::Fail(fmt::format("input description: \"{}\" out of range", key));
  return int(v);
}

}  // namespace

Result<InputDesc> InputDescFromJson(std::string_view text) {
  // With the last argument false, a syntax error gives a discarded value instead of an exception.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return commerr::Fail("input description: not JSON");
  if (!j.is_object()) return commerr::Fail("input description: not a JSON object");
  InputDesc d;
  // The first and last InputKind serve as the bounds, so the enum values must stay contiguous with
  // these two at its ends.
  d.Type = ORVO_TRY(IntField(j, "type", kCondKeyword, kActValue));
  d.Idx = ORVO_TRY(IntField(j, "idx", 0, INT_MAX));
  auto kw = j.find("kw");
  if (kw == j.end()) return commerr::Fail("input description: no \"kw\"");
  if (!kw->is_array()) return commerr::Fail("input description: \"kw\" is no array");
  // An empty array is accepted and gives an empty row. The words are not compared with any schema,
  // so code that indexes KwParams has to check its length first.
  for (const auto& w : *kw) {
    if (!w.is_string()) return commerr::Fail("input description: a word of \"kw\" is no string");
    d.KwParams.push_back(w.get<std::string>());
  }
  return d;
}

}  // namespace orvo::rules::structs
