// Tests of the bookable-resource pages on the real PostgreSQL mail storage, pressing the buttons the pages render.
#include "ctl_ng/actions/manage_resources/manage_resources.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "ctl_ng/actions/listpage/testforms.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "testing/fakes/fakes.h"

namespace orvo::ctl_ng::actions::manage_resources {
namespace {

namespace ms = plugins::actions::mailstorage;
namespace pg = plugins::modules::mailstorage::pgsql2;
namespace tf = listpage::testforms;
namespace th = pagekit::tk::testhtml;
using orvotypes::Resource;
using Strs = std::vector<std::string>;
using Page = pagekit::tk::Result;
using Groups = testing::FakeGroupsUserDB;

// Markup used as a resource name, description, group name and error message. A page passes when
// this string comes back unchanged from posted fields while its HTML holds no literal "<img".
constexpr const char* kProbe = "<img src=x onerror=alert(1)>";
const std::string kDomain = pg::testutil::kDomain;  // two user databases with groups
const std::string kOther = pg::testutil::kOther;    // a storage domain without user databases
const std::string kError = "Ошибка";

// The six actions as the admin registry holds them, run as its dispatcher
// runs them: "mail_domain" becomes the record's domain first.
const Registry& Actions() {
  // Built on the first call and shared by all later ones, so the check that an action exists runs
  // once per process, inside whichever test gets here first.
  static const Registry r = [] {
    Registry out;
    for (const char* name : {"man_res_domains", "man_res_list", "man_res_add_update_resource_page",
                             "man_res_add_resource", "man_res_update_resource", "man_res_delete_resource"}) {
      EXPECT_TRUE(actions::List().count(name)) << name;
      // The capture copies the pointer to a string literal, so the handler stays valid after the
      // loop has ended.
      out[name] = [name](const Context& ctx, structs::Session& rec, Params p) {
        auto page = Do(ctx, rec, name, std::move(p));
        EXPECT_TRUE(page) << name;
        // An empty Page stands in when the action yields none. The expectation above has already
        // failed by then, and the test can go on without dereferencing an empty result.
        return page ? *page : Page{};
      };
    }
    return out;
  }();
  return r;
}

// d.org and e.org on the test database with empty resource tables; d.org's
// two user databases list their groups (a markup probe among them).
struct Env : pg::testutil::TwoDomainEnv {
  // Every test and every table case builds its own Env, and the deletes here keep resources of an
  // earlier one out of the counts. Tests look ids up with min(id) or max(id) instead of assuming a
  // value.
  explicit Env(std::shared_ptr<pg::testutil::TestDb> t) : TwoDomainEnv(t) {
    for (const char* table : {"res_bookings_resources", "res_bookings", "res_resources"})
      Exec(fmt::format("delete from {}", table));
    // The cast is needed to reach Set on the concrete pool. The pool belongs to the context values
    // the base class has set up, so this has to follow the base constructor.
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB", orvotypes::kUserDB,
                          std::make_shared<Groups>("groupsUserDB", Groups::Named({"staff", "Sales", kProbe}))));
    // "staff" is in both databases on purpose. The five names must be offered as four, sorted by
    // byte value: the probe ('<'), "Sales", "dev", "staff".
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB2", orvotypes::kUserDB,
                          std::make_shared<Groups>("groupsUserDB2", Groups::Named({"dev", "staff"}))));
  }
  // Stores a resource directly, past the checks of the add page, so a test can use a group that no
  // user database lists. The new row has the highest id, which is how the id is found.
  int64_t AddRes(const std::string& name, const std::string& group = "staff", const std::string& domain = kDomain) {
    // The description ends in "desc", which does not contain "desk", so a search for "desk" cannot
    // hit a room by way of its description.
    auto st = ms::AddResource(ctx, domain, Resource{0, name, name + " desc", group});
    EXPECT_TRUE(st) << st.error().Text();
    return Count("select max(id) from res_resources");
  }
  // The names of domain's resources, in id order.
  Strs Names(const std::string& domain = kDomain) {
    // An empty search and two zeros ask for the whole list without paging. The delete test relies
    // on this when it compares 28 names at once.
    auto r = ms::GetResources(ctx, domain, "", 0, 0);
    EXPECT_TRUE(r) << r.error().Text();
    Strs out;
    if (r)
      for (const auto& res : r->List) out.push_back(res.Name);
    return out;
  }
  // Looks in kDomain alone. An empty result means either that no such resource is there or that
  // the lookup failed, and the second case also fails the test.
  std::optional<Resource> Stored(int64_t id) {
    auto r = ms::GetResource(ctx, kDomain, id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }
  // Initialised before the constructor body adds the group databases. The pages still see them
  // because the body changes the shared plugin pool in place.
  tf::Poster web{Actions(), ctx, Admin()};
  // The login has no domain part. The list test later swaps in an address to get the other form
  // width.
  static structs::Session Admin() {
    structs::Session rec;
    rec.User = "admin";
    rec.IsAdmin = true;
    return rec;
  }
  Page List(Params form = {}) {
    // Overwrites a domain the caller may have put in the form, so this helper shows kDomain's list
    // whatever it is given.
    form["mail_domain"] = kDomain;
    return web.Post("man_res_list", std::move(form));
  }
};

