/*
 * Combines the group lists of a domain's user databases with the access rows of its domain
 * database to decide which shared folders a user sees and may open. List and HasSharedFolderAccess
 * both collect the groups first and pass them to the sql functions. List then gives the bare names
 * to Visible, which sorts them, drops repeats and puts the shared root in front.
 * NameIsSharedSubfolder goes the other way and cuts the root off, leaving the bare form that
 * HasSharedFolderAccess takes.
 */
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"

#include <algorithm>
#include <any>
#include <set>

#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"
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
  // A plugin and the source ID at the same index belong together, so the loop ends with the
  // shorter list.
  for (size_t i = 0; i < dbs.Plugins.size() && i < dbs.SourceIDs.size(); ++i) {
    orvotypes::DoArgs args{{"source_id", dbs.SourceIDs[i]}, {"email", email}};
    auto r = dbs.Plugins[i]->Do(ctx, "user_groups", args);
    if (!r) {
      // Groups of a source that fails are missing from this answer, so folders granted only
      // through them drop out without an error.
      journal::Debug(ctx, commerr::Trace(r.error()));
      continue;
    }
    // The pointer form of any_cast gives null for another type instead of throwing, so such an
    // answer adds nothing.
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
  std::vector<std::string> names;
  for (auto& m : ORVO_TRY(sql::GetSharedFoldersACL(ctx, db, domain, email, groups))) names.push_back(std::move(m.Name));
  return Visible(ctx, db.SettingsRoot(), domain, std::move(names));
}

Result<std::vector<std::string>> Visible(const Context& ctx, const std::string& root, const std::string& domain,
                                         std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> byDecoded;
  for (auto& n : names) byDecoded.emplace_back(helpers::FromImap4Utf7(n), std::move(n));
  std::sort(byDecoded.begin(), byDecoded.end());
  // Whole pairs are compared: two different encoded names that decode alike both stay.
  byDecoded.erase(std::unique(byDecoded.begin(), byDecoded.end()), byDecoded.end());
  const std::string shared = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, root, domain));
  std::vector<std::string> out;
  for (const auto& [decoded, name] : byDecoded) out.push_back(shared + "." + name);
  return out;
}

Result<SharedName> NameIsSharedSubfolder(const Context& ctx, const std::string& root, const std::string& domain,
                                         const std::string& name) {
  std::string shared = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, root, domain)) + ".";
  // With root "Shared", "Shared.Projects" gives rest "Projects", "Shared" is too short to match,
  // and "Shared." matches with an empty rest.
  if (name.size() >= shared.size() && name.compare(0, shared.size(), shared) == 0)
    return SharedName{true, name.substr(shared.size())};
  return SharedName{false, name};
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::shared_folders
