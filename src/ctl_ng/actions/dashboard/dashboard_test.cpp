// Tests of the dashboard over a real SQLite settings database and stand-in plug-ins.
#include "ctl_ng/actions/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "ctl_ng/actions/dashboard/clients.h"
#include "dkim/dkim.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/fakes/fakes.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::ctl_ng::actions::dashboard {
namespace {

namespace el = pagekit::elements;

// Markup that would show up as an "<img" tag if a value reached the page unescaped. Tests look for
// the absence of "<img" and for the escaped form starting with "&lt;img".
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";

// A storage that keeps a database host.
class HostStorage : public testing::FakeMailstorage {
 public:
  using FakeMailstorage::FakeMailstorage;
  // While this is empty, get_host goes to the base fake, so one class serves both storages with a
  // host and storages without one.
  std::string host;
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& a) override {
    if (cmd == "get_host" && !host.empty()) return std::any(host);
    return FakeMailstorage::Do(ctx, cmd, a);
  }
};

// A directory provider with connection URIs.
class LdapUserDB : public testing::FakeUserDB {
 public:
  using FakeUserDB::FakeUserDB;
  // Left empty, the command for the URIs goes to the base fake, and the provider is shown by its
  // description alone.
  std::vector<std::string> uris;
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& a) override {
    if (cmd == "get_ldap_connection_uris" && !uris.empty()) return std::any(uris);
    return FakeUserDB::Do(ctx, cmd, a);
  }
};

// Answers get_host and fails every other command itself, without passing it on to the base fake as
// the two classes above do.
class HostQueue : public testing::FakeSmtpQueue {
 public:
  using FakeSmtpQueue::FakeSmtpQueue;
  Result<std::any> Do(const Context&, const std::string& cmd, const orvotypes::DoArgs&) override {
    if (cmd == "get_host") return std::any(std::string("queue.db"));
    return commerr::Fail("action not found");
  }
};

// A context over a SQLite settings database with the server's settings, a
// plug-in registry and, on request, certificate files.
struct Env {
  // Declared first and so destroyed last: the database and the certificate files live in this
  // directory, and the database is closed in the destructor body before any member goes.
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // The initialiser fills cv through the pointer, so cv has to be declared above ctx. Members are
  // initialised in declaration order, and a cv declared later would be reset to null after being
  // filled.
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> db =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  Env() {
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = db;
    cv->Plugins = pool;
    // The settings object is built from cv and attached to the context, which is how the blocks
    // reach the values through GetCtxParams. The helpers below write to the database directly, so
    // a test can change a setting at any time after this.
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    Str("ServerName", "mx.example.org");
    Int("IMAPListenPort", 143);
    Int("SMTPListenPort", 25);
    Int("IMAPSListenPort", 993);
    Int("SMTPSListenPort", 465);
    Int("DAVPortHTTPS", 8443);
    Str("MilterHostPort", "");
    EXPECT_TRUE(db->SetBool(ctx, "MilterScan", false));
    // Both paths are set for every test, but the files do not exist until Certs() writes them. The
    // tests switch TLS on and off by the files, not by these settings.
    Str("SslCert", dir.path() + "/cert.pem");
    Str("SslKey", dir.path() + "/key.pem");
  }
  // Some tests close the database themselves, which makes this a second Close; its result is
  // dropped.
  ~Env() { (void)db->Close(ctx); }
  void Str(const std::string& k, const std::string& v) { EXPECT_TRUE(db->SetString(ctx, k, v)); }
  void Int(const std::string& k, int64_t v) { EXPECT_TRUE(db->SetInt(ctx, k, v)); }
  // One letter of content is enough, as the dashboard only needs the files to exist. Each stream
  // is a temporary, so the file is flushed and closed at the end of its statement.
  void Certs(bool cert, bool key) {
    if (cert) std::ofstream(dir.path() + "/cert.pem") << "c";
    if (key) std::ofstream(dir.path() + "/key.pem") << "k";
  }
  void Storage(const std::string& domain, const std::string& plugin, const std::string& desc) {
    EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {domain, plugin, desc}));
  }
  // The provider's name is derived from id, so different ids also give different names.
  void Provider(const std::string& id, const std::string& domain, const std::string& plugin, const std::string& desc) {
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(ctx, {"name-" + id, domain, plugin, desc, id, false}));
  }
};

