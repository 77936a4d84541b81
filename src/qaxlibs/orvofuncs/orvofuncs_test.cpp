/*
 * Exercises the settings shortcuts and the three registries against an in-memory store that logs
 * successful writes and deletes in order and can be told to fail on a key. A Fixture puts that
 * store and a fake plug-in engine into one context; the tests call the functions with it, then
 * compare the write log, the stored keys and the returned errors. The expected key lists are
 * exact, so a changed write order fails here even if the stored data ends up the same. ClearOps
 * empties the log but keeps the data, which isolates the writes of the next step. An injected
 * failure stays set for later calls on the same store.
 */
#include "qaxlibs/orvofuncs/orvofuncs.h"

#include <gtest/gtest.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::orvofuncs {
namespace {

namespace memsettings = orvo::testing::memsettings;
using memsettings::ErrInjected;
using memsettings::MemSettings;
using orvotypes::MailStorage;
using orvotypes::UserDBProvider;
using Keys = std::vector<std::string>;

// Plug-in stubs: only their interface matters here.
template <typename Base>
class StubPlugin : public Base {
 public:
  Status DelSettings(const Context&, const std::string&) override { return Ok(); }
  Result<std::any> Do(const Context&, const std::string&, const orvotypes::DoArgs&) override {
    // An error rather than an empty std::any, so a test that reached an action by mistake would
    // see a failure.
    return std::unexpected(orvoerrors::ErrDoActionNotFound());
  }
  Result<std::string> GetDesc(const Context&) override { return std::string(); }
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override { return orvotypes::ParamRows{}; }
  Result<std::string> GetName(const Context&) override { return std::string(); }
  Result<int64_t> GetPType(const Context&) override { return int64_t{0}; }
  Result<orvotypes::ParamRows> GetSettings(const Context&, const std::string&) override {
    return orvotypes::ParamRows{};
  }
  Result<std::string> GetVersion(const Context&) override { return std::string(); }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Status SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) override { return Ok(); }
  Result<std::any> Web(const Context&, const std::string&, const std::string&, const orvotypes::FormParams&) override {
    return std::unexpected(orvoerrors::ErrDoActionNotFound());
  }
  bool WebExists(const Context&) override { return false; }
};

// Derives from the user-database interface, so GetUserDBs accepts it. The tests compare only which
// object comes back, so the answers below are plain empty values or an echo of the address.
class StubUserDB : public StubPlugin<orvotypes::UserDBPlugin> {
 public:
  Result<bool> Auth(const Context&, const std::string&, const std::string&, const std::string&, bool) override {
    return false;
  }
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> GetGALAllObjectsInfos(const Context&,
                                                                                      const std::string&) override {
    return std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>{};
  }
  Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string&,
                                                                     const std::string&) override {
    return nullptr;
  }
  Result<std::string> NormalEmail(const Context&, const std::string&, const std::string& e) override { return e; }
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string& e) override { return e; }
  Result<int64_t> UserQuotaMB(const Context&, const std::string&, const std::string&) override { return int64_t{0}; }
};

// A plug-in that exists but has the wrong interface for a user database; it drives the
// "unsupported plugin interface" case in the GetUserDBs test.
class StubMisc : public StubPlugin<orvotypes::MiscPlugin> {};

// A registry of named plug-ins; records the kinds asked for.
class FakeEngine : public orvotypes::PluginEngine {
 public:
  std::map<std::string, std::shared_ptr<orvotypes::Plugin>> plugins;
  // One entry per Get call in call order, so the tests can tell how often and for which kind the
  // engine was consulted.
  std::vector<int64_t> askedKinds;
  // Looks up by name alone and ignores pType. That is what lets a request for a user database
  // receive StubMisc, which an engine keyed by kind would not return.
  Result<std::shared_ptr<orvotypes::Plugin>> Get(const Context&, const std::string& name, int64_t pType) override {
    askedKinds.push_back(pType);
    auto it = plugins.find(name);
    // The bare shared value: a trace found on it later was added by the function under test.
    if (it == plugins.end()) return std::unexpected(orvoerrors::ErrPluginsNoSuchPlugin());
    return it->second;
  }
  Result<std::vector<std::shared_ptr<orvotypes::Plugin>>> GetAll(const Context&, int64_t) override { return {}; }
  Result<std::vector<std::pair<std::string, std::string>>> GetPluginNamesDesc(const Context&, int64_t) override {
    return {};
  }
  void Init(const Context&) override {}
  int64_t MailstoragePluginCount(const Context&) override { return 0; }
  int64_t MiscPluginCount(const Context&) override { return 0; }
  Status Set(const Context&, const std::string&, int64_t, std::shared_ptr<orvotypes::Plugin>) override { return Ok(); }
  int64_t SettingsDbPluginCount(const Context&) override { return 0; }
  int64_t SmtpQueuePluginCount(const Context&) override { return 0; }
  void Unset(const std::string&, int64_t) override {}
  int64_t UserDBPluginCount(const Context&) override { return 0; }
};

