// Tests of the calendar and address-book pages on the real PostgreSQL mail storage, pressing the buttons they render.
#include "ctl_ng/actions/cals/cals.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "cfg/cfg.h"
#include "ctl_ng/actions/books/books.h"
#include "ctl_ng/actions/listpage/testforms.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/fakes/fakes.h"
#include "testing/testctx.h"

namespace orvo::ctl_ng::actions::cals {
namespace {

namespace ms = plugins::actions::mailstorage;
namespace pg = plugins::modules::mailstorage::pgsql2;
namespace tf = listpage::testforms;
namespace th = pagekit::tk::testhtml;
using Strs = std::vector<std::string>;
using Page = pagekit::tk::Result;

// Serves as a name and as a field value. Finding it verbatim in rendered HTML means that it was
// not escaped, while a form field read back must equal it exactly.
constexpr const char* kProbe = "<img src=x onerror=alert(1)>";
const std::string kDomain = pg::testutil::kDomain;
const std::string kOther = pg::testutil::kOther;
// A refused post is recognised by this page title, which the tests compare in place of the
// message.
const std::string kError = "Ошибка";

using Groups = testing::FakeGroupsUserDB;

// The admin (admin = true) or user registry, run as the console's entries run it.
Registry Actions(bool admin) {
  // Wraps each action so that a post passes through Do or UserDo, as in the console, instead of
  // calling the handler directly.
  Registry out;
  for (const auto& [name, fn] : admin ? actions::List() : actions::UserList()) {
    (void)fn;
    // The name and the flag are captured by copy, because the closure outlives the loop that
    // created it.
    out[name] = [name, admin](const Context& ctx, structs::Session& rec, Params p) {
      auto page = admin ? Do(ctx, rec, name, std::move(p)) : UserDo(ctx, rec, name, std::move(p));
      EXPECT_TRUE(page) << name;
      // A failed dispatch yields an empty page instead of dereferencing the missing result, so the
      // test records the failure and runs on.
      return page ? *page : Page{};
    };
  }
  return out;
}

// Built on first use and kept for the whole run, so all tests share one registry for each console.
const Registry& UserActions() {
  static const Registry r = Actions(false);
  return r;
}
const Registry& AdminActions() {
  static const Registry r = Actions(true);
  return r;
}

// The domain is whatever follows the "@". Without one, npos + 1 wraps to 0 and the whole name
// becomes the domain, so callers pass full addresses; the administrator's sessions are filled in
// by hand.
structs::Session UserRec(const std::string& user) {
  structs::Session rec;
  rec.User = user;
  rec.Domain = user.substr(user.find('@') + 1);
  return rec;
}

// d.org and e.org on the test database with empty calendar and book tables;
// alice and bob of d.org, bob in the group "team", carol of e.org.
struct Env : pg::testutil::TwoDomainEnv {
  std::shared_ptr<Groups> userdb = std::make_shared<Groups>("groupsUserDB");
  std::shared_ptr<Groups> userdb2 = std::make_shared<Groups>("groupsUserDB2");
  // These must stand before the posters: members are initialised in the order of declaration, and
  // each poster's session is made from one of these addresses.
  const std::string alice = User(), bob = User(), carol = User(kOther);
  tf::Poster asAlice{UserActions(), ctx, UserRec(alice)};
  tf::Poster asBob{UserActions(), ctx, UserRec(bob)};
  tf::Poster asCarol{UserActions(), ctx, UserRec(carol)};