// The texts of a rendered tree in document order, trimmed, empty ones left out.
std::vector<std::string> Texts(const std::string& html) {
  // Takes what stands between a ">" and the next "<", so tags and attributes drop out while
  // entities such as &lt; stay escaped in the result.
  static const std::regex text(R"(>([^<]*)<)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), text); it != std::sregex_iterator(); ++it) {
    std::string t = (*it)[1];
    // For a text of blanks only, find_first_not_of gives npos and this erases everything. The next
    // line then computes npos + 1, which wraps to 0, and erases nothing from the empty string.
    t.erase(0, t.find_first_not_of(" \n"));
    t.erase(t.find_last_not_of(" \n") + 1);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}
std::string Html(const el::El& e) { return el::Render(e); }
std::string RenderAll(const el::Els& es) {
  std::string out;
  for (const auto& e : es) out += el::Render(e);
  return out;
}
// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The needles used here cannot overlap themselves.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}
bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }
// The markup without the line breaks and indentation of the renderer.
std::string Squash(const std::string& html) { return std::regex_replace(html, std::regex(R"(\s*\n\s*)"), ""); }

TEST(DashboardDnsRecords, Templates) {
  const std::string domain = "example.org", server = "mx.example.org";
  // The three TLS ports are filled in although tls is false, so the expected list also proves that
  // they are ignored without TLS. The longest name has 29 characters, 17 for "_submission._tcp."
  // and 12 for "example.org.".
  DnsInput plain{domain, server, "", false, 587, 465, 993, 8443};
  // Every name padded to one column (the longest name, "_submission._tcp.example.org.").
  EXPECT_EQ(DnsRecords(plain), (std::vector<std::string>{
                                   "example.org.                 \tIN\tMX\t10\tmx.example.org.",
                                   "example.org.                 \tIN\tTXT\t\"v=spf1 mx -all\"",
                                   "_dmarc.example.org.          \tIN\tTXT\t\"v=DMARC1; p=quarantine; rua=mailto:abuse@example.org\"",
                                   "imap.example.org.            \tIN\tCNAME\tmx.example.org.",
                                   "smtp.example.org.            \tIN\tCNAME\tmx.example.org.",
                                   "_submission._tcp.example.org.\tIN\tSRV\t10\t0\t587\tmx.example.org.",
                               }));

  const std::string dkimLine = "s1._domainkey.example.org.\tIN\tTXT\t\"v=DKIM1; h=sha256; k=rsa; p=AB\" \"CD\"";
  DnsInput full{domain, server, dkimLine, true, 587, 465, 993, 0};
  const auto lines = DnsRecords(full);
  // Six basic records, one DKIM line and six TLS records.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[3], dkimLine);  // a line already in strings of at most 255 bytes stays as stored
  // The DKIM line at index 3 moves this record from index 4 to 5. The padding is one blank wider
  // than above because "_submissions._tcp.example.org." has 30 characters; the stored DKIM line
  // takes no part in the padding.
  EXPECT_EQ(lines[5], "smtp.example.org.             \tIN\tCNAME\tmx.example.org.");
  // Index 7 is the first TLS record: three policy records, the DKIM line, two aliases and the
  // submission service come before it.
  const std::vector<std::string> tlsLines(lines.begin() + 7, lines.end());
  EXPECT_EQ(tlsLines, (std::vector<std::string>{
                          "_submissions._tcp.example.org.\tIN\tSRV\t0\t0\t465\tmx.example.org.",
                          "_imaps._tcp.example.org.      \tIN\tSRV\t0\t0\t993\tmx.example.org.",
                          // A stored 0 is printed as stored.
                          "_carddavs._tcp.example.org.   \tIN\tSRV\t0\t0\t0\tmx.example.org.",
                          "_caldavs._tcp.example.org.    \tIN\tSRV\t0\t0\t0\tmx.example.org.",
                          "_carddavs._tcp.example.org.   \tIN\tTXT\t\"path=/carddav\"",
                          "_caldavs._tcp.example.org.    \tIN\tTXT\t\"path=/caldav\"",
                      }));
}

