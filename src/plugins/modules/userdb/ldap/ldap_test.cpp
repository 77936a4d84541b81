#include "plugins/modules/userdb/ldap/ldap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugins/actions/userdb/users.h"
#include "plugins/modules/userdb/ldap/ldaptest_env.h"
#include "plugins/modules/userdb/ldap/udb/conn.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::modules::userdb::ldap {
namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;
using testenv::Env;

bool Has(const Error& e, const std::string& text) { return e.Text().find(text) != std::string::npos; }
bool Down(const Error& e) { return commerr::Is(e, ErrUnavailable()); }

TEST(LdapPlugin, IdentityAndNoPages) {
  Env e;
  EXPECT_EQ(*e.p.GetName(e.ctx), "ldapUserDB");
  EXPECT_EQ(*e.p.GetDesc(e.ctx), "LDAP User DB");
  EXPECT_EQ(*e.p.GetVersion(e.ctx), "vx-1.3.0");
  EXPECT_EQ(*e.p.GetPType(e.ctx), 1);
  EXPECT_TRUE(e.p.IsShared(e.ctx));
  EXPECT_FALSE(e.p.WebExists(e.ctx));
  auto w = e.p.Web(e.ctx, "s1", "main", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "not implemented");
  EXPECT_EQ(SdbPluginRoot(), "plugins|1|ldapUserDB");
}

// Within the cache time a repeated question does not reach the directory,
// whatever the answer was (a refusal, no quota, an empty expansion).
TEST(LdapPlugin, RepeatedQuestionsAreAnsweredFromTheCache) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  e.Source("s1", e.Form(srv));
  struct Case {
    std::string name;
    std::function<std::string()> ask;  // the answer as text
    std::string want;
  } cases[] = {
      {"right password", [&] { return fmt::format("{}", *e.p.Auth(e.ctx, "s1", "ann@orvo.test", "pw-ann", false)); },
       "true"},
      {"wrong password", [&] { return fmt::format("{}", *e.p.Auth(e.ctx, "s1", "ann@orvo.test", "nope", false)); },
       "false"},
      {"unknown login", [&] { return fmt::format("{}", *e.p.Auth(e.ctx, "s1", "zed@orvo.test", "pw", false)); },
       "false"},
      {"owner", [&] { return *e.p.UserByEmail(e.ctx, "s1", "ann@orvo.test"); }, "ann@orvo.test"},
      {"normal", [&] { return *e.p.NormalEmail(e.ctx, "s1", "ann@orvo.test"); }, "ann@orvo.test"},
      {"quota", [&] { return fmt::format("{}", *e.p.UserQuotaMB(e.ctx, "s1", "ann@orvo.test")); }, "2048"},
      {"no quota", [&] { return fmt::format("{}", *e.p.UserQuotaMB(e.ctx, "s1", "bob@orvo.test")); }, "-1"},
      {"group", [&] { return fmt::format("{}", fmt::join(e.Sorted(*e.p.ExpandAlias(e.ctx, "s1", "staff@orvo.test")), ",")); },
       "ann@orvo.test,bob@orvo.test"},
      {"plain mailbox", [&] { return fmt::format("{}", fmt::join(*e.p.ExpandAlias(e.ctx, "s1", "ann@orvo.test"), ",")); },
       ""},
  };
  for (const auto& c : cases) {
    const long before = *srv->SearchCount() + *srv->BindCount();
    EXPECT_EQ(c.ask(), c.want) << c.name;
    const long mid = *srv->SearchCount() + *srv->BindCount();
    EXPECT_GT(mid, before) << c.name;
    EXPECT_EQ(c.ask(), c.want) << c.name;
    EXPECT_EQ(*srv->SearchCount() + *srv->BindCount(), mid) << c.name << ": the repeat reached the directory";
  }
  // The same address in other letter case is another entry.
  const long before = *srv->SearchCount();
  EXPECT_EQ(*e.p.UserByEmail(e.ctx, "s1", "ANN@orvo.test"), "ann@orvo.test");
  EXPECT_GT(*srv->SearchCount(), before);
}

