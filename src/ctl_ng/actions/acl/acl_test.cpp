// Tests of the SMTP access-list pages on a real SQLite settings store, pressing the buttons the pages render.
#include "ctl_ng/actions/acl/acl.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "ctl_ng/actions/listpage/testforms.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "smtpacl/smtpacl.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::actions::acl {
namespace {

namespace sdb = plugins::modules::settingsdb::sqlite;
namespace tf = listpage::testforms;
using Strs = std::vector<std::string>;

// Drives the access-list actions against a real settings store in a temporary directory. A test
// seeds the stored string lists directly, posts a form or presses a button found in the rendered
// page, then compares titles, counts, row forms and stored lists with literal values. The fixture
// ties this together: the store has to be open and placed in the context before the first post,
// and the poster reaches the handlers through a small registry. The expected texts are the Russian
// wording of the pages, so rewording a page means changing them here too.
constexpr const char* kWhiteIP = "smtp_whitelist|ip";
constexpr const char* kBlackIP = "smtp_blacklist|ip";
// The stored key ends in "sender" while the page posts the same entry in a field named "email";
// the tests need both spellings.
constexpr const char* kBlackSender = "smtp_blacklist|sender";
// Holds no quote or ampersand, so escaping alters just its angle brackets; the escaped literal in
// the markup test depends on that.
constexpr const char* kProbe = "<img src=x onerror=alert(1)>";

// A table separate from the console's own registry: these tests exercise the handlers, and a name
// mistyped in the real registry would not show up here.
const Registry& Actions() {
  static const Registry r{
      {"ips_whitelist", WhiteListIPs},         {"whitelist_ip", WhitelistIP},
      {"unwhitelist_ip", UnWhitelistIP},       {"senders_whitelist", WhiteListEmails},
      {"whitelist_sender", WhitelistEmail},    {"unwhitelist_sender", UnWhitelistEmail},
      {"ips_blacklist", BlackListIPs},         {"blacklist_ip", BlacklistIP},
      {"unblacklist_ip", UnBlacklistIP},       {"senders_blacklist", BlackListEmails},
      {"blacklist_sender", BlacklistEmail},    {"unblacklist_sender", UnBlacklistEmail},
  };
  return r;
}

// Members are public because the delete cases reach them from lambdas through an AclPages
// reference, which protected access would not allow inside a derived test class. gtest builds a
// new fixture object for each test, so no list survives from one test to the next.
class AclPages : public ::testing::Test {
 public:
  void SetUp() override {
    // A failed assertion in SetUp makes gtest skip the test body, so no test runs on a store that
    // did not open.
    ASSERT_TRUE(db->Open(ctx, {{"DatabaseDir", dir.path()}}));
    // The store goes into the shared values first, because the settings object on the next line is
    // created from them.
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
  void TearDown() override { (void)db->Close(ctx); }
  // A read error throws out of value() and fails the test, so it cannot pass for an empty list.
  Strs Get(const std::string& key) { return db->GetStringList(ctx, key).value(); }
  // ASSERT_TRUE leaves just this helper: after a failed write the failure is recorded, but the
  // calling test carries on.
  void Put(const std::string& key, const Strs& v) { ASSERT_TRUE(db->SetStringList(ctx, key, v)); }

  // For forms taken from a rendered page, which already carry their action as one of the fields.
  pagekit::tk::Result Post(Params form) { return web.Post(std::move(form)); }
  pagekit::tk::Result Post(const std::string& action, Params form) { return web.Post(action, std::move(form)); }
  // nth counts from 0 among buttons with the same label: on page 2 of the 30 seeded entries, nth 1
  // is the second row, 10.0.0.021.
  pagekit::tk::Result Press(const pagekit::tk::Result& page, const std::string& label, size_t nth = 0) {
    return web.Press(page, label, nth);
  }
  static std::string Count(const pagekit::tk::Result& r) { return tf::Count(r); }

  // Declared first and so destroyed last, after the store object that works inside this directory.
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // The call receives the address of cv, and SetUp dereferences cv without assigning it, so cv
  // must be declared before ctx and be filled here.
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<sdb::SqliteSettingsDb> db = std::make_shared<sdb::SqliteSettingsDb>();
  // Must stay below ctx: members are initialised in declaration order, and this initialiser reads
  // ctx.
  tf::Poster web{Actions(), ctx, {}};
};

// n entries 192.0.2.000, 192.0.2.001, ... (in byte order as stored).
Strs Numbered(int n, const char* prefix = "192.0.2.") {
  Strs out;
  // Padding to three digits makes text order agree with numeric order: 002 comes before 010, while
  // a bare 2 would sort after 10. This holds up to 999.
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{:03}", prefix, i));
  return out;
}

// The cases with 20 and 21 entries sit on either side of the page size: 20 entries need no pager,
// and the 21st opens page 2 with a single row.
TEST_F(AclPages, PagerWindowsAndRowsOfAPage) {
  const Strs kNone;
  // These two buttons are expected just when the page shows rows. Page 3 of 21 entries has none,
  // so they are missing there although the list is not empty.
  const Strs kRemoval{"Удалить на странице", "Удалить все"};
  struct Case {
    int entries;
    // An empty string here means that the post carries no "page" field. "0" puts all 21 rows on
    // one page, yet the pager still offers 1 and 2.
    std::string page;
    std::string count;
    size_t rows;
    std::string firstRow;
    // The expected pager holds the first and last page and a window of five around the current
    // one. With 200 entries there are 10 pages: page 6 gives 1, 4 to 8 and 10, and page 1 moves
    // the window to 1 to 5, followed by 10.
    Strs pager;
    bool removal;
  } cases[] = {
      {0, "", "IP серверов отправителей в списке: 0", 0, "", {}, false},
      {20, "", "IP серверов отправителей в списке: 20", 20, "192.0.2.000", {}, true},
      {21, "", "IP серверов отправителей в списке: 21", 20, "192.0.2.000", {"1", "2"}, true},
      {21, "2", "IP серверов отправителей в списке: 21", 1, "192.0.2.020", {"1", "2"}, true},
      {21, "3", "IP серверов отправителей в списке: 21", 0, "", {"1", "2"}, false},
      {21, "0", "IP серверов отправителей в списке: 21", 21, "192.0.2.000", {"1", "2"}, true},
      {200, "6", "IP серверов отправителей в списке: 200", 20, "192.0.2.100", {"1", "4", "5", "6", "7", "8", "10"},
       true},
      {200, "1", "IP серверов отправителей в списке: 200", 20, "192.0.2.000", {"1", "2", "3", "4", "5", "10"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} entries, page '{}'", c.entries, c.page));
    Put(kBlackIP, Numbered(c.entries));
    auto page = Post("ips_blacklist", c.page.empty() ? Params{} : Params{{"page", c.page}});
    EXPECT_EQ(page.Title, "Чёрный список IP серверов отправителей");
    EXPECT_EQ(Count(page), c.count);
    // Takes the addresses from the row forms, so it checks what pressing a row's button would
    // send.
    auto rows = tf::Posted(page, "unblacklist_ip", "ip");
    EXPECT_EQ(rows.size(), c.rows);
    // EXPECT_EQ does not stop the test, so front() needs this guard even when the row count was
    // wrong.
    if (!rows.empty()) {
      EXPECT_EQ(rows.front(), c.firstRow);
    }
    EXPECT_EQ(tf::Posted(page, "ips_blacklist", "page"), c.pager);
    // The vectors are compared element by element, so the order of the buttons counts as well as
    // their presence.
    Strs controls{"Добавить", "Искать"};
    if (c.removal) controls.insert(controls.end(), kRemoval.begin(), kRemoval.end());
    EXPECT_EQ(tf::ControlButtons(page), controls);
  }
}

TEST_F(AclPages, FilterIgnoresCaseAndEntriesSortByText) {
  Put(kBlackIP, {"9.0.0.1", "10.0.0.1", "192.168.1.1"});
  auto all = Post("ips_blacklist", {});
  // The order is by character: "10." precedes "192." because 0 is less than 9 in second place, and
  // "9." comes last although 9 is the smallest number.
  EXPECT_EQ(tf::Posted(all, "unblacklist_ip", "ip"), (Strs{"10.0.0.1", "192.168.1.1", "9.0.0.1"}));

  Put(kBlackSender, {"alice@example.com", "*@example.org", "carol@other.net"});
  auto found = Press(Post("senders_blacklist", {}), "Искать");  // the filter form, posted with its field
  EXPECT_EQ(Count(found), "Email отправителей в списке: 3");
  // Capitals in the filter still match the two example domains and leave out other.net. The
  // asterisk sorts before letters, so the wildcard entry is expected first.
  found = Post("senders_blacklist", {{"search", "EXAMPLE"}});
  EXPECT_EQ(found.Title, "Чёрный список email отправителей");
  EXPECT_EQ(Count(found), "Найдено email отправителей: 2");
  EXPECT_EQ(tf::Posted(found, "unblacklist_sender", "email"), (Strs{"*@example.org", "alice@example.com"}));
  EXPECT_EQ(tf::ControlButtons(found),
            (Strs{"Добавить", "Искать", "Сбросить фильтр", "Удалить на странице", "Удалить все"}));
  // The search field gives back the text as typed, not a lower-cased copy.
  EXPECT_EQ(tf::Press(tf::Controls(found), "Искать").at("search"), "EXAMPLE");

  // Without matches the removal buttons disappear but the reset button stays, which is the way
  // back to the full list.
  auto none = Post("senders_blacklist", {{"search", "nobody"}});
  EXPECT_EQ(Count(none), "Найдено email отправителей: 0");
  EXPECT_EQ(tf::ControlButtons(none), (Strs{"Добавить", "Искать", "Сбросить фильтр"}));
  auto reset = Press(none, "Сбросить фильтр");
  EXPECT_EQ(Count(reset), "Email отправителей в списке: 3");
}

TEST_F(AclPages, AddingMovesToThisListAndNormalisesSenders) {
  // The three lists are the whole expected state after the add. Each case starts from the same
  // seed, so the cases do not build on each other.
  struct Case {
    const char* name;
    const char* list;
    std::string value;
    Strs white, black, blackSenders;
  } cases[] = {
      {"white IP moves to black", "ips_blacklist", "10.1.0.0/16", {"192.0.2.1"}, {"10.1.0.0/16"}, {}},
      {"blanks around the prefix length are dropped", "ips_whitelist", "10.0.0.0 / 8",
       {"192.0.2.1", "10.1.0.0/16", "10.0.0.0/8"}, {}, {}},
      {"value already there is not repeated", "ips_whitelist", "192.0.2.1", {"192.0.2.1", "10.1.0.0/16"}, {}, {}},
      {"empty value adds nothing", "ips_blacklist", "", {"192.0.2.1", "10.1.0.0/16"}, {}, {}},
      {"sender in capitals is lower-cased", "senders_blacklist", "*@Spam.EXAMPLE", {"192.0.2.1", "10.1.0.0/16"}, {},
       {"*@spam.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kWhiteIP, {"192.0.2.1", "10.1.0.0/16"});
    Put(kBlackIP, {});
    Put(kBlackSender, {});
    // The add form of the page, filled in as a user would.
    auto form = tf::Press(tf::Controls(Post(c.list, {{"search", "x"}})), "Добавить");
    // Stops here if the page offered no add form; the lines below would otherwise fill in and post
    // an empty form.
    ASSERT_FALSE(form.empty());
    EXPECT_EQ(form.size(), 2u);  // the action and the entry only: no filter or page goes along
    // The rendered form itself tells which kind of list it belongs to, so the case table need not
    // repeat the field name.
    const std::string field = form.count("email") ? "email" : "ip";
    form[field] = c.value;
    auto shown = Post(form);
    // The form came from a page filtered by "x". The "found" wording would mean that the filter
    // had been carried along.
    EXPECT_EQ(Count(shown).find("Найдено"), std::string::npos);  // page 1 without filter
    EXPECT_EQ(Get(kWhiteIP), c.white);
    EXPECT_EQ(Get(kBlackIP), c.black);
    EXPECT_EQ(Get(kBlackSender), c.blackSenders);
  }
  // The same sender again, in other letters, is not added twice.
  Post("blacklist_sender", {{"email", "*@SPAM.example"}});
  // The last case above left *@spam.example stored, so both posts have to fold to an entry that is
  // already on the list.
  Post("blacklist_sender", {{"email", "*@spam.EXAMPLE"}});
  EXPECT_EQ(Get(kBlackSender), (Strs{"*@spam.example"}));
}

// What no client address or envelope sender can match is refused on the list
// page, the value kept in the add form; the lists stay as they were.
TEST_F(AclPages, AddRefusesEntriesThatCanNeverMatch) {
  struct Case {
    const char* list;
    std::string value;
  } refused[] = {
      {"blacklist_ip", "not-an-ip"},       {"blacklist_ip", "127.0.0.3/33"}, {"whitelist_ip", "host.example"},
      {"blacklist_ip", "10.0.0.1/8x"},     {"blacklist_ip", "1.2.3"},        {"blacklist_ip", "::1/129"},
      {"blacklist_ip", kProbe},            {"blacklist_sender", "not an address"},
      {"blacklist_sender", "evil.test"},   {"blacklist_sender", "@evil.test"}, {"blacklist_sender", "a@b@evil.test"},
      {"blacklist_sender", "*"},           {"blacklist_sender", "**"},        {"blacklist_sender", "*a*b"},
      {"whitelist_sender", "<a@b.test>"},  {"blacklist_sender", "user@"},     {"blacklist_sender", "a@b..test"},
      {"blacklist_sender", kProbe},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    // The lists are written again for each value, so an entry wrongly accepted in one round cannot
    // disturb the next.
    Put(kWhiteIP, {"192.0.2.1"});
    Put(kBlackIP, {});
    Put(kBlackSender, {});
    // The action names for addresses end in "sender" and the others in "ip", which decides the
    // field to post and to read back.
    const bool senders = std::string(c.list).ends_with("sender");
    auto shown = Post(c.list, {{senders ? "email" : "ip", c.value}});
    const std::string html = tf::Content(shown);
    EXPECT_NE(html.find("alert-danger"), std::string::npos) << html;
    // The message must quote the refused value in escaped form, so the expected text goes through
    // the same escaping.
    EXPECT_NE(html.find(pagekit::elements::HtmlEscape("«" + c.value + "»")), std::string::npos) << html;
    // Matters for the two probe cases: the value may appear in the message as text but not as a
    // live tag.
    EXPECT_EQ(html.find(kProbe), std::string::npos);
    // at() throws when the field is absent, so a page without the value in its add form fails here
    // too.
    EXPECT_EQ(tf::Press(tf::Controls(shown), "Добавить").at(senders ? "email" : "ip"), c.value);
    EXPECT_EQ(Get(kWhiteIP), Strs{"192.0.2.1"});
    EXPECT_EQ(Get(kBlackIP), Strs{});
    EXPECT_EQ(Get(kBlackSender), Strs{});
    // Nothing seeds this key, so the check also needs an absent key to read as an empty list
    // rather than as an error.
    EXPECT_EQ(Get("smtp_whitelist|sender"), Strs{});
  }
  // Counterparts of the refused values: *.evil.test passes where evil.test does not, and *spam*
  // passes where *a*b, with an asterisk in the middle, does not. Capitals and non-Latin domains
  // are accepted as well.
  for (const std::string ok : {"user@example.org", "*@evil.test", "*.evil.test", "news@*", "*spam*", "Ann@Пример.рф"})
    EXPECT_TRUE(smtpacl::SenderEntry(ok)) << ok;
  // value_or turns a refusal into an empty string, so it shows as a plain mismatch instead of a
  // read from an empty result.
  EXPECT_EQ(smtpacl::IPEntry("2001:db8:: / 32").value_or(""), "2001:db8::/32");
  EXPECT_EQ(smtpacl::IPEntry("127.0.0.3").value_or(""), "127.0.0.3");
}

// 25 entries 10.0.0.000-024 and 5 entries 172.16.0.000-004 on the black
// list; the white list holds one entry that no delete may touch.
TEST_F(AclPages, DeletesRemoveOnlyWhatTheyName) {
  Strs all = Numbered(25, "10.0.0.");
  for (auto& e : Numbered(5, "172.16.0.")) all.push_back(e);
  const std::string errorTitle = "Ошибка";
  using Step = std::function<pagekit::tk::Result(AclPages&)>;
  // An empty title stands for the normal list title, and an empty count skips the count check, as
  // the error page has no count to compare.
  struct Case {
    const char* name;
    Step step;
    Strs removed;
    std::string title;  // of the page shown afterwards
    std::string count;
  } cases[] = {
      {"a row's button removes that entry",
       [](AclPages& t) { return t.Press(t.Post("ips_blacklist", {{"page", "2"}}), "Удалить из списка", 1); },
       {"10.0.0.021"}, "", "IP серверов отправителей в списке: 29"},
      {"an empty entry removes nothing", [](AclPages& t) { return t.Post("unblacklist_ip", {{"ip", ""}}); }, {}, "",
       "IP серверов отправителей в списке: 30"},
      {"page 0 alone removes nothing",
       [](AclPages& t) { return t.Post("unblacklist_ip", {{"page", "0"}, {"search", "10.0"}}); }, {}, "",
       "Найдено IP серверов отправителей: 25"},
      {"an empty page alone removes nothing", [](AclPages& t) { return t.Post("unblacklist_ip", {{"page", ""}}); },
       {}, "", "IP серверов отправителей в списке: 30"},
      {"an entry not on the list removes nothing",
       [](AclPages& t) { return t.Post("unblacklist_ip", {{"ip", "10.0.0"}}); }, {}, "",
       "IP серверов отправителей в списке: 30"},
      {"a page of no number is the error page",
       [](AclPages& t) { return t.Post("unblacklist_ip", {{"ip", "10.0.0.001"}, {"page", "x"}}); }, {}, errorTitle,
       ""},
      {"rows that are no list are the error page",
       [](AclPages& t) { return t.Post("unblacklist_ip", {{"delete", "page"}, {"rows", "10.0.0.001"}}); }, {},
       errorTitle, ""},
      {"page 2 of a filter removes the rows shown there",
       [](AclPages& t) {
         // The filter matches 25 entries, so its page 2 holds 020 to 024. Once they are gone 20
         // matches remain, and the filter is still applied in the count.
         return t.Press(t.Post("ips_blacklist", {{"search", "10.0.0"}, {"page", "2"}}), "Удалить на странице");
       },
       {"10.0.0.020", "10.0.0.021", "10.0.0.022", "10.0.0.023", "10.0.0.024"},
       "", "Найдено IP серверов отправителей: 20"},
      {"an entry added after the page was shown stays",
       [](AclPages& t) {
         // The page is kept from before the add. Its button posts the rows it was rendered with,
         // so 20 of the now 31 entries go and 11 remain.
         auto page = t.Post("ips_blacklist", {});
         EXPECT_TRUE(smtpacl::BlacklistIP(t.ctx, "10.0.0.0"));  // sorts first: page 1 now shifts
         return t.Press(page, "Удалить на странице");
       },
       Numbered(20, "10.0.0."), "", "IP серверов отправителей в списке: 11"},
      {"delete all with a filter shown empties the list",
       [](AclPages& t) { return t.Press(t.Post("ips_blacklist", {{"search", "172.16"}}), "Удалить все"); }, all, "",
       "IP серверов отправителей в списке: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kBlackIP, all);
    // The same address is also on the black list. Writing the store directly allows this overlap,
    // which would expose a delete that hits the wrong list.
    Put(kWhiteIP, {"10.0.0.001"});
    auto shown = c.step(*this);
    EXPECT_EQ(shown.Title, c.title.empty() ? "Чёрный список IP серверов отправителей" : c.title);
    if (!c.count.empty()) {
      EXPECT_EQ(Count(shown), c.count);
    }
    // Built by filtering the full list in order, so the comparison also catches a delete that
    // reorders the entries left behind.
    Strs want;
    for (const auto& e : all)
      if (std::find(c.removed.begin(), c.removed.end(), e) == c.removed.end()) want.push_back(e);
    Strs got = Get(kBlackIP);
    // Just one case adds this entry. Dropping it lets all cases share one comparison, while the
    // count of 11 covers its survival.
    std::erase(got, "10.0.0.0");
    EXPECT_EQ(got, want);
    EXPECT_EQ(Get(kWhiteIP), Strs{"10.0.0.001"});
  }
}

TEST_F(AclPages, PageOfAFilterDeletedShowsThatPageAgain) {
  // Page 2 holds 020 to 039. After the delete 000 to 019 fill page 1, so page 2 must now start at
  // 040, with 25 of 45 entries left.
  Put(kBlackIP, Numbered(45, "10.0.0."));
  auto after = Press(Post("ips_blacklist", {{"search", "10.0.0"}, {"page", "2"}}), "Удалить на странице");
  EXPECT_EQ(Count(after), "Найдено IP серверов отправителей: 25");
  EXPECT_EQ(tf::Posted(after, "unblacklist_ip", "ip").front(), "10.0.0.040");  // the rows that moved up
  EXPECT_EQ(tf::Press(tf::Controls(after), "Искать").at("search"), "10.0.0");
}

TEST_F(AclPages, MarkupInEntriesAndFilterShowsAsText) {
  struct Case {
    const char* list;
    const char* removeAction;
    const char* field;
    const char* key;
  } cases[] = {{"ips_whitelist", "unwhitelist_ip", "ip", kWhiteIP},
               {"senders_blacklist", "unblacklist_sender", "email", kBlackSender}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Written straight to the store, because the add action refuses such values. The second entry
    // brings the quotes and the ampersand that the probe lacks.
    Put(c.key, {kProbe, "a\"b'c&d"});
    auto page = Post(c.list, {{"search", "<img"}});
    // Rows and controls are searched together, since the filter text is echoed in the controls and
    // the entry appears in the rows.
    const std::string html = tf::Content(page) + tf::Controls(page);
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(tf::Posted(page, c.removeAction, c.field), Strs{kProbe});
    EXPECT_EQ(tf::Press(tf::Controls(page), "Искать").at("search"), "<img");
    // The page's own delete posts the entry back unchanged and removes it.
    auto after = Press(page, "Удалить на странице");
    EXPECT_EQ(Get(c.key), Strs{"a\"b'c&d"});
    // Presses the row button on the unfiltered page: the entry with quotes and ampersand must come
    // back from the form unchanged, or the delete would not find it.
    Press(Post(c.list, {}), "Удалить из списка");
    EXPECT_TRUE(Get(c.key).empty());
  }
}

TEST_F(AclPages, PageOfNoNumberIsTheErrorPageAndDeletesNothing) {
  Put(kWhiteIP, {"192.0.2.1"});
  // "1x" checks that leading digits are not enough, the blank that it does not count as an empty
  // page, and "-1" that a well-formed negative number is refused as well.
  for (const char* page : {"x", "1x", " ", "-1"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Post("senders_whitelist", {{"page", page}}).Title, "Ошибка");
    // The address is valid and on the list, so the bad page value alone has to prevent the delete.
    EXPECT_EQ(Post("unwhitelist_ip", {{"ip", "192.0.2.1"}, {"page", page}}).Title, "Ошибка");
    EXPECT_EQ(Get(kWhiteIP), Strs{"192.0.2.1"});
  }
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::acl
