// Tests of the maildir storage's console pages through the plug-in's Web, on a real maildir tree
// with the settings in the SQLite settings store.
#include "plugins/modules/mailstorage/maildir/web/web.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pagekit/tk/testhtml.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::web {
namespace {

namespace fs = std::filesystem;
namespace tk = pagekit::tk;
namespace th = pagekit::tk::testhtml;
using namespace std::chrono_literals;

// The markup has no "/" and no "@", so it is a legal directory name and a legal local part: a test
// can create it on disk as well as post it in a request.
const std::string kProbe = "<img src=x onerror=alert(1)>";

// A file that cannot be opened reads as an empty string, so comparing it with a non-empty body
// fails the expectation instead of throwing.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
// the next step reads them. An existing file is replaced.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Member order matters. CtxWithValues fills cv while ctx is initialised, so cv must be declared
// before ctx; the paths are built from tmp, so tmp must come before them.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  testing::TempDir tmp;
  std::string mail = tmp.path() + "/mail";
  std::string domainDir = mail + "/d.org";
  std::string exportRoot = tmp.path() + "/data/export";
  std::shared_ptr<settingsdb::sqlite::SqliteSettingsDb> store = std::make_shared<settingsdb::sqlite::SqliteSettingsDb>();
  std::shared_ptr<MaildirStorage> plugin = std::make_shared<MaildirStorage>();

  // The steps build on each other: the settings store is opened and put into cv, the context gets
  // its parameters from cv, and then the plug-in saves the domain's settings through that context.
  // Init comes last. With init = false the settings and the domain directory exist, but the
  // plug-in is never started.
  explicit Fixture(bool init = true) {
    fs::create_directories(tmp.path() + "/db");
    EXPECT_TRUE(store->Open(ctx, {{"DatabaseDir", tmp.path() + "/db"}}));
    cv->Settings = store;
    cv->DataDir = tmp.path() + "/data";
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    // MailDirRoot is the parent of domainDir, so the mailboxes of "d.org" are the directories
    // directly below mail/d.org.
    orvotypes::FormParams form{{"MailDirRoot", mail},      {"dfArchive", "Archive"}, {"dfDrafts", "Drafts"},
                               {"dfJunk", "Junk"},         {"dfSent", "Sent"},       {"dfTrash", "Trash"},
                               {"smart_host", ""},         {"DefaultUserQuota", "300"},
                               {"TrashAdditionalQuota", "20"}, {"QuotaNotifyThreshold", "85"}};
    EXPECT_TRUE(plugin->SetSettings(ctx, "d.org", form));
    fs::create_directories(domainDir);
    if (init) {
      EXPECT_TRUE(plugin->Init(ctx));
    }
  }
  ~Fixture() { plugin.reset(); }  // joins any copy task before the tree goes

  // Posts one page to the plug-in the way the console does. emplace keeps a key the caller already
  // gave, so a test can override PluginName or MailDomain. Error pages are successful results too
  // and pass the check here; a failed Web call is reported and gives an empty result, which lets
  // the test run on.
  tk::Result Page(const std::string& action, orvotypes::FormParams params = {}) {
    params.emplace("PluginName", "maildirStorage");
    params.emplace("MailDomain", "d.org");
    auto r = plugin->Web(ctx, "d.org", action, params);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
    // result type becomes a failed expectation.
    auto* res = std::any_cast<tk::Result>(&*r);
    EXPECT_TRUE(res);
    return res ? *res : tk::Result{};
  }
  static std::string Html(const tk::Result& r) { return pagekit::elements::Render(r.Block); }
  // The inbox and folders of a mailbox: folder dir name ("" = INBOX) -> message file name -> body.
  void Box(const std::string& lp, const std::map<std::string, std::map<std::string, std::string>>& folders) {
    const std::string inbox = domainDir + "/" + lp + "/.maildir";
    // INBOX gets its three directories even when folders does not name it, so Box("bob", {}) makes
    // an empty but complete maildir.
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(inbox + sub);
    for (const auto& [dir, msgs] : folders) {
      // The key "" puts messages into .maildir/cur itself, the key ".Sent" into
      // .maildir/.Sent/cur.
      const std::string base = dir.empty() ? inbox : inbox + "/" + dir;
      for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(base + sub);
      for (const auto& [name, body] : msgs) Write(base + "/cur/" + name, body);
    }
  }
};