// A stored line with one string longer than a DNS character string allows is
// given in strings of at most 255 bytes; lines that are no quoted TXT line
// are shown as stored.
TEST(DashboardDnsRecords, DkimLineSplitInto255ByteStrings) {
  // The prefix has 28 bytes, so the value has 628 and must come out as strings of 255, 255 and 118
  // bytes.
  const std::string value = "v=DKIM1; h=sha256; k=rsa; p=" + std::string(600, 'Q');
  struct Case {
    std::string stored, shown;
  };
  const std::string name = "s._domainkey.example.org.\tIN\tTXT\t";
  // The second case stores strings of 200 and 428 bytes. Only the second is too long, yet the
  // whole value is joined and cut again from its start, so the result equals that of the first
  // case. The last two cases have no TXT field or no quoted value and come back unchanged.
  const Case cases[] = {
      {name + "\"" + value + "\"", name + "\"" + value.substr(0, 255) + "\" \"" + value.substr(255, 255) + "\" \"" +
                                       value.substr(510) + "\""},
      {name + "\"" + value.substr(0, 200) + "\" \"" + value.substr(200) + "\"",
       name + "\"" + value.substr(0, 255) + "\" \"" + value.substr(255, 255) + "\" \"" + value.substr(510) + "\""},
      {"not a zone line", "not a zone line"},
      {name + "unquoted", name + "unquoted"},
  };
  for (const auto& c : cases) {
    const auto lines = DnsRecords({"example.org", "mx.example.org", c.stored, false, 25, 0, 0, 0});
    // Six basic records and the DKIM line; tls is false here.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3], c.shown) << c.stored.substr(0, 60);
  }
}

