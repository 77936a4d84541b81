// The migration-mode pages: the migrating domains, one domain's form, its save and its deletion.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::migration {

// "migration": the migrating local domains in name order; with the global
// switch off, only the notice that migration mode is off.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
// "migration_edit": the form of a migrating domain ("mail_domain"), or of a
// local domain still to add ("add" not empty or no "mail_domain"), with
// "err_msg" above it when set.
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "migration_save": checks every field, then stores the domain's settings and
// shows the list; a refused field shows the form again with its message and
// writes nothing.
pagekit::tk::Result Save(const Context& ctx, structs::Session& rec, Params params);
// "migration_delete": removes the settings of "mail_domain" and shows the list.
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);

// Why a save is refused: the message shown above the form, empty when the
// fields pass. servers and emails get the entries to store.
struct Checked {
  std::string error;
  std::string virtualDomain;
  std::vector<std::string> servers;
  std::vector<std::string> emails;
};
// The field checks of a save, in the order the messages are tried: the
// virtual domain, the server lines, the address lines of domain.
Checked CheckFields(const std::string& domain, const std::string& virtualDomain, const std::string& servers,
                    const std::string& emails);

}  // namespace orvo::ctl_ng::actions::migration
