// The console pages, driven through the store's Web over a real queue directory.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/pages/pages.h"
#include "plugins/modules/smtpqueue/sqlitefiles/actions/console.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "plugins/modules/smtpqueue/sqlitefiles/testenv.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {
namespace {

namespace fs = std::filesystem;
namespace sq = orvo::util::sqlite;
namespace el = orvo::pagekit::elements;
using orvotypes::FormParams;

// Sent as PluginName with each page request; the start page has to carry it back in a hidden
// field.
constexpr const char* kPlugin = "sqliteFilesSmtpQueue";

// One queue row to insert. The default times are small fixed numbers, so a last try that was reset
// to 0 can be told from one left alone.
struct Item {
  std::string id, sender, rcpt;
  int64_t retry = 0, recv = 1000, last = 1000;
};

// Keeps the queue open for the whole test, while Side() and the console calls work on the same
// database file through handles of their own.
class PagesFixture : public ::testing::Test, public QueueTestEnv {
 protected:
  void SetUp() override {
    // Two delays are enough to show both cases in ListPage: retry 2 takes the second one, 600, and
    // a retry past the end of the list takes 600 as well.
    ASSERT_TRUE(params->Queue->RetryStrategy->Set(ctx, {300, 600}));
    ASSERT_TRUE(q.Open(ctx));
  }
  void TearDown() override { (void)q.Close(ctx); }

  // A second connection to the database file, so the checks see what was committed and not the
  // state of the queue's own handle.
  sq::Db Side() { return *sq::Db::Open((fs::path(root) / "meta" / "smtp_queue.sqlite3").string()); }

  // Rows with their spool files (named after the id here, for the checks).
  void Insert(const std::vector<Item>& items) {
    sq::Db db = Side();
    ASSERT_TRUE(db.Exec("begin"));
    // Seven values are bound for eleven columns: the id goes in twice, as id and as file_name, and
    // message_id, helo, ip and tls are literals.
    auto s = *db.Prepare(
        "insert into queue(id, retry_count, last_try_time, message_id, helo, ip, tls, recv_time, sender_email, "
        "rcpt_email, file_name) values(?, ?, ?, 'm', 'h', '127.0.0.1', 0, ?, ?, ?, ?)");
    // Needed on later calls too, because some tests remove the whole spool directory between their
    // cases.
    fs::create_directories(fs::path(root) / "spool");
    for (const auto& it : items) {
      // The one prepared statement serves all items, so it is reset before new values are bound.
      s.Reset();
      ASSERT_TRUE(s.BindAll(it.id, it.retry, it.last, it.recv, it.sender, it.rcpt, it.id).Run());
      std::ofstream(fs::path(root) / "spool" / it.id) << "body";
    }
    ASSERT_TRUE(db.Exec("commit"));
  }
  // Zero-padded to 32 hex digits, so that comparing ids as strings gives the order of their
  // numbers; the search tests rely on this when they write id < Id(200).
  static std::string Id(int i) { return fmt::format("{:032x}", i); }
  std::vector<Item> Many(int n, int from, const std::string& sender, int64_t retry = 0) {
    std::vector<Item> out;
    // The receipt time grows with the number, so the list shows the items in number order and page
    // 2 of a long list starts at the item with index 50.
    for (int i = from; i < from + n; ++i) out.push_back({Id(i), sender, "r@b.test", retry, 1000 + i, 5000});
    return out;
  }

