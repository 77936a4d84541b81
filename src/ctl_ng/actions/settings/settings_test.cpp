// Tests of the main settings page over the SQLite settings store with the server's default settings.
#include "ctl_ng/actions/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cfg/cfg.h"
#include "cfg/defaults/defaults.h"
#include "pagekit/tk/testhtml.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::actions::settings {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace sdb = plugins::modules::settingsdb::sqlite;
using namespace std::chrono_literals;
using Strs = std::vector<std::string>;

// It has angle brackets but no quotes or ampersand, so its escaped form below differs from it only
// at those two characters.
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";
constexpr char kEscapedProbe[] = "&lt;img src=x onerror=alert(1)&gt;";

// The 51 fields in page order.
const Strs kKeys = {"ServerName", "WebInboxCn", "MsgSizeLimit", "Vardir", "IMAPListenIP", "IMAPListenPort",
                    "IMAPSListenPort", "IMAPMaxClients", "SMTPListenIP", "SMTPListenPort", "SMTPSListenPort",
                    "SMTPMaxClients", "LMTPDelivery", "LMTPHost", "LMTPPort", "QueueConcurrentJobs",
                    "QueueJobTtlMinutes", "MilterScan", "MilterHostPort", "MilterNetTimeout", "SpamScoreMimeHeader",
                    "MasterUserSep", "AuthNeedTLS", "AuthSecurity", "FailedAuthLookupMinutes", "BanTimeMinutes",
                    "MaxFailedAuthAttempts", "FailedAuthWhitelist", "SslCert", "SslKey", "RemoteTLSMinVer",
                    "SmtpAllowPlainForDomains", "QueueSendTimeoutSec", "SmtpAcl", "FullallowedHosts",
                    "AllowEmptySenderForFullallowedHosts", "CheckGreylist", "GreylistSkipDomains",
                    "GreylistRecordLifetimeHours", "WhitelistRecordLifetimeHours",
                    "CleanExpiredGreyrecordsIntervalSec", "CheckDnsbl", "DnsblListedAtThreshold",
                    "BlockSpfFailedSenders", "AllowSPFNoneOrNeutral", "DAVPortHTTP", "DAVPortHTTPS",
                    "AllowNotifyExternalUsers", "RetryBeforeNotify", "LogConnOpenClose", "MigrationMode"};

// A SQLite settings store in a temporary data directory, with the defaults
// written, the settings tree under "ctx_params" and a restart signal.
struct Fixture {
  // Declared first and so destroyed last: the store is closed in the destructor's body while this
  // directory object still exists.
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // Fills cv through its address, so cv has to be declared above ctx; declared after it, cv's own
  // initialisation would run later and reset the pointer.
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
  std::shared_ptr<orvosettings::Settings> tree;
  structs::Session rec;
  // The order matters: the store is open and placed in cv before the tree is built from cv, and
  // ctx carries the tree before the defaults are written, since the page's functions find their
  // settings through ctx. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  Fixture() {
    // Only DataDir is set, so the console and control ports keep the defaults of cfg::Ini.
    // PortClash reads them through cfg::GetIni, and the refusal cases on 8888, 9999 and 8899
    // depend on those defaults.
    cfg::Ini ini;
    ini.DataDir = dir.path();
    cfg::SetIni(ini);
    EXPECT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = db;
    cv->DataDir = dir.path();
    cv->Restart = std::make_shared<orvotypes::RestartSignal>();
    tree = orvosettings::New(cv);
    ctx = ctx_funcs::SetCtxParams(ctx, tree);
    EXPECT_TRUE(cfg::InitSettings(ctx));
    // Starts each test without the configuration file, so that its presence later shows that a
    // save got as far as cfg::SaveCfg.
    std::filesystem::remove(cfg::CfgPath());
  }
  // The result is dropped because a test may already have closed the store itself.
  ~Fixture() { (void)db->Close(ctx); }
  // Passes no form values, so the rendered page reflects what is stored at the moment of the call.
  std::string Shown() { return el::Render(Page(ctx, rec, {}).Block); }
  bool Restarted(std::chrono::milliseconds d) { return cv->Restart->WaitFor(d); }
};

