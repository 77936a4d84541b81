/*
 * Answers named questions about one LDAP source, each handler taking its input from a map of
 * arguments and returning its answer in a std::any. The group and membership handlers try the
 * shared caches first, ask the directory only on a miss, and store an answer only once the
 * directory call has succeeded. The connection check goes to the directory without consulting
 * those caches, while the configuration handlers read just the stored settings. Callers find the
 * handlers by name through the table at the end.
 */
#include "plugins/modules/userdb/ldap/actions/actions.h"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "pagekit/elements/elements.h"
#include "plugins/modules/userdb/ldap/cache/cache.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/tools.h"
#include "plugins/modules/userdb/ldap/udb/udb.h"

namespace orvo::plugins::modules::userdb::ldap::actions {

namespace {

using Strings = std::vector<std::string>;
namespace el = pagekit::elements;

using orvotypes::TextArg;

// The arguments that Do adds for every action.
struct Common {
  std::string root, id;
  std::chrono::seconds ttl{10};
  std::shared_ptr<cache::Holder> cache;
};

// Root, id and cache are required, the lifetime is optional. The pointer form of any_cast yields
// null on a type mismatch, so a wrongly typed value counts as absent instead of throwing.
Result<Common> Args(const orvotypes::DoArgs& args) {
  Common c;
  c.root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  c.id = ORVO_TRY(TextArg(args, "source_id"));
  // Only an exact int64_t is taken: a plain int leaves the 10 seconds in place. Zero or a negative
  // number is kept, and Cache::Set then stores nothing.
  if (auto it = args.find("cache_ttl"); it != args.end())
    if (const auto* t = std::any_cast<int64_t>(&it->second)) c.ttl = std::chrono::seconds(*t);
  if (auto it = args.find("cache"); it != args.end())
    if (const auto* h = std::any_cast<std::shared_ptr<cache::Holder>>(&it->second)) c.cache = *h;
  // Also catches a null pointer passed as the cache, so callers can dereference c.cache without a
  // test.
  if (!c.cache) return commerr::Fail(commerr::New("argument cache is missing"));
  return c;
}

using tools::Lower;

// A list of the source's groups, from the cache or the directory.
Result<std::any> groupList(const Context& ctx, const orvotypes::DoArgs& args, bool emails) {
  auto c = ORVO_TRY(Args(args));
  // Both lists share GroupListCache, and the suffix keeps them apart: "s1|names" and "s1|emails".
  const std::string key = fmt::format("{}|{}", c.id, emails ? "emails" : "names");
  if (auto hit = c.cache->GroupListCache.Get(key)) return std::any(*hit);
  auto conn = ORVO_TRY(udb::activeConn::OpenConnection(ctx, c.root, c.id));
  Strings list = emails ? ORVO_TRY(conn->GroupEmailList(ctx)) : ORVO_TRY(conn->GroupList(ctx));
  // Reached only after a successful lookup. The cache gets a copy, which leaves the list free to
  // be moved into the result.
  c.cache->GroupListCache.Set(key, list, c.ttl);
  return std::any(std::move(list));
}

// The group names of a lower-cased address, from the cache or the directory.
Result<Strings> getUserGroups(const Context& ctx, const Common& c, const std::string& email) {
  const std::string key = fmt::format("{}|{}", c.id, email);
  if (auto hit = c.cache->UserGroupsCache.Get(key)) return *hit;
  auto conn = ORVO_TRY(udb::activeConn::OpenConnection(ctx, c.root, c.id));
  Strings groups = ORVO_TRY(conn->UserGroups(ctx, email));
  // An empty list is stored too, so an address without groups is not looked up again until the
  // entry expires.
  c.cache->UserGroupsCache.Set(key, groups, c.ttl);
  return groups;
}

}  // namespace

Result<std::any> getCheckBlock(const Context&, const orvotypes::DoArgs&) {
  return std::any(el::Els{el::Tr({
      el::Td({el::Text("Email пользователя LDAP для проверки подключения")}),
      el::Td({el::Input({{"type", "text"}, {"name", "check_email"}, {"class", "form-control"}}), el::Tag("br", {}),
              el::CheckButton("Проверить подключение", "userdb_check")}),
  })});
}

Result<std::any> check(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  const std::string id = ORVO_TRY(TextArg(args, "source_id"));
  // Connecting comes before the email is read, so a connection error wins over a missing
  // check_email.
  auto conn = ORVO_TRY(udb::activeConn::OpenConnection(ctx, root, id));
  auto it = args.find("check_email");
  // Null for a missing or non-string value. An empty string is not null and goes on to
  // UserByEmail.
  const auto* email = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (email == nullptr) return commerr::Fail(plugin_errors::ErrCheckEmailEmpty());
  ORVO_TRY(conn->UserByEmail(ctx, *email));
  return std::any();
}

Result<std::any> getConfig(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  const std::string id = ORVO_TRY(TextArg(args, "source_id"));
  auto p = ORVO_TRY(tools::GetSettings(ctx, root, id));
  // Blanks this local copy only, before it is handed out; the stored password stays.
  p.ConnectPassword.clear();
  return std::any(std::move(p));
}

Result<std::any> getGroupNameList(const Context& ctx, const orvotypes::DoArgs& args) {
  return ORVO_TRY(groupList(ctx, args, false));
}

Result<std::any> getGroupEmailList(const Context& ctx, const orvotypes::DoArgs& args) {
  return ORVO_TRY(groupList(ctx, args, true));
}

Result<std::any> userIsMemberOfGroup(const Context& ctx, const orvotypes::DoArgs& args) {
  auto c = ORVO_TRY(Args(args));
  const std::string email = Lower(ORVO_TRY(TextArg(args, "email")));
  const std::string group = Lower(ORVO_TRY(TextArg(args, "group")));
  const std::string key = fmt::format("{}|{}|{}", c.id, email, group);
  if (auto hit = c.cache->UserIsMemberOfCache.Get(key)) return std::any(*hit);
  // A new group for a known address can be answered from UserGroupsCache without a connection. The
  // lifetimes then add up: with 10 seconds, groups stored at 0 and used at 9 give a membership
  // entry that lasts until 19.
  const Strings groups = ORVO_TRY(getUserGroups(ctx, c, email));
  bool member = false;
  for (const auto& g : groups) member = member || Lower(g) == group;
  c.cache->UserIsMemberOfCache.Set(key, member, c.ttl);
  return std::any(member);
}

Result<std::any> userGroups(const Context& ctx, const orvotypes::DoArgs& args) {
  auto c = ORVO_TRY(Args(args));
  const std::string email = Lower(ORVO_TRY(TextArg(args, "email")));
  return std::any(ORVO_TRY(getUserGroups(ctx, c, email)));
}

Result<std::any> getLdapConnUris(const Context& ctx, const orvotypes::DoArgs& args) {
  const std::string root = ORVO_TRY(TextArg(args, "sdb_plugin_root"));
  const std::string id = ORVO_TRY(TextArg(args, "source_id"));
  auto p = ORVO_TRY(tools::GetSettings(ctx, root, id));
  return std::any(std::move(p.ConnectURIs));
}

// The table is built on the first call and lives until the program ends, so the reference may be
// kept. Lookup is case-sensitive.
const std::map<std::string, Action>& DoActions() {
  static const std::map<std::string, Action> table = {
      {"get_check_block", getCheckBlock},
      {"check", check},
      {"get_config", getConfig},
      {"get_group_name_list", getGroupNameList},
      {"get_group_email_list", getGroupEmailList},
      {"user_is_member_of_group", userIsMemberOfGroup},
      {"user_groups", userGroups},
      {"get_ldap_connection_uris", getLdapConnUris},
  };
  return table;
}

}  // namespace orvo::plugins::modules::userdb::ldap::actions
