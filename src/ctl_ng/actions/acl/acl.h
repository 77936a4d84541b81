// The administrator's pages of the four SMTP access lists: white and black lists of sender-server IP
// addresses and of sender e-mail addresses, each with its list page, add action and remove action.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::acl {

// List pages ("ips_whitelist", "senders_whitelist", "ips_blacklist",
// "senders_blacklist"): the posted "search" and "page" (empty: page 1; 0:
// every match on one page).
pagekit::tk::Result WhiteListIPs(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result WhiteListEmails(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result BlackListIPs(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result BlackListEmails(const Context& ctx, structs::Session& rec, Params params);

// Add actions ("whitelist_ip", "whitelist_sender", "blacklist_ip",
// "blacklist_sender"): the posted "ip" or "email" moves onto this list (off
// the opposite one), then page 1 without filter is shown.
pagekit::tk::Result WhitelistIP(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result WhitelistEmail(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result BlacklistIP(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result BlacklistEmail(const Context& ctx, structs::Session& rec, Params params);

// Remove actions ("unwhitelist_ip", "unwhitelist_sender", "unblacklist_ip",
// "unblacklist_sender"): one entry, the rows of a page or the whole list, as
// listpage::ReadRemoval reads them; then the list page for the remaining
// "search" and "page".
pagekit::tk::Result UnWhitelistIP(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result UnWhitelistEmail(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result UnBlacklistIP(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result UnBlacklistEmail(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::acl
