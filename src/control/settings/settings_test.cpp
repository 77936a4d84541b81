/*
 * Builds a small server around a real SQLite settings database and checks the JSON configuration
 * dump made from it, above all that a planted password is blanked. Server wires stores, plug-ins
 * and context in its constructor; the Dump tests then add a domain, a provider or a queue through
 * the shared context values and either run the whole path, BuildConfig then ToResponse then
 * parsing, or expect BuildConfig to fail. The ConfigJson tests work closer in: one feeds single
 * records straight to the converter, the other runs only the settings database step against a live
 * PostgreSQL.
 */
#include "control/settings/settings.h"

#include <gtest/gtest.h>

#include "control/control.h"
#include "ctlwire/tools/tools.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"
#include "plugins/modules/settingsdb/pgsql/pgsql.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/smtpqueue/pgsql/pgsql.h"
#include "plugins/modules/smtpqueue/pgsql/structs/structs.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/smtpqueue/sqlitefiles/structs/structs.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"
#include "plugins/modules/userdb/ldap/structs/structs.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memstorage/memstorage.h"
#include "testing/pgtest/pgtest.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::control::settings {
namespace {

using nlohmann::json;
namespace maildir = plugins::modules::mailstorage::maildir::actions;
namespace pgstorage = plugins::modules::mailstorage::pgsql2::structs;

// The same value is planted as the secret in nearly every record, so one text search over a dump
// finds a leak in any field. The raw JSON literals further down spell it out by hand, so a change
// here has to be repeated there, or the search would look for something they do not plant.
constexpr const char* kSecret = "S3cret-Known-Value";

// A server as the dump sees it: a real SQLite settings database, one mail
// domain on a storage named "maildirStorage" with a smart host, one real
// JSON-file user database, no queue store.
struct Server {
  // Declared first so that it is destroyed last: members go in reverse order, and the directory
  // has to outlive this struct's handles on the database opened inside it.
  testing::TempDir dir;
  // Must stay above ctx, whose initializer fills this pointer through its address. Declared below,
  // cv would be initialized afterwards and lose the value.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> sdb =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  std::shared_ptr<testing::memstorage::MemStorage> storage =
      std::make_shared<testing::memstorage::MemStorage>("maildirStorage");
  std::shared_ptr<plugins::modules::userdb::jsonfile::JsonUserDB> udb =
      std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();

  // Uses EXPECT throughout because gtest's ASSERT macros return from the function in a way a
  // constructor does not allow. A failed step is therefore recorded and construction goes on.
  Server() {
    EXPECT_TRUE(sdb->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = sdb;
    // Replaces the context, while cv stays the shared object behind it. That is why a test can
    // still set cv->Queue after construction and see it in the dump.
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage, storage));
    // The pool names have to equal the PluginName values that AddDomain and AddUserDb register,
    // since a configured store is looked up by that name.
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    cv->Plugins = pool;
    auto p = std::make_shared<maildir::MaildirParams>();
    p->MailDirRoot = "/var/mail";
    p->SmartHost = std::make_shared<orvotypes::SmartHost>(
        orvotypes::SmartHost{.Host = "relay.example", .Port = 587, .User = "relay-user", .Pass = kSecret});
    // The storage does not compute its configuration: it hands back this prepared maildir record,
    // whose smart host carries the secret. The record reaches the dump only once AddDomain has
    // configured a domain on the storage.
    storage->Answer("get_config", std::any(p));
    EXPECT_TRUE(sdb->SetString(ctx, "ServerName", "mx.example.org"));
    EXPECT_TRUE(sdb->SetIntList(ctx, "SMTPRetryStrategy", {60, 600}));
  }
  // A failed ASSERT here leaves only this helper, not the test that called it; the test still ends
  // up marked as failed.
  void AddDomain() {
    ASSERT_TRUE(orvofuncs::SetMailStorage(
        ctx, {.MailDomain = "example.org", .PluginName = "maildirStorage", .PluginDesc = "Maildir storage"}));
  }
  void AddUserDb() {
    // A source takes two parts: its id in the SourceIDs list, and its own values under the root,
    // the id and the field name, as in root|src1|Dir. The provider registered last points at them
    // through SourceID, so the three uses of src1 must agree.
    const std::string& root = plugins::modules::userdb::jsonfile::SdbPluginRoot();
    ASSERT_TRUE(sdb->StrListAppend(ctx, root + "|SourceIDs", "src1"));
    ASSERT_TRUE(sdb->SetString(ctx, root + "|src1|Dir", dir.path()));
    ASSERT_TRUE(sdb->SetString(ctx, root + "|src1|MasterUsersGroup", "masters"));
    ASSERT_TRUE(orvofuncs::SetUserDBProvider(ctx, {.Name = "Local users",
                                                   .MailDomain = "example.org",
                                                   .PluginName = "jsonFileUserDB",
                                                   .PluginDesc = "JSON file",
                                                   .SourceID = "src1",
                                                   .UseInGal = false}));
  }
  // Goes through ToResponse and parses the bytes again, so the tests see what a client would
  // receive rather than the in-memory structure. A failed build is recorded and gives null JSON
  // instead of dereferencing an error.
  json Dump() {
    auto c = BuildConfig(ctx);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    auto r = ctlwire::tools::ToResponse(*c);
    EXPECT_TRUE(r);
    return json::parse(r->data());
  }
};

