// Tests of the JSON-file console pages through the plug-in's Web, on a real
// JSON file in a temporary directory and a real SQLite settings database.
#include "plugins/modules/userdb/jsonfile/web/web.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pagekit/tk/testhtml.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;
using Params = orvotypes::FormParams;

// Markup that a browser would run if a page let it through unescaped. ValuesAreEscaped plants it
// in stored and posted values and then looks for its raw start in the output.
constexpr char kProbe[] = "<img src=x onerror=alert(1)>";

bool Has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// A rendered page: block, controls and back action.
struct Page {
  // The result as the page function returned it; block and controls hold the same content rendered
  // to HTML by Fixture::Post, and the checks below search that text.
  tk::Result r;
  std::string block, controls;
  std::string all() const { return r.Title + "\n" + block + "\n" + controls; }
  // The text of the error alert, "" without one.
  std::string alert() const { return th::AlertText(block); }
  // The page name the back button leads to, or an empty string when the page has no back action,
  // as on the main page.
  std::string back() const { return r.BackAction ? r.BackAction->Args.at("sub_action") : ""; }
  // The value a named input or textarea of the page shows.
  std::string field(const std::string& name) const {
    // Textareas are searched first because their value stands between the tags, not in an
    // attribute. The name is looked for only inside the opening tag, so the same words in the text
    // of another textarea cannot match.
    const std::string open = "<textarea";
    for (size_t p = block.find(open); p != std::string::npos; p = block.find(open, p + 1)) {
      const auto end = block.find('>', p);
      if (!Has(block.substr(p, end - p), "name=\"" + name + "\"")) continue;
      // The value runs from just after the opening tag to the closing one: with the tag's last
      // character at 18 and the closing tag at 21, the length is 21 - 18 - 1 = 2. It is unescaped
      // so that tests can compare it with what was typed.
      return th::Unescape(block.substr(end + 1, block.find("</textarea>", end) - end - 1));
    }
    // Entries have the form name=value. The equals sign is part of the prefix, so asking for
    // "email" cannot pick up a field whose name merely begins that way.
    for (const auto& f : th::Fields(block))
      if (f.starts_with(name + "=")) return f.substr(name.size() + 1);
    // A marker instead of an empty string, so that a missing field fails a test that expects an
    // empty one.
    return "<none>";
  }
};

// A source "s" whose Dir is a fresh temporary directory, its master users'
// group named "Admins".
struct Fixture {
  // Declared first and therefore destroyed last, so the directory outlives the database and the
  // plug-in that work in it.
  testing::TempDir tmp;
  // Must stand before ctx: the initializer of ctx fills it through a pointer, and a later
  // declaration would reset it to null afterwards.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv, true);
  std::shared_ptr<settingsdb::sqlite::SqliteSettingsDb> db = std::make_shared<settingsdb::sqlite::SqliteSettingsDb>();
  JsonUserDB p;
  Fixture() {
    // The steps depend on each other: the opened database goes into cv, the settings object is
    // made from cv and put into ctx, and only then does the plug-in receive its settings through
    // that ctx.
    auto r = db->Open(ctx, {{"DatabaseDir", tmp.path()}});
    EXPECT_TRUE(r) << r.error().Text();
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(p.SetSettings(ctx, "s", {{"Dir", tmp.path() + "/db"}, {"MasterUsersGroup", "Admins"}}));
  }
  // Closes the database before the members are destroyed, and so before the temporary directory
  // goes away.
  ~Fixture() { (void)db->Close(ctx); }
  // Follows from the source id "s" and the Dir given in the constructor; a change of either must
  // be made here too, or Doc and Write would work on a different file from the plug-in.
  std::string path() const { return tmp.path() + "/db/jsonUserDB_s.gob"; }