  explicit Env(std::shared_ptr<pg::testutil::TestDb> t) : TwoDomainEnv(t) {
    // Each access table is emptied before the table its grants refer to, so that no grant is left
    // naming a row already deleted.
    for (const char* table : {"cals_calendars_access", "cals_calendars", "books_books_access", "books_books"})
      Exec(fmt::format("delete from {}", table));
    // Just "team" has a member. "staff" gives the access pages a second ordinary group, and the
    // third group shows whether group names are escaped.
    userdb->groups = {{"team", "", {bob}}, {"staff", "", {}}, {kProbe, "", {}}};
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB", orvotypes::kUserDB, userdb));
    // The group menu must still offer "team" once, which AccessListsGrantChangeAndRevoke checks.
    userdb2->groups = Groups::Named({"team"});  // a second source naming a group again
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB2", orvotypes::kUserDB, userdb2));
    auto tree = ctx_funcs::GetCtxParams(ctx);
    // These defaults differ from the week counts 1 and 2 that Cal stores, so a form filled from
    // the settings cannot be mistaken for one filled from such a calendar.
    tree->Cals->AllowFreebusy->MustSet(ctx, true);
    tree->Cals->ShowFromNWeeks->MustSet(ctx, 2);
    tree->Cals->ShowToNWeeks->MustSet(ctx, 52);
  }
  // Adds a calendar through the facade, without the pages, so that a test can prepare data for any
  // owner.
  int64_t Cal(const std::string& owner, const std::string& name) {
    const std::string domain = owner.substr(owner.find('@') + 1);
    EXPECT_TRUE(ms::AddUserCalendar(ctx, domain, owner, name, 1, 2, true, "#112233"));
    // The highest id is that of the calendar just added, as long as ids grow and nothing else
    // inserts meanwhile.
    return Count("select max(id) from cals_calendars");
  }
  int64_t Book(const std::string& owner, const std::string& name) {
    const std::string domain = owner.substr(owner.find('@') + 1);
    EXPECT_TRUE(ms::AddUserBook(ctx, domain, owner, name));
    return Count("select max(id) from books_books");
  }
  // Every stored row of the four tables, to see that nothing changed.
  std::string State() {
    std::string out;
    // Rows are sorted by their own text, so equal contents give equal strings in whatever order
    // the database returns them. An empty table gives an empty line instead of null.
    for (const char* table : {"cals_calendars", "cals_calendars_access", "books_books", "books_books_access"})
      out += tdb->One(fmt::format("select coalesce(string_agg(t::text, ';' order by t::text), '') from {} t", table)) +
             "\n";
    return out;
  }
  // One entry per calendar in the order of ids: name, both week counts, the flag and the colour,
  // such as "Work 0 -3 true #A0b1c2". With no calendars the result is the empty string.
  std::string CalState() {
    return tdb->One(
        "select coalesce(string_agg(name || ' ' || show_from_n_weeks || ' ' || show_to_n_weeks || ' ' || "
        "allow_freebusy || ' ' || color, ';' order by id), '') from cals_calendars");
  }
};

class CalPages : public pg::boxes::test::BoxSuite {};

// Buttons can stand in the content or in the controls, so helpers that look for a form search
// both.
std::string Html(const Page& p) { return tf::Content(p) + tf::Controls(p); }
// Reads the names from the properties form each row carries. It therefore suits the owner's lists;
// the shared list is counted by its table rows instead.
Strs Rows(const Page& p, const std::string& field = "cal_name") {
  return tf::Posted(p, field == "cal_name" ? "cals_update_calendar_page" : "books_update_book_page", field);
}
// Returns the trimmed text from the first "<p>" up to the next tag, which on these pages is the
// count line, or an empty string when the page has no paragraph.
std::string Para(const Page& p) {
  const std::string html = tf::Content(p);
  auto at = html.find("<p>");
  if (at == std::string::npos) return "";
  at += 3;
  return orvosettings::text::TrimSpace(html.substr(at, html.find('<', at) - at));
}
// The content forms that post action, each as its posted fields.
std::vector<Params> FormsOf(const Page& p, const std::string& action) {
  std::vector<Params> out;
  for (const auto& f : tf::Forms(Html(p)))
    if (tools::Param(f.fields, "action") == action) out.push_back(f.fields);
  return out;
}
// The field values of a page's form pressed on submit, with typed values.
Params Filled(const Page& p, const std::string& submit, const Params& typed) {
  // Starting from the rendered form keeps its hidden fields in the post, as a browser would. An
  // empty result means that the button is missing, and the check names it.
  Params form = tf::Press(Html(p), submit);
  EXPECT_FALSE(form.empty()) << "no button " << submit;
  // Typed values replace the rendered ones and also add fields that the form did not have.
  for (const auto& [k, v] : typed) form[k] = v;
  return form;
}

TEST_F(CalPages, EntryPagesOfBothConsoles) {
  Env env(db());
  // The administrator's session starts without a domain; where one is needed, it comes with the
  // post.
  tf::Poster admin{AdminActions(), env.ctx, structs::Session{}};
  admin.rec.User = "admin";
  admin.rec.IsAdmin = true;
  struct Case {
    tf::Poster* who;
    std::string action, title;
    Strs buttons;
  } cases[] = {
      {&admin, "calendars", "Календари", {"Общие настройки", "Общие календари"}},
      {&env.asAlice, "calendars", "Календари", {"Мои календари", "Доступные мне"}},
      {&admin, "books", "Адресные книги", {"Общие адресные книги"}},
      {&env.asAlice, "books", "Адресные книги", {"Мои адресные книги", "Доступные мне"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.who->rec.User + " " + c.action);
    auto page = c.who->Post(c.action, {});
    EXPECT_EQ(page.Title, c.title);
    Strs buttons;
    for (const auto& f : tf::Forms(tf::Content(page))) {
      buttons.push_back(f.button);
      // Every button reaches a page of the same console.
      EXPECT_TRUE(c.who->reg.count(f.fields.at("action"))) << f.fields.at("action");
    }
    // The order counts as well as the names, because the vectors are compared element by element.
    EXPECT_EQ(buttons, c.buttons);
  }
  // The settings and domain pages are the administrator's only.
  for (const char* name : {"cals_settings", "cals_settings_update", "cals_domains"})
    EXPECT_FALSE(actions::UserList().count(name)) << name;
  EXPECT_FALSE(actions::List().count("cals_shared_list"));
  // The domain choice offers the storage domains and posts the list.
  auto domains = admin.Post("cals_domains", {});
  Params next = tf::Press(tf::Content(domains), "Далее");
  EXPECT_EQ(next["action"], "cals_my_list");
  // Stands in for the user's choice in the domain menu. The title checked next is the
  // administrator's, where a user would get "Мои календари".
  next["mail_domain"] = kDomain;
  EXPECT_EQ(admin.Post(next).Title, "Общие календари");
}

TEST_F(CalPages, CalendarIsCreatedEditedAndCheckedBeforeAnyWrite) {
  Env env(db());
  auto list = env.asAlice.Post("cals_my_list", {});
  EXPECT_EQ(list.Title, "Мои календари");
  EXPECT_EQ(Para(list), "Календарей в списке: 0");
  // The create form carries the typed name to the add form, which shows the defaults.
  auto add = env.asAlice.Post(Filled(list, "Создать", {{"cal_name", kProbe}}));
  EXPECT_EQ(add.Title, "Добавить календарь");
  Params form = tf::Press(tf::Content(add), "Добавить");
  EXPECT_EQ(form["cal_name"], kProbe);
  // The values 2 and 52 are the settings made by Env, which shows that the form was filled from
  // them.
  EXPECT_EQ(form["ShowFromNWeeks"], "2");
  EXPECT_EQ(form["ShowToNWeeks"], "52");
  EXPECT_EQ(form["cal_color"], "#007bff");
  EXPECT_EQ(tf::Content(add).find(kProbe), std::string::npos) << "name not escaped";

  // Each case spoils one field of an otherwise valid form, so that field alone explains the
  // refusal. The long number has 22 digits, while the largest 64-bit value has 19; "#12345" is one
  // digit short.
  struct Bad {
    std::string field, value;
  } refused[] = {{"ShowFromNWeeks", "x"}, {"ShowToNWeeks", "9999999999999999999999"}, {"cal_color", kProbe},
                 {"cal_color", "#12345"}};
  for (const auto& b : refused) {
    SCOPED_TRACE(b.field + "=" + b.value);
    Params f = form;
    f[b.field] = b.value;
    EXPECT_EQ(env.asAlice.Post(f).Title, kError);
    // No calendar exists yet, so an empty state proves that the refused post added none.
    EXPECT_EQ(env.CalState(), "");
  }
  form["AllowFreebusy"] = "off";
  form["ShowFromNWeeks"] = "";  // an emptied week field adds 0
  list = env.asAlice.Post(form);
  // The emptied field became 0, 52 is the untouched default, and "off" was stored as false.
  EXPECT_EQ(env.CalState(), fmt::format("{} 0 52 false #007bff", kProbe));
  EXPECT_EQ(Rows(list), (Strs{kProbe}));
  EXPECT_EQ(tf::Content(list).find(kProbe), std::string::npos) << "name not escaped";

  // The properties form shows the stored values; a save checks every field first.
  auto props = env.asAlice.Press(list, "Свойства");
  EXPECT_EQ(props.Title, fmt::format("Настройки календаря \"{}\"", kProbe));
  Params save = tf::Press(tf::Content(props), "Сохранить");
  EXPECT_EQ(save["cal_name"], kProbe);
  EXPECT_EQ(save["AllowFreebusy"], "off");
  // An empty week count, accepted a moment ago for a new calendar, is refused on a save.
  for (const char* empty : {"ShowFromNWeeks", "ShowToNWeeks", "cal_color"}) {
    Params f = save;
    // The new name is valid, so a partial write would show up as a changed name in the state.
    f["cal_name"] = "renamed";
    f[empty] = "";
    EXPECT_EQ(env.asAlice.Post(f).Title, kError) << empty;
    EXPECT_EQ(env.CalState(), fmt::format("{} 0 52 false #007bff", kProbe));
  }
  save["cal_name"] = "Work";
  // A negative count is still a whole number and is stored as it stands; the colour below keeps
  // its mixed case.
  save["ShowToNWeeks"] = "-3";
  save["AllowFreebusy"] = "on";
  save["cal_color"] = "#A0b1c2";
  EXPECT_EQ(Rows(env.asAlice.Post(save)), (Strs{"Work"}));
  EXPECT_EQ(env.CalState(), "Work 0 -3 true #A0b1c2");
  // The owner's grant came with the calendar.
  EXPECT_EQ(env.tdb->One("select permissions from cals_calendars_access where access_to = $1", {env.alice}), "all");
}

TEST_F(CalPages, PagesFiltersAndDeletesOnlyTheRowsShown) {
  Env env(db());
  // With "Other" this makes 22 calendars. At 20 rows a page, the first page is full and the second
  // holds two.
  for (int i = 1; i <= 21; ++i) env.Cal(env.alice, fmt::format("cal {:02}", i));
  env.Cal(env.alice, "Other");
  const int64_t bobs = env.Cal(env.bob, "bob's");
  // The page past the end keeps the total but shows no rows and no delete buttons. The search
  // ignores case, so "OTH" finds "Other"; a single page of results has no pager, and the button
  // that resets the filter appears.
  struct Case {
    Params form;
    std::string count;
    size_t rows;
    Strs pager;
    Strs controls;
  } cases[] = {
      {{}, "Календарей в списке: 22", 20, {"1", "2"}, {"Создать", "Искать", "Удалить на странице", "Удалить все", "Назад"}},
      {{{"page", "2"}}, "Календарей в списке: 22", 2, {"1", "2"}, {"Создать", "Искать", "Удалить на странице", "Удалить все", "Назад"}},
      {{{"page", "3"}}, "Календарей в списке: 22", 0, {"1", "2"}, {"Создать", "Искать", "Назад"}},
      {{{"search", "OTH"}}, "Найдено календарей: 1", 1, {}, {"Создать", "Искать", "Сбросить фильтр", "Удалить на странице", "Удалить все", "Назад"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count + " " + (c.form.empty() ? "" : c.form.begin()->second));
    auto page = env.asAlice.Post("cals_my_list", c.form);
    EXPECT_EQ(Para(page), c.count);
    EXPECT_EQ(Rows(page).size(), c.rows);
    EXPECT_EQ(tf::Posted(page, "cals_my_list", "page"), c.pager);
    EXPECT_EQ(tf::ControlButtons(page), c.controls);
  }
  // A page that is not a number is refused, unlike one past the end.
  EXPECT_EQ(env.asAlice.Post("cals_my_list", {{"page", "x"}}).Title, kError);

  // "Удалить на странице" on page 2 removes the two rows shown even when more
  // calendars have come since: the page posts its rows, not a page number.
  auto page2 = env.asAlice.Post("cals_my_list", {{"page", "2"}});
  // The names are taken before another calendar is added, because these two are the ones the
  // button must remove.
  const Strs shown = Rows(page2);
  env.Cal(env.alice, "aaa new");
  auto after = env.asAlice.Press(page2, "Удалить на странице");
  // 22 calendars and the new one make 23, less the two rows shown leaves 21.
  EXPECT_EQ(Para(after), "Календарей в списке: 21");
  for (const auto& name : shown)
    EXPECT_EQ(env.Count("select count(*) from cals_calendars where name = $1", {name}), 0) << name;

  // Posts that name nothing to delete, or a bad id, delete nothing.
  const std::string before = env.State();
  // The posts cover a page with no delete order, ids that are text, zero or SQL, row lists that
  // are not arrays or hold no real id, a bad page together with "all", and bob's calendar named
  // both ways.
  for (const Params& p : {Params{}, Params{{"page", "0"}}, Params{{"cal_id", "abc"}}, Params{{"cal_id", "0"}},
                          Params{{"cal_id", "1 or 1=1"}}, Params{{"delete", "page"}, {"rows", "[0]"}},
                          Params{{"delete", "page"}, {"rows", "7"}}, Params{{"page", "x"}, {"delete", "all"}},
                          Params{{"delete", "page"}, {"rows", fmt::format("[{}]", bobs)}},
                          Params{{"cal_id", std::to_string(bobs)}}}) {
    env.asAlice.Post("cals_delete_calendar", p);
    // Just the stored state is compared here, not the title of the answer.
    EXPECT_EQ(env.State(), before) << p.size();
  }
  // A row's "Удалить" removes that calendar with its grants and keeps the page.
  auto page1 = env.asAlice.Post("cals_my_list", {{"search", "cal"}});
  Params one = tf::Press(Html(page1), "Удалить");
  const std::string id = one["cal_id"];
  // The extra grant gives the calendar a second access row beside the owner's, so the check below
  // shows that the deletion clears both.
  ASSERT_TRUE(env.asAlice.Post("cals_add_email_access", {{"cal_id", id}, {"access_to", env.bob}, {"permissions", "read"}}).Title != kError);
  auto kept = env.asAlice.Post(one);
  // Deleting the two rows of page 2 took one of the 21 "cal" names along with "Other". That left
  // 20, and this deletion leaves 19.
  EXPECT_EQ(Para(kept), "Найдено календарей: 19");
  EXPECT_EQ(env.Count("select count(*) from cals_calendars_access where cal_id = $1", {int64_t{std::stoll(id)}}), 0);
  // "Удалить все" removes every calendar of alice, filtered or not, and none of bob's.
  auto none = env.asAlice.Press(kept, "Удалить все");
  EXPECT_EQ(Para(none), "Календарей в списке: 0");
  // The single calendar left is bob's.
  EXPECT_EQ(env.Count("select count(*) from cals_calendars"), 1);
}

// Every action that takes an id refuses a user without rights, an object of
// another domain and a forged id, and changes nothing.
TEST_F(CalPages, EveryIdActionChecksTheRightsFirst) {
  Env env(db());
  const std::string aliceCal = std::to_string(env.Cal(env.alice, "alice cal"));
  const std::string aliceBook = std::to_string(env.Book(env.alice, "alice book"));
  const std::string carolCal = std::to_string(env.Cal(env.carol, "carol cal"));
  const std::string carolBook = std::to_string(env.Book(env.carol, "carol book"));
  // bob reads alice's calendar and book through his group.
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, std::stoll(aliceCal), "team", "read", true));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, std::stoll(aliceBook), "team", "read", true));