// Nothing that failed is remembered: an unknown user, an unreachable or
// failing directory are asked again at the next call.
TEST(LdapPlugin, FailuresAreNeverCached) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  e.Source("s1", e.Form(srv));

  auto u = e.p.UserByEmail(e.ctx, "s1", "late@orvo.test");
  ASSERT_FALSE(u);
  EXPECT_EQ(commerr::UnTrace(u.error()).Text(), "no user with this email");
  ASSERT_TRUE(srv->Add(e.User("late", "late@orvo.test", "pw-late")));
  EXPECT_EQ(*e.p.UserByEmail(e.ctx, "s1", "late@orvo.test"), "late@orvo.test");

  // A quota that is no integer: -1 and an error, each time.
  for (int i = 0; i < 2; i++) {
    auto q = e.p.UserQuotaMB(e.ctx, "s1", "odd@orvo.test");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.value_or(-1), -1);
  }

  // No server reachable: the error says "not connected" and is a temporary failure.
  auto form = e.Form(srv);
  form["ConnectURIs"] = srv->RefusedUri();
  e.Source("gone", form);
  for (int i = 0; i < 2; i++) {
    auto a = e.p.Auth(e.ctx, "gone", "ann@orvo.test", "pw-ann", false);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Has(a.error(), "not connected"));
    EXPECT_TRUE(Down(a.error()));
  }
  form["ConnectURIs"] = srv->Uri();
  e.Source("gone", form);
  EXPECT_TRUE(*e.p.Auth(e.ctx, "gone", "ann@orvo.test", "pw-ann", false));

  // A directory that stops answering: every question fails as unavailable,
  // none as "no such user"; once it is back the answers come again.
  ASSERT_TRUE(srv->Stop());
  auto a = e.p.Auth(e.ctx, "s1", "bob@orvo.test", "pw-bob", false);
  auto n = e.p.NormalEmail(e.ctx, "s1", "bob@orvo.test");
  auto x = e.p.ExpandAlias(e.ctx, "s1", "bob@orvo.test");
  auto g = e.p.GetGALObjectInfo(e.ctx, "s1", "bob@orvo.test");
  ASSERT_TRUE(srv->Start());
  ASSERT_FALSE(a);
  ASSERT_FALSE(n);
  ASSERT_FALSE(x);
  ASSERT_FALSE(g);
  EXPECT_TRUE(Down(a.error()) && Down(n.error()) && Down(x.error()) && Down(g.error()));
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s1", "bob@orvo.test", "pw-bob", false));
  EXPECT_EQ(*e.p.NormalEmail(e.ctx, "s1", "bob@orvo.test"), "bob@orvo.test");
  ASSERT_TRUE(*e.p.GetGALObjectInfo(e.ctx, "s1", "bob@orvo.test"));
}

// An entry lives for the source's cache time from its store, never less
// than 10 seconds; reading it does not extend it.
TEST(LdapPlugin, EntriesLiveForTheCacheTime) {
  ORVO_LDAPTEST_SERVER(srv);
  struct Case {
    std::string cacheTTL;
    int64_t life;
  } cases[] = {{"", 10}, {"0", 10}, {"5", 10}, {"300", 300}};
  for (const auto& c : cases) {
    Env e;
    ASSERT_TRUE(e.Directory(srv));
    auto form = e.Form(srv);
    form["CacheTTL"] = c.cacheTTL.empty() ? "10" : c.cacheTTL;
    e.Source("s1", form);
    if (c.cacheTTL.empty()) {  // never written: the key reads as 0
      ASSERT_TRUE(e.db->Del(e.ctx, SdbPluginRoot() + "|s1|CacheTTL"));
    }
    auto now = cache::Clock::now();
    auto h = e.p.Caches();
    h->UbeCache.SetClockForTest([&] { return now; });
    ASSERT_TRUE(e.p.UserByEmail(e.ctx, "s1", "ann@orvo.test"));
    const long stored = *srv->SearchCount();
    now += seconds(c.life - 1);
    ASSERT_TRUE(e.p.UserByEmail(e.ctx, "s1", "ann@orvo.test"));
    EXPECT_EQ(*srv->SearchCount(), stored) << c.cacheTTL;
    now += seconds(1);
    ASSERT_TRUE(e.p.UserByEmail(e.ctx, "s1", "ann@orvo.test"));
    EXPECT_GT(*srv->SearchCount(), stored) << c.cacheTTL << ": expired entry answered";
  }
}

