// Tests of the DKIM key pages over a real SQLite settings database.
#include "ctl_ng/actions/dkim/dkim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dkim/dkim.h"
#include "pagekit/tk/testhtml.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::actions::dkim {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;
namespace store = orvo::dkim;

// Markup used as stored data and as posted input. A page that shows it must hold only its escaped
// form, so the tests look for this raw text and expect not to find it.
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";

// Local domains (mail storages) in a real SQLite settings database.
struct Fixture {
  // Declared first, so destroyed last: the destructor body closes the database, then the members
  // go in reverse order, and the directory object outlives the database object.
  testing::TempDir tmp;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // The call receives the address of cv, so cv has to stay declared above ctx: members are
  // initialised in declaration order, and a cv constructed later would not yet exist when it is
  // written to.
  Context ctx = testing::CtxWithValues(&cv, true);
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> db =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  structs::Session rec;
  // The order matters: the database is opened and put into cv before the settings object is built
  // from cv, and ctx is replaced before the first mail storage is written through it. The checks
  // are EXPECT because a fatal gtest assertion cannot be used in a constructor, so a failed open
  // is recorded and the body goes on.
  explicit Fixture(const std::vector<std::string>& domains) {
    auto r = db->Open(ctx, {{"DatabaseDir", tmp.path()}});
    EXPECT_TRUE(r) << r.error().Text();
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    // The storages are written in the order given, and the creation form is expected to offer them
    // in that order. No domain has a key until Key is called.
    for (const auto& d : domains) EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {d, "maildir", "Maildir"}));
  }
  ~Fixture() { (void)db->Close(ctx); }
  // Makes a key straight through the store, without the checks of Save, so a domain that is not
  // local can get one too. The size is the smallest the form accepts. A failed ASSERT leaves only
  // this helper; the calling test continues with the failure recorded.
  void Key(const std::string& domain, const std::string& selector = "mail") {
    ASSERT_TRUE(store::GenereateNewDkimKeyForDomain(ctx, domain, selector, 1024));
  }
  // The raw stored record. A failed read gives "?", which keeps it apart from the empty string the
  // tests expect for a domain without a key.
  std::string Record(const std::string& domain) { return db->GetString(ctx, store::RecordKey(domain)).value_or("?"); }
};

// Renders the block only; the side controls, such as the add button, are not in it and are read
// through Controls.
std::string Html(const tk::Result& r) { return el::Render(r.Block); }
std::string Controls(const tk::Result& r) {
  std::string out;
  for (const auto& c : r.Controls) out += el::Render(c);
  return out;
}
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
// Tells the error page from a refused form, which keeps the title of the creation form and shows
// an alert inside it.
bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка"; }

// The first input named name (an empty tag when there is none).
th::Tag Input(const std::string& html, const std::string& name) {
  for (const auto& t : th::Tags(html))
    if (t.name == "input" && t.At("name") == name) return t;
  return {};
}

// The domains of the list's rows, in order.
std::vector<std::string> ListedDomains(const std::string& html) {
  std::vector<std::string> out;
  // Each row has one delete form, so counting those forms yields every domain once. The count
  // check comes first because at() throws for a form without an action field.
  for (const auto& f : th::Forms(html))
    if (f.count("action") && f.at("action") == "delete_dkim_key") out.push_back(f.at("mail_domain"));
  return out;
}

