// The user console's pages of a mail user's own incoming rules: list, edit, save, delete, move, enable.
//
// They are the shared rule-list pages (rules/common, rulepages.h) over the
// owner's mailbox: the same rows, form, digests, locks and checks as the
// global lists, the incoming engine's compile check among them. Every page
// works on the mailbox of rec.User, the owner the console entry set (the
// logged-in user, or the user the administrator acts for); a posted address
// or mailbox field names nothing. Every button carries "user_email" = the
// owner. Beyond the shared checks a save is refused while a condition still
// holds the template's example address, and while a copy or redirect goes
// to an outside address that the outgoing rules of the owner's domain refuse
// for his mail. Every mailbox a page opens is closed before the page
// returns, on every path. A failure, an abort inside a page among them, is
// the console's error page.
#pragma once

#include <string>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/rules/common/rulepages.h"

namespace orvo::ctl_ng::actions::user_rules {

// The kind these pages serve: actions "rules", "rule_edit",
// "rule_edit_process", "rule_delete", "rule_move", "rule_enable"; the list
// titled with rec.Domain, without a back button.
const rules::common::Kind& GetKind();

pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result EditProcess(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Move(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Enable(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::user_rules
