// Tests of the SQL storages' mailbox export over the plug-in, the test database and a temporary export
// root: the tree of a mailbox with folders and nested folders, every file as stored, the file names and
// flag letters, folder names that cannot leave the target, the pages, and the reader's bounded batches.
#include "plugins/modules/mailstorage/pgsql2/web/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pagekit/tk/testhtml.h"
#include "plugins/modules/mailstorage/pgsql2/actions/admin_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::web::exporttest {
namespace {

namespace fs = std::filesystem;
namespace el = pagekit::elements;
using boxes::test::Txt;

class Export : public boxes::test::BoxSuite {};

struct Env : testutil::AdminEnv {
  std::string dom;
  fs::path root;
  explicit Env(std::shared_ptr<testutil::TestDb> t) : AdminEnv(t) {
    dom = NewDomain();
    root = fs::temp_directory_path() / fmt::format("pgexport-{}-{}", ::getpid(), dom);
    fs::remove_all(root);
    fs::create_directories(root);
    EXPECT_TRUE(settingsDb->SetString(ctx, maildirexport::kExportRootKey, root.string()));
  }
  ~Env() { fs::remove_all(root); }
  std::shared_ptr<boxes::Folder> Inbox(const std::string& lp) {
    auto f = boxes::GetInbox(ctx, plugin->Pools(), dom, lp);
    EXPECT_TRUE(f) << Txt(f.error());
    return f ? *f : nullptr;
  }
  std::string Show(const std::string& page, Params values) {
    values.emplace("PluginName", name);
    values.emplace("MailDomain", dom);
    auto r = plugin->Web(ctx, dom, page, values);
    EXPECT_TRUE(r) << Txt(r.error());
    if (!r) return "";
    auto& res = std::any_cast<pagekit::tk::Result&>(*r);
    return res.Title + "\n" + el::Render(res.Block);
  }
  // Shows the export page until it reports the end of the job.
  std::string WaitDone(const std::string& email) {
    for (int i = 0; i < 300; ++i) {
      auto page = Show("page_export_mailbox", {{"email", email}});
      if (page.find("Выгрузка завершена") != std::string::npos || page.find("Выгрузка запущена") == std::string::npos)
        return page;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "timed out";
  }
};

// Per directory below dir (relative, "" for dir itself): the contents of the files in its cur.
std::map<std::string, std::multiset<std::string>> Tree(const fs::path& dir) {
  std::map<std::string, std::multiset<std::string>> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().parent_path().filename(), "cur") << e.path();
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    out[fs::relative(e.path().parent_path().parent_path(), dir).string()].insert(data);
  }
  return out;
}

TEST(ExportLetters, FlagLetters) {
  struct Case {
    std::vector<std::string> flags;
    std::string letters;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"\\Seen"}, "S"},
      {{"\\Seen", "\\Answered"}, "RS"},
      {{"\\Deleted", "\\Seen", "$Forwarded", "\\Answered", "\\Flagged", "\\Draft"}, "DFPRST"},
      {{"$Junk", "custom"}, ""},
      {{"\\seen", "\\SEEN"}, ""},  // matched exactly
      {{"\\Seen", "\\Seen"}, "S"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlagLetters(c.flags), c.letters) << fmt::format("{}", fmt::join(c.flags, " "));
}

