// Tests of the page frame: head, sidebar, the two menus, Block and the whole documents.
#include "ctl_ng/macros/macros.h"

#include <gtest/gtest.h>

#include "cfg/cfg.h"
#include "pagekit/tk/testhtml.h"

namespace orvo::ctl_ng::macros {
namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using tk::testhtml::Fields;
using tk::testhtml::Tag;
using tk::testhtml::Tags;
using tk::testhtml::TagsNamed;
using Attrs = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// The direct children of the element whose start tag begins at `at` in html
// (rendered non-compact): the markup of each.
Strings Children(const std::string& html, size_t at) {
  // On the first line rfind gives npos, and adding 1 wraps it to 0, the start of the text. The
  // position passed in must be a found one, as the padding length is computed from it.
  const size_t lineStart = html.rfind('\n', at) + 1;
  const std::string pad(at - lineStart, ' ');
  // The element ends at the first closing tag with its own indentation; closing tags of nested
  // elements stand deeper and don't match.
  const size_t end = html.find("\n" + pad + "</", at);
  // Children stand exactly four blanks deeper. A grandchild's line has a further blank where the
  // "<" is expected, so it is not taken for a child.
  const std::string childStart = "\n" + pad + "    <";
  // The next start tag of a child line after from, or end.
  auto next = [&](size_t from) {
    // The search also stops when nothing is found, since npos is not below end. Closing tags of
    // children match the pattern too and are passed over by the check for "/".
    for (size_t p = html.find(childStart, from); p < end; p = html.find(childStart, p + 1))
      if (html[p + childStart.size()] != '/') return p;
    return end;
  };
  Strings out;
  // Each slice runs from one child's start tag line to the next child's, so it includes the
  // closing tag and keeps the indentation. The line breaks at both ends are left out.
  for (size_t p = next(at); p < end;) {
    const size_t n = next(p + 1);
    out.push_back(html.substr(p + 1, n - p - 1));
    p = n;
  }
  return out;
}

// A short name of one sidebar item: "—" for a separator, "logo", "dropdown",
// else the label of its button, "form:" in front when it is no list item.
std::string ItemName(const std::string& markup) {
  // The markup must hold at least one tag, since the first one is read without a check.
  const auto tags = Tags(markup);
  if (tags[0].name == "li" && tags[0].At("class") == "border-top my-3") return "—";
  std::string prefix = tags[0].name == "form" ? "form:" : "";
  // The first match in document order decides. The drop-down's outer div comes before its submit
  // buttons, so the item is named "dropdown" and not after its first list.
  for (const auto& t : tags) {
    if (t.name == "img") return "logo";
    if (t.At("class") == "dropdown") return "dropdown";
    if (t.name == "input" && t.At("type") == "submit") return prefix + t.At("value");
  }
  // An item of unknown shape gets a name no expected list contains, so the comparison fails and
  // shows where it stands.
  return "?";
}

// Relies on the sidebar's list being the first "<ul " of the document; the content column comes
// after it.
Strings SidebarItems(const std::string& doc) {
  Strings out;
  for (const auto& c : Children(doc, doc.find("<ul "))) out.push_back(ItemName(c));
  return out;
}

// The sidebar item whose button is labelled label, as markup.
std::string SidebarItem(const std::string& doc, const std::string& label) {
  // Both spellings are tried, so callers pass the bare label for list items and for sub-menu forms
  // alike. With equal labels the first item wins.
  for (const auto& c : Children(doc, doc.find("<ul ")))
    if (ItemName(c) == label || ItemName(c) == "form:" + label) return c;
  // An absent item gives an empty string, in which callers then find no tags.
  return "";
}

// One switch sets all the optional flags, so false gives the shortest menu and true the longest.
structs::Session Admin(bool flags) {
  structs::Session rec;
  rec.User = "admin";
  rec.IsAdmin = true;
  // Menu does not read RecoveryEnabled; it is set here because User() builds on this session and
  // UserMenu needs it.
  rec.SmtpACL = rec.MigrationMode = rec.HaveSharedFolders = rec.HaveCalsFeatures = rec.RecoveryEnabled = flags;
  return rec;
}

// Takes the flags over from Admin() and changes only the name and the role. The name is what the
// "user_email" field is checked against.
structs::Session User(bool flags) {
  structs::Session rec = Admin(flags);
  rec.User = "ann@d.ru";
  rec.IsAdmin = false;
  return rec;
}

TEST(Head, ChildrenInOrder) {
  // The second token holds a double quote, so the comparison below also checks that the value
  // survives being written as an attribute and parsed again.
  for (const std::string token : {"", "t0k\"en"}) {
    const std::string html =
        Head("A<b & c", el::Tag("script", {{"id", "page-script"}}, {el::Text("x()")}),
             el::Tag("style", {{"id", "page-css"}}, {el::Text("p{}")}), token)
            ->Html(0);
    // Tags lists start tags in document order, beginning with the head itself, so one comparison
    // covers names, attributes and order: 14 tags without a token, 15 with one.
    std::vector<std::pair<std::string, Attrs>> got;
    for (const auto& t : Tags(html)) got.emplace_back(t.name, t.attrs);
    std::vector<std::pair<std::string, Attrs>> want{
        {"head", {}},
        {"meta", {{"charset", "utf-8"}}},
        {"meta", {{"http-equiv", "content-type"}, {"content", "text/html; charset=utf-8"}}},
        {"title", {}},
        {"link", {{"rel", "stylesheet"}, {"href", "/static/css/bootstrap.min.css"}}},
        {"link", {{"rel", "icon"}, {"href", "/static/icons/favicon-32x32.png"}, {"sizes", "32x32"}}},
        {"link", {{"rel", "icon"}, {"href", "/static/icons/favicon-192x192.png"}, {"sizes", "192x192"}}},
        {"link", {{"rel", "apple-touch-icon"}, {"href", "/static/icons/favicon-180x180.png"}, {"sizes", "180x180"}}},
        {"meta", {{"name", "msapplication-TileImage"}, {"content", "/static/icons/favicon-270x270.png"}}},
        {"script", {{"src", "/static/js/jquery-3.6.1.min.js"}}},
        {"script", {{"src", "/static/js/bootstrap.bundle.min.js"}}},
        {"script", {{"src", "/static/js/orvo.js"}}},
    };
    // The token's meta is expected after orvo.js and before the page's own script.
    if (!token.empty()) want.push_back({"meta", {{"name", "csrf-token"}, {"content", token}}});
    want.push_back({"script", {{"id", "page-script"}}});
    want.push_back({"style", {{"id", "page-css"}}});
    EXPECT_EQ(got, want) << html;
    // The list above holds only names and attributes, so the title's text and its escaping are
    // checked in the markup.
    EXPECT_NE(html.find("<title>Панель управления Orvo | A&lt;b &amp; c</title>"), std::string::npos) << html;
    // The scripts are written on one line each.
    for (const char* src : {"/static/js/jquery-3.6.1.min.js", "/static/js/bootstrap.bundle.min.js", "/static/js/orvo.js"})
      EXPECT_NE(html.find(std::string("<script src=\"") + src + "\"></script>"), std::string::npos) << src;
  }
  // No script, no style, no token: the head ends with the console's script.
  const auto tags = Tags(Head("", nullptr, nullptr)->Html(0));
  // Were a null script or style rendered as some tag, that tag would be the last one here.
  EXPECT_EQ(tags.back().At("src"), "/static/js/orvo.js");
}

// Checks the administrator's menu in three steps: the item names with all flags off and on, then
// what each entry posts, then the inner structure of the drop-down and the logo.
TEST(Menus, AdminEntriesByFlags) {
  const Strings always{"logo",
                       "Информационная панель",
                       "Основные настройки",
                       "DKIM",
                       "Заблокированные IP",
                       "Провайдеры БД пользователей",
                       "Хранилища почты",
                       "Маршрутизация",
                       "Очередь SMTP",
                       "БД параметров",
                       "Инструменты",
                       "—",
                       "Выход"};
  // An empty result brings neither sub-menu nor controls, so only the closing separator and logout
  // follow the menu.
  EXPECT_EQ(SidebarItems(Page(Admin(false), {})), always);
  const std::string doc = Page(Admin(true), {});
  EXPECT_EQ(SidebarItems(doc), (Strings{"logo", "Информационная панель", "Основные настройки", "DKIM",
                                        "Мигрируемые домены", "dropdown", "Заблокированные IP",
                                        "Провайдеры БД пользователей", "Хранилища почты", "Маршрутизация",
                                        "Общие папки", "Календари", "Адресные книги", "Очередь SMTP", "БД параметров",
                                        "Инструменты", "—", "Выход"}));
  // The document above lists 18 items; without the separator and logout, which Sidebar adds, the
  // menu itself has 16.
  EXPECT_EQ(Menu(tk::NewMenu("/ctl"), Admin(true)).size(), 16u);

  // Every entry is a list item "mb-1" holding a form posting only its action to "/ctl".
  const std::pair<const char*, const char*> actions[] = {
      {"Информационная панель", "main"},   {"Основные настройки", "settings"},
      {"DKIM", "dkim"},                    {"Мигрируемые домены", "migration"},
      {"Заблокированные IP", "banned_ips"}, {"Провайдеры БД пользователей", "userdb_providers"},
      {"Хранилища почты", "mail_storages"}, {"Маршрутизация", "rules_rules_types"},
      {"Общие папки", "shared_folder_domains"}, {"Календари", "calendars"},
      {"Адресные книги", "books"},         {"Очередь SMTP", "smtp_queue"},
      {"БД параметров", "settingsdb"},     {"Инструменты", "misc"},
  };
  for (const auto& [label, action] : actions) {
    const std::string item = SidebarItem(doc, label);
    const auto tags = Tags(item);
    // List item, form and submit button make three tags at least. The assertion stops the test
    // before the indexes below could run past the end of an item that was not found.
    ASSERT_GE(tags.size(), 3u) << label;
    EXPECT_EQ(tags[0].attrs, (Attrs{{"class", "mb-1"}})) << label;
    EXPECT_EQ(tags[1].At("action"), "/ctl") << label;
    // Comparing the whole list of fields also shows that nothing besides the action is posted.
    EXPECT_EQ(Fields(item), Strings{std::string("action=") + action}) << label;
    EXPECT_EQ(tags.back().At("class"), "btn btn-link btn-sm btn-block") << label;
  }

  // The drop-down of the SMTP lists.
  std::string dropdown;
  for (const auto& c : Children(doc, doc.find("<ul ")))
    if (ItemName(c) == "dropdown") dropdown = c;
  const auto tags = Tags(dropdown);
  // If no drop-down was found the markup is empty and the test ends here. Otherwise the tags come
  // as list item, outer div, button, menu div, which gives the indexes 2 and 3 below.
  ASSERT_GT(tags.size(), 3u);
  EXPECT_EQ(tags[2].name, "button");
  EXPECT_EQ(tags[2].attrs, (Attrs{{"class", "btn btn-link btn-sm btn-block dropdown-toggle"},
                                  {"data-toggle", "dropdown"},
                                  {"aria-expanded", "false"}}));
  EXPECT_NE(dropdown.find(">Белый и чёрный списки SMTP</button>"), std::string::npos);
  EXPECT_EQ(tags[3].attrs, (Attrs{{"class", "dropdown-menu border border-danger"}}));
  EXPECT_EQ(TagsNamed(dropdown, "span").size(), 4u);
  // Fields runs over all four forms at once, so the actions appear in the order of the lists.
  EXPECT_EQ(Fields(dropdown), (Strings{"action=ips_whitelist", "action=senders_whitelist", "action=ips_blacklist",
                                       "action=senders_blacklist"}));
  Strings labels;
  // The inputs carrying the actions are passed over by type; only submit buttons have a label to
  // collect.
  for (const auto& t : TagsNamed(dropdown, "input"))
    if (t.At("type") == "submit") {
      labels.push_back(t.At("value"));
      EXPECT_EQ(t.At("class"), "text-left btn btn-link btn-sm btn-block");
    }
  EXPECT_EQ(labels, (Strings{"Белый. IP серверов отправителей", "Белый. email отправителей",
                             "Чёрный. IP серверов отправителей", "Чёрный. email отправителей"}));

  // The logo.
  const auto img = TagsNamed(doc, "img");
  // The page has no content here, so the logo must be its only image.
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(img[0].attrs, (Attrs{{"src", "/static/icons/logo-200x200.png"},
                                 {"alt", "Orvo logo"},
                                 {"width", "150"},
                                 {"height", "150"},
                                 {"style", "margin-left: auto; margin-right: auto; display: flex; justify-content: "
                                           "center; margin-top: 5%;  margin-bottom: 10%"}}));
}

// The short and the full menu of a mail user, and the extra field that tells this menu's forms
// from the administrator's.
TEST(Menus, UserEntriesByFlagsPostTheUser) {
  EXPECT_EQ(SidebarItems(UserPage(User(false), {})),
            (Strings{"logo", "Профиль пользователя", "Правила обработки входящих писем", "—", "Выход"}));
  const std::string doc = UserPage(User(true), {});
  EXPECT_EQ(SidebarItems(doc),
            (Strings{"logo", "Профиль пользователя", "Правила обработки входящих писем", "Папка восстановления",
                     "Общие папки", "Календари", "Адресные книги", "—", "Выход"}));
  const std::pair<const char*, const char*> actions[] = {
      {"Профиль пользователя", "main"},   {"Правила обработки входящих писем", "rules"},
      {"Папка восстановления", "recovery_settings"}, {"Общие папки", "sf_folder_list"},
      {"Календари", "calendars"},          {"Адресные книги", "books"},
  };
  for (const auto& [label, action] : actions) {
    const std::string item = SidebarItem(doc, label);
    // The checked at() throws when the item is missing, so the test fails instead of reading past
    // the end.
    EXPECT_EQ(Tags(item).at(1).At("action"), "/user_ctl") << label;
    // The action comes first and the menu's shared parameter after it; the address is the one set
    // by User().
    EXPECT_EQ(Fields(item), (Strings{std::string("action=") + action, "user_email=ann@d.ru"})) << label;
  }
}

// Follows a result through Block, Page or UserPage and Sidebar, and checks where separators appear
// and what each kind of button posts.
TEST(Frame, SidebarControlsBackAndLogout) {
  // Neither controls nor back action: one separator and the logout button after the menu.
  const std::string plain = Page(Admin(false), Block("/ctl", {}, el::Text("c")));
  Strings items = SidebarItems(plain);
  // The last three items are enough: a stray separator from empty controls would push the last
  // menu entry out of them.
  EXPECT_EQ(Strings(items.end() - 3, items.end()), (Strings{"Инструменты", "—", "Выход"}));
  const std::string logout = SidebarItem(plain, "Выход");
  EXPECT_EQ(Tags(logout)[0].attrs, (Attrs{{"class", "mb-1"}}));
  // Logout has its own address although the page belongs to "/ctl".
  EXPECT_EQ(Tags(logout)[1].At("action"), "/logout");
  EXPECT_EQ(Fields(logout), Strings{"action=logout"});
  EXPECT_EQ(TagsNamed(logout, "input").back().At("class"), "btn btn-outline-danger btn-sm btn-block");

  // Two controls and a back action, and two sub-menu entries.
  const auto menu = tk::NewMenu("/user_ctl");
  tk::Result res;
  // The controls are given as finished list items, because Block and Sidebar add them to the list
  // unwrapped.
  res.Controls = {el::Li({{"class", "mb-1"}}, {menu.Item("a1", "Один", "btn", {})}),
                  el::Li({{"class", "mb-1"}}, {menu.Item("a2", "Два", "btn", {})})};
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"dkim", {}});
  res.SubMenu = {std::make_shared<tk::SubMenu>(tk::SubMenu{"Очередь", "smtp_queue_ctl", "main", {{"PluginName", "q"}}}),
                 std::make_shared<tk::SubMenu>(tk::SubMenu{"Сводка", "misc_ctl", "stats", {}})};
  // The completed result replaces the old one, since the separators and the back button exist only
  // in what Block returns.
  res = Block("/user_ctl", std::move(res), el::Text("c"));
  const std::string doc = UserPage(User(false), res);
  items = SidebarItems(doc);
  // The first three items, the logo and the two entries shown without flags, are skipped. Then
  // come Sidebar's separator and the sub-menu, Block's separator and two controls, its second
  // separator and the back button, and Sidebar's closing separator with logout.
  EXPECT_EQ(Strings(items.begin() + 3, items.end()),
            (Strings{"—", "form:Очередь", "form:Сводка", "—", "Один", "Два", "—", "Назад", "—", "Выход"}));

  // The back button posts exactly its action to the page's base URI.
  const std::string back = SidebarItem(doc, "Назад");
  // All attributes of the form are compared, so the method and the charset are fixed along with
  // the address.
  EXPECT_EQ(Tags(back)[1].attrs, (Attrs{{"method", "post"}, {"accept-charset", "utf-8"}, {"action", "/user_ctl"}}));
  EXPECT_EQ(Fields(back), Strings{"action=dkim"});
  EXPECT_EQ(TagsNamed(back, "input").back().At("class"), "btn btn-outline-secondary btn-sm btn-block");
  tk::Result withArgs;
  withArgs.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"mail_storages", {{"mail_domain", "d.ru"}}});
  // Null content and an empty title are accepted together; only the controls matter in this case.
  withArgs = Block("/ctl", std::move(withArgs), nullptr);
  EXPECT_EQ(withArgs.Controls.size(), 2u);  // no separator in front of controls that were not there
  // Index 0 is the separator and index 1 the button. Its arguments are posted after the action.
  EXPECT_EQ(Fields(el::Render(withArgs.Controls[1])), (Strings{"action=mail_storages", "mail_domain=d.ru"}));

  // Sub-menu entries post their action, "sub_action" and their parameters, on the console's base URI.
  const std::string sub = SidebarItem(doc, "Очередь");
  // The form is the first tag here, since sub-menu entries have no list item around them.
  EXPECT_EQ(Tags(sub)[0].At("action"), "/user_ctl");
  EXPECT_EQ(Fields(sub), (Strings{"action=smtp_queue_ctl", "PluginName=q", "sub_action=main"}));
  EXPECT_EQ(TagsNamed(sub, "input").back().At("class"), "btn btn-link btn-sm btn-block");
  // Without parameters of its own an entry still posts "sub_action", which Document adds.
  EXPECT_EQ(Fields(SidebarItem(doc, "Сводка")), (Strings{"action=misc_ctl", "sub_action=stats"}));
}