// A password check is cached under a digest of the password: a changed
// password works at once, the old one until its entry expires; an ordinary
// and a master check are two entries.
TEST(LdapPlugin, PasswordChecksAreKeyedByPasswordAndMasterFlag) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  e.Source("s1", e.Form(srv));
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s1", "cara@orvo.test", "pw-cara", false));
  EXPECT_FALSE(*e.p.Auth(e.ctx, "s1", "cara@orvo.test", "pw-cara", true));  // not in the master group
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s1", "boss@orvo.test", "pw-boss", true));

  ASSERT_TRUE(srv->Modify(fmt::format("dn: uid=cara,ou=people,{}\nchangetype: modify\nreplace: userPassword\n"
                                      "userPassword: new-cara\n",
                                      e.ou)));
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s1", "cara@orvo.test", "new-cara", false));
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s1", "cara@orvo.test", "pw-cara", false));  // still cached
  e.p.Init(e.ctx);  // a restart of the service loop empties the caches
  e.Limits();
  EXPECT_FALSE(*e.p.Auth(e.ctx, "s1", "cara@orvo.test", "pw-cara", false));
}

// Neither the service password nor a user's password shows in the debug
// journal, in an error text or in the settings form, whatever fails.
TEST(LdapPlugin, PasswordsStayOutOfJournalErrorsAndForm) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  const std::string service = "S3cret-Service-Word", user = "S3cret-User-Word";
  auto form = e.Form(srv);
  form["ConnectPassword"] = service;  // wrong: the service bind is refused
  form["ConnectURIs"] = srv->RefusedUri() + "\n" + srv->Uri();
  e.Source("bad", form);
  auto good = e.Form(srv);
  good["ConnectURIs"] = srv->RefusedUri() + "\n" + srv->Uri();
  e.Source("good", good);
  std::string texts;
  auto keep = [&](const auto& r) {
    if (!r) texts += r.error().Text() + "\n";
  };
  keep(e.p.Auth(e.ctx, "bad", "ann@orvo.test", user, false));
  keep(e.p.UserByEmail(e.ctx, "bad", "ann@orvo.test"));
  keep(e.p.Auth(e.ctx, "good", "ann@orvo.test", user, false));
  keep(e.p.Auth(e.ctx, "good", "nobody@orvo.test", user, true));
  EXPECT_FALSE(*e.p.Auth(e.ctx, "good", "ann@orvo.test", user + "2", false));
  for (const auto& l : e.log.Lines()) texts += l.msg + "\n";
  EXPECT_NE(texts.find("not connected"), std::string::npos) << texts;
  EXPECT_EQ(texts.find(service), std::string::npos) << texts;
  EXPECT_EQ(texts.find(user), std::string::npos) << texts;
  auto rows = e.p.GetSettings(e.ctx, "bad");
  ASSERT_TRUE(rows);
  EXPECT_EQ(nlohmann::json(*rows).dump().find(service), std::string::npos);
}

TEST(LdapPlugin, CacheTimesOfASource) {
  Env e;
  const std::string root = SdbPluginRoot();
  struct Case {
    std::optional<int64_t> cacheTTL, galTTL;
    int64_t wantCache, wantGal;
  } cases[] = {
      {std::nullopt, std::nullopt, 10, 86400}, {0, 0, 10, 86400},   {5, -3, 10, 86400},
      {10, 1, 10, 60},                         {300, 60, 300, 3600}, {11, 5, 11, 300},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(e.db->Del(e.ctx, root + "|s1|CacheTTL"));
    ASSERT_TRUE(e.db->Del(e.ctx, root + "|s1|GALCacheTTL"));
    if (c.cacheTTL) {
      ASSERT_TRUE(e.db->SetInt(e.ctx, root + "|s1|CacheTTL", *c.cacheTTL));
    }
    if (c.galTTL) {
      ASSERT_TRUE(e.db->SetInt(e.ctx, root + "|s1|GALCacheTTL", *c.galTTL));
    }
    EXPECT_EQ(getCacheTTL(e.ctx, "s1").count(), c.wantCache);
    EXPECT_EQ(getGALCacheTTL(e.ctx, "s1").count(), c.wantGal);
  }
  e.db->FailRead(root + "|s1|CacheTTL");
  e.db->FailRead(root + "|s1|GALCacheTTL");
  e.log.Clear();
  EXPECT_EQ(getCacheTTL(e.ctx, "s1").count(), 10);
  EXPECT_EQ(getGALCacheTTL(e.ctx, "s1").count(), 86400);
  EXPECT_TRUE(e.log.Contains(testing::memsettings::ErrInjected().Text()));
}

