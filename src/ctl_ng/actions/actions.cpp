// The console's action registries and their dispatch.
#include "ctl_ng/actions/actions.h"

#include "ctl_ng/actions/dashboard/dashboard.h"
#include "ctl_ng/actions/migration/migration.h"
#include "ctl_ng/actions/misc/misc.h"
#include "ctl_ng/actions/dkim/dkim.h"
#include "ctl_ng/actions/mailstore/mailstore.h"
#include "ctl_ng/actions/acl/acl.h"
#include "ctl_ng/actions/book_resources/book_resources.h"
#include "ctl_ng/actions/bans/bans.h"
#include "ctl_ng/actions/books/books.h"
#include "ctl_ng/actions/cals/cals.h"
#include "ctl_ng/actions/manage_resources/manage_resources.h"
#include "ctl_ng/actions/shared_folders/sf_acts/sf_acts.h"
#include "ctl_ng/actions/profile/profile.h"
#include "ctl_ng/actions/rules/address_global_rules/address_global_rules.h"
#include "ctl_ng/actions/rules/global_rules/global_rules.h"
#include "ctl_ng/actions/rules/outgoing_global_rules/outgoing_global_rules.h"
#include "ctl_ng/actions/rules/rules.h"
#include "ctl_ng/actions/settings/settings.h"
#include "ctl_ng/actions/settingsdb/settingsdb.h"
#include "ctl_ng/actions/smtpqueue/smtpqueue.h"
#include "ctl_ng/actions/user_rules/user_rules.h"
#include "ctl_ng/actions/userdb/userdb.h"
#include "ctl_ng/tools/tools.h"

