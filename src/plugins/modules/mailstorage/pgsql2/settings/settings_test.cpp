#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

#include <gtest/gtest.h>

#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::settings {
namespace {

using nlohmann::json;
using orvotypes::FormParams;

std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

struct Fixture {
  testing::memsettings::SettingsEnv env;
  const std::string& root = SettingsRoot();
  std::string K(const std::string& domain, const std::string& name) const { return Key(root, domain, name); }
  std::string Str(const std::string& domain, const std::string& name) {
    return *env.db->GetString(env.ctx, K(domain, name));
  }
  int64_t Int(const std::string& domain, const std::string& name) { return *env.db->GetInt(env.ctx, K(domain, name)); }
  static FormParams Form() {
    return {{"Host", "db.local"},          {"Port", "5433"},
            {"MboxesDb", "mail"},          {"User", "u@x:y"},
            {"Pass", "pw"},                {"MaxConn", "25"},
            {"dfArchive", "A"},            {"dfDrafts", "D"},
            {"dfJunk", "J"},               {"dfSent", "S"},
            {"dfTrash", "T"},              {"dfSharedRoot", "Общие"},
            {"smart_host", ""},            {"RecoveryEnabled", "on"},
            {"DefaultUserQuota", "300"},   {"TrashAdditionalQuota", "20"},
            {"QuotaNotifyThreshold", "80"}};
  }
};

// The empty form: the defaults, 20 rows in form order, with the minimums
// of rows 6 and 20, the TLS mode select on the default and the display-only
// recovery row.
TEST(Pgsql2Settings, EmptyParamsAndTheirForm) {
  EXPECT_EQ(SettingsRoot(), "plugins|2|pgStorage");
  auto rows = FromParams(EmptyParams());
  const std::vector<json> want = {
      json::array({1, "Host", "Адрес сервера", "localhost"}),
      json::array({3, "Port", "Порт сервера", 5432}),
      json::array({1, "MboxesDb", "Имя базы данных", "orvo_mailboxes"}),
      json::array({1, "User", "Имя пользователя", "orvo"}),
      json::array({2, "Pass", "Пароль", ""}),
      json::array({6, "MaxConn", "Максимальное количество одновременных подключений", 40, 1}),
      json::array({97, "SslMode", "Режим TLS соединения с базой данных",
                   json::array({json::array({"По умолчанию (prefer, или режим из PGSSLMODE)", "", "selected"}),
                                json::array({"prefer: TLS, если сервер его предлагает", "prefer", ""}),
                                json::array({"require: только TLS, без проверки сертификата", "require", ""}),
                                json::array({"verify-ca: TLS, сертификат подписан CA", "verify-ca", ""}),
                                json::array({"verify-full: TLS, сертификат CA на имя сервера", "verify-full", ""})})}),
      json::array({1, "SslRootCert", "Файл сертификатов CA (для verify-ca и verify-full)", ""}),
      json::array({1, "dfArchive", "Архивная папка", "Архив"}),
      json::array({1, "dfDrafts", "Папка черновиков", "Черновики"}),
      json::array({1, "dfJunk", "Папка спама", "Спам"}),
      json::array({1, "dfSent", "Папка отправленных", "Отправленные"}),
      json::array({1, "dfTrash", "Папка корзины", "Корзина"}),
      json::array({1, "dfSharedRoot", "Корневая папка общих папок", "Общие папки"}),
      json::array({9, "dfRecovery", "Папка восстановления", "__RECOVERY__"}),
      json::array({4, "RecoveryEnabled", "Включить папку восстановления", false}),
      json::array({1, "smart_host", "Смартхост (форматы: user:pass@host:port или host:port)", ""}),
      json::array({3, "DefaultUserQuota", "Квота по умолчанию, МБ", 51200}),
      json::array({3, "TrashAdditionalQuota", "Дополнительная квота для корзины, МБ", 100}),
      json::array({6, "QuotaNotifyThreshold", "Уведомление после заполнения ящика, %", 90, 0}),
  };
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i], want[i]) << "row " << i + 1;
}