TEST(Dump, OneDomainOneUserDbNoQueue) {
  Server s;
  s.AddDomain();
  s.AddUserDb();
  json d = s.Dump();
  EXPECT_EQ(d["ServerVersion"], "v1.42.0");
  EXPECT_EQ(d["General"]["ServerName"], "mx.example.org");
  // A braced list becomes a JSON object only when each element is a pair starting with a string;
  // two plain numbers therefore make the array [60,600].
  EXPECT_EQ(d["General"]["SMTPRetryStrategy"], json({60, 600}));
  EXPECT_EQ(d["General"]["CheckWhitelist"], false);  // nobody wrote it

  ASSERT_TRUE(d["SettingsDb"].is_object());
  EXPECT_EQ(d["SettingsDb"]["Name"], "sqliteSettingsDB");
  EXPECT_EQ(d["SettingsDb"]["PluginName"], "sqliteSettingsDB");
  // The settings database belongs to no mail domain, and the member has to be left out altogether,
  // not written as empty text.
  EXPECT_FALSE(d["SettingsDb"].contains("MailDomain"));
  EXPECT_EQ(d["SettingsDb"]["Config"]["DatabaseDir"], s.dir.path());

  ASSERT_EQ(d["MailStorages"].size(), 1u);
  // Bound as const, so operator[] does not insert missing members: a key read through it must
  // exist. The size check above must stay fatal for the same reason, as index 0 is read here.
  const json& ms = d["MailStorages"][0];
  EXPECT_EQ(ms["Name"], "maildirStorage");
  EXPECT_EQ(ms["Description"], "Maildir storage");
  EXPECT_EQ(ms["MailDomain"], "example.org");
  // A blanked secret keeps its member with empty text, and the neighbouring user and host stay
  // readable.
  EXPECT_EQ(ms["Config"]["SmartHost"]["Pass"], "");
  EXPECT_EQ(ms["Config"]["SmartHost"]["User"], "relay-user");
  EXPECT_EQ(ms["Config"]["SmartHost"]["Host"], "relay.example");

  ASSERT_EQ(d["UserDatabases"].size(), 1u);
  const json& u = d["UserDatabases"][0];
  // Here Name is the provider's own display name, while a storage entry uses its plug-in name for
  // it.
  EXPECT_EQ(u["Name"], "Local users");
  EXPECT_EQ(u["PluginName"], "jsonFileUserDB");
  EXPECT_EQ(u["Description"], "JSON file");
  EXPECT_EQ(u["MailDomain"], "example.org");
  // Comparing the whole object also proves that nothing else, such as the source id, slips into
  // the record.
  EXPECT_EQ(u["Config"], json({{"Dir", s.dir.path()}, {"MasterUsersGroup", "masters"}}));

  EXPECT_TRUE(d["SMTPQueue"].is_null());
  // Searches the entire text, so a secret copied to a member that no check above names is found as
  // well.
  EXPECT_EQ(d.dump().find(kSecret), std::string::npos);
}

TEST(Dump, NoDomainsNoProvidersGiveNullLists) {
  Server s;
  json d = s.Dump();
  EXPECT_TRUE(d["MailStorages"].is_null());
  EXPECT_TRUE(d["UserDatabases"].is_null());
}