// Checks the document from the outside in: doctype, head, the two parts of the body, the two
// columns, and then the same page with its optional parts left out.
TEST(Frame, DocumentTitleContentAndFooter) {
  structs::Session rec = Admin(false);
  rec.CsrfToken = "tok";
  tk::Result res;
  // The title holds characters that need escaping and is written in two places, the head and the
  // content column; both are checked below.
  res.Title = "Ключи <DKIM> & co";
  const std::string doc = Page(rec, Block("/ctl", std::move(res), el::Div({{"id", "content"}}, {el::Text("тело")})));
  // The prefix also fixes the layout: the root starts at the line's beginning and each level adds
  // four blanks, which Children depends on.
  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>\n<html lang=\"ru\">\n    <head>\n")) << doc.substr(0, 80);
  EXPECT_TRUE(doc.ends_with("\n</html>"));
  EXPECT_NE(doc.find("<title>Панель управления Orvo | Ключи &lt;DKIM&gt; &amp; co</title>"), std::string::npos);
  // Text stands on a line of its own without indentation, so the line breaks around it are part of
  // the match. They also tell the paragraph from the title in the head.
  EXPECT_NE(doc.find("\nКлючи &lt;DKIM&gt; &amp; co\n"), std::string::npos);
  const auto metas = TagsNamed(doc, "meta");
  // The token's meta is the last one because Head adds it after the fixed ones.
  EXPECT_EQ(metas.back().attrs, (Attrs{{"name", "csrf-token"}, {"content", "tok"}}));

  // The body: its style, the row of sidebar and content column, the footer.
  const size_t body = doc.find("<body");
  const Strings parts = Children(doc, body);
  // The count is asserted first, since both parts are read by index below.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(Tags(doc.substr(body))[0].attrs, (Attrs{{"style", "padding-bottom: 70px;"}}));
  const auto row = Tags(parts[0]);
  EXPECT_EQ(row[0].attrs, (Attrs{{"class", "row flex-nowrap mx-0"}}));
  const Strings columns = Children(doc, doc.find("<div class=\"row flex-nowrap mx-0\">"));
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(Tags(columns[0])[0].attrs, (Attrs{{"class", "flex-shrink-0 p-3 bg-white border-right sticky-top"},
                                              {"style", "width: auto; align-self: flex-start;"}}));
  EXPECT_EQ(Tags(columns[0])[1].attrs, (Attrs{{"id", "menu"}, {"class", "list-unstyled ps-0"}}));
  // The column's start tag is followed directly by the paragraph and the content, so the group
  // made by Block adds no tag of its own.
  const auto content = Tags(columns[1]);
  EXPECT_EQ(content[0].attrs, (Attrs{{"class", "col py-3"}}));
  EXPECT_EQ(content[1].attrs, (Attrs{{"class", "text-center font-weight-bold"}}));
  EXPECT_EQ(content[2].attrs, (Attrs{{"id", "content"}}));
  const auto footer = Tags(parts[1]);
  EXPECT_EQ(footer[0].attrs, (Attrs{{"class", "text-center text-lg-start text-muted text-white"}}));
  EXPECT_EQ(footer[1].attrs, (Attrs{{"class", "fixed-bottom opacity-100 text-center p-2"},
                                    {"style", "background-color: rgba(0, 0, 0, 1);"}}));
  // The version is taken from cfg, so a new version needs no change here.
  EXPECT_NE(parts[1].find("\nПочтовый сервер Orvo " + std::string(cfg::VERSION) + "\n"), std::string::npos);

  // No title: no paragraph and a title ending in the blank; no token: no meta; no Block: an empty column.
  tk::Result bare = Block("/ctl", {}, el::Text("x"));
  const std::string bareDoc = Page(Admin(false), bare);
  EXPECT_NE(bareDoc.find("<title>Панель управления Orvo | </title>"), std::string::npos);
  // In this page only the title paragraph would carry that class, so its absence shows that the
  // paragraph was left out.
  EXPECT_EQ(bareDoc.find("font-weight-bold"), std::string::npos);
  EXPECT_EQ(bareDoc.find("csrf-token"), std::string::npos);
  const std::string emptyDoc = Page(Admin(false), {});
  // The column is closed at its own depth of 12 blanks: html at 0, body at 4, the row at 8.
  // Nothing stands between the two tags when Block is null.
  EXPECT_NE(emptyDoc.find("<div class=\"col py-3\">\n            </div>"), std::string::npos);
}

}  // namespace
}  // namespace orvo::ctl_ng::macros