  // Sends one request to source "s" the way a form would, adding the two fields that name the
  // source and the plug-in. Refusals come back as ordinary pages with an alert; an error from Web
  // fails the test but does not stop it, and an empty Page is returned.
  Page Post(const std::string& sub, Params params = {}) {
    params["SourceID"] = "s";
    params["PluginName"] = kName;
    auto res = p.Web(ctx, "s", sub, params);
    EXPECT_TRUE(res) << sub << ": " << (res ? "" : res.error().Text());
    Page out;
    if (!res) return out;
    // Web returns its result as std::any, so a page of another type would throw here and fail the
    // test.
    out.r = std::any_cast<tk::Result>(*res);
    out.block = el::Render(out.r.Block);
    for (const auto& c : out.r.Controls) out.controls += el::Render(c);
    return out;
  }
  // The document as the file holds it now.
  structs::JsonDB Doc() const {
    // Reads the file again on each call rather than asking the plug-in, so a check on the result
    // also proves that the change was saved.
    std::ifstream in(path());
    std::stringstream ss;
    ss << in.rdbuf();
    return structs::Decode(ss.str());
  }
  // The raw text, for comparing the file before and after a request. This is stricter than
  // comparing decoded records and shows that a refused request left the content exactly as it was.
  std::string FileText() const {
    std::ifstream in(path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const structs::JsonDB& d) {
    // The directory may not exist yet when a test writes its document before the first request.
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // the next request reads it whole.
    std::filesystem::create_directories(tmp.path() + "/db");
    std::ofstream(path(), std::ios::trunc) << structs::Encode(d);
  }
};

// A user whose password is "old", kept as a bare SHA-512 hex digest. The digest has no salt and is
// the same each time, so tests can compare it to see that a password was left alone, and Auth
// still accepts it.
structs::JsonUser User(std::string uid, std::string email, std::vector<std::string> alts = {}) {
  structs::JsonUser u;
  u.Uid = std::move(uid);
  u.Email = std::move(email);
  // Built from u.Uid and not from uid, which has been moved from by now. "u1" gives the display
  // name "User u1" that the page titles are checked against.
  u.DisplayName = "User " + u.Uid;
  u.Password = udb::Sha512Hex("old");
  u.AlternateEmails = std::move(alts);
  u.Quota = 5;
  return u;
}
// Filled by position, so the order of the fields in JsonGroup matters; the two empty lists at the
// end are the members, which tests add afterwards.
structs::JsonGroup Group(std::string gid, std::string name, std::string email, std::vector<std::string> alts = {}) {
  return {std::move(gid), std::move(name), std::move(email), std::move(alts), {}, {}};
}
// The name comes from the id, "Redir r1" for "r1", and the default destination lies outside the
// addresses used by Populated.
structs::JsonRedirect Redirect(std::string rid, std::string email, std::vector<std::string> dest = {"x@far"}) {
  return {std::move(rid), std::move(email), std::move(dest), "Redir " + rid};
}

// Every kind of address in use: user u1 (ann@x, alt ann.alt@x), group g1
// (team@x, alt team.alt@x), redirect r1 (info@x).
structs::JsonDB Populated() {
  structs::JsonDB d;
  // The capital in "Ann@x" is deliberate: a clash test posting "ANN@x" then passes only if both
  // the stored and the posted side are lowered. Tests reach records by position, so u1 stays at
  // index 0 and u2 at index 1.
  d.Users = {User("u1", "Ann@x", {"ann.alt@x"}), User("u2", "bob@x")};
  // "Admins" is the name the Fixture sets as MasterUsersGroup, which makes g2 the group that can
  // be neither renamed nor deleted.
  d.Groups = {Group("g1", "Team", "team@x", {"team.alt@x"}), Group("g2", "Admins", "admins@x")};
  d.Redirects = {Redirect("r1", "info@x")};
  return d;
}

TEST(JsonFileConsole, MainPageAndEmptyLists) {
  Fixture f;
  Page m = f.Post("main");
  EXPECT_EQ(m.r.Title, "Управление локальной базой пользователей и групп JSON");
  EXPECT_FALSE(m.r.BackAction);
  std::vector<std::string> subs;
  // Each button of the main page is a form of its own, and its fields must bring the request back
  // to this source and plug-in. The order of the collected names is checked as well.
  for (const auto& form : th::Forms(m.block)) {
    EXPECT_EQ(form.at("action"), "userdb_ctl");
    EXPECT_EQ(form.at("SourceID"), "s");
    EXPECT_EQ(form.at("PluginName"), "jsonFileUserDB");
    subs.push_back(form.at("sub_action"));
  }
  EXPECT_EQ(subs, (std::vector<std::string>{"user_list", "group_list", "redirect_list"}));

  struct Case {
    std::string page, title, none, add, addCaption;
  };
  // The test has written no document here, so the three lists are shown for a source without
  // records: a notice instead of a table, one button for adding, and a way back to the main page.
  for (const Case& c : std::vector<Case>{
           {"user_list", "Список пользователей в базе JSON", "Пользователи отсутствуют", "add_user",
            "Добавить пользователя"},
           {"group_list", "Список групп в базе JSON", "Группы отсутствуют", "add_group", "Добавить группу"},
           {"redirect_list", "Список перенаправлений в базе JSON", "Перенаправления отсутствуют", "add_redirect",
            "Добавить перенаправление"}}) {
    SCOPED_TRACE(c.page);
    Page l = f.Post(c.page);
    EXPECT_EQ(l.r.Title, c.title);
    EXPECT_TRUE(Has(l.block, R"(class="alert alert-dark")") && Has(l.block, c.none));
    EXPECT_FALSE(Has(l.block, "<table"));
    EXPECT_EQ(l.back(), "main");
    auto forms = th::Forms(l.controls);
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].at("sub_action"), c.add);
    EXPECT_TRUE(Has(l.controls, c.addCaption));
  }
  // Web is called directly because Post expects success. An unknown page name and an unknown
  // source are real errors, unlike a missing user or group, which is reported on a page.
  auto bad = f.p.Web(f.ctx, "s", "no_such_page", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Has(bad.error().Text(), "action not found"));
  auto unknown = f.p.Web(f.ctx, "other", "main", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Has(unknown.error().Text(), "no db with this ID"));
}

