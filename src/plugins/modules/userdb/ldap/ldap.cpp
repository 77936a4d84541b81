/*
 * Answers questions about the users, aliases and address list of an LDAP source, keeping each
 * successful answer in memory for a limited time. A typed question takes the current Holder,
 * builds a key and looks in the matching cache; on a miss it opens a connection, asks, stores the
 * answer and returns it. Failures leave through ORVO_TRY or Fail before the store, so they are
 * asked again. The Holder is the shared state: a mutex guards the pointer to it, and each call
 * works on its own reference. Named commands go through an action table instead, and settings
 * calls go to the tools functions.
 */
#include "plugins/modules/userdb/ldap/ldap.h"

#include <algorithm>

#include <fmt/format.h>

#include "plugins/modules/userdb/ldap/actions/actions.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/form.h"
#include "plugins/modules/userdb/ldap/tools/tools.h"
#include "plugins/modules/userdb/ldap/udb/udb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::userdb::ldap {

namespace {

using std::chrono::seconds;

std::string Key(const std::string& id, const std::string& arg) { return fmt::format("{}|{}", id, arg); }

// The lifetimes of answers got on conn: its settings were read for this
// miss, so no further settings read is needed.
seconds TTL(const udb::activeConn& conn) { return seconds(std::max<int64_t>(conn.Params.CacheTTL, 10)); }
// The setting counts minutes: 5 gives 300 s, while 0 or -3 falls back to 1440 minutes, 86400 s.
seconds GalTTL(const udb::activeConn& conn) {
  const int64_t m = conn.Params.GALCacheTTL > 0 ? conn.Params.GALCacheTTL : 1440;
  return seconds(m * 60);
}

// The miss path of the typed methods: one connection for one question.
template <typename T, typename Ask>
Result<T> AskDirectory(const Context& ctx, const std::string& sourceID, cache::Cache<T>& c, const std::string& key,
                       Ask ask) {
  auto conn = ORVO_TRY(udb::activeConn::OpenConnection(ctx, SdbPluginRoot(), sourceID));
  auto answer = ask(*conn);
  if (!answer) return commerr::Fail(answer.error());
  // Stores before the return below moves the answer out; in the other order an emptied value could
  // be cached. No lock spans the caller's look-up and this store, so two threads missing the same
  // key both ask the directory and the later store stands.
  c.Set(key, *answer, TTL(*conn));
  return std::move(*answer);
}

}  // namespace

const std::string& SdbPluginRoot() {
  // Built once, on first use, and kept for the life of the program, so callers may hold the
  // reference.
  static const std::string root = fmt::format("plugins|{}|{}", kPType, kName);
  return root;
}

// Reads the setting by itself, for callers such as Do that have no open connection to take it
// from. A failed read is not passed on: the caller just gets the shortest lifetime.
seconds getCacheTTL(const Context& ctx, const std::string& sourceID) {
  auto v = ctx_funcs::GetCtxValues(ctx)->Settings->GetInt(ctx, fmt::format("{}|{}|CacheTTL", SdbPluginRoot(), sourceID));
  if (!v) {
    journal::Debug(ctx, commerr::Trace(v.error()));
    return seconds(10);
  }
  // A stored 0 or 5 becomes 10, and 300 stays 300.
  return seconds(std::max<int64_t>(*v, 10));
}

seconds getGALCacheTTL(const Context& ctx, const std::string& sourceID) {
  auto v =
      ctx_funcs::GetCtxValues(ctx)->Settings->GetInt(ctx, fmt::format("{}|{}|GALCacheTTL", SdbPluginRoot(), sourceID));
  if (!v) {
    journal::Debug(ctx, commerr::Trace(v.error()));
    return seconds(86400);
  }
  return seconds((*v > 0 ? *v : 1440) * 60);
}

bool ldapUserDB::Init(const Context&) {
  udb::SetDialLimit(std::chrono::seconds(10));
  udb::SetOpLimit(std::chrono::seconds(30));
  std::lock_guard l(mu_);
  // Replaces the Holder instead of clearing it. A call already running keeps the old one through
  // its shared_ptr and stores its answer there, so nothing asked before this point enters the new
  // caches.
  cache_ = cache::NewHolder();
  return true;
}

std::shared_ptr<cache::Holder> ldapUserDB::Caches() const {
  std::lock_guard l(mu_);
  // Makes the Holder on demand when Init has not run yet. The lock makes concurrent first callers
  // get the same one.
  if (!cache_) cache_ = cache::NewHolder();
  return cache_;
}

bool ldapUserDB::IsShared(const Context&) { return true; }
bool ldapUserDB::WebExists(const Context&) { return false; }
Result<std::string> ldapUserDB::GetName(const Context&) { return std::string(kName); }
Result<std::string> ldapUserDB::GetDesc(const Context&) { return std::string(kDesc); }
Result<std::string> ldapUserDB::GetVersion(const Context&) { return std::string(kVersion); }
Result<int64_t> ldapUserDB::GetPType(const Context&) { return kPType; }

Result<orvotypes::ParamRows> ldapUserDB::GetEmptySettings(const Context&) { return tools::EmptyFormRows(); }

Result<orvotypes::ParamRows> ldapUserDB::GetSettings(const Context& ctx, const std::string& id) {
  auto p = ORVO_TRY(tools::GetSettings(ctx, SdbPluginRoot(), id));
  return tools::FormRows(p);
}

Status ldapUserDB::SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) {
  ORVO_TRY(tools::SaveSettings(ctx, SdbPluginRoot(), id, options));
  return Ok();
}

Status ldapUserDB::DelSettings(const Context& ctx, const std::string& id) {
  return tools::DeleteSettings(ctx, SdbPluginRoot(), id);
}