// The mail-client and DAV rows by certificate files and session user.
TEST(DashboardClientBlocks, PortsAddressesAndLoginRow) {
  struct Case {
    const char* name;
    bool cert, key;
    std::string user;
    int64_t davPort;
    std::vector<std::string> imap, smtp, card, cal;
  };
  // Without both certificate files a DAV row shows this message in place of an address and has no
  // login row, whoever is logged in.
  const std::vector<std::string> noCerts = {"URL", "Сертификаты не подключены"};
  // Builds the expected texts of one protocol. With an empty enc the encryption label stays and
  // only its value is missing, because Texts drops empty texts; with an empty user the whole login
  // row is absent.
  auto mail = [](std::string port, std::string enc, std::string user) {
    std::vector<std::string> v{"Server", "mx.example.org", "Port", port, "Шифрование"};
    if (!enc.empty()) v.push_back(enc);
    v.insert(v.end(), {"Проверка подлинности", "Простой пароль / Логин"});
    if (!user.empty()) v.insert(v.end(), {"Логин/Имя пользователя", user});
    return v;
  };
  // Both files are needed for the TLS ports: a certificate without its key still gives 143 and 25.
  // The login row is left out for exactly "admin", so "Admin" gets one. A stored DAV port of 0 is
  // shown as 8809 here, unlike in the DNS records, which print 0.
  const Case cases[] = {
      {"admin without certificates", false, false, "admin", 8443, mail("143", "", ""), mail("25", "", ""), noCerts,
       noCerts},
      {"user without certificates: no login under the DAV rows", false, false, "u@example.org", 8443,
       mail("143", "", "u@example.org"), mail("25", "", "u@example.org"), noCerts, noCerts},
      {"certificate without key", true, false, "u@example.org", 8443, mail("143", "", "u@example.org"),
       mail("25", "", "u@example.org"), noCerts, noCerts},
      {"admin with certificates", true, true, "admin", 8443, mail("993", "SSL/TLS", ""), mail("465", "SSL/TLS", ""),
       {"URL", "https://mx.example.org:8443/carddav/"}, {"URL", "https://mx.example.org:8443/caldav/"}},
      {"Admin is a mail user, DAV port 0 is 8809", true, true, "Admin", 0, mail("993", "SSL/TLS", "Admin"),
       mail("465", "SSL/TLS", "Admin"),
       {"URL", "https://mx.example.org:8809/carddav/", "Логин/Имя пользователя", "Admin"},
       {"URL", "https://mx.example.org:8809/caldav/", "Логин/Имя пользователя", "Admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so certificate files written for one case cannot turn TLS
    // on in another.
    Env env;
    env.Certs(c.cert, c.key);
    env.Int("DAVPortHTTPS", c.davPort);
    structs::Session rec;
    rec.User = c.user;
    std::vector<std::string> want{"Параметры подключения почтовых клиентов", "IMAP"};
    want.insert(want.end(), c.imap.begin(), c.imap.end());
    want.push_back("SMTP");
    want.insert(want.end(), c.smtp.begin(), c.smtp.end());
    EXPECT_EQ(Texts(Html(GetMailBlock(env.ctx, rec))), want);
    want = {"Параметры подключения адресных книг"};
    want.insert(want.end(), c.card.begin(), c.card.end());
    want.push_back("Параметры подключения календарей");
    want.insert(want.end(), c.cal.begin(), c.cal.end());
    EXPECT_EQ(Texts(RenderAll(GetDavBlocks(env.ctx, rec))), want);
  }
}

TEST(DashboardClientBlocks, ValuesEscapedAndReadFailureAborts) {
  Env env;
  env.Certs(true, true);
  env.Str("ServerName", kProbe);
  structs::Session rec;
  rec.User = std::string("u") + kProbe;
  const std::string html = Html(GetMailBlock(env.ctx, rec)) + RenderAll(GetDavBlocks(env.ctx, rec));
  EXPECT_FALSE(Has(html, "<img")) << html;
  // The scheme, port and path around the escaped name show that the value was placed in the
  // address and not dropped, which the check for "<img" alone would not tell.
  EXPECT_TRUE(Has(html, "https://&lt;img src=x onerror=alert(1)&gt;:8443/carddav/")) << html;
  (void)env.db->Close(env.ctx);
  // These functions return elements, not a Result, so a failed settings read can only come out as
  // an exception. Page turns it into the error page.
  EXPECT_ANY_THROW(GetMailBlock(env.ctx, rec));
}

// A populated server: storages, providers (one only of its own domain), queue, milter, a DKIM key.
struct Server : Env {
  std::shared_ptr<HostStorage> pg = std::make_shared<HostStorage>("pgStore");
  std::shared_ptr<HostStorage> dir = std::make_shared<HostStorage>("dirStore");
  std::shared_ptr<LdapUserDB> ldap = std::make_shared<LdapUserDB>("ldapDB");
  std::shared_ptr<LdapUserDB> json = std::make_shared<LdapUserDB>("jsonDB");
  Server() {
    // Only pg gets a host and only ldap gets URIs; dir and json stay bare, so the page has to show
    // descriptions both with and without additions.
    pg->host = "db.example.org";
    ldap->uris = {"ldap://a.example.org", "ldaps://b.example.org"};
    // The registered names must match the plug-in names given to Storage() and Provider() below,
    // since the lookups go from a domain to its plug-in by that name.
    EXPECT_TRUE(pool->Set(ctx, "pgStore", orvotypes::kMailstorage, pg));
    EXPECT_TRUE(pool->Set(ctx, "dirStore", orvotypes::kMailstorage, dir));
    EXPECT_TRUE(pool->Set(ctx, "ldapDB", orvotypes::kUserDB, ldap));
    EXPECT_TRUE(pool->Set(ctx, "jsonDB", orvotypes::kUserDB, json));
    Storage("example.org", "pgStore", "PostgreSQL");
    // A non-ASCII name, so that the DNS block has to convert it and show both forms in the
    // heading.
    Storage("Bücher.example", "dirStore", "Maildir");
    Provider("p1", "only-users.example", "jsonDB", "JSON file");
    // Differs from the first storage domain only in letter case. getAllDomains compares exactly
    // and lists it separately, while the storage and provider lookups find the same entries for
    // both spellings.
    Provider("p2", "EXAMPLE.ORG", "ldapDB", "LDAP");
    Provider("p3", "example.org", "jsonDB", "JSON file");
  }
};

std::string PageHtml(const pagekit::tk::Result& r) { return el::Render(r.Block); }

TEST(DashboardPage, BlocksOfAPopulatedServer) {
  Server s;
  s.Str("MilterHostPort", "127.0.0.1:8891");
  EXPECT_TRUE(s.db->SetBool(s.ctx, "MilterScan", true));
  structs::Session rec;
  rec.User = "admin";
  const auto r = Page(s.ctx, rec, {});
  EXPECT_EQ(r.Title, "Информационная панель");
  const auto texts = Texts(PageHtml(r));
  // A text that is not found gives texts.size(), which the checks below use as the sign of
  // absence.
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  // Block order; no DAV rows without calendar features.
  const std::vector<std::string> blocks{"Очередь SMTP", "Интернет-домены", "Антиспам/антивирус",
                                        "Параметры подключения почтовых клиентов", "Рекомендации для зоны DNS"};
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Checked before the order: a missing block would sit at texts.size() and pass as coming after
    // its predecessor.
    ASSERT_LT(at(blocks[i]), (long)texts.size()) << blocks[i];
    if (i > 0) {
      EXPECT_LT(at(blocks[i - 1]), at(blocks[i]));
    }
  }
  EXPECT_EQ(at("Параметры подключения календарей"), (long)texts.size());
  const std::string html = PageHtml(r);
  // No queue store: the label marked, the value empty.
  EXPECT_TRUE(Has(Squash(html), "<span style=\"background: #fbe1df;\">Очередь SMTP</span>")) << html;
  // Domains: storage domains in their order, then the provider-only domain;
  // the providers matched without letter case, each with its URIs.
  const std::vector<std::string> domains(texts.begin() + at("Интернет-домены") + 1,
                                         texts.begin() + at("Антиспам/антивирус"));
  // The order follows getAllDomains: two storage domains, then the provider domains of p1 and p2;
  // that of p3 is already listed. For only-users.example the storage label is followed directly by
  // the next label, because its empty value leaves no text.
  EXPECT_EQ(domains, (std::vector<std::string>{
                         "example.org", "Хранилище", "PostgreSQL, db.example.org", "Провайдеры БД пользователей",
                         "LDAP, ldap://a.example.org, ldaps://b.example.org", "JSON file",
                         // "EXAMPLE.ORG" is a domain text of its own.
                         "Bücher.example", "Хранилище", "Maildir", "Провайдеры БД пользователей",
                         "only-users.example", "Хранилище", "Провайдеры БД пользователей", "JSON file",
                         "EXAMPLE.ORG", "Хранилище", "PostgreSQL, db.example.org", "Провайдеры БД пользователей",
                         "LDAP, ldap://a.example.org, ldaps://b.example.org", "JSON file"}));
  // Only only-users.example has no storage. EXAMPLE.ORG finds the one of example.org, so its label
  // is not marked.
  EXPECT_EQ(Count(Squash(html), "<span style=\"background: #fbe1df;\">Хранилище</span>"), 1u);
  // Bücher.example is the one domain without a provider.
  EXPECT_EQ(Count(Squash(html), "<span style=\"background: #fbe1df;\">Провайдеры БД пользователей</span>"), 1u);
  EXPECT_EQ(texts[at("Milter-агент") + 1], "127.0.0.1:8891, Статус: включен");
  // One text area per domain, the IDN heading with its ASCII form.
  EXPECT_EQ(Count(html, "<textarea"), 4u);
  EXPECT_TRUE(Has(Squash(html), ">Bücher.example (xn--Bcher-kva.example)<")) << html;
  // Searched in the unsquashed markup, since Squash would remove the line breaks between records.
  // The name has 22 characters and the longest in this box 39, hence 17 blanks.
  EXPECT_TRUE(Has(html, "xn--Bcher-kva.example.                 \tIN\tMX\t10\tmx.example.org."));
  // The closing tag right after the record shows that it is the last one, so no TLS records
  // follow. Port 25 is the SMTPListenPort set in Env, and the domain keeps its capitals.
  EXPECT_TRUE(Has(html, "_submission._tcp.EXAMPLE.ORG.\tIN\tSRV\t10\t0\t25\tmx.example.org.</textarea>"));

  // The page only reads, so the same server can be rendered again with the flag changed.
  rec.HaveCalsFeatures = true;
  const auto withDav = Texts(PageHtml(Page(s.ctx, rec, {})));
  auto pos = [&](const std::string& t) { return std::find(withDav.begin(), withDav.end(), t) - withDav.begin(); };
  EXPECT_LT(pos("Параметры подключения почтовых клиентов"), pos("Параметры подключения адресных книг"));
  EXPECT_LT(pos("Параметры подключения адресных книг"), pos("Параметры подключения календарей"));
  EXPECT_LT(pos("Параметры подключения календарей"), pos("Рекомендации для зоны DNS"));
}

// The records of one domain in its text area: 6 lines bare, 13 with a stored
// key and certificates, the key's line 4th.
TEST(DashboardPage, DnsRecordsWithStoredKeyAndCertificates) {
  Server s;
  std::string area;
  // Renders the whole page anew on each call, so it sees keys and certificates added in between,
  // and returns the text area of one domain as lines. The argument goes into a regular expression,
  // so its dots must be escaped by the caller.
  auto records = [&](const std::string& domain) {
    structs::Session rec;
    rec.User = "admin";
    const std::string html = PageHtml(Page(s.ctx, rec, {}));
    // The heading must be the domain alone. One shown with its ASCII form in brackets would not
    // match.
    const std::regex re("<th scope=\"row\">\\s*" + domain + "\\s*</th>\\s*<td>\\s*<textarea[^>]*>([^<]*)</textarea>");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(html, m, re)) << html;
    std::vector<std::string> lines;
    // Without a match there is no first group to read. The empty text then gives a single empty
    // line, and the size checks of the caller fail.
    const std::string text = m.empty() ? "" : m[1].str();
    // The bound is <= so that the text after the last line break is taken too: "a\nb" gives "a" at
    // b = 0 and "b" at b = 2, and then b = 4 ends the loop.
    for (size_t b = 0, e; b <= text.size(); b = e + 1) {
      e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      lines.push_back(text.substr(b, e - b));
    }
    return lines;
  };
  auto bare = records("only-users\\.example");
  ASSERT_EQ(bare.size(), 6u);
  EXPECT_TRUE(bare[5].starts_with("_submission._tcp.only-users.example.\t")) << bare[5];

  // The key and the certificates are both added between two renderings of the same server: the key
  // brings one line and the certificates six, from 6 to 13.
  ASSERT_TRUE(dkim::GenereateNewDkimKeyForDomain(s.ctx, "only-users.example", "sel", 2048));
  s.Certs(true, true);
  auto full = records("only-users\\.example");
  ASSERT_EQ(full.size(), 13u);
  auto stored = dkim::GetDnsTxt(s.ctx, "only-users.example");
  ASSERT_TRUE(stored);
  // Shown escaped: the line's quotes come back as &#34;.
  std::string shown = *stored;
  // The search goes on from the place of the replacement. It ends because "&#34;" holds no quote
  // itself.
  for (size_t p = shown.find('"'); p != std::string::npos; p = shown.find('"', p)) shown.replace(p, 1, "&#34;");
  // Equal to the stored line, so a newly generated key already has its strings within the limit
  // and is not split again.
  EXPECT_EQ(full[3], shown);
  EXPECT_TRUE(full[3].starts_with("sel._domainkey.only-users.example.\tIN\tTXT\t")) << full[3];
  EXPECT_TRUE(full[7].starts_with("_submissions._tcp.only-users.example.\t")) << full[7];
  // The other domains have no key: 12 lines.
  EXPECT_EQ(records("example\\.org").size(), 12u);
}

