// The generic rule form: builds the edit form of one rule from its kind's Options and reads a submission back.
//
// Every input of a condition or action row carries in its field name the
// description of its row (structs::InputDesc): compact JSON, then padded
// base64 of the URL-safe alphabet. The whole rule therefore travels in the
// form; nothing is kept between requests. Rows whose keyword the schema does
// not know are not shown; the parser puts them back from the rule under edit
// in their places, so saving through the form never drops them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"
#include "rules/structs/structs.h"

namespace orvo::rules::form {

using pagekit::elements::El;
using pagekit::elements::Params;
using structs::InputDesc;
using structs::Options;
using structs::Row;

// The field name of input `type` (an structs::InputKind) of the row at
// position idx with the words row. A row that cannot be written as JSON (a
// word that is not UTF-8) gives the empty name, which no browser posts; the
// error goes to the debug journal.
std::string encodeName(const Context& ctx, int idx, int type, const Row& row);
// The description that name carries. Fails on anything encodeName does not
// make: not padded URL-safe base64, not a JSON object, a missing or mistyped
// key, a type outside 1 to 5 or a negative position.
Result<InputDesc> decodeName(const Context& ctx, const std::string& name);

// The action keywords that may follow the actions prev: the shortest of
// their NextAllowedActions lists, the earliest among equally short ones (an
// unknown keyword counts as an empty list). Empty when prev is empty; the
// callers offer every selectable action in front of the first action.
std::vector<std::string> AllowedActions(const std::vector<std::string>& prev, const Options& opts);

// The edit form of rule, posting to ctlURI with the hidden fields "action"
// (processAction), "rule_num" (ruleNum: the position from 1, 0 for a new
// rule), "rule_disabled" ("true"/"false") and idName = idVal. A rule without
// its Condition or Action gives the red "ошибка сервера" box instead (the
// error goes to the debug journal). Neither rule nor opts is changed.
// An action keyword selector that may offer nothing (behind a final action
// or a row the schema does not know) carries its row in a hidden input, so
// that the row is posted back unchanged.
El Builder(const Context& ctx, const std::string& ctlURI, const std::string& processAction,
           const std::string& idName, const std::string& idVal, int64_t ruleNum, const orvotypes::RuleStruct& rule,
           const Options& opts);

// The look-ups of the address check of "redirect_to", "copy_to" and
// "premoderation" values on save. The pages fill them from the mail-storage
// and user-database services; a missing one counts as a failed look-up.
struct AddressBook {
  // The configured local mail domains.
  std::function<Result<std::vector<std::string>>(const Context&)> LocalDomains;
  // The addresses an alias or group expands to; empty for a plain mailbox.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& email)> ExpandAlias;
  // The canonical address of a known user; fails for an unknown one.
  std::function<Result<std::string>(const Context&, const std::string& email)> NormalEmail;
};

// What Parse makes of one submission:
//   Rule set, Final      a save whose rule passed the form's checks: store it
//                        (the rule stores then compile it before writing);
//   Rule set, !Final     a service edit (or an unreadable service field) was
//                        applied, or, with Message, a save that failed its
//                        checks: show the form again with Rule;
//   no Rule              no "cond_op" was posted; Message "Ошибка формы".
struct ParseResult {
  std::optional<orvotypes::RuleStruct> Rule;
  bool Final = false;
  std::string Message;
};

// The refusal of a new rule for a list that already holds stored rules,
// when that is structs::kMaxRulesPerList or more; empty while it has room.
// (Parse itself refuses a rule of more than kMaxConditionsPerRule conditions.)
std::string ListRoomMessage(std::size_t stored);

// Reads the fields of a submission of Builder's form. "rule_name" and the
// recognised service fields are taken out of fields. underEdit is the stored
// rule the form edits (null for a new rule): its rows that the schema does
// not know return to the parsed rule in the gaps that the shown rows' posted
// positions leave, so the positions of the service buttons stay right. The
// address look-ups run only on a save; the rule stores compile an accepted
// rule with the engine's own validation before they write it.
ParseResult Parse(const Context& ctx, Params& fields, const Options& opts, const orvotypes::RuleStruct* underEdit,
                  const AddressBook& addresses);

}  // namespace orvo::rules::form
