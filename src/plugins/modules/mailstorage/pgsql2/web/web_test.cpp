// Tests of the SQL storages' console pages over the plug-in and the test database: the start page, the mailbox
// list (rows, counts, quotas, pager, filter, controls), the deletes and recovery clean-ups and what they cover.
#include "plugins/modules/mailstorage/pgsql2/web/web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pagekit/tk/testhtml.h"
#include "plugins/modules/mailstorage/pgsql2/actions/admin_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::web {
namespace {

namespace el = pagekit::elements;
namespace th = pagekit::tk::testhtml;
using boxes::test::Txt;

const std::string kProbe = "<img src=x onerror=alert(1)>";

// One post form of a page: its hidden fields, its button and its question.
struct Control {
  std::map<std::string, std::string> fields;
  std::string button, confirm;
};

std::vector<Control> Forms(const std::string& html) {
  std::vector<Control> out;
  for (const auto& t : th::Tags(html)) {
    if (t.name == "form") {
      out.push_back({{}, "", t.At("data-confirm")});
    } else if (t.name == "input" && !out.empty()) {
      if (t.At("type") == "submit") out.back().button = t.At("value");
      else if (t.Has("name")) out.back().fields[t.At("name")] = t.At("value");
    }
  }
  return out;
}

struct Page {
  pagekit::tk::Result res;
  std::string block, controls;
  bool IsError() const { return res.Title == "Ошибка"; }
  // The control whose button reads button (the first one), or a failure.
  Control Find(const std::string& button) const {
    for (auto& c : Forms(block + controls))
      if (c.button == button) return c;
    ADD_FAILURE() << "no control " << button;
    return {};
  }
  bool Has(const std::string& button) const {
    for (auto& c : Forms(block + controls))
      if (c.button == button) return true;
    return false;
  }
  // The text of every table cell, row by row.
  std::vector<std::vector<std::string>> Cells() const {
    std::vector<std::vector<std::string>> rows;
    size_t at = block.find("<tbody");
    while ((at = block.find("<tr", at)) != std::string::npos) {
      size_t end = block.find("</tr>", at);
      std::vector<std::string> row;
      for (size_t td = block.find("<td", at); td != std::string::npos && td < end; td = block.find("<td", td + 1)) {
        size_t open = block.find('>', td) + 1;
        size_t close = block.find('<', open);
        std::string text = block.substr(open, close - open);
        text.erase(0, text.find_first_not_of(" \n"));
        text.erase(text.find_last_not_of(" \n") + 1);
        row.push_back(text);
      }
      rows.push_back(row);
      at = end;
    }
    return rows;
  }
};

class WebPages : public boxes::test::BoxSuite {};

struct Env : testutil::AdminEnv {
  std::string dom;
  explicit Env(std::shared_ptr<testutil::TestDb> t) : AdminEnv(t) {
    dom = NewDomain();
    // The domain's users come from the same user database as d.org's.
    auto st = orvofuncs::SetUserDBProvider(ctx, {.Name = "groupsUserDB", .MailDomain = dom, .PluginName = "groupsUserDB",
                                                 .PluginDesc = "groupsUserDB", .SourceID = "s-" + dom});
    EXPECT_TRUE(st) << Txt(st.error());
  }
  Page Show(const std::string& page, Params values = {}) {
    values.emplace("PluginName", name);
    values.emplace("MailDomain", dom);
    auto r = plugin->Web(ctx, dom, page, values);
    EXPECT_TRUE(r) << Txt(r.error());
    Page out;
    if (!r) return out;
    auto* res = std::any_cast<pagekit::tk::Result>(&*r);
    EXPECT_NE(res, nullptr);
    if (!res) return out;
    out.res = *res;
    out.block = el::Render(res->Block);
    for (const auto& c : res->Controls) out.controls += el::Render(c);
    return out;
  }
  // Posts a control as the browser does.
  Page Post(const Control& c) {
    Params v(c.fields.begin(), c.fields.end());
    std::string page = v["sub_action"];
    v.erase("sub_action");
    v.erase("action");
    return Show(page, v);
  }
  // Makes lp@dom with n messages of size bytes in INBOX.
  std::string Box(const std::string& lp, int n = 0, size_t size = 0) {
    auto f = plugin->GetInbox(ctx, dom, lp);
    EXPECT_TRUE(f) << Txt(f.error());
    for (int i = 0; f && i < n; ++i) {
      std::shared_ptr<orvotypes::MessageReaderWriter> rw(
          helpers::NewBytesReaderWriter(ctx, boxes::test::Message(fmt::format("m{}", i), "", size)));
      auto r = (*f)->AddMsg(ctx, rw, orvotypes::TimePoint(std::chrono::seconds(1700000000)));
      EXPECT_TRUE(r) << Txt(r.error());
    }
    return lp + "@" + dom;
  }
  std::set<std::string> Registered() {
    std::set<std::string> out;
    auto rows = tdb->pool().Query(ctx, "select email from mailboxes where domain = $1", {dom});
    EXPECT_TRUE(rows);
    for (int i = 0; rows && i < rows->Count(); ++i) out.insert(std::string(rows->Text(i, 0)));
    return out;
  }
  // Whether a table of the mailbox is left; the migration runner's lock table of the CockroachDB
  // flavour stays, as a concurrent first open of the address may hold it.
  bool HasTables(const std::string& email) {
    const std::string prefix = tools::GetPrefix(email);
    return Count("select count(*) from information_schema.tables where table_name like $1 and table_name <> $2",
                 {prefix + "\\_%", prefix + "_schema_migrations_lock"}) > 0;
  }
  void SetDefaultQuota(int64_t mb) {
    auto st = settingsDb->SetInt(ctx, settings::Key(plugin->Pools()->SettingsRoot(), dom, "DefaultUserQuota"), mb);
    EXPECT_TRUE(st);
  }
};

TEST_F(WebPages, StartPageAndUnknownPage) {
  Env env(db());
  auto main = env.Show("main");
  EXPECT_EQ(main.res.Title, "Панель управления почтовым хранилищем");
  EXPECT_EQ(main.res.BackAction, nullptr);
  EXPECT_TRUE(main.res.Controls.empty());
  auto c = main.Find("Почтовые ящики");
  EXPECT_EQ(c.fields, (std::map<std::string, std::string>{{"action", "mailstor_ctl"},
                                                          {"sub_action", "mailboxes"},
                                                          {"PluginName", env.name},
                                                          {"MailDomain", env.dom},
                                                          {"page", "1"}}));
  auto unknown = env.plugin->Web(env.ctx, env.dom, "no_such_page", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), orvoerrors::ErrDoActionNotFound()));
  EXPECT_TRUE(env.plugin->WebExists(env.ctx));
}

