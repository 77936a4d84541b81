/*
 * These tests drive the userdb action functions (login, owner and canonical address, quota, alias
 * expansion, groups, address list, provider console) against a scripted plug-in, and at the end
 * against the JSON-file and LDAP plug-ins. Fixture builds a context holding in-memory settings and
 * a plug-in pool; provider records in those settings tie a mail domain to a plug-in name and a
 * source id. An action picks records by domain, fetches the plug-in by name and asks it with the
 * source id, which selects the scripted Source that answers. Tests therefore write records and
 * script sources first, then call the action, and last inspect the result, the logged calls and
 * the captured journal.
 */
#include "plugins/actions/userdb/userdb.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>

#include "errobjs/errobjs.h"
#include "plugins/actions/userdb/groups.h"
#include "plugins/actions/userdb/users.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/ldap/ldap.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::userdb {
namespace {

using orvotypes::GALObjectInfo;
using orvotypes::UserDBProvider;
using Strings = std::vector<std::string>;

// The scripted plug-in fails with this text, and the tests expect the same text from the actions
// once no source knows the address. The JSON-file plug-in is expected to use identical wording.
constexpr const char* kNoUser = "no user with this email";

// What one source of the scripted plug-in answers. Every call on a source with
// `fail` set fails with that text; unknown addresses give "no user with this email".
struct Source {
  // When `down` is set as well, `down` wins, because the methods test it first. The settings
  // methods and the "check" and "get_check_block" commands don't look at either field.
  std::string fail;
  bool down = false;  // every call fails as "could not be asked now" (ErrUnavailable)
  std::map<std::string, std::string> passwords;  // login as given -> password
  // A missing key fails with kNoUser, while a key with an empty value succeeds with an empty
  // owner. The two outcomes are different inputs for the search over several providers.
  std::map<std::string, std::string> owners;     // UserByEmail
  std::map<std::string, std::string> normal;     // NormalEmail (absent: "")
  // Independent of `owners`: an address may have an owner here and still fail its quota look-up
  // with kNoUser.
  std::map<std::string, int64_t> quota;
  std::map<std::string, Strings> aliases;        // ExpandAlias (absent: empty)
  std::map<std::string, Strings> lists;          // Do list actions
  // Searched from the front with an exact comparison of Email, so of two entries with one address
  // the first is returned.
  std::vector<GALObjectInfo> gal;
};

// A user-database plug-in that answers per source id from a script and logs
// its calls as "Method source argument".
class ScriptedUserDB : public virtual orvotypes::UserDBPlugin {
 public:
  // Looking up an id that was not scripted adds a default Source for it, which knows nobody and
  // does not fail. A test only has to script the sources whose answers matter.
  std::map<std::string, Source> sources;
  // Handed back as it is by "get_check_block", so a test can also supply a value of the wrong type
  // and see how the action reacts.
  std::any checkBlock;
  std::string checkFails;
  std::string setSettingsFails;

  // Returns a copy taken under the lock, so the caller's list does not change when later calls are
  // logged.
  Strings Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The arguments of the last Do call.
  orvotypes::DoArgs lastArgs;
  // Filled by SetSettings or directly by a test. It is separate from `sources`: a source can
  // answer queries without having settings, and settings can exist without a provider record.
  std::map<std::string, orvotypes::FormParams> settings;  // by source id

  // Erasing an id that has no settings does nothing and still succeeds, so success here does not
  // prove that the settings existed.
  Status DelSettings(const Context&, const std::string& id) override {
    log("DelSettings", id, "");
    settings.erase(id);
    return Ok();
  }
  // Keeps the arguments before anything can fail, so a test can inspect them after an error too.
  // When several providers are asked, only the last one's arguments remain. A "source_id" that is
  // not a std::string makes any_cast throw.
  Result<std::any> Do(const Context&, const std::string& cmd, const orvotypes::DoArgs& args) override {
    lastArgs = args;
    const std::string id = args.contains("source_id") ? std::any_cast<std::string>(args.at("source_id")) : "";
    log("Do", id, cmd);
    if (cmd == "check") {
      if (!checkFails.empty()) return commerr::Fail(checkFails);
      return std::any{};
    }
    // Both check commands are answered before the source is looked up, so a `down` or failing
    // source does not affect them.
    if (cmd == "get_check_block") return checkBlock;
    auto& s = src(id);
    // ErrUnavailable is wrapped rather than replaced, so commerr::Is still recognises it under the
    // added text. The other query methods build the same error.
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    if (s.lists.contains(cmd)) return std::any(s.lists.at(cmd));
    // A list command missing from the script counts as an unsupported action, which is a different
    // error from a source that fails.
    return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  }
  Result<std::string> GetDesc(const Context&) override { return std::string("Scripted DB"); }
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override {
    return orvotypes::ParamRows{orvotypes::ParamRow{1, "Dir", "Directory", ""}};
  }
  Result<std::string> GetName(const Context&) override { return std::string("scriptedUserDB"); }
  Result<int64_t> GetPType(const Context&) override { return int64_t{orvotypes::kUserDB}; }
  Result<orvotypes::ParamRows> GetSettings(const Context&, const std::string& id) override {
    if (!settings.contains(id)) return std::unexpected(commerr::New("no settings for this source id"));
    // Only the "Dir" value is reported, as the fourth item of the row. Indexing with "Dir" adds an
    // empty entry when the stored form had none.
    return orvotypes::ParamRows{orvotypes::ParamRow{1, "Dir", "Directory", settings[id]["Dir"]}};
  }
  Result<std::string> GetVersion(const Context&) override { return std::string("1"); }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Status SetSettings(const Context&, const std::string& id, const orvotypes::FormParams& options) override {
    log("SetSettings", id, "");
    // Fails before storing, so earlier settings of this id stay as they were. On success the whole
    // form is replaced, not merged.
    if (!setSettingsFails.empty()) return std::unexpected(commerr::New(setSettingsFails));
    settings[id] = options;
    return Ok();
  }
  Result<std::any> Web(const Context&, const std::string& id, const std::string& action,
                       const orvotypes::FormParams&) override {
    // Joins both arguments, so a test sees that the id and the action arrive, and in the right
    // order.
    return std::any(id + "/" + action);
  }
  bool WebExists(const Context&) override { return true; }

