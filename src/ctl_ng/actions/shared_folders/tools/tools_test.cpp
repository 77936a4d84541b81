// Tests of the shared-folder operations: names, tree levels, paging and search, and who may change a folder, on the real SQL mail storage.
#include "ctl_ng/actions/shared_folders/tools/tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ctl_ng/actions/shared_folders/tools/testenv.h"

namespace orvo::ctl_ng::actions::shared_folders::tools {
namespace {

using namespace testenv;
namespace ms = plugins::actions::mailstorage;

class SfTools : public pg::boxes::test::BoxSuite {};

std::string u7(const std::string& s) { return helpers::ToImap4Utf7(s); }

TEST(SfNames, PathsAndComponents) {
  struct Case {
    std::string in, display, parent;
  } cases[] = {
      {"", "", ""},
      {"A", "A", ""},
      {"A.B.C", "A :: B :: C", "A.B"},
      {"Work." + u7("Проекты"), "Work :: Проекты", "Work"},
      {u7("Проекты") + ".2024", "Проекты :: 2024", u7("Проекты")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U7Dir2Path(c.in), c.display) << c.in;
    EXPECT_EQ(BaseDirParent(c.in), c.parent) << c.in;
  }
  struct Part {
    std::string base, name, want;
  } parts[] = {{"A", "A", ""}, {"A", "A.B.C", "B"}, {"A", "AB.C", ""}, {"", "A.B", "A"}, {"A.B", "A.B.C.D", "C"},
               {"A", "A.", ""}};
  for (const auto& p : parts) EXPECT_EQ(getPart(p.base, p.name), p.want) << p.base << " / " << p.name;
  EXPECT_EQ(U7join("", "A"), "A");
  EXPECT_EQ(U7join("A.B", "C"), "A.B.C");
}

// A name a page posts must be read back by the storage as the one folder it names.
TEST(SfNames, ValidNames) {
  struct Case {
    std::string path;
    bool dir, path_ok;
  } cases[] = {
      {"A", true, true},
      {u7("Проекты"), true, true},
      {"A.B", false, true},
      {"", false, true},
      {"..", false, false},
      {"A..B", false, false},
      {".A", false, false},
      {"A.", false, false},
      {"A/B", false, false},
      {"../etc", false, false},
      {"A*", false, false},
      {"A%", false, false},
      {"A\nB", false, false},
      {"Проекты", false, false},  // raw UTF-8, not modified UTF-7
      {"&Jjo", false, false},     // broken modified UTF-7
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidDir(c.path), c.dir) << c.path;
    EXPECT_EQ(ValidPath(c.path), c.path_ok) << c.path;
  }
}

std::vector<std::string> rowNames(const Level& l) {
  std::vector<std::string> out;
  for (const auto& r : l.rows) out.push_back(U7Dir2Path(r.Name) + "|" + r.Creator);
  return out;
}

// One level groups the records of every depth by their component below it;
// a folder's own record stands for it, else its shortest descendant's.
TEST_F(SfTools, LevelsOfTheTree) {
  Env env(db());
  const auto admin = Env::Admin();
  env.Make("A", "ann@d.org");
  env.Make("A.B", "bob@d.org");
  env.Make("C.D", "carl@d.org");
  env.Make("Б", "ann@d.org");
  env.Make("A.B.E", "ann@d.org");
  env.Make("Other", "eve@e.org", kOther);
  auto top = ListFolder(env.ctx, admin, "", "", 1, 20);
  EXPECT_EQ(rowNames(top), (Strs{"A|ann@d.org", "C|carl@d.org", "Б|ann@d.org"}));
  EXPECT_EQ(top.total, 5);
  EXPECT_EQ(top.rows[1].Name, "C");
  EXPECT_EQ(rowNames(ListFolder(env.ctx, admin, "A", "", 1, 20)), (Strs{"B|bob@d.org"}));
  EXPECT_EQ(rowNames(ListFolder(env.ctx, admin, "A.B", "", 1, 20)), (Strs{"E|ann@d.org"}));
  // A user's list holds only the records he created.
  EXPECT_EQ(rowNames(ListFolder(env.ctx, Env::As("ann@d.org"), "", "", 1, 20)), (Strs{"A|ann@d.org", "Б|ann@d.org"}));
  EXPECT_EQ(rowNames(ListFolder(env.ctx, Env::As("bob@d.org"), "", "", 1, 20)), (Strs{"A|bob@d.org"}));
  // A forged level and a session of another domain read nothing.
  EXPECT_TRUE(ListFolder(env.ctx, admin, "A..B", "", 1, 20).rows.empty());
  auto foreign = ListFolder(env.ctx, Env::As("eve@e.org", kDomain), "", "", 1, 20);
  EXPECT_TRUE(foreign.rows.empty());
  EXPECT_EQ(foreign.total, 0);
}

// 20 records a page; a page past the end keeps the total; the search folds
// case in Cyrillic as in Latin and matches the decoded names.
TEST_F(SfTools, PagingAndSearch) {
  Env env(db());
  const auto admin = Env::Admin();
  for (int i = 1; i <= 23; ++i) env.Make(fmt::format("Box{:02}", i), "ann@d.org");
  env.Make("Проекты", "ann@d.org");
  env.Make("ПРОЕКТ.Отчёты", "ann@d.org");
  env.Make("Ёлка", "ann@d.org");
  struct Case {
    std::string search;
    int64_t page;
    size_t rows;
    int64_t total;
  } cases[] = {
      {"", 1, 20, 26},      {"", 2, 6, 26},      {"", 3, 0, 26},         {"", 0, 26, 26},     {"box", 1, 20, 23},
      {"BOX", 2, 3, 23},    {"box", 3, 0, 23},   {"проект", 1, 2, 2},    {"ПрОеКт", 1, 2, 2}, {"отчёты", 1, 1, 1},
      {"ёлка", 1, 1, 1},    {"ЁЛ", 1, 1, 1},     {"елка", 1, 0, 0},      {"nothing", 1, 0, 0}, {kProbe, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto l = ListFolder(env.ctx, admin, "", c.search, c.page, 20);
    EXPECT_EQ(l.rows.size(), c.rows) << c.search << " page " << c.page;
    EXPECT_EQ(l.total, c.total) << c.search << " page " << c.page;
  }
  auto found = ListFolder(env.ctx, admin, "", "проект", 1, 20);
  EXPECT_EQ(rowNames(found), (Strs{"ПРОЕКТ|ann@d.org", "Проекты|ann@d.org"}));
}

// Every change by name checks the session's right first: a user who does not
// own the folder, a user of another domain, and forged names change nothing;
// the owner and the administrator do.
TEST_F(SfTools, WhoMayChangeAFolder) {
  const std::string ann = "ann@d.org", bob = "bob@d.org", eve = "eve@e.org";
  struct Actor {
    std::string label;
    structs::Session s;
    bool may;
  } actors[] = {
      {"owner", Env::As(ann), true},
      {"administrator", Env::Admin(), true},
      {"other user", Env::As(bob), false},
      {"user of another domain", Env::As(eve, kDomain), false},
      {"owner's name in another domain", Env::As(ann, kOther), false},
  };
  using Act = std::function<void(Env&, const structs::Session&)>;
  struct Action {
    std::string label;
    Act run;
    // What the folder "Team" (owned by ann, granted to carl and staff) looks like afterwards.
    Strs changed;
  } actions[] = {
      {"delete", [](Env& e, const structs::Session& s) { DeleteFolders(e.ctx, s, "", {"Team"}); }, {}},
      {"delete all", [](Env& e, const structs::Session& s) { DeleteAllFolders(e.ctx, s, ""); }, {}},
      {"grant address",
       [](Env& e, const structs::Session& s) { AddFolderAccess(e.ctx, s, "Team", "dora@d.org", ""); },
       {"e:carl@d.org", "e:dora@d.org", "g:staff"}},
      {"grant group", [](Env& e, const structs::Session& s) { AddFolderAccess(e.ctx, s, "Team", "", "dev"); },
       {"e:carl@d.org", "g:dev", "g:staff"}},
      {"remove address grant",
       [](Env& e, const structs::Session& s) { DelFolderAccess(e.ctx, s, "Team", false, {"carl@d.org"}); },
       {"g:staff"}},
      {"remove all group grants", [](Env& e, const structs::Session& s) { DelAllFolderAccess(e.ctx, s, "Team", true); },
       {"e:carl@d.org"}},
      {"subfolder",
       [](Env& e, const structs::Session& s) { EXPECT_EQ(AddFolder(e.ctx, s, "Team", "Sub"), ""); },
       {"e:carl@d.org", "g:staff"}},
  };
  const Strs untouched{"e:carl@d.org", "g:staff"};
  for (const auto& a : actors)
    for (const auto& act : actions) {
      SCOPED_TRACE(a.label + ": " + act.label);
      Env env(db());
      env.Make("Team", ann);
      ms::AddSharedFolderAccess(env.ctx, kDomain, "Team", ann, "carl@d.org", "");
      ms::AddSharedFolderAccess(env.ctx, kDomain, "Team", ann, "", "staff");
      if (act.label == "subfolder" && !a.may) {
        EXPECT_NE(AddFolder(env.ctx, a.s, "Team", "Sub"), "");
        EXPECT_EQ(env.Paths(), (Strs{"Team"}));
        continue;
      }
      EXPECT_EQ(MayChange(env.ctx, a.s, "Team"), a.may);
      act.run(env, a.s);
      const bool gone = act.label.starts_with("delete");
      EXPECT_EQ(env.Paths(), a.may ? (gone ? Strs{} : act.label == "subfolder" ? Strs{"Team", "Team.Sub"} : Strs{"Team"})
                                   : Strs{"Team"});
      EXPECT_EQ(env.GrantsOf("Team"), a.may ? act.changed : untouched);
    }
}

// Reading grants: the owner and the administrator see them, sorted and
// paged; anyone else, and any forged name, sees nothing.
TEST_F(SfTools, ReadingGrants) {
  Env env(db());
  env.Make("Team", "ann@d.org");
  for (int i = 21; i >= 1; --i) ms::AddSharedFolderAccess(env.ctx, kDomain, "Team", "ann@d.org", fmt::format("u{:02}@d.org", i), "");
  ms::AddSharedFolderAccess(env.ctx, kDomain, "Team", "ann@d.org", "", "staff");
  struct Case {
    std::string label;
    structs::Session s;
    std::string path;
    bool groups;
    int64_t page;
    size_t entries;
    int64_t total;
  } cases[] = {
      {"owner", Env::As("ann@d.org"), "Team", false, 1, 20, 21},
      {"owner, page 2", Env::As("ann@d.org"), "Team", false, 2, 1, 21},
      {"owner, past the end", Env::As("ann@d.org"), "Team", false, 3, 0, 21},
      {"owner, groups", Env::As("ann@d.org"), "Team", true, 1, 1, 1},
      {"administrator, all", Env::Admin(), "Team", false, 0, 21, 21},
      {"other user", Env::As("bob@d.org"), "Team", false, 1, 0, 0},
      {"other domain", Env::As("eve@e.org", kDomain), "Team", false, 1, 0, 0},
      {"forged path", Env::Admin(), "Team..", false, 1, 0, 0},
      {"no folder", Env::Admin(), "", false, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto g = ListFolderAccess(env.ctx, c.s, c.path, c.groups, "", c.page, 20);
    EXPECT_EQ(g.entries.size(), c.entries) << c.label;
    EXPECT_EQ(g.total, c.total) << c.label;
    if (c.page == 1 && c.entries == 20) {
      EXPECT_EQ(g.entries.front(), "u01@d.org") << c.label;
    }
  }
}

// Creating: an existing name gives its message; a forged name is refused
// before the storage; a Cyrillic name is stored encoded.
TEST_F(SfTools, AddFolderMessages) {
  Env env(db());
  env.Make("Team", "ann@d.org");
  struct Case {
    std::string label;
    structs::Session s;
    std::string base, dir, want;
  } cases[] = {
      {"administrator, existing", Env::Admin(), "", "Team", "Папка \"Team\" существует."},
      {"owner, existing", Env::As("ann@d.org"), "", "Team", "Папка \"Team\" существует."},
      {"other user, existing", Env::As("bob@d.org"), "", "Team", "Папка \"Team\" создана другим пользователем"},
      {"empty name", Env::Admin(), "", "", "Ошибка сервера"},
      {"forged name", Env::Admin(), "", "..", "Ошибка сервера"},
      {"forged level", Env::Admin(), "Team/..", "X", "Ошибка сервера"},
      {"hierarchy in the name", Env::Admin(), "", "A.B", "Ошибка сервера"},
      {"user of another domain", Env::As("eve@e.org", kDomain), "", "New", "Ошибка сервера"},
      {"new, Cyrillic", Env::As("bob@d.org"), "", u7("Проекты"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddFolder(env.ctx, c.s, c.base, c.dir), c.want) << c.label;
  EXPECT_EQ(env.Paths(), (Strs{u7("Проекты"), "Team"}));
  EXPECT_TRUE(ms::IsSharedFolderOwner(env.ctx, kDomain, u7("Проекты"), "bob@d.org"));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::shared_folders::tools
