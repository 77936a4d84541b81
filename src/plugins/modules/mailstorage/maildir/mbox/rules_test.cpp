#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Concurrent first reads of a mailbox's rule file: every reader finds it
// whole ("[]"), never the empty file of a creation in progress.
TEST(MaildirRules, ConcurrentFirstReadsSeeAWholeFile) {
  ::orvo::testing::TempDir tmp;
  for (int round = 0; round < 40; ++round) {
    std::string dir = fmt::format("{}/u{}/.maildir", tmp.path(), round);
    fs::create_directories(dir);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&] {
        auto path = RulesPath(dir);
        if (!path) return (void)++bad;
        auto rules = ReadRules(*path);
        if (!rules || !rules->empty()) ++bad;
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
    size_t entries = 0;
    for (const auto& f : fs::directory_iterator(fs::path(dir).parent_path())) entries += f.path() != dir;
    EXPECT_EQ(entries, 1u) << "scratch files left in round " << round;
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