  struct Action {
    std::string name;
    bool change;  // refused to a reader too
  };
  const std::vector<Action> calActions = {
      {"cals_update_calendar_page", true}, {"cals_update_calendar", true},     {"cals_delete_calendar", true},
      {"cals_edit_access", false},         {"cals_email_access", false},       {"cals_group_access", false},
      {"cals_add_email_access_menu", true}, {"cals_add_group_access_menu", true}, {"cals_add_email_access", true},
      {"cals_add_group_access", true},     {"cals_update_email_access_perm", true},
      {"cals_update_group_access_perm", true}, {"cals_delete_email_access", true},
      {"cals_delete_group_access", true}};
  std::vector<Action> bookActions;
  // Derives the book actions from the calendar ones: "cals_update_calendar_page" loses its first
  // four letters, becomes "books_update_calendar_page" and then "books_update_book_page". Names
  // with "access" change just their prefix.
  for (const auto& a : calActions) {
    std::string n = "books" + a.name.substr(4);
    for (auto [from, to] : {std::pair{"calendar_page", "book_page"}, std::pair{"calendar", "book"}})
      if (auto at = n.find(from); at != std::string::npos && n.find("access") == std::string::npos)
        n.replace(at, std::string(from).size(), to);
    bookActions.push_back({n, a.change});
  }
  // The fields a real post of each action carries besides the id.
  const Params extra{{"access_to", "staff"}, {"permissions", "all"}, {"cal_name", "x"}, {"name", "x"},
                     {"ShowFromNWeeks", "1"}, {"ShowToNWeeks", "1"}, {"cal_color", "#000000"}, {"AllowFreebusy", "on"}};
  struct Who {
    std::string what;
    tf::Poster* poster;
    std::string calId, bookId;
    bool reader;  // holds "read"
  } cases[] = {
      {"bob, a reader", &env.asBob, aliceCal, aliceBook, true},
      {"carol, another domain's owner", &env.asCarol, aliceCal, aliceBook, false},
      {"alice naming e.org's ids", &env.asAlice, carolCal, carolBook, false},
      {"a forged id", &env.asAlice, "abc", "abc", false},
      {"a negative id", &env.asAlice, "-1", "-1", false},
      {"an id past the last", &env.asAlice, "999999999", "999999999", false},
  };
  // Each case runs against every action of both kinds. The ids are either real ones the poster has
  // no right to change or ones that name nothing.
  for (const auto& c : cases) {
    for (const std::vector<Action>* list : std::vector<const std::vector<Action>*>{&calActions, &bookActions}) {
      for (const auto& a : *list) {
        // A reader may open the pages that change nothing, so those are left out for bob; for the
        // other cases they must be refused too.
        if (c.reader && !a.change) continue;
        SCOPED_TRACE(c.what + ": " + a.name);
        Params p = extra;
        // The list being walked decides the name of the id field and which of the two ids is sent.
        p[list == &calActions ? "cal_id" : "book_id"] = list == &calActions ? c.calId : c.bookId;
        // Taken anew for each action, so that a change is blamed on the action that made it.
        const std::string before = env.State();
        EXPECT_EQ(c.poster->Post(a.name, p).Title, kError);
        EXPECT_EQ(env.State(), before);
      }
    }
  }
  // A reader sees the access lists; an owner gets every page.
  EXPECT_EQ(env.asBob.Post("cals_email_access", {{"cal_id", aliceCal}}).Title,
            "Список доступа для адресов email к календарю \"alice cal\"");
  // The order of calActions matters in this loop: the grants for "staff" are added before they are
  // changed and removed. Deletion of the calendar is skipped, as it would leave the later actions
  // nothing to work on.
  for (const auto& a : calActions) {
    if (a.name.find("delete_calendar") != std::string::npos) continue;
    Params p = extra;
    p["cal_id"] = aliceCal;
    EXPECT_NE(env.asAlice.Post(a.name, p).Title, kError) << a.name;
  }
}