  // Packs both columns into one number per id: retry 2 with last try 5000 reads 2'005'000, and
  // after processing, retry 1 with last try 0 reads 1'000'000. This stays unambiguous while the
  // last try is below 1'000'000.
  std::map<std::string, int64_t> Retries() {
    std::map<std::string, int64_t> out;
    sq::Db db = Side();
    auto s = *db.Prepare("select id, retry_count, last_try_time from queue");
    while (*s.Step()) out[s.Text(0)] = s.Int(1) * 1'000'000 + s.Int(2);  // retry and last try in one number
    return out;
  }
  std::set<std::string> Ids() {
    std::set<std::string> out;
    for (const auto& [id, _] : Retries()) out.insert(id);
    return out;
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(root) / "spool")) out.insert(e.path().filename().string());
    return out;
  }

  // Sends one form through the plug-in's Web. An error page is still a successful Result, so a
  // test that expects one must check the page with ExpectErrorPage.
  pagekit::tk::Result Page(const std::string& sub, FormParams f) {
    f["PluginName"] = kPlugin;
    auto r = q.Web(ctx, "", sub, f);
    EXPECT_TRUE(r) << sub;
    if (!r) return {};
    return std::any_cast<pagekit::tk::Result>(*r);
  }
  // Joins the block and the controls, so that searches and counts cover the whole page.
  static std::string Html(const pagekit::tk::Result& p) {
    std::string out = el::Render(p.Block);
    for (const auto& c : p.Controls) out += el::Render(c);
    return out;
  }
  // The texts of the table's data cells, in order.
  static std::vector<std::string> Cells(const std::string& html) {
    // Matches only cells without attributes that hold plain text; a cell with a nested tag is
    // passed over.
    static const std::regex td("<td>\\s*([^<]*?)\\s*</td>");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), td); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  // Moves on by one character after each hit, so overlapping matches would be counted too.
  static size_t Occurrences(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
  }
  // The error page offers no way on: it has neither a back action nor controls.
  static void ExpectErrorPage(const pagekit::tk::Result& p) {
    EXPECT_EQ(p.Title, "Ошибка");
    EXPECT_NE(el::Render(p.Block).find("ошибка сервера"), std::string::npos);
    EXPECT_FALSE(p.BackAction);
    EXPECT_TRUE(p.Controls.empty());
  }

  SqliteFilesQueue q;
};

