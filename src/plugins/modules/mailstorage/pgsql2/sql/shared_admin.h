// Statements of shared-folder administration: folder records and grants in
// shared_folder_access, and the folder rows of the "sh_fol" tables. Every
// statement that names a folder, and every list, is limited to the caller's
// domain; the "sh_fol" tables have no domain column, so a name that another
// domain of the same database holds is neither created again nor deleted.
// Rights are the callers' business: nothing here checks who may act.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

// The folder record (creator row) and the folder row, in one transaction;
// a folder the domain has already keeps its creator. A name that another
// domain of the database holds is refused.
Status AdmCreateSharedFolder(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                             const std::string& creator, const std::string& name);
// The folder row with its messages (unless another domain holds the name)
// and every access row of the domain and name, in one transaction. Folders
// below it stay.
Status AdmDeleteSharedFolder(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                             const std::string& name);
// A grant (group or address) carrying the folder's creator; a folder that
// has no record yet is first created with the given creator (which must
// then not be empty).
Status AdmAddSharedFolderAccess(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                const std::string& creator, const std::string& name, const std::string& group,
                                const std::string& email);
// One access row unless the domain already has one of that name, group and
// address (whatever its creator).
Status admAddSharedFolderAccessTx(const Context& ctx, util::pg::Tx& tx, const std::string& domain,
                                  const std::string& creator, const std::string& name, const std::string& group,
                                  const std::string& email);
// The grant whose group and address equal the given ones exactly; nothing
// for a folder without rows.
Status AdmDeleteSharedFolderAccess(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                   const std::string& name, const std::string& group, const std::string& email);
// Every grant of the folder; the folder record stays.
Status AdmDeleteAllSharedFolderAccesses(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                        const std::string& name);
// False (and a debug line) when the database cannot be asked.
bool AdmSharedFolderExists(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                           const std::string& name);
bool AdmIsSharedFolderOwner(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                            const std::string& name, const std::string& creator);

// The domain's folder records (onlyCreator: those of creator), names
// matching the page's search text as a part without regard to case; Total
// counts all matches.
struct SharedFolderList {
  std::vector<orvotypes::SharedFolderMeta> list;
  int64_t total = 0;
};
Result<SharedFolderList> AdmGetSharedFoldersNamesWithOwners(const Context& ctx, ifaces::Dialect& db,
                                                            const std::string& domain, const std::string& creator,
                                                            bool onlyCreator, const orvotypes::Pagination& page);
// One page of the folder's group grants (groups) or address grants, the
// search matching the granted value; none when no grant row matches.
struct SharedFolderGrants {
  std::optional<orvotypes::SharedFolderMeta> folder;
  int64_t total = 0;
};
Result<SharedFolderGrants> AdmGetSharedFolder(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                              const std::string& name, const std::string& creator, bool onlyCreator,
                                              bool groups, const orvotypes::Pagination& page);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