// Both the title and the text must match. An export that ends in a red alert on the export page is
// therefore not counted as an error page.
bool IsErrorPage(const tk::Result& r) {
  return r.Title == "Ошибка" && Fixture::Html(r).find("ошибка сервера") != std::string::npos;
}

// The addresses listed in a mailbox page's table, in order.
std::vector<std::string> Listed(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& t : th::TagsNamed(html, "form"))
    if (t.At("data-confirm").starts_with("Удалить ящик ")) {
      std::string q = t.At("data-confirm");
      out.push_back(q.substr(std::string("Удалить ящик ").size(), q.size() - std::string("Удалить ящик ").size() - 1));
    }
  return out;
}

// The page numbers the page buttons post.
std::vector<std::string> PageButtons(const std::string& html) {
  std::vector<std::string> out;
  // The html is cut into pieces, each running from one "<form" to the next, so that the fields of
  // a piece belong to a single form. Searching from at + 1 steps past the current form; after the
  // last one next is npos, the piece runs to the end of the html and the loop stops.
  for (size_t at = html.find("<form"); at != std::string::npos;) {
    size_t next = html.find("<form", at + 1);
    auto fields = th::Fields(html.substr(at, next == std::string::npos ? std::string::npos : next - at));
    // Forms with another sub_action are passed over, so a "page" field they might carry is not
    // taken for a page button.
    if (std::find(fields.begin(), fields.end(), "sub_action=mailboxes") != fields.end())
      for (const auto& fl : fields)
        if (fl.starts_with("page=")) out.push_back(fl.substr(5));
    at = next;
  }
  return out;
}

TEST(MaildirWeb, MainPageAndUnknownPage) {
  Fixture f;
  tk::Result r = f.Page("main");
  EXPECT_EQ(r.Title, "Панель управления почтовым хранилищем");
  EXPECT_FALSE(r.BackAction);
  std::string html = Fixture::Html(r);
  EXPECT_NE(html.find("class=\"list-group\""), std::string::npos);
  EXPECT_NE(html.find("value=\"Почтовые ящики\""), std::string::npos);
  auto fields = th::Fields(html);
  for (const char* want : {"action=mailstor_ctl", "sub_action=mailboxes", "page=1", "PluginName=maildirStorage",
                           "MailDomain=d.org"})
    EXPECT_NE(std::find(fields.begin(), fields.end(), want), fields.end()) << want;
  // Called on the plug-in directly, because the fixture's Page treats a failed Web call as a test
  // failure and here the failure is what is expected.
  auto unknown = f.plugin->Web(f.ctx, "d.org", "no_such_page", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Same(orvoerrors::ErrDoActionNotFound()));
}