// Compares the whole list page with the expected rows for different mixes of local and keyed
// domains. The add button is expected while the two counts differ: 3 local domains with 2 keys
// show it, 3 with 3 do not. In the byte order case "B.example" comes before "a.example", since
// capitals sort before small letters.
TEST(DkimPages, ListShowsKeyedDomainsSortedWithTheirRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> domains, keyed;
    std::vector<std::string> listed;
    bool addButton;
  } cases[] = {
      {"no local domain", {}, {}, {}, false},
      {"no key yet", {"b.example", "a.example"}, {}, {}, true},
      {"some keyed", {"c.example", "B.example", "a.example"}, {"c.example", "a.example"}, {"a.example", "c.example"},
       true},
      {"all keyed, byte order", {"b.example", "B.example", "a.example"}, {"b.example", "B.example", "a.example"},
       {"B.example", "a.example", "b.example"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so no key or domain carries over from the one before.
    Fixture f(c.domains);
    for (const auto& d : c.keyed) f.Key(d);
    // The domain passed here must make no difference: the page ignores its parameters.
    tk::Result r = ListPage(f.ctx, f.rec, {{"mail_domain", "a.example"}});
    const std::string h = Html(r);
    EXPECT_EQ(r.Title, "Ключи DKIM");
    EXPECT_EQ(ListedDomains(h), c.listed) << h;
    EXPECT_EQ(Has(h, "Нет существующих ключей DKIM"), c.listed.empty());
    EXPECT_EQ(Has(Controls(r), "Добавить ключ DKIM"), c.addButton) << Controls(r);
    for (const auto& d : c.listed) {
      auto txt = store::GetDnsTxt(f.ctx, d);
      ASSERT_TRUE(txt);
      // The record is looked for in escaped form, as the page writes it into the cell as text.
      EXPECT_TRUE(Has(h, el::HtmlEscape(*txt))) << h;
    }
    // Every delete button has to ask for confirmation naming its own domain, so the questions are
    // collected in page order and compared with the rows.
    std::vector<std::string> asked, want;
    for (const auto& t : th::Tags(h))
      if (t.name == "form" && t.Has("data-confirm")) asked.push_back(t.At("data-confirm"));
    for (const auto& d : c.listed) want.push_back("Удалить DKIM домена " + d + " ?");
    EXPECT_EQ(asked, want);
    EXPECT_FALSE(Has(h, "PRIVATE KEY"));
  }
}

// A stored domain and TXT line with markup are shown as text; a key of a
// domain that is no longer local is not listed.
TEST(DkimPages, ListEscapesStoredTexts) {
  const std::string domain = std::string("x") + kProbe;
  Fixture f({domain, "gone-not.example"});
  // The record is written by hand because the TXT line of a generated key is built by the store
  // and could not carry the markup.
  ASSERT_TRUE(f.db->SetString(f.ctx, store::RecordKey(domain),
                              nlohmann::json{{"privateKeyPem", "x"}, {"selector", "s"}, {"dnsTxt", kProbe}}.dump()));
  // This domain has a key but no mail storage. The list starts from the local domains and looks up
  // their keys, so the leftover key is never reached.
  f.Key("old.example");
  const std::string h = Html(ListPage(f.ctx, f.rec, {}));
  EXPECT_FALSE(Has(h, kProbe)) << h;
  EXPECT_TRUE(Has(h, el::HtmlEscape(kProbe)));
  // Reading the form back gives the domain unchanged, so escaping does not alter the name a delete
  // would post.
  EXPECT_EQ(ListedDomains(h), std::vector<std::string>{domain});
}

// Uses the in-memory settings, where chosen reads can be made to fail. A failed read of a key
// record differs from the "no key" error, so neither page may take the domain for a keyless one
// and carry on.
TEST(DkimPages, ReadFailuresGiveTheErrorPage) {
  testing::memsettings::SettingsEnv env;
  structs::Session rec;
  ASSERT_TRUE(orvofuncs::SetMailStorage(env.ctx, {"a.example", "maildir", "Maildir"}));
  env.db->FailRead(store::RecordKey("a.example"));
  EXPECT_TRUE(IsErrorPage(ListPage(env.ctx, rec, {})));
  EXPECT_TRUE(IsErrorPage(GenPage(env.ctx, rec, {})));
  // The first failure is cleared so that the next error page can come only from reading the mail
  // storages.
  env.db->ClearFailures();
  env.db->FailRead("MailStorages");
  EXPECT_TRUE(IsErrorPage(ListPage(env.ctx, rec, {})));
}

TEST(DkimPages, CreationForm) {
  Fixture f({"c.example", "a.example", "b.example"});
  // A selector other than the default "mail", so the re-creation form below shows whether it took
  // the stored one.
  f.Key("b.example", "sel2024");
  {  // Without a domain: the keyless domains in storage order, the first chosen.
    tk::Result r = GenPage(f.ctx, f.rec, {});
    EXPECT_EQ(r.Title, "Создать ключ DKIM");
    ASSERT_TRUE(r.BackAction);
    EXPECT_EQ(r.BackAction->Action, "dkim");
    EXPECT_TRUE(r.BackAction->Args.empty());
    const std::string h = Html(r);
    std::vector<std::string> options, chosen;
    for (const auto& t : th::Tags(h)) {
      if (t.name == "option") options.push_back(t.At("value"));
      if (t.name == "option" && t.Has("selected")) chosen.push_back(t.At("value"));
    }
    EXPECT_EQ(Input(h, "selector").At("value"), "mail");
    EXPECT_EQ(Input(h, "bits").At("value"), "1024");
    EXPECT_EQ(Input(h, "bits").At("min"), "1024");
    // The form keeps the storage order, c before a, while the list page sorts. The keyed b.example
    // is left out.
    EXPECT_EQ(options, (std::vector<std::string>{"c.example", "a.example"}));
    EXPECT_EQ(chosen, std::vector<std::string>{"c.example"});
    EXPECT_EQ(th::Forms(h).at(0).at("action"), "save_dkim_key");
  }
  {  // Re-creation: the domain fixed, the stored selector.
    const std::string h = Html(GenPage(f.ctx, f.rec, {{"mail_domain", "b.example"}}));
    // A fixed domain is shown as text with a hidden field, so there is nothing to select.
    EXPECT_FALSE(Has(h, "<select"));
    EXPECT_EQ(th::Forms(h).at(0).at("mail_domain"), "b.example");
    EXPECT_EQ(Input(h, "selector").At("value"), "sel2024");
    EXPECT_FALSE(Has(h, "PRIVATE KEY"));
  }
  // A domain without a key cannot be re-created.
  EXPECT_TRUE(IsErrorPage(GenPage(f.ctx, f.rec, {{"mail_domain", "a.example"}})));
  // Every domain keyed: an empty select.
  f.Key("a.example");
  // Now all three domains have keys. The form is still shown, only without options, and not
  // replaced by an error page.
  f.Key("c.example");
  const std::string h = Html(GenPage(f.ctx, f.rec, {}));
  EXPECT_TRUE(Has(h, "<select"));
  EXPECT_FALSE(Has(h, "<option"));
}

// Each case spoils one field and leaves the others valid, so the expected text shows which check
// refused it. Save checks the domain, then the selector, then the size. For the size, 1023 is one
// below the lower bound, 16384 is above 4096, and the 20-digit number does not fit an int, so
// parsing already fails.
TEST(DkimPages, SaveRefusesABadFieldAndKeepsTheStoredKey) {
  struct Case {
    const char* name;
    std::string domain, selector, bits, error;
  } cases[] = {
      {"bits empty", "k.example", "mail", "", "Размер ключа"},
      {"bits not a number", "k.example", "mail", "abc", "Размер ключа"},
      {"bits with a tail", "k.example", "mail", "2048x", "Размер ключа"},
      {"bits below the minimum", "k.example", "mail", "1023", "Размер ключа"},
      {"bits negative", "k.example", "mail", "-1024", "Размер ключа"},
      {"bits above the maximum", "k.example", "mail", "16384", "Размер ключа"},
      {"bits past int", "k.example", "mail", "99999999999999999999", "Размер ключа"},
      {"selector empty", "k.example", "", "1024", "Селектор"},
      {"selector with a line end", "k.example", "a\nx IN TXT \"v=spf1 +all\"", "1024", "Селектор"},
      {"selector with a blank", "k.example", "a b", "1024", "Селектор"},
      {"selector empty label", "k.example", "a..b", "1024", "Селектор"},
      {"selector leading hyphen", "k.example", "-a", "1024", "Селектор"},
      {"selector underscore", "k.example", "a_b", "1024", "Селектор"},
      {"selector markup", "k.example", kProbe, "1024", "Селектор"},
      {"selector label of 64", "k.example", std::string(64, 'a'), "1024", "Селектор"},
      {"domain not local", "other.example", "mail", "1024", "other.example"},
      {"domain markup", kProbe, "mail", "1024", "не обслуживается"},
      {"domain empty", "", "mail", "1024", "не обслуживается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"k.example", "free.example"});
    f.Key("k.example", "old");
    // The stored record as text before the save. A regenerated key would change it, even with the
    // same selector and size.
    const std::string before = f.Record("k.example");
    tk::Result r = Save(f.ctx, f.rec, {{"mail_domain", c.domain}, {"selector", c.selector}, {"bits", c.bits}});
    const std::string h = Html(r);
    EXPECT_EQ(r.Title, "Создать ключ DKIM");
    EXPECT_TRUE(Has(h, "alert-danger") && Has(h, el::HtmlEscape(c.error))) << h;
    EXPECT_FALSE(Has(h, kProbe)) << h;
    EXPECT_EQ(f.Record("k.example"), before);
    EXPECT_EQ(f.Record("free.example"), "");
    // Nothing may be stored under the posted name either, unless that name is k.example, whose old
    // record must still be there.
    EXPECT_EQ(f.Record(c.domain), c.domain == "k.example" ? before : "");
    // The typed values stay in the fields.
    EXPECT_EQ(Input(h, "selector").At("value"), c.selector);
    // The size is put back as the posted text, so even "abc" or an empty value returns as typed
    // and not as the default.
    EXPECT_EQ(Input(h, "bits").At("value"), c.bits);
  }
}

// A save creates or replaces the key and lists it; the key signs with the
// selector saved and the list shows the record of that very key.
TEST(DkimPages, SaveCreatesAndReplaces) {
  Fixture f({"a.example", "b.example"});
  // The plus sign is accepted: ParseBits drops one leading plus before parsing, because
  // std::from_chars does not take it.
  tk::Result r = Save(f.ctx, f.rec, {{"mail_domain", "a.example"}, {"selector", "s1"}, {"bits", "+1024"}});
  EXPECT_EQ(r.Title, "Ключи DKIM");
  EXPECT_EQ(ListedDomains(Html(r)), std::vector<std::string>{"a.example"});
  EXPECT_TRUE(Has(Controls(r), "Добавить ключ DKIM"));
  auto first = store::GetPrivKeySelector(f.ctx, "a.example");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->selector, "s1");
  // The public half is derived from the stored private key and compared with the p= value of the
  // TXT line, which proves that the published record belongs to the key that signs.
  auto pub = store::PublicKeyBase64(first->key.get());
  ASSERT_TRUE(pub);
  auto txt = store::GetDnsTxt(f.ctx, "a.example");
  ASSERT_TRUE(txt);
  EXPECT_TRUE(Has(*txt, "s1._domainkey.a.example.\tIN\tTXT\t"));
  auto value = store::DnsTxtValue(*txt);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "v=DKIM1; h=sha256; k=rsa; p=" + *pub);
  EXPECT_TRUE(Has(Html(r), el::HtmlEscape(*txt)));

  // The same domain and size again: only the selector is changed, yet the key itself must be a new
  // one.
  r = Save(f.ctx, f.rec, {{"mail_domain", "a.example"}, {"selector", "s2"}, {"bits", "1024"}});
  auto second = store::GetPrivKeySelector(f.ctx, "a.example");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->selector, "s2");
  EXPECT_NE(*store::PublicKeyBase64(second->key.get()), *pub);
  EXPECT_FALSE(Has(Html(r), "PRIVATE KEY"));
  const std::string pem = *store::EncodePkcs1Pem(second->key.get());
  // Takes 40 characters of the key body after the PEM header line, so key material on the page is
  // noticed even without the "PRIVATE KEY" label.
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  EXPECT_FALSE(Has(Html(r), body));
}