// Supplies db(), the database handle each test passes to its Env.
class ResPages : public pg::boxes::test::BoxSuite {};

// The names the list's rows show (from their edit buttons), in order.
Strs Rows(const Page& p) { return tf::Posted(p, "man_res_add_update_resource_page", "res_name"); }
// The current page has a button too, so page 1 of 2 gives {"1", "2"}. A list that fits on one page
// gives nothing.
Strs Pager(const Page& p) { return tf::Posted(p, "man_res_list", "page"); }
// Joins both parts of a page because the buttons are split between them: row buttons sit in the
// content, while create, search and bulk delete sit in the controls.
std::string Html(const Page& p) { return tf::Content(p) + tf::Controls(p); }

using tf::Alert;

// The group select of a form page: each option's value, "*" in front of a selected one.
Strs GroupOptions(const Page& p) {
  // An empty option that is selected comes out as a bare "*", which is how the expected lists
  // below spell "no group chosen yet".
  Strs out;
  for (const auto& t : th::Tags(tf::Content(p)))
    if (t.name == "option") out.push_back((t.Has("selected") ? "*" : "") + t.At("value"));
  return out;
}

// The fields a form page posts when its submit button is pressed, the group chosen.
Params Filled(const Page& p, const std::string& submit, Params typed) {
  // Collects the fields without sending them, so the caller still has to Post the result. An empty
  // map means the button was not found.
  Params form = tf::Press(Html(p), submit);
  EXPECT_FALSE(form.empty()) << "no button " << submit;
  // Typed values replace what the form was rendered with, and fields not typed keep their rendered
  // value.
  for (auto& [k, v] : typed) form[k] = v;
  return form;
}