  Result<bool> Auth(const Context&, const std::string& id, const std::string& user, const std::string& pw,
                    bool) override {
    log("Auth", id, user);
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    return s.passwords.contains(user) && s.passwords.at(user) == pw;
  }
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string& id,
                                               const std::string& alias) override {
    log("ExpandAlias", id, alias);
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    return s.aliases.contains(alias) ? s.aliases.at(alias) : Strings{};
  }
  Result<std::vector<std::shared_ptr<GALObjectInfo>>> GetGALAllObjectsInfos(const Context&,
                                                                            const std::string& id) override {
    log("GetGALAllObjectsInfos", id, "");
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    std::vector<std::shared_ptr<GALObjectInfo>> out;
    // Each entry is copied into a new object, so a caller that changes a result cannot change the
    // script.
    for (const auto& g : s.gal) out.push_back(std::make_shared<GALObjectInfo>(g));
    return out;
  }
  Result<std::shared_ptr<GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string& id,
                                                          const std::string& email) override {
    log("GetGALObjectInfo", id, email);
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    for (const auto& g : s.gal)
      if (g.Email == email) return std::make_shared<GALObjectInfo>(g);
    // Here an unknown address is an error, whereas GetObjectInfo is expected to report it as
    // success with a null pointer.
    return commerr::Fail(kNoUser);
  }
  Result<std::string> NormalEmail(const Context&, const std::string& id, const std::string& email) override {
    log("NormalEmail", id, email);
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    return s.normal.contains(email) ? s.normal.at(email) : std::string();
  }
  Result<std::string> UserByEmail(const Context&, const std::string& id, const std::string& email) override {
    log("UserByEmail", id, email);
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    if (!s.owners.contains(email)) return commerr::Fail(kNoUser);
    return s.owners.at(email);
  }
  Result<int64_t> UserQuotaMB(const Context&, const std::string& id, const std::string& email) override {
    log("UserQuotaMB", id, email);
    auto& s = src(id);
    if (s.down) return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
    if (!s.fail.empty()) return commerr::Fail(s.fail);
    if (!s.quota.contains(email)) return commerr::Fail(kNoUser);
    return s.quota.at(email);
  }

 private:
  // The lock covers only the look-up. The returned reference stays valid when other ids are added,
  // since std::map does not move its elements, but the Source is then read without the lock.
  // Scripts must therefore be complete before anything calls the plug-in from another thread.
  Source& src(const std::string& id) {
    std::lock_guard l(mu_);
    return sources[id];
  }
  // An empty argument leaves a trailing space, as in "SetSettings s1 ". A test that compares whole
  // lines has to include it.
  void log(const char* m, const std::string& id, const std::string& arg) {
    std::lock_guard l(mu_);
    calls_.push_back(fmt::format("{} {} {}", m, id, arg));
  }
  // Guards `calls_` and the look-up in `sources`, but not the contents of a Source, `settings` or
  // `lastArgs`.
  std::mutex mu_;
  Strings calls_;
};

// The real registry pool, with one extra name that resolves to an object of
// another kind, as a broken registration would.
class Engine : public types::PluginPool {
 public:
  // A valid Plugin that is not a UserDBPlugin: finding it succeeds, and only the step to the
  // user-database interface can fail.
  std::shared_ptr<orvotypes::Plugin> alien = std::make_shared<testing::memsettings::MemSettings>();
  Result<std::shared_ptr<orvotypes::Plugin>> Get(const Context& ctx, const std::string& name,
                                                 int64_t pType) override {
    // Answered without registering anything, so the pool's own contents are unchanged and a
    // listing of plug-ins does not gain this name.
    if (name == "alienDB") return alien;
    return PluginPool::Get(ctx, name, pType);
  }
};

struct Fixture {
  // Must be declared before `ctx`: members are initialised in declaration order, and the
  // initialiser of `ctx` fills this pointer through its address.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::shared_ptr<ScriptedUserDB> udb = std::make_shared<ScriptedUserDB>();
  journal::CaptureSink log;

  // The store and the pool go into the shared values before the settings object is made from them
  // and before the plug-in is registered through the context. The check is EXPECT because gtest's
  // fatal assertions contain a return statement that a constructor does not allow.
  Fixture() {
    cv->Settings = db;
    cv->Plugins = engine;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(engine->Set(ctx, "scriptedUserDB", orvotypes::kUserDB, udb));
  }
  // Writes only the record and never calls the plug-in, so `plugin` may name one that is not
  // registered, as the "noSuchDB" providers do. Providers are listed in the order these calls are
  // made, which many expectations depend on. A failed ASSERT leaves this helper but not the
  // calling test.
  void Provider(const std::string& id, const std::string& domain, bool gal = true,
                const std::string& plugin = "scriptedUserDB") {
    ASSERT_TRUE(orvofuncs::SetUserDBProvider(ctx, UserDBProvider{"name-" + id, domain, plugin, "desc", id, gal}));
  }
  // A mail storage record is what makes a domain local. Alias expansion depends on it: with
  // providers alone, nothing is expanded.
  void LocalDomain(const std::string& domain) {
    ASSERT_TRUE(orvofuncs::SetMailStorage(ctx, orvotypes::MailStorage{domain, "someStorage", "desc"}));
  }
  // Keeps the provider order. A failed result also gives an empty list, so check the result itself
  // where "none found" and "failed" must be told apart.
  Strings Ids(const Result<Providers>& r) {
    Strings out;
    if (r)
      for (const auto& p : *r) out.push_back(p->SourceID);
    return out;
  }
};

GALObjectInfo Gal(std::string name, std::string email) {
  GALObjectInfo g;
  g.DisplayName = std::move(name);
  g.Email = std::move(email);
  return g;
}