TEST_F(CalPages, AccessListsGrantChangeAndRevoke) {
  Env env(db());
  const int64_t id = env.Cal(env.alice, kProbe);
  const std::string cal = std::to_string(id);
  auto list = env.asAlice.Post("cals_my_list", {});
  auto entry = env.asAlice.Press(list, "Редактировать доступ");
  EXPECT_EQ(entry.Title, fmt::format("Редактирование доступа к календарю \"{}\"", kProbe));
  auto emails = env.asAlice.Press(entry, "Доступ для пользователей");
  EXPECT_EQ(Para(emails), "Адресов email в списке: 0");  // the owner's grant is never listed

  // Add bob: the add page offers the two permissions, "Полный" first.
  auto menu = env.asAlice.Post(Filled(emails, "Добавить", {{"access_to", env.bob}}));
  EXPECT_EQ(menu.Title, "Добавить email");
  Strs options;
  for (const auto& t : th::Tags(tf::Content(menu)))
    if (t.name == "option") options.push_back(t.At("value"));
  EXPECT_EQ(options, (Strs{"all", "read"}));
  Params add = Filled(menu, "Добавить", {{"permissions", "read"}});
  // An unknown word, an empty value and the wrong letter case are all refused: the permission must
  // match exactly.
  for (const std::string bad : {"owner", "", "ALL"}) {
    Params f = add;
    f["permissions"] = bad;
    EXPECT_EQ(env.asAlice.Post(f).Title, kError) << bad;
  }
  // The single row is the owner's own grant.
  EXPECT_EQ(env.Count("select count(*) from cals_calendars_access where cal_id = $1", {id}), 1);
  emails = env.asAlice.Post(add);
  EXPECT_EQ(Para(emails), "Адресов email в списке: 1");
  EXPECT_EQ(env.tdb->One("select permissions from cals_calendars_access where access_to = $1", {env.bob}), "read");
  // The row's select posts the change at once.
  auto perm = FormsOf(emails, "cals_update_email_access_perm");
  ASSERT_EQ(perm.size(), 1u);
  // This sets what the user would choose in the select; the remaining fields are posted as
  // rendered.
  perm[0]["permissions"] = "all";
  env.asAlice.Post(perm[0]);
  EXPECT_EQ(env.tdb->One("select permissions from cals_calendars_access where access_to = $1", {env.bob}), "all");

  // The owner's own grant is neither downgraded nor removed.
  const std::string before = env.State();
  // In the last post bob's grant could be removed on its own, but the owner's address in the same
  // list makes the whole post fail, so bob's grant stays as well.
  for (const Params& p :
       {Params{{"action", "cals_update_email_access_perm"}, {"access_to", env.alice}, {"permissions", "read"}},
        Params{{"action", "cals_delete_email_access"}, {"access_to", env.alice}},
        Params{{"action", "cals_delete_email_access"}, {"delete", "page"},
               {"rows", nlohmann::json::array({env.bob, env.alice}).dump()}}}) {
    Params f = p;
    f["cal_id"] = cal;
    EXPECT_EQ(env.asAlice.Post(f).Title, kError) << p.at("action");
    EXPECT_EQ(env.State(), before);
  }
  // An added address equal to the owner's changes nothing either.
  EXPECT_EQ(env.asAlice.Post("cals_add_email_access", {{"cal_id", cal}, {"access_to", env.alice}, {"permissions", "read"}}).Title, kError);
  EXPECT_EQ(env.State(), before);

  // Groups: only the domain's groups not on the page are offered, escaped.
  auto groups = env.asAlice.Press(entry, "Доступ для групп");
  EXPECT_EQ(Para(groups), "Групп в списке: 0");
  Strs offered;
  for (const auto& t : th::Tags(tf::Controls(groups)))
    if (t.name == "option") offered.push_back(t.At("value"));
  // The menu is sorted by bytes, so "<" comes before the letters. "team" appears once although
  // both user databases name it.
  EXPECT_EQ(offered, (Strs{kProbe, "staff", "team"}));
  EXPECT_EQ(Html(groups).find(kProbe), std::string::npos) << "group name not escaped";
  // A group the domain lacks is refused.
  EXPECT_EQ(env.asAlice.Post("cals_add_group_access", {{"cal_id", cal}, {"access_to", "nobody"}, {"permissions", "all"}}).Title, kError);
  for (const char* g : {"team", "staff"})
    groups = env.asAlice.Post("cals_add_group_access", {{"cal_id", cal}, {"access_to", g}, {"permissions", "all"}});
  EXPECT_EQ(Para(groups), "Групп в списке: 2");
  offered.clear();
  for (const auto& t : th::Tags(tf::Controls(groups)))
    if (t.name == "option") offered.push_back(t.At("value"));
  // Groups that already have a grant leave the menu, so one of the three remains.
  EXPECT_EQ(offered, (Strs{kProbe}));
  // bob reaches the calendar twice; his list names it once with the better permission.
  auto shared = env.asBob.Post("cals_shared_list", {});
  EXPECT_EQ(shared.Title, "Доступные мне");
  EXPECT_EQ(Para(shared), "Календарей в списке: 1");
  const std::string sharedHtml = tf::Content(shared);
  EXPECT_NE(sharedHtml.find(env.alice), std::string::npos);
  EXPECT_NE(sharedHtml.find("Полный"), std::string::npos);
  EXPECT_EQ(sharedHtml.find(kProbe), std::string::npos) << "name not escaped";

  // "Удалить на странице" of the group list removes the groups shown; a
  // group added meanwhile stays. "Удалить все" of the e-mail list removes
  // bob and leaves the owner.
  auto pageOfTwo = env.asAlice.Post("cals_group_access", {{"cal_id", cal}});
  env.asAlice.Post("cals_add_group_access", {{"cal_id", cal}, {"access_to", kProbe}, {"permissions", "read"}});
  EXPECT_EQ(Para(env.asAlice.Press(pageOfTwo, "Удалить на странице")), "Групп в списке: 1");
  EXPECT_EQ(env.tdb->One("select string_agg(access_to, ',') from cals_calendars_access where is_group and cal_id = $1", {id}),
            kProbe);
  env.asAlice.Press(env.asAlice.Post("cals_email_access", {{"cal_id", cal}}), "Удалить все");
  EXPECT_EQ(env.tdb->One("select string_agg(access_to || ':' || permissions, ',') from cals_calendars_access "
                         "where not is_group and cal_id = $1", {id}),
            env.alice + ":all");
  // Both ways bob reached the calendar are closed: his own grant went with "Удалить все" and that
  // of "team" with the group page. The group still granted has no members.
  EXPECT_EQ(Para(env.asBob.Post("cals_shared_list", {})), "Календарей в списке: 0");
}

