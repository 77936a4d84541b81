// Tests of the migration-mode pages over the in-memory settings store and its local domains.
#include "ctl_ng/actions/migration/migration.h"

#include <gtest/gtest.h>

#include "migration/migration.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/memsettings/env.h"

namespace orvo::ctl_ng::actions::migration {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace mig = orvo::migration;
using Strings = std::vector<std::string>;

// Drives the migration pages the way the console does, with posted fields in and a rendered page
// out, and compares both the page text and the stored settings. CheckFields is tested first on its
// own with a table of inputs; the page tests then go through Fixture, which builds a store per
// test, so no test sees another's domains. Html and Controls turn a result into text for substring
// checks. This probe stands in for user text in names, server lines and messages: an "<img" found
// in a page means that some text went out unescaped.
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";

// Local domains in configuration order "b.example", "a.example", "c.example"
// and the global switch on.
struct Fixture : testing::memsettings::SettingsEnv {
  // The one session handed to each page call of a test.
  structs::Session rec;
  Fixture() {
    // The domains must exist before any page runs: a save for a name outside this set is answered
    // with the error page.
    for (const char* d : {"b.example", "a.example", "c.example"})
      EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {d, "memStore", ""}));
    // Needed by the list tests: with the switch off ListPage returns its notice and no rows.
    EXPECT_TRUE(db->SetBool(ctx, "MigrationMode", true));
  }
  // The namespace is spelled out because a bare Save here would find this member, which hides the
  // page function.
  tk::Result Save(Params p) { return migration::Save(ctx, rec, std::move(p)); }
};

// The page without the renderer's line breaks and indentation around tags;
// the line feeds inside a text area stay.
std::string Html(const tk::Result& r) {
  // Covers the block only; buttons beside the page are in r.Controls and need Controls().
  const std::string in = el::Render(r.Block);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\n') {
      out += in[i];
      continue;
    }
    // Skips the indentation after the line feed, so j is the next character that matters, or the
    // end of the text.
    std::size_t j = i + 1;
    while (j < in.size() && in[j] == ' ') ++j;
    // A line feed survives only between two pieces of text. For "<td>\n  a\nb\n</td>" the first is
    // dropped after '>', the second is kept between a and b, the third is dropped before '<',
    // which gives "<td>a\nb</td>".
    if (!(out.empty() || out.back() == '>' || j == in.size() || in[j] == '<')) out += '\n';
    // The loop's ++i then resumes exactly at j, so the skipped spaces are not copied.
    i = j - 1;
  }
  return out;
}
// Joins the controls in their order, without the clean-up Html does, so needles should lie within
// one tag or one label.
std::string Controls(const tk::Result& r) {
  std::string out;
  for (const auto& c : r.Controls) out += el::Render(c);
  return out;
}
bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }
// Both parts are needed: the notice for a switched-off migration mode also has the title "Ошибка",
// and only the text tells it from a server error.
bool IsErrorPage(const tk::Result& r) { return r.Title == "Ошибка" && Has(Html(r), "ошибка сервера"); }