// A served domain named in other letter case or in the other IDNA form gets its key under the
// served domain's own name, the one the signing of its mail looks up.
TEST(DkimPages, SaveTakesTheServedDomainInAnyCaseAndIdnaForm) {
  // Both names are reduced to the same comparison form. "XN--E1AFMKFD.xn--p1ai" is lower-cased,
  // then its labels are decoded to "пример.рф", which equals the served domain, and the key goes
  // under that name.
  struct Case {
    const char* name;
    std::string posted, stored;
  } cases[] = {
      {"capitals", "Example.ORG", "example.org"},
      {"ascii form of a unicode domain", "XN--E1AFMKFD.xn--p1ai", "пример.рф"},
      {"unicode in capitals", "ПРИМЕР.РФ", "пример.рф"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"example.org", "пример.рф"});
    tk::Result r = Save(f.ctx, f.rec, {{"mail_domain", c.posted}, {"selector", "mail"}, {"bits", "1024"}});
    EXPECT_EQ(r.Title, "Ключи DKIM") << Html(r);
    EXPECT_EQ(ListedDomains(Html(r)), std::vector<std::string>{c.stored});
    EXPECT_TRUE(store::GetPrivKeySelector(f.ctx, c.stored));
    if (c.posted != c.stored) {
      // No second record may appear under the spelling that was posted.
      EXPECT_EQ(f.Record(c.posted), "");
    }
  }
}