TEST(JsonFileConsole, NewUser) {
  struct Case {
    std::string name;
    Params form;
    std::string refusal;  // "" when the user is created
  };
  // The spaces are part of the test. Name and address must be stored trimmed, "c 2@x" must lose
  // its inner space, the blank line must vanish, the blank quota must become -1, and the password
  // must keep its spaces.
  const Params ok = {{"displayName", " Carol "}, {"email", " carol@x "}, {"alternateEmails", "c1@x\n\n c 2@x \r\n"},
                     {"quota", ""},          {"password", " pw "},     {"passVerify", " pw "}};
  // Copies the valid form and replaces only the given fields, so the refusal in each case can come
  // only from the field that was changed.
  auto with = [&](Params over) {
    Params p = ok;
    for (auto& [k, v] : over) p[k] = v;
    return p;
  };
  // Between them the refusals reach each address check and both password checks. "ok@x" before
  // "ann.alt@x" shows that the search goes on past a good first line, and " " against "" shows
  // that a mismatch is reported before blankness.
  const std::vector<Case> cases = {
      {"created", ok, ""},
      {"blank name", with({{"displayName", "  "}}), "Полное имя не может быть пустым"},
      {"blank address", with({{"email", " "}}), "Адрес e-mail не может быть пустым"},
      {"user address in other case", with({{"email", " ANN@x "}}), "Другой пользователь с таким адресом e-mail уже есть в БД"},
      {"user alternate", with({{"email", "ann.alt@X"}}),
       "Указанный адрес e-mail есть в списке альтернатиных e-mail другого пользователя"},
      {"group address", with({{"email", "team@x"}}), "В БД есть группа с таким адресом e-mail"},
      {"group alternate", with({{"email", "team.alt@x"}}), "В БД есть группа с таким альтернативным адресом e-mail"},
      {"redirect address", with({{"email", "INFO@x"}}), "В БД есть перенаправление с таким адресом e-mail"},
      {"alternate is a user alternate", with({{"alternateEmails", "ok@x\nann.alt@x"}}),
       "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах другого пользователя"},
      {"alternate is a user address", with({{"alternateEmails", "bob@x"}}),
       "Один или несколько альтернативных адресов e-mail есть в адресе e-mail другого пользователя"},
      {"alternate is a redirect", with({{"alternateEmails", "info@x"}}),
       "Один или несколько альтернативных адресов e-mail есть в адресе e-mail какого-то перенаправления"},
      {"alternate is a group address", with({{"alternateEmails", "team@x"}}), "В БД есть группа с таким адресом e-mail"},
      {"alternate is a group alternate", with({{"alternateEmails", "team.alt@x"}}),
       "Один или несколько альтернативных адресов e-mail есть в альтернативных адресах какой-то группы"},
      {"passwords differ", with({{"password", "a"}, {"passVerify", "b"}}), "Пароли не совпадают"},
      {"blank passwords differ", with({{"password", " "}, {"passVerify", ""}}), "Пароли не совпадают"},
      {"blank password", with({{"password", "  "}, {"passVerify", "  "}}), "Пароль не может быть пустым"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case, so that a user created in one cannot cause a clash in another.
    Fixture f;
    f.Write(Populated());
    const std::string before = f.FileText();
    Page page = f.Post("save_new_user", c.form);
    if (!c.refusal.empty()) {
      EXPECT_EQ(page.alert(), c.refusal);
      EXPECT_EQ(page.r.Title, "Создание нового пользователя");
      // A refused form shows the values exactly as typed, spaces included, so nothing has to be
      // entered again. The two password inputs are the exception and come back empty.
      EXPECT_EQ(page.field("displayName"), c.form.at("displayName"));
      EXPECT_EQ(page.field("email"), c.form.at("email"));
      EXPECT_EQ(page.field("alternateEmails"), c.form.at("alternateEmails"));
      EXPECT_EQ(page.field("password"), "");
      EXPECT_EQ(page.field("passVerify"), "");
      EXPECT_EQ(f.FileText(), before);
      continue;
    }
    EXPECT_EQ(page.r.Title, "Список пользователей в базе JSON");
    EXPECT_EQ(page.alert(), "");
    const auto d = f.Doc();
    ASSERT_EQ(d.Users.size(), 3u);
    // New users are appended, so the created one follows u1 and u2 at index 2.
    const auto& u = d.Users[2];
    EXPECT_EQ(u.DisplayName, "Carol");
    EXPECT_EQ(u.Email, "carol@x");
    EXPECT_EQ(u.AlternateEmails, (std::vector<std::string>{"c1@x", "c2@x"}));
    EXPECT_EQ(u.Quota, -1);
    EXPECT_TRUE(std::regex_match(u.Uid, std::regex("[0-9a-f]{32}")));
    // Stored as a salted digest of the password as posted, never in the clear.
    EXPECT_TRUE(u.Password.starts_with("$6$"));
    // Searches for the password with its quotes and spaces, the way a JSON string would hold it in
    // the clear.
    EXPECT_FALSE(Has(f.FileText(), "\" pw \""));
    // The password counts with its spaces: " pw " opens the account and "pw" does not.
    EXPECT_TRUE(*f.p.Auth(f.ctx, "s", "carol@x", " pw ", false));
    EXPECT_FALSE(*f.p.Auth(f.ctx, "s", "carol@x", "pw", false));
  }
}

TEST(JsonFileConsole, NewUserFormQuota) {
  Fixture f;
  // Each row gives the posted text, what the form shows and what is stored, and the last two must
  // agree. A blank becomes -1 and the unreadable "lots" becomes 0.
  for (const auto& [posted, shown, stored] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"", "-1", -1}, {"250", "250", 250}, {"lots", "0", 0}, {"-7", "-7", -7}}) {
    SCOPED_TRACE(posted);
    EXPECT_EQ(f.Post("add_user", {{"quota", posted}}).field("quota"), shown);
    // The posted text is worked into the address ("q@x", "q250@x", "qlots@x") because the rows
    // share one file, and a repeated address would be refused.
    f.Post("save_new_user", {{"displayName", "Q"}, {"email", "q" + posted + "@x"}, {"quota", posted},
                             {"password", "p"}, {"passVerify", "p"}});
    EXPECT_EQ(f.Doc().Users.back().Quota, stored);
  }
  EXPECT_EQ(f.Post("add_user").field("quota"), "-1");
}

