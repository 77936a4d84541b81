// Writes the configuration an administrator would make in the console into a
// SQLite settings database, for end-to-end tests of the real server:
//   orvo_configure_testbin DBDIR MAILDIR JSONDIR QUEUEDIR SMARTHOST
// one maildir domain "example.org" (smart host "user:pass@host:port"), one
// JSON-file source for it, the SQLite-files queue store, and the mail
// services on loopback (ports from ORVO_TEST_PORTS="smtp,smtps,imap,imaps").
// With ORVO_TEST_LDAP="URI|BINDDN|PASSWORD|BASEDN" also a maildir domain
// "dir.test" (under MAILDIR/dir.test) whose users, groups and aliases come
// from that directory (inetOrgPerson, groupOfNames with mail, the test schema's aliases).
// With ORVO_TEST_PG_QUEUE="HOST|PORT|DB|USER|PASSWORD[|MAXQUEUEITEMS]" the
// queue lives in that PostgreSQL database (the PostgreSQL queue store, taking
// MAXQUEUEITEMS items per pass, default 20) instead of QUEUEDIR.
// With ORVO_TEST_PG_STORAGE="HOST|PORT|DB|USER|PASSWORD" the domain
// "example.org" keeps its mailboxes in that PostgreSQL database (the
// PostgreSQL mail storage) instead of under MAILDIR; with
// ORVO_TEST_COCKROACH_STORAGE (same form) in that database through the
// CockroachDB mail storage (a PostgreSQL server stands in for a cluster when
// the server runs with ORVO_TEST_COCKROACH_STANDIN set). Not both at once.
//   orvo_configure_testbin --mail-ports DBDIR
// writes only the mail services' loopback addresses and ports (as above)
// into the SQLite settings database in DBDIR, and leaves the rest to the
// defaults the server writes at its first start.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include "cfg/defaults/defaults.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/registry.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

using namespace orvo;

namespace {

int Fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  return 2;
}

// "a|b|c" -> {"a", "b", "c"}
std::vector<std::string> Fields(std::string rest) {
  std::vector<std::string> f;
  for (;;) {
    auto bar = rest.find('|');
    f.push_back(rest.substr(0, bar));
    if (bar == std::string::npos) break;
    rest.erase(0, bar + 1);
  }
  return f;
}

