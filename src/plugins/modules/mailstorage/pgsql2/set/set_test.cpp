#include "plugins/modules/mailstorage/pgsql2/set/set.h"

#include <gtest/gtest.h>

#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::set {
namespace {

TEST(ConditionGeneratorTest, Conditions) {
  struct Case {
    std::string set;
    uint64_t highest;
    bool uid;
    std::string want;
  };
  const Case cases[] = {
      {"2,4:6,*", 10, false, "((m.num in (2, 10)) or ((m.num >= 4) and (m.num <= 6)))"},
      {"2,4:6,*", 10, true, "((m.id in (2, 10)) or ((m.id >= 4) and (m.id <= 6)))"},
      // An empty folder: nothing, whatever the text.
      {"*", 0, false, "()"},
      {"1:*", 0, true, "()"},
      // Above the highest number: dropped, or the range clipped.
      {"7", 5, false, "()"},
      {"3:7", 5, false, "(((m.num >= 3) and (m.num <= 5)))"},
      {"10:*", 5, false, "(((m.num >= 5) and (m.num <= 5)))"},
      {"8:9", 7, false, "(((m.num >= 8) and (m.num <= 7)))"},
      // Ranges are ordered; the in-list comes first.
      {"5:2", 9, false, "(((m.num >= 2) and (m.num <= 5)))"},
      {"1:3,2", 9, false, "((m.num in (2)) or ((m.num >= 1) and (m.num <= 3)))"},
      // 0 and repeats are kept as given.
      {"0,2,2", 9, false, "((m.num in (0, 2, 2)))"},
      // Items that do not read are left out one by one.
      {"1,,3", 9, false, "((m.num in (1, 3)))"},
      {"1:2:3", 9, false, "()"},
      {"abc", 9, false, "()"},
      {"a:3,4", 9, false, "((m.num in (4)))"},
      {"", 9, false, "()"},
      {"-1,+2,18446744073709551616", 9, false, "()"},
      {"18446744073709551615:1", 9, true, "(((m.id >= 1) and (m.id <= 9)))"},
  };
  auto ctx = testing::CtxWithValues();
  for (const auto& c : cases) {
    auto g = NewConditionGenerator(ctx, c.set, c.highest, c.uid);
    EXPECT_EQ(g.Condition(), c.want) << c.set << " / " << c.highest;
  }
}

TEST(ConditionGeneratorTest, DebugLines) {
  auto ctx = testing::CtxWithValues();
  journal::CaptureSink sink;
  auto g = NewConditionGenerator(ctx, "1,,x:3,1:2:3", 9, false);
  EXPECT_EQ(g.nums, std::vector<uint64_t>{1});
  EXPECT_TRUE(g.ranges.empty());
  EXPECT_TRUE(sink.Contains("\"\""));
  EXPECT_TRUE(sink.Contains("\"x\""));
  EXPECT_FALSE(sink.Contains("1:2:3"));
  sink.Clear();
  // An empty folder does not read the text.
  NewConditionGenerator(ctx, "x", 0, false);
  EXPECT_TRUE(sink.Lines().empty());
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::set