// A mixed-case domain is listed and stored in lower case (a user name with
// "@" and ":" stays as typed); only that spelling reads back, with a stored
// threshold of 0 as 90 and "Recovery" never written by the form.
TEST(Pgsql2Settings, SetThenGetParams) {
  Fixture f;
  auto form = Fixture::Form();
  form["QuotaNotifyThreshold"] = "0";
  form["dfRecovery"] = "ignored";
  form["Port"] = "+5433";
  form["SslMode"] = "verify-full";
  form["SslRootCert"] = "/etc/orvo/db-ca.pem";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "Mail.Example.ORG", form));
  EXPECT_TRUE(DomainListed(f.env.ctx, f.root, "mail.example.org"));
  EXPECT_FALSE(DomainListed(f.env.ctx, f.root, "Mail.Example.ORG"));
  EXPECT_FALSE(f.env.db->Peek(f.K("mail.example.org", "Recovery")));

  auto bad = GetParams(f.env.ctx, f.root, "Mail.Example.ORG");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Txt(bad.error()), "unknown domain");

  auto p = GetParams(f.env.ctx, f.root, "mail.example.org");
  ASSERT_TRUE(p) << Txt(p.error());
  EXPECT_EQ(p->Host, "db.local");
  EXPECT_EQ(p->Port, 5433);
  EXPECT_EQ(p->MboxesDb, "mail");
  EXPECT_EQ(p->User, "u@x:y");
  EXPECT_EQ(p->Pass, "pw");
  EXPECT_EQ(p->MaxConn, 25);
  EXPECT_EQ(p->SslMode, "verify-full");
  EXPECT_EQ(p->SslRootCert, "/etc/orvo/db-ca.pem");
  EXPECT_EQ(p->IMAPDefaultFolders, (std::map<std::string, std::string>{{"Archive", "A"},
                                                                        {"Drafts", "D"},
                                                                        {"Junk", "J"},
                                                                        {"Sent", "S"},
                                                                        {"Trash", "T"},
                                                                        {"Recovery", ""},
                                                                        {"SharedRoot", "Общие"}}));
  EXPECT_TRUE(p->RecoveryEnabled);
  EXPECT_FALSE(p->SmartHost);
  EXPECT_EQ(p->DefaultUserQuota, 300);
  EXPECT_EQ(p->TrashAdditionalQuota, 20);
  EXPECT_EQ(p->QuotaNotifyThreshold, 90);

  json j = *p;
  EXPECT_EQ(j["SmartHost"], nullptr);
  EXPECT_EQ(j["MaxConn"], 25);
  EXPECT_EQ(j["SslMode"], "verify-full");
  EXPECT_EQ(j["IMAPDefaultFolders"]["SharedRoot"], "Общие");

  // A listed domain with nothing written reads empty values, not an error.
  ASSERT_TRUE(f.env.db->StrListAppend(f.env.ctx, f.root + "|mailDomains", "bare.org"));
  auto bare = GetParams(f.env.ctx, f.root, "bare.org");
  ASSERT_TRUE(bare) << Txt(bare.error());
  EXPECT_EQ(bare->Host, "");
  EXPECT_EQ(bare->Port, 0);
  EXPECT_EQ(bare->MaxConn, 0);
  EXPECT_EQ(bare->SslMode, "");
  EXPECT_FALSE(bare->RecoveryEnabled);
  EXPECT_FALSE(bare->SmartHost);
  EXPECT_EQ(bare->QuotaNotifyThreshold, 90);
  for (const auto& [k, v] : bare->IMAPDefaultFolders) EXPECT_EQ(v, "") << k;

  // The first failing read ends it.
  f.env.db->FailRead(f.K("bare.org", "MaxConn"));
  EXPECT_FALSE(GetParams(f.env.ctx, f.root, "bare.org"));
}