TEST_F(ResPages, DomainChoiceOffersTheCalendarDomains) {
  Env env(db());
  auto page = env.web.Post("man_res_domains", {});
  EXPECT_EQ(page.Title, "Управление ресурсами для домена");
  Strs options;
  for (const auto& t : th::Tags(tf::Content(page)))
    if (t.name == "option") options.push_back((t.Has("selected") ? "*" : "") + t.At("value"));
  // No domain was posted, so the first one is preselected.
  EXPECT_EQ(options, (Strs{"*" + kDomain, kOther}));
  // The domain choice is the top of these pages and has nothing to go back to.
  EXPECT_EQ(page.BackAction, nullptr);
  // "Далее" posts the chosen domain to the list.
  Params next = tf::Press(tf::Content(page), "Далее");
  EXPECT_EQ(next["action"], "man_res_list");
  // Plays the part of the user picking the second option, since the collected form carries the
  // preselected domain.
  next["mail_domain"] = kOther;
  EXPECT_EQ(env.web.Post(next).Title, "Ресурсы домена " + kOther);

  // Without a storage domain the page holds its title alone.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // A context with in-memory settings and an empty plugin pool, so no storage can report a domain.
  // Settings and Plugins are filled in before the settings object is made from cv.
  Context bare = orvo::testing::CtxWithValues(&cv);
  cv->Settings = std::make_shared<orvo::testing::memsettings::MemSettings>();
  cv->Plugins = std::make_shared<types::PluginPool>();
  bare = ctx_funcs::SetCtxParams(bare, orvosettings::New(cv));
  structs::Session rec;
  // Calls Do directly because env.web is bound to the context that has storage.
  auto none = *Do(bare, rec, "man_res_domains", {});
  EXPECT_EQ(none.Title, "Управление ресурсами для домена");
  EXPECT_EQ(tf::Content(none).find("<table"), std::string::npos);
  EXPECT_TRUE(tf::Forms(tf::Content(none)).empty());
}

