#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Every folder's cur/ and new/ put at one old moment: a count kept under
// those times holds for them (and still holds when a change is followed by
// this again, so that only the change itself can tell).
void Pin(const std::string& inboxDir) {
  struct timespec ts[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  std::vector<std::string> dirs{inboxDir};
  for (const auto& e : fs::directory_iterator(inboxDir))
    if (e.is_directory() && fs::exists(e.path() / "cur")) dirs.push_back(e.path().string());
  for (const auto& d : dirs)
    for (const char* sub : {"/cur", "/new"}) ASSERT_EQ(::utimensat(AT_FDCWD, (d + sub).c_str(), ts, 0), 0) << d;
}

// The sizes of every row of the mailbox, read from the databases.
int64_t RowBytes(const std::string& inboxDir) {
  int64_t sum = SqlCount(inboxDir, "select coalesce(sum(size), 0) from info");
  for (const auto& e : fs::directory_iterator(inboxDir))
    if (e.is_directory() && fs::exists(e.path() / "orvo_info.sqlite3"))
      sum += SqlCount(e.path().string(), "select coalesce(sum(size), 0) from info");
  return sum;
}

// The mailbox's usage as the quota check reads it from the inbox object of
// one session is the sum of the rows of all its folders after each change
// another session's objects make, also when the directories keep their times
// across it, and after a message another program placed.
TEST(MaildirFolder, MailboxUsageFollowsEveryChangeOfTheRows) {
  Env e;
  auto inbox = e.Inbox();
  auto other = e.Inbox();
  ASSERT_TRUE(inbox && other);
  auto sent = e.Sub(other, "Sent");
  ASSERT_TRUE(sent);
  e.Add(*inbox, Msg("in", 1000));
  e.Add(*other, Msg("other", 3000));
  ASSERT_TRUE(other->RefreshNumbers(e.ctx));
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a store into another folder", [&] { e.Add(*sent, Msg("big", 5000)); }},
      {"a copy into another folder", [&] { ASSERT_TRUE(other->CopyTo(e.ctx, "1:*", 0, 0, 0, sent, false)); }},
      {"an expunge",
       [&] {
         ASSERT_TRUE(sent->RefreshNumbers(e.ctx));
         e.Store(*sent, "1", "+FLAGS", "(\\Deleted)");
         ASSERT_EQ(sent->ExpungeReturnNums(e.ctx).value().size(), 1u);
       }},
      {"the undo of a copy", [&] {
         auto mids = sent->AllMessages(e.ctx);
         ASSERT_TRUE(mids && !mids->empty());
         ASSERT_TRUE(sent->DropMessages(e.ctx, {(*mids)[0]->Mid}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pin(e.inboxDir);
    auto before = inbox->GetMailboxUsage(e.ctx);
    ASSERT_TRUE(before && *before) << (before ? "" : before.error().Text());
    ASSERT_EQ(**before, RowBytes(e.inboxDir));
    c.change();
    Pin(e.inboxDir);
    auto after = inbox->GetMailboxUsage(e.ctx);
    ASSERT_TRUE(after && *after);
    EXPECT_NE(**after, **before);
    EXPECT_EQ(**after, RowBytes(e.inboxDir));
  }
  // A file another program put into new/ counts once a look gives it a row.
  Pin(e.inboxDir);
  ASSERT_TRUE(inbox->GetMailboxUsage(e.ctx));
  const std::string placed = Msg("placed", 7000);
  std::ofstream(sent->Path() + "/new/1600000001.M1P1.host") << placed;
  auto after = inbox->GetMailboxUsage(e.ctx);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, RowBytes(e.inboxDir));
  EXPECT_GE(**after, int64_t(placed.size()));
  // A folder object of another folder answers none: the caller sums.
  auto none = sent->GetMailboxUsage(e.ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
