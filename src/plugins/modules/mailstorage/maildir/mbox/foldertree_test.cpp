/*
 * Takes the subfolders of one inbox through creation, refused names, renaming with inferiors,
 * listing and removal. The steps build on each other, so their order matters: the message and UID
 * validity set up in Work.Projects early on are what the checks after the rename look for.
 */
#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

TEST(MaildirFolder, FolderNamesRenameAndRemove) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "a/b"));
  // A slash in a folder name is stored on disk as ^. ListFolders below gives the slash back, while
  // GetName answers with the ^.
  EXPECT_TRUE(fs::is_directory(e.inboxDir + "/.a^b/cur"));
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work"));
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Work.Projects"));
  // Workshop shares its first letters with Work but lacks the dot of an inferior, so the rename
  // must leave it alone.
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Workshop"));
  auto work = e.Sub(inbox, "Work.Projects");
  e.Add(*work, Msg("w"));
  auto uv = *work->GetUidValidity(e.ctx);
  EXPECT_EQ(work->GetName(e.ctx), "Work.Projects");
  ASSERT_TRUE(work->Close(e.ctx));
  auto ab = e.Sub(inbox, "a/b");
  EXPECT_EQ(ab->GetName(e.ctx), "a^b");
  ASSERT_TRUE(ab->Close(e.ctx));

  for (const char* bad : {"", "..", "a..b", "x^y", "a/../b"}) {
    auto st = inbox->AddFolder(e.ctx, bad);
    EXPECT_FALSE(st) << bad;
  }

  // Existing targets are refused, the inferiors' included.
  ASSERT_TRUE(inbox->AddFolder(e.ctx, "Job.Projects"));
  // Job itself is free, but Work.Projects would land on Job.Projects. The refusal must leave .Work
  // where it was.
  auto st = inbox->RenameFolder(e.ctx, "Work", "Job");
  ASSERT_FALSE(st);
  EXPECT_TRUE(commerr::Is(st.error(), orvoerrors::ErrImapMailboxNameExists()));
  EXPECT_TRUE(fs::is_directory(e.inboxDir + "/.Work"));
  ASSERT_TRUE(inbox->RemoveFolder(e.ctx, "Job.Projects"));
  EXPECT_FALSE(fs::exists(e.inboxDir + "/.Job.Projects"));
  EXPECT_FALSE(inbox->RenameFolder(e.ctx, "Work", "Sent"));
  EXPECT_TRUE(commerr::Is(inbox->RenameFolder(e.ctx, "Nope", "Other").error(),
                          orvoerrors::ErrImapMailboxNameDoesNotExists()));

  ASSERT_TRUE(inbox->RenameFolder(e.ctx, "Work", "Job"));
  auto list = *inbox->ListFolders(e.ctx);
  std::set<std::string> got(list.begin(), list.end());
  EXPECT_TRUE(got.contains("Job") && got.contains("Job.Projects") && got.contains("Workshop") && got.contains("a/b"));
  EXPECT_FALSE(got.contains("Work") || got.contains("Work.Projects"));
  auto moved = e.Sub(inbox, "Job.Projects");
  EXPECT_EQ(*moved->GetUidValidity(e.ctx), uv);
  EXPECT_EQ(*moved->GetCurrentMsgCount(e.ctx), 1u);
  ASSERT_TRUE(moved->Close(e.ctx));

  // Removing a missing folder succeeds, unlike renaming one.
  EXPECT_TRUE(inbox->RemoveFolder(e.ctx, "does-not-exist"));
  ASSERT_TRUE(inbox->RemoveFolder(e.ctx, "a/b"));
  EXPECT_FALSE(fs::exists(e.inboxDir + "/.a^b"));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