TEST_F(ResPages, ListPagesSearchesAndShowsItsControls) {
  Env env(db());
  // 21 rooms and 4 desks make 25 resources: 20 on page 1, and "room 21" with the four desks on
  // page 2.
  for (int i = 1; i <= 21; ++i) env.AddRes(fmt::format("room {:02}", i));
  for (int i = 1; i <= 4; ++i) env.AddRes(fmt::format("desk {}", i));
  // Must not show up in any count below. Were it included, the unfiltered total would be 26.
  env.AddRes("other domain", "g", kOther);
  const Strs all = {"Создать", "Искать", "Удалить на странице", "Удалить все"};
  // One request and what its page must show. Page 3 lies past the end, so it has no rows and no
  // delete buttons but keeps its pager. Page 0 puts all 25 rows on one page and still offers
  // buttons 1 and 2. The "ROOM" case shows that the search ignores letter case.
  struct Case {
    Params form;
    std::string count;
    Strs rows;  // first and last
    size_t rowCount;
    Strs pager;
    Strs controls;
  } cases[] = {
      {{}, "Ресурсов в списке: 25", {"room 01", "room 20"}, 20, {"1", "2"}, all},
      {{{"page", "2"}}, "Ресурсов в списке: 25", {"room 21", "desk 4"}, 5, {"1", "2"}, all},
      {{{"page", "3"}}, "Ресурсов в списке: 25", {}, 0, {"1", "2"}, {"Создать", "Искать"}},
      {{{"page", "0"}}, "Ресурсов в списке: 25", {"room 01", "desk 4"}, 25, {"1", "2"}, all},
      {{{"search", "ROOM"}}, "Найдено ресурсов: 21", {"room 01", "room 20"}, 20, {"1", "2"},
       {"Создать", "Искать", "Сбросить фильтр", "Удалить на странице", "Удалить все"}},
      {{{"search", "desk"}}, "Найдено ресурсов: 4", {"desk 1", "desk 4"}, 4, {},
       {"Создать", "Искать", "Сбросить фильтр", "Удалить на странице", "Удалить все"}},
      {{{"search", "nothing"}}, "Найдено ресурсов: 0", {}, 0, {}, {"Создать", "Искать", "Сбросить фильтр"}},
  };
  for (const auto& c : cases) {
    // The count text alone repeats between cases, so the first form value is added to tell them
    // apart.
    SCOPED_TRACE(c.count + " " + (c.form.empty() ? "" : c.form.begin()->second));
    auto page = env.List(c.form);
    EXPECT_EQ(page.Title, "Ресурсы домена " + kDomain);
    const std::string html = tf::Content(page);
    EXPECT_NE(html.find(c.count), std::string::npos) << html;
    auto rows = Rows(page);
    EXPECT_EQ(rows.size(), c.rowCount);
    // front() and back() need at least one row. For an empty page the row count above is the whole
    // check.
    if (!rows.empty()) {
      EXPECT_EQ((Strs{rows.front(), rows.back()}), c.rows);
    }
    // The table is left out altogether when there is nothing to list, not drawn with a header
    // alone.
    EXPECT_EQ(html.find("<table") != std::string::npos, c.rowCount > 0);
    EXPECT_EQ(Pager(page), c.pager);
    Strs controls = c.controls;
    // The back button follows the other controls on every list page, so it is appended here
    // instead of being repeated in each case.
    controls.push_back("Назад");
    EXPECT_EQ(tf::ControlButtons(page), controls);
    // Stops the test here if there is no back action, because the next line dereferences it.
    ASSERT_NE(page.BackAction, nullptr);
    EXPECT_EQ(page.BackAction->Action, "man_res_domains");
  }

  // The page buttons and the filter keep the search; the filter starts at page 1.
  auto searched = env.List({{"search", "room"}});
  // Without the search, page 2 would show five rows. With it, the 21 matches leave just "room 21".
  auto second = env.web.Press(searched, "2");
  EXPECT_EQ(Rows(second), Strs{"room 21"});
  auto found = env.web.Post(Filled(searched, "Искать", {{"search", "desk"}}));
  EXPECT_EQ(Rows(found).size(), 4u);
  // Dropping the filter leads back to the first page of all 25 resources, hence 20 rows.
  EXPECT_EQ(Rows(env.web.Press(found, "Сбросить фильтр")).size(), 20u);


  // The two forms are narrower for the administrator's own login.
  EXPECT_NE(tf::Controls(searched).find("width: 223px;"), std::string::npos);
  // The session is kept between posts, so every request from here to the end of the test runs
  // under this login.
  env.web.rec.User = "boss@" + kDomain;
  EXPECT_NE(tf::Controls(env.List()).find("width: 256px;"), std::string::npos);

  // These are refused as malformed, unlike "0" and "3" in the table above, which are accepted as
  // page numbers.
  for (const char* bad : {"x", "-1", "1.5"}) EXPECT_EQ(env.List({{"page", bad}}).Title, kError) << bad;
  // A domain whose storage has no resources, or none at all.
  EXPECT_EQ(env.web.Post("man_res_list", {{"mail_domain", "nowhere.test"}}).Title, kError);
  EXPECT_EQ(env.web.Post("man_res_list", {}).Title, kError);

  // 21 matches make two pages; 20 make one, without page buttons.
  EXPECT_EQ(Pager(env.List({{"search", "room"}})), (Strs{"1", "2"}));
  // The lowest id belongs to "room 01", so the matches drop from 21 to exactly 20, the boundary
  // between two pages and one.
  ASSERT_TRUE(ms::DeleteResource(env.ctx, kDomain, env.Count("select min(id) from res_resources"), "", 0, 0));
  auto twenty = env.List({{"search", "room"}});
  EXPECT_EQ(Rows(twenty).size(), 20u);
  EXPECT_TRUE(Pager(twenty).empty());
}