TEST_F(PagesFixture, StartPageAndUnknownAction) {
  // An unknown sub-action is a failed Result with its own error, not an error page.
  auto r = q.Web(ctx, "", "no_such_page", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound()));

  auto p = Page("main", {});
  EXPECT_EQ(p.Title, "Панель управления очередью SMTP");
  EXPECT_FALSE(p.BackAction);
  std::string html = Html(p);
  // The start page's forms carry their target in hidden fields, and the list is entered at page 1.
  for (const char* part : {"name=\"sub_action\" type=\"hidden\" value=\"status_control\"",
                           "name=\"sub_action\" type=\"hidden\" value=\"queue_messages\"",
                           "name=\"page\" type=\"hidden\" value=\"1\"",
                           "name=\"PluginName\" type=\"hidden\" value=\"sqliteFilesSmtpQueue\"",
                           "name=\"action\" type=\"hidden\" value=\"smtp_queue_ctl\"", "action=\"/ctl\"", "btn btn-link"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
}

TEST_F(PagesFixture, StatusPageAndBulkActions) {
  const std::vector<Item> items = {{Id(1), "a@x", "r@y", 0}, {Id(2), "a@x", "r@y", 0}, {Id(3), "a@x", "r@y", 1},
                                   {Id(4), "a@x", "r@y", 2}, {Id(5), "a@x", "r@y", 3}};
  Insert(items);
  auto p = Page("status_control", {});
  EXPECT_EQ(p.Title, "Состояние очереди и управление ею");
  ASSERT_TRUE(p.BackAction);
  EXPECT_EQ(p.BackAction->Args.at("sub_action"), "main");
  std::string html = Html(p);
  // All, new and waiting: of the five items two have retry 0 and three have retry 1, 2 and 3.
  EXPECT_EQ(Cells(html), (std::vector<std::string>{"5", "2", "3"}));
  for (const char* part : {"Очистить всю очередь",
                           "data-confirm=\"Удалить все письма из очереди?\""})
    EXPECT_NE(html.find(part), std::string::npos) << part;

  // Forced processing turns the retries 1, 2 and 3 into 0, 1 and 2, so three items then count as
  // new and two as waiting. Deleting the failed ones leaves the two with retry 0.
  struct Case {
    const char* sub;
    std::set<std::string> left;
    std::vector<std::string> counts;  // the follow-up status page's all, new, waiting
  } cases[] = {
      {"force_process_queue", {Id(1), Id(2), Id(3), Id(4), Id(5)}, {"5", "3", "2"}},
      {"delete_failed_from_queue", {Id(1), Id(2)}, {"2", "2", "0"}},
      {"delete_all_from_queue", {}, {"0", "0", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    // Each case starts from the same five rows and files, whatever the case before it removed.
    ASSERT_TRUE(Side().Exec("delete from queue"));
    fs::remove_all(fs::path(root) / "spool");
    Insert(items);
    auto after = Page(c.sub, {});
    EXPECT_EQ(after.Title, "Состояние очереди и управление ею");
    EXPECT_EQ(Cells(Html(after)), c.counts);
    EXPECT_EQ(Ids(), c.left);
    EXPECT_EQ(Files(), c.left);
  }
  // Processing lowered each waiting count by one and made the item due now.
  ASSERT_TRUE(Side().Exec("delete from queue"));
  Insert(items);
  Page("force_process_queue", {});
  auto r = Retries();
  EXPECT_EQ(r[Id(1)], 1000);  // retry 0 untouched
  // Retry 1 became 0 and the last try 0, so the packed number is 0; item 5 went from retry 3 to 2
  // and reads 2'000'000.
  EXPECT_EQ(r[Id(3)], 0);
  EXPECT_EQ(r[Id(5)], 2'000'000);
}

TEST_F(PagesFixture, ListPage) {
  // Empty: count line, header-only table, only the search form; the retry
  // list is not even read.
  settings->FailRead("SMTPRetryStrategy", commerr::New("unreadable"));
  auto empty = Page("queue_messages", {{"page", "1"}});
  EXPECT_EQ(empty.Title, "Список писем в очереди SMTP");
  std::string html = Html(empty);
  EXPECT_NE(html.find("Всего писем в очереди: 0"), std::string::npos);
  // Both searches must stop at the same place: the first table body in the page is the empty,
  // self-closed one.
  EXPECT_EQ(html.find("<tbody"), html.find("<tbody />"));
  EXPECT_EQ(empty.Controls.size(), 1u);
  EXPECT_EQ(html.find("justify-content-center"), std::string::npos);

  const int64_t last = 1'700'000'000;
  Insert({{Id(1), "a<b>&\"c@x.test", "r@y.test", 0, 100, last},
          {Id(2), "s@x.test", "r@y.test", 2, 200, last},
          {Id(3), "s@x.test", "r@y.test", 5, 300, last},
          {Id(4), "s@x.test", "r@y.test", 1, 400, 0}});
  ExpectErrorPage(Page("queue_messages", {{"page", "1"}}));  // now the list is needed
  settings->ClearFailures();

  html = Html(Page("queue_messages", {{"page", "1"}}));
  EXPECT_NE(html.find("Всего писем в очереди: 4"), std::string::npos);
  // Escaped exactly once.
  EXPECT_NE(html.find("a&lt;b&gt;&amp;&#34;c@x.test"), std::string::npos);
  // A second pass of escaping would have turned the ampersand of an entity into one of its own.
  EXPECT_EQ(html.find("&amp;lt;"), std::string::npos);
  EXPECT_NE(html.find(pages::DateTime(100)), std::string::npos);
  // retry 2: the second delay; retry 5 past the list's end: its last delay.
  EXPECT_EQ(Occurrences(html, pages::DateTime(last + 600)), 2u);
  EXPECT_EQ(Occurrences(html, "Немедленно"), 2u);  // retry 0, and last try 0
  // The processing button appears for the items with retry 2, 5 and 1 but not for retry 0; the
  // delete button appears for all four.
  EXPECT_EQ(Occurrences(html, "value=\"Обработать\""), 3u);
  EXPECT_EQ(Occurrences(html, "value=\"Удалить\""), 4u);

  // The page number must be a whole decimal number from 1 up. Text, an empty value, trailing
  // characters, a missing field and 0 all give the error page.
  for (const char* bad : {"x", "", "1x"}) ExpectErrorPage(Page("queue_messages", {{"page", bad}}));
  ExpectErrorPage(Page("queue_messages", {}));
  ExpectErrorPage(Page("queue_messages", {{"page", "0"}}));
}

TEST_F(PagesFixture, PagingAndSearch) {
  Insert(Many(50, 0, "Alpha.Beta@x.test"));
  auto one = Html(Page("queue_messages", {{"page", "1"}}));
  EXPECT_EQ(one.find("justify-content-center"), std::string::npos);  // 50 items: one page
  // The 51st item is the first that needs a second page, and with the latest receipt time it
  // stands there alone.
  Insert(Many(1, 50, "zz@x.test"));
  auto p2 = Html(Page("queue_messages", {{"page", "2"}}));
  EXPECT_NE(p2.find("justify-content-center"), std::string::npos);
  EXPECT_EQ(Occurrences(p2, "zz@x.test"), 1u);
  EXPECT_EQ(Occurrences(p2, "<tr>"), 2u);  // header and one item
  // A page past the end is no error: the table has only its header row, and the page links are
  // still there.
  auto beyond = Html(Page("queue_messages", {{"page", "9"}}));
  EXPECT_EQ(Occurrences(beyond, "<tr>"), 1u);
  EXPECT_NE(beyond.find("justify-content-center"), std::string::npos);

  // Words match in the given order without regard to case, so "beta alpha" finds nothing. An
  // underscore keeps its LIKE meaning of one character, so "a_pha" finds "Alpha". The text "r@b"
  // is found in the recipient, which all 51 rows share.
  struct Case {
    const char* search;
    int64_t count;
  } cases[] = {{"alpha  BETA", 50}, {" a_pha ", 50}, {"beta alpha", 0}, {"zz", 1}, {"r@b", 51}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto page = Page("queue_messages", {{"page", "1"}, {"search", c.search}});
    std::string html = Html(page);
    EXPECT_NE(html.find(fmt::format("Найдено писем: {}", c.count)), std::string::npos);
    // With matches the page has six controls, without any only two.
    EXPECT_EQ(page.Controls.size(), c.count > 0 ? 6u : 2u);
    EXPECT_NE(html.find(fmt::format("value=\"{}\"", el::HtmlEscape(c.search))), std::string::npos);
  }
  // Runs of spaces and tabs count as one separator, and an empty search gives a pattern that
  // matches any text.
  EXPECT_EQ(actions::SearchPattern(" a \t b "), "%a%b%");
  EXPECT_EQ(actions::SearchPattern(""), "%%");
}

TEST_F(PagesFixture, ItemActions) {
  Insert({{Id(1), "s@x", "r@y", 3, 100, 5000}, {Id(2), "s@x", "r@y", 0, 200, 5000}});
  auto p = Page("process_item", {{"qid", Id(1)}});
  EXPECT_EQ(p.Title, "Список писем в очереди SMTP");
  Page("process_item", {{"qid", Id(2)}});
  auto r = Retries();
  EXPECT_EQ(r[Id(1)], 2'000'000);  // retry 2, last try 0
  EXPECT_EQ(r[Id(2)], 5000);       // retry 0: unchanged
  std::string html = Html(Page("queue_messages", {{"page", "1"}}));
  // Item 1 is due at once because its last try is now 0, item 2 because its retry is 0; only item
  // 1 still has a processing button.
  EXPECT_EQ(Occurrences(html, "Немедленно"), 2u);
  EXPECT_EQ(Occurrences(html, "value=\"Обработать\""), 1u);

  Page("delete_item", {{"qid", Id(1)}});
  EXPECT_EQ(Ids(), std::set<std::string>{Id(2)});
  EXPECT_EQ(Files(), std::set<std::string>{Id(2)});
  // Gone or never there: no failure, the list comes back.
  for (const std::string& id : {Id(1), std::string("nope")}) {
    EXPECT_EQ(Page("delete_item", {{"qid", id}}).Title, "Список писем в очереди SMTP");
    EXPECT_EQ(Page("process_item", {{"qid", id}}).Title, "Список писем в очереди SMTP");
  }
  // A spool file removed behind the console's back is skipped.
  fs::remove(fs::path(root) / "spool" / Id(2));
  EXPECT_EQ(Page("delete_item", {{"qid", Id(2)}}).Title, "Список писем в очереди SMTP");
  EXPECT_TRUE(Ids().empty());
}

TEST_F(PagesFixture, SearchResultActions) {
  // Builds 120 matching items, which fill pages of 50, 50 and 20, and five others that no action
  // on the search may touch.
  auto reset = [&] {
    ASSERT_TRUE(Side().Exec("delete from queue"));
    fs::remove_all(fs::path(root) / "spool");
    Insert(Many(120, 0, "m@x.test", 2));
    Insert(Many(5, 200, "other@y.test", 2));
  };
  // The matching items have numbers below 200 and the others start at 200.
  auto matches = [&] {
    std::set<std::string> out;
    for (const auto& id : Ids())
      if (id < Id(200)) out.insert(id);
    return out;
  };

  reset();
  auto p = Page("delete_all_search_items", {{"search", "m@x"}});
  EXPECT_NE(Html(p).find("Найдено писем: 0"), std::string::npos);
  EXPECT_TRUE(matches().empty());
  // The five other rows stay, and so do their five files.
  EXPECT_EQ(Ids().size(), 5u);
  EXPECT_EQ(Files().size(), 5u);

  reset();
  Page("delete_page_search_items", {{"search", "m@x"}, {"page", "2"}});
  std::set<std::string> want;
  // Page 2 held the items 50 to 99, so the first 50 and the last 20 remain.
  for (int i = 0; i < 120; ++i)
    if (i < 50 || i >= 100) want.insert(Id(i));
  EXPECT_EQ(matches(), want);

  reset();
  // The page number here only says which page to show afterwards; the processing itself covers all
  // matches, as the check below shows.
  auto shown = Page("process_all_search_items", {{"search", "m@x"}, {"page", "3"}});
  EXPECT_NE(Html(shown).find("name=\"page\" type=\"hidden\" value=\"3\""), std::string::npos);
  for (const auto& [id, v] : Retries()) EXPECT_EQ(v, id < Id(200) ? 1'000'000 : 2'005'000) << id;

  reset();
  Page("process_page_search_items", {{"search", "m@x"}, {"page", "3"}});
  // Page 3 holds the items 100 to 119. They drop from retry 2 to 1 with last try 0, and the rest
  // keep 2'005'000.
  for (const auto& [id, v] : Retries()) EXPECT_EQ(v, id >= Id(100) && id < Id(200) ? 1'000'000 : 2'005'000) << id;

  reset();
  auto before = Retries();
  // A bad or missing page number is refused before the first item is touched, so the rows compare
  // equal afterwards.
  ExpectErrorPage(Page("process_page_search_items", {{"search", "m@x"}, {"page", "x"}}));
  ExpectErrorPage(Page("delete_page_search_items", {{"search", "m@x"}}));
  EXPECT_EQ(Retries(), before);
}

TEST_F(PagesFixture, BackEndFailureGivesErrorPage) {
  journal::CaptureSink sink;
  cv->Debug = true;
  // The queue itself is already open; clearing the setting makes the console calls fail, since
  // each of them opens the database anew. The cause is looked for in the journal, as the page
  // shows only a general error.
  ASSERT_TRUE(settings->SetString(ctx, SettingsRoot() + "|SMTPQueueDir", ""));
  for (const char* sub : {"status_control", "force_process_queue", "delete_all_from_queue", "delete_item",
                          "delete_all_search_items"})
    ExpectErrorPage(Page(sub, {{"page", "1"}, {"qid", Id(1)}, {"search", "a"}}));
  ExpectErrorPage(Page("queue_messages", {{"page", "1"}}));
  EXPECT_TRUE(sink.Contains("SMTPQueueDir is not set"));
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