// The environment of one test. Each test, or each block with its own injected failure, builds a
// new one so that no keys, log entries or failures carry over.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // CtxWithValues fills cv through the pointer while ctx is being initialised, so cv has to be
  // declared before ctx. In the other order cv's own initialisation would come afterwards and
  // reset it to null.
  Context ctx = orvo::testing::CtxWithValues(&cv);
  std::shared_ptr<MemSettings> db = std::make_shared<MemSettings>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Fixture() {
    // The same object is reachable as f.db, for the log and the injected failures, and as
    // cv->Settings, for the functions under test.
    cv->Settings = db;
    cv->Plugins = engine;
    // SetCtxParams hands back the context that carries the settings tree, so ctx is replaced by
    // the result.
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
};

// The braced list is evaluated left to right, so "name-" + id is built before id is moved into the
// source id field. Udb("s1", "d", "p") therefore has the name "name-s1"; placing the move ahead of
// the name would break that.
UserDBProvider Udb(std::string id, std::string domain, std::string plugin, bool gal = true) {
  return UserDBProvider{"name-" + id, std::move(domain), std::move(plugin), "desc", std::move(id), gal};
}

// Stricter than commerr::Is, which also matches a traced error. The registry header promises some
// errors untraced, and only this check tells the two apart.
bool Bare(const Error& got, const Error& want) { return got.Same(want) && !commerr::IsTracedError(got); }

TEST(Shortcuts, KeyTextUnchangedAndAbortOnFailure) {
  Fixture f;
  // Mixed case and two separators, so any folding or rewriting of the key text would show up in
  // the write log.
  const std::string key = "Dkim|Example.COM|selector";
  MustSetString(f.ctx, key, "s1");
  MustSetInt(f.ctx, "a|B", -3);
  MustSetBool(f.ctx, "c|D", true);
  StringListMustAppend(f.ctx, "L|x", "v");
  StringListMustAppend(f.ctx, "L|x", "w");
  StringListMustExclude(f.ctx, "L|x", "v");
  // The log holds writes, not distinct keys: three scalar sets, then two appends and one
  // exclusion, which each write "L|x" once.
  EXPECT_EQ(f.db->WrittenKeys(), (Keys{key, "a|B", "c|D", "L|x", "L|x", "L|x"}));
  EXPECT_EQ(MustGetString(f.ctx, key), "s1");
  EXPECT_EQ(MustGetInt(f.ctx, "a|B"), -3);
  EXPECT_TRUE(MustGetBool(f.ctx, "c|D"));
  EXPECT_EQ(MustGetStringList(f.ctx, "L|x"), Keys{"w"});
  EXPECT_TRUE(StrListContains(f.ctx, "L|x", "w"));
  // A key that was never written reads as an empty list and does not abort.
  EXPECT_TRUE(MustGetIntList(f.ctx, "none").empty());
  MustDel(f.ctx, key);
  EXPECT_FALSE(f.db->Peek(key));

  // Both directions fail, because the calls below include pure reads, pure writes, a delete (which
  // counts as a write) and a list append.
  f.db->FailRead(key);
  f.db->FailWrite(key);
  for (auto fn : std::vector<std::function<void()>>{
           [&] { MustGetString(f.ctx, key); }, [&] { MustSetString(f.ctx, key, "x"); },
           [&] { MustDel(f.ctx, key); }, [&] { StringListMustAppend(f.ctx, key, "x"); }}) {
    // PanicToError runs the function and turns its abort into an error value, so the trace and the
    // cause can both be checked.
    Error e = noerrors::PanicToError(fn);
    EXPECT_TRUE(commerr::IsTracedError(e));
    EXPECT_TRUE(commerr::Is(e, ErrInjected()));
  }
  // Unlike the must-forms, this one answers false when the list cannot be read. A false result
  // therefore does not prove that the value is absent.
  EXPECT_FALSE(StrListContains(f.ctx, key, "x"));
}