TEST(JsonFileConsole, EditUser) {
  Fixture f;
  auto d = Populated();
  // Puts u1 into a group so that the test can see the membership survive a change of the user's
  // address.
  d.Groups[0].MemberUsers = {"u1"};
  f.Write(d);

  Page form = f.Post("edit_user", {{"uid", "u1"}});
  EXPECT_EQ(form.r.Title, "Редактирование параметров пользователя [User u1]");
  EXPECT_EQ(form.field("email"), "Ann@x");
  EXPECT_EQ(form.field("quota"), "5");
  // The form must carry the uid, since update_user finds the user by nothing else.
  EXPECT_EQ(form.field("uid"), "u1");
  EXPECT_EQ(form.back(), "user_list");
  EXPECT_TRUE(Has(form.controls, "data-confirm=\"Удалить пользователя?\""));
  EXPECT_EQ(th::Forms(form.controls).at(0).at("sub_action"), "delete_user");

  struct Case {
    std::string name;
    Params form;
    std::string refusal;
  };
  // The forms hold only the field under test and the uid; the rest is taken from the stored user.
  // The cases can share one Fixture because a refusal leaves the file unchanged.
  for (const auto& c : std::vector<Case>{
           {"other user's alternate", {{"email", "ANN.ALT@x"}, {"uid", "u2"}},
            "Указанный адрес e-mail есть в списке альтернатиных e-mail другого пользователя"},
           {"other user's address as alternate", {{"alternateEmails", "bob@x"}, {"uid", "u1"}},
            "Один или несколько альтернативных адресов e-mail есть в адресе e-mail другого пользователя"},
           {"blank name", {{"displayName", ""}, {"uid", "u1"}}, "Полное имя не может быть пустым"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string before = f.FileText();
    Page p = f.Post("update_user", c.form);
    EXPECT_EQ(p.alert(), c.refusal);
    // The redrawn form must still name its user, or a corrected second attempt would find nobody.
    EXPECT_EQ(p.field("uid"), c.form.at("uid"));
    EXPECT_EQ(f.FileText(), before);
  }

  // Own addresses given again, swapped: accepted; id, password and groups stay.
  Page saved = f.Post("update_user", {{"uid", "u1"}, {"email", "ann.alt@x"}, {"alternateEmails", "Ann@x"},
                                      {"displayName", " Ann "}, {"quota", "12"}});
  EXPECT_EQ(saved.r.Title, "Список пользователей в базе JSON");
  // The swap works only because the address checks skip the user being changed; "Ann@x" as an
  // alternate would otherwise clash with the main address still stored for u1.
  auto after = f.Doc();
  EXPECT_EQ(after.Users[0].Uid, "u1");
  EXPECT_EQ(after.Users[0].Email, "ann.alt@x");
  EXPECT_EQ(after.Users[0].DisplayName, "Ann");
  EXPECT_EQ(after.Users[0].AlternateEmails, std::vector<std::string>{"Ann@x"});
  EXPECT_EQ(after.Users[0].Quota, 12);
  EXPECT_EQ(after.Users[0].Password, udb::Sha512Hex("old"));
  EXPECT_EQ(after.Groups[0].MemberUsers, std::vector<std::string>{"u1"});
  // Fields left out keep their stored values.
  f.Post("update_user", {{"uid", "u2"}, {"displayName", "Bob"}});
  EXPECT_EQ(f.Doc().Users[1].Email, "bob@x");
  EXPECT_EQ(f.Doc().Users[1].Quota, 5);

  // An unknown uid leads to the user list with an alert on each of these pages. The passwords
  // match and are not blank, so the missing user is the only possible ground for refusal.
  for (const std::string page : {"edit_user", "update_user", "reset_user_password", "save_new_password"}) {
    SCOPED_TRACE(page);
    const std::string before = f.FileText();
    Page p = f.Post(page, {{"uid", "gone"}, {"password", "a"}, {"passVerify", "a"}});
    EXPECT_EQ(p.r.Title, "Список пользователей в базе JSON");
    EXPECT_EQ(p.alert(), "Пользователь не найден");
    EXPECT_EQ(f.FileText(), before);
  }
}

TEST(JsonFileConsole, NewPassword) {
  Fixture f;
  f.Write(Populated());
  // A password is posted to the page that only shows the form, to prove that it is not filled into
  // the inputs.
  Page form = f.Post("reset_user_password", {{"uid", "u2"}, {"password", "typed"}});
  EXPECT_EQ(form.r.Title, "Новый пароль пользователя [User u2]");
  EXPECT_EQ(form.field("password"), "");
  EXPECT_EQ(form.field("passVerify"), "");
  EXPECT_EQ(th::Forms(form.block).at(0).at("sub_action"), "save_new_password");

  // After each refusal the same form must come back, titled with the user's name, which requires
  // the uid to travel with the refused request.
  for (const auto& [pw, again, refusal] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"new1", "new2", "Пароли не совпадают"}, {"", "", "Пароль не может быть пустым"}}) {
    Page p = f.Post("save_new_password", {{"uid", "u2"}, {"password", pw}, {"passVerify", again}});
    EXPECT_EQ(p.alert(), refusal);
    EXPECT_EQ(p.r.Title, "Новый пароль пользователя [User u2]");
    EXPECT_EQ(p.field("password"), "");
  }
  // The old password still works after the two refusals; once the valid change is made below, only
  // the new one does.
  EXPECT_TRUE(*f.p.Auth(f.ctx, "s", "bob@x", "old", false));
  f.Post("save_new_password", {{"uid", "u2"}, {"password", "S3cret!"}, {"passVerify", "S3cret!"}});
  EXPECT_TRUE(*f.p.Auth(f.ctx, "s", "bob@x", "S3cret!", false));
  EXPECT_FALSE(*f.p.Auth(f.ctx, "s", "bob@x", "old", false));
  EXPECT_FALSE(Has(f.FileText(), "S3cret!"));
  // The other user, u1 at index 0, keeps the old digest, so the change reached only the user it
  // named.
  EXPECT_EQ(f.Doc().Users[0].Password, udb::Sha512Hex("old"));
}