TEST(MigrationFields, LinesAndMessages) {
  // One row is one form as posted, with servers and emails as raw text area contents. The domain
  // is "a.example" in each row, so an address passes only when its part after the at sign is that
  // name, in any letter case.
  struct Case {
    const char* name;
    const char* virt;
    const char* servers;
    const char* emails;
    // Empty means the row must pass; otherwise the exact message, which also shows which check
    // came first when several fields are bad.
    const char* error;
    // Entries in input order after trimming: " mx2 " is expected as "mx2", and a line ending in
    // "\r\n" without the carriage return.
    Strings wantServers;
    Strings wantEmails;
  } cases[] = {
      {"host, ipv4 and bracketed ipv6 with and without ports", " Virt.EXAMPLE ",
       "mx1.old.example:2525\n10.0.0.1\r\n[2001:db8::1]\n[2001:db8::1]:2525", "", "",
       {"mx1.old.example:2525", "10.0.0.1", "[2001:db8::1]", "[2001:db8::1]:2525"}, {}},
      {"empty lines are no entries", "v.example", "mx1\n\n mx2 \n", "\n ann@a.example\n\n", "", {"mx1", "mx2"},
       {"ann@a.example"}},
      {"punctuation only virtual domain", " .-_ ", "mx1", "", "Ошибка в виртуальном домене", {}, {}},
      {"empty virtual domain", "", "mx1", "", "Ошибка в виртуальном домене", {}, {}},
      {"a Cyrillic virtual domain has letters", "Почта.РФ", "mx1", "", "", {"mx1"}, {}},
      {"no servers", "v.example", "", "", "Ошибка в списке серверов", {}, {}},
      {"servers text of punctuation", "v.example", ":::\n--", "", "Ошибка в списке серверов", {}, {}},
      {"bare ipv6 refused", "v.example", "2001:db8::1", "", "Ошибка в списке серверов", {}, {}},
      {"bare ipv6 with port refused beside a good line", "v.example", "mx1\n2001:db8::1:25", "",
       "Ошибка в списке серверов", {}, {}},
      {"bracket not closed", "v.example", "[2001:db8::1:25", "", "Ошибка в списке серверов", {}, {}},
      {"addresses lower-cased, repeats once, display name kept", "v.example", "mx1",
       "Ann@A.Example\nann@a.example\nBoss <boss@a.example>", "", {"mx1"},
       {"ann@a.example", "boss <boss@a.example>"}},
      {"address of another domain", "v.example", "mx1", "ann@a.example\nbob@b.example",
       "Ошибка в списке адресов локальных ящиков", {}, {}},
      {"line without at sign", "v.example", "mx1", "ann", "Ошибка в списке адресов локальных ящиков", {}, {}},
      {"unparsable address", "v.example", "mx1", "ann@@a.example", "Ошибка в списке адресов локальных ящиков", {},
       {}},
      {"two addresses on one line", "v.example", "mx1", "ann@a.example, bob@a.example",
       "Ошибка в списке адресов локальных ящиков", {}, {}},
      {"subdomain is another domain", "v.example", "mx1", "ann@sub.a.example",
       "Ошибка в списке адресов локальных ящиков", {}, {}},
      {"virtual domain checked before servers", "...", "2001:db8::1", "x", "Ошибка в виртуальном домене", {}, {}},
      {"servers checked before addresses", "v.example", "", "x", "Ошибка в списке серверов", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked got = CheckFields("a.example", c.virt, c.servers, c.emails);
    EXPECT_EQ(got.error, c.error);
    // The lists are compared for passing rows only, so the empty lists in refused rows are fillers
    // and promise nothing about what CheckFields leaves there.
    if (std::string(c.error).empty()) {
      EXPECT_EQ(got.servers, c.wantServers);
      EXPECT_EQ(got.emails, c.wantEmails);
    }
  }
  // The table does not look at virtualDomain, so its trimming and lower-casing are checked here.
  EXPECT_EQ(CheckFields("a.example", " Virt.EXAMPLE ", "mx1", "").virtualDomain, "virt.example");
}

TEST(MigrationPages, SwitchOffShowsNoticeOnTheListOnly) {
  Fixture f;
  // Overrides the switch that the fixture turned on.
  ASSERT_TRUE(f.db->SetBool(f.ctx, "MigrationMode", false));
  tk::Result r = ListPage(f.ctx, f.rec, {});
  EXPECT_EQ(r.Title, "Ошибка");
  EXPECT_TRUE(Has(Html(r), "alert alert-danger") && Has(Html(r), "Режим миграции выключен")) << Html(r);
  // The other pages still work.
  f.Save({{"mail_domain", "a.example"}, {"add", "true"}, {"virtual_domain", "v.example"}, {"other_servers", "mx1"}});
  // Asks the settings and not the page, because with the switch off the list shown after a save is
  // the notice either way.
  EXPECT_TRUE(mig::EnabledForDom(f.ctx, "a.example"));
  EXPECT_EQ(Edit(f.ctx, f.rec, {{"mail_domain", "a.example"}}).Title, "Параметры миграции");
}

// A domain is added, listed, edited and deleted; every stored text is escaped.
TEST(MigrationPages, SaveListEditDelete) {
  Fixture f;
  // Taken before any save, so this is the page for no migrating domain while three are free to
  // add.
  tk::Result empty = ListPage(f.ctx, f.rec, {});
  EXPECT_EQ(empty.Title, "Домены в режиме миграции");
  EXPECT_TRUE(Has(Html(empty), "Нет настроенных параметров миграции"));
  EXPECT_TRUE(Has(Controls(empty), "Добавить домен") && Has(Controls(empty), "name=\"add\""));

  // Passes the field check because it contains letters and not just punctuation, so markup really
  // reaches the store and the pages below have something to escape.
  const std::string virt = std::string("v") + kProbe + ".example";
  tk::Result r = f.Save({{"mail_domain", "c.example"},
                         {"add", "true"},
                         {"virtual_domain", virt},
                         {"other_servers", std::string("[2001:db8::1]:2525\nmx1.old.example\n") + kProbe},
                         {"local_emails", "Ann@C.Example\nann@c.example"}});
  EXPECT_EQ(r.Title, "Домены в режиме миграции");
  // Stored as typed: escaping belongs to rendering, and an escaped value in the store would be
  // escaped twice on the page.
  EXPECT_EQ(mig::VirtualDomByDom(f.ctx, "c.example").value(), "v<img src=x onerror=alert(1)>.example");
  EXPECT_EQ(mig::GetOtherServers(f.ctx, "c.example").value(),
            (Strings{"[2001:db8::1]:2525", "mx1.old.example", kProbe}));
  // The two typed lines differ only in letter case and collapse to one entry, which is the count
  // of 1 expected in the list below.
  EXPECT_EQ(mig::GetLocalEmails(f.ctx, "c.example").value(), (Strings{"ann@c.example"}));
  // Saved after c.example and without addresses: this gives the sort check two domains stored in
  // the opposite order, and the count check its 0.
  ASSERT_TRUE(f.Save({{"mail_domain", "a.example"}, {"add", "true"}, {"virtual_domain", "va.example"},
                      {"other_servers", "mx9"}})
                  .Title == "Домены в режиме миграции");

  tk::Result list = ListPage(f.ctx, f.rec, {});
  const std::string h = Html(list);
  // One search covers names, buttons and the deletion question, since all of them are in the
  // block.
  EXPECT_FALSE(Has(h, "<img")) << h;
  EXPECT_TRUE(Has(h, "v&lt;img src=x onerror=alert(1)&gt;.example"));
  // Sorted by name, with the counts of local addresses.
  ASSERT_LT(h.find("a.example"), h.find("c.example"));
  // 0 belongs to a.example and 1 to c.example, whose repeated address was stored once.
  EXPECT_TRUE(Has(h, "<td class=\"col-3\">0</td>") && Has(h, "<td class=\"col-3\">1</td>")) << h;
  EXPECT_TRUE(Has(h, "Удалить параметры миграции домена c.example ?"));
  EXPECT_TRUE(Has(Controls(list), "Добавить домен"));  // b.example is left

  tk::Result edit = Edit(f.ctx, f.rec, {{"mail_domain", "c.example"}});
  const std::string e = Html(edit);
  EXPECT_FALSE(Has(e, "<img")) << e;
  // The stored servers come back one per line in stored order, so saving the form unchanged posts
  // the same list.
  EXPECT_TRUE(Has(e, "[2001:db8::1]:2525\nmx1.old.example\n&lt;img src=x onerror=alert(1)&gt;</textarea>")) << e;
  EXPECT_TRUE(Has(e, "ann@c.example</textarea>"));
  // For an existing domain the name travels in a hidden field and cannot be chosen anew.
  EXPECT_TRUE(Has(e, "type=\"hidden\"") && Has(e, "name=\"mail_domain\"") && !Has(e, "<select"));
  // Without "add" the next save is taken as a change to an existing domain.
  EXPECT_FALSE(Has(e, "name=\"add\""));
  // An assertion that stops the test, because the next line renders the value.
  ASSERT_TRUE(edit.CSS);
  EXPECT_TRUE(Has(el::Render(edit.CSS), "min-width: 40ch"));
  // Stops the test before the pointer is followed below.
  ASSERT_TRUE(edit.BackAction);
  EXPECT_EQ(edit.BackAction->Action, "migration");

  // An existing domain saved again: its keys are rewritten from the form.
  f.Save({{"mail_domain", "c.example"}, {"virtual_domain", "v2.example"}, {"other_servers", "mx2"}});
  // The single new server replaces the three old ones; nothing is merged.
  EXPECT_EQ(mig::GetOtherServers(f.ctx, "c.example").value(), (Strings{"mx2"}));
  // The form had no "local_emails", and a missing field counts as an empty list, so the stored
  // address is gone.
  EXPECT_EQ(mig::CountLocalEmails(f.ctx, "c.example").value(), 0);

  tk::Result del = Delete(f.ctx, f.rec, {{"mail_domain", "c.example"}});
  EXPECT_EQ(del.Title, "Домены в режиме миграции");
  EXPECT_FALSE(mig::EnabledForDom(f.ctx, "c.example"));
  // The way back from virtual name to domain must go too, or the name would still lead to a domain
  // that no longer migrates.
  EXPECT_EQ(mig::DomByVirtual(f.ctx, "v2.example"), std::nullopt);
  EXPECT_FALSE(Has(Html(del), "c.example"));
  // Deleting one domain leaves the other's settings in place.
  EXPECT_TRUE(mig::EnabledForDom(f.ctx, "a.example"));
}

// A refused save writes nothing: a new domain's form keeps what was typed, an
// existing one shows its stored values; both name the refused field.
TEST(MigrationPages, RefusedSaveWritesNothing) {
  Fixture f;
  // "mx1" is a good line, but the bare IPv6 address below it refuses the whole save, not just that
  // line.
  tk::Result r = f.Save({{"mail_domain", "c.example"}, {"add", "true"}, {"virtual_domain", "v.example"},
                         {"other_servers", "mx1\n2001:db8::1"}, {"local_emails", "ann@c.example"}});
  // The form's title, not the list's: the user stays on the form to correct it.
  EXPECT_EQ(r.Title, "Параметры миграции");
  std::string h = Html(r);
  EXPECT_TRUE(Has(h, "alert alert-danger") && Has(h, "Ошибка в списке серверов")) << h;
  // The typed text returns whole, with the refused line still in it.
  EXPECT_TRUE(Has(h, "mx1\n2001:db8::1</textarea>") && Has(h, "value=\"v.example\""));
  EXPECT_TRUE(Has(h, "<option selected=\"selected\" value=\"c.example\">")) << h;
  // The form must still say "add", so that the corrected version is again treated as a new domain.
  EXPECT_TRUE(Has(h, "name=\"add\""));
  EXPECT_FALSE(mig::EnabledForDom(f.ctx, "c.example"));
  // Looks through the raw keys as well, which would also reveal a half-written domain; the key is
  // printed on failure.
  for (const auto& k : f.db->Keys()) EXPECT_FALSE(Has(k, "MigrationMode|c.example")) << k;

  // Stored directly, so the state before the save does not depend on the page under test.
  ASSERT_TRUE(mig::SetSettings(f.ctx, "a.example", "va.example", {"ann@a.example"}, {"mx9"}));
  // The virtual domain and the server would pass; only the address, of b.example, is refused.
  r = f.Save({{"mail_domain", "a.example"}, {"virtual_domain", "changed.example"}, {"other_servers", "mx1"},
              {"local_emails", "bob@b.example"}});
  h = Html(r);
  EXPECT_TRUE(Has(h, "Ошибка в списке адресов локальных ящиков"));
  // All three fields show the stored values again, so "changed.example" is not kept.
  EXPECT_TRUE(Has(h, "value=\"va.example\"") && Has(h, "mx9</textarea>") && Has(h, "ann@a.example</textarea>")) << h;
  // Fields that passed their own check are not written either: a save takes effect as a whole or
  // not at all.
  EXPECT_EQ(mig::VirtualDomByDom(f.ctx, "a.example").value(), "va.example");
  EXPECT_EQ(mig::GetOtherServers(f.ctx, "a.example").value(), (Strings{"mx9"}));

  // A message given to the form is shown as text.
  h = Html(Edit(f.ctx, f.rec, {{"mail_domain", "a.example"}, {"err_msg", kProbe}}));
  // The message comes from the request parameters, so it needs the same escaping as stored text.
  EXPECT_FALSE(Has(h, "<img")) << h;
}

TEST(MigrationPages, NewDomainChoiceAndRefusedDomains) {
  Fixture f;
  // Makes a.example a migrating domain and leaves b.example and c.example to choose from.
  ASSERT_TRUE(mig::SetSettings(f.ctx, "a.example", "va.example", {}, {"mx9"}));
  // Only the domains not migrating, in configuration order.
  std::string h = Html(Edit(f.ctx, f.rec, {{"add", "true"}}));
  // Stops here if the choice is missing, since the searches below would say nothing useful.
  ASSERT_TRUE(Has(h, "<select")) << h;
  EXPECT_FALSE(Has(h, "value=\"a.example\""));
  EXPECT_LT(h.find("value=\"b.example\""), h.find("value=\"c.example\""));
  EXPECT_TRUE(Has(h, "name=\"add\""));

  // A domain not migrating has no edit form; an unknown or empty domain is not saved.
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"mail_domain", "b.example"}})));
  // Three kinds of name that are not local domains: empty, unknown, and markup.
  for (const char* d : {"", "other.example", kProbe}) {
    SCOPED_TRACE(d);
    // The other fields are valid, so no field message is due: a bad domain name ends in the error
    // page and not in the form.
    EXPECT_TRUE(IsErrorPage(f.Save({{"mail_domain", d}, {"virtual_domain", "v.example"}, {"other_servers", "mx1"}})));
    EXPECT_FALSE(mig::EnabledForDom(f.ctx, d));
  }
  // An empty name deletes nothing.
  EXPECT_TRUE(IsErrorPage(Delete(f.ctx, f.rec, {})));
  // The domain stored at the start has survived the refused calls.
  EXPECT_TRUE(mig::EnabledForDom(f.ctx, "a.example"));

  // With every local domain migrating: no "Добавить домен", and no new-domain form.
  for (const char* d : {"b.example", "c.example"}) ASSERT_TRUE(mig::SetSettings(f.ctx, d, "", {}, {"mx"}));
  EXPECT_FALSE(Has(Controls(ListPage(f.ctx, f.rec, {})), "Добавить домен"));
  // With nothing left to choose the form cannot be built, even when "add" asks for it.
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"add", "true"}})));
}

TEST(MigrationPages, FailingReadsGiveTheErrorPage) {
  Fixture f;
  ASSERT_TRUE(mig::SetSettings(f.ctx, "a.example", "va.example", {}, {"mx9"}));
  // Keys have the form "MigrationMode|domain|setting"; one unreadable setting is enough to fail
  // the whole list, not just that domain's row.
  f.db->FailRead("MigrationMode|a.example|VirtualDomain");
  EXPECT_TRUE(IsErrorPage(ListPage(f.ctx, f.rec, {})));
  EXPECT_TRUE(IsErrorPage(Edit(f.ctx, f.rec, {{"mail_domain", "a.example"}})));
  // A failing write must show up as the error page too, and not as the list that follows a good
  // save.
  f.db->FailWrite("MigrationMode|b.example|OtherServers");
  EXPECT_TRUE(IsErrorPage(f.Save({{"mail_domain", "b.example"}, {"virtual_domain", "v.example"}, {"other_servers", "mx1"}})));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::migration
