/*
 * Connects the host's user database interface to JSON documents, one for each source id. Settings
 * are stored under keys that start with the plugin root, and from them the udb functions find a
 * source's document. Lookups such as Auth or NormalEmail load a shared read-only document and ask
 * it, while Web holds the source's write lock and hands a page a document it may change. Do and
 * Web both choose their handler from a table by exact name. The methods keep nothing in the object
 * between calls, so each starts again from the settings or the document.
 */
#include "plugins/modules/userdb/jsonfile/jsonfile.h"

#include <fmt/format.h>

#include "plugins/modules/userdb/jsonfile/actions/actions.h"
#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "plugins/modules/userdb/jsonfile/web/web.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::userdb::jsonfile {

namespace {

// The names in these rows are the ones SetSettings looks up in the posted form and uses as the
// last part of the settings keys, so all of them have to change together.
orvotypes::ParamRows FormRows(const std::string& dir, const std::string& group) {
  return {
      orvotypes::ParamRow{1, "Dir", "Directory path of user/group databases", dir},
      orvotypes::ParamRow{1, "MasterUsersGroup", "Group name of master users", group},
  };
}

// For source "s" and name "Dir" this gives "plugins|1|jsonFileUserDB|s|Dir". The check action
// builds the same key by itself, so the layout must stay equal in both places.
std::string Key(const std::string& id, const char* name) { return fmt::format("{}|{}|{}", SdbPluginRoot(), id, name); }
std::string IDsKey() { return fmt::format("{}|SourceIDs", SdbPluginRoot()); }

// A field absent from the form counts as empty, so SetSettings replaces the stored value with
// empty text; it does not keep the old one.
std::string Opt(const orvotypes::FormParams& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? std::string() : it->second;
}

}  // namespace

// The type number and the name are part of each stored key. Changing either one cuts existing
// installations off from their saved settings.
const std::string& SdbPluginRoot() {
  static const std::string root = fmt::format("plugins|{}|{}", kPType, kName);
  return root;
}

bool JsonUserDB::Init(const Context&) { return true; }
bool JsonUserDB::IsShared(const Context&) { return false; }
bool JsonUserDB::WebExists(const Context&) { return true; }
Result<std::string> JsonUserDB::GetName(const Context&) { return std::string(kName); }
Result<std::string> JsonUserDB::GetDesc(const Context&) { return std::string(kDesc); }
Result<std::string> JsonUserDB::GetVersion(const Context&) { return std::string(kVersion); }
Result<int64_t> JsonUserDB::GetPType(const Context&) { return kPType; }
Result<orvotypes::ParamRows> JsonUserDB::GetEmptySettings(const Context&) { return FormRows("", ""); }

Result<orvotypes::ParamRows> JsonUserDB::GetSettings(const Context& ctx, const std::string& id) {
  auto p = ORVO_TRY(tools::GetSettings(ctx, SdbPluginRoot(), id));
  return FormRows(p.Dir, p.MasterUsersGroup);
}

Status JsonUserDB::SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) {
  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  // Saving the settings of a known source again must not list its id twice. The steps here are
  // separate writes: after a failure the earlier ones stay, and a repeated call completes the
  // rest.
  if (!sdb->StrListContains(ctx, IDsKey(), id)) ORVO_TRY(sdb->StrListAppend(ctx, IDsKey(), id));
  ORVO_TRY(sdb->SetString(ctx, Key(id, "Dir"), Opt(options, "Dir")));
  ORVO_TRY(sdb->SetString(ctx, Key(id, "MasterUsersGroup"), Opt(options, "MasterUsersGroup")));
  return Ok();
}

Status JsonUserDB::DelSettings(const Context& ctx, const std::string& id) {
  auto sdb = ctx_funcs::GetCtxValues(ctx)->Settings;
  if (!sdb->StrListContains(ctx, IDsKey(), id)) return std::unexpected(commerr::New("no such sourceID"));
  // The id leaves the list first, so if a later deletion fails, Web and the check action already
  // refuse the source. Only settings are removed; the document stays on disk.
  ORVO_TRY(sdb->StrListExclude(ctx, IDsKey(), id));
  ORVO_TRY(sdb->Del(ctx, Key(id, "Dir")));
  ORVO_TRY(sdb->Del(ctx, Key(id, "MasterUsersGroup")));
  return Ok();
}

Result<std::any> JsonUserDB::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  const auto& table = actions::DoActions();
  auto it = table.find(cmd);
  if (it == table.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  // The root is set on a copy and after the caller's own entries, so a "sdb_plugin_root" passed in
  // from outside is replaced and the caller's map stays unchanged.
  orvotypes::DoArgs a = args;
  a["sdb_plugin_root"] = SdbPluginRoot();
  return ORVO_TRY(it->second(ctx, a));
}