TEST_F(CalPages, AddressBooksListRenameAndShare) {
  Env env(db());
  auto list = env.asAlice.Post("books_my_list", {});
  EXPECT_EQ(list.Title, "Мои адресные книги");
  // The create form adds the book at once.
  list = env.asAlice.Post(Filled(list, "Создать", {{"book_name", kProbe}}));
  EXPECT_EQ(Rows(list, "book_name"), (Strs{kProbe}));
  EXPECT_EQ(tf::Content(list).find(kProbe), std::string::npos) << "name not escaped";
  auto props = env.asAlice.Press(list, "Свойства");
  EXPECT_EQ(props.Title, fmt::format("Настройки адресной книги \"{}\"", kProbe));
  Params save = tf::Press(tf::Content(props), "Сохранить");
  // The properties form calls the field "name", while the rows of the list carry it as
  // "book_name".
  EXPECT_EQ(save["name"], kProbe);
  save["name"] = "Contacts";
  EXPECT_EQ(Rows(env.asAlice.Post(save), "book_name"), (Strs{"Contacts"}));
  const std::string book = std::to_string(env.Count("select max(id) from books_books"));
  // The grant goes to the group, so bob holds the book without being named himself.
  env.asAlice.Post("books_add_group_access", {{"book_id", book}, {"access_to", "team"}, {"permissions", "all"}});
  auto shared = env.asBob.Post("books_shared_list", {});
  EXPECT_EQ(Para(shared), "Адресных книг в списке: 1");
  EXPECT_NE(tf::Content(shared).find("Contacts"), std::string::npos);
  // bob holds "all" through his group: he may change the book's grants but
  // not the owner's, nor rename or delete the book.
  EXPECT_NE(env.asBob.Post("books_add_email_access", {{"book_id", book}, {"access_to", "x@" + kDomain}, {"permissions", "read"}}).Title, kError);
  EXPECT_EQ(env.asBob.Post("books_delete_email_access", {{"book_id", book}, {"access_to", env.alice}}).Title, kError);
  EXPECT_EQ(env.asBob.Post("books_update_book", {{"book_id", book}, {"name", "taken"}}).Title, kError);
  EXPECT_EQ(env.asBob.Post("books_delete_book", {{"book_id", book}}).Title, kError);
  // The refused rename and deletion must both have left the book in place, and the owner's grant
  // must have survived the attempt to remove it.
  EXPECT_EQ(env.tdb->One("select name from books_books where id = $1", {int64_t{std::stoll(book)}}), "Contacts");
  EXPECT_EQ(env.tdb->One("select permissions from books_books_access where access_to = $1", {env.alice}), "all");
}