TEST(MaildirWeb, MailboxListPages) {
  Fixture f;
  // An empty "page" value means the first page. The domain directory exists without mailboxes,
  // which is a valid list of zero, unlike the removed directory at the end of this test.
  tk::Result empty = f.Page("mailboxes", {{"page", ""}});
  EXPECT_EQ(empty.Title, "Почтовые ящики домена d.org");
  EXPECT_NE(Fixture::Html(empty).find("Всего ящиков: 0"), std::string::npos);
  EXPECT_TRUE(Listed(Fixture::Html(empty)).empty());
  EXPECT_TRUE(PageButtons(Fixture::Html(empty)).empty());
  ASSERT_TRUE(empty.BackAction);
  EXPECT_EQ(empty.BackAction->Action, "mailstor_ctl");
  EXPECT_EQ(empty.BackAction->Args.at("sub_action"), "main");

  std::vector<std::string> names;
  // 51 is kPageSize + 1, the smallest count that needs a second page. The numbers are padded to
  // two digits so that name order is number order: u00 to u49 fill page 1 and u50 is alone on page
  // 2.
  for (int i = 0; i < 51; ++i) names.push_back(fmt::format("u{:02d}", i));
  for (const auto& n : names) fs::create_directories(f.domainDir + "/" + n);
  // Neither plain files (the domain's rule files) nor links to directories are mailboxes.
  Write(f.domainDir + "/orvo_rules.json", "[]");
  fs::create_directories(f.tmp.path() + "/elsewhere");
  // If the link or the rule file were taken for a mailbox, the total of 51 checked below would be
  // higher.
  fs::create_directory_symlink(f.tmp.path() + "/elsewhere", f.domainDir + "/zlink");

  struct Case {
    std::string page;
    size_t rows;
    std::string first;
    std::vector<std::string> buttons;
  } cases[] = {
      {"1", 50, "u00@d.org", {"2", "1"}},
      {"", 50, "u00@d.org", {"2", "1"}},
      {"2", 1, "u50@d.org", {"1", "2"}},
      {"3", 0, "", {"1", "2"}},  // past the end: an empty table with the page buttons
  };
  for (const auto& c : cases) {
    std::string html = Fixture::Html(f.Page("mailboxes", {{"page", c.page}}));
    EXPECT_NE(html.find("Всего ящиков: 51"), std::string::npos) << c.page;
    auto listed = Listed(html);
    // Has to be an ASSERT: front() below is undefined on an empty vector, so a wrong row count
    // must end the test first. The page past the end expects no rows and skips front() for the
    // same reason.
    ASSERT_EQ(listed.size(), c.rows) << c.page;
    if (c.rows) {
      EXPECT_EQ(listed.front(), c.first);
    }
    auto buttons = PageButtons(html);
    // Both sides are sorted, so the test fixes which page numbers are offered, the current one
    // included, but not their order.
    std::sort(buttons.begin(), buttons.end());
    auto want = c.buttons;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(buttons, want) << c.page;
  }
  // Each row: the export button and the delete that asks first, both naming the address.
  std::string html = Fixture::Html(f.Page("mailboxes", {{"page", "2"}}));
  auto fields = th::Fields(html);
  EXPECT_NE(std::find(fields.begin(), fields.end(), "sub_action=page_export_mailbox"), fields.end());
  EXPECT_NE(std::find(fields.begin(), fields.end(), "sub_action=delete_mailbox"), fields.end());
  // Page 2 has a single row, so the two occurrences are that row's export form and its delete
  // form.
  EXPECT_EQ(std::count(fields.begin(), fields.end(), "email=u50@d.org"), 2);
  EXPECT_NE(html.find("value=\"Экспорт ящика\""), std::string::npos);

  // Text, a number with trailing characters and numbers below 1 are refused with the error page
  // instead of being moved to a valid page.
  for (const char* bad : {"x", "1x", "0", "-1"}) EXPECT_TRUE(IsErrorPage(f.Page("mailboxes", {{"page", bad}}))) << bad;
  fs::remove_all(f.domainDir);
  EXPECT_TRUE(IsErrorPage(f.Page("mailboxes")));
}