TEST(Dump, QueueStoreEntry) {
  Server s;
  auto q = std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  // The queue is reached through cv alone and is neither opened nor put in the pool; its
  // configuration comes from the setting written next.
  s.cv->Queue = q;
  ASSERT_TRUE(s.sdb->SetString(s.ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir",
                               "/var/spool/orvo"));
  json d = s.Dump();
  ASSERT_TRUE(d["SMTPQueue"].is_object());
  EXPECT_EQ(d["SMTPQueue"]["Name"], "sqliteFilesSmtpQueue");
  EXPECT_EQ(d["SMTPQueue"]["PluginName"], "sqliteFilesSmtpQueue");
  EXPECT_FALSE(d["SMTPQueue"].contains("MailDomain"));
  EXPECT_EQ(d["SMTPQueue"]["Config"], json({{"SMTPQueueDir", "/var/spool/orvo"}}));
}

// The PostgreSQL queue store's entry: its stored settings, the password blank.
TEST(Dump, PostgresQueueStoreEntryWithoutPassword) {
  Server s;
  auto q = plugins::modules::smtpqueue::pgsql::New();
  s.cv->Queue = q;
  const std::string root = plugins::modules::smtpqueue::pgsql::SdbPluginRoot();
  // Settings go in as text and come out typed: "5433" is expected below as the number 5433, and
  // "8" as 8.
  ASSERT_TRUE(q->SetSettings(s.ctx, "", {{"Host", "db.example"}, {"Port", "5433"}, {"Db", "queue"},
                                         {"User", "orvo"}, {"Pass", kSecret}, {"MaxConn", "8"},
                                         {"MaxQueueItems", "50"}}));
  // Proves that the password really was stored. Without this, a blank Pass in the dump could
  // simply mean that nothing had been there to hide.
  ASSERT_EQ(*s.sdb->GetString(s.ctx, root + "|Pass"), kSecret);
  json d = s.Dump();
  ASSERT_TRUE(d["SMTPQueue"].is_object()) << d.dump();
  EXPECT_EQ(d["SMTPQueue"]["Name"], "pgsqlSmtpQueue");
  EXPECT_EQ(d["SMTPQueue"]["Config"], json::parse(R"({"Host":"db.example","Port":5433,"Db":"queue","User":"orvo",
                                                      "Pass":"","MaxConn":8,"MaxQueueItems":50})"));
  EXPECT_EQ(d.dump().find(kSecret), std::string::npos);
}