std::vector<tk::testhtml::Tag> Tags(const std::string& html) { return tk::testhtml::Tags(html); }
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// What a browser posts for the form as shown: every named field's value
// (the hidden half of a checkbox, the chosen option), text areas' texts.
Params Posted(const std::string& html) {
  Params p;
  // Options do not carry the field's name, so the name of the latest select tag is kept for the
  // options that follow it.
  std::string select;
  for (const auto& t : Tags(html)) {
    // The first input of a name wins. A checkbox has two inputs of one name, and the first, hidden
    // one carries the "on" or "off" that is posted.
    if (t.name == "input" && t.Has("name") && t.At("type") != "submit" && !p.count(t.At("name")))
      p[t.At("name")] = t.At("value");
    if (t.name == "select") select = t.At("name");
    if (t.name == "option" && t.Has("selected")) p[select] = t.At("value");
  }
  // The tag list gives attributes but not the text between tags, so text areas are cut out of the
  // raw HTML. This relies on each one having a name attribute and on no bare '>' inside its
  // opening tag.
  for (size_t at = html.find("<textarea"); at != std::string::npos; at = html.find("<textarea", at + 1)) {
    // The 6 is the length of name=" and moves the position to the first character of the name
    // itself.
    const size_t nameAt = html.find("name=\"", at) + 6;
    const std::string name = html.substr(nameAt, html.find('"', nameAt) - nameAt);
    const size_t body = html.find('>', at) + 1;
    // The text is unescaped as a browser would do it, so callers compare plain values, not HTML
    // entities.
    p[name] = tk::testhtml::Unescape(html.substr(body, html.find("</textarea>", body) - body));
  }
  // The hidden action input has a name too; without it the map holds settings keys only and its
  // size can be compared with kKeys.
  p.erase("action");
  return p;
}

TEST(SettingsPage, ShowsEveryRowInOrderWithTheStoredValues) {
  Fixture f;
  tk::Result r = Page(f.ctx, f.rec, {});
  EXPECT_EQ(r.Title, "Основные настройки");
  const std::string h = el::Render(r.Block);

  size_t rows = 0, headings = 0;
  // The comma runs both additions for each tag, and a true comparison adds 1. The 68 rows expected
  // are the 51 fields plus the 17 headings.
  for (const auto& t : Tags(h)) rows += t.name == "tr", headings += t.name == "b";
  EXPECT_EQ(rows, 68u + 1u) << "68 rows and the button row";
  EXPECT_EQ(headings, 17u);
  size_t last = 0;
  for (const auto& key : kKeys) {
    const size_t at = h.find("name=\"" + key + "\"");
    // Has to stop the test here: npos is the largest size_t, so a missing key would pass the order
    // check below and then make each later key fail it.
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key << " out of order";
    last = at;
  }

  const Params p = Posted(h);
  // With every key already found above, equal sizes also rule out a named field that kKeys lacks.
  EXPECT_EQ(p.size(), kKeys.size());
  EXPECT_EQ(p.at("IMAPListenPort"), "143");
  EXPECT_EQ(p.at("QueueSendTimeoutSec"), "120");
  EXPECT_EQ(p.at("FailedAuthWhitelist"), "127.0.0.1\n::1");
  EXPECT_EQ(p.at("SpamScoreMimeHeader"), "");
  EXPECT_EQ(p.at("SmtpAllowPlainForDomains"), "");
  EXPECT_EQ(p.at("AuthSecurity"), "on");
  EXPECT_EQ(p.at("LMTPDelivery"), "off");
  EXPECT_EQ(p.at("RemoteTLSMinVer"), "1.2");
  // The lower bound reaches the page only for kNumberMin rows, and QueueSendTimeoutSec is the one
  // with a minimum of 10.
  EXPECT_TRUE(Has(h, "min=\"10\"") && Has(h, "value=\"update_settings\"") && Has(h, "Сервер будет перезапущен"));
}