TEST(DashboardPage, MarkupInEveryKindOfValueIsEscaped) {
  Server s;
  s.Certs(true, true);
  s.pg->host = kProbe;
  s.ldap->uris = {kProbe};
  s.Storage(std::string("a") + kProbe, "pgStore", kProbe);
  s.Provider("p9", std::string("b") + kProbe, "ldapDB", kProbe);
  s.Str("MilterHostPort", kProbe);
  s.Str("ServerName", std::string("mx") + kProbe);
  // The queue's description contains its plug-in name, so a name made of the probe brings the
  // markup into the queue row.
  auto q = std::make_shared<HostQueue>(kProbe);
  ASSERT_TRUE(s.pool->Set(s.ctx, kProbe, orvotypes::kSmtpQueue, q));
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(s.ctx, {kProbe}));
  // The host is read from the open queue, so without this line the row would show the description
  // only.
  s.cv->Queue = q;
  structs::Session rec;
  rec.User = "admin";
  rec.HaveCalsFeatures = true;
  const std::string html = PageHtml(Page(s.ctx, rec, {}));
  // Guards the next check: the error page has no "<img" either, and the DNS heading comes with the
  // last block, so its presence shows that the page was built to the end.
  EXPECT_TRUE(Has(html, "Рекомендации для зоны DNS")) << html;
  EXPECT_FALSE(Has(html, "<img")) << html;
  EXPECT_GE(Count(html, "&lt;img src=x onerror=alert(1)&gt;"), 8u);
}

