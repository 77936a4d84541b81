/*
 * Runs InitSettings against an in-memory settings store and checks both the values stored and the
 * order of the writes. Fixture builds a fresh store and context for a given data directory.
 * Expected holds the full table of defaults, and WriteOrder derives the expected sequence of keys
 * from it. The tests start from an empty store, a partly filled one, one with injected failures,
 * and several spellings of the data directory.
 */
#include "cfg/defaults/defaults.h"

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::cfg {
namespace {

namespace memsettings = orvo::testing::memsettings;
using memsettings::MemSettings;
using memsettings::Value;
using Strs = std::vector<std::string>;
using Ints = std::vector<int64_t>;

struct Fixture {
  // Declared before ctx on purpose: the initialiser of ctx fills cv through its address, so cv
  // must already be constructed.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv);
  std::shared_ptr<MemSettings> db = std::make_shared<MemSettings>();
  explicit Fixture(std::string dataDir = "/opt/orvo/data") {
    cv->Settings = db;
    cv->DataDir = std::move(dataDir);
    // The settings tree is built on the same cv that received the store above, and ctx is replaced
    // by one that carries both.
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
};

// A key with the exact typed value the store should hold; comparing a Value checks the type as
// well as the content.
struct Default {
  std::string key;
  Value value;
};

// The stored value of key as T; a test failure (and T{}) when absent or of another type.
template <typename T>
T Got(const MemSettings& db, const std::string& key) {
  auto v = db.Peek(key);
  if (!v || !std::holds_alternative<T>(*v)) {
    // Does not stop the test, so the caller goes on with T{} and its own comparison may fail too.
    ADD_FAILURE() << "no value of the expected type under " << key;
    return T{};
  }
  return std::get<T>(*v);
}

// The defaults in the order of the table they come from (ServerName first).
std::vector<Default> Expected() {
  // ServerName has to stay first, since WriteOrder skips index 0. Vardir, SslCert and SslKey fit
  // only the Fixture's default data directory. The login limits are spelled out as numbers, so
  // changing their constants makes the test fail until this table is changed as well.
  return {
      {"ServerName", std::string(kDefaultServerName)},
      {"MsgSizeLimit", int64_t{30}},
      {"MigrationMode", false},
      {"LocalhostIP", std::string("127.0.0.1")},
      {"Vardir", std::string("/opt/orvo/data")},
      {"SMTPListenIP", std::string("0.0.0.0")},
      {"SMTPListenPort", int64_t{25}},
      {"SMTPSListenPort", int64_t{465}},
      {"SMTPMaxClients", int64_t{100}},
      {"FullallowedHosts", Strs{"127.0.0.1", "::1"}},
      {"AllowEmptySenderForFullallowedHosts", false},
      {"SmtpAcl", true},
      {"CheckGreylist", true},
      {"GreylistRecordLifetimeHours", int64_t{24}},
      {"WhitelistRecordLifetimeHours", int64_t{720}},
      {"CleanExpiredGreyrecordsIntervalSec", int64_t{300}},
      {"GreylistSkipDomains", Strs{"gmail.com", "outlook.com"}},
      {"CheckDnsbl", true},
      {"DnsblListedAtThreshold", int64_t{3}},
      {"BlockSpfFailedSenders", true},
      {"AllowSPFNoneOrNeutral", false},
      {"QueueConcurrentJobs", int64_t{4}},
      {"QueueJobTtlMinutes", int64_t{15}},
      {"SMTPRetryStrategy", Ints{300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800}},
      {"RemoteTLSMinVer", std::string("1.2")},
      {"QueueSendTimeoutSec", int64_t{120}},
      {"LMTPDelivery", false},
      {"LMTPHost", std::string("127.0.0.1")},
      {"LMTPPort", int64_t{24}},
      {"IMAPListenIP", std::string("0.0.0.0")},
      {"IMAPListenPort", int64_t{143}},
      {"IMAPSListenPort", int64_t{993}},
      {"IMAPMaxClients", int64_t{1000}},
      {"IMAPPathSep", std::string(".")},
      {"WebInboxCn", std::string("Входящие")},
      {"MilterScan", false},
      {"MilterHostPort", std::string("")},
      {"MilterNetTimeout", int64_t{300}},
      {"SslCert", std::string("/opt/orvo/certs/cert.pem")},
      {"SslKey", std::string("/opt/orvo/certs/key.pem")},
      {"MasterUserSep", std::string("*")},
      {"AuthNeedTLS", false},
      {"AuthSecurity", true},
      {"MaxFailedAuthAttempts", int64_t{3}},
      {"FailedAuthLookupMinutes", int64_t{60}},
      {"BanTimeMinutes", int64_t{60}},
      {"FailedAuthWhitelist", Strs{"127.0.0.1", "::1"}},
      {"UserDBProviders", Strs{}},
      {"MailStorages", Strs{}},
      {"SmtpQueue", std::string("")},
      {"LogConnOpenClose", false},
      {"AllowNotifyExternalUsers", false},
      {"RetryBeforeNotify", int64_t{2}},
      {"DAVPortHTTP", int64_t{8808}},
      {"DAVPortHTTPS", int64_t{8809}},
      {"ShowFromNWeeks", int64_t{2}},
      {"ShowToNWeeks", int64_t{52}},
      {"AllowFreebusy", true},
      {"CalSenderLP", std::string("calendars")},
  };
}

// The write order: the table's order with ServerName moved to the end.
Strs WriteOrder() {
  Strs keys;
  auto all = Expected();
  // Starts at 1 to leave out ServerName, which is added after the loop.
  for (size_t i = 1; i < all.size(); ++i) keys.push_back(all[i].key);
  keys.push_back("ServerName");
  return keys;
}

TEST(InitSettings, EmptyStoreGetsEveryDefault) {
  Fixture f;
  ASSERT_TRUE(InitSettings(f.ctx));
  auto want = Expected();
  // 58 table steps plus ServerName.
  ASSERT_EQ(want.size(), 59u);
  // Compares the whole sequence, so an extra, repeated or misplaced write fails as well as a lost
  // one.
  EXPECT_EQ(f.db->WrittenKeys(), WriteOrder());
  for (const auto& d : want) {
    SCOPED_TRACE(d.key);
    auto got = f.db->Peek(d.key);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, d.value);
  }
  // Keys the defaults leave absent.
  for (const char* k : {"SmtpAllowPlainForDomains", "SpamScoreMimeHeader", "AddressRules", "CheckWhitelist"}) {
    // A default added for one of these keys would fail here.
    EXPECT_FALSE(f.db->Peek(k)) << k;
  }
}

// A cleared ServerName no longer wipes what the store holds: only absent keys
// are written, ServerName last.
TEST(InitSettings, WritesOnlyAbsentKeys) {
  Fixture f;
  // Present but empty: unlike the other keys set here, this one must be written again, because
  // InitSettings looks at its value.
  ASSERT_TRUE(f.db->SetString(f.ctx, "ServerName", ""));
  ASSERT_TRUE(f.db->SetInt(f.ctx, "MsgSizeLimit", 50));
  ASSERT_TRUE(f.db->SetBool(f.ctx, "SmtpAcl", false));
  ASSERT_TRUE(f.db->SetStringList(f.ctx, "UserDBProviders", {"s1"}));
  ASSERT_TRUE(f.db->SetStringList(f.ctx, "MailStorages", {"example.com"}));
  ASSERT_TRUE(f.db->SetString(f.ctx, "SmtpQueue", "sqliteQueue"));
  ASSERT_TRUE(f.db->SetString(f.ctx, "MilterHostPort", ""));  // present though empty
  // Forgets the writes made while preparing the store, so WrittenKeys shows only those of
  // InitSettings.
  f.db->ClearOps();

  ASSERT_TRUE(InitSettings(f.ctx));
  Strs want;
  // Six prepared keys drop out of the 59, leaving 53 writes with ServerName still at the end.
  for (const auto& k : WriteOrder())
    if (k != "MsgSizeLimit" && k != "SmtpAcl" && k != "UserDBProviders" && k != "MailStorages" &&
        k != "SmtpQueue" && k != "MilterHostPort")
      want.push_back(k);
  EXPECT_EQ(f.db->WrittenKeys(), want);
  // The prepared values differ from the defaults (50 against 30, false against true), so an
  // overwrite would show.
  EXPECT_EQ(Got<int64_t>(*f.db, "MsgSizeLimit"), 50);
  EXPECT_FALSE(Got<bool>(*f.db, "SmtpAcl"));
  EXPECT_EQ(Got<Strs>(*f.db, "UserDBProviders"), Strs{"s1"});
  EXPECT_EQ(Got<Strs>(*f.db, "MailStorages"), Strs{"example.com"});
  EXPECT_EQ(Got<std::string>(*f.db, "SmtpQueue"), "sqliteQueue");
  EXPECT_EQ(Got<std::string>(*f.db, "ServerName"), kDefaultServerName);

  // A non-empty ServerName is kept; a complete store gets no writes.
  ASSERT_TRUE(f.db->SetString(f.ctx, "ServerName", "mx.corp.example"));
  f.db->ClearOps();
  ASSERT_TRUE(InitSettings(f.ctx));
  // With each key present and ServerName filled, a repeated run changes nothing.
  EXPECT_TRUE(f.db->WrittenKeys().empty());
  EXPECT_EQ(Got<std::string>(*f.db, "ServerName"), "mx.corp.example");
}

TEST(InitSettings, FailureStopsBeforeServerName) {
  struct Case {
    const char* name;
    // Arms the failure on a fresh store before InitSettings runs.
    std::function<void(MemSettings&)> inject;
    size_t writtenBefore;  // keys of WriteOrder() written before the failure
  };
  // The counts are positions in WriteOrder: SMTPListenIP follows MsgSizeLimit, MigrationMode,
  // LocalhostIP and Vardir, so 4 keys precede it; IMAPPathSep has 32 before it. Moving a table
  // entry across either key means changing these numbers.
  std::vector<Case> cases = {
      {"write fails", [](MemSettings& db) { db.FailWrite("SMTPListenIP"); }, 4},
      {"presence check fails", [](MemSettings& db) { db.FailRead("IMAPPathSep"); }, 32},
      {"first write fails", [](MemSettings& db) { db.FailNthWrite(1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.inject(*f.db);
    auto r = InitSettings(f.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    // The injected error must still be recognisable after the trace has been added to it.
    EXPECT_TRUE(commerr::Is(r.error(), memsettings::ErrInjected()));
    auto order = WriteOrder();
    // The written keys must be exactly the start of the sequence: the failing key is not among
    // them, and nothing after it was tried.
    EXPECT_EQ(f.db->WrittenKeys(), Strs(order.begin(), order.begin() + static_cast<long>(c.writtenBefore)));
    // The absent name is what lets a later run see that the defaults are not complete.
    EXPECT_FALSE(f.db->Peek("ServerName"));

    // The next run completes the defaults.
    f.db->ClearFailures();
    ASSERT_TRUE(InitSettings(f.ctx));
    EXPECT_EQ(Got<std::string>(*f.db, "ServerName"), kDefaultServerName);
    // The list covers both runs. In the first case 4 keys come from the failed run and 55 from
    // this one, so none was written twice.
    EXPECT_EQ(f.db->WrittenKeys().size(), 59u);
  }
}

TEST(InitSettings, DataDirPaths) {
  struct Case {
    std::string dataDir, cert, key;
  };
  // The certificate folder is the sibling of the data directory, worked out from the text alone.
  // With "" or "." there is nothing for ".." to cancel, so it stays in front; with "/" it is
  // dropped at the root; "/srv/a/../data" first shrinks to "/srv/data".
  std::vector<Case> cases = {
      {"/opt/orvo/data", "/opt/orvo/certs/cert.pem", "/opt/orvo/certs/key.pem"},
      {"", "../certs/cert.pem", "../certs/key.pem"},
      {"/opt/orvo/data/", "/opt/orvo/certs/cert.pem", "/opt/orvo/certs/key.pem"},
      {"//opt//orvo/./data", "/opt/orvo/certs/cert.pem", "/opt/orvo/certs/key.pem"},
      {"/srv/a/../data", "/srv/certs/cert.pem", "/srv/certs/key.pem"},
      {"/", "/certs/cert.pem", "/certs/key.pem"},
      {"data", "certs/cert.pem", "certs/key.pem"},
      {"./data", "certs/cert.pem", "certs/key.pem"},
      {"../data", "../certs/cert.pem", "../certs/key.pem"},
      {".", "../certs/cert.pem", "../certs/key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dataDir=" + c.dataDir);
    // A new store each time; in a reused one the paths would already be present and would not be
    // written again.
    Fixture f(c.dataDir);
    ASSERT_TRUE(InitSettings(f.ctx));
    EXPECT_EQ(Got<std::string>(*f.db, "SslCert"), c.cert);
    EXPECT_EQ(Got<std::string>(*f.db, "SslKey"), c.key);
    // Stored exactly as given, so "//opt//orvo/./data" keeps its double slashes although the
    // certificate paths are cleaned.
    EXPECT_EQ(Got<std::string>(*f.db, "Vardir"), c.dataDir);
  }
}

}  // namespace
}  // namespace orvo::cfg