// The cells of a row: counts, sizes, the quota of the user database or the domain's default, and the share.
TEST_F(WebPages, RowsShowUseAndQuota) {
  Env env(db());
  env.SetDefaultQuota(1);
  const std::string big = env.Box("big", 2, 300000);  // about 0.57 MB of a 1 MB default quota
  const std::string known = env.Box("known", 1);
  env.groups->known.insert(known);  // the user database gives it a quota of 0 MB
  const std::string empty = env.Box("empty");
  auto page = env.Show("mailboxes");
  ASSERT_FALSE(page.IsError());
  EXPECT_EQ(page.res.Title, "Почтовые ящики домена " + env.dom);
  auto cells = page.Cells();
  ASSERT_EQ(cells.size(), 3u);
  // In address order.
  EXPECT_EQ(cells[0][0], big);
  EXPECT_EQ(cells[0][1], "2");
  EXPECT_EQ(cells[0][3], "1 MB");
  const int64_t used = env.Count("select coalesce(sum(size), 0) from " +
                                 ifaces::Table(tools::GetPrefix(big), "message"));
  EXPECT_EQ(cells[0][2], fmt::format("{:.2f} MB", double(used) / 1048576));
  EXPECT_EQ(cells[0][4], fmt::format("{:.0f}%", double(used) / 1048576 * 100));
  EXPECT_EQ(cells[0][5], "0.00 MB");
  EXPECT_EQ(cells[0][6], tools::GetPrefix(big));
  EXPECT_EQ(cells[1], (std::vector<std::string>{empty, "0", "0.00 MB", "1 MB", "0%", "0.00 MB", tools::GetPrefix(empty), ""}));
  EXPECT_EQ(cells[2][3], "0 MB");
  EXPECT_EQ(cells[2][4], "0%");
  EXPECT_NE(page.block.find("Почтовых ящиков в списке: 3"), std::string::npos);
  // The row menu of a mailbox names it, with the list's state.
  auto del = page.Find("Удалить");
  EXPECT_EQ(del.fields["email"], big);
  EXPECT_EQ(del.fields["page"], "1");
  EXPECT_EQ(del.fields["sub_action"], "delete_mailbox");
  EXPECT_EQ(del.confirm, "Удалить ящик " + big + "?");
  ASSERT_NE(page.res.BackAction, nullptr);
  EXPECT_EQ(page.res.BackAction->Args,
            (Params{{"sub_action", "main"}, {"PluginName", env.name}, {"MailDomain", env.dom}}));
}