// Removes the trace first, so that tests can compare the bare message exactly.
std::string Text(const Error& e) { return commerr::UnTrace(e).Text(); }
// For errors the caller must receive bare: the same error, with no trace wrapped around it.
bool Untraced(const Error& got, const Error& want) { return got.Same(want) && !commerr::IsTracedError(got); }
Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(UserDBProviders, ChoiceByDomainAndAddress) {
  Fixture f;
  f.Provider("s1", "MiXeD.org");
  f.Provider("s2", "other.org");
  f.Provider("s3", "mixed.org");
  struct Case {
    std::string email;
    Strings want;
    std::string err;
  } cases[] = {
      {"u@mixed.org", {"s1", "s3"}, ""},
      {"u@MIXED.ORG", {"s1", "s3"}, ""},
      {" \tu@Mixed.Org \n", {"s1", "s3"}, ""},
      {"a@mixed.org@other.org", {"s1", "s3"}, ""},
      {"u@unknown.org", {}, ""},
      {"nodomain", {}, "no userdb provider for this email"},
      {"u@", {}, "no userdb provider for this email"},
      {"u@@other.org", {}, "no userdb provider for this email"},
  };
  for (const auto& c : cases) {
    auto r = providersByEmail(f.ctx, c.email);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.email;
      EXPECT_EQ(Text(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.email;
    EXPECT_EQ(f.Ids(r), c.want) << c.email;
  }
  // The domain itself is not trimmed.
  EXPECT_EQ(f.Ids(GetProvidersByMailDomain(f.ctx, "OTHER.org")), Strings{"s2"});
  EXPECT_TRUE(GetProvidersByMailDomain(f.ctx, " other.org")->empty());

  // Three providers make 0 to 2 the valid indexes; -1 and 3 are the nearest values outside.
  for (int64_t idx : {-1, 3}) {
    auto r = GetProviderByIdx(f.ctx, idx);
    ASSERT_FALSE(r) << idx;
    EXPECT_EQ(Text(r.error()), "no userdb with this index");
  }
  EXPECT_EQ((*GetProviderByIdx(f.ctx, 0))->SourceID, "s1");
  EXPECT_EQ((*GetProviderByIdx(f.ctx, 2))->SourceID, "s3");
}

TEST(UserDBProviders, PluginLookupErrors) {
  Fixture f;
  auto alien = getPlugin(f.ctx, "alienDB");
  ASSERT_FALSE(alien);
  EXPECT_EQ(Text(alien.error()), "unsupported plugin interface");
  auto missing = getPlugin(f.ctx, "noSuchDB");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(commerr::Is(missing.error(), orvoerrors::ErrPluginsNoSuchPlugin()));

  EXPECT_TRUE(ProviderWebExists(f.ctx, "scriptedUserDB"));
  // The function returns a plain bool, so a failed plug-in look-up reads as "no web page" and its
  // cause shows only in the journal, which the next line checks.
  EXPECT_FALSE(ProviderWebExists(f.ctx, "noSuchDB"));
  EXPECT_TRUE(f.log.Contains(orvoerrors::ErrPluginsNoSuchPlugin().Text()));
}

TEST(UserDBUsers, AuthFirstSuccessAcrossProviders) {
  Fixture f;
  f.Provider("gone", "a.org", true, "noSuchDB");
  f.Provider("down", "a.org");
  f.Provider("rejects", "A.ORG");
  f.Provider("accepts", "a.org");
  f.udb->sources["down"].fail = "directory down";
  f.udb->sources["rejects"].passwords = {{"ann@a.org", "other"}};
  f.udb->sources["accepts"].passwords = {{"ann@a.org", "pw"}, {"Bob@A.Org", "pw"}};
  struct Case {
    std::string login, password;
    bool want;
    std::string err;
  } cases[] = {
      {"ann@a.org", "pw", true, ""},
      {"Bob@A.Org", "pw", true, ""},  // passed to the plug-in as given
      {"ann@a.org", "wrong", false, ""},
      {"ann@unknown.org", "pw", false, ""},
      {"ann", "pw", false, "no userdb provider for this email"},
  };
  for (const auto& c : cases) {
    f.log.Clear();
    auto r = Auth(f.ctx, c.login, c.password, false);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.login;
      EXPECT_EQ(Text(r.error()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.login << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.login;
  }
  // The failing provider and the missing plug-in were skipped with debug lines.
  f.log.Clear();
  // The login is repeated because the loop clears the journal before each case, and its last case
  // fails before a provider is chosen.
  ASSERT_TRUE(*Auth(f.ctx, "ann@a.org", "pw", false));
  EXPECT_TRUE(f.log.Contains("directory down"));
  EXPECT_TRUE(f.log.Contains(orvoerrors::ErrPluginsNoSuchPlugin().Text()));
}

TEST(UserDBUsers, OwnerAndCanonicalAddress) {
  Fixture f;
  f.Provider("empty", "a.org");
  f.Provider("down", "a.org");
  f.Provider("knows", "a.org");
  // This source succeeds with an empty owner. The search must treat that as "not known here" and
  // go on, or the later source would not be reached.
  f.udb->sources["empty"].owners = {{"alias@a.org", ""}};
  f.udb->sources["down"].fail = "directory down";
  f.udb->sources["knows"].owners = {{"alias@a.org", "Ann@A.org"}};
  f.udb->sources["knows"].normal = {{"alias@a.org", "Ann@A.org"}};

  // The two results differ in case on purpose: the owner comes back in small letters, the
  // canonical address exactly as the source spells it.
  EXPECT_EQ(*UserByEmail(f.ctx, "alias@a.org"), "ann@a.org");
  EXPECT_EQ(*NormalEmail(f.ctx, "alias@a.org"), "Ann@A.org");
  EXPECT_TRUE(f.log.Contains("directory down"));

  // The messages are compared in full, and for a domain without providers the two functions use
  // different wording. An address without a domain fails earlier, with one text for both.
  struct Case {
    std::string email, byEmail, normal;
  } cases[] = {
      {"nobody@a.org", kNoUser, kNoUser},
      {"x@unknown.org", "no providers for this email", "no userdb providers for this email"},
      {"x", "no userdb provider for this email", "no userdb provider for this email"},
  };
  for (const auto& c : cases) {
    auto u = UserByEmail(f.ctx, c.email);
    auto n = NormalEmail(f.ctx, c.email);
    ASSERT_FALSE(u);
    ASSERT_FALSE(n);
    EXPECT_EQ(Text(u.error()), c.byEmail) << c.email;
    EXPECT_EQ(Text(n.error()), c.normal) << c.email;
  }
}

TEST(UserDBUsers, QuotaFromTheProviderThatKnowsTheUser) {
  Fixture f;
  f.Provider("stranger", "a.org");
  f.Provider("down", "a.org");
  f.Provider("knows", "a.org");
  f.udb->sources["down"].fail = "directory down";
  f.udb->sources["knows"].owners = {{"alias@a.org", "ann@a.org"}, {"nq@a.org", "nq@a.org"}};
  f.udb->sources["knows"].quota = {{"alias@a.org", 300}};

  auto q = UserQuotaMB(f.ctx, "alias@a.org");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(*q, 300);
  // Asked with the caller's address, not the owner's.
  EXPECT_EQ(f.udb->Calls().back(), "UserQuotaMB knows alias@a.org");
  // "no user with this email" is skipped silently, other errors are logged.
  EXPECT_FALSE(f.log.Contains(kNoUser));
  EXPECT_TRUE(f.log.Contains("directory down"));

  struct Case {
    std::string email, err;
  } cases[] = {
      {"nobody@a.org", kNoUser},
      {"nq@a.org", kNoUser},  // known, but its quota look-up fails
      {"x@unknown.org", "no providers for this email"},
      {"x", "no userdb provider for this email"},
  };
  for (const auto& c : cases) {
    auto r = UserQuotaMB(f.ctx, c.email);
    ASSERT_FALSE(r) << c.email;
    EXPECT_EQ(Text(r.error()), c.err) << c.email;
    EXPECT_EQ(r.value_or(-1), -1);
  }
}

TEST(UserDBUsers, ExpandAliasAcrossLocalDomains) {
  Fixture f;
  // Local domains and provider domains are spelled with different case here, so the test also
  // needs them to be matched without regard to case.
  f.LocalDomain("A.org");
  f.LocalDomain("b.org");
  f.Provider("pa", "a.org");
  f.Provider("pb", "B.ORG");
  f.Provider("pb2", "b.org");
  // These references survive the later insertion of "pb2", because std::map elements stay in
  // place.
  auto& a = f.udb->sources["pa"];
  auto& b = f.udb->sources["pb"];
  f.udb->sources["pb2"].fail = "directory down";
  a.normal = {{"ann@a.org", "ann@a.org"}};
  a.aliases = {
      {"ext@a.org", {"x@foreign.net", "Y@Foreign.net"}},
      {"team@a.org", {"info@B.org", "ann@a.org", "team@a.org"}},
      {"loop@a.org", {"loop@b.org"}},
      {"bad@a.org", {"not an address", "\"q@x\"@b.org", "ok@foreign.net"}},
  };
  b.aliases = {
      {"info@B.org", {"bob@b.org", "Carl@b.org"}},
      {"loop@b.org", {"Loop@A.org", "z@foreign.net"}},
  };
  for (int i = 0; i < 40; i++)  // a chain longer than the depth limit
    (i % 2 == 0 ? a : b).aliases[fmt::format("c{}@{}", i, i % 2 == 0 ? "a.org" : "b.org")] = {
        fmt::format("c{}@{}", i + 1, i % 2 == 0 ? "b.org" : "a.org")};

  struct Case {
    std::string email;
    Strings want;
  } cases[] = {
      {"ann@a.org", {}},                                      // a plain mailbox
      {"ext@a.org", {"Y@Foreign.net", "x@foreign.net"}},      // foreign targets unchanged
      {"team@a.org", {"Carl@b.org", "ann@a.org", "bob@b.org"}},  // A -> B chain, own domain not expanded
      {"loop@a.org", {"z@foreign.net"}},                      // a loop ends
      {"bad@a.org", {"ok@foreign.net"}},                      // invalid entries skipped
      {"someone@foreign.net", {}},                            // not local: the argument itself
      {"nobody@unknown.org", {}},                             // no provider
      {"c0@a.org", {}},                                       // the chain stops at the limit
  };
  for (const auto& c : cases) {
    auto r = ExpandAlias(f.ctx, c.email);
    ASSERT_TRUE(r) << c.email << ": " << r.error().Text();
    EXPECT_EQ(Sorted(*r), c.want) << c.email;
  }
  EXPECT_TRUE(f.log.Contains("invalid email in expanded address list: not an address, plugin_name: scriptedUserDB"));
  // Comes from "pb2", which fails with an ordinary error. Such a failure is logged and the other
  // providers' answers still count.
  EXPECT_TRUE(f.log.Contains("failed to get expanded emails ([]): directory down"));
  EXPECT_TRUE(f.log.Contains("alias expansion stopped at Loop@A.org"));
  // The domain is left out of the expected text because it depends on whether the limit is even or
  // odd.
  EXPECT_TRUE(f.log.Contains(fmt::format("alias expansion stopped at c{}@", kMaxAliasDepth + 1)));

  // An address without a domain is kept as it is, with a debug line.
  auto nodomain = ExpandAlias(f.ctx, "x");
  ASSERT_TRUE(nodomain);
  EXPECT_TRUE(nodomain->empty());
  EXPECT_TRUE(f.log.Contains("failed to get providers by email (x): no userdb provider for this email"));
}

TEST(UserDBUsers, ExpandAliasWhenEveryProviderFails) {
  Fixture f;
  f.LocalDomain("a.org");
  f.LocalDomain("b.org");
  f.Provider("pa", "a.org");
  f.Provider("down", "b.org");
  f.Provider("gone", "b.org", true, "noSuchDB");
  // One target is in a local domain where no provider can answer, the other is foreign. The first
  // is dropped and the second must survive, so a failing domain does not spoil the whole list.
  // This holds for ordinary errors; with ErrUnavailable the whole expansion fails.
  f.udb->sources["pa"].aliases = {{"fwd@a.org", {"list@b.org", "keep@foreign.net"}}};
  f.udb->sources["down"].fail = "directory down";
  // list@b.org enters the result only as some provider's answer.
  auto r = ExpandAlias(f.ctx, "fwd@a.org");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Strings{"keep@foreign.net"});
  EXPECT_TRUE(f.log.Contains("failed to normalize email (list@b.org): directory down"));
  EXPECT_TRUE(f.log.Contains("failed to get plugin by PluginName (noSuchDB): "));

  // Without local domains nothing is expanded.
  Fixture g;
  // The alias is scripted just as before, so the empty result can only come from the missing local
  // domain and not from a source that knows nothing.
  g.Provider("pa", "a.org");
  g.udb->sources["pa"].aliases = {{"fwd@a.org", {"x@foreign.net"}}};
  EXPECT_EQ(*ExpandAlias(g.ctx, "fwd@a.org"), Strings{});
}

// A source that could not be asked now never turns into an unknown user, a
// refused password or a shorter alias list: its error comes back unless
// another source answers.
TEST(UserDBUsers, SourceThatCannotAnswerNowIsNeverAnUnknownUser) {
  // "down" stands before "knows" in a.org, so each action has to get past the unavailable source
  // to find the answer. In b.org the unavailable source is the only one.
  Fixture f;
  f.LocalDomain("a.org");
  f.LocalDomain("b.org");
  f.Provider("down", "a.org");
  f.Provider("knows", "a.org");
  f.Provider("bdown", "b.org");
  f.udb->sources["down"].down = true;
  f.udb->sources["bdown"].down = true;
  auto& k = f.udb->sources["knows"];
  k.passwords = {{"ann@a.org", "pw"}};
  k.owners = {{"ann@a.org", "ann@a.org"}};
  k.normal = {{"ann@a.org", "ann@a.org"}};
  k.quota = {{"ann@a.org", 50}};
  k.aliases = {{"team@a.org", {"ann@a.org", "list@b.org"}}};

  // Another source answers: its answer stands.
  EXPECT_TRUE(*Auth(f.ctx, "ann@a.org", "pw", false));
  // The unavailable error from the first source must be remembered but not returned at once, as
  // the second source can still give a definite answer.
  EXPECT_EQ(*UserByEmail(f.ctx, "ann@a.org"), "ann@a.org");
  EXPECT_EQ(*NormalEmail(f.ctx, "ann@a.org"), "ann@a.org");
  EXPECT_EQ(*UserQuotaMB(f.ctx, "ann@a.org"), 50);

  // Nobody answers: the unavailable error, not "no user" / false.
  auto isDown = [](const auto& r) { return !r && commerr::Is(r.error(), ErrUnavailable()); };
  // "knows" refuses this password, but "down" might have accepted it, so a firm false would claim
  // more than is known. The same reasoning covers the unknown addresses below.
  EXPECT_TRUE(isDown(Auth(f.ctx, "ann@a.org", "wrong", false)));
  EXPECT_TRUE(isDown(Auth(f.ctx, "bob@b.org", "pw", false)));
  EXPECT_TRUE(isDown(UserByEmail(f.ctx, "nobody@a.org")));
  EXPECT_TRUE(isDown(NormalEmail(f.ctx, "nobody@a.org")));
  EXPECT_TRUE(isDown(UserQuotaMB(f.ctx, "nobody@a.org")));
  // The alias list holds an address of the source that is down.
  EXPECT_TRUE(isDown(ExpandAlias(f.ctx, "team@a.org")));
  EXPECT_TRUE(isDown(ExpandAlias(f.ctx, "bob@b.org")));

}

TEST(UserDBGroups, ListsJoinedInProviderOrder) {
  Fixture f;
  f.Provider("g1", "a.org");
  f.Provider("g2", "A.org");
  f.Provider("bad", "c.org");
  // The joined lists keep the first position of each name and drop repeats: {staff, sales} and
  // then {dev, sales, staff} give {staff, sales, dev}.
  f.udb->sources["g1"].lists = {{"get_group_name_list", {"staff", "sales"}},
                                {"get_group_email_list", {"staff@a.org"}},
                                {"user_groups", {"staff"}}};
  f.udb->sources["g2"].lists = {{"get_group_name_list", {"dev", "sales", "staff"}},
                                {"get_group_email_list", {"dev@a.org", "staff@a.org"}},
                                {"user_groups", {"dev", "staff"}}};
  f.udb->sources["bad"].fail = "directory down";

  EXPECT_EQ(*GetGroups(f.ctx, "a.org"), (Strings{"staff", "sales", "dev"}));
  EXPECT_EQ(*GetGroupEmails(f.ctx, "a.org"), (Strings{"staff@a.org", "dev@a.org"}));
  // The leading space is ignored when choosing providers but passed to the plug-in unchanged, as
  // the next check shows. The recorded arguments are those of "g2" because it is asked last.
  EXPECT_EQ(*GetUserGroups(f.ctx, " Ann@a.org"), (Strings{"staff", "dev"}));
  EXPECT_EQ(std::any_cast<std::string>(f.udb->lastArgs.at("email")), " Ann@a.org");
  EXPECT_EQ(std::any_cast<std::string>(f.udb->lastArgs.at("source_id")), "g2");
  EXPECT_EQ(f.udb->lastArgs.size(), 2u);

  auto down = GetGroups(f.ctx, "c.org");
  ASSERT_FALSE(down);
  EXPECT_EQ(Text(down.error()), "directory down");
  // A domain with no provider is an error for all three functions, unlike Auth, which answers
  // false for such a domain.
  for (auto r : {GetGroups(f.ctx, "none.org"), GetGroupEmails(f.ctx, "none.org"), GetUserGroups(f.ctx, "u@none.org")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "no userdb providers for this email");
  }
}

TEST(UserDBUsers, GlobalAddressList) {
  Fixture f;
  // The `false` keeps this provider out of the address list: its entry must appear neither in the
  // list nor in a look-up of the single address.
  f.Provider("hidden", "a.org", false);
  f.Provider("g1", "a.org");
  f.Provider("g2", "a.org");
  f.Provider("bad", "c.org");
  f.Provider("nogal", "d.org", false);
  f.udb->sources["hidden"].gal = {Gal("Secret", "secret@a.org")};
  f.udb->sources["g1"].gal = {Gal("Ann", "ann@a.org")};
  f.udb->sources["g2"].gal = {Gal("Bob", "bob@a.org"),
                              Gal("Ann 2", "ann@a.org")};
  f.udb->sources["bad"].fail = "directory down";

  EXPECT_EQ(*GetGALObjects(f.ctx, "a.org"), (Strings{"ann@a.org", "bob@a.org"}));
  // d.org has a provider, but none that takes part in the address list, so the answer is an empty
  // list. A domain without providers is an error instead.
  EXPECT_TRUE(GetGALObjects(f.ctx, "d.org")->empty());
  EXPECT_EQ(Text(GetGALObjects(f.ctx, "c.org").error()), "directory down");
  EXPECT_EQ(Text(GetGALObjects(f.ctx, "none.org").error()), "no userdb providers for this email");

  auto bob = GetObjectInfo(f.ctx, "a.org", "bob@a.org");
  ASSERT_TRUE(bob);
  // Success alone does not mean that the address was found, since an unknown one gives a null
  // pointer. Callers need both checks before using the object.
  ASSERT_NE(*bob, nullptr);
  EXPECT_EQ((*bob)->DisplayName, "Bob");
  EXPECT_EQ((*GetObjectInfo(f.ctx, "a.org", "ann@a.org"))->DisplayName, "Ann");
  for (const char* unknown : {"secret@a.org", "nobody@a.org"}) {
    auto none = GetObjectInfo(f.ctx, "a.org", unknown);
    ASSERT_TRUE(none) << unknown;
    EXPECT_EQ(*none, nullptr) << unknown;
  }
  EXPECT_EQ(Text(GetObjectInfo(f.ctx, "c.org", "x@c.org").error()), "directory down");
  EXPECT_EQ(Text(GetObjectInfo(f.ctx, "none.org", "x@none.org").error()), "no userdb providers for this domain");
}

TEST(UserDBConsole, CreateProvider) {
  Fixture f;
  ASSERT_TRUE(CreateProvider(f.ctx, "Main Users", "MyDomain.org", true, "scriptedUserDB", {{"Dir", "/d"}}));
  auto all = orvofuncs::GetUserProviders(f.ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& p = *all->front();
  // The action makes up the source id itself, as 32 small hexadecimal digits. Tests have to read
  // it from the record to find the plug-in's settings.
  EXPECT_TRUE(std::regex_match(p.SourceID, std::regex("[0-9a-f]{32}"))) << p.SourceID;
  EXPECT_EQ(p.Name, "Main Users");
  EXPECT_EQ(p.MailDomain, "MyDomain.org");
  EXPECT_EQ(p.PluginName, "scriptedUserDB");
  EXPECT_EQ(p.PluginDesc, "Scripted DB");
  EXPECT_TRUE(p.UseInGal);
  EXPECT_EQ(f.udb->settings.at(p.SourceID).at("Dir"), "/d");
  EXPECT_TRUE(*ProviderNameExists(f.ctx, "Main Users"));
  // Provider names are compared with case, unlike mail domains.
  EXPECT_FALSE(*ProviderNameExists(f.ctx, "main users"));

  // A name in use writes nothing.
  f.db->ClearOps();
  // The recorded store operations were cleared just before, so the check for written keys covers
  // this call alone. The plug-in's settings must not grow either: the name is checked before both
  // writes.
  auto again = CreateProvider(f.ctx, "Main Users", "other.org", false, "scriptedUserDB", {{"Dir", "/e"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Untraced(again.error(), errobjs::ErrPluginsUserDBProviderNameExists()));
  EXPECT_EQ(again.error().Text(), "userdb provider with this name exists");
  EXPECT_TRUE(f.db->WrittenKeys().empty());
  EXPECT_EQ(f.udb->settings.size(), 1u);

  // A failing plug-in stops before the record is written.
  f.udb->setSettingsFails = "cannot store";
  // Settings are stored in the plug-in first and the record is written after that. In the other
  // order a failure here would leave a record whose source has no settings.
  auto failed = CreateProvider(f.ctx, "Second", "other.org", false, "scriptedUserDB", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Text(failed.error()), "cannot store");
  EXPECT_EQ(orvofuncs::GetUserProviders(f.ctx)->size(), 1u);
}

TEST(UserDBConsole, SaveProviderSettingsRenameRule) {
  struct Case {
    std::string name;
    bool gal;
    std::string wantName;
    bool wantGal;
  } cases[] = {
      {"renamed", true, "renamed", true},
      {"first", false, "first", false},    // same name, new flag
      {"second", true, "first", true},     // another provider has it: kept
      {"second", false, "second", false},  // same name, other flag: renamed
  };
  // Each case gets its own fixture, because a save changes the record that the next case would
  // start from.
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(orvofuncs::SetUserDBProvider(f.ctx, UserDBProvider{"first", "a.org", "scriptedUserDB", "d", "s1", true}));
    ASSERT_TRUE(orvofuncs::SetUserDBProvider(f.ctx, UserDBProvider{"second", "b.org", "scriptedUserDB", "d", "s2", true}));
    ASSERT_TRUE(SaveProviderSettings(f.ctx, c.name, "ignored.org", c.gal, "scriptedUserDB", "s1", {{"Dir", "/x"}}));
    auto p = orvofuncs::GetUserDBProvider(f.ctx, "s1");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name, c.wantName) << c.name;
    EXPECT_EQ((*p)->UseInGal, c.wantGal) << c.name;
    // The save was given "ignored.org", but the domain of an existing provider does not change.
    EXPECT_EQ((*p)->MailDomain, "a.org");
    EXPECT_EQ(f.udb->settings.at("s1").at("Dir"), "/x") << c.name;
  }
  // The plug-in's error comes back unchanged.
  Fixture f;
  f.udb->setSettingsFails = "cannot store";
  auto r = SaveProviderSettings(f.ctx, "n", "a.org", true, "scriptedUserDB", "s1", {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(commerr::IsTracedError(r.error()));
}

TEST(UserDBConsole, RemoveProvider) {
  Fixture f;
  // A second plug-in that holds settings under the same id "s1". Removing by id alone would not
  // show which plug-in's data was touched.
  auto other = std::make_shared<ScriptedUserDB>();
  ASSERT_TRUE(f.engine->Set(f.ctx, "otherUserDB", orvotypes::kUserDB, other));
  f.Provider("s1", "a.org");
  f.udb->settings["s1"] = {{"Dir", "/a"}};
  // Settings without a provider record. They show that an unknown id is refused before the plug-in
  // is asked to delete anything.
  f.udb->settings["nosuch"] = {{"Dir", "/n"}};
  other->settings["s1"] = {{"Dir", "/o"}};

  // A refused removal deletes nothing: not the named plug-in's settings, not
  // the record, not the settings of the plug-in that owns the source.
  auto mismatch = RemoveProvider(f.ctx, "otherUserDB", "s1");
  // "s1" exists but belongs to the scripted plug-in, so naming another plug-in is refused just
  // like an unknown id. Ownership must be checked before the first deletion for the three checks
  // below to hold.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "no such source id");
  EXPECT_FALSE(commerr::IsTracedError(mismatch.error()));
  EXPECT_EQ(other->settings.at("s1").at("Dir"), "/o");
  EXPECT_EQ(f.udb->settings.at("s1").at("Dir"), "/a");
  EXPECT_TRUE(orvofuncs::GetUserDBProvider(f.ctx, "s1"));

  auto unknown = RemoveProvider(f.ctx, "scriptedUserDB", "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), orvoerrors::ErrUserDBNoSuchProvider()));
  EXPECT_EQ(f.udb->settings.at("nosuch").at("Dir"), "/n");

  ASSERT_TRUE(RemoveProvider(f.ctx, "scriptedUserDB", "s1"));
  EXPECT_FALSE(f.udb->settings.contains("s1"));
  EXPECT_TRUE(orvofuncs::GetUserProviders(f.ctx)->empty());
}

TEST(UserDBConsole, SettingsFormsAndActions) {
  Fixture f;
  // Not const, because CheckSettings writes the temporary source id it made into the form. The
  // caller needs that id to read the settings back and to delete them.
  orvotypes::FormParams form{{"Dir", "/check"}};
  ASSERT_TRUE(CheckSettings(f.ctx, "scriptedUserDB", form));
  const std::string temp = form.at("source_id");
  EXPECT_TRUE(std::regex_match(temp, std::regex("temp_[0-9a-f]{32}"))) << temp;
  EXPECT_EQ(f.udb->settings.at(temp).at("Dir"), "/check");
  // The check command receives the form's own fields as well as the id, so the plug-in sees the
  // values being tried.
  EXPECT_EQ(std::any_cast<std::string>(f.udb->lastArgs.at("source_id")), temp);
  EXPECT_EQ(std::any_cast<std::string>(f.udb->lastArgs.at("Dir")), "/check");
  // The console reads the temporary settings back, then removes them.
  auto rows = LoadProviderSettings(f.ctx, "scriptedUserDB", temp);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][3], "/check");
  ASSERT_TRUE(DeleteSettings(f.ctx, "scriptedUserDB", temp));
  EXPECT_FALSE(f.udb->settings.contains(temp));
  EXPECT_FALSE(commerr::IsTracedError(LoadProviderSettings(f.ctx, "scriptedUserDB", temp).error()));

  f.udb->checkFails = "cannot connect";
  // Starts empty, so the id read below must have been written by the call. It is there even though
  // the check fails, which lets the caller still remove the temporary settings, and each check
  // gets a new one.
  orvotypes::FormParams bad;
  auto failed = CheckSettings(f.ctx, "scriptedUserDB", bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Text(failed.error()), "cannot connect");
  EXPECT_NE(bad.at("source_id"), temp);

  // The plug-in returns std::any, so the action has to verify the type. A string gives an error;
  // the element list set next is accepted.
  f.udb->checkBlock = std::string("not elements");
  EXPECT_EQ(Text(GetCheckSettingsBlock(f.ctx, "scriptedUserDB", "s").error()), "unknown result type");
  f.udb->checkBlock = pagekit::elements::Els{pagekit::elements::Text("ok")};
  EXPECT_EQ(GetCheckSettingsBlock(f.ctx, "scriptedUserDB", "s")->size(), 1u);

  EXPECT_EQ(std::any_cast<std::string>(*Web(f.ctx, "scriptedUserDB", "s9", "page", {})), "s9/page");
  EXPECT_EQ(GetEmptyProviderSettings(f.ctx, "scriptedUserDB")->size(), 1u);
  EXPECT_EQ(*GetPoviderDesc(f.ctx, "scriptedUserDB"), "Scripted DB");
  auto names = GetProviderPluginNamesDesc(f.ctx);
  ASSERT_TRUE(names);
  // Only the registered scripted plug-in is listed; "alienDB" can be fetched by name but is not in
  // the pool.
  EXPECT_EQ(*names, (NamesDesc{{"scriptedUserDB", "Scripted DB"}}));
  EXPECT_EQ(Text(GetEmptyProviderSettings(f.ctx, "alienDB").error()), "unsupported plugin interface");
}

// Two real JSON-file sources, one per local domain.
TEST(UserDBJsonFiles, TwoLocalDomains) {
  // Both sources use the same plug-in object and the same directory, and both have a user with Uid
  // "u1". Only the source id, which is part of the file name, keeps their data apart.
  Fixture f;
  auto json = std::make_shared<modules::userdb::jsonfile::JsonUserDB>();
  ASSERT_TRUE(f.engine->Set(f.ctx, "jsonFileUserDB", orvotypes::kUserDB, json));
  f.LocalDomain("a.org");
  f.LocalDomain("B.org");

  testing::TempDir dir;
  // The files hold the SHA-512 hex digest, while the logins below pass the plain password.
  const std::string pw = modules::userdb::jsonfile::udb::Sha512Hex("pw");
  const std::map<std::string, std::string> files = {
      {"a.org", R"({"Users":[{"Uid":"u1","Email":"Ann@a.org","Password":")" + pw +
                    R"(","AlternateEmails":["annie@a.org"]}],
        "Redirects":[{"Rid":"r1","Email":"sales@a.org","Destinations":["info@b.org","ext@foreign.net"]},
                     {"Rid":"r2","Email":"loop@a.org","Destinations":["loop@b.org"]}]})"},
      {"B.org", R"({"Users":[{"Uid":"u1","Email":"bob@b.org","Password":")" + pw +
                    R"("},{"Uid":"u2","Email":"carl@b.org"}],
        "Groups":[{"Gid":"g1","Name":"Info","Email":"info@b.org","MemberUsers":["u1","u2"]}],
        "Redirects":[{"Rid":"r1","Email":"loop@b.org","Destinations":["loop@a.org","z@foreign.net"]}]})"},
  };
  for (const auto& [domain, text] : files) {
    ASSERT_TRUE(CreateProvider(f.ctx, "users of " + domain, domain, false, "jsonFileUserDB",
                               {{"Dir", dir.path()}, {"MasterUsersGroup", ""}}));
    auto ps = GetProvidersByMailDomain(f.ctx, domain);
    ASSERT_TRUE(ps);
    ASSERT_EQ(ps->size(), 1u);
    // The file can only be written after CreateProvider, since its name contains the generated
    // source id. The stream is a temporary and closes at the end of the statement, so the text is
    // on disk before the plug-in reads it.
    std::ofstream(dir.path() + "/" + modules::userdb::jsonfile::udb::FileName(ps->front()->SourceID)) << text;
  }

  struct AuthCase {
    std::string login, password;
    bool want;
  } auths[] = {
      {"ann@A.org", "pw", true}, {"bob@b.org", "pw", true}, {"bob@b.org", "x", false}, {"ann@b.org", "pw", false},
  };
  for (const auto& c : auths) {
    auto r = Auth(f.ctx, c.login, c.password, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.login;
  }
  EXPECT_EQ(*UserByEmail(f.ctx, "ANN@a.org"), "ann@a.org");
  EXPECT_EQ(*NormalEmail(f.ctx, "ann@a.org"), "Ann@a.org");
  EXPECT_EQ(Text(UserByEmail(f.ctx, "nobody@b.org").error()), kNoUser);

  struct AliasCase {
    std::string email;
    Strings want;
  } aliases[] = {
      {"Ann@a.org", {}},
      {"annie@a.org", {"Ann@a.org"}},
      {"sales@a.org", {"bob@b.org", "carl@b.org", "ext@foreign.net"}},
      {"loop@a.org", {"z@foreign.net"}},
  };
  for (const auto& c : aliases) {
    auto r = ExpandAlias(f.ctx, c.email);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Sorted(*r), c.want) << c.email;
  }

  // Asks a plug-in that has no LDAP connections. The unsupported action must come back as an error
  // and not as an empty list.
  auto uris = GetLdapConnectionUris(f.ctx, "jsonFileUserDB", GetProvidersByMailDomain(f.ctx, "a.org")->front()->SourceID);
  ASSERT_FALSE(uris);
  EXPECT_TRUE(commerr::Is(uris.error(), orvoerrors::ErrDoActionNotFound()));
}