// The user-database and mail-storage registries have one shape: a list key
// and composite keys per entry, written and deleted in a fixed order.
TEST(Registries, SetGetDelKeyOrder) {
  Fixture f;
  auto udb = Udb("0a1b", "example.com", "jsonUserDB", true);
  ASSERT_TRUE(SetUserDBProvider(f.ctx, udb));
  // A new entry is put on the list before its own keys are written. If a later write fails, the
  // entry is already listed.
  EXPECT_EQ(f.db->WrittenKeys(),
            (Keys{"UserDBProviders", "UserDBProviders|0a1b|Name", "UserDBProviders|0a1b|MailDomain",
                  "UserDBProviders|0a1b|PluginName", "UserDBProviders|0a1b|PluginDesc",
                  "UserDBProviders|0a1b|UseInGal"}));
  auto got = GetUserDBProvider(f.ctx, "0a1b");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Name, "name-0a1b");
  EXPECT_EQ((*got)->MailDomain, "example.com");
  EXPECT_EQ((*got)->PluginName, "jsonUserDB");
  EXPECT_EQ((*got)->PluginDesc, "desc");
  EXPECT_EQ((*got)->SourceID, "0a1b");
  EXPECT_TRUE((*got)->UseInGal);

  // Setting a listed entry again does not list it twice.
  f.db->ClearOps();
  udb.Name = "renamed";
  ASSERT_TRUE(SetUserDBProvider(f.ctx, udb));
  // Five writes instead of six: the id is already on the list, so the list key is not written and
  // the first write is the name.
  EXPECT_EQ(f.db->WrittenKeys().size(), 5u);
  EXPECT_EQ(f.db->WrittenKeys().front(), "UserDBProviders|0a1b|Name");
  EXPECT_EQ(f.cv->Settings->GetStringList(f.ctx, "UserDBProviders").value(), Keys{"0a1b"});

  f.db->ClearOps();
  ASSERT_TRUE(DelUserDBProvider(f.ctx, "0a1b"));
  // Deleting goes the other way round: the entry's keys first and the list last. A delete that
  // stops halfway leaves the entry listed, so it can still be found.
  EXPECT_EQ(f.db->WrittenKeys(),
            (Keys{"UserDBProviders|0a1b|Name", "UserDBProviders|0a1b|MailDomain", "UserDBProviders|0a1b|PluginName",
                  "UserDBProviders|0a1b|PluginDesc", "UserDBProviders|0a1b|UseInGal", "UserDBProviders"}));
  // Nothing remains after the last entry goes, not even an empty list under "UserDBProviders".
  EXPECT_TRUE(f.db->Keys().empty());
  auto gone = GetUserDBProvider(f.ctx, "0a1b");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Bare(gone.error(), orvoerrors::ErrUserDBNoSuchProvider()));

  // Mail storages: a domain set twice is listed once with its keys overwritten.
  f.db->ClearOps();
  ASSERT_TRUE(SetMailStorage(f.ctx, MailStorage{"Example.com", "maildir", "Maildir"}));
  ASSERT_TRUE(SetMailStorage(f.ctx, MailStorage{"Example.com", "pgsql", "PostgreSQL"}));
  // Two sets give five writes: the list plus two keys for the first, and only the two keys for the
  // second. The later plug-in name and description win.
  EXPECT_EQ(f.db->WrittenKeys(), (Keys{"MailStorages", "MailStorages|Example.com|PluginName",
                                       "MailStorages|Example.com|PluginDesc", "MailStorages|Example.com|PluginName",
                                       "MailStorages|Example.com|PluginDesc"}));
  auto ms = GetMailStorage(f.ctx, "Example.com");
  ASSERT_TRUE(ms);
  EXPECT_EQ((*ms)->MailDomain, "Example.com");
  EXPECT_EQ((*ms)->PluginName, "pgsql");
  EXPECT_EQ((*ms)->PluginDesc, "PostgreSQL");
  auto other = GetMailStorage(f.ctx, "example.com");  // keys are used exactly as formed
  ASSERT_FALSE(other);
  EXPECT_TRUE(Bare(other.error(), orvoerrors::ErrMailStorageNoSuchStorage()));

  f.db->ClearOps();
  ASSERT_TRUE(DelMailStorage(f.ctx, "Example.com"));
  EXPECT_EQ(f.db->WrittenKeys(),
            (Keys{"MailStorages|Example.com|PluginName", "MailStorages|Example.com|PluginDesc", "MailStorages"}));
  EXPECT_TRUE(f.db->Keys().empty());
}