// A mailbox with folders, a nested folder and a folder name with "/" and ".." exported through the pages:
// one file per message in cur of its folder, its bytes as stored, named by time and flags.
TEST_F(Export, MailboxTree) {
  Env env(db());
  auto inbox = env.Inbox("ex");
  ASSERT_NE(inbox, nullptr);
  auto& pools = *env.plugin->Pools();
  for (const char* f : {"Work", "Work.Deep", "../../escape", "a/b"})
    ASSERT_TRUE(sql::AddFolder(env.ctx, pools, env.dom, inbox->Prefix(), f, false));
  std::map<std::string, std::multiset<std::string>> want;
  auto add = [&](const std::string& folder, const std::string& dir, const std::string& raw,
                 std::vector<std::string> flags) {
    ASSERT_TRUE(env.Append(*inbox, folder, raw, flags));
    want[dir].insert(raw);
  };
  add("INBOX", ".maildir", boxes::test::Message("seen answered"), {"\\Seen", "\\Answered"});
  add("INBOX", ".maildir", boxes::test::Message("all six"),
      {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "$Forwarded"});
  add("INBOX", ".maildir", "Subject: bare LF\n\nbody\nwith \x01 bytes\r\n", {"$Custom"});
  add("Work.Deep", ".maildir/.Work.Deep", boxes::test::Message("deep", "", 100000), {});
  add("../../escape", ".maildir/" + *maildirexport::ExportDirName("../../escape"), boxes::test::Message("esc"), {});
  add("a/b", ".maildir/" + *maildirexport::ExportDirName("a/b"), boxes::test::Message("slash"), {"\\Seen"});

  const std::string email = "ex@" + env.dom;
  const fs::path target = env.root / "t1";
  auto started = env.Show("export_mailbox", {{"email", email}, {"target_folder", target.string()}});
  EXPECT_NE(started.find("Экспорт ящика " + email), std::string::npos);
  auto done = env.WaitDone(email);
  EXPECT_NE(done.find("Выгрузка завершена"), std::string::npos) << done;

  // Nothing outside the target; every listed folder is there, the empty ones too.
  for (auto& e : fs::recursive_directory_iterator(env.root))
    EXPECT_EQ(e.path().string().rfind(target.string(), 0), 0u) << e.path();
  auto got = Tree(target);
  EXPECT_EQ(got, want);
  for (const char* d : {".maildir", ".maildir/.Work", ".maildir/.Sent", ".maildir/.Work.Deep"})
    for (const char* sub : {"cur", "new", "tmp"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((target / d / sub).c_str(), &st), 0) << d << "/" << sub;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  // Names: time, ".0-", a unique part, then the letters of the flags.
  std::set<std::string> suffixes, names;
  const std::regex name(R"(1700000000\.0-[0-9a-f]{32}:2,([A-Z]*))");
  for (auto& e : fs::directory_iterator(target / ".maildir" / "cur")) {
    std::smatch m;
    const std::string n = e.path().filename().string();
    ASSERT_TRUE(std::regex_match(n, m, name)) << n;
    suffixes.insert(m[1]);
    names.insert(n);
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(suffixes, (std::set<std::string>{"RS", "DFPRST", ""}));
  EXPECT_EQ(names.size(), 3u);  // the same time, three names

  // The same target again: refused at the start, nothing written a second time.
  auto again = env.Show("export_mailbox", {{"email", email}, {"target_folder", target.string()}});
  EXPECT_NE(again.find("не пуста"), std::string::npos) << again;
  EXPECT_EQ(Tree(target), want);
}

// The export pages refuse an address of another domain and a target outside the export root.
TEST_F(Export, RefusedStarts) {
  Env env(db());
  env.Inbox("rf");
  const std::string email = "rf@" + env.dom;
  auto other = env.Show("export_mailbox", {{"email", "rf@elsewhere.org"}, {"target_folder", (env.root / "x").string()}});
  EXPECT_NE(other.find("ошибка сервера"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.root / "x"));
  EXPECT_NE(env.Show("page_export_mailbox", {{"email", ""}}).find("ошибка сервера"), std::string::npos);
  // An address of the domain without a mailbox: nothing is created for it.
  const std::string ghost = "ghost@" + env.dom;
  EXPECT_NE(env.Show("export_mailbox", {{"email", ghost}, {"target_folder", (env.root / "g").string()}})
                .find("ошибка сервера"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(env.root / "g"));
  EXPECT_FALSE(sql::MboxExists(env.ctx, *env.plugin->Pools(), env.dom, ghost));

  const fs::path outside = env.root.parent_path() / fmt::format("outside-{}", ::getpid());
  auto page = env.Show("export_mailbox", {{"email", email}, {"target_folder", (env.root / ".." / outside.filename()).string()}});
  EXPECT_NE(page.find("Каталог выгрузки должен находиться внутри"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(outside));
}

// The reader reads a folder in batches that keep to the byte bound (one large message at a time) and
// gives every message once, in id order.
TEST_F(Export, ReaderBatches) {
  Env env(db());
  auto inbox = env.Inbox("big");
  ASSERT_NE(inbox, nullptr);
  const size_t big = size_t(ExportReader::batchBytes) * 6 / 10;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message(fmt::format("b{}", i), "", big)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message(fmt::format("s{}", i))));
  auto reader = ExportReader::Open(env.ctx, env.plugin->Pools(), env.dom, inbox->Prefix(), "INBOX");
  ASSERT_TRUE(reader) << Txt(reader.error());
  std::vector<size_t> sizes;
  std::vector<std::string> subjects;
  for (;;) {
    auto batch = (*reader)->Next(env.ctx);
    ASSERT_TRUE(batch) << Txt(batch.error());
    if (batch->empty()) break;
    sizes.push_back(batch->size());
    for (auto& m : *batch) subjects.push_back(m.data.substr(m.data.find("Subject: ") + 9, 2));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 4}));
  EXPECT_EQ(subjects, (std::vector<std::string>{"b0", "b1", "b2", "s0", "s1", "s2"}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::web::exporttest