// The first failing step ends the dump with its traced error.
TEST(Dump, FailingStepEndsTheDump) {
  struct Case {
    const char* name;
    // Breaks exactly one thing on a fresh server. The expected text is searched for inside the
    // error, not compared as a whole, because tracing may add to it.
    std::function<void(Server&)> arrange;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"storage config", [](Server& s) {
         // The domain has to exist first: with none configured the storage would not be asked for
         // its configuration and the dump would succeed.
         s.AddDomain();
         s.storage->FailAction("get_config", commerr::New("storage down"));
       }, "storage down"},
      {"storage plug-in missing", [](Server& s) {
         s.AddDomain();
         s.pool->Unset("maildirStorage", orvotypes::kMailstorage);
       }, ""},
      {"user database source unknown", [](Server& s) {
         s.AddUserDb();
         // Takes away only the id from the list. The provider and the keys under src1 remain, so
         // it is the list that decides whether a source is known.
         ASSERT_TRUE(s.sdb->StrListExclude(s.ctx, plugins::modules::userdb::jsonfile::SdbPluginRoot() + "|SourceIDs",
                                           "src1"));
       }, "no settings for this source id"},
      {"unknown record type", [](Server& s) {
         s.AddDomain();
         // A plain int is no configuration record, so the conversion has to fail and name the
         // plug-in.
         s.storage->Answer("get_config", std::any(42));
       }, "unknown configuration record of plug-in maildirStorage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps one broken arrangement from causing the failure of the
    // next.
    Server s;
    c.arrange(s);
    auto r = BuildConfig(s.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
  }
}

// Each configuration record, with a known secret wherever it has a place for
// one, leaves no secret in its JSON.
TEST(ConfigJson, SecretsAreBlankedPerRecordAndByName) {
  auto mdp = std::make_shared<maildir::MaildirParams>();
  // Both records point at this one smart host, so the PostgreSQL record below holds two secrets at
  // different depths: its own Pass and the relay's.
  mdp->SmartHost = std::make_shared<orvotypes::SmartHost>(orvotypes::SmartHost{"h", 25, "u", kSecret});
  auto pgp = std::make_shared<pgstorage::StorageParams>();
  *pgp = {"db", 5432, "m", "u", kSecret, 40, {{"Trash", "T"}}, true, mdp->SmartHost, 1, 2, 3, "", ""};
  const json pgWant = {{"Host", "db"}, {"Port", 5432}, {"MboxesDb", "m"}, {"User", "u"}, {"Pass", ""},
                       {"MaxConn", 40}, {"IMAPDefaultFolders", {{"Trash", "T"}}}, {"RecoveryEnabled", true},
                       {"SmartHost", {{"Host", "h"}, {"Port", 25}, {"User", "u"}, {"Pass", ""}}},
                       {"DefaultUserQuota", 1}, {"TrashAdditionalQuota", 2}, {"QuotaNotifyThreshold", 3},
                       {"SslMode", ""}, {"SslRootCert", ""}};
  struct Case {
    // Selects the secret list that applies; the type held in value selects how the record is
    // turned into JSON.
    const char* plugin;
    std::any value;
    json want;
  };
  plugins::modules::userdb::ldap::structs::LdapConnectionParams ldapRec;
  ldapRec.CacheTTL = 10;
  ldapRec.ConnectURIs = {"ldaps://dir"};
  ldapRec.ConnectBindDN = "cn=svc";
  ldapRec.ConnectPassword = kSecret;
  // The same record is passed in several holders on purpose: by value, by shared pointer, as a
  // null pointer and as ready JSON. A null pointer and an empty any both have to give JSON null,
  // not an error.
  const std::vector<Case> cases = {
      // The LDAP record as "get_config" would answer it, had it kept the password.
      {"ldapUserDB", std::any(ldapRec), [&] {
         auto clean = ldapRec;
         clean.ConnectPassword.clear();
         // The expected value is made by the record's own conversion with the password cleared, so
         // it follows when fields are added. It is reparsed because the ordered JSON type differs
         // from the plain one compared below. The two checks make sure that the conversion writes
         // real values.
         nlohmann::ordered_json o = clean;
         json j = json::parse(o.dump());
         EXPECT_EQ(j["ConnectBindDN"], "cn=svc");
         EXPECT_EQ(j["ConnectURIs"], json::array({"ldaps://dir"}));
         return j;
       }()},
      {"pgsqlSettingsDB", json::parse(R"({"Host":"db","User":"orvo","Pass":"S3cret-Known-Value"})"),
       json::parse(R"({"Host":"db","User":"orvo","Pass":""})")},
      // The SQL queue stores' record, had "get_config" kept the password.
      {"cockroachSmtpQueue",
       std::any(plugins::modules::smtpqueue::pgsql::structs::ConnParams{"db", 26257, "q", "u", kSecret, 3, 20}),
       json::parse(R"({"Host":"db","Port":26257,"Db":"q","User":"u","Pass":"","MaxConn":3,"MaxQueueItems":20})")},
      {"cockroachSettingsDB", json::parse(R"({"Host":"db","Port":26257,"Pass":"S3cret-Known-Value"})"),
       json::parse(R"({"Host":"db","Port":26257,"Pass":""})")},
      {"maildirStorage", std::any(mdp),
       json{{"IMAPDefaultFolders", json::object()}, {"MailDirRoot", ""}, {"MaildirInboxPath", ""},
            {"SmartHost", {{"Host", "h"}, {"Port", 25}, {"User", "u"}, {"Pass", ""}}},
            {"DefaultUserQuota", 0}, {"TrashAdditionalQuota", 0}, {"QuotaNotifyThreshold", 0}}},
      {"maildirStorage", std::any(std::shared_ptr<maildir::MaildirParams>()), nullptr},
      // The PostgreSQL mail storage's record with both passwords set.
      {"pgStorage", std::any(pgp), pgWant},
      {"pgStorage", std::any(*pgp), pgWant},
      {"pgStorage", std::any(std::shared_ptr<pgstorage::StorageParams>()), nullptr},
      {"sqliteSettingsDB", std::any(plugins::modules::settingsdb::sqlite::SqliteSettingsDbParams{"/d"}),
       nullptr},  // not a converted type: see the error case below
      {"sqliteFilesSmtpQueue", std::any(plugins::modules::smtpqueue::sqlitefiles::structs::QueueParams{"/q"}),
       json{{"SMTPQueueDir", "/q"}}},
      // The queue record as "get_config" would answer it, had it kept the password.
      {"pgsqlSmtpQueue",
       std::any(plugins::modules::smtpqueue::pgsql::structs::ConnParams{"db", 5432, "q", "u", kSecret, 3, 20}),
       json::parse(R"({"Host":"db","Port":5432,"Db":"q","User":"u","Pass":"","MaxConn":3,"MaxQueueItems":20})")},
      // An LDAP-like record: the generic names at any depth.
      {"ldapUserDB",
       json::parse(R"({"Sources":[{"ConnectPassword":"S3cret-Known-Value","BindDN":"cn=admin"}],)"
                   R"("Smart":{"Pass":"S3cret-Known-Value"}})"),
       json::parse(R"({"Sources":[{"ConnectPassword":"","BindDN":"cn=admin"}],"Smart":{"Pass":""}})")},
      // A plug-in without a list: names that look secret are blanked too.
      {"otherPlugin",
       json::parse(R"({"ApiToken":"S3cret-Known-Value","BindPassword":"S3cret-Known-Value",)"
                   R"("ClientSecret":"S3cret-Known-Value","Host":"x"})"),
       json::parse(R"({"ApiToken":"","BindPassword":"","ClientSecret":"","Host":"x"})")},
      // A listed plug-in keeps other fields as they are.
      {"jsonFileUserDB", std::any(plugins::modules::userdb::jsonfile::structs::JsonFileParams{"/u", "m"}),
       json{{"Dir", "/u"}, {"MasterUsersGroup", "m"}}},
      {"sqliteSettingsDB", std::any(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    auto j = ConfigJson(c.plugin, c.value);
    // Recognised by the held type, not the plug-in name, because the last case uses the same name
    // with an empty value and has to succeed.
    if (c.value.type() == typeid(plugins::modules::settingsdb::sqlite::SqliteSettingsDbParams)) {
      // The SQLite store answers JSON already; its record type is not expected here.
      EXPECT_FALSE(j);
      continue;
    }
    ASSERT_TRUE(j) << j.error().Text();
    // Compares the full record, so blanking too much fails here just as blanking too little does.
    EXPECT_EQ(*j, c.want);
    EXPECT_EQ(j->dump().find(kSecret), std::string::npos);
  }
}

// The real PostgreSQL store, opened with a known password, dumps none.
TEST(ConfigJson, RealPostgresStoreCarriesNoPassword) {
  auto srv = testing::pgtest::Server::Shared();
  if (!srv) {
    // Has to leave the test, since the next statement dereferences srv.
    ORVO_SKIP_OR_FAIL("PostgreSQL not available: " << srv.error().Text());
  }
  // The name to connect to is the one returned in db, so the code below uses that and not the text
  // passed in.
  auto db = (*srv)->CreateDatabase("ctl");
  ASSERT_TRUE(db) << db.error().Text();
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  auto pg = plugins::modules::settingsdb::pgsql::New();
  ASSERT_TRUE(pg->Open(ctx, {{"Host", (*srv)->Host()},
                             {"Port", std::to_string((*srv)->Port())},
                             {"Db", *db},
                             {"User", testing::pgtest::Server::kUser},
                             {"Pass", testing::pgtest::Server::kPassword},
                             {"MaxConn", "2"}}));
  cv->Settings = pg;
  ctlwire::structs::Config c;
  // Runs this one step instead of BuildConfig, as the context has only a settings store. The step
  // leaves the entry unset when no store is open, hence the fatal check before it is dereferenced.
  ASSERT_TRUE(GetSettingsDbSettings(ctx, c));
  ASSERT_TRUE(c.SettingsDatabase);
  EXPECT_EQ(c.SettingsDatabase->Config["Pass"], "");
  EXPECT_EQ(c.SettingsDatabase->Config["User"], testing::pgtest::Server::kUser);
  EXPECT_EQ(c.SettingsDatabase->Config.dump().find(testing::pgtest::Server::kPassword), std::string::npos);
  // cv still refers to the store after this, so nothing may read settings through ctx from here
  // on.
  ASSERT_TRUE(pg->Close(ctx));
}

}  // namespace
}  // namespace orvo::control::settings