TEST(MaildirWeb, DeleteMailbox) {
  Fixture f;
  f.Box("alice", {{"", {{"1.M1:2,S", "x"}}}, {".Sent", {{"2.M2:2,", "y"}}}});
  Write(f.domainDir + "/alice/orvo_rules.json", "[]");
  f.Box("bob", {});
  // Two neighbours a wrongly resolved address could hit: the same local part in another domain,
  // and a directory reached from the domain directory as "../victim".
  fs::create_directories(f.mail + "/other.org/alice");
  fs::create_directories(f.mail + "/victim");

  // Joined to the domain directory unchecked, the local parts "" and "." would name the domain
  // directory itself, ".." the mail root of all domains, and "../victim" a directory beside the
  // domain.
  for (const std::string bad : {"alice@other.org", "alice", "@d.org", "..@d.org", ".@d.org", "a/b@d.org",
                                "../victim@d.org", "alice@d.org@d.org", ""}) {
    EXPECT_TRUE(IsErrorPage(f.Page("delete_mailbox", {{"email", bad}}))) << bad;
  }
  EXPECT_TRUE(fs::exists(f.domainDir + "/alice/.maildir/cur/1.M1:2,S"));
  EXPECT_TRUE(fs::exists(f.mail + "/other.org/alice"));
  EXPECT_TRUE(fs::exists(f.mail + "/victim"));
  EXPECT_TRUE(fs::exists(f.domainDir));

  // The answer to a delete is the mailbox list. The posted page 7 lies past the end for one
  // remaining mailbox, yet bob is listed, so the answer does not show that page.
  tk::Result r = f.Page("delete_mailbox", {{"email", "alice@d.org"}, {"page", "7"}});
  EXPECT_EQ(r.Title, "Почтовые ящики домена d.org");
  EXPECT_EQ(Listed(Fixture::Html(r)), std::vector<std::string>{"bob@d.org"});
  EXPECT_FALSE(fs::exists(f.domainDir + "/alice"));
  EXPECT_TRUE(fs::exists(f.mail + "/other.org/alice"));
  // A mailbox that is already gone is no error.
  EXPECT_FALSE(IsErrorPage(f.Page("delete_mailbox", {{"email", "alice@d.org"}})));
  // A link named as a mailbox goes, what it points to stays.
  fs::create_directory_symlink(f.mail + "/victim", f.domainDir + "/lnk");
  // The file makes the target non-empty, so a delete that went through the link would be noticed
  // below.
  Write(f.mail + "/victim/keep", "k");
  EXPECT_FALSE(IsErrorPage(f.Page("delete_mailbox", {{"email", "lnk@d.org"}})));
  EXPECT_FALSE(fs::exists(f.domainDir + "/lnk"));
  EXPECT_TRUE(fs::exists(f.mail + "/victim/keep"));
}

// Names from the file system and the request stand in the pages as text.
TEST(MaildirWeb, EscapesMailboxNames) {
  Fixture f;
  fs::create_directories(f.domainDir + "/" + kProbe);
  const std::string email = kProbe + "@d.org";
  // The list takes the name from the file system, the export page takes it from the request, so
  // both sources are covered.
  for (const auto& [page, params] : std::vector<std::pair<std::string, orvotypes::FormParams>>{
           {"mailboxes", {}},
           {"page_export_mailbox", {{"email", email}, {"target_folder", kProbe}}},
       }) {
    std::string html = Fixture::Html(f.Page(page, params));
    // Checked in both directions: no raw tag anywhere, and the escaped form present, so a page
    // that merely left the name out would fail as well.
    EXPECT_EQ(html.find("<img"), std::string::npos) << page << html;
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << page;
  }
  // The title is compared unescaped, as it stands in the result; Html renders the block alone.
  EXPECT_EQ(f.Page("page_export_mailbox", {{"email", email}}).Title, "Экспорт ящика " + email);
  EXPECT_FALSE(IsErrorPage(f.Page("delete_mailbox", {{"email", email}})));
  EXPECT_FALSE(fs::exists(f.domainDir + "/" + kProbe));
}