// The administrator's calendars are those of "admin" in the posted domain:
// apart from every user's, shared like a user's, and paged in the shared list.
TEST_F(CalPages, AdministratorsCalendarsAndTheSharedListPages) {
  Env env(db());
  tf::Poster admin{AdminActions(), env.ctx, structs::Session{}};
  admin.rec.User = "admin";
  admin.rec.IsAdmin = true;
  // A user's calendar in the same domain, which must not turn up among the administrator's.
  env.Cal(env.alice, "alice own");
  // Posted without the form and without the flag, whose absence counts as "off"; the domain comes
  // with the fields.
  auto list = admin.Post("cals_add_calendar", {{"mail_domain", kDomain}, {"cal_name", "Shared plan"},
                                               {"ShowFromNWeeks", "1"}, {"ShowToNWeeks", "1"}, {"cal_color", "#000000"}});
  EXPECT_EQ(list.Title, "Общие календари");
  EXPECT_EQ(Rows(list), (Strs{"Shared plan"}));
  // The same administrator has a separate list in each domain, so the other one is still empty.
  EXPECT_EQ(Rows(admin.Post("cals_my_list", {{"mail_domain", kOther}})), Strs{});
  EXPECT_EQ(Rows(env.asAlice.Post("cals_my_list", {})), (Strs{"alice own"}));
  // The administrator's forms post to "/ctl", a user's to "/user_ctl".
  EXPECT_NE(tf::Content(list).find("action=\"/ctl\""), std::string::npos);
  EXPECT_EQ(tf::Content(env.asAlice.Post("cals_my_list", {})).find("action=\"/ctl\""), std::string::npos);
  const std::string id = tf::Press(Html(list), "Свойства")["cal_id"];
  admin.Post("cals_add_group_access", {{"mail_domain", kDomain}, {"cal_id", id}, {"access_to", "team"}, {"permissions", "read"}});
  // alice is not in "team"; bob is and finds it with its owner.
  EXPECT_EQ(Para(env.asAlice.Post("cals_shared_list", {})), "Календарей в списке: 1");  // her own
  auto shared = env.asBob.Post("cals_shared_list", {});
  EXPECT_EQ(Para(shared), "Календарей в списке: 1");
  // The line breaks tie the match to a cell holding just this word, so "admin" inside other text
  // does not count.
  EXPECT_NE(tf::Content(shared).find("\nadmin\n"), std::string::npos) << tf::Content(shared);
  EXPECT_NE(tf::Content(shared).find("Только чтение"), std::string::npos);

  // These 20 and the one shared through "team" give bob 21 calendars, so the second page holds
  // one.
  for (int i = 1; i <= 20; ++i) {
    const int64_t c = env.Cal(env.alice, fmt::format("team {:02}", i));
    // Written through the facade, because the pages refuse a permission other than the two they
    // offer. Even numbers get the value "odd".
    ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, c, env.bob, i % 2 ? "all" : "odd", false));
  }
  // The search "TEAM 1" ignores case and matches "team 10" to "team 19", ten names; "team 01" has
  // a 0 after the space and is not found. Ten rows fit on one page, so there is no pager.
  struct Case {
    Params form;
    std::string count;
    size_t rows;
    Strs pager;
  } cases[] = {
      {{}, "Календарей в списке: 21", 20, {"1", "2"}},
      {{{"page", "2"}}, "Календарей в списке: 21", 1, {"1", "2"}},
      {{{"page", "3"}}, "Календарей в списке: 21", 0, {"1", "2"}},
      {{{"search", "TEAM 1"}}, "Найдено календарей: 10", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count + " " + (c.form.empty() ? "" : c.form.begin()->second));
    auto page = env.asBob.Post("cals_shared_list", c.form);
    EXPECT_EQ(Para(page), c.count);
    const std::string html = tf::Content(page);
    size_t rows = 0;
    for (auto at = html.find("<tr"); at != std::string::npos; at = html.find("<tr", at + 1)) ++rows;
    // A page without rows has no table at all, hence the guard against subtracting the head row
    // from zero.
    EXPECT_EQ(rows ? rows - 1 : 0, c.rows);  // less the head row
    EXPECT_EQ(tf::Posted(page, "cals_shared_list", "page"), c.pager);
  }
  EXPECT_EQ(env.asBob.Post("cals_shared_list", {{"page", "x"}}).Title, kError);
  // A stored permission other than the two offered shows an empty cell.
  const std::string odd = tf::Content(env.asBob.Post("cals_shared_list", {{"search", "team 02"}}));
  EXPECT_NE(odd.find("team 02"), std::string::npos);
  EXPECT_EQ(odd.find("Полный"), std::string::npos);
  EXPECT_EQ(odd.find("Только чтение"), std::string::npos);
}