// Neither password is shown by the form; saving the form as shown (empty
// password, smart host "user@host:port") keeps both stored passwords.
TEST(Pgsql2Settings, PasswordsNeverReachTheFormAndSurviveItsSave) {
  Fixture f;
  auto form = Fixture::Form();
  form["Pass"] = "db-secret";
  form["smart_host"] = "relay:sh-secret@smtp.local:587";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));

  auto shown = [&] {
    auto p = GetParams(f.env.ctx, f.root, "d.org");
    EXPECT_TRUE(p);
    return FromParams(*p);
  };
  auto rows = shown();
  std::string all;
  for (const auto& r : rows) all += r.dump();
  EXPECT_EQ(all.find("db-secret"), std::string::npos) << all;
  EXPECT_EQ(all.find("sh-secret"), std::string::npos) << all;
  EXPECT_EQ(rows[4][3], "");
  EXPECT_EQ(rows[16][3], "relay@smtp.local:587");

  // Submitted back as shown (a select posts its selected option's value).
  FormParams back;
  for (const auto& r : rows) {
    std::string& v = back[r[1].get<std::string>()];
    if (r[0] == 97) {
      for (const auto& o : r[3])
        if (o[2] == "selected") v = o[1].get<std::string>();
    } else {
      v = r[3].is_string() ? r[3].get<std::string>() : r[3].dump();
    }
  }
  back["RecoveryEnabled"] = "on";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", back));
  EXPECT_EQ(f.Str("d.org", "Pass"), "db-secret");
  EXPECT_EQ(f.Str("d.org", "SmartHost|Pass"), "sh-secret");
  EXPECT_EQ(f.Str("d.org", "SmartHost|User"), "relay");

  // A typed password replaces the stored one.
  form["Pass"] = "new secret";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
  EXPECT_EQ(f.Str("d.org", "Pass"), "new secret");
}