TEST(SettingsPage, SavesEveryFieldThenRestarts) {
  Fixture f;
  // Starts from a complete form because SetParams writes every key and a missing one counts as
  // empty, which the number fields would refuse.
  Params p = Posted(f.Shown());
  p["IMAPListenPort"] = "1143";
  p["ServerName"] = "mx.Example.org";
  p["FullallowedHosts"] = " 10.0.0.1 \r\n\r\n10.0.0.0 / 8\r\nHost.Example";
  p["SmtpAcl"] = "off";
  p["RemoteTLSMinVer"] = "1.3";
  p["MigrationMode"] = "on";
  p.erase("CheckDnsbl");  // an absent box counts as unticked
  // A text field without a check may be absent: it is read as empty and accepted.
  p.erase("SpamScoreMimeHeader");
  // Set opposite to the posted "off", so that the check on the flag below can only pass if Update
  // refreshed it.
  f.rec.SmtpACL = true;

  tk::Result r = Update(f.ctx, f.rec, p);
  EXPECT_EQ(r.Title, "Основные настройки");
  const std::string h = el::Render(r.Block);
  EXPECT_FALSE(Has(h, "alert-danger")) << h;
  EXPECT_EQ(f.tree->IMAP->PlainListenPort->MustGet(f.ctx), 1143);
  // The server name keeps its capitals, unlike the host in the list below.
  EXPECT_EQ(f.tree->Srv->ServerName->MustGet(f.ctx), "mx.Example.org");
  EXPECT_EQ(f.tree->SMTP->Access->FullAllowedHosts->MustGet(f.ctx), (Strs{"10.0.0.1", "10.0.0.0/8", "host.example"}));
  EXPECT_FALSE(f.tree->SMTP->Access->BlackWhiteLists->MustGet(f.ctx));
  EXPECT_FALSE(f.tree->SMTP->DNSBL->Enable->MustGet(f.ctx));
  EXPECT_TRUE(f.tree->SMTP->GreyList->Enable->MustGet(f.ctx));
  EXPECT_EQ(f.tree->Queue->SendMessages->RemoteTLSMinVer->MustGet(f.ctx), "1.3");
  EXPECT_FALSE(f.rec.SmtpACL) << "the menu flag follows the saved SmtpAcl";
  EXPECT_TRUE(f.rec.MigrationMode) << "the menu flag follows the saved MigrationMode";

  // After a save Update renders the stored values, not the posted ones, so the list comes back in
  // its cleaned form, one entry per line.
  const Params shown = Posted(h);
  EXPECT_EQ(shown.at("IMAPListenPort"), "1143");
  EXPECT_EQ(shown.at("FullallowedHosts"), "10.0.0.1\n10.0.0.0/8\nhost.example");
  EXPECT_EQ(shown.at("RemoteTLSMinVer"), "1.3");
  EXPECT_TRUE(std::filesystem::exists(cfg::CfgPath()));
  EXPECT_TRUE(f.Restarted(3s));
}

