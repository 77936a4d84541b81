// The user console's pages of a mail user's own incoming rules: list, edit, save, delete, move, enable.
//
// Every page works on the mailbox of rec.User, the owner the console entry
// set (the logged-in user, or the user the administrator acts for); a posted
// address or mailbox field names nothing. Every button carries "user_email"
// = the owner. A stored rule is named by its position ("rule_num", from 1)
// and by "rule_digest", the digest of the rule as the page that carries the
// button showed it (rules::common::RuleDigest): a change whose digest does
// not match the rule now at that position is refused with the list page and
// an alert, and changes nothing.
// The changes of one owner's list are serialised within the process (read,
// check, save under one lock). Every mailbox a page opens is closed before
// the page returns, on every path. A failure is the console's error page.
#pragma once

#include <string>

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::user_rules {

// "rules": the owner's rules, one row each (enable, name, up, down), or
// "Нет правил"; the button "Добавить правило"; titled with rec.Domain.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
// "rule_edit": the form of rule "rule_num" (0: a new rule from the
// template), with "err_msg" above it; a stored rule also gets "Удалить".
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "rule_edit_process": reads the form. A save whose rule passes the form's
// checks, names existing folders of the owner, holds no untouched example
// and compiles in the incoming engine is appended (number 0 or less) or
// replaces the rule it was read from; then the list. Anything else shows the
// form again with the submitted rule and its message, and saves nothing.
pagekit::tk::Result EditProcess(const Context& ctx, structs::Session& rec, Params params);
// "rule_delete": removes rule "rule_num", then the list.
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);
// "rule_move": swaps rule "rule_num" with its neighbour in "direction"
// ("up" or "down"), then the list.
pagekit::tk::Result Move(const Context& ctx, structs::Session& rec, Params params);
// "rule_enable": switches rule "rule_num" off or on (a rule the engine does
// not compile stays off, with an alert), then the list.
pagekit::tk::Result Enable(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::user_rules
