// The shared console pages driven through Web of a SQL queue store, for
// every store that instantiates the behaviour suite.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pagekit/tk/tk.h"
#include "plugins/modules/smtpqueue/pages/pages.h"
#include "plugins/modules/smtpqueue/pgsql/queue_suite.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::suite {
namespace {

namespace el = pagekit::elements;

// Stored as part of a sender and a recipient: a page that printed them without escaping would
// contain this text unchanged.
constexpr const char* kProbe = "<img src=x onerror=alert(1)>";

// The texts of the table's data cells, in order.
std::vector<std::string> Cells(const std::string& html) {
  // Captures a plain cell's text without the whitespace around it, so a cell holding " 3 " gives
  // "3". A cell with nested elements does not match, because the captured text may not contain an
  // opening angle bracket.
  static const std::regex td("<td>\\s*([^<]*?)\\s*</td>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), td); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

size_t Occurrences(const std::string& s, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

// Sends one request through Web and returns the rendered block followed by its controls. A failed
// request or a result of another type is recorded as a test failure and gives an empty string,
// with title left as it was. The form is taken by value, so adding PluginName does not touch the
// caller's copy.
std::string SqlQueuePages::Page(const std::string& sub, orvotypes::FormParams f, std::string* title) {
  f["PluginName"] = "q";
  auto r = q_->Web(env_.ctx, "", sub, f);
  EXPECT_TRUE(r) << sub << ": " << (r ? "" : r.error().Text());
  if (!r) return {};
  auto* p = std::any_cast<pagekit::tk::Result>(&*r);
  EXPECT_NE(p, nullptr) << sub;
  if (!p) return {};
  if (title) *title = p->Title;
  std::string out = el::Render(p->Block);
  for (const auto& c : p->Controls) out += el::Render(c);
  return out;
}

int64_t SqlQueuePages::Retry(const std::string& id) {
  return Int("select retry_count from smtp_queue where id = $1", {id});
}
int64_t SqlQueuePages::LastTry(const std::string& id) {
  return Int("select last_try_time from smtp_queue where id = $1", {id});
}
int64_t SqlQueuePages::Rows() { return Int("select count(*) from smtp_queue"); }

TEST_P(SqlQueuePages, StatusListAndItemCommands) {
  SetStrategy({300, 600});
  const std::string fresh = Insert({.retryCount = 0, .recvAgo = 30, .sender = std::string(kProbe) + "@x.test",
                                    .rcpt = std::string(kProbe) + "@y.test", .body = "a"});
  const std::string waiting = Insert({.retryCount = 3, .lastTryAgo = 10, .recvAgo = 20, .body = "b"});
  const std::string once = Insert({.retryCount = 1, .lastTryAgo = 10, .recvAgo = 10, .body = "c"});

  std::string title;
  std::string status = Page("status_control", {}, &title);
  EXPECT_EQ(title, "Состояние очереди и управление ею");
  // The cells are the total, the items never retried and the items waiting for a retry. Of the
  // retry counts 0, 3 and 1 only the first is zero, hence 3, 1 and 2.
  EXPECT_EQ(Cells(status), (std::vector<std::string>{"3", "1", "2"})) << status;
  auto count = q_->Do(env_.ctx, "items_count", {});
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(std::any_cast<int64_t>(*count), 3);

  std::string list = Page("queue_messages", {{"page", "1"}}, &title);
  EXPECT_EQ(title, "Список писем в очереди SMTP");
  EXPECT_NE(list.find("Всего писем в очереди: 3"), std::string::npos);
  EXPECT_EQ(list.find(kProbe), std::string::npos) << "a sender is markup";
  // One item carries the probe in both its sender and its recipient, so the escaped form appears
  // twice.
  EXPECT_EQ(Occurrences(list, "&lt;img src=x onerror=alert(1)&gt;"), 2u);
  EXPECT_EQ(Occurrences(list, "Немедленно"), 1u);
  EXPECT_EQ(Occurrences(list, "value=\"process_item\""), 2u) << "only waiting items are offered";
  EXPECT_EQ(Occurrences(list, "value=\"delete_item\""), 3u);

  // Processing makes a waiting item due now; an item that is due already stays as it is.
  Page("process_item", {{"qid", waiting}});
  // The retry count goes down by one, from 3 to 2, and the last try time is reset to zero.
  EXPECT_EQ(Retry(waiting), 2);
  EXPECT_EQ(LastTry(waiting), 0);
  Page("process_item", {{"qid", fresh}});
  EXPECT_EQ(Retry(fresh), 0);
  // A reset would have left zero here, so any other value shows that the item was not touched.
  EXPECT_NE(LastTry(fresh), 0);

  // A delete takes one item with its stored body; an id that no row has changes nothing.
  list = Page("delete_item", {{"qid", once}});
  // The delete command answers with the list again, already without the deleted item.
  EXPECT_NE(list.find("Всего писем в очереди: 2"), std::string::npos);
  EXPECT_EQ(Int("select count(*) from message_payload where smtp_queue_id = $1", {once}), 0);
  // First an id of 32 characters that matches no row, then a request with no qid at all: the two
  // remaining items must survive both.
  Page("delete_item", {{"qid", std::string(32, 'e')}});
  Page("delete_item", {});
  EXPECT_EQ(Rows(), 2);

  // Calls Web directly, because Page would record the error expected here as a test failure.
  auto unknown = q_->Web(env_.ctx, "", "no_such_page", {{"PluginName", "q"}});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), orvoerrors::ErrDoActionNotFound()));
}

TEST_P(SqlQueuePages, BadPageNumbersChangeNothing) {
  // Each item starts with retry count 2 and a last try time other than zero, so a deletion as well
  // as a processing run would show in the counts checked below.
  for (int i = 0; i < 3; ++i) Insert({.retryCount = 2, .lastTryAgo = 5, .recvAgo = 10 - i});
  struct Case {
    const char* sub;
    const char* page;
  } cases[] = {
      {"queue_messages", "0"},           {"queue_messages", "x"},           {"queue_messages", nullptr},
      {"delete_page_search_items", "0"}, {"delete_page_search_items", "-1"}, {"delete_page_search_items", "1x"},
      {"process_page_search_items", "0"}, {"process_page_search_items", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " page " + (c.page ? c.page : "(none)"));
    orvotypes::FormParams f{{"search", ""}};
    // A null page leaves the parameter out of the form, while an empty string sends it without a
    // value; both are refused.
    if (c.page) f["page"] = c.page;
    std::string title;
    std::string html = Page(c.sub, f, &title);
    // The refusal is an ordinary page with an error title, not a failed result, which Page would
    // have reported.
    EXPECT_EQ(title, "Ошибка");
    EXPECT_NE(html.find("ошибка сервера"), std::string::npos);
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(Int("select count(*) from smtp_queue where retry_count = 2 and last_try_time <> 0"), 3);
  }
}

TEST_P(SqlQueuePages, BulkCommandsOfTheStatusPage) {
  struct Case {
    const char* sub;
    // due counts the waiting items whose last try time is zero. Forcing the queue keeps all 3
    // rows, with one still waiting and due; deleting the failed ones removes the items with counts
    // 1 and 4 and keeps the one never retried.
    int64_t rows, waiting, due;  // after the command
  } cases[] = {
      // Retry counts 0, 1 and 4 become 0, 0 and 3.
      {"force_process_queue", 3, 1, 1},
      {"delete_failed_from_queue", 1, 0, 0},
      {"delete_all_from_queue", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    // Each command starts from the same three items, whatever the one before it left.
    Clear();
    Insert({.retryCount = 0, .recvAgo = 3});
    Insert({.retryCount = 1, .lastTryAgo = 5, .recvAgo = 2});
    Insert({.retryCount = 4, .lastTryAgo = 5, .recvAgo = 1});
    std::string title;
    std::string html = Page(c.sub, {}, &title);
    EXPECT_EQ(title, "Состояние очереди и управление ею");
    EXPECT_EQ(Cells(html), (std::vector<std::string>{std::to_string(c.rows), std::to_string(c.rows - c.waiting),
                                                      std::to_string(c.waiting)}));
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Int("select count(*) from smtp_queue where retry_count > 0"), c.waiting);
    EXPECT_EQ(Int("select count(*) from smtp_queue where retry_count > 0 and last_try_time = 0"), c.due);
  }
}

// GoogleTest reports a parameterized suite without an instantiation as a failure; this lets a
// binary link these tests without instantiating them.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SqlQueuePages);

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::suite