// Each refused form leaves every stored value as it was, names its field,
// shows the posted values again and requests no restart.
TEST(SettingsPage, RefusesAFormWithABadFieldAndWritesNothing) {
  struct Case {
    std::string key, value, says;
  };
  // Each case spoils one field of an otherwise acceptable form. The 20-digit port does not fit in
  // int64 and fails to parse, while 9223372036854775807 is the largest int64, parses and is
  // refused by its bound. The 254 bytes are 63 * 3 + 62 and three dots. "\xc2\xa7" is one
  // character but two bytes, and the separator check counts bytes. The clashes on 1143 need the
  // IMAPListenPort set in the good form below; the one on 465 needs the default SMTPS port.
  const Case cases[] = {
      {"ServerName", "", "не может быть пустым"},
      {"ServerName", "   ", "не может быть пустым"},
      {"IMAPListenPort", "0", "от 1 до 65535"},
      {"IMAPListenPort", "65536", "от 1 до 65535"},
      {"IMAPListenPort", "-143", "от 1 до 65535"},
      {"IMAPListenPort", "", "целым числом"},
      {"SMTPSListenPort", "465a", "целым числом"},
      {"LMTPPort", "99999999999999999999", "целым числом"},
      {"DAVPortHTTPS", "70000", "от 1 до 65535"},
      {"MsgSizeLimit", "30 MB", "целым числом"},
      {"RetryBeforeNotify", "two", "целым числом"},
      {"QueueConcurrentJobs", "0", "не меньше 1"},
      {"QueueSendTimeoutSec", "9", "не меньше 10"},
      {"RemoteTLSMinVer", "1.1", "Недопустимое значение"},
      // Counts and sizes: at least 1, at most their bound.
      {"SMTPMaxClients", "0", "не меньше 1"},
      {"IMAPMaxClients", "-5", "не меньше 1"},
      {"IMAPMaxClients", "100001", "не больше 100000"},
      {"MsgSizeLimit", "-1", "не меньше 1"},
      {"MsgSizeLimit", "1025", "не больше 1024"},
      {"DnsblListedAtThreshold", "0", "не меньше 1"},
      {"BanTimeMinutes", "0", "не меньше 1"},
      {"MaxFailedAuthAttempts", "9223372036854775807", "не больше 1000"},
      {"QueueConcurrentJobs", "1001", "не больше 1000"},
      {"QueueSendTimeoutSec", "86401", "не больше 86400"},
      {"CleanExpiredGreyrecordsIntervalSec", "0", "не меньше 1"},
      // Server names: host names only, in either form.
      {"ServerName", "mx example.org", "именем хоста"},
      {"ServerName", std::string(20000, 'a'), "именем хоста"},
      {"ServerName", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                         std::string(62, 'd'),
       "именем хоста"},  // 254 bytes
      {"ServerName", std::string(64, 'a') + ".example", "именем хоста"},
      {"ServerName", "mx..example.org", "именем хоста"},
      {"ServerName", "mx.example.org.", "именем хоста"},
      {"ServerName", "-mx.example.org", "именем хоста"},
      {"ServerName", "mx_1.example.org", "именем хоста"},
      {"ServerName", "почта пример.рф", "именем хоста"},
      // Listen addresses: an IP address or nothing.
      {"IMAPListenIP", "localhost", "адресом IPv4 или IPv6"},
      {"IMAPListenIP", "127.0.0.256", "адресом IPv4 или IPv6"},
      {"SMTPListenIP", "127.1", "адресом IPv4 или IPv6"},
      {"SMTPListenIP", "[::1]", "адресом IPv4 или IPv6"},
      {"SMTPListenIP", "10.0.0.0/8", "адресом IPv4 или IPv6"},
      {"SMTPListenIP", "fe80::1%lo", "адресом IPv4 или IPv6"},
      // The master login separator: one character no domain holds.
      {"MasterUserSep", ".", "одним символом"},
      {"MasterUserSep", "@", "одним символом"},
      {"MasterUserSep", "-", "одним символом"},
      {"MasterUserSep", "x", "одним символом"},
      {"MasterUserSep", "7", "одним символом"},
      {"MasterUserSep", "", "одним символом"},
      {"MasterUserSep", " ", "одним символом"},
      {"MasterUserSep", "**", "одним символом"},
      {"MasterUserSep", "\xc2\xa7", "одним символом"},
      // A port another listener holds: the later field is named with the holder.
      {"SMTPListenPort", "1143", "уже занят полем «Порт IMAP» (IMAPListenPort)"},
      {"IMAPSListenPort", "1143", "уже занят полем «Порт IMAP» (IMAPListenPort)"},
      {"DAVPortHTTPS", "465", "уже занят полем «Порт SMTPS (SSL)» (SMTPSListenPort)"},
      {"DAVPortHTTP", "8888", "веб-консолью (httpPort"},
      {"SMTPListenPort", "9999", "(httpsPort"},
      {"IMAPListenPort", "8899", "(ctlPort"},
  };
  Fixture f;
  // The whole rendered page serves as a snapshot of all the stored values.
  const std::string before = f.Shown();
  Params good = Posted(before);
  // Changes that a half-done save would leave behind, before and after the refused fields.
  good["ServerName"] = "changed.example";
  good["FullallowedHosts"] = "10.9.9.9";
  // This field has no check, so it never causes the refusal and can show in every case that posted
  // text returns escaped.
  good["WebInboxCn"] = kProbe;
  // The last key of kWriteOrder, while ServerName and FullallowedHosts are its first two.
  good["MigrationMode"] = "on";
  // Differs from the stored 143 and is the port that the clash cases run into.
  good["IMAPListenPort"] = "1143";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Params p = good;
    p[c.key] = c.value;
    // One fixture serves all cases, which works only because a refused form writes nothing.
    tk::Result r = Update(f.ctx, f.rec, p);
    const std::string h = el::Render(r.Block);
    EXPECT_EQ(r.Title, "Основные настройки");
    // Ends the test at the first form that is not refused, since its save would change the stored
    // values under all later cases.
    ASSERT_TRUE(Has(h, "alert-danger")) << h;
    EXPECT_TRUE(Has(h, c.says)) << h;
    // Refusals name a field as its label followed by the key in parentheses. In a port clash the
    // holder is named too, so this check and c.says together pin both sides.
    EXPECT_TRUE(Has(h, "(" + c.key + ")")) << h;
    EXPECT_EQ(f.Shown(), before);
    // The form shows what was posted, escaped; a choice that is no option shows the stored one.
    const Params again = Posted(h);
    EXPECT_EQ(again.at("WebInboxCn"), kProbe);
    EXPECT_FALSE(Has(h, kProbe));
    // Holds in every case: the good form posts the stored "1.2", and Update drops the refused
    // "1.1" so that the stored value is shown.
    EXPECT_EQ(again.at("RemoteTLSMinVer"), "1.2");
    if (c.key != "RemoteTLSMinVer") {
      EXPECT_EQ(again.at(c.key), c.value);
    }
  }
  // Waited for once after the loop, so a restart requested by any of the cases would be seen
  // without a wait per case.
  EXPECT_FALSE(f.Restarted(1500ms));
  EXPECT_FALSE(std::filesystem::exists(cfg::CfgPath()));
}