TEST(DashboardPage, QueueBlock) {
  Server s;
  auto q = std::make_shared<HostQueue>("queueStore");
  // The plug-in is registered and configured here, but cv->Queue stays unset until later, which
  // gives the state of a queue that is known but not open.
  ASSERT_TRUE(s.pool->Set(s.ctx, "queueStore", orvotypes::kSmtpQueue, q));
  ASSERT_TRUE(orvofuncs::SetSmtpQueue(s.ctx, {"queueStore"}));
  // The configured store without the run's open one: its description alone.
  auto row = GetSmtpQueueBlock(s.ctx);
  ASSERT_TRUE(row);
  EXPECT_EQ(Texts(Html(*row)), (std::vector<std::string>{"Очередь SMTP", "queueStore description"}));
  // A filled row keeps the style attribute, empty, on its label.
  EXPECT_TRUE(Has(Squash(Html(*row)), "<span style=\"\">Очередь SMTP</span>"));
  s.cv->Queue = q;
  row = GetSmtpQueueBlock(s.ctx);
  ASSERT_TRUE(row);
  // With the open queue set, its host is added to the same description.
  EXPECT_EQ(Texts(Html(*row)), (std::vector<std::string>{"Очередь SMTP", "queueStore description, queue.db"}));
}

// Whatever block fails, the page is the error page and shows no block.
TEST(DashboardPage, FailuresGiveTheErrorPage) {
  struct Case {
    const char* name;
    // Runs on a fully populated server, so the one thing it breaks is the reason for the error
    // page.
    std::function<void(Server&)> spoil;
  };
  // The cases differ in where they strike. GetDnsBlock comes last on the page and returns the
  // error of a name it cannot convert to ASCII, so rows already built by earlier blocks have to be
  // thrown away as well.
  const Case cases[] = {
      {"queue plug-in no longer registered",
       [](Server& s) { ASSERT_TRUE(orvofuncs::SetSmtpQueue(s.ctx, {"gone"})); }},
      {"malformed xn-- label", [](Server& s) { s.Storage("xn--bcher-kv!.example", "dirStore", "Maildir"); }},
      {"settings database gone", [](Server& s) { (void)s.db->Close(s.ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    c.spoil(s);
    structs::Session rec;
    rec.User = "admin";
    const auto r = Page(s.ctx, rec, {});
    EXPECT_EQ(r.Title, "Ошибка");
    const std::string html = PageHtml(r);
    EXPECT_TRUE(Has(html, "ошибка сервера")) << html;
    // The queue row is the first on a normal page, so its label would be there if any part of the
    // table had been kept.
    EXPECT_FALSE(Has(html, "Очередь SMTP")) << html;
  }
}

// Uses the bare Env with no plug-ins or domains: this is not an error, and both domain tables are
// shown with their headings and no rows.
TEST(DashboardPage, NoDomains) {
  Env env;
  structs::Session rec;
  rec.User = "admin";
  const auto texts = Texts(PageHtml(Page(env.ctx, rec, {})));
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  // The two headings are neighbours, so no text stands between them and the domains table is
  // empty.
  EXPECT_EQ(at("Интернет-домены") + 1, at("Антиспам/антивирус"));
  EXPECT_EQ(texts.back(), "Рекомендации для зоны DNS");
  // The milter address is empty in Env, so the status stands without a leading comma.
  EXPECT_EQ(texts[at("Milter-агент") + 1], "Статус: выключен");
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::dashboard