Result<std::any> JsonUserDB::Web(const Context& ctx, const std::string& id, const std::string& action,
                                 const orvotypes::FormParams& params) {
  const auto& pages = web::Actions();
  auto it = pages.find(action);
  // Unknown pages are turned away before the lock is taken or a document is loaded.
  if (it == pages.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  // Only registered sources get a lock (the locks live as long as the process).
  if (!ctx_funcs::GetCtxValues(ctx)->Settings->StrListContains(ctx, IDsKey(), id))
    return std::unexpected(plugin_errors::ErrNoSuchID());
  // The source's write lock is held from the load to the end of the page, so
  // two changes at once each start from the other's saved document.
  udb::jsonDBLock(id);
  // Releases the lock on each way out below, including the early returns inside ORVO_TRY. It must
  // directly follow the lock call: a return between the two would leave the source locked. It is
  // declared before lj, so the document is destroyed first.
  struct Unlock {
    const std::string& id;
    ~Unlock() { udb::jsonDBUnlock(id); }
  } unlock{id};
  // Unlike the lookups, which share a const document, this one is a local value that the page may
  // alter.
  auto lj = ORVO_TRY(udb::LoadJsonDB(ctx, SdbPluginRoot(), id));
  lj.PluginName = kName;
  return std::any(ORVO_TRY(it->second(ctx, lj, params)));
}

namespace {

std::shared_ptr<orvotypes::GALObjectInfo> GalEntry(const std::string& name, const std::string& email,
                                                   std::vector<std::string> alt = {}) {
  auto e = std::make_shared<orvotypes::GALObjectInfo>();
  e->DisplayName = name;
  e->Email = email;
  e->AltEmails = std::move(alt);
  return e;
}

}  // namespace

// Lists groups, then users, then redirects, each in document order, without merging entries that
// share an address. Alternate addresses are left out here; GetGALObjectInfo gives them for a user.
Result<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> JsonUserDB::GetGALAllObjectsInfos(
    const Context& ctx, const std::string& sourceID) {
  const auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  std::vector<std::shared_ptr<orvotypes::GALObjectInfo>> out;
  out.reserve(lj->DB.Groups.size() + lj->DB.Users.size() + lj->DB.Redirects.size());
  for (const auto& g : lj->DB.Groups) out.push_back(GalEntry(g.Name, g.Email));
  for (const auto& u : lj->DB.Users) out.push_back(GalEntry(u.DisplayName, u.Email));
  for (const auto& r : lj->DB.Redirects) out.push_back(GalEntry(r.Name, r.Email));
  return out;
}

Result<std::shared_ptr<orvotypes::GALObjectInfo>> JsonUserDB::GetGALObjectInfo(const Context& ctx,
                                                                               const std::string& sourceID,
                                                                               const std::string& email) {
  // Loading comes before the test for a blank address, so an unusable source is reported as such
  // whatever the address is.
  const auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  // A blank address names nothing, even in a file holding records without one.
  if (udb::TrimSpace(email).empty()) return commerr::Fail(plugin_errors::ErrNoSuchUserEmail());
  // The order decides when records share an address: a user hides a group, and a group hides a
  // redirect.
  if (const auto* u = lj->UserByEmail(email)) return GalEntry(u->DisplayName, u->Email, u->AlternateEmails);
  if (const auto* g = lj->GroupByEmail(email)) return GalEntry(g->Name, g->Email);
  if (const auto* r = lj->RedirectByEmail(email)) return GalEntry(r->Name, r->Email);
  return commerr::Fail(plugin_errors::ErrNoSuchUserEmail());
}

Result<bool> JsonUserDB::Auth(const Context& ctx, const std::string& sourceID, const std::string& username,
                              const std::string& password, bool master) {
  // A document that cannot be loaded returns an error here, so the caller can tell a broken source
  // from a refused sign-in.
  auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  return lj->CheckAuth(username, password, master);
}

Result<std::string> JsonUserDB::UserByEmail(const Context& ctx, const std::string& sourceID,
                                            const std::string& email) {
  auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  const auto* u = lj->UserByEmail(email);
  if (u == nullptr) return commerr::Fail(plugin_errors::ErrNoSuchUserEmail());
  // Gives the address as the record holds it, not as the caller typed it.
  return u->Email;
}

// The stamp changes when the user's stored address or password field changes, so comparing it with
// an earlier one reveals either. The line break keeps the two parts apart: without it "ab" with
// "c" and "a" with "bc" would look the same. The password field is included as stored, so the
// stamp does not belong in logs or pages.
Result<std::string> JsonUserDB::PasswordStamp(const Context& ctx, const std::string& sourceID,
                                              const std::string& email) {
  auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  const auto* u = lj->UserByEmail(email);
  if (u == nullptr) return commerr::Fail(plugin_errors::ErrNoSuchUserEmail());
  return u->Email + "\n" + u->Password;
}

Result<std::vector<std::string>> JsonUserDB::ExpandAlias(const Context& ctx, const std::string& sourceID,
                                                         const std::string& alias) {
  auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  // Nothing is checked here for an unknown alias; the document alone decides what it expands to.
  // NormalEmail and UserQuotaMB leave unknown addresses to the document in the same way.
  return lj->ExpandAlias(alias);
}

Result<std::string> JsonUserDB::NormalEmail(const Context& ctx, const std::string& sourceID,
                                            const std::string& email) {
  auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  return lj->NormalizeEmail(email);
}

Result<int64_t> JsonUserDB::UserQuotaMB(const Context& ctx, const std::string& sourceID, const std::string& email) {
  auto lj = ORVO_TRY(udb::LoadJsonDBShared(ctx, SdbPluginRoot(), sourceID));
  return lj->UserQuotaMB(email);
}

}  // namespace orvo::plugins::modules::userdb::jsonfile