// The edges that a save takes: bounds reached, an internationalised server
// name (stored as typed), either address family or none, a separator of the
// characters no domain holds.
TEST(SettingsPage, AcceptsTheEdgesOfEveryCheck) {
  struct Case {
    std::string key, value;
  };
  // 253 bytes are 63 * 3 + 61 and three dots, and 525600 minutes are 365 * 24 * 60, the bound
  // kYearMinutes. The port 143 equals the default IMAP port and passes because PortClash skips
  // fields not marked listens.
  const Case cases[] = {
      {"ServerName", "почта.пример.рф"},
      {"ServerName", "localhost"},
      {"ServerName", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                         std::string(61, 'd')},  // 253 bytes
      {"ServerName", "MX-1.Example.ORG"},
      {"IMAPListenIP", ""},
      {"IMAPListenIP", "::1"},
      {"SMTPListenIP", "127.0.0.1"},
      {"SMTPListenIP", "0.0.0.0"},
      {"MasterUserSep", "*"},
      {"MasterUserSep", "+"},
      {"MasterUserSep", "%"},
      {"MsgSizeLimit", "1024"},
      {"MsgSizeLimit", "1"},
      {"SMTPMaxClients", "100000"},
      {"IMAPMaxClients", "1"},
      {"QueueSendTimeoutSec", "10"},
      {"BanTimeMinutes", "525600"},
      {"LMTPPort", "143"},  // a port LMTP connects to, no listener of ours
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // A new store for each case, because these forms are saved and would otherwise change the
    // starting values of the next one.
    Fixture f;
    Params p = Posted(f.Shown());
    p[c.key] = c.value;
    const std::string h = el::Render(Update(f.ctx, f.rec, p).Block);
    EXPECT_FALSE(Has(h, "alert-danger")) << h;
    // The page after a save shows stored values, so this also proves that the value was written
    // and kept exactly as typed.
    EXPECT_EQ(Posted(h).at(c.key), c.value);
  }
}

