#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"

#include <algorithm>
#include <any>
#include <set>

#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::shared_folders {

namespace {

void appendNew(std::vector<std::string>& out, std::set<std::string>& seen, std::vector<std::string> more) {
  for (auto& s : more)
    if (seen.insert(s).second) out.push_back(std::move(s));
}

}  // namespace

Result<std::vector<std::string>> UserGroups(const Context& ctx, const std::string& domain, const std::string& email) {
  auto dbs = ORVO_TRY(orvofuncs::GetUserDBs(ctx, domain));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < dbs.Plugins.size() && i < dbs.SourceIDs.size(); ++i) {
    orvotypes::DoArgs args{{"source_id", dbs.SourceIDs[i]}, {"email", email}};
    auto r = dbs.Plugins[i]->Do(ctx, "user_groups", args);
    if (!r) {
      journal::Debug(ctx, commerr::Trace(r.error()));
      continue;
    }
    if (auto* list = std::any_cast<std::vector<std::string>>(&*r)) appendNew(out, seen, std::move(*list));
  }
  return out;
}

Result<bool> HasSharedFolderAccess(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                   const std::string& name, const std::string& email) {
  auto groups = ORVO_TRY(UserGroups(ctx, domain, email));
  return ORVO_TRY(sql::HasSharedFolderAccess(ctx, db, domain, email, name, groups));
}

Result<std::vector<std::string>> List(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                      const std::string& email) {
  auto groups = ORVO_TRY(UserGroups(ctx, domain, email));
  auto metas = ORVO_TRY(sql::GetSharedFoldersACL(ctx, db, domain, email, groups));
  std::stable_sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) { return a.CName < b.CName; });
  std::string root = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, db.SettingsRoot(), domain));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : metas)
    if (seen.insert(m.Name).second) out.push_back(root + "." + m.Name);
  return out;
}

Result<SharedName> NameIsSharedSubfolder(const Context& ctx, const std::string& root, const std::string& domain,
                                         const std::string& name) {
  std::string shared = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, root, domain)) + ".";
  if (name.size() >= shared.size() && name.compare(0, shared.size(), shared) == 0)
    return SharedName{true, name.substr(shared.size())};
  return SharedName{false, name};
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::shared_folders