TEST(Registries, UnlistedAndPartialEntries) {
  Fixture f;
  // Keys without a list entry: not a provider.
  MustSetString(f.ctx, "UserDBProviders|ghost|Name", "ghost");
  // The list decides, not the keys: "ghost" has a stored name but is not in "UserDBProviders", so
  // the lookup reports no such provider.
  auto g = GetUserDBProvider(f.ctx, "ghost");
  ASSERT_FALSE(g);
  EXPECT_TRUE(Bare(g.error(), orvoerrors::ErrUserDBNoSuchProvider()));

  // A listed entry without keys comes back with empty fields, not dropped.
  StringListMustAppend(f.ctx, "MailStorages", "bare.example");
  auto all = GetMailStorages(f.ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // The domain comes from the list element itself, as no separate key stores it. That is why it is
  // filled in while the plug-in name is empty.
  EXPECT_EQ((*all)[0]->MailDomain, "bare.example");
  EXPECT_EQ((*all)[0]->PluginName, "");
}

TEST(Registries, FailuresStopAndSkip) {
  {  // A failing write stops the sequence; what came before stays.
    Fixture f;
    // The failure sits on the fourth of six writes. The list, the name and the mail domain are
    // stored before it; the description and the GAL flag are not attempted after it.
    f.db->FailWrite("UserDBProviders|s1|PluginName");
    auto r = SetUserDBProvider(f.ctx, Udb("s1", "d", "p"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
    // The refused write is not in the log, and no delete follows: nothing is rolled back.
    EXPECT_EQ(f.db->WrittenKeys(),
              (Keys{"UserDBProviders", "UserDBProviders|s1|Name", "UserDBProviders|s1|MailDomain"}));
  }
  {  // A failing delete leaves the entry listed.
    Fixture f;
    ASSERT_TRUE(SetMailStorage(f.ctx, MailStorage{"d.example", "maildir", "M"}));
    // The second of the two keys refuses deletion, so the step that takes the domain off the list
    // is not reached.
    f.db->FailWrite("MailStorages|d.example|PluginDesc");
    auto r = DelMailStorage(f.ctx, "d.example");
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
    EXPECT_TRUE(StrListContains(f.ctx, "MailStorages", "d.example"));
  }
  {  // Listings skip an unreadable entry with a debug line and fail only on the list key.
    Fixture f;
    // Created before the listing runs, so that it catches the journal line about the skipped
    // entry.
    journal::CaptureSink sink;
    ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s1", "d", "p")));
    ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s2", "d", "p")));
    ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s3", "d", "p")));
    // One unreadable field is enough to drop the whole entry from the listing, even though the
    // other four can be read.
    f.db->FailRead("UserDBProviders|s2|UseInGal");
    auto all = GetUserProviders(f.ctx);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0]->SourceID, "s1");
    // The remaining entries keep their list order: s1, s3.
    EXPECT_EQ((*all)[1]->SourceID, "s3");
    EXPECT_TRUE(sink.Contains("[DEBUG] injected failure"));

    // Without the list there is nothing to enumerate, so this failure is returned, traced, instead
    // of being skipped.
    f.db->FailRead("UserDBProviders");
    auto none = GetUserProviders(f.ctx);
    ASSERT_FALSE(none);
    EXPECT_TRUE(commerr::IsTracedError(none.error()));
    EXPECT_TRUE(commerr::Is(none.error(), ErrInjected()));
  }
}

TEST(Registries, GetUserDBs) {
  Fixture f;
  auto a = std::make_shared<StubUserDB>();
  auto b = std::make_shared<StubUserDB>();
  f.engine->plugins = {{"a", a}, {"b", b}, {"misc", std::make_shared<StubMisc>()}};
  // s1, s3 and s4 share a domain and s2 does not; s1 and s4 also share a plug-in, which shows
  // whether repeats are kept.
  ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s1", "example.com", "a")));
  ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s2", "other.com", "b")));
  ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s3", "example.com", "b")));
  ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s4", "example.com", "a")));

  auto r = GetUserDBs(f.ctx, "example.com");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SourceIDs, (Keys{"s1", "s3", "s4"}));
  ASSERT_EQ(r->Plugins.size(), 3u);
  // Index for index with the source ids: s1 has a, s3 has b, s4 has a again. A plug-in used by two
  // sources appears twice.
  EXPECT_EQ(r->Plugins[0], a);
  EXPECT_EQ(r->Plugins[1], b);
  EXPECT_EQ(r->Plugins[2], a);
  // Three requests for four sources: s2 is ruled out by its domain before the engine is asked for
  // its plug-in.
  EXPECT_EQ(f.engine->askedKinds, (std::vector<int64_t>{orvotypes::kUserDB, orvotypes::kUserDB, orvotypes::kUserDB}));

  // The domain differs only in the case of one letter and matches nothing. No match is a success
  // with two empty lists, not an error.
  auto upper = GetUserDBs(f.ctx, "Example.com");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->SourceIDs.empty());
  EXPECT_TRUE(upper->Plugins.empty());

  ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s5", "misc.com", "misc")));
  auto wrong = GetUserDBs(f.ctx, "misc.com");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(commerr::IsTracedError(wrong.error()));
  // UnTrace removes the trace first, so the text can be compared exactly.
  EXPECT_EQ(commerr::UnTrace(wrong.error()).Text(), "unsupported plugin interface");

  ASSERT_TRUE(SetUserDBProvider(f.ctx, Udb("s6", "gone.com", "not-loaded")));
  auto missing = GetUserDBs(f.ctx, "gone.com");
  ASSERT_FALSE(missing);
  // The engine's error was bare, so the trace was added on the way out, and the cause can still be
  // matched with Is.
  EXPECT_TRUE(commerr::IsTracedError(missing.error()));
  EXPECT_TRUE(commerr::Is(missing.error(), orvoerrors::ErrPluginsNoSuchPlugin()));
}

