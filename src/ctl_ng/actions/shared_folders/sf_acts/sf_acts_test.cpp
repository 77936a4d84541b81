// Tests of the shared-folder pages on the real SQL mail storage, pressing the buttons the pages render.
#include "ctl_ng/actions/shared_folders/sf_acts/sf_acts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ctl_ng/actions/listpage/testforms.h"
#include "ctl_ng/actions/shared_folders/tools/testenv.h"
#include "ctl_ng/actions/shared_folders/tools/tools.h"

namespace orvo::ctl_ng::actions::shared_folders::sf_acts {
namespace {

using namespace testenv;
namespace ms = plugins::actions::mailstorage;
namespace tf = listpage::testforms;
namespace th = pagekit::tk::testhtml;
using Page = pagekit::tk::Result;

class SfPages : public pg::boxes::test::BoxSuite {};

std::string u7(const std::string& s) { return helpers::ToImap4Utf7(s); }
std::string Html(const Page& p) { return tf::Content(p) + tf::Controls(p); }

// The registry of the console the session belongs to, run as its entry runs it.
struct Web {
  Env& env;
  structs::Session rec;
  Page Post(Params form) {
    auto node = form.extract("action");
    EXPECT_FALSE(node.empty()) << "no action posted";
    if (node.empty()) return {};
    if (!rec.IsAdmin) form["mail_domain"] = rec.Domain;  // the user console's entry sets it
    auto page = rec.IsAdmin ? Do(env.ctx, rec, node.mapped(), std::move(form))
                            : UserDo(env.ctx, rec, node.mapped(), std::move(form));
    EXPECT_TRUE(page) << node.mapped();
    return page ? *page : Page{};
  }
  Page Post(const std::string& action, Params form) {
    form["action"] = action;
    return Post(std::move(form));
  }
  Page Press(const Page& page, const std::string& label, size_t nth = 0) {
    auto form = tf::Press(Html(page), label, nth);
    EXPECT_FALSE(form.empty()) << "no button " << label;
    return form.empty() ? Page{} : Post(std::move(form));
  }
  Page List(Params form = {}) {
    form["mail_domain"] = kDomain;
    return Post("sf_folder_list", std::move(form));
  }
};

// The folder names of a list's rows (their name buttons), in order.
Strs Rows(const Page& p) {
  Strs out;
  for (const auto& f : tf::Forms(tf::Content(p)))
    if (f.fields.count("action") && f.fields.at("action") == "sf_folder_list" && !f.fields.count("page"))
      out.push_back(f.button);
  return out;
}
Strs Pager(const Page& p) { return tf::Posted(p, "sf_folder_list", "page"); }
Strs Heads(const Page& p) {
  Strs out;
  const std::string html = tf::Content(p);
  for (size_t at = html.find("<th "); at != std::string::npos; at = html.find("<th ", at + 1)) {
    size_t from = html.find('>', at) + 1;
    out.push_back(orvosettings::text::TrimSpace(html.substr(from, html.find('<', from) - from)));
  }
  return out;
}
using tf::Alert;

TEST_F(SfPages, RegisteredInBothConsoles) {
  for (const char* name : {"sf_folder_list", "sf_add_folder_page", "sf_add_folder", "sf_edit_folder", "sf_delete_folder",
                           "sf_email_access", "sf_add_email_access", "sf_delete_email_access", "sf_group_access",
                           "sf_add_group_access", "sf_delete_group_access"}) {
    EXPECT_TRUE(actions::List().count(name)) << name;
    EXPECT_TRUE(actions::UserList().count(name)) << name;
  }
  EXPECT_TRUE(actions::List().count("shared_folder_domains"));
  EXPECT_FALSE(actions::UserList().count("shared_folder_domains"));
}

// The administrator walks from the domain choice to a new folder with a
// subfolder and grants it; every value he typed comes back escaped once.
TEST_F(SfPages, AdministratorCreatesAndGrants) {
  Env env(db());
  Web web{env, Env::Admin("")};
  auto domains = web.Post("shared_folder_domains", {});
  EXPECT_EQ(domains.Title, "Общие папки для домена");
  Params next = tf::Press(tf::Content(domains), "Далее");
  EXPECT_EQ(next["base_dir"], "");
  next["mail_domain"] = kDomain;  // the select's first option
  EXPECT_NE(tf::Content(domains).find("<option selected=\"selected\" value=\"" + kDomain), std::string::npos)
      << tf::Content(domains);
  auto top = web.Post(next);
  EXPECT_EQ(top.Title, "Содержимое корневой папки");
  EXPECT_EQ(top.BackAction, nullptr);
  EXPECT_NE(tf::Content(top).find("Папок в списке: 0"), std::string::npos);

  auto form = web.Press(top, "Добавить папку");
  EXPECT_EQ(form.Title, "Новая общая папка");
  Params typed = tf::Press(tf::Content(form), "Добавить");
  typed["cname"] = "Проекты";
  auto edit = web.Post(typed);
  EXPECT_EQ(Alert(edit), "");
  EXPECT_EQ(edit.Title, "Редактирование папки: Проекты");
  EXPECT_EQ(env.Paths(), (Strs{u7("Проекты")}));

  // A subfolder from the level of the new folder; dots and slashes become "_".
  auto level = web.Post("sf_folder_list", {{"mail_domain", kDomain}, {"base_dir", u7("Проекты")}});
  EXPECT_EQ(level.Title, "Содержимое папки: Проекты");
  typed = tf::Press(tf::Content(web.Press(level, "Добавить папку")), "Добавить");
  typed["cname"] = "2024.v1/" + std::string(kProbe);
  auto sub = web.Post(typed);
  const std::string subDir = u7("2024_v1_" + std::string(kProbe));
  EXPECT_EQ(env.Paths(), (Strs{u7("Проекты"), u7("Проекты") + "." + subDir}));
  EXPECT_EQ(sub.Title, "Редактирование папки: Проекты :: 2024_v1_" + std::string(kProbe));

  // The same name again: the form with its message.
  auto again = web.Post(typed);
  EXPECT_EQ(again.Title, "Новая общая папка");
  EXPECT_EQ(Alert(again), "Папка \"Проекты :: 2024_v1_" + std::string(kProbe) + "\" существует.");

  auto emails = web.Press(sub, "Доступ для пользователей");
  EXPECT_NE(tf::Content(emails).find("Адресов email в списке: 0"), std::string::npos);
  Params grant = tf::Press(tf::Controls(emails), "Новый email");
  grant["email"] = "carl@d.org";
  auto granted = web.Post(grant);
  EXPECT_EQ(tf::Posted(granted, "sf_delete_email_access", "email"), (Strs{"carl@d.org"}));
  const std::string path = u7("Проекты") + "." + subDir;
  EXPECT_EQ(env.GrantsOf(path), (Strs{"e:carl@d.org"}));

  // Groups: only the domain's groups are offered and stored.
  auto groups = web.Press(sub, "Доступ для групп");
  Strs offered;
  for (const auto& t : th::Tags(tf::Controls(groups)))
    if (t.name == "option") offered.push_back((t.Has("selected") ? "*" : "") + t.At("value"));
  EXPECT_EQ(offered, (Strs{"*" + std::string(kProbe), "dev", "sales", "staff"}));
  Params g = tf::Press(tf::Controls(groups), "Добавить");
  g["group"] = "staff";
  auto withGroup = web.Post(g);
  g["group"] = "forged";
  web.Post(g);
  g["group"] = kProbe;
  auto probe = web.Post(g);
  EXPECT_EQ(env.GrantsOf(path), (Strs{"e:carl@d.org", "g:" + std::string(kProbe), "g:staff"}));
  EXPECT_EQ(tf::Posted(probe, "sf_delete_group_access", "group"), (Strs{kProbe, "staff"}));

  // No stored or typed text reaches a page unescaped.
  for (const auto& p : {sub, again, probe, web.List({{"base_dir", u7("Проекты")}}),
                        web.List({{"search", kProbe}})})
    EXPECT_EQ(Html(p).find(kProbe), std::string::npos) << Html(p);
}

// 20 rows a page, by the storage's total of every depth; a page past the end
// keeps the count; "page" that is not a number is the error page.
TEST_F(SfPages, PagingAndCounts) {
  Env env(db());
  for (int i = 1; i <= 23; ++i) env.Make(fmt::format("Box{:02}", i), "ann@d.org");
  env.Make("Отчёты", "ann@d.org");
  Web web{env, Env::Admin()};
  struct Case {
    Params form;
    std::string count;
    size_t rows;
    Strs pager;
  } cases[] = {
      {{}, "Папок в списке: 24", 20, {"1", "2"}},
      {{{"page", "2"}}, "Папок в списке: 24", 4, {"1", "2"}},
      {{{"page", "3"}}, "Папок в списке: 24", 0, {"1", "2"}},
      {{{"search", "box"}}, "Найдено папок: 23", 20, {"1", "2"}},
      {{{"search", "ОТЧЁТ"}}, "Найдено папок: 1", 1, {}},
  };
  for (const auto& c : cases) {
    auto p = web.List(c.form);
    SCOPED_TRACE(c.count);
    EXPECT_NE(tf::Content(p).find(c.count), std::string::npos) << tf::Content(p);
    EXPECT_EQ(Rows(p).size(), c.rows);
    EXPECT_EQ(Pager(p), c.pager);
  }
  for (const char* bad : {"x", "1x", "-1"}) {
    EXPECT_EQ(web.List({{"page", bad}}).Title, "Ошибка") << bad;
    EXPECT_EQ(web.Post("sf_delete_folder", {{"mail_domain", kDomain}, {"page", bad}, {"dir", "Box01"}}).Title, "Ошибка");
  }
  EXPECT_EQ(env.Paths().size(), 24u);
}

// Deletes: one row by its name, the rows a page showed, or the whole level;
// nothing else widens a single delete.
TEST_F(SfPages, DeletesRemoveOnlyWhatWasShown) {
  Env env(db());
  for (int i = 1; i <= 22; ++i) env.Make(fmt::format("Box{:02}", i), "ann@d.org");
  Web web{env, Env::Admin()};
  auto first = web.List();
  // A bare delete without a name, and one of page 0, delete nothing.
  web.Post("sf_delete_folder", {{"mail_domain", kDomain}, {"page", "0"}});
  web.Post("sf_delete_folder", {{"mail_domain", kDomain}, {"dir", ""}, {"page", "1"}});
  EXPECT_EQ(env.Paths().size(), 22u);
  // A folder made after the page was shown survives its page delete.
  env.Make("Box00", "ann@d.org");
  auto after = web.Press(first, "Удалить на странице");
  EXPECT_EQ(env.Paths(), (Strs{"Box00", "Box21", "Box22"}));
  EXPECT_EQ(Rows(after), (Strs{"Box00", "Box21", "Box22"}));
  auto one = web.Press(after, "Удалить", 1);
  EXPECT_EQ(env.Paths(), (Strs{"Box00", "Box22"}));
  // A list posted with a stray entry or scope does not pass them to its buttons.
  auto stray = web.List({{"dir", "Box00"}, {"delete", "all"}});
  const Params pageDelete = tf::Press(tf::Controls(stray), "Удалить на странице");
  EXPECT_EQ(pageDelete.count("dir"), 0u);
  EXPECT_EQ(pageDelete.at("delete"), "page");
  EXPECT_EQ(tf::Press(tf::Controls(stray), "Удалить все").count("dir"), 0u);
  web.Press(one, "Удалить все");
  EXPECT_TRUE(env.Paths().empty());
}

// A user's list: no owner column; another user's folder shows no buttons; a
// level that exists only through his own subfolder shows them.
TEST_F(SfPages, UserSeesOnlyWhatHeMayChange) {
  Env env(db());
  env.Make("Team", "bob@d.org");
  env.Make("Team.Mine", "ann@d.org");
  env.Make("Own", "ann@d.org");
  env.Make("Lone.Sub", "ann@d.org");
  ms::AddSharedFolderAccess(env.ctx, kDomain, "Team", "bob@d.org", "carl@d.org", "");
  Web admin{env, Env::Admin()};
  EXPECT_EQ(Heads(admin.List()), (Strs{"Папка", "Владелец", "Действие"}));

  Web ann{env, Env::As("ann@d.org")};
  auto top = ann.List();
  EXPECT_EQ(Heads(top), (Strs{"Папка", "Действие"}));
  EXPECT_EQ(Rows(top), (Strs{"Lone", "Own", "Team"}));
  // Lone has no record of its own; Team is bob's.
  EXPECT_EQ(tf::Posted(top, "sf_edit_folder", "dir"), (Strs{"Lone", "Own"}));
  EXPECT_NE(tf::Content(top).find("Создана другим пользователем"), std::string::npos);
  auto level = ann.List({{"base_dir", "Team"}});
  EXPECT_EQ(tf::Posted(level, "sf_edit_folder", "dir"), (Strs{"Mine"}));

  // bob created nothing below his folder: his level below it is empty.
  Web bob{env, Env::As("bob@d.org")};
  env.Make("Team.Dora", "dora@d.org");
  EXPECT_EQ(Rows(bob.List({{"base_dir", "Team"}})), Strs{});

  // ann on bob's folder: an empty access list; her grants and removals change nothing.
  auto list = ann.Post("sf_email_access", {{"base_dir", ""}, {"dir", "Team"}});
  EXPECT_NE(tf::Content(list).find("Адресов email в списке: 0"), std::string::npos);
  ann.Post("sf_add_email_access", {{"base_dir", ""}, {"dir", "Team"}, {"email", "eve@d.org"}});
  ann.Post("sf_delete_email_access", {{"base_dir", ""}, {"dir", "Team"}, {"email", "carl@d.org"}});
  ann.Post("sf_delete_email_access", {{"base_dir", ""}, {"dir", "Team"}, {"delete", "all"}});
  ann.Post("sf_delete_folder", {{"base_dir", ""}, {"dir", "Team"}});
  EXPECT_EQ(env.GrantsOf("Team"), (Strs{"e:carl@d.org"}));
  EXPECT_EQ(env.Paths(), (Strs{"Lone.Sub", "Own", "Team", "Team.Dora", "Team.Mine"}));
  // The user console sets the domain from the user: a posted foreign domain is not used.
  auto foreign = ann.Post("sf_folder_list", {{"mail_domain", kOther}});
  EXPECT_EQ(Rows(foreign), (Strs{"Lone", "Own", "Team"}));
  // A subfolder of bob's folder is refused to ann.
  auto refused = ann.Post("sf_add_folder", {{"base_dir", "Team"}, {"cname", "More"}});
  EXPECT_EQ(Alert(refused), "Папка \"Team\" создана другим пользователем");
}

// Grant lists: 20 a page, the page delete removes the addresses shown, the
// filter is kept after a removal and dropped after an add.
TEST_F(SfPages, GrantListPagesAndDeletes) {
  Env env(db());
  env.Make("Team", "ann@d.org");
  for (int i = 1; i <= 22; ++i) ms::AddSharedFolderAccess(env.ctx, kDomain, "Team", "ann@d.org", fmt::format("u{:02}@d.org", i), "");
  Web web{env, Env::As("ann@d.org")};
  auto p1 = web.Post("sf_email_access", {{"base_dir", ""}, {"dir", "Team"}});
  EXPECT_NE(tf::Content(p1).find("Адресов email в списке: 22"), std::string::npos);
  EXPECT_EQ(tf::Posted(p1, "sf_delete_email_access", "email").size(), 20u);
  auto p2 = web.Post("sf_email_access", {{"base_dir", ""}, {"dir", "Team"}, {"page", "2"}});
  EXPECT_EQ(tf::Posted(p2, "sf_delete_email_access", "email"), (Strs{"u21@d.org", "u22@d.org"}));
  auto filtered = web.Post("sf_email_access", {{"base_dir", ""}, {"dir", "Team"}, {"search", "U2"}});
  EXPECT_NE(tf::Content(filtered).find("Найдено адресов email: 3"), std::string::npos);
  auto kept = web.Press(filtered, "Удалить", 0);
  EXPECT_NE(tf::Content(kept).find("Найдено адресов email: 2"), std::string::npos);
  auto cleared = web.Press(kept, "Удалить на странице");
  EXPECT_EQ(env.GrantsOf("Team").size(), 19u);
  EXPECT_NE(tf::Content(cleared).find("Найдено адресов email: 0"), std::string::npos);
  auto stray = web.Post("sf_email_access", {{"base_dir", ""}, {"dir", "Team"}, {"email", "u22@d.org"}});
  EXPECT_EQ(tf::Press(tf::Controls(stray), "Удалить на странице").count("email"), 0u);
  web.Press(p1, "Удалить все");
  EXPECT_TRUE(env.GrantsOf("Team").empty());
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::shared_folders::sf_acts