namespace orvo::ctl_ng::actions {

namespace {

// Maps action names to page handlers and dispatches requests to them. There are two independent
// registries, one for administrators and one for mail users; each is built once on first use and
// then shared as a constant map. Do and UserDo pick the registry and leave the rest to Run, which
// finds the handler, sets the session's domain for administrators and calls it. Names are matched
// as exact text, so a key must equal what the forms and links post. An unknown name is the one
// error produced here; whatever page a handler returns passes through as a success.
Registry MakeList() {
  Registry r;
  // The same name leads to profile::Page in the user registry. The maps are separate, so an equal
  // key need not mean an equal page.
  r["main"] = dashboard::Page;
  // Entries are assigned with operator[], so a key used twice silently keeps the later handler.
  r["ips_whitelist"] = acl::WhiteListIPs;
  r["whitelist_ip"] = acl::WhitelistIP;
  r["unwhitelist_ip"] = acl::UnWhitelistIP;
  r["senders_whitelist"] = acl::WhiteListEmails;
  r["whitelist_sender"] = acl::WhitelistEmail;
  r["unwhitelist_sender"] = acl::UnWhitelistEmail;
  r["ips_blacklist"] = acl::BlackListIPs;
  r["blacklist_ip"] = acl::BlacklistIP;
  r["unblacklist_ip"] = acl::UnBlacklistIP;
  r["senders_blacklist"] = acl::BlackListEmails;
  r["blacklist_sender"] = acl::BlacklistEmail;
  r["unblacklist_sender"] = acl::UnBlacklistEmail;
  r["banned_ips"] = bans::ListPage;
  r["unban_ip"] = bans::UnBan;
  r["dkim"] = dkim::ListPage;
  r["dkim_genkey"] = dkim::GenPage;
  r["save_dkim_key"] = dkim::Save;
  r["delete_dkim_key"] = dkim::Delete;
  r["settingsdb"] = settingsdb::Page;
  r["settingsdb_type"] = settingsdb::SelectType;
  r["edit_settingsdb"] = settingsdb::Edit;
  r["settingsdb_check"] = settingsdb::CheckSettings;
  r["save_settingsdb"] = settingsdb::Save;
  r["settingsdb_ctl"] = settingsdb::Ctl;
  r["smtp_queue"] = smtpqueue::Page;
  r["smtp_queue_type"] = smtpqueue::SelectType;
  r["edit_smtp_queue"] = smtpqueue::Edit;
  r["smtp_queue_check"] = smtpqueue::CheckSettings;
  r["save_smtp_queue"] = smtpqueue::Save;
  r["smtp_queue_ctl"] = smtpqueue::Ctl;
  r["settings"] = settings::Page;
  r["update_settings"] = settings::Update;
  r["misc"] = misc::ListPage;
  r["edit_misc"] = misc::Edit;
  r["misc_ctl"] = misc::Ctl;
  r["migration"] = migration::ListPage;
  r["migration_edit"] = migration::Edit;
  r["migration_save"] = migration::Save;
  r["migration_delete"] = migration::Delete;
  r["man_res_domains"] = manage_resources::Domains;
  r["man_res_list"] = manage_resources::List;
  r["man_res_add_update_resource_page"] = manage_resources::AddUpdatePage;
  r["man_res_add_resource"] = manage_resources::Add;
  r["man_res_update_resource"] = manage_resources::Update;
  r["man_res_delete_resource"] = manage_resources::Delete;
  r["mail_storages"] = mailstore::ListPage;
  r["add_mail_storage"] = mailstore::SelectType;
  r["edit_mail_storage"] = mailstore::Edit;
  r["add_mail_storage_settings"] = mailstore::Add;
  r["update_mail_storage_settings"] = mailstore::Update;
  r["delete_mail_storage"] = mailstore::Delete;
  r["mailstor_check"] = mailstore::CheckSettings;
  r["mailstor_ctl"] = mailstore::Ctl;
  r["userdb_providers"] = userdb::ListPage;
  r["add_userdb_provider"] = userdb::SelectType;
  r["edit_userdb_provider"] = userdb::Edit;
  // The key reads "usedb" where its neighbours read "userdb". Lookup is by exact text, so a form
  // has to post this very spelling.
  r["add_usedb_provider_settings"] = userdb::Add;
  r["update_userdb_provider_settings"] = userdb::Update;
  r["delete_userdb_provider"] = userdb::Delete;
  r["userdb_check"] = userdb::CheckSettings;
  r["userdb_ctl"] = userdb::Ctl;
  r["rules_rules_types"] = rules::RulesTypes;
  r["rules_domains"] = rules::Domains;
  // The three groups of global rules offer the same six operations. All keys share one flat map,
  // so each group needs its own prefix to avoid replacing another group's handlers.
  r["rules_global_list"] = rules::global_rules::Pages::ListPage;
  r["rules_global_rule_edit"] = rules::global_rules::Pages::Edit;
  r["rules_global_rule_edit_process"] = rules::global_rules::Pages::EditProcess;
  r["rules_global_rule_delete"] = rules::global_rules::Pages::Delete;
  r["rules_global_rule_move"] = rules::global_rules::Pages::Move;
  r["rules_global_rule_enable"] = rules::global_rules::Pages::Enable;
  r["rules_outgoing_global_list"] = rules::outgoing_global_rules::Pages::ListPage;
  r["rules_outgoing_global_rule_edit"] = rules::outgoing_global_rules::Pages::Edit;
  r["rules_outgoing_global_rule_edit_process"] = rules::outgoing_global_rules::Pages::EditProcess;
  r["rules_outgoing_global_rule_delete"] = rules::outgoing_global_rules::Pages::Delete;
  r["rules_outgoing_global_rule_move"] = rules::outgoing_global_rules::Pages::Move;
  r["rules_outgoing_global_rule_enable"] = rules::outgoing_global_rules::Pages::Enable;
  r["rules_address_global_list"] = rules::address_global_rules::Pages::ListPage;
  r["rules_address_global_rule_edit"] = rules::address_global_rules::Pages::Edit;
  r["rules_address_global_rule_edit_process"] = rules::address_global_rules::Pages::EditProcess;
  r["rules_address_global_rule_delete"] = rules::address_global_rules::Pages::Delete;
  r["rules_address_global_rule_move"] = rules::address_global_rules::Pages::Move;
  r["rules_address_global_rule_enable"] = rules::address_global_rules::Pages::Enable;
  // These modules add their own entries to the map. The flag is true here and false in
  // MakeUserList, which is how one Register function serves both registries. They run last, so a
  // key of theirs that repeats one above meets an existing entry.
  cals::Register(r, true);
  shared_folders::sf_acts::Register(r, true);
  books::Register(r, true);
  return r;
}

// Whatever is absent from the finished map cannot be run through UserDo, even if the
// administrator's registry has it, because Run sees just the registry it is given. Adding a line
// here therefore opens that page to mail users.
Registry MakeUserList() {
  Registry r;
  r["main"] = profile::Page;
  r["book_res_list"] = book_resources::List;
  r["book_res_delete"] = book_resources::Delete;
  r["book_res_add_update_name_page"] = book_resources::AddUpdateNamePage;
  r["book_res_add_update_resource_page"] = book_resources::AddUpdateResourcePage;
  r["book_res_add_update_date_page"] = book_resources::AddUpdateDatePage;
  r["book_res_add_update_participants_page"] = book_resources::AddUpdateParticipantsPage;
  r["book_res_add_update_time_page"] = book_resources::AddUpdateTimePage;
  r["book_res_add_update"] = book_resources::AddUpdate;
  r["recovery_settings"] = profile::Settings;
  r["recovery_settings_update"] = profile::SettingsUpdate;
  r["rules"] = user_rules::ListPage;
  r["rule_edit"] = user_rules::Edit;
  r["rule_edit_process"] = user_rules::EditProcess;
  r["rule_delete"] = user_rules::Delete;
  r["rule_move"] = user_rules::Move;
  r["rule_enable"] = user_rules::Enable;
  cals::Register(r, false);
  shared_folders::sf_acts::Register(r, false);
  books::Register(r, false);
  return r;
}

Result<pagekit::tk::Result> Run(const Registry& reg, const Context& ctx, structs::Session& rec,
                                const std::string& name, Params params, bool setDomain) {
  // find() leaves the shared map alone; operator[] would insert an empty handler for an unknown
  // name and does not compile on a const map.
  auto it = reg.find(name);
  // Returning before the session is touched is what leaves it unchanged for an unknown name.
  if (it == reg.end()) return std::unexpected(ErrNoSuchAction());
  // Has to come before the handler call, both because the handler may read the domain from the
  // session and because the call moves params away. The assignment replaces the value left by an
  // earlier request.
  if (setDomain) rec.Domain = tools::Param(params, "mail_domain");
  // The session goes on by reference, so changes a handler makes to it reach the caller of Do or
  // UserDo.
  return it->second(ctx, rec, std::move(params));
}

}  // namespace

// The static is initialised once even when several threads arrive together, and afterwards the map
// is just read, so lookups need no lock.
const Registry& List() {
  static const Registry r = MakeList();
  return r;
}

const Registry& UserList() {
  static const Registry r = MakeUserList();
  return r;
}

// One object for the whole process: Run returns a copy of it, and callers compare their error with
// this one.
const Error& ErrNoSuchAction() {
  static const Error e = commerr::New("no such action");
  return e;
}

Result<pagekit::tk::Result> Do(const Context& ctx, structs::Session& rec, const std::string& name, Params params) {
  return Run(List(), ctx, rec, name, std::move(params), true);
}

// Passes false so that a posted "mail_domain" does not replace the domain in a mail user's
// session; it remains an ordinary parameter for the handler.
Result<pagekit::tk::Result> UserDo(const Context& ctx, structs::Session& rec, const std::string& name,
                                   Params params) {
  return Run(UserList(), ctx, rec, name, std::move(params), false);
}

}  // namespace orvo::ctl_ng::actions
