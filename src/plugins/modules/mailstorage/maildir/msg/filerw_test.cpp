#include "plugins/modules/mailstorage/maildir/msg/filerw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::msg {
namespace {

namespace fs = std::filesystem;
using RW = std::shared_ptr<orvotypes::MessageReaderWriter>;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class FileRW : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) { return (fs::path(dir_.path()) / rel).string(); }
  orvo::testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(FileRW, NewFileIsEmptyPrivateAndExclusive) {
  const std::string path = P("new.msg");
  mode_t old = ::umask(0);
  auto rw = NewMessageFile(ctx_, path);
  ::umask(old);
  ASSERT_TRUE(rw) << rw.error().Text();
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(*(*rw)->Size(), 0);
  EXPECT_EQ((*rw)->FileName(), "new.msg");
  EXPECT_EQ((*rw)->Name(), path);
  EXPECT_TRUE((*rw)->GetFlags().empty());

  ASSERT_TRUE((*rw)->Write("Subject: x\r\n\r\nbody\r\n"));
  ASSERT_TRUE((*rw)->Sync());
  EXPECT_EQ(*(*rw)->Size(), 20);
  ASSERT_TRUE((*rw)->Seek(0, 0));
  EXPECT_EQ(*(*rw)->ReadAll(), "Subject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE((*rw)->Close());
  EXPECT_EQ(ReadFile(path), "Subject: x\r\n\r\nbody\r\n");

  // A name already taken is never opened as a new file.
  auto again = NewMessageFile(ctx_, path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(commerr::IsTracedError(again.error()));
  EXPECT_EQ(ReadFile(path), "Subject: x\r\n\r\nbody\r\n");
}

TEST_F(FileRW, ExistingFileKeepsContentAndPosition) {
  const std::string path = P("old.msg");
  WriteFile(path, "0123456789");
  auto rw = OpenMessageFile(ctx_, path);
  ASSERT_TRUE(rw) << rw.error().Text();
  char buf[4];
  EXPECT_EQ(*(*rw)->Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(*(*rw)->Seek(-2, 2), 8);
  EXPECT_EQ(*(*rw)->ReadAll(), "89");
  auto eof = (*rw)->Read(buf, 4);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(commerr::Is(eof.error(), orvotypes::ErrEOF()));
  // Writing does not truncate: it overwrites at the position.
  ASSERT_TRUE((*rw)->Seek(2, 0));
  ASSERT_TRUE((*rw)->Write("ab"));
  EXPECT_EQ(*(*rw)->Seek(0, 1), 4);
  EXPECT_FALSE((*rw)->Seek(-1, 0));
  ASSERT_TRUE((*rw)->Close());
  EXPECT_EQ(ReadFile(path), "01ab456789");
}

TEST_F(FileRW, VanishedFileIsAnErrorNeverAnEmptyFile) {
  const std::string path = P("gone.msg");
  auto rw = OpenMessageFile(ctx_, path);
  ASSERT_FALSE(rw);
  EXPECT_TRUE(IsGone(rw.error())) << rw.error().Text();
  EXPECT_TRUE(commerr::IsTracedError(rw.error()));
  EXPECT_FALSE(fs::exists(path));

  // ReOpen after another session removed the file does not bring it back.
  WriteFile(path, "x");
  auto open = OpenMessageFile(ctx_, path);
  ASSERT_TRUE(open);
  fs::remove(path);
  auto st = (*open)->ReOpen();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsGone(st.error()));
  EXPECT_FALSE(fs::exists(path));

  // Other open failures are not "gone".
  auto dir = OpenMessageFile(ctx_, dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(IsGone(dir.error()));
}

TEST_F(FileRW, CloseDestroyReOpenLifecycle) {
  const std::string path = P("life.msg");
  WriteFile(path, "data");

  // Close twice: the second fails with the already-closed error.
  {
    auto rw = *OpenMessageFile(ctx_, path);
    ASSERT_TRUE(rw->Close());
    auto st = rw->Close();
    ASSERT_FALSE(st);
    EXPECT_TRUE(commerr::Is(st.error(), ErrFileClosed()));
    EXPECT_FALSE(commerr::IsTracedError(st.error()));
    EXPECT_FALSE(rw->ReadAll());
    // ReOpen of a closed file fails too, and does not reopen it.
    auto re = rw->ReOpen();
    ASSERT_FALSE(re);
    EXPECT_TRUE(commerr::Is(re.error(), ErrFileClosed()));
    EXPECT_TRUE(commerr::IsTracedError(re.error()));
    // Destroy after Close fails and leaves the file.
    auto d = rw->Destroy();
    ASSERT_FALSE(d);
    EXPECT_TRUE(commerr::Is(d.error(), ErrFileClosed()));
    EXPECT_TRUE(fs::exists(path));
  }
  // ReOpen starts again at position 0 on the same path.
  {
    auto rw = *OpenMessageFile(ctx_, path);
    ASSERT_TRUE(rw->Seek(0, 2));
    ASSERT_TRUE(rw->ReOpen());
    EXPECT_EQ(*rw->ReadAll(), "data");
    ASSERT_TRUE(rw->Destroy());
    EXPECT_FALSE(fs::exists(path));
  }
  // Destroy of a file that is already gone reports the removal's error.
  {
    WriteFile(path, "data");
    auto rw = *OpenMessageFile(ctx_, path);
    fs::remove(path);
    EXPECT_FALSE(rw->Destroy());
  }
}

TEST_F(FileRW, FlagsAndParams) {
  auto rw = *NewMessageFile(ctx_, P("f.msg"));
  rw->SetFlags({"\\Seen", "$Label1"});
  EXPECT_EQ(rw->GetFlags(), (std::vector<std::string>{"\\Seen", "$Label1"}));
  rw->SetFlags({});
  EXPECT_TRUE(rw->GetFlags().empty());
  auto p = rw->Params();
  EXPECT_TRUE(p.empty());
  p["x"] = 1;
  EXPECT_TRUE(rw->Params().empty());
}

TEST_F(FileRW, SymbolicLinksAreNotFollowed) {
  fs::create_directories(P("dom/user/cur"));
  fs::create_directories(P("outside"));
  WriteFile(P("outside/secret"), "secret");
  WriteFile(P("dom/user/cur/real"), "real");
  fs::create_symlink(P("outside/secret"), P("dom/user/cur/link"));
  fs::create_directory_symlink(P("outside"), P("dom/evil"));
  const std::string root = P("dom");

  struct Case {
    const char* name;
    std::string path;
    std::string root;
    bool ok;
  };
  const Case cases[] = {
      {"plain file beneath root", P("dom/user/cur/real"), root, true},
      {"plain file, no root", P("dom/user/cur/real"), "", true},
      {"root given with a trailing slash", P("dom/user/cur/real"), root + "/", true},
      {"the root itself is no message file", root, root, false},
      {"last element a link, root", P("dom/user/cur/link"), root, false},
      {"last element a link, no root", P("dom/user/cur/link"), "", false},
      {"linked directory inside root", P("dom/evil/secret"), root, false},
      {"dot-dot out of root", P("dom/../outside/secret"), root, false},
      {"path outside root", P("outside/secret"), root, false},
  };
  for (const auto& c : cases) {
    auto rw = OpenMessageFile(ctx_, c.path, c.root);
    EXPECT_EQ(rw.has_value(), c.ok) << c.name << (rw ? "" : ": " + rw.error().Text());
    if (rw) {
      EXPECT_EQ(*(*rw)->ReadAll(), "real") << c.name;
      ASSERT_TRUE((*rw)->Close());
    }
  }
  // A new file beneath the root through a linked directory is refused and not made.
  EXPECT_FALSE(NewMessageFile(ctx_, P("dom/evil/new"), root));
  EXPECT_FALSE(fs::exists(P("outside/new")));
  auto made = NewMessageFile(ctx_, P("dom/user/cur/new"), root);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(fs::exists(P("dom/user/cur/new")));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::msg