// The mail services on loopback only; ports from ORVO_TEST_PORTS
// ("smtp,smtps,imap,imaps"), else ephemeral ones.
int WriteMailPorts(const Context& ctx, orvotypes::SettingsDbPlugin& sdb) {
  int64_t ports[4] = {0, 0, 0, 0};
  if (const char* env = std::getenv("ORVO_TEST_PORTS"))
    std::sscanf(env, "%ld,%ld,%ld,%ld", &ports[0], &ports[1], &ports[2], &ports[3]);
  for (auto [key, value] : {std::pair{"SMTPListenIP", "127.0.0.1"}, std::pair{"IMAPListenIP", "127.0.0.1"}})
    if (auto r = sdb.SetString(ctx, key, value); !r) return Fail(key, r.error());
  const char* portKeys[4] = {"SMTPListenPort", "SMTPSListenPort", "IMAPListenPort", "IMAPSListenPort"};
  for (int i = 0; i < 4; ++i)
    if (auto r = sdb.SetInt(ctx, portKeys[i], ports[i]); !r) return Fail(portKeys[i], r.error());
  if (auto r = sdb.Close(ctx); !r) return Fail("close", r.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--mail-ports") {
    Context ctx = ctx_funcs::SetCtxValues(Context::Background(), std::make_shared<orvotypes::CtxValuesStruct>());
    plugins::modules::settingsdb::sqlite::SqliteSettingsDb sdb;
    if (auto r = sdb.Open(ctx, {{"DatabaseDir", argv[2]}}); !r) return Fail("settings database", r.error());
    return WriteMailPorts(ctx, sdb);
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: orvo_configure_testbin DBDIR MAILDIR JSONDIR QUEUEDIR SMARTHOST\n"
                         "       orvo_configure_testbin --mail-ports DBDIR\n");
    return 2;
  }
  auto cv = std::make_shared<orvotypes::CtxValuesStruct>();
  Context ctx = ctx_funcs::SetCtxValues(Context::Background(), cv);
  if (auto r = plugins::LoadPlugins(ctx, plugins::Registry()); !r) return Fail("plug-ins", r.error());
  auto sdb = std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  if (auto r = sdb->Open(ctx, {{"DatabaseDir", argv[1]}}); !r) return Fail("settings database", r.error());
  cv->Settings = sdb;
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  if (auto r = cfg::InitSettings(ctx); !r) return Fail("defaults", r.error());
  namespace actions = plugins::actions;
  orvotypes::FormParams storage = {{"smart_host", argv[5]},
                                    {"DefaultUserQuota", "100"},
                                    {"TrashAdditionalQuota", "10"},
                                    {"QuotaNotifyThreshold", "90"}};
  std::string storagePlugin = "maildirStorage";
  // The SQL storages take one form: the database's connection values.
  for (auto [var, plugin] : {std::pair{"ORVO_TEST_PG_STORAGE", "pgStorage"},
                             std::pair{"ORVO_TEST_COCKROACH_STORAGE", "cockroachDbStorage"}}) {
    const char* db = std::getenv(var);
    if (db == nullptr) continue;
    std::vector<std::string> f = Fields(db);
    if (f.size() != 5 || storagePlugin != "maildirStorage") {
      std::fprintf(stderr, "%s: HOST|PORT|DB|USER|PASSWORD, one SQL storage only\n", var);
      return 2;
    }
    storagePlugin = plugin;
    storage.insert({{"Host", f[0]}, {"Port", f[1]}, {"MboxesDb", f[2]}, {"User", f[3]}, {"Pass", f[4]},
                    {"MaxConn", "16"}});
  }
  if (storagePlugin == "maildirStorage") storage["MailDirRoot"] = argv[2];
  if (auto r = actions::mailstorage::CreateStorage(ctx, "example.org", storagePlugin, storage); !r)
    return Fail("mail storage", r.error());
  if (auto r = actions::userdb::CreateProvider(ctx, "local", "example.org", true, "jsonFileUserDB",
                                               {{"Dir", argv[3]}, {"MasterUsersGroup", "masters"}});
      !r)
    return Fail("user database", r.error());
  // A further maildir domain, its mailboxes under MAILDIR/<domain>.
  auto maildirDomain = [&](const std::string& domain) {
    const std::string root = std::string(argv[2]) + "/" + domain;
    std::filesystem::create_directories(root);
    return actions::mailstorage::CreateStorage(ctx, domain, "maildirStorage",
                                               {{"MailDirRoot", root},
                                                {"smart_host", ""},
                                                {"DefaultUserQuota", "100"},
                                                {"TrashAdditionalQuota", "10"},
                                                {"QuotaNotifyThreshold", "90"}});
  };
  if (const char* dir = std::getenv("ORVO_TEST_LDAP")) {
    std::vector<std::string> f = Fields(dir);
    if (f.size() != 4) {
      std::fprintf(stderr, "ORVO_TEST_LDAP: URI|BINDDN|PASSWORD|BASEDN\n");
      return 2;
    }
    if (auto r = maildirDomain("dir.test"); !r) return Fail("directory mail storage", r.error());
    if (auto r = actions::userdb::CreateProvider(
            ctx, "dir", "dir.test", true, "ldapUserDB",
            {{"CacheTTL", "10"}, {"ConnectURIs", f[0]}, {"ConnectBindDN", f[1]}, {"ConnectPassword", f[2]},
             {"ConnectBaseDN", f[3]}, {"UserObjectclass", "inetOrgPerson"}, {"UserMailAttr", "mail"},
             {"MemberofAttr", "memberOf"}, {"EmailGroups", "on"}, {"GroupObjectclass", "groupOfNames"},
             {"GroupNameAttr", "cn"}, {"GroupMailAttr", "mail"}, {"GroupMemberAttr", "member"},
             {"GroupMemberDn", "on"}, {"EmailRedirect", "on"}, {"AliasObjectclass", "orvoAlias"},
             {"AliasMailAttr", "orvoAliasAddress"}, {"AliasRedirectAttr", "orvoAliasTo"}, {"MasterUserGroupNameAttr", "cn"},
             {"MasterUserGroup", "masters"}, {"GALCacheTTL", "1440"}});
        !r)
      return Fail("directory user database", r.error());
  }
  if (const char* pg = std::getenv("ORVO_TEST_PG_QUEUE")) {
    std::vector<std::string> f = Fields(pg);
    if (f.size() != 5 && f.size() != 6) {
      std::fprintf(stderr, "ORVO_TEST_PG_QUEUE: HOST|PORT|DB|USER|PASSWORD[|MAXQUEUEITEMS]\n");
      return 2;
    }
    if (auto r = actions::smtpqueue::SaveQueue(ctx, "pgsqlSmtpQueue",
                                               {{"Host", f[0]}, {"Port", f[1]}, {"Db", f[2]}, {"User", f[3]},
                                                {"Pass", f[4]}, {"MaxConn", "24"},
                                                {"MaxQueueItems", f.size() == 6 ? f[5] : "20"}});
        !r)
      return Fail("queue store", r.error());
  } else if (auto r = actions::smtpqueue::SaveQueue(ctx, "sqliteFilesSmtpQueue", {{"SMTPQueueDir", argv[4]}}); !r) {
    return Fail("queue store", r.error());
  }
  return WriteMailPorts(ctx, *sdb);
}