TEST_F(CalPages, SettingsAreCheckedWhole) {
  Env env(db());
  // The configuration file is written under this directory, which keeps the test away from any
  // real one.
  testing::TempDir dir;
  cfg::Ini ini;
  ini.DataDir = dir.path();
  cfg::SetIni(ini);
  tf::Poster admin{AdminActions(), env.ctx, structs::Session{}};
  admin.rec.User = "admin";
  auto tree = ctx_funcs::GetCtxParams(env.ctx);
  // Emptied so that the form can be seen to show the sender in effect instead of the stored text.
  tree->Cals->SenderLP->MustSet(env.ctx, "");
  // Gives the four settings as one string. "true 2 52 " ends in a space because the sender is
  // empty.
  auto stored = [&] {
    return fmt::format("{} {} {} {}", tree->Cals->AllowFreebusy->MustGet(env.ctx),
                       tree->Cals->ShowFromNWeeks->MustGet(env.ctx), tree->Cals->ShowToNWeeks->MustGet(env.ctx),
                       tree->Cals->SenderLP->MustGet(env.ctx));
  };
  auto page = admin.Post("cals_settings", {});
  EXPECT_EQ(page.Title, "Общие настройки календарей");
  Params form = tf::Press(tf::Content(page), "Сохранить");
  EXPECT_EQ(form["CalSenderLP"], "calendars");  // an empty setting shows its meaning
  EXPECT_EQ(form["AllowFreebusy"], "on");
  // An empty count, which the add form takes as 0, is refused among the defaults. "1.5" is refused
  // as not whole.
  for (const auto& [key, bad] : {std::pair{"ShowFromNWeeks", "abc"}, std::pair{"ShowToNWeeks", "x"},
                                 std::pair{"ShowToNWeeks", ""}, std::pair{"ShowFromNWeeks", "1.5"}}) {
    Params f = form;
    // The other fields are given new valid values, so storing even one of them before the refusal
    // would change the string compared below.
    f["ShowFromNWeeks"] = "5";
    f["CalSenderLP"] = "other";
    f["AllowFreebusy"] = "off";
    f[key] = bad;
    EXPECT_EQ(admin.Post(f).Title, kError) << key << "=" << bad;
    EXPECT_EQ(stored(), "true 2 52 ") << key << "=" << bad;
  }
  form["AllowFreebusy"] = "off";
  // A leading plus sign is accepted and stored as 3, but a refused form must show it as typed.
  form["ShowFromNWeeks"] = "+3";
  form["ShowToNWeeks"] = "-1";
  // A sender that is no local part: the form again with the field named and the values typed, nothing stored.
  for (const std::string& bad : {std::string(kProbe), std::string("x y@evil.test"), std::string("a@b"),
                                std::string(".lead"), std::string("two..dots"), std::string("\"q\""),
                                std::string("имя"), std::string(65, 'a')}) {
    Params f = form;
    f["CalSenderLP"] = bad;
    auto refused = admin.Post(f);
    const std::string html = tf::Content(refused);
    EXPECT_EQ(refused.Title, "Общие настройки календарей") << bad;
    EXPECT_NE(html.find("alert-danger"), std::string::npos) << bad;
    EXPECT_NE(html.find("CalSenderLP"), std::string::npos) << bad;
    EXPECT_EQ(html.find(kProbe), std::string::npos) << bad;
    Params shown = tf::Press(html, "Сохранить");
    // Read back from the form, the value must be exactly what was typed, although the HTML holds
    // it escaped.
    EXPECT_EQ(shown["CalSenderLP"], bad);
    EXPECT_EQ(shown["ShowFromNWeeks"], "+3");
    // The week counts in this post were valid, so unchanged settings show that the sender is
    // checked before anything is set.
    EXPECT_EQ(stored(), "true 2 52 ") << bad;
  }
  form["CalSenderLP"] = "Invite.Desk+cal";
  EXPECT_EQ(admin.Post(form).Title, "Календари");
  // The week counts are stored as numbers, without the plus sign, and the sender in small letters.
  EXPECT_EQ(stored(), "false 3 -1 invite.desk+cal");
  // The settings must reach the configuration file as well as the tree in memory.
  EXPECT_TRUE(std::filesystem::exists(cfg::CfgPath()));
  // The new defaults fill the form.
  EXPECT_EQ(tf::Press(tf::Content(admin.Post("cals_settings", {})), "Сохранить")["CalSenderLP"], "invite.desk+cal");
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::cals