TEST(JsonFileConsole, DeleteUserRemovesOnlyThatUser) {
  // Each pair is the posted uid and the number of users left. "U1" removes nobody: ids are
  // compared exactly, unlike addresses, where case is ignored.
  for (const auto& [uid, left] : std::vector<std::pair<std::string, size_t>>{{"", 2}, {"nobody", 2}, {"U1", 2}, {"u1", 1}}) {
    SCOPED_TRACE(uid);
    Fixture f;
    auto d = Populated();
    // u1 stands behind another member in one group and alone in the other, so the removal is
    // checked both for a list that keeps an entry and for one that becomes empty.
    d.Groups[0].MemberUsers = {"u2", "u1"};
    d.Groups[1].MemberUsers = {"u1"};
    f.Write(d);
    Page p = f.Post("delete_user", {{"uid", uid}});
    EXPECT_EQ(p.r.Title, "Список пользователей в базе JSON");
    auto after = f.Doc();
    ASSERT_EQ(after.Users.size(), left);
    // u2 is last whether or not u1 was deleted, so this one check fits all four rows.
    EXPECT_EQ(after.Users.back().Uid, "u2");
    if (left == 1) {
      EXPECT_EQ(after.Groups[0].MemberUsers, std::vector<std::string>{"u2"});
      EXPECT_TRUE(after.Groups[1].MemberUsers.empty());
      EXPECT_EQ(after.Redirects.size(), 1u);
    } else {
      EXPECT_EQ(after.Groups[0].MemberUsers, (std::vector<std::string>{"u2", "u1"}));
    }
  }
}

