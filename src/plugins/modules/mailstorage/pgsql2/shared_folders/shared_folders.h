// Which of a domain's shared folders a user may see and open: the access rows
// of the domain database, matched by creator, by address grant, or by a group
// grant to one of the groups the domain's user databases report for the user.
// A user sees a shared folder as the UTF-7 shared root, "." and its name.
#pragma once

#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::shared_folders {

// The user's groups from every user database of the domain, in the order
// first met, without repeats. A database that fails to answer gives none.
Result<std::vector<std::string>> UserGroups(const Context& ctx, const std::string& domain, const std::string& email);

// Whether the user may open the shared folder name (the part after the root).
Result<bool> HasSharedFolderAccess(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                   const std::string& name, const std::string& email);

// The shared folders the user may see, as root "." name, in the byte order
// of their decoded names, without repeats.
Result<std::vector<std::string>> List(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                      const std::string& email);
// The same from the names (the parts after the root) the user may reach.
Result<std::vector<std::string>> Visible(const Context& ctx, const std::string& root, const std::string& domain,
                                         std::vector<std::string> names);

// Whether name lies under the domain's shared root (root "." ...; the root
// alone does not), and the name after the root, or the whole name when not.
struct SharedName {
  bool shared = false;
  std::string rest;
};
Result<SharedName> NameIsSharedSubfolder(const Context& ctx, const std::string& root, const std::string& domain,
                                         const std::string& name);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::shared_folders
