// Shared-folder administration actions: argument checks, then the statements
// of sql/shared_admin.h. Who may act is decided by the callers.
#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_admin.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

namespace {

using orvotypes::DoArgs;

// What the actions share: sharedArgs fills it first, a failure there ends the action before any
// statement runs, and the action then hands *db and domain to the sql call. db is borrowed from
// the shared_ptr in the caller's args and must not outlive them.
struct SharedArgs {
  ifaces::Dialect* db = nullptr;
  std::string domain;
};

Result<SharedArgs> sharedArgs(const DoArgs& args) {
  SharedArgs a;
  a.db = ORVO_TRY(Pools(args));
  a.domain = ORVO_TRY(Text(args, "mail_domain"));
  return a;
}

Result<std::any> createSharedFolder(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string creator = ORVO_TRY(Text(args, "creator"));
  std::string name = ORVO_TRY(Text(args, "name"));
  // Both values are echoed, so the message shows which one was empty: creator "a@x" without a name
  // gives "invalid arguments. creator: (a@x), name: ()".
  if (creator.empty() || name.empty())
    return commerr::Fail(commerr::Errorf("invalid arguments. creator: ({}), name: ({})", creator, name));
  ORVO_TRY(sql::AdmCreateSharedFolder(ctx, *a.db, a.domain, creator, name));
  return std::any();
}

Result<std::any> deleteSharedFolder(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string name = ORVO_TRY(Text(args, "name"));
  // Only an empty name is refused; a name the domain has no record of goes on to the statement and
  // the action still succeeds.
  if (name.empty()) return commerr::Fail("empty folder name");
  ORVO_TRY(sql::AdmDeleteSharedFolder(ctx, *a.db, a.domain, name));
  return std::any();
}

struct Grant {
  std::string name, group, email;
};

// name, group and email, checked: a name and a group or an address.
Result<Grant> grantArgs(const DoArgs& args) {
  Grant g;
  g.name = ORVO_TRY(Text(args, "name"));
  g.group = ORVO_TRY(Text(args, "group"));
  g.email = ORVO_TRY(Text(args, "email"));
  // Both empty is how the table marks the folder's own record, so that pair must not pass as a
  // grant. Name "n" with group "g" passes, "n" alone fails; group and email together also pass and
  // are then matched as a pair.
  if (g.name.empty() || (g.group.empty() && g.email.empty()))
    return commerr::Fail(
        commerr::Errorf("invalid arguments. name: ({}), group: ({}), email: ({})", g.name, g.group, g.email));
  return g;
}

Result<std::any> sharedFolderAddAccess(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  auto g = ORVO_TRY(grantArgs(args));
  // An empty creator is let through: it is needed only when the folder has no record yet, and the
  // creation that the grant then implies refuses it.
  std::string creator = ORVO_TRY(Text(args, "creator"));
  ORVO_TRY(sql::AdmAddSharedFolderAccess(ctx, *a.db, a.domain, creator, g.name, g.group, g.email));
  return std::any();
}

Result<std::any> sharedFolderDelAccess(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  auto g = ORVO_TRY(grantArgs(args));
  // A grant that is not there is no error. Group "team" with an address does not match a row that
  // holds only one of them.
  ORVO_TRY(sql::AdmDeleteSharedFolderAccess(ctx, *a.db, a.domain, g.name, g.group, g.email));
  return std::any();
}

Result<std::any> sharedFolderDelAllAccess(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string name = ORVO_TRY(Text(args, "name"));
  if (name.empty()) return commerr::Fail("empty folder name");
  ORVO_TRY(sql::AdmDeleteAllSharedFolderAccesses(ctx, *a.db, a.domain, name));
  return std::any();
}

// No grant row of the asked kind on the page is an error: "no access" when
// asked as the creator, "does not exist" otherwise.
Result<std::any> getSharedFolder(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string name = ORVO_TRY(Text(args, "name"));
  std::string creator = ORVO_TRY(Text(args, "creator"));
  bool asUser = ORVO_TRY(Bool(args, "user"));
  bool groups = ORVO_TRY(Bool(args, "groups"));
  if (name.empty() || (asUser && creator.empty()))
    return commerr::Fail(commerr::Errorf("invalid arguments. name: ({}), creator: ({})", name, creator));
  auto got = ORVO_TRY(sql::AdmGetSharedFolder(ctx, *a.db, a.domain, name, creator, asUser, groups, Page(args)));
  // The folder is also unset for a page past the end, such as page 4 of 10 over 25 grants, and for
  // a search that finds nothing. Whether the folder exists is answered by sharedFolderExists, not
  // by this error.
  if (!got.folder) {
    if (asUser)
      return commerr::Fail(commerr::Errorf("no access to folder: ({}) for user: ({}) in domain: ({})", name, creator,
                                           a.domain));
    return commerr::Fail(commerr::Errorf("folder: ({}) does not exist in domain: ({})", name, a.domain));
  }
  return std::any(orvotypes::PaginationResult{std::move(*got.folder), got.total});
}

Result<std::any> getSharedFoldersNamesAndOwners(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string creator = ORVO_TRY(Text(args, "creator"));
  bool onlyCreator = ORVO_TRY(Bool(args, "user"));
  // Unlike getSharedFolder, an empty list is a plain answer with a total of 0, not an error.
  auto got = ORVO_TRY(sql::AdmGetSharedFoldersNamesWithOwners(ctx, *a.db, a.domain, creator, onlyCreator, Page(args)));
  return std::any(orvotypes::PaginationResult{std::move(got.list), got.total});
}

Result<std::any> sharedFolderExists(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string path = ORVO_TRY(Text(args, "path"));
  // The call gives a plain bool: a database that cannot be asked answers false, while a failed
  // argument above is still an error.
  return std::any(sql::AdmSharedFolderExists(ctx, *a.db, a.domain, path));
}

Result<std::any> isSharedFolderOwner(const Context& ctx, const DoArgs& args) {
  auto a = ORVO_TRY(sharedArgs(args));
  std::string path = ORVO_TRY(Text(args, "path"));
  std::string creator = ORVO_TRY(Text(args, "creator"));
  // The creator is compared as written: "ANN@x" does not own a folder recorded for "ann@x".
  return std::any(sql::AdmIsSharedFolderOwner(ctx, *a.db, a.domain, path, creator));
}

}  // namespace

void AddSharedFolderActions(ActionTable& t) {
  t["create_shared_folder"] = createSharedFolder;
  t["delete_shared_folder"] = deleteSharedFolder;
  t["shared_folder_add_access"] = sharedFolderAddAccess;
  t["shared_folder_del_access"] = sharedFolderDelAccess;
  t["shared_folder_del_all_access"] = sharedFolderDelAllAccess;
  t["get_shared_folder"] = getSharedFolder;
  t["get_shared_folders_names_and_owners"] = getSharedFoldersNamesAndOwners;
  t["shared_folder_exists"] = sharedFolderExists;
  t["is_shared_folder_owner"] = isSharedFolderOwner;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
