/*
 * Checks the quota look-up with one table of cases. Each case stores its sources in an in-memory
 * settings database, registers a scripted user database and a plug-in of another kind in a small
 * engine, and then calls GetUserQuotaMB. The result, the captured journal lines and the order in
 * which sources were asked are compared with the case's expectations.
 */
#include "extkit/userdb/userdb.h"

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::extkit::userdb {
namespace {

using testing::memsettings::MemSettings;

// A user database whose answers per source are set by the test.
class ScriptedUserDB : public testing::FakeUserDB {
 public:
  // Both fields can hold an error, so a source can know the user and still fail its quota read.
  struct Answer {
    Result<std::string> user;
    Result<int64_t> quota;
  };
  std::map<std::string, Answer> bySource;
  // Source ids in the order of the user look-ups; quota reads are not recorded.
  std::vector<std::string> asked;
  Result<std::string> UserByEmail(const Context&, const std::string& src, const std::string&) override {
    asked.push_back(src);
    // at() throws for a source id the test did not script, so an unexpected look-up cannot pass
    // unnoticed.
    return bySource.at(src).user;
  }
  Result<int64_t> UserQuotaMB(const Context&, const std::string& src, const std::string&) override {
    return bySource.at(src).quota;
  }
};

// A registry that looks plug-ins up by name in a map; the other operations are stubs that the
// look-up does not need.
class Engine : public orvotypes::PluginEngine {
 public:
  std::map<std::string, std::shared_ptr<orvotypes::Plugin>> plugins;
  // The requested kind is ignored, so the name "misc" yields an SMTP queue even when a user
  // database is asked for. That is how the "unsupported plugin interface" case gets past the
  // registry and reaches the failing cast.
  Result<std::shared_ptr<orvotypes::Plugin>> Get(const Context&, const std::string& name, int64_t) override {
    auto it = plugins.find(name);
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

Result<std::string> NoUser() { return commerr::Fail("no user with this email"); }
Result<std::string> Down() { return commerr::Fail("directory down"); }
Result<int64_t> QuotaDown() { return commerr::Fail("quota read failed"); }

TEST(GetUserQuotaMB, FirstSourceThatKnowsTheUserAnswers) {
  Error settingsErr = commerr::New("settings down");
  struct Source {
    std::string id, domain, plugin;
    ScriptedUserDB::Answer answer;
  };
  struct Case {
    const char* name;
    std::vector<Source> sources;
    bool failList;
    int64_t want;       // when no error is expected
    Error wantIs;       // expected error (empty: none)
    std::string wantText;  // expected error text without trace (when wantIs is empty and an error is expected)
    std::vector<std::string> wantDebug;  // texts that must appear in debug lines
    bool noDebug;
    // Empty means that the order is not checked; the default lets most rows leave it out.
    std::vector<std::string> wantAsked = {};
  };
  const std::string u = "udb";
  // In the second row s1 fails and is logged, s2 belongs to another domain and is not asked, s3
  // matches despite its capitals but returns an empty user, and s4 answers 500. Hence the asked
  // list s1, s3, s4.
  for (const auto& c : std::vector<Case>{
           {"only source does not know the user", {{"s1", "example.com", u, {NoUser(), 1}}}, false, -1, {}, "", {},
            true},
           {"failing and empty sources are passed over",
            {{"s1", "example.com", u, {Down(), 1}},
             {"s2", "other.org", u, {std::string("bob"), 7}},
             {"s3", "EXAMPLE.com", u, {std::string(""), 8}},
             {"s4", "example.com", u, {std::string("bob"), 500}}},
            false, 500, {}, "", {"directory down"}, false, {"s1", "s3", "s4"}},
           {"quota errors are logged and passed over",
            {{"s1", "example.com", u, {std::string("bob"), QuotaDown()}}}, false, -1, {}, "", {"quota read failed"},
            false},
           {"no source for the domain", {{"s1", "other.org", u, {std::string("bob"), 1}}}, false, 0, ErrNoProviders(),
            "", {}, true},
           {"plug-in missing from the registry", {{"s1", "example.com", "gone", {std::string("bob"), 1}}}, false, 0,
            orvoerrors::ErrPluginsNoSuchPlugin(), "", {}, true},
           {"plug-in of another kind", {{"s1", "example.com", "misc", {std::string("bob"), 1}}}, false, 0, {},
            "unsupported plugin interface", {}, true},
           {"source list unreadable", {{"s1", "example.com", u, {std::string("bob"), 1}}}, true, 0, settingsErr, "",
            {}, false},
       }) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<orvotypes::CtxValuesStruct> cv;
    Context ctx = orvo::testing::CtxWithValues(&cv);
    auto db = std::make_shared<MemSettings>();
    auto engine = std::make_shared<Engine>();
    auto udb = std::make_shared<ScriptedUserDB>();
    engine->plugins[u] = udb;
    engine->plugins["misc"] = std::make_shared<testing::FakeSmtpQueue>();
    cv->Settings = db;
    cv->Plugins = engine;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    for (const auto& s : c.sources) {
      ASSERT_TRUE(orvofuncs::SetUserDBProvider(ctx, {"n", s.domain, s.plugin, "d", s.id, false}));
      // Keyed by the id stored with the source, because the look-up passes that id to the plug-in.
      udb->bySource.emplace(s.id, s.answer);
    }
    // Set after the sources are stored, so the injected failure meets the look-up and not the
    // set-up.
    if (c.failList) db->FailRead("UserDBProviders", settingsErr);

    // Created just before the call, so that journal lines from the set-up do not count against
    // noDebug.
    journal::CaptureSink sink;
    auto got = GetUserQuotaMB(ctx, "example.com", "bob@example.com");
    if (c.wantIs || !c.wantText.empty()) {
      ASSERT_FALSE(got);
      // Even errors made from a plain text must come back with a trace.
      EXPECT_TRUE(commerr::IsTracedError(got.error()));
      if (c.wantIs) {
        EXPECT_TRUE(commerr::Is(got.error(), c.wantIs)) << got.error().Text();
      }
      if (!c.wantText.empty()) {
        // The trace is removed first, so that the bare text can be compared exactly.
        EXPECT_EQ(commerr::UnTrace(got.error()).Text(), c.wantText);
      }
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
    for (const auto& d : c.wantDebug) EXPECT_TRUE(sink.Contains(d)) << d;
    if (c.noDebug) {
      // The streamed message is evaluated just when the check fails, that is when there is a line,
      // so front() is not called on an empty list.
      EXPECT_TRUE(sink.Lines().empty()) << sink.Lines().front().msg;
    }
    if (!c.wantAsked.empty()) {
      EXPECT_EQ(udb->asked, c.wantAsked);
    }
  }
}

}  // namespace
}  // namespace orvo::extkit::userdb