// A loopback port that refuses connections for as long as it lives: bound,
// never listening.
class RefusingPort {
 public:
  RefusingPort() {
    // The zeroed address has port 0, which lets the system choose a free port; getsockname then
    // reads the number back. Without a call to listen a TCP connection is refused at once, so the
    // tests don't wait for a timeout. Keeping the socket open stops another process from being
    // given the port.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string Uri() const { return fmt::format("ldap://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  // In host byte order, ready to be printed in the URI.
  int port_ = 0;
};

// A directory that is down beside a JSON-file source of the same domain: an
// address the file knows is answered from it, wherever the directory stands
// in the list; only an address no source knows is a temporary failure.
TEST(UserDBJsonFiles, DirectoryDownBesideAFileSource) {
  Fixture f;
  auto json = std::make_shared<modules::userdb::jsonfile::JsonUserDB>();
  auto ldap = std::make_shared<modules::userdb::ldap::ldapUserDB>();
  ASSERT_TRUE(f.engine->Set(f.ctx, "jsonFileUserDB", orvotypes::kUserDB, json));
  ASSERT_TRUE(f.engine->Set(f.ctx, modules::userdb::ldap::kName, orvotypes::kUserDB, ldap));
  ldap->Init(f.ctx);
  f.LocalDomain("a.org");
  f.LocalDomain("b.org");
  f.LocalDomain("c.org");

  testing::TempDir dir;
  // Must live as long as the providers are queried, because destroying it releases the port and
  // something else could then answer there.
  RefusingPort closed;
  const orvotypes::FormParams directory = {
      {"CacheTTL", "60"}, {"ConnectURIs", closed.Uri()}, {"ConnectBindDN", "cn=svc,dc=x"},
      {"ConnectPassword", "pw"}, {"ConnectBaseDN", "dc=x"}, {"UserObjectclass", "inetOrgPerson"},
      {"UserMailAttr", "mail"}, {"EmailGroups", "on"}, {"GroupObjectclass", "groupOfNames"},
      {"GroupMailAttr", "mail"}, {"GroupMemberAttr", "member"}, {"GroupMemberDn", "on"}, {"GALCacheTTL", "1440"},
  };
  const std::string pw = modules::userdb::jsonfile::udb::Sha512Hex("pw");
  // Writes data only for the JSON-file provider of the domain and passes over the directory. Call
  // it after CreateProvider, which makes up the source id in the file name. The target of "fwd"
  // lies in c.org, where no file source exists.
  auto file = [&](const std::string& domain) {
    auto ps = GetProvidersByMailDomain(f.ctx, domain);
    ASSERT_TRUE(ps);
    for (const auto& p : *ps)
      if (p->PluginName == "jsonFileUserDB")
        std::ofstream(dir.path() + "/" + modules::userdb::jsonfile::udb::FileName(p->SourceID))
            << R"({"Users":[{"Uid":"u1","Email":"jane@)" + domain + R"(","Password":")" + pw + R"("}],
              "Redirects":[{"Rid":"r1","Email":"sales@)" + domain +
                   R"(","Destinations":["ext@foreign.net","jane@)" + domain + R"("]},
                           {"Rid":"r2","Email":"fwd@)" + domain + R"(","Destinations":["someone@c.org"]}]})";
  };
  const orvotypes::FormParams files = {{"Dir", dir.path()}, {"MasterUsersGroup", ""}};
  // a.org: the file first; b.org: the directory first; c.org: the directory alone.
  struct Made {
    // The order of the entries below is the order in which the providers are asked within a
    // domain. `form` is a reference, so `files` and `directory` have to outlive the array.
    const char* name;
    const char* domain;
    std::string plugin;
    const orvotypes::FormParams& form;
  } made[] = {
      {"file a", "a.org", "jsonFileUserDB", files},
      {"dir a", "a.org", modules::userdb::ldap::kName, directory},
      {"dir b", "b.org", modules::userdb::ldap::kName, directory},
      {"file b", "b.org", "jsonFileUserDB", files},
      {"dir c", "c.org", modules::userdb::ldap::kName, directory},
  };
  for (const auto& m : made) {
    auto st = CreateProvider(f.ctx, m.name, m.domain, false, m.plugin, m.form);
    // Creating a directory provider succeeds although its server refuses connections; the failure
    // only appears when the source is queried.
    ASSERT_TRUE(st) << m.name << ": " << st.error().Text();
  }
  file("a.org");
  file("b.org");

  auto isDown = [](const auto& r) { return !r && commerr::Is(r.error(), ErrUnavailable()); };
  // The same cases run for both provider orders, so a result that depended on which source comes
  // first would fail for one of the two domains.
  for (const std::string d : {"a.org", "b.org"}) {
    SCOPED_TRACE(d);
    struct Case {
      std::string email;
      // An empty list and no value mean different things: the first is a definite answer with no
      // alias targets, the second expects the unavailable error.
      std::optional<Strings> want;  // none: the directory's temporary failure
    } cases[] = {
        {"jane@" + d, Strings{}},                                 // a mailbox of the file
        {"sales@" + d, Strings{"ext@foreign.net", "jane@" + d}},  // a redirect of the file
        {"nobody@" + d, std::nullopt},                            // the directory may hold it
        {"fwd@" + d, std::nullopt},                               // its target lives in the directory
    };
    for (const auto& c : cases) {
      auto r = ExpandAlias(f.ctx, c.email);
      if (!c.want) {
        EXPECT_TRUE(isDown(r)) << c.email << (r ? ": answered" : ": " + r.error().Text());
        continue;
      }
      ASSERT_TRUE(r) << c.email << ": " << r.error().Text();
      EXPECT_EQ(Sorted(*r), *c.want) << c.email;
    }
    // value_or turns a failure into a text that cannot match, so the check fails with a readable
    // message instead of reading a value that is not there.
    EXPECT_EQ(NormalEmail(f.ctx, "jane@" + d).value_or("failed"), "jane@" + d);
    EXPECT_EQ(UserByEmail(f.ctx, "jane@" + d).value_or("failed"), "jane@" + d);
    EXPECT_TRUE(Auth(f.ctx, "jane@" + d, "pw", false).value_or(false));
    EXPECT_TRUE(isDown(NormalEmail(f.ctx, "nobody@" + d)));
    // The file source refuses the password, but the directory cannot be asked, so the login ends
    // in the temporary error and not in a definite false.
    EXPECT_TRUE(isDown(Auth(f.ctx, "jane@" + d, "wrong", false)));
  }
}

}  // namespace
}  // namespace orvo::plugins::actions::userdb