Result<std::any> ldapUserDB::Web(const Context&, const std::string&, const std::string&,
                                 const orvotypes::FormParams&) {
  // Returned without commerr::Fail, so the error text is exactly "not implemented".
  return std::unexpected(plugin_errors::ErrNotImplemented());
}

Result<std::any> ldapUserDB::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  const auto& table = actions::DoActions();
  auto it = table.find(cmd);
  if (it == table.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  orvotypes::DoArgs a = args;
  std::string id;
  if (auto s = args.find("source_id"); s != args.end())
    if (const auto* p = std::any_cast<std::string>(&s->second)) id = *p;
  // Set after the copy, so these three values replace any the caller passed under the same names.
  // An action must cast them to the exact types stored: std::string, int64_t and
  // std::shared_ptr<cache::Holder>.
  a["sdb_plugin_root"] = SdbPluginRoot();
  a["cache_ttl"] = int64_t(getCacheTTL(ctx, id).count());
  a["cache"] = Caches();
  return ORVO_TRY(it->second(ctx, a));
}

Result<bool> ldapUserDB::Auth(const Context& ctx, const std::string& sourceID, const std::string& username,
                              const std::string& password, bool master) {
  auto h = Caches();
  // The key and the cache must come from the same Holder, since another Holder derives a different
  // key from the same password.
  const std::string key = h->AuthKey(sourceID, username, password, master);
  // Tests whether an entry exists, not its value: a cached false is a hit, so a repeated wrong
  // password is refused without asking the directory.
  if (auto hit = h->AuthCache.Get(key)) return *hit;
  return ORVO_TRY(AskDirectory<bool>(ctx, sourceID, h->AuthCache, key, [&](udb::activeConn& c) {
    return c.CheckAuth(ctx, username, password, master);
  }));
}

Result<std::string> ldapUserDB::UserByEmail(const Context& ctx, const std::string& sourceID,
                                            const std::string& email) {
  auto h = Caches();
  const std::string key = Key(sourceID, email);
  if (auto hit = h->UbeCache.Get(key)) return *hit;
  return ORVO_TRY(AskDirectory<std::string>(ctx, sourceID, h->UbeCache, key,
                                            [&](udb::activeConn& c) { return c.UserByEmail(ctx, email); }));
}

Result<std::string> ldapUserDB::NormalEmail(const Context& ctx, const std::string& sourceID,
                                            const std::string& email) {
  auto h = Caches();
  const std::string key = Key(sourceID, email);
  if (auto hit = h->NeCache.Get(key)) return *hit;
  return ORVO_TRY(AskDirectory<std::string>(ctx, sourceID, h->NeCache, key,
                                            [&](udb::activeConn& c) { return c.NormalizeEmail(ctx, email); }));
}

Result<int64_t> ldapUserDB::UserQuotaMB(const Context& ctx, const std::string& sourceID, const std::string& email) {
  auto h = Caches();
  const std::string key = Key(sourceID, email);
  // A cached -1, the answer for a user with no quota, is a hit like any other number.
  if (auto hit = h->UqCache.Get(key)) return *hit;
  return ORVO_TRY(AskDirectory<int64_t>(ctx, sourceID, h->UqCache, key,
                                        [&](udb::activeConn& c) { return c.UserQuotaMB(ctx, email); }));
}

Result<std::vector<std::string>> ldapUserDB::ExpandAlias(const Context& ctx, const std::string& sourceID,
                                                         const std::string& alias) {
  auto h = Caches();
  const std::string key = Key(sourceID, alias);
  // An empty list is a valid cached answer, as for a plain mailbox that expands to nothing.
  if (auto hit = h->EaCache.Get(key)) return *hit;
  return ORVO_TRY(AskDirectory<std::vector<std::string>>(
      ctx, sourceID, h->EaCache, key, [&](udb::activeConn& c) { return c.ExpandAlias(ctx, alias); }));
}

Result<std::shared_ptr<orvotypes::GALObjectInfo>> ldapUserDB::GetGALObjectInfo(const Context& ctx,
                                                                               const std::string& sourceID,
                                                                               const std::string& email) {
  // An empty name would search without an address condition and share the
  // key of the whole list: it names nothing.
  if (email.empty()) return std::shared_ptr<orvotypes::GALObjectInfo>{};
  auto h = Caches();
  const std::string key = Key(sourceID, email);
  // The cache holds lists, so a single object is stored as a list of one. That element may be
  // null, which is the remembered answer "nothing has this address"; the empty() test keeps
  // front() off an empty list.
  if (auto hit = h->GALCache.Get(key)) return hit->empty() ? nullptr : hit->front();
  auto conn = ORVO_TRY(udb::activeConn::OpenConnection(ctx, SdbPluginRoot(), sourceID));
  auto info = ORVO_TRY(conn->GetGALObjectInfo(ctx, email));
  // Stores directly instead of through AskDirectory, which would apply the CacheTTL lifetime in
  // place of the address list's own.
  h->GALCache.Set(key, {info}, GalTTL(*conn));
  return info;
}

Result<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> ldapUserDB::GetGALAllObjectsInfos(
    const Context& ctx, const std::string& sourceID) {
  auto h = Caches();
  // The empty argument gives a key such as "s1|". Single look-ups share this cache but turn away
  // an empty address first, so they cannot overwrite the whole list.
  const std::string key = Key(sourceID, "");
  if (auto hit = h->GALCache.Get(key)) return *hit;
  auto conn = ORVO_TRY(udb::activeConn::OpenConnection(ctx, SdbPluginRoot(), sourceID));
  auto all = ORVO_TRY(conn->GetGALAllUsersInfos(ctx));
  h->GALCache.Set(key, all, GalTTL(*conn));
  return all;
}

}  // namespace orvo::plugins::modules::userdb::ldap