TEST(DkimPages, DeleteRemovesOneKey) {
  Fixture f({"a.example", "b.example"});
  f.Key("a.example");
  f.Key("b.example");
  // No domain named deletes nothing.
  EXPECT_TRUE(IsErrorPage(Delete(f.ctx, f.rec, {})));
  // A domain that is present but empty is refused just like a missing one.
  EXPECT_TRUE(IsErrorPage(Delete(f.ctx, f.rec, {{"mail_domain", ""}})));
  EXPECT_EQ(ListedDomains(Html(ListPage(f.ctx, f.rec, {}))), (std::vector<std::string>{"a.example", "b.example"}));

  // The page returned is the list read after the removal, so it already lacks the deleted domain
  // and offers the add button again.
  tk::Result r = Delete(f.ctx, f.rec, {{"mail_domain", "a.example"}});
  EXPECT_EQ(ListedDomains(Html(r)), std::vector<std::string>{"b.example"});
  EXPECT_TRUE(Has(Controls(r), "Добавить ключ DKIM"));
  EXPECT_EQ(f.Record("a.example"), "");
  // The domain is offered for a new key again.
  const std::string h = Html(GenPage(f.ctx, f.rec, {}));
  EXPECT_TRUE(Has(h, "value=\"a.example\"") && !Has(h, "value=\"b.example\"")) << h;
}

// These are the names the pages send as their action or return to with the back button; each has
// to be in the action table.
TEST(DkimPages, RegisteredActions) {
  for (const char* name : {"dkim", "dkim_genkey", "save_dkim_key", "delete_dkim_key"})
    EXPECT_TRUE(List().count(name)) << name;
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::dkim
