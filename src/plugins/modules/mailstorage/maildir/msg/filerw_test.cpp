#include "plugins/modules/mailstorage/maildir/msg/filerw.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::msg {
namespace {

namespace fs = std::filesystem;

// The file behaviour itself is tested with the shared message files
// (smtpqueue/msgfile/); here: the shortcuts name the file after its path,
// pass the root on and give the maildir variant.
TEST(FileRW, ShortcutsOpenMaildirMessageFiles) {
  orvo::testing::TempDir dir;
  const auto ctx = Context::Background();
  auto P = [&](const std::string& rel) { return (fs::path(dir.path()) / rel).string(); };
  fs::create_directories(P("dom/cur"));
  fs::create_directories(P("outside"));
  std::ofstream(P("outside/secret")) << "secret";
  fs::create_directory_symlink(P("outside"), P("dom/evil"));

  auto made = NewMessageFile(ctx, P("dom/cur/1.msg"), P("dom"));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)->FileName(), "1.msg");
  EXPECT_EQ((*made)->Name(), P("dom/cur/1.msg"));
  ASSERT_TRUE((*made)->Write("body"));
  ASSERT_TRUE((*made)->Close());
  EXPECT_TRUE(commerr::Is((*made)->Close().error(), ErrFileClosed()));
  EXPECT_FALSE(NewMessageFile(ctx, P("dom/cur/1.msg")));  // exclusive

  auto old = OpenMessageFile(ctx, P("dom/cur/1.msg"), P("dom"));
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ((*old)->FileName(), "1.msg");
  EXPECT_EQ(*(*old)->ReadAll(), "body");

  auto gone = OpenMessageFile(ctx, P("dom/cur/2.msg"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsGone(gone.error()));
  EXPECT_TRUE(commerr::IsTracedError(gone.error()));
  EXPECT_FALSE(OpenMessageFile(ctx, P("dom/evil/secret"), P("dom")));
  EXPECT_FALSE(NewMessageFile(ctx, P("dom/evil/new"), P("dom")));
  EXPECT_FALSE(fs::exists(P("outside/new")));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::msg