// The outgoing TLS choice keeps a stored version its options lack: the
// form offers it chosen, and a save of the unchanged form keeps it.
TEST(SettingsPage, ChoiceKeepsAStoredValueItsOptionsLack) {
  struct Case {
    std::string stored, posted, kept;
  };
  // An unlisted value is accepted only when it equals the stored one: "1.1" over "1.1" passes, and
  // so does empty over empty.
  const Case cases[] = {
      {"1.1", "1.1", "1.1"},  // the form as shown
      {"1.1", "1.0", "1.0"},  // an offered version replaces it
      {"", "", ""},           // never written: stays unwritten, read as empty
      {"1.2", "1.2", "1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " -> " + c.posted);
    Fixture f;
    // Written through the handle, which bypasses Refusal; a form could not introduce "1.1" by
    // itself.
    f.tree->Queue->SendMessages->RemoteTLSMinVer->MustSet(f.ctx, c.stored);
    const std::string h = f.Shown();
    Strs chosen, offered;
    for (const auto& t : Tags(h))
      if (t.name == "option") {
        offered.push_back(t.At("value"));
        if (t.Has("selected")) chosen.push_back(t.At("value"));
      }
    // Comparing the whole list shows that exactly one option is selected.
    EXPECT_EQ(chosen, Strs{c.stored});
    // A stored value outside the offered versions is appended after them, so "1.1" gives four
    // options and "1.2" three; the first three are the same in both.
    EXPECT_EQ(Strs(offered.begin(), offered.begin() + 3), (Strs{"1.3", "1.2", "1.0"}));
    Params p = Posted(h);
    p["RemoteTLSMinVer"] = c.posted;
    const std::string saved = el::Render(Update(f.ctx, f.rec, p).Block);
    EXPECT_FALSE(Has(saved, "alert-danger")) << saved;
    EXPECT_EQ(f.tree->Queue->SendMessages->RemoteTLSMinVer->MustGet(f.ctx), c.kept);
  }
}

// A settings store that no longer answers: both actions end on the error page, and nothing restarts.
TEST(SettingsPage, AClosedStoreGivesTheErrorPage) {
  Fixture f;
  // Taken while the store still answers, as rendering the form reads every field.
  const Params p = Posted(f.Shown());
  ASSERT_TRUE(f.db->Close(f.ctx));
  EXPECT_EQ(Page(f.ctx, f.rec, {}).Title, "Ошибка");
  // The posted "1.2" is an offered version, so CheckParams finishes without reading the store. The
  // failure comes from the writes in SetParams, which returns before it saves the configuration or
  // requests the restart.
  EXPECT_EQ(Update(f.ctx, f.rec, p).Title, "Ошибка");
  EXPECT_FALSE(f.Restarted(1500ms));
  EXPECT_FALSE(std::filesystem::exists(cfg::CfgPath()));
}

TEST(SettingsPage, StoredTextsAreEscaped) {
  Fixture f;
  // Set directly, since the form would refuse this as a server name: escaping has to hold for
  // whatever the store contains.
  f.tree->Srv->ServerName->MustSet(f.ctx, kProbe);
  f.tree->SMTP->GreyList->SkipDomains->MustSet(f.ctx, {kProbe, "b.example"});
  f.tree->SpamAV->SpamScoreMimeHeader->MustSet(f.ctx, kProbe);
  // Together with the fields above this covers the places where a stored text is rendered: an
  // input's value, a text area's body and an option.
  f.tree->Queue->SendMessages->RemoteTLSMinVer->MustSet(f.ctx, kProbe);
  const std::string h = f.Shown();
  EXPECT_FALSE(Has(h, kProbe)) << h;
  EXPECT_TRUE(Has(h, kEscapedProbe)) << h;
  const Params p = Posted(h);
  // Getting the exact text back shows that it was escaped once; a second escaping would leave
  // entities after Posted decodes the page.
  EXPECT_EQ(p.at("ServerName"), kProbe);
  EXPECT_EQ(p.at("GreylistSkipDomains"), std::string(kProbe) + "\nb.example");
  EXPECT_EQ(p.at("RemoteTLSMinVer"), kProbe);
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::settings