TEST(JsonFileConsole, NewAndChangedGroup) {
  struct Case {
    std::string name, page;
    Params form;
    std::string refusal;
  };
  // The update cases show rules that differ from those for users: g1 may not take its own
  // alternate as its address, nor its own address as an alternate, whereas a user may swap the
  // two.
  const std::vector<Case> cases = {
      {"blank name", "save_new_group", {{"groupName", " "}, {"email", "n@x"}}, "Имя не может быть пустым"},
      {"blank address", "save_new_group", {{"groupName", "N"}, {"email", ""}}, "Адрес e-mail не может быть пустым"},
      {"name in other case", "save_new_group", {{"groupName", "team"}, {"email", "n@x"}},
       "Группа с таким именем уже существует"},
      {"group address", "save_new_group", {{"groupName", "N"}, {"email", " TEAM@x"}},
       "Группа с таким адресом e-mail существует"},
      {"user address", "save_new_group", {{"groupName", "N"}, {"email", "bob@x"}},
       "В БД есть пользователь с таким адресом e-mail"},
      {"user alternate", "save_new_group", {{"groupName", "N"}, {"email", "ann.alt@x"}},
       "У какого-то пользователя в альтернативных e-mail есть указанный e-mail группы"},
      {"redirect address", "save_new_group", {{"groupName", "N"}, {"email", "info@x"}},
       "В БД есть перенаправление с таким адресом e-mail"},
      {"group alternate", "save_new_group", {{"groupName", "N"}, {"email", "team.alt@x"}},
       "У какой-то группы в альтернативных e-mail есть указанный e-mail группы"},
      {"alternate is a user alternate", "save_new_group",
       {{"groupName", "N"}, {"email", "n@x"}, {"alternateEmails", "ann.alt@x"}},
       "У какого-то пользователя в альтернативных e-mail есть один из указанных альтернативных e-mail группы"},
      {"alternate is a user address", "save_new_group",
       {{"groupName", "N"}, {"email", "n@x"}, {"alternateEmails", "Bob@x"}},
       "В БД есть пользователь с e-mail из указанных альтернативных e-mail группы"},
      {"alternate is a redirect", "save_new_group",
       {{"groupName", "N"}, {"email", "n@x"}, {"alternateEmails", "info@x"}},
       "В БД есть перенаправление с e-mail из указанных альтернативных e-mail группы"},
      {"alternate is a group address", "save_new_group",
       {{"groupName", "N"}, {"email", "n@x"}, {"alternateEmails", "admins@x"}},
       "В БД есть группа с e-mail из указанных альтернативных e-mail группы"},
      {"alternate is a group alternate", "save_new_group",
       {{"groupName", "N"}, {"email", "n@x"}, {"alternateEmails", "team.alt@x"}},
       "У какой-то группы в альтернативных e-mail есть один из указанных альтернативных e-mail группы"},
      {"own alternate as address", "update_group", {{"gid", "g1"}, {"groupName", "Team"}, {"email", "team.alt@x"}},
       "У какой-то группы в альтернативных e-mail есть указанный e-mail группы"},
      {"own address as alternate", "update_group",
       {{"gid", "g1"}, {"groupName", "Team"}, {"alternateEmails", "team@x"}},
       "В БД есть группа с e-mail из указанных альтернативных e-mail группы"},
      {"other group's name", "update_group", {{"gid", "g1"}, {"groupName", "ADMINS"}},
       "Группа с таким именем уже существует"},
      {"master group renamed", "update_group", {{"gid", "g2"}, {"groupName", "Root"}},
       "Группу мастер-пользователей нельзя переименовать"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Write(Populated());
    const std::string before = f.FileText();
    Page p = f.Post(c.page, c.form);
    EXPECT_EQ(p.alert(), c.refusal);
    // The name comes back as typed, even the one refused for the master group, so the user can
    // correct it.
    EXPECT_EQ(p.field("groupName"), c.form.at("groupName"));
    // Only forms that posted alternates can be compared; at() would throw for the others.
    if (c.form.contains("alternateEmails")) {
      EXPECT_EQ(p.field("alternateEmails"), c.form.at("alternateEmails"));
    }
    EXPECT_EQ(p.back(), "group_list");
    EXPECT_EQ(f.FileText(), before);
  }

  Fixture f;
  f.Write(Populated());
  // Name and address of a group are stored as posted, spaces included, while the alternates are
  // cleaned like those of a user: blank lines go, and "  s 2 @x  " becomes "s2@x".
  Page made = f.Post("save_new_group", {{"groupName", " Sales "}, {"email", " sales@x"},
                                        {"alternateEmails", "s1@x\n\n  s 2 @x  "}});
  EXPECT_EQ(made.r.Title, "Список групп в базе JSON");
  auto g = f.Doc().Groups.back();
  EXPECT_EQ(g.Name, " Sales ");
  EXPECT_EQ(g.Email, " sales@x");
  EXPECT_EQ(g.AlternateEmails, (std::vector<std::string>{"s1@x", "s2@x"}));
  EXPECT_TRUE(g.MemberUsers.empty() && g.MemberGroups.empty());
  EXPECT_EQ(f.Post("edit_group", {{"gid", g.Gid}}).field("alternateEmails"), "s1@x\ns2@x");

  // Its own name and address in another case, and the master group kept by name.
  f.Post("update_group", {{"gid", "g1"}, {"groupName", "TEAM"}, {"email", "Team@X"}});
  // "admins" differs from the configured "Admins" only in case, which does not count as renaming
  // the master group.
  f.Post("update_group", {{"gid", "g2"}, {"groupName", "admins"}});
  auto d = f.Doc();
  EXPECT_EQ(d.Groups[0].Name, "TEAM");
  EXPECT_EQ(d.Groups[0].Email, "Team@X");
  // The update of g1 posted no alternates, so the stored list stays; only a field that was sent
  // replaces a value.
  EXPECT_EQ(d.Groups[0].AlternateEmails, std::vector<std::string>{"team.alt@x"});
  EXPECT_EQ(d.Groups[1].Name, "admins");
  EXPECT_EQ(f.Post("edit_group", {{"gid", "gone"}}).alert(), "Группа не найдена");
}

TEST(JsonFileConsole, DeleteGroup) {
  struct Case {
    std::string gid;
    size_t left;
    std::string alert;
  };
  // Four groups exist at the start. An empty or unknown id changes nothing and shows no alert, the
  // master group is refused with one, and only g3 really goes.
  for (const auto& c : std::vector<Case>{{"", 4, ""},
                                         {"nope", 4, ""},
                                         {"g2", 4, "Группу мастер-пользователей нельзя удалить"},
                                         {"g3", 3, ""}}) {
    SCOPED_TRACE(c.gid);
    Fixture f;
    auto d = Populated();
    d.Groups.push_back(Group("g3", "Inner", "inner@x"));
    d.Groups.push_back(Group("g4", "Outer", "outer@x"));
    // g3 is the sole member group of g1 and one of two in g4, holds a user and is the target of a
    // redirect, so its deletion is tested against each kind of link to it.
    d.Groups[0].MemberGroups = {"g3"};
    d.Groups[3].MemberGroups = {"g3", "g1"};
    d.Groups[2].MemberUsers = {"u1"};
    d.Redirects[0].Destinations = {"inner@x"};
    f.Write(d);
    Page p = f.Post("delete_group", {{"gid", c.gid}});
    EXPECT_EQ(p.alert(), c.alert);
    auto after = f.Doc();
    ASSERT_EQ(after.Groups.size(), c.left);
    if (c.left == 3) {
      EXPECT_EQ(p.r.Title, "Список групп в базе JSON");
      EXPECT_TRUE(after.Groups[0].MemberGroups.empty());
      // With g3 gone from index 2, g4 has moved into its place; it keeps g1 and loses only the
      // deleted group.
      EXPECT_EQ(after.Groups[2].MemberGroups, std::vector<std::string>{"g1"});
      // Destinations are plain addresses, not references to groups, so deleting the group does not
      // touch the redirect.
      EXPECT_EQ(after.Redirects[0].Destinations, std::vector<std::string>{"inner@x"});
      EXPECT_EQ(after.Users.size(), 2u);
    } else if (!c.alert.empty()) {
      // The refusal is shown on the edit page of the group that was to be deleted, not on the
      // list.
      EXPECT_EQ(p.r.Title, "Редактирование параметров группы [Admins]");
    }
  }
}

TEST(JsonFileConsole, Members) {
  Fixture f;
  auto d = Populated();
  d.Groups.push_back(Group("g3", "Inner", "inner@x"));
  d.Groups[0].MemberGroups = {"g3"};  // Team holds Inner
  f.Write(d);

  Page page = f.Post("group_members", {{"gid", "g3"}});
  EXPECT_EQ(page.r.Title, "Участники группы [Inner]");
  EXPECT_EQ(page.back(), "group_list");
  auto forms = th::Forms(page.block);
  ASSERT_EQ(forms.size(), 4u);
  // Each form on the page must name the group it acts on, because the handlers have only the
  // posted gid to go by.
  for (const auto& form : forms) EXPECT_EQ(form.at("gid"), "g3");
  EXPECT_TRUE(Has(page.block, "data-confirm=\"Удалить пользователя из группы?\""));
  // The other groups offered: every group but Inner itself, sorted by label.
  std::vector<std::string> offered;
  // The tags come as a flat sequence, so an option belongs to the select opened last. The flag is
  // set again at each select and is on only while the options of memberGidToAdd pass by.
  bool inAdd = false;
  for (const auto& t : th::Tags(page.block)) {
    if (t.name == "select") inAdd = t.At("name") == "memberGidToAdd";
    if (inAdd && t.name == "option") offered.push_back(t.At("value"));
  }
  // The empty choice comes first, then Admins (g2) before Team (g1) by label. Team is still
  // offered although adding it would close a loop; that is refused only when the form is posted.
  EXPECT_EQ(offered, (std::vector<std::string>{"", "g2", "g1"}));

  struct Step {
    std::string sub, field, id, alert;
    std::vector<std::string> users, groups;  // of g3 afterwards
  };
  // The steps build on each other in one file, so their order matters. Among the rules shown: " u2
  // " is trimmed, adding a member twice keeps one entry, an empty id does nothing without an
  // alert, and g1 is refused because it already holds g3.
  for (const auto& s : std::vector<Step>{
           {"add_user_to_group", "memberUidToAdd", " u2 ", "", {"u2"}, {}},
           {"add_user_to_group", "memberUidToAdd", "u2", "", {"u2"}, {}},
           {"add_user_to_group", "memberUidToAdd", "u1", "", {"u2", "u1"}, {}},
           {"add_user_to_group", "memberUidToAdd", "ghost", "Пользователь не найден", {"u2", "u1"}, {}},
           {"add_user_to_group", "memberUidToAdd", "", "", {"u2", "u1"}, {}},
           {"delete_member_user_from_group", "memberUidToDelete", "u2", "", {"u1"}, {}},
           {"delete_member_user_from_group", "memberUidToDelete", "", "", {"u1"}, {}},
           {"add_group_to_group", "memberGidToAdd", "g3", "При добавлении группы найдена петля групп-участников",
            {"u1"}, {}},
           {"add_group_to_group", "memberGidToAdd", "g1", "При добавлении группы найдена петля групп-участников",
            {"u1"}, {}},
           {"add_group_to_group", "memberGidToAdd", "ghost", "Группа не найдена", {"u1"}, {}},
           {"add_group_to_group", "memberGidToAdd", "g2", "", {"u1"}, {"g2"}},
           {"add_group_to_group", "memberGidToAdd", "g2", "", {"u1"}, {"g2"}},
           {"delete_member_group_from_group", "memberGidToDelete", "g1", "", {"u1"}, {"g2"}},
           {"delete_member_group_from_group", "memberGidToDelete", "g2", "", {"u1"}, {}},
       }) {
    SCOPED_TRACE(s.sub + " " + s.id);
    Page p = f.Post(s.sub, {{"gid", "g3"}, {s.field, s.id}});
    EXPECT_EQ(p.r.Title, "Участники группы [Inner]");
    EXPECT_EQ(p.alert(), s.alert);
    // g3 was added after g1 and g2 of Populated and therefore has index 2.
    auto g3 = f.Doc().Groups[2];
    EXPECT_EQ(g3.MemberUsers, s.users);
    EXPECT_EQ(g3.MemberGroups, s.groups);
  }
  // A loop through a middle group: Admins holds Team, which holds Inner.
  f.Post("add_group_to_group", {{"gid", "g2"}, {"memberGidToAdd", "g1"}});
  // Now g2 holds g1 and g1 holds g3, so adding g2 to g3 would close the loop g3, g2, g1, g3.
  // Looking only at the direct members of g2 would miss it; the search has to follow the chain.
  EXPECT_EQ(f.Post("add_group_to_group", {{"gid", "g3"}, {"memberGidToAdd", "g2"}}).alert(),
            "При добавлении группы найдена петля групп-участников");
  EXPECT_TRUE(f.Doc().Groups[2].MemberGroups.empty());
  // The summaries: labels, sorted.
  Page team = f.Post("group_members", {{"gid", "g1"}});
  // A group's label is its name with the address in brackets.
  EXPECT_TRUE(Has(team.block, "Inner (inner@x)"));
  EXPECT_EQ(f.Post("group_members", {{"gid", "gone"}}).alert(), "Группа не найдена");
  EXPECT_EQ(f.Post("add_user_to_group", {{"gid", "gone"}, {"memberUidToAdd", "u1"}}).alert(), "Группа не найдена");
}

TEST(JsonFileConsole, Redirects) {
  struct Case {
    std::string name, page;
    Params form;
    std::string refusal;
  };
  // "team@x" among the destinations is the address of a stored group: a destination may be in use
  // elsewhere in the document, while the redirect's own address may not.
  const Params ok = {{"name", " Sales desk "}, {"email", " Desk@x "}, {"destinationEmails", "a@far\n\n b @ far \r\nteam@x"}};
  auto with = [&](Params base, Params over) {
    for (auto& [k, v] : over) base[k] = v;
    return base;
  };
  // The last case sends no destinations at all. Unlike the alternates of a user or group, a
  // missing list is not filled from the stored record but counts as blank and is refused.
  const std::vector<Case> cases = {
      {"blank address", "save_new_redirect", with(ok, {{"email", "  "}}), "Адрес e-mail не может быть пустым"},
      {"blank name", "save_new_redirect", with(ok, {{"name", ""}}), "Название не может быть пустым"},
      {"blank destinations", "save_new_redirect", with(ok, {{"destinationEmails", " \n \n"}}),
       "Список e-mail назначения не может быть пустым"},
      {"user address", "save_new_redirect", with(ok, {{"email", "ANN@x"}}), "В БД есть пользователь с таким адресом e-mail"},
      {"user alternate", "save_new_redirect", with(ok, {{"email", "ann.alt@x"}}),
       "У какого-то пользователя в альтернативных e-mail есть указанный e-mail перенаправления"},
      {"group address", "save_new_redirect", with(ok, {{"email", "team@x"}}), "В БД есть группа с таким адресом e-mail"},
      {"group alternate", "save_new_redirect", with(ok, {{"email", "team.alt@x"}}),
       "У какой-то группы в альтернативных e-mail есть указанный e-mail перенаправления"},
      {"redirect address", "save_new_redirect", with(ok, {{"email", " Info@X"}}),
       "Перенаправление с таким адресом e-mail существует"},
      {"changed to another redirect's", "update_redirect", with(ok, {{"rid", "r2"}, {"email", "info@x"}}),
       "Перенаправление с таким адресом e-mail существует"},
      {"changed without destinations", "update_redirect", {{"rid", "r2"}, {"name", "N"}, {"email", "sup@x"}},
       "Список e-mail назначения не может быть пустым"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto d = Populated();
    d.Redirects.push_back(Redirect("r2", "support@x"));
    f.Write(d);
    const std::string before = f.FileText();
    Page p = f.Post(c.page, c.form);
    EXPECT_EQ(p.alert(), c.refusal);
    EXPECT_EQ(p.field("email"), c.form.at("email"));
    EXPECT_EQ(p.field("name"), c.form.at("name"));
    EXPECT_EQ(p.back(), "redirect_list");
    if (c.page == "update_redirect") {
      // The title shows the stored address of r2, not the one typed into the refused form.
      EXPECT_EQ(p.r.Title, "Редактирование параметров перенаправления [support@x]");
    }
    EXPECT_EQ(f.FileText(), before);
  }

  Fixture f;
  f.Write(Populated());
  // As with groups, name and address are kept as typed with their spaces, while the destination
  // lines are cleaned and blank ones dropped.
  Page list = f.Post("save_new_redirect", ok);
  EXPECT_EQ(list.r.Title, "Список перенаправлений в базе JSON");
  auto r = f.Doc().Redirects.back();
  EXPECT_EQ(r.Name, " Sales desk ");
  EXPECT_EQ(r.Email, " Desk@x ");
  EXPECT_EQ(r.Destinations, (std::vector<std::string>{"a@far", "b@far", "team@x"}));
  EXPECT_EQ(f.Post("edit_redirect", {{"rid", r.Rid}}).field("destinationEmails"), "a@far\nb@far\nteam@x");
  // Its own address kept in another case.
  f.Post("update_redirect", {{"rid", r.Rid}, {"name", "Desk"}, {"email", "DESK@x"}, {"destinationEmails", "c@far"}});
  r = f.Doc().Redirects.back();
  EXPECT_EQ(r.Email, "DESK@x");
  EXPECT_EQ(r.Destinations, std::vector<std::string>{"c@far"});

  // The first two rows must leave both redirects in place, so the order matters: the real id comes
  // last and leaves only r1.
  for (const auto& [rid, left] : std::vector<std::pair<std::string, size_t>>{{"", 2}, {"ghost", 2}, {r.Rid, 1}}) {
    f.Post("delete_redirect", {{"rid", rid}});
    EXPECT_EQ(f.Doc().Redirects.size(), left);
  }
  EXPECT_EQ(f.Doc().Redirects[0].Rid, "r1");
  EXPECT_EQ(f.Doc().Users.size(), 2u);
  EXPECT_EQ(f.Post("edit_redirect", {{"rid", r.Rid}}).alert(), "Перенаправление не найдено");
}

TEST(JsonFileConsole, ValuesAreEscaped) {
  Fixture f;
  structs::JsonDB d;
  // The probe goes into names, addresses, alternates and destinations, so the pages meet it in
  // table cells, input values, textareas and labels.
  auto u = User("u1", std::string("a") + kProbe + "@x");
  u.DisplayName = kProbe;
  d.Users = {u};
  auto g = Group("g1", kProbe, std::string("g") + kProbe, {kProbe});
  g.MemberUsers = {"u1"};
  d.Groups = {g, Group("g2", "Other", "o@x")};
  d.Redirects = {{"r1", std::string("r") + kProbe, {kProbe}, kProbe}};
  f.Write(d);
  // Most pages show stored values. The last three requests carry the probe in the posted fields,
  // errMsg among them, because a redrawn form is a separate way for text to reach the page.
  const std::vector<std::pair<std::string, Params>> pages = {
      {"user_list", {}},
      {"edit_user", {{"uid", "u1"}}},
      {"reset_user_password", {{"uid", "u1"}}},
      {"group_list", {}},
      {"edit_group", {{"gid", "g1"}}},
      {"group_members", {{"gid", "g1"}}},
      {"group_members", {{"gid", "g2"}}},
      {"redirect_list", {}},
      {"edit_redirect", {{"rid", "r1"}}},
      {"add_user", {{"displayName", kProbe}, {"errMsg", kProbe}}},
      {"save_new_group", {{"groupName", kProbe}, {"email", ""}}},
      {"save_new_redirect", {{"name", kProbe}, {"email", kProbe}, {"destinationEmails", kProbe}}},
  };
  for (const auto& [sub, params] : pages) {
    SCOPED_TRACE(sub);
    Page p = f.Post(sub, params);
    EXPECT_FALSE(Has(p.block + p.controls, "<img")) << p.block;
    // Without this check a page that left the value out would pass. The escaped probe must be
    // present, or the title must end with the name and a bracket, since the password form shows
    // the user's name only there.
    EXPECT_TRUE(Has(p.block, el::HtmlEscape(kProbe)) || p.r.Title.ends_with(std::string(kProbe) + "]"));
  }
}

// Each request loads the whole document, changes it and writes it back. If two of them overlapped,
// the later write would drop the other's record, so a missing record here means the requests were
// not kept apart.
TEST(JsonFileConsole, ConcurrentAddsAreAllKept) {
  Fixture f;
  f.Write({});
  constexpr int kThreads = 6, kEach = 6;
  std::vector<std::thread> ts;
  // t is captured by value because the loop goes on changing it while the thread runs; the rest is
  // captured by reference and outlives the threads, which are joined below.
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step number make each name and address unique, such as "a2.3@x", so no
        // request is refused as a duplicate and a shortfall can only come from lost changes.
        const std::string n = std::to_string(t) + "." + std::to_string(i);
        // Odd steps add groups and even ones redirects, so different handlers compete for the same
        // file. One form holds the fields of both.
        f.Post(i % 2 ? "save_new_group" : "save_new_redirect",
               {{"groupName", "G" + n}, {"name", "R" + n}, {"email", "a" + n + "@x"}, {"destinationEmails", "d@x"}});
      }
    });
  for (auto& t : ts) t.join();
  auto d = f.Doc();
  // 6 threads with 6 requests each must leave 36 records, here 18 groups and 18 redirects.
  EXPECT_EQ(d.Groups.size() + d.Redirects.size(), size_t(kThreads * kEach));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::jsonfile::web