// Starts an export and reloads the export page until it shows an alert (the export's end, shown
// once: the start's own answer shows it when the export ended at once); that page's html.
std::string ExportAndWait(Fixture& f, const std::string& email, const std::string& target) {
  std::string html = Fixture::Html(f.Page("export_mailbox", {{"email", email}, {"target_folder", target}}));
  // A loaded machine (sanitizers, two cores) may take seconds for what takes milliseconds here.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls with the page that shows the export, since posting "export_mailbox" again would ask for
  // another export. On a timeout the last html is returned without an alert, so the caller's
  // expectation fails and can print it.
  while (html.find("role=\"alert\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    html = Fixture::Html(f.Page("page_export_mailbox", {{"email", email}}));
  }
  return html;
}

TEST(MaildirWeb, ExportCopiesTheMailbox) {
  Fixture f;
  // Far longer than the other bodies, so a copy that stops after a first block would differ.
  std::string big(200000, 'b');
  f.Box("alice", {{"", {{"1.M1:2,S", "Subject: one\r\n\r\nbody\r\n"}, {"2.M2:2,RS", big}}},
                  {".Sent", {{"3.M3:2,", "sent"}}},
                  {".a^b", {{"4.M4:2,T", "nested"}}}});
  // From here on the source gets entries that must stay behind: messages in new and tmp, a side
  // file in the maildir, the rule file next to it, and a symbolic link in cur.
  Write(f.domainDir + "/alice/.maildir/new/5.M5", "new message");
  Write(f.domainDir + "/alice/.maildir/tmp/6.M6", "partial");
  Write(f.domainDir + "/alice/.maildir/dovecot-like.db", "side");
  Write(f.domainDir + "/alice/orvo_rules.json", "[]");
  Write(f.tmp.path() + "/secret", "secret");
  // The link's target exists, so the later exists() check, which follows links, would notice a
  // copied link just as it would a copy of the secret's content.
  fs::create_symlink(f.tmp.path() + "/secret", f.domainDir + "/alice/.maildir/cur/7.M7:2,");

  const std::string target = f.exportRoot + "/alice@d.org";
  std::string html = ExportAndWait(f, "alice@d.org", target);
  EXPECT_NE(html.find("alert alert-success"), std::string::npos) << html;
  EXPECT_NE(html.find("Выгрузка завершена за "), std::string::npos);

  struct Want {
    std::string path, body;
  } wants[] = {
      {"/.maildir/cur/1.M1:2,S", "Subject: one\r\n\r\nbody\r\n"},
      {"/.maildir/cur/2.M2:2,RS", big},
      {"/.maildir/.Sent/cur/3.M3:2,", "sent"},
      {"/.maildir/.a^b/cur/4.M4:2,T", "nested"},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(Read(target + w.path), w.body) << w.path;
    struct stat st{};
    ASSERT_EQ(::stat((target + w.path).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << w.path;
  }
  for (const char* d : {"/.maildir/new", "/.maildir/tmp", "/.maildir/.Sent/new", "/.maildir/.a^b/tmp"}) {
    // The source's new directory held 5.M5, so an empty one here shows that the directories are
    // made but their messages are not copied.
    EXPECT_TRUE(fs::is_empty(target + d)) << d;
    struct stat st{};
    ASSERT_EQ(::stat((target + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_FALSE(fs::exists(target + "/.maildir/cur/7.M7:2,"));  // a link is not followed out of the mailbox
  EXPECT_FALSE(fs::exists(target + "/.maildir/dovecot-like.db"));
  EXPECT_FALSE(fs::exists(target + "/orvo_rules.json"));

  tk::Result page = f.Page("page_export_mailbox", {{"email", "alice@d.org"}});
  EXPECT_EQ(page.Title, "Экспорт ящика alice@d.org");
  ASSERT_TRUE(page.BackAction);
  EXPECT_EQ(page.BackAction->Args.at("sub_action"), "mailboxes");
  EXPECT_EQ(page.BackAction->Args.at("page"), "1");
  // Shown once; the next view offers a new start with the last folder gone with the record.
  auto again = th::Fields(Fixture::Html(f.Page("page_export_mailbox", {{"email", "alice@d.org"}})));
  // The folder offered by default is the export root plus the address, which here equals the
  // target just used.
  EXPECT_NE(std::find(again.begin(), again.end(), "target_folder=" + f.exportRoot + "/alice@d.org"), again.end());
  // A second export into the same folder is refused at its start, saying why.
  const std::string second = ExportAndWait(f, "alice@d.org", target);
  EXPECT_NE(second.find("Папка выгрузки " + target + " не пуста"), std::string::npos) << second;
}

TEST(MaildirWeb, ExportOfAnEmptyMailbox) {
  Fixture f;
  f.Box("empty", {});
  const std::string target = f.exportRoot + "/e";
  EXPECT_NE(ExportAndWait(f, "empty@d.org", target).find("alert alert-success"), std::string::npos);
  for (const char* d : {"/.maildir/cur", "/.maildir/new", "/.maildir/tmp"}) EXPECT_TRUE(fs::is_empty(target + d)) << d;
  // The distance between the iterators counts the entries: cur, new and tmp, with no folder
  // besides them.
  EXPECT_EQ(std::distance(fs::directory_iterator(target + "/.maildir"), fs::directory_iterator()), 3);
}

TEST(MaildirWeb, RefusedExports) {
  Fixture f;
  f.Box("alice", {{"", {{"1.M1:2,", "x"}}}});
  fs::create_directories(f.tmp.path() + "/outside");
  // Not an address of the domain, or one without a mailbox.
  for (const std::string bad : {"alice", "alice@other.org", "a@b@d.org", "../x@d.org", "@d.org", "", "nobody@d.org"})
    EXPECT_TRUE(IsErrorPage(f.Page("export_mailbox", {{"email", bad}, {"target_folder", f.exportRoot + "/x"}})))
        << bad;

  struct Case {
    std::string email, target, shown;
  } cases[] = {
      {"alice@d.org", f.exportRoot + "/../../outside", "Каталог выгрузки должен находиться внутри " + f.exportRoot},
      {"alice@d.org", f.tmp.path() + "/outside", "Каталог выгрузки должен находиться внутри " + f.exportRoot},
  };
  for (const auto& c : cases) {
    // A refused target shows as an alert on the export page, not as the error page, so it is read
    // the same way as the end of an export.
    std::string html = ExportAndWait(f, c.email, c.target);
    EXPECT_NE(html.find("alert alert-danger"), std::string::npos) << c.target;
    EXPECT_NE(html.find(c.shown), std::string::npos) << html;
  }
  // Both targets are this one directory. The export root is <tmp>/data/export, so two steps up
  // from it lead to <tmp> and "outside" below that; the path begins with the export root and
  // leaves it only once ".." is resolved.
  EXPECT_TRUE(fs::is_empty(f.tmp.path() + "/outside"));
  EXPECT_FALSE(fs::exists(f.exportRoot + "/x"));

  // A plug-in that was never started has no exporter: the error page, nothing written.
  Fixture bare(false);
  bare.Box("alice", {});
  EXPECT_TRUE(IsErrorPage(bare.Page("page_export_mailbox", {{"email", "alice@d.org"}})));
  // The target is the export root itself, so the check below that it does not exist shows that the
  // refusal came before any directory was made.
  EXPECT_TRUE(IsErrorPage(bare.Page("export_mailbox", {{"email", "alice@d.org"}, {"target_folder", bare.exportRoot}})));
  EXPECT_FALSE(fs::exists(bare.exportRoot));
}

TEST(MaildirWeb, SizeEstimate) {
  testing::TempDir t;
  const std::string src = t.path() + "/box";
  // The sizes differ so that a wrong sum tells what was counted: 100 + 10 = 110 is right, 1110
  // would include new, and 117 would include the folder without a leading dot.
  Write(src + "/.maildir/cur/a", std::string(100, 'a'));
  Write(src + "/.maildir/new/b", std::string(1000, 'b'));  // only cur counts
  Write(src + "/.maildir/.Sent/cur/c", std::string(10, 'c'));
  Write(src + "/.maildir/.hidden-file", "not a folder");
  Write(src + "/.maildir/Plain/cur/d", std::string(7, 'd'));  // no leading dot: not a folder
  auto ctx = testing::CtxWithValues();
  auto n = EstimateSize(ctx, src);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 110);
  auto folders = ExportFolders(src);
  ASSERT_TRUE(folders);
  EXPECT_EQ(*folders, (std::vector<std::string>{".maildir", ".maildir/.Sent"}));

  // A folder without cur fails the whole estimate; it is not counted as zero bytes.
  fs::create_directories(src + "/.maildir/.Broken");  // a folder without cur
  auto broken = EstimateSize(ctx, src);
  ASSERT_FALSE(broken);
  // The trace is taken off first, so the message can be compared as a whole.
  EXPECT_EQ(commerr::UnTrace(broken.error()).Text(), "Не получилось получить информацию о размере maildir");
  EXPECT_FALSE(EstimateSize(ctx, t.path() + "/missing"));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::web