// An empty password field keeps the stored password only for the server,
// database and user it was stored for: a save that points the domain
// elsewhere in the same form must not take the password along.
TEST(Pgsql2Settings, PasswordIsKeptOnlyForTheStoredServerDatabaseAndUser) {
  struct Case {
    const char* what;
    const char* field;  // null: the form as stored
    std::string value;
    bool kept;
  } cases[] = {
      {"unchanged", nullptr, "", true},
      {"the same port with a plus", "Port", "+5433", true},
      {"another host", "Host", "evil.example", false},
      {"another port", "Port", "6543", false},
      {"another database", "MboxesDb", "other", false},
      {"another user", "User", "postgres", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto form = Fixture::Form();
    form["Pass"] = "db-secret";
    ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
    form["Pass"] = "";
    if (c.field) form[c.field] = c.value;
    ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
    EXPECT_EQ(f.Str("d.org", "Pass"), c.kept ? "db-secret" : "");
    // A typed password is taken whatever the rest says.
    form["Pass"] = "new secret";
    ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
    EXPECT_EQ(f.Str("d.org", "Pass"), "new secret");
  }
}

// The smart-host field against stored credentials u:p@old:1: a field
// without credentials keeps them for the same host and port only, so they
// never go to a relay the form names anew.
TEST(Pgsql2Settings, SmartHostField) {
  struct Case {
    std::string field;
    bool ok;
    std::string host;  // empty: no smart host afterwards
    int64_t port;
    std::string user, pass;
    std::string shown;  // the form's smart-host row afterwards
  };
  const Case cases[] = {
      {"", true, "", 0, "", "", ""},
      {"new:2", true, "new", 2, "", "", "new:2"},         // another relay: credentials cleared
      {"u@old:2", true, "old", 2, "", "", "old:2"},       // another port likewise
      {"u@old:1", true, "old", 1, "u", "p", "u@old:1"},  // the shown value saved unchanged
      {"old:1", true, "old", 1, "u", "p", "u@old:1"},
      {"x:y@h:3", true, "h", 3, "x", "y", "x@h:3"},
      {"x:y@old:1", true, "old", 1, "x", "y", "x@old:1"},
      {"a:b@c:d@h:4", true, "h", 4, "", "", "h:4"},      // two "@": no credentials taken
      {"a:b@c:d@old:1", true, "old", 1, "u", "p", "u@old:1"},
      {"a:b:c@h:6", true, "h", 6, "", "", "h:6"},        // a ":" in the password cannot be set
      {":p2@h:7", true, "h", 7, "", "", "h:7"},
      {"h:8:9", true, "h", 8, "", "", "h:8"},            // further ":" pieces ignored
      {"old:1:9", true, "old", 1, "u", "p", "u@old:1"},
      {"x:y@h:-1", true, "h", -1, "x", "y", "x@h:-1"},
      // Refused before anything of the smart host is written.
      {"hostonly", false, "old", 1, "u", "p", ""},
      {"x:y@hostonly", false, "old", 1, "u", "p", ""},
      {"h:port", false, "old", 1, "u", "p", ""},
      {"h:", false, "old", 1, "u", "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Fixture f;
    auto form = Fixture::Form();
    form["smart_host"] = "u:p@old:1";
    ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
    form["smart_host"] = c.field;
    auto st = Set(f.env.ctx, f.root, "d.org", form);
    EXPECT_EQ(bool(st), c.ok);
    auto sh = BuildSmartHost(f.env.ctx, f.root, "d.org");
    ASSERT_TRUE(sh);
    if (c.host.empty()) {
      EXPECT_FALSE(*sh);
      for (const char* k : {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"})
        EXPECT_FALSE(f.env.db->Peek(f.K("d.org", k))) << k;
    } else {
      ASSERT_TRUE(*sh);
      EXPECT_EQ((*sh)->Host, c.host);
      EXPECT_EQ((*sh)->Port, c.port);
      EXPECT_EQ((*sh)->User, c.user);
      EXPECT_EQ((*sh)->Pass, c.pass);
    }
    if (!c.ok) continue;
    auto p = GetParams(f.env.ctx, f.root, "d.org");
    ASSERT_TRUE(p);
    EXPECT_EQ(FromParams(*p)[16][3], c.shown);
  }
}

// RecoveryEnabled is true for the text "on" alone.
TEST(Pgsql2Settings, RecoveryEnabledOnlyForOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"on", true}, {"On", false}, {"ON", false}, {"true", false}, {"1", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(absent)"));
    Fixture f;
    auto form = Fixture::Form();
    if (value)
      form["RecoveryEnabled"] = *value;
    else
      form.erase("RecoveryEnabled");
    ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
    EXPECT_EQ(*f.env.db->GetBool(f.env.ctx, f.K("d.org", "RecoveryEnabled")), want);
  }
}

// Set lists the domain first and writes key by key in form order; the
// first failure ends it and leaves what was written.
TEST(Pgsql2Settings, SetStopsAtTheFirstFailure) {
  const std::vector<std::string> order = {"Host",       "Port",           "MboxesDb",         "User",
                                          "Pass",       "MaxConn",        "SslMode",          "SslRootCert",
                                          "Archive",    "Drafts",
                                          "Junk",       "Sent",           "Trash",            "SharedRoot",
                                          "SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass",
                                          "RecoveryEnabled", "DefaultUserQuota",
                                          "TrashAdditionalQuota", "QuotaNotifyThreshold"};
  Fixture f;
  auto form = Fixture::Form();
  form["smart_host"] = "h:25";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
  std::vector<std::string> want = {f.root + "|mailDomains"};
  for (const auto& k : order) want.push_back(f.K("d.org", k));
  EXPECT_EQ(f.env.db->WrittenKeys(), want);

  struct Case {
    std::string name;
    std::function<void(Fixture&, FormParams&)> arrange;
    std::string lastWritten;  // the last key that is stored afterwards
  };
  const Case cases[] = {
      {"quota write fails",
       [](Fixture& g, FormParams&) { g.env.db->FailWrite(g.K("d.org", "DefaultUserQuota")); }, "RecoveryEnabled"},
      {"port not a number", [](Fixture&, FormParams& fm) { fm["Port"] = "54 32"; }, "Host"},
      {"max conn missing", [](Fixture&, FormParams& fm) { fm.erase("MaxConn"); }, "Pass"},
      {"threshold too large", [](Fixture&, FormParams& fm) { fm["QuotaNotifyThreshold"] = "99999999999999999999"; },
       "TrashAdditionalQuota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture g;
    auto fm = Fixture::Form();
    fm["smart_host"] = "h:25";
    c.arrange(g, fm);
    ASSERT_FALSE(Set(g.env.ctx, g.root, "d.org", fm));
    EXPECT_TRUE(DomainListed(g.env.ctx, g.root, "d.org"));
    auto written = g.env.db->WrittenKeys();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), g.K("d.org", c.lastWritten));
  }

  // A TLS mode the form does not offer (a weaker one, another spelling) is
  // refused before anything is written, the domain list included.
  for (const char* mode : {"disable", "allow", "Verify-Full", "verify-full "}) {
    SCOPED_TRACE(mode);
    Fixture g;
    auto fm = Fixture::Form();
    fm["SslMode"] = mode;
    auto st = Set(g.env.ctx, g.root, "d.org", fm);
    ASSERT_FALSE(st);
    EXPECT_NE(Txt(st.error()).find("SslMode"), std::string::npos) << Txt(st.error());
    EXPECT_TRUE(g.env.db->WrittenKeys().empty());
  }
}

// Del unlists the domain and deletes all its keys (a check's temporary id
// leaves nothing); a new Set writes them again.
TEST(Pgsql2Settings, Del) {
  Fixture f;
  auto form = Fixture::Form();
  form["smart_host"] = "u:p@h:25";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
  ASSERT_TRUE(Set(f.env.ctx, f.root, "keep.org", form));
  ASSERT_TRUE(f.env.db->SetString(f.env.ctx, f.K("d.org", "Recovery"), "R"));
  const size_t before = f.env.db->Keys().size();

  auto st = Del(f.env.ctx, f.root, "D.org");
  ASSERT_FALSE(st);
  EXPECT_EQ(Txt(st.error()), "no such mail domain");
  EXPECT_EQ(f.env.db->Keys().size(), before);

  ASSERT_TRUE(Del(f.env.ctx, f.root, "d.org"));
  EXPECT_FALSE(DomainListed(f.env.ctx, f.root, "d.org"));
  EXPECT_TRUE(DomainListed(f.env.ctx, f.root, "keep.org"));
  std::vector<std::string> left;
  for (const auto& k : f.env.db->Keys())
    if (k.find("|d.org|") != std::string::npos) left.push_back(k);
  EXPECT_EQ(left, std::vector<std::string>{});

  form["dfSharedRoot"] = "Shared";
  form["QuotaNotifyThreshold"] = "70";
  ASSERT_TRUE(Set(f.env.ctx, f.root, "d.org", form));
  EXPECT_EQ(f.Str("d.org", "SharedRoot"), "Shared");
  EXPECT_EQ(f.Int("d.org", "QuotaNotifyThreshold"), 70);

  // A failing delete ends it; the domain is already unlisted.
  f.env.db->FailWrite(f.K("keep.org", "Trash"));
  ASSERT_FALSE(Del(f.env.ctx, f.root, "keep.org"));
  EXPECT_FALSE(DomainListed(f.env.ctx, f.root, "keep.org"));
  EXPECT_TRUE(f.env.db->Peek(f.K("keep.org", "Trash")));
  EXPECT_FALSE(f.env.db->Peek(f.K("keep.org", "Sent")));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::settings