TEST(Registries, SmtpQueue) {
  Fixture f;
  auto none = GetSmtpQueue(f.ctx);
  ASSERT_TRUE(none);
  // No queue chosen is a successful null, distinct from the read failure below. Callers have to
  // check for both.
  EXPECT_EQ(*none, nullptr);

  ASSERT_TRUE(SetSmtpQueue(f.ctx, orvotypes::SmtpQueue{"sqliteQueue"}));
  auto q = GetSmtpQueue(f.ctx);
  ASSERT_TRUE(q);
  ASSERT_NE(*q, nullptr);
  EXPECT_EQ((*q)->PluginName, "sqliteQueue");

  f.db->ClearOps();
  ASSERT_TRUE(SetSmtpQueue(f.ctx, orvotypes::SmtpQueue{"sqliteQueue"}));
  EXPECT_TRUE(f.db->WrittenKeys().empty());
  // An empty name is a value like any other: it differs from "sqliteQueue", so it is written.
  ASSERT_TRUE(SetSmtpQueue(f.ctx, orvotypes::SmtpQueue{""}));
  EXPECT_EQ(f.db->WrittenKeys(), Keys{"SmtpQueue"});

  journal::CaptureSink sink;
  f.db->FailRead("SmtpQueue");
  auto bad = GetSmtpQueue(f.ctx);
  ASSERT_FALSE(bad);
  // The caller gets only the fixed error; the injected cause goes to the journal, as the next
  // check shows.
  EXPECT_TRUE(Bare(bad.error(), orvoerrors::ErrSmtpQueueNoQueue()));
  EXPECT_TRUE(sink.Contains("injected failure"));
  // The setter reads the stored name to compare it, so a read failure stops it too. Unlike the
  // getter it passes the cause on.
  auto setBad = SetSmtpQueue(f.ctx, orvotypes::SmtpQueue{"x"});
  ASSERT_FALSE(setBad);
  EXPECT_TRUE(commerr::Is(setBad.error(), ErrInjected()));
}

}  // namespace
}  // namespace orvo::orvofuncs