// Page numbers, the pager, the filter and which controls a page offers.
TEST_F(WebPages, PagingFilterAndControls) {
  Env env(db());
  for (int i = 0; i < 20; ++i) env.Box(fmt::format("p{:02}", i));
  env.Box("q20");
  env.Box("x_y");
  env.Box("xay");

  struct Case {
    const char* name;
    Params values;
    size_t rows;
    std::string count;
    bool pager, reset, bulk;
  };
  const std::vector<Case> cases = {
      {"no page: page 1", {}, 20, "Почтовых ящиков в списке: 23", true, false, true},
      {"page 2", {{"page", "2"}}, 3, "Почтовых ящиков в списке: 23", true, false, true},
      {"page 0: all", {{"page", "0"}}, 23, "Почтовых ящиков в списке: 23", true, false, true},
      {"past the last page", {{"page", "9"}}, 0, "Почтовых ящиков в списке: 0", false, false, false},
      {"filter", {{"search", "P0"}}, 10, "Найдено почтовых ящиков: 10", false, true, true},
      {"20 found: one page", {{"search", "p"}}, 20, "Найдено почтовых ящиков: 20", false, true, true},
      // "_" and "%" of a filter are matched as typed.
      {"underscore as typed", {{"search", "x_"}}, 1, "Найдено почтовых ящиков: 1", false, true, true},
      {"percent as typed", {{"search", "%"}}, 0, "Найдено почтовых ящиков: 0", false, true, false},
      {"nothing found", {{"search", kProbe}}, 0, "Найдено почтовых ящиков: 0", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = env.Show("mailboxes", c.values);
    ASSERT_FALSE(page.IsError());
    EXPECT_EQ(page.Cells().size(), c.rows);
    EXPECT_NE(page.block.find(c.count), std::string::npos);
    EXPECT_EQ(page.Has("2"), c.pager);
    EXPECT_EQ(page.Has("Сбросить фильтр"), c.reset);
    for (const char* b : {"Очистить RECOVERY на странице", "Очистить все RECOVERY", "Удалить на странице", "Удалить все"})
      EXPECT_EQ(page.Has(b), c.bulk) << b;
    // The filter's field holds the filter; the form carries no page.
    auto filter = page.Find("Искать");
    EXPECT_EQ(filter.fields.count("page"), 0u);
    EXPECT_EQ(filter.fields["search"], c.values.contains("search") ? c.values.at("search") : "");
    // The probe stays text: no tag of it.
    EXPECT_EQ((page.block + page.controls).find("<img"), std::string::npos);
  }

  // Without "page" the page's own controls carry page 1.
  auto first = env.Show("mailboxes");
  EXPECT_EQ(first.Find("Удалить на странице").fields["page"], "1");
  auto rows = nlohmann::json::parse(first.Find("Удалить на странице").fields["rows"]);
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(first.Find("Удалить все").fields.count("page"), 0u);
  EXPECT_EQ(first.Find("Удалить все").fields["delete"], "all");

  for (const char* bad : {"x", "-1", "1.5", " 2"}) {
    SCOPED_TRACE(bad);
    auto page = env.Show("mailboxes", {{"page", bad}});
    EXPECT_TRUE(page.IsError());
    EXPECT_EQ(page.block.find(bad), std::string::npos);
  }
}

// A mailbox address with markup is shown as text in every cell and field.
TEST_F(WebPages, AddressIsEscaped) {
  Env env(db());
  const std::string box = env.Box(kProbe);
  auto page = env.Show("mailboxes");
  ASSERT_FALSE(page.IsError());
  EXPECT_EQ((page.block + page.controls).find("<img"), std::string::npos);
  EXPECT_EQ(page.Cells().at(0).at(0), el::HtmlEscape(box));
  EXPECT_EQ(page.Find("Экспорт ящика").fields["email"], box);
}

// What each delete covers, one after another over 22 mailboxes; malformed ones delete nothing and give the
// error page.
TEST_F(WebPages, DeleteCoversWhatTheFormNames) {
  using Post = std::function<Params(Env&, const std::vector<std::string>&)>;
  // The control of a list page, as posted.
  auto control = [](Params list, std::string button) -> Post {
    return [=](Env& env, const std::vector<std::string>&) {
      auto c = env.Show("mailboxes", list).Find(button);
      return Params(c.fields.begin(), c.fields.end());
    };
  };
  auto range = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  struct Case {
    const char* name;
    Post post;
    std::vector<int> deleted;
    bool error;
    size_t shownAfter = 0;  // rows of the list shown afterwards
  };
  const std::vector<Case> cases = {
      {"nothing named", [](Env&, auto&) { return Params{}; }, {}, true},
      {"empty address with a page", [](Env&, auto&) { return Params{{"email", ""}, {"page", "1"}}; }, {}, true},
      {"page 0", [](Env&, auto&) { return Params{{"page", "0"}}; }, {}, true},
      {"a bare page number", [](Env&, auto&) { return Params{{"page", "1"}, {"search", "b"}}; }, {}, true},
      {"page rows not a list", [](Env&, auto& b) { return Params{{"delete", "page"}, {"rows", b[0]}}; }, {}, true},
      {"an address with a bad page number", [](Env&, auto& b) { return Params{{"email", b[0]}, {"page", "x"}}; }, {},
       true},
      {"an address not in the domain", [](Env&, auto&) { return Params{{"email", "nobody@nowhere"}}; }, {}, true},
      // Page 2 holds b20 and b21; afterwards page 2 is shown, now empty.
      {"the page shown", control({{"page", "2"}}, "Удалить на странице"), {20, 21}, false, 0},
      {"one row", [](Env&, auto& b) { return Params{{"email", b[3]}, {"page", "1"}}; }, {3}, false, 19},
      {"the page shown under a filter", control({{"search", "b1"}}, "Удалить на странице"), range(10, 20), false, 0},
      {"all, whatever the filter", control({{"search", "b0"}}, "Удалить все"), {0, 1, 2, 4, 5, 6, 7, 8, 9}, false, 0},
  };
  Env env(db());
  std::vector<std::string> boxes;
  for (int i = 0; i < 22; ++i) boxes.push_back(env.Box(fmt::format("b{:02}", i)));
  std::set<std::string> want(boxes.begin(), boxes.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params post = c.post(env, boxes);
    post.erase("action");
    post.erase("sub_action");
    auto page = env.Show("delete_mailbox", post);
    EXPECT_EQ(page.IsError(), c.error);
    for (int i : c.deleted) want.erase(boxes[size_t(i)]);
    EXPECT_EQ(env.Registered(), want);
    for (const auto& b : boxes) EXPECT_EQ(env.HasTables(b), want.contains(b)) << b;
    // Afterwards the same page of the list, with the same filter.
    if (!c.error) {
      EXPECT_EQ(page.res.Title, "Почтовые ящики домена " + env.dom);
      EXPECT_EQ(page.Cells().size(), c.shownAfter);
      EXPECT_EQ(page.Has("Сбросить фильтр"), !post["search"].empty());
    }
  }
}

// A delete reaches only the mailboxes of its own domain, also in a database two domains share.
TEST_F(WebPages, DeleteStaysInItsDomain) {
  Env env(db()), other(db());
  const std::string mine = env.Box("same");
  const std::string foreign = other.Box("same");
  auto page = env.Show("delete_mailbox", {{"email", foreign}, {"page", "1"}});
  EXPECT_TRUE(page.IsError());
  EXPECT_EQ(other.Registered(), std::set<std::string>{foreign});
  auto all = env.Show("delete_mailbox", {{"delete", "all"}});
  EXPECT_FALSE(all.IsError());
  EXPECT_TRUE(env.Registered().empty());
  EXPECT_EQ(other.Registered(), std::set<std::string>{foreign});
  EXPECT_TRUE(other.HasTables(foreign));
  // The address opens again as a new, empty mailbox.
  env.Box("same", 1);
  EXPECT_EQ(env.Show("mailboxes").Cells().at(0).at(1), "1");
}

// Emptying recovery folders: one row's, then all; the other folders keep their messages.
TEST_F(WebPages, ClearRecovery) {
  Env env(db());
  auto& pools = *env.plugin->Pools();
  auto recovery = tools::GetRecoveryName(env.ctx, pools.SettingsRoot(), env.dom);
  ASSERT_TRUE(recovery);
  std::vector<std::string> boxes;
  for (const char* lp : {"r1", "r2", "r3"}) {
    boxes.push_back(env.Box(lp, 1));
    const auto prefix = tools::GetPrefix(boxes.back());
    ASSERT_TRUE(sql::AddFolder(env.ctx, pools, env.dom, prefix, *recovery, true));
    sql::NewMsg m;
    m.body = boxes::test::Message("kept for recovery", "", 2 * 1048576);
    m.size = int64_t(m.body.size());
    m.date = 1700000000;
    auto uid = sql::AddMsg(env.ctx, pools, env.dom, prefix, *recovery, m);
    ASSERT_TRUE(uid) << Txt(uid.error());
  }
  auto recoveryCells = [&] {
    std::vector<std::string> out;
    for (auto& row : env.Show("mailboxes").Cells()) out.push_back(row.at(1) + " " + row.at(5));
    return out;
  };
  EXPECT_EQ(recoveryCells(), (std::vector<std::string>{"1 2.00 MB", "1 2.00 MB", "1 2.00 MB"}));

  EXPECT_TRUE(env.Show("clear_recovery", {{"page", "1"}}).IsError());
  EXPECT_EQ(recoveryCells(), (std::vector<std::string>{"1 2.00 MB", "1 2.00 MB", "1 2.00 MB"}));

  auto list = env.Show("mailboxes");
  Control row;
  for (auto& c : Forms(list.block))
    if (c.button == "Очистить RECOVERY" && c.fields["email"] == boxes[1]) row = c;
  ASSERT_EQ(row.fields["sub_action"], "clear_recovery");
  EXPECT_EQ(row.confirm, "Очистить папку восстановления без возможности восстановления?");
  EXPECT_FALSE(env.Post(row).IsError());
  EXPECT_EQ(recoveryCells(), (std::vector<std::string>{"1 2.00 MB", "1 0.00 MB", "1 2.00 MB"}));

  auto all = env.Post(list.Find("Очистить все RECOVERY"));
  EXPECT_FALSE(all.IsError());
  EXPECT_EQ(recoveryCells(), (std::vector<std::string>{"1 0.00 MB", "1 0.00 MB", "1 0.00 MB"}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::web
