// Tests of shared-folder administration over the plug-in: folder records,
// grants, the folder rows and their messages, the paged lists, and domains
// that share one database.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/actions/admin_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {
namespace {

namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::Txt;
using orvotypes::DoArgs;
using orvotypes::Pagination;
using orvotypes::PaginationResult;
using orvotypes::SharedFolderMeta;
using testutil::AdminEnv;

// Adds nothing to BoxSuite but the suite's name. Each test builds its own Shared over the suite's
// db() and works in new domains and with new folder names, so rows left by one test do not change
// the counts of another.
class SharedAdmin : public boxes::test::BoxSuite {};

// A folder name no other test uses (the folder rows are one set per database).
std::string folderName(const std::string& base) { return base + "-" + AdminEnv::NewUser(); }

// Runs the actions through DoIn and Get and looks at the tables directly, so a test can compare
// what an action answers with what it stored. A folder has one row in sh_fol_folder, found by name
// alone, and in shared_folder_access one record row with both access columns empty plus one row
// for each grant.
struct Shared : AdminEnv {
  using AdminEnv::AdminEnv;
  // Counts the record row together with the grants: a folder with two grants gives 3. extra is
  // pasted into the statement as it stands, so it must start with " and" and hold only text made
  // by the test.
  int64_t AccessRows(const std::string& dom, const std::string& name, const std::string& extra = "") {
    return Count("select count(*) from shared_folder_access where domain = $1 and name = $2" + extra, {dom, name});
  }
  // The folder table has no domain column to filter by, so this counts the name across the whole
  // database.
  int64_t FolderRows(const std::string& name) {
    return Count("select count(*) from sh_fol_folder where name = $1", {name});
  }
  std::string CreatorOf(const std::string& dom, const std::string& name) {
    // Empty group_access and email_access pick the record row; without them a grant row, which
    // carries a creator too, could answer instead.
    return tdb->One(
        "select creator from shared_folder_access where domain = $1 and name = $2 and group_access = '' "
        "and email_access = ''",
        {dom, name});
  }
  Status Create(const std::string& dom, const std::string& creator, const std::string& name) {
    auto r = DoIn(dom, "create_shared_folder", {{"creator", creator}, {"name", name}});
    // Passes the action's error on unchanged, so that tests can compare its text after UnTrace.
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
  Status AddAccess(const std::string& dom, const std::string& name, const std::string& creator,
                   const std::string& group, const std::string& email) {
    auto r = DoIn(dom, "shared_folder_add_access",
                  {{"name", name}, {"creator", creator}, {"group", group}, {"email", email}});
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
  bool Exists(const std::string& dom, const std::string& name) {
    // The action takes the folder name under the key "path", not "name" as the create and grant
    // actions do.
    return Get<bool>(dom, "shared_folder_exists", {{"path", name}});
  }
  bool Owner(const std::string& dom, const std::string& name, const std::string& creator) {
    return Get<bool>(dom, "is_shared_folder_owner", {{"path", name}, {"creator", creator}});
  }
  Result<std::any> Grants(const std::string& dom, const std::string& name, const std::string& creator, bool asUser,
                          bool groups, std::optional<Pagination> page = std::nullopt) {
    DoArgs args{{"name", name}, {"creator", creator}, {"user", asUser}, {"groups", groups}};
    // Without a page the argument is left out altogether, which asks for the whole list; a given
    // Pagination{} still sends the argument.
    if (page) args["pagination"] = *page;
    return DoIn(dom, "get_shared_folder", args);
  }
  PaginationResult List(const std::string& dom, const std::string& creator, bool onlyCreator,
                        std::optional<Pagination> page = std::nullopt) {
    // The action's "user" flag limits the list to the folders of creator; when it is false, tests
    // pass an empty creator.
    DoArgs args{{"creator", creator}, {"user", onlyCreator}};
    if (page) args["pagination"] = *page;
    return Get<PaginationResult>(dom, "get_shared_folders_names_and_owners", args);
  }
  // A message in the folder row of name.
  void AddMessage(const std::string& name) {
    // An insert from a select: if no folder row has this name it adds nothing and reports no
    // failure, so a test that depends on the message should check Messages first.
    Exec("insert into sh_fol_message (folder_id, date, size) select id, 1700000000, 10 from sh_fol_folder "
         "where name = $1",
         {name});
  }
  int64_t Messages(const std::string& name) {
    // The join leaves out messages whose folder row is gone, so a count of 0 after a delete would
    // not show that the messages went too. The delete test looks for those with a query of its
    // own.
    return Count("select count(*) from sh_fol_message m join sh_fol_folder f on f.id = m.folder_id where f.name = $1",
                 {name});
  }
};

std::vector<std::string> listNames(const PaginationResult& r) {
  std::vector<std::string> out;
  // The pointer form of any_cast gives null on another type, so an answer of the wrong type shows
  // up as an empty list instead of an exception.
  if (auto* l = std::any_cast<std::vector<SharedFolderMeta>>(&r.Res))
    for (const auto& m : *l) out.push_back(m.Name);
  return out;
}

// Creating makes the record and the folder row; creating again changes
// nothing and keeps the first creator. Existence and ownership follow the
// record.
TEST_F(SharedAdmin, CreateIsIdempotentAndKeepsTheFirstCreator) {
  Shared env(db());
  const std::string dom = env.NewDomain(), name = folderName("Projects");
  ASSERT_TRUE(env.Create(dom, "ann@" + dom, name));
  // The second creator is told of success although nothing is stored for him; the checks below
  // tell the two cases apart.
  ASSERT_TRUE(env.Create(dom, "bob@" + dom, name));
  EXPECT_EQ(env.AccessRows(dom, name), 1);
  EXPECT_EQ(env.FolderRows(name), 1);
  EXPECT_EQ(env.CreatorOf(dom, name), "ann@" + dom);
  EXPECT_TRUE(env.Exists(dom, name));
  // A record covers its exact name only, not names below it.
  EXPECT_FALSE(env.Exists(dom, name + ".sub"));
  EXPECT_TRUE(env.Owner(dom, name, "ann@" + dom));
  EXPECT_FALSE(env.Owner(dom, name, "bob@" + dom));
  // Ownership compares the address with its case, unlike the searches in the lists.
  EXPECT_FALSE(env.Owner(dom, name, "ANN@" + dom));
  // Through the facades.
  EXPECT_TRUE(ms::SharedFolderExists(env.ctx, dom, name));
  EXPECT_TRUE(ms::IsSharedFolderOwner(env.ctx, dom, name, "ann@" + dom));
}

// Argument checks come before any database work, with their own texts.
TEST_F(SharedAdmin, ArgumentChecks) {
  Shared env(db());
  const std::string dom = env.NewDomain();
  // Argument values are held in std::any by their exact type, so the empty text has to be a
  // std::string; a bare "" would be stored as a const char*.
  const std::string s;
  struct Case {
    const char* action;
    DoArgs args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"create_shared_folder", {{"creator", std::string("a@x")}, {"name", s}},
       "invalid arguments. creator: (a@x), name: ()"},
      {"create_shared_folder", {{"creator", s}, {"name", std::string("n")}}, "invalid arguments. creator: (), name: (n)"},
      {"delete_shared_folder", {{"name", s}}, "empty folder name"},
      {"shared_folder_del_all_access", {{"name", s}}, "empty folder name"},
      {"shared_folder_add_access",
       {{"name", std::string("n")}, {"creator", std::string("a@x")}, {"group", s}, {"email", s}},
       "invalid arguments. name: (n), group: (), email: ()"},
      {"shared_folder_add_access",
       {{"name", s}, {"creator", std::string("a@x")}, {"group", std::string("g")}, {"email", s}},
       "invalid arguments. name: (), group: (g), email: ()"},
      {"shared_folder_del_access", {{"name", std::string("n")}, {"group", s}, {"email", s}},
       "invalid arguments. name: (n), group: (), email: ()"},
      {"get_shared_folder", {{"name", s}, {"creator", std::string("a@x")}, {"user", false}, {"groups", false}},
       "invalid arguments. name: (), creator: (a@x)"},
      {"get_shared_folder", {{"name", std::string("n")}, {"creator", s}, {"user", true}, {"groups", false}},
       "invalid arguments. name: (n), creator: ()"},
  };
  // The action name is printed on a mismatch because several cases share nearly the same text.
  for (const auto& c : cases) EXPECT_EQ(env.ErrorOf(dom, c.action, c.args), c.want) << c.action;
  // None of the refused calls may leave a row, not even the grants that came with a valid name.
  EXPECT_EQ(env.Count("select count(*) from shared_folder_access where domain = $1", {dom}), 0);
}

// A grant on a folder without a record creates the folder with the given
// creator; on an existing folder it carries the folder's creator. The same
// grant twice is one row; a new folder needs a creator.
TEST_F(SharedAdmin, GrantsCarryTheFoldersCreator) {
  Shared env(db());
  const std::string dom = env.NewDomain(), fresh = folderName("Fresh"), owned = folderName("Owned");
  // No Create comes before this: the grant itself has to make the record, the folder row and then
  // its own row.
  ASSERT_TRUE(env.AddAccess(dom, fresh, "ann@" + dom, "team", ""));
  EXPECT_EQ(env.CreatorOf(dom, fresh), "ann@" + dom);
  EXPECT_EQ(env.FolderRows(fresh), 1);
  EXPECT_EQ(env.AccessRows(dom, fresh, " and group_access = 'team' and creator = 'ann@" + dom + "'"), 1);

  ASSERT_TRUE(env.Create(dom, "ann@" + dom, owned));
  // bob is passed as creator of a folder that ann already holds. The grant must be stored under
  // ann, which the count of 0 rows for bob below proves, and the repeated call must not add a
  // second row.
  ASSERT_TRUE(env.AddAccess(dom, owned, "bob@" + dom, "", "carl@" + dom));
  ASSERT_TRUE(env.AddAccess(dom, owned, "bob@" + dom, "", "carl@" + dom));
  EXPECT_EQ(env.AccessRows(dom, owned, " and email_access <> ''"), 1);
  EXPECT_EQ(env.AccessRows(dom, owned, " and creator = 'bob@" + dom + "'"), 0);

  const std::string orphan = folderName("NoCreator");
  // The name and the group pass the grant's own argument check, so the refusal comes from the
  // implied creation. That is why the expected text speaks of creator and name, not of group and
  // email.
  auto st = env.AddAccess(dom, orphan, "", "team", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(commerr::UnTrace(st.error()).Text(), "invalid arguments. creator: (), name: (" + orphan + ")");
  // Neither table may keep a half-made folder after the refusal.
  EXPECT_EQ(env.AccessRows(dom, orphan), 0);
  EXPECT_EQ(env.FolderRows(orphan), 0);
  // The facade logs errors only.
  ms::AddSharedFolderAccess(env.ctx, dom, owned, "", "dora@" + dom, "");
  // Only an address was given, without group or creator; that is enough because the folder already
  // has a record.
  EXPECT_EQ(env.AccessRows(dom, owned, " and email_access = 'dora@" + dom + "'"), 1);
}

// Removing a grant matches it exactly and touches no other folder; removing
// all grants keeps the folder record.
TEST_F(SharedAdmin, RemovingGrants) {
  Shared env(db());
  const std::string dom = env.NewDomain(), one = folderName("One"), two = folderName("Two");
  // Each folder ends up with 3 rows: the record made by the first grant, the group grant and the
  // address grant. The counts below start from that number.
  for (const auto& n : {one, two}) {
    ASSERT_TRUE(env.AddAccess(dom, n, "ann@" + dom, "team", ""));
    ASSERT_TRUE(env.AddAccess(dom, n, "ann@" + dom, "", "bob@" + dom));
  }
  auto del = [&](const std::string& name, const std::string& group, const std::string& email) {
    auto r = env.DoIn(dom, "shared_folder_del_access", {{"name", name}, {"group", group}, {"email", email}});
    // Success is expected of each removal, also of those that match no row; the row counts show
    // what was really removed.
    EXPECT_TRUE(r) << Txt(r.error());
  };
  del(one, "team", "bob@" + dom);  // no such row: both columns must match
  EXPECT_EQ(env.AccessRows(dom, one), 3);
  del(one, "team", "");
  EXPECT_EQ(env.AccessRows(dom, one, " and group_access = 'team'"), 0);
  EXPECT_EQ(env.AccessRows(dom, two, " and group_access = 'team'"), 1);
  // A folder that was never created is accepted as well.
  del(folderName("Missing"), "team", "");

  ASSERT_TRUE(env.DoIn(dom, "shared_folder_del_all_access", {{"name", one}}));
  // The row left is the record, so the folder still exists while its list of grants is empty.
  EXPECT_EQ(env.AccessRows(dom, one), 1);
  EXPECT_TRUE(env.Exists(dom, one));
  // Asked without being the creator, an empty set of grants gives the "does not exist" text, even
  // though Exists has just answered true for the same folder.
  auto grants = env.Grants(dom, one, "", false, false);
  ASSERT_FALSE(grants);
  EXPECT_EQ(commerr::UnTrace(grants.error()).Text(), "folder: (" + one + ") does not exist in domain: (" + dom + ")");
  EXPECT_EQ(env.AccessRows(dom, two), 3);
}

// Deleting removes the folder row with its messages and every access row;
// a folder below it stays whole.
TEST_F(SharedAdmin, DeleteTakesMessagesAndKeepsSubfolders) {
  Shared env(db());
  // sub begins with name, so a delete that matched by prefix instead of the whole name would take
  // it too.
  const std::string dom = env.NewDomain(), name = folderName("Top"), sub = name + ".Sub";
  for (const auto& n : {name, sub}) {
    ASSERT_TRUE(env.AddAccess(dom, n, "ann@" + dom, "team", ""));
    env.AddMessage(n);
  }
  // Makes sure the message is really there; otherwise the checks after the delete would pass
  // without testing anything.
  ASSERT_EQ(env.Messages(name), 1);
  ASSERT_TRUE(ms::DeleteSharedFolder(env.ctx, dom, name));
  EXPECT_EQ(env.FolderRows(name), 0);
  // Looks through all messages in the database, not only this folder's, since a message whose
  // folder row is gone can no longer be traced to a name.
  EXPECT_EQ(env.Count("select count(*) from sh_fol_message m where not exists "
                      "(select 1 from sh_fol_folder f where f.id = m.folder_id)"),
            0);
  EXPECT_EQ(env.AccessRows(dom, name), 0);
  EXPECT_FALSE(env.Exists(dom, name));
  EXPECT_EQ(env.FolderRows(sub), 1);
  EXPECT_EQ(env.Messages(sub), 1);
  // The record and the group grant.
  EXPECT_EQ(env.AccessRows(dom, sub), 2);
}

// One folder's grants of one kind, page by page; the errors of an empty
// answer name what was asked.
TEST_F(SharedAdmin, GrantPages) {
  Shared env(db());
  const std::string dom = env.NewDomain(), name = folderName("Paged"), ann = "ann@" + dom;
  std::vector<std::string> emails;
  // Zero-padded numbers, user00 to user24, make the order of creation the same as the order by
  // text, so the vector can be compared with the answer as it is.
  for (int i = 0; i < 25; ++i) emails.push_back(fmt::format("user{:02}@{}", i, dom));
  for (const auto& e : emails) ASSERT_TRUE(env.AddAccess(dom, name, ann, "", e));
  ASSERT_TRUE(env.AddAccess(dom, name, ann, "Team_A", ""));
  // Differs from Team_A only where the "_" stands. If the search took "_" as a wildcard, it would
  // find both groups.
  ASSERT_TRUE(env.AddAccess(dom, name, ann, "TeamXA", ""));

  auto page = [&](std::optional<Pagination> p, bool groups = false) -> std::pair<SharedFolderMeta, int64_t> {
    auto r = env.Grants(dom, name, ann, true, groups, p);
    EXPECT_TRUE(r) << Txt(r.error());
    if (!r) return {};
    // pr refers into r, which ends with the lambda, so the meta and the total are returned as
    // copies.
    auto& pr = std::any_cast<PaginationResult&>(*r);
    return {std::any_cast<SharedFolderMeta>(pr.Res), pr.Total};
  };
  auto [all, total] = page(std::nullopt);
  EXPECT_EQ(all.Emails, emails);
  EXPECT_EQ(total, 25);
  EXPECT_EQ(all.Domain, dom);
  EXPECT_EQ(all.Creator, ann);
  EXPECT_EQ(all.Name, name);
  EXPECT_TRUE(all.Groups.empty());
  // Pages count from 1: page 2 of 10 skips (2 - 1) * 10 = 10 addresses and gives user10 to user19,
  // while the total stays 25.
  auto [second, total2] = page(Pagination{"", 2, 10});
  EXPECT_EQ(second.Emails, std::vector<std::string>(emails.begin() + 10, emails.begin() + 20));
  EXPECT_EQ(total2, 25);
  // Page 0 turns paging off, so all 25 come back in spite of the limit of 10.
  EXPECT_EQ(page(Pagination{"", 0, 10}).first.Emails.size(), 25u);
  // The search ignores case and takes "_" and "%" as plain characters.
  auto [found, n] = page(Pagination{"USER1", 0, 0});
  // "USER1" finds user10 to user19 and not user01, where a 0 follows "user".
  EXPECT_EQ(n, 10);
  auto [team, teams] = page(Pagination{"team_a", 0, 0}, true);
  EXPECT_EQ(team.Groups, std::vector<std::string>{"Team_A"});
  EXPECT_EQ(teams, 1);
  // A search without a match is an error here, just like a folder without grants.
  auto none = env.Grants(dom, name, ann, false, false, Pagination{"50%", 0, 0});
  ASSERT_FALSE(none);

  struct Case {
    std::string creator;
    bool asUser;
    Pagination p;
    std::string want;
  };
  // The first case is the creator himself asking past the end: page 4 of 10 would start after 30
  // grants and there are 25. The second asks as someone who is not the creator, the third searches
  // for an address that was not granted.
  const std::vector<Case> cases = {
      {ann, true, Pagination{"", 4, 10}, "no access to folder: (" + name + ") for user: (" + ann + ") in domain: (" + dom + ")"},
      {"bob@" + dom, true, Pagination{}, "no access to folder: (" + name + ") for user: (bob@" + dom + ") in domain: (" + dom + ")"},
      {"", false, Pagination{"nobody", 0, 0}, "folder: (" + name + ") does not exist in domain: (" + dom + ")"},
  };
  for (const auto& c : cases) {
    auto r = env.Grants(dom, name, c.creator, c.asUser, false, c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(commerr::UnTrace(r.error()).Text(), c.want);
  }
  // Group grants asked of a folder granted to addresses only.
  const std::string addrOnly = folderName("AddrOnly");
  ASSERT_TRUE(env.AddAccess(dom, addrOnly, ann, "", "bob@" + dom));
  // The address grant does not count when groups are asked for, so the answer is the same error as
  // for no grants at all.
  auto g = env.Grants(dom, addrOnly, "", false, true);
  ASSERT_FALSE(g);
  EXPECT_EQ(commerr::UnTrace(g.error()).Text(), "folder: (" + addrOnly + ") does not exist in domain: (" + dom + ")");
  // The facade.
  auto viaFacade = ms::GetSharedFolder(env.ctx, dom, ann, name, true, true, "", 0, 0);
  ASSERT_TRUE(viaFacade) << Txt(viaFacade.error());
  // Team_A and TeamXA; the 25 address grants stay out of the total.
  EXPECT_EQ(viaFacade->Total, 2);
}

// The folder list: the domain's folder records, by creator, searched by
// part of the stored name, page by page in name order.
TEST_F(SharedAdmin, FolderListPages) {
  Shared env(db());
  // The tag goes into each name, so a search on it cannot meet folders of other tests.
  const std::string dom = env.NewDomain(), tag = AdminEnv::NewUser();
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back(fmt::format("L{}-{:02}", tag, i));
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(env.Create(dom, (i % 2 ? "bob@" : "ann@") + dom, names[i]));
  const std::string cyr = "L" + tag + "-Папка_1";
  // The record holds the name in modified UTF-7, in which the Cyrillic letters are encoded and
  // "_1" stays plain. That makes it the one stored name here with an underscore.
  ASSERT_TRUE(env.Create(dom, "ann@" + dom, helpers::ToImap4Utf7(cyr)));
  // A grant is a second access row for the same folder and must not add to the list: the total is
  // 25 + 1 = 26, not 27.
  ASSERT_TRUE(env.AddAccess(dom, names[0], "ann@" + dom, "team", ""));

  auto all = env.List(dom, "", false);
  EXPECT_EQ(all.Total, 26);
  EXPECT_EQ(listNames(all).size(), 26u);
  auto second = env.List(dom, "", false, Pagination{"", 2, 10});
  EXPECT_EQ(second.Total, 26);
  // The unpaged answer serves as the reference for page 2, so the test need not assume where the
  // encoded name sorts among the others.
  const auto inOrder = listNames(all);
  ASSERT_EQ(inOrder.size(), 26u);
  EXPECT_EQ(listNames(second), std::vector<std::string>(inOrder.begin() + 10, inOrder.begin() + 20));
  auto bobs = env.List(dom, "bob@" + dom, true);
  // The odd numbers from 1 to 23 were created by bob, which makes 12.
  EXPECT_EQ(bobs.Total, 12);
  for (const auto& m : std::any_cast<std::vector<SharedFolderMeta>>(bobs.Res)) {
    EXPECT_EQ(m.Creator, "bob@" + dom);
    EXPECT_EQ(m.Domain, dom);
    // List entries carry name, creator and domain; the grants have to be asked for folder by
    // folder.
    EXPECT_TRUE(m.Groups.empty() && m.Emails.empty());
  }
  // The small "l" stands against a stored "L" and shows that case is ignored. "-2" matches -20 to
  // -24 but not -02 or -12, where another digit follows the dash.
  auto searched = env.List(dom, "", false, Pagination{"l" + tag + "-2", 0, 0});
  EXPECT_EQ(listNames(searched), (std::vector<std::string>{names[20], names[21], names[22], names[23], names[24]}));
  // "_" is no wildcard: only the folder whose stored name has one matches.
  auto underscore = env.List(dom, "", false, Pagination{"_", 0, 0});
  ASSERT_EQ(underscore.Total, 1);
  // CName is the decoded name, while Name keeps the stored form.
  EXPECT_EQ(std::any_cast<std::vector<SharedFolderMeta>>(underscore.Res).at(0).CName, cyr);
  // Page 4 would start after 30 of 26 folders. The total is then 0 as well, so a caller cannot
  // learn the real count from a page past the end.
  EXPECT_EQ(env.List(dom, "", false, Pagination{"", 4, 10}).Total, 0);
  // The facade sorts by the decoded name.
  auto viaFacade = ms::GetSharedFolderNamesAndOwners(env.ctx, dom, "", false, "", 0, 0);
  ASSERT_TRUE(viaFacade);
  // Sorting in the facade must not lose or repeat a folder.
  EXPECT_EQ(viaFacade->Total, 26);
  EXPECT_TRUE(std::is_sorted(viaFacade->List.begin(), viaFacade->List.end(),
                             [](const auto& a, const auto& b) { return a.CName < b.CName; }));
}

// Two domains in one database keep their shared folders apart: lists,
// look-ups, grants and deletes of one never reach the other's folders, and
// a name one domain holds cannot be taken by the other (the folder rows
// have no domain of their own).
TEST_F(SharedAdmin, DomainsSharingADatabaseStayApart) {
  Shared env(db());
  const std::string a = env.NewDomain(), b = env.NewDomain(), name = folderName("Common");
  const std::string ann = "ann@" + a;
  // Makes the folder for a with two access rows, the record and bob's grant; both have to be there
  // after the calls made for b.
  ASSERT_TRUE(env.AddAccess(a, name, ann, "", "bob@" + a));
  env.AddMessage(name);

  EXPECT_EQ(env.List(b, "", false).Total, 0);
  EXPECT_TRUE(listNames(env.List(b, "", false)).empty());
  EXPECT_EQ(listNames(env.List(a, "", false)), std::vector<std::string>{name});
  EXPECT_FALSE(env.Exists(b, name));
  EXPECT_FALSE(env.Owner(b, name, ann));
  // For b the folder does not exist, although its row lies in the same table.
  EXPECT_FALSE(env.Grants(b, name, "", false, false));

  auto taken = env.Create(b, "eve@" + b, name);
  ASSERT_FALSE(taken);
  EXPECT_EQ(commerr::UnTrace(taken.error()).Text(), "shared folder name is in use by another domain: (" + name + ")");
  // A grant on an unknown folder creates it, so this second way to the name must be closed too.
  EXPECT_FALSE(env.AddAccess(b, name, "eve@" + b, "", "eve@" + b));
  // Neither of the two refused calls may leave an access row for b.
  EXPECT_EQ(env.Count("select count(*) from shared_folder_access where domain = $1", {b}), 0);

  // The three removals succeed for b, as for any name it has no record of. What matters is that
  // a's rows, the folder row and its message are all still there afterwards.
  ASSERT_TRUE(env.DoIn(b, "shared_folder_del_all_access", {{"name", name}}));
  ASSERT_TRUE(env.DoIn(b, "shared_folder_del_access", {{"name", name}, {"group", std::string()},
                                                       {"email", "bob@" + a}}));
  ASSERT_TRUE(env.DoIn(b, "delete_shared_folder", {{"name", name}}));
  EXPECT_EQ(env.AccessRows(a, name), 2);
  EXPECT_EQ(env.FolderRows(name), 1);
  EXPECT_EQ(env.Messages(name), 1);

  ASSERT_TRUE(env.DoIn(a, "delete_shared_folder", {{"name", name}}));
  // The folder row must go with a's delete, for it is what holds the name against the other
  // domain.
  EXPECT_EQ(env.FolderRows(name), 0);
  // Free again: the other domain may now take the name.
  ASSERT_TRUE(env.Create(b, "eve@" + b, name));
  EXPECT_EQ(env.CreatorOf(b, name), "eve@" + b);
}

// Names, addresses, groups and search texts from callers are bound values:
// no statement text carries them, and they round-trip as data.
TEST_F(SharedAdmin, CallerTextIsAlwaysBound) {
  Shared env(db());
  const std::string dom = env.NewDomain();
  std::mutex mu;
  std::vector<std::string> texts;
  // Collects the text of each statement without its bound values. It is declared after mu and
  // texts, so it is destroyed before them and cannot write to them once they are gone. The view is
  // copied into a string because it need not last beyond the callback.
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
    std::lock_guard lock(mu);
    texts.emplace_back(sql);
  });
  // Each text starts with the marker "Zq" and goes on with what could change a statement if pasted
  // in: quotes, a semicolon, a comment, a backslash, a parameter number and the search wildcards.
  auto evil = [](const std::string& tag) { return "Zq" + tag + "'\"; drop table shared_folder_access; -- \\ $1 %_"; };
  const std::string name = evil("name") + AdminEnv::NewUser(), creator = evil("creator");
  ASSERT_TRUE(env.Create(dom, creator, name));
  ASSERT_TRUE(env.AddAccess(dom, name, creator, evil("group"), ""));
  ASSERT_TRUE(env.AddAccess(dom, name, creator, "", evil("email")));
  EXPECT_TRUE(env.Exists(dom, name));
  EXPECT_TRUE(env.Owner(dom, name, creator));
  // The same text is now a search pattern. It has to find itself, which works only if its
  // backslash, "%" and "_" are taken as plain characters.
  auto g = env.Grants(dom, name, creator, true, true, Pagination{evil("group"), 1, 5});
  ASSERT_TRUE(g) << Txt(g.error());
  EXPECT_EQ(std::any_cast<SharedFolderMeta>(std::any_cast<PaginationResult&>(*g).Res).Groups,
            std::vector<std::string>{evil("group")});
  EXPECT_EQ(listNames(env.List(dom, creator, true, Pagination{evil("name"), 1, 5})), std::vector<std::string>{name});
  ASSERT_TRUE(env.DoIn(dom, "shared_folder_del_access", {{"name", name}, {"group", evil("group")}, {"email", std::string()}}));
  ASSERT_TRUE(env.DoIn(dom, "shared_folder_del_all_access", {{"name", name}}));
  ASSERT_TRUE(env.DoIn(dom, "delete_shared_folder", {{"name", name}}));
  // Shows that the delete matched the odd name exactly, since a name altered on the way would have
  // left the record.
  EXPECT_FALSE(env.Exists(dom, name));
  std::lock_guard lock(mu);
  // An observer that saw nothing would let the loop below pass without checking a single
  // statement.
  ASSERT_FALSE(texts.empty());
  for (const auto& t : texts) EXPECT_EQ(t.find("Zq"), std::string::npos) << t;
}

// The two tests answer false, not an error, when the database cannot be asked.
TEST_F(SharedAdmin, TestsAnswerFalseWithoutADatabase) {
  // A dialect whose Get and InTx both fail, so neither way to the database works. Retry runs the
  // function once and hands back its result, and the rest are plain answers needed to make the
  // class complete.
  struct NoDb : ifaces::Dialect {
    Result<std::shared_ptr<util::pg::Pool>> Get(const Context&, const std::string&) override {
      return commerr::Fail("no connection");
    }
    Status InTx(const Context&, util::pg::Pool&, const std::function<Status(util::pg::Tx&)>&) override {
      return commerr::Fail("no connection");
    }
    Status Retry(const Context&, const std::function<Status()>& fn) override { return fn(); }
    Status MboxMigrate(const Context&, util::pg::Pool&, const std::string&) override { return Ok(); }
    Status MboxUnMigrate(const Context&, util::pg::Pool&, const std::string&) override { return Ok(); }
    const std::string& SettingsRoot() const override { return root; }
    const ifaces::Traits& ServerTraits() const override { return traits; }
    std::string root = "plugins|2|pgStorage";
    ifaces::Traits traits;
  };
  Shared env(db());
  // The value is given as shared_ptr<ifaces::Dialect>, because std::any finds a value by its exact
  // type and a shared_ptr<NoDb> would be another one.
  DoArgs args{{"pools", std::shared_ptr<ifaces::Dialect>(std::make_shared<NoDb>())},
              {"sdb_plugin_root", std::string("plugins|2|pgStorage")},
              {"mail_domain", std::string("d.org")},
              {"path", std::string("x")},
              {"creator", std::string("a@d.org")}};
  // One set of arguments serves both actions; the existence test has no use for "creator".
  for (const char* action : {"shared_folder_exists", "is_shared_folder_owner"}) {
    auto r = actions::ActionMap().at(action)(env.ctx, args);
    // The result must hold a value before it is read as false: the lost connection is an answer
    // here, not an error.
    ASSERT_TRUE(r) << action << ": " << Txt(r.error());
    EXPECT_FALSE(std::any_cast<bool>(*r)) << action;
  }
  // The contrast: with the name added, creating over the same dialect reports the failure instead
  // of hiding it.
  args["name"] = std::string("x");
  EXPECT_FALSE(actions::ActionMap().at("create_shared_folder")(env.ctx, args));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2