TEST_F(ResPages, EveryStoredTextIsEscaped) {
  Env env(db());
  ASSERT_TRUE(ms::AddResource(env.ctx, kDomain, Resource{0, kProbe, kProbe, kProbe}));
  const int64_t id = env.Count("select max(id) from res_resources");
  // Searching for the probe puts it on the page twice over, as the text of the row and as the
  // value kept in the search field.
  auto list = env.List({{"search", kProbe}});
  EXPECT_EQ(Rows(list), Strs{kProbe});  // the form fields carry it back unchanged
  auto form = env.web.Post("man_res_add_update_resource_page", {{"mail_domain", kDomain}, {"res_id", std::to_string(id)},
                                                                {"err_msg", kProbe}});
  EXPECT_EQ(form.Title, "Редактировать ресурс");
  // The message comes straight from the request. Alert gives back the readable text, so equality
  // shows that escaping lost nothing.
  EXPECT_EQ(Alert(form), kProbe);
  auto domains = env.web.Post("man_res_domains", {});
  for (const Page* p : {&list, &form, &domains}) {
    const std::string html = Html(*p);
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  }
  // Proves the text is really shown in escaped form. The check above would also pass if the page
  // had simply dropped it.
  EXPECT_NE(Html(list).find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The row's question names it without quote marks.
  auto confirm = th::TagsNamed(tf::Content(list), "form");
  bool asked = false;
  // One matching form is enough, since the list holds other forms beside the row's delete button.
  for (const auto& t : confirm) asked |= t.At("data-confirm") == std::string("Удалить ресурс ") + kProbe + "?";
  EXPECT_TRUE(asked);
}

TEST_F(ResPages, FormPageOffersTheDomainsGroups) {
  Env env(db());
  const int64_t kept = env.AddRes("Hall", "dev");
  // No user database lists "retired", so the form cannot preselect it and falls back to the empty
  // option.
  const int64_t gone = env.AddRes("Cellar", "retired");
  // A form request and the page it must give. The empty option appears for a new resource or a
  // group no longer listed. A stored group that is still listed is selected, and then there is no
  // empty option.
  struct Case {
    const char* name;
    Params form;
    std::string title, submit, resName;
    Strs options;
  } cases[] = {
      {"new, name typed into Создать", {{"res_name", "Beamer"}}, "Добавить ресурс", "Добавить", "Beamer",
       {"*", kProbe, "Sales", "dev", "staff"}},
      {"an id that is no number is a new one", {{"res_id", "x"}}, "Добавить ресурс", "Добавить", "",
       {"*", kProbe, "Sales", "dev", "staff"}},
      {"stored, its group selected", {{"res_id", std::to_string(kept)}}, "Редактировать ресурс", "Сохранить", "Hall",
       {kProbe, "Sales", "*dev", "staff"}},
      {"stored, its group no longer listed", {{"res_id", std::to_string(gone)}}, "Редактировать ресурс", "Сохранить",
       "Cellar", {"*", kProbe, "Sales", "dev", "staff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params form = c.form;
    form["mail_domain"] = kDomain;
    auto page = env.web.Post("man_res_add_update_resource_page", form);
    EXPECT_EQ(page.Title, c.title);
    EXPECT_EQ(GroupOptions(page), c.options);
    // Reads the name from what the submit button would post, so the test covers the value that
    // reaches the next action.
    Params posted = tf::Press(tf::Content(page), c.submit);
    EXPECT_EQ(posted["res_name"], c.resName);
    EXPECT_EQ(posted["mail_domain"], kDomain);
    EXPECT_EQ(posted["action"], c.title == "Добавить ресурс" ? "man_res_add_resource" : "man_res_update_resource");
    ASSERT_NE(page.BackAction, nullptr);
    EXPECT_EQ(page.BackAction->Action, "man_res_list");
    // Going back passes the domain alone here, as these requests carried no page or search.
    EXPECT_EQ(page.BackAction->Args, (Params{{"mail_domain", kDomain}}));
  }
  // A resource that is gone, one of another domain, a domain without user databases.
  const int64_t foreign = env.AddRes("Foreign", "g", kOther);
  // The first id is past every stored row and the second exists but belongs to the other domain.
  // The third asks for a new resource, so its error comes from the domain having no group to
  // offer.
  for (const auto& [domain, id] : std::vector<std::pair<std::string, int64_t>>{
           {kDomain, gone + 100}, {kDomain, foreign}, {kOther, 0}})
    EXPECT_EQ(env.web.Post("man_res_add_update_resource_page",
                           {{"mail_domain", domain}, {"res_id", std::to_string(id)}}).Title,
              kError)
        << domain << " " << id;
}

TEST_F(ResPages, AddChecksEveryFieldBeforeStoring) {
  Env env(db());
  auto list = env.List();
  // Reaches the form through the list's own button, so the later posts carry the fields a real
  // form would.
  auto form = env.web.Post(Filled(list, "Создать", {{"res_name", "Beamer"}}));
  ASSERT_EQ(form.Title, "Добавить ресурс");
  // Fields not typed keep the form's values, so the name stays "Beamer" in the last three cases.
  // With both fields empty the name is reported first. "STAFF" is refused although "staff" exists:
  // group names are matched with their case.
  struct Case {
    Params typed;
    std::string message;
  } refused[] = {
      {{{"res_name", ""}, {"res_managers_group", "staff"}}, "Название не может быть пустым"},
      {{{"res_name", ""}, {"res_managers_group", ""}}, "Название не может быть пустым"},
      {{{"res_managers_group", ""}}, "Группа менеджеров не может быть пустой"},
      {{{"res_managers_group", "nobody"}}, "Группа менеджеров не найдена в базах пользователей домена"},
      {{{"res_managers_group", "STAFF"}}, "Группа менеджеров не найдена в базах пользователей домена"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    // Each attempt starts from the first form, so nothing typed in one case leaks into the next.
    auto again = env.web.Post(Filled(form, "Добавить", c.typed));
    EXPECT_EQ(again.Title, "Добавить ресурс");
    EXPECT_EQ(Alert(again), c.message);
    EXPECT_TRUE(env.Names().empty());
  }
  // The probe is a listed group, so it is accepted, and the checks below show that it is stored
  // unescaped. Escaping belongs to the page, not to the database.
  auto saved = env.web.Post(Filled(form, "Добавить", {{"res_desc", kProbe}, {"res_managers_group", kProbe}}));
  EXPECT_EQ(saved.Title, "Ресурсы домена " + kDomain);
  EXPECT_EQ(Rows(saved), Strs{"Beamer"});
  auto stored = env.Stored(env.Count("select max(id) from res_resources"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "Beamer");
  EXPECT_EQ(stored->Description, kProbe);
  EXPECT_EQ(stored->ManagersGroup, kProbe);
  // A storage domain without user databases stores nothing.
  EXPECT_EQ(env.web.Post("man_res_add_resource", {{"mail_domain", kOther}, {"res_name", "x"},
                                                  {"res_managers_group", "staff"}}).Title,
            kError);
  EXPECT_TRUE(env.Names(kOther).empty());
}

TEST_F(ResPages, UpdateChangesOnlyAStoredResource) {
  Env env(db());
  const int64_t id = env.AddRes("Hall", "dev");
  const int64_t foreign = env.AddRes("Foreign", "staff", kOther);
  auto list = env.List();
  // The list has a single edit button, because "Foreign" belongs to the other domain.
  auto form = env.web.Press(list, "Редактировать");
  ASSERT_EQ(form.Title, "Редактировать ресурс");

  auto refused = env.web.Post(Filled(form, "Сохранить", {{"res_name", "Big hall"}, {"res_managers_group", "gone"}}));
  EXPECT_EQ(Alert(refused), "Группа менеджеров не найдена в базах пользователей домена");
  // The new name was fine and just the group was refused, so this shows that no field is written
  // unless all of them pass.
  EXPECT_EQ(env.Stored(id)->Name, "Hall");

  auto saved = env.web.Post(Filled(form, "Сохранить",
                                   {{"res_name", "Big hall"}, {"res_desc", ""}, {"res_managers_group", "Sales"}}));
  EXPECT_EQ(Rows(saved), Strs{"Big hall"});
  auto stored = env.Stored(id);
  ASSERT_TRUE(stored);
  // An empty description is allowed, unlike an empty name or group.
  EXPECT_EQ(stored->Description, "");
  EXPECT_EQ(stored->ManagersGroup, "Sales");

  // An update names a stored resource of the page's domain, or nothing is written.
  for (const std::string& bad : Strs{"", "x", "0", "-4", std::to_string(id + 100), std::to_string(foreign)}) {
    // Name and group are both acceptable here, which leaves the id as the sole reason for refusal.
    auto page = env.web.Post("man_res_update_resource", {{"mail_domain", kDomain}, {"res_id", bad},
                                                         {"res_name", "Forged"}, {"res_managers_group", "staff"}});
    EXPECT_EQ(page.Title, kError) << bad;
  }
  EXPECT_EQ(env.Names(), Strs{"Big hall"});
  EXPECT_EQ(env.Names(kOther), Strs{"Foreign"});
}

TEST_F(ResPages, DeletesRemoveOnlyWhatTheyName) {
  using Step = std::function<Page(Env&)>;
  // One deletion scenario. The loop at the end fills a fresh Env, runs step, and compares the page
  // it returns and the names left in storage.
  struct Case {
    const char* name;
    Step step;
    Strs left;          // of "room 01".."room 25" and "desk 1".."desk 3", by name
    std::string title;  // of the page shown afterwards (empty: the list)
    Strs rowsAfter;     // first and last row of that list
  };
  auto rooms = [](int from, int to) {
    Strs out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("room {:02}", i));
    return out;
  };
  // Takes the first list by value, so the caller's list stays as it was and calls can be nested.
  auto join = [](Strs a, const Strs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Strs desks = {"desk 1", "desk 2", "desk 3"};
  // Resources are added in this order and Names returns them in id order, so each expected
  // remainder compares directly, without sorting.
  const Strs everything = join(rooms(1, 25), desks);
  // Page 2 of the search "room" holds rooms 21 to 25. Row index 1 is therefore "room 22", the name
  // missing from the first case. Deleting all five leaves 20 matches, so page 2 then shows no
  // rows.
  Case cases[] = {
      {"a row's button deletes that one and shows the same page and search",
       [](Env& e) { return e.web.Press(e.List({{"page", "2"}, {"search", "room"}}), "Удалить", 1); },
       join(join(rooms(1, 21), rooms(23, 25)), desks), "", {"room 21", "room 25"}},
      {"the rows shown on page 2 of a search",
       [](Env& e) { return e.web.Press(e.List({{"page", "2"}, {"search", "room"}}), "Удалить на странице"); },
       join(rooms(1, 20), desks), "", {}},
      {"the page's rows are those it showed, not those the page number finds later",
       [](Env& e) {
         auto page = e.List({{"page", "2"}, {"search", "room"}});
         // Removes "room 01" after the page was rendered. Page 2 would now start at "room 22", yet
         // the button must still delete "room 21", which it showed.
         EXPECT_TRUE(ms::DeleteResource(e.ctx, kDomain, e.Count("select min(id) from res_resources"), "", 0, 0));
         return e.web.Press(page, "Удалить на странице");
       },
       join(rooms(2, 20), desks), "", {}},
      {"Удалить все takes every resource of the domain, whatever the search",
       [](Env& e) { return e.web.Press(e.List({{"search", "desk"}}), "Удалить все"); }, {}, "", {}},
      {"an id that is no number deletes nothing",
       [](Env& e) { return e.web.Post("man_res_delete_resource", {{"mail_domain", kDomain}, {"res_id", "x"}}); },
       everything, "Ошибка", {}},
      {"id 0 with a page deletes nothing",
       [](Env& e) {
         // Zero must not be read as "no id given" and so turn the request into a deletion by page.
         return e.web.Post("man_res_delete_resource",
                           {{"mail_domain", kDomain}, {"res_id", "0"}, {"page", "1"}, {"search", ""}});
       },
       everything, "Ошибка", {}},
      {"a negative id deletes nothing",
       [](Env& e) { return e.web.Post("man_res_delete_resource", {{"mail_domain", kDomain}, {"res_id", "-1"}}); },
       everything, "Ошибка", {}},
      {"a bare page number deletes nothing",
       [](Env& e) {
         // Without an id or a delete mode the request just shows the list. Page 0 puts all 28
         // resources on one page, so the last row is "desk 3".
         return e.web.Post("man_res_delete_resource", {{"mail_domain", kDomain}, {"page", "0"}, {"search", ""}});
       },
       everything, "", {"room 01", "desk 3"}},
      {"no id at all deletes nothing",
       [](Env& e) { return e.web.Post("man_res_delete_resource", {{"mail_domain", kDomain}}); }, everything, "",
       {"room 01", "room 20"}},
      {"a page number that is no number deletes nothing",
       [](Env& e) {
         // Takes a real row's form, whose id is valid, and spoils just the page number. The row
         // must survive, so the number has to be checked before anything is deleted.
         Params form = tf::Press(tf::Content(e.List()), "Удалить");
         form["page"] = "x";
         return e.web.Post(form);
       },
       everything, "Ошибка", {}},
      {"page rows that are no ids delete nothing",
       [](Env& e) {
         // One entry is a number and the other is not. The whole request is refused, and the
         // readable entry is not acted on either.
         return e.web.Post("man_res_delete_resource",
                           {{"mail_domain", kDomain}, {"delete", "page"}, {"rows", "[1, \"x\"]"}, {"page", "1"}});
       },
       everything, "Ошибка", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(db());
    for (const auto& n : everything) env.AddRes(n);
    // Sits in the other domain through every scenario, "delete all" included, and must still be
    // there afterwards.
    env.AddRes("foreign", "g", kOther);
    auto page = c.step(env);
    if (c.title.empty()) {
      EXPECT_EQ(page.Title, "Ресурсы домена " + kDomain);
    } else {
      EXPECT_EQ(page.Title, c.title);
    }
    auto rows = Rows(page);
    // Covers error pages as well as emptied lists, since neither shows rows.
    if (c.rowsAfter.empty()) {
      EXPECT_TRUE(rows.empty()) << rows.size();
    } else if (!rows.empty()) {
      EXPECT_EQ((Strs{rows.front(), rows.back()}), c.rowsAfter);
    } else {
      // Rows were expected but none came. A separate branch keeps front() and back() off an empty
      // list.
      ADD_FAILURE() << "no rows shown";
    }
    EXPECT_EQ(env.Names(), c.left);
    EXPECT_EQ(env.Names(kOther), Strs{"foreign"});
  }
}

TEST_F(ResPages, EmptiedLastPageShowsItsPagerWithoutDeletes) {
  Env env(db());
  // 22 resources put two on page 2, and deleting those leaves 20, which fit on one page.
  for (int i = 1; i <= 22; ++i) env.AddRes(fmt::format("r{:02}", i));
  auto after = env.web.Press(env.List({{"page", "2"}}), "Удалить на странице");
  EXPECT_NE(tf::Content(after).find("Ресурсов в списке: 20"), std::string::npos);
  EXPECT_TRUE(Rows(after).empty());
  // A list that fits on one page normally has no pager. Here the view is still on the emptied page
  // 2, so button 1 remains as the way back.
  EXPECT_EQ(Pager(after), (Strs{"1"}));
  EXPECT_EQ(tf::ControlButtons(after), (Strs{"Создать", "Искать", "Назад"}));
  // Создать carries the list's position and presets the typed name.
  auto form = env.web.Post(Filled(after, "Создать", {{"res_name", "typed"}}));
  EXPECT_EQ(form.Title, "Добавить ресурс");
  // Pressing the form's own button shows that the name typed in the list would be submitted, not
  // merely displayed.
  EXPECT_EQ(tf::Press(tf::Content(form), "Добавить")["res_name"], "typed");
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::manage_resources