TEST(LdapPlugin, GlobalAddressListIsCachedAndFailuresAreNot) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  auto form = e.Form(srv);
  form["GALUserNameAttr"] = "cn";
  form["GALUserEmailAttr"] = "mail";
  e.Source("s1", form);

  auto all = e.p.GetGALAllObjectsInfos(e.ctx, "s1");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_FALSE(all->empty());
  long searches = *srv->SearchCount();
  EXPECT_EQ(e.p.GetGALAllObjectsInfos(e.ctx, "s1")->size(), all->size());
  auto none = e.p.GetGALObjectInfo(e.ctx, "s1", "zed@orvo.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  searches = *srv->SearchCount();
  EXPECT_FALSE(*e.p.GetGALObjectInfo(e.ctx, "s1", "zed@orvo.test"));  // no entry, from the cache
  EXPECT_EQ(*srv->SearchCount(), searches);

  // An address without "@": an error, asked again each time.
  for (int i = 0; i < 2; i++) {
    const long binds = *srv->BindCount();
    auto bad = e.p.GetGALObjectInfo(e.ctx, "s1", "no-at-sign");
    ASSERT_FALSE(bad);
    EXPECT_EQ(commerr::UnTrace(bad.error()).Text(), "invalid email");
    EXPECT_GT(*srv->BindCount(), binds);
  }
  // The empty name is no look-up and leaves the whole list in place.
  const long binds = *srv->BindCount();
  auto empty = e.p.GetGALObjectInfo(e.ctx, "s1", "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(*srv->BindCount(), binds);
  EXPECT_EQ(e.p.GetGALAllObjectsInfos(e.ctx, "s1")->size(), all->size());
}

// The server's road: a mail domain served by an LDAP provider, through the
// user-database facade and the registry.
TEST(LdapPlugin, MailDomainServedThroughTheFacade) {
  Env e;
  ORVO_LDAPTEST_SERVER(srv);
  ASSERT_TRUE(e.Directory(srv));
  auto pool = std::make_shared<types::PluginPool>();
  e.cv->Plugins = pool;
  auto plugin = std::make_shared<ldapUserDB>();
  ASSERT_TRUE(pool->Set(e.ctx, kName, kPType, plugin));
  plugin->Init(e.ctx);
  e.Limits();
  ASSERT_TRUE(plugin->SetSettings(e.ctx, "p1", e.Form(srv)));
  ASSERT_TRUE(orvofuncs::SetUserDBProvider(e.ctx, {"dir", "orvo.test", kName, kDesc, "p1", true}));
  ASSERT_TRUE(orvofuncs::SetMailStorage(e.ctx, {"orvo.test", "someStorage", ""}));
  namespace facade = plugins::actions::userdb;

  EXPECT_TRUE(*facade::Auth(e.ctx, "ann@orvo.test", "pw-ann", false));
  EXPECT_FALSE(*facade::Auth(e.ctx, "ann@orvo.test", "wrong", false));
  EXPECT_FALSE(*facade::Auth(e.ctx, "ann@orvo.test", "", false));
  EXPECT_EQ(*facade::UserByEmail(e.ctx, " Ann@Orvo.Test "), "ann@orvo.test");
  EXPECT_EQ(e.Sorted(*facade::ExpandAlias(e.ctx, "staff@orvo.test")), (Strings{"ann@orvo.test", "bob@orvo.test"}));
  EXPECT_EQ(*facade::UserQuotaMB(e.ctx, "ann@orvo.test"), 2048);
  auto unknown = facade::UserByEmail(e.ctx, "*)(uid=*@orvo.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(commerr::UnTrace(unknown.error()).Text(), "no user with this email");

  ASSERT_TRUE(srv->Stop());
  auto down = facade::UserByEmail(e.ctx, "nobody@orvo.test");
  auto login = facade::Auth(e.ctx, "bob@orvo.test", "pw-bob", false);
  ASSERT_TRUE(srv->Start());
  ASSERT_FALSE(down);
  EXPECT_TRUE(Down(down.error())) << down.error().Text();
  ASSERT_FALSE(login);
  EXPECT_TRUE(Down(login.error()));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap
