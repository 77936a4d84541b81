#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"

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

// The numbering of a folder whose UIDs have gaps (expunged messages).
TEST(NumberingTest, PickReadsSetsInTheClientsNumbers) {
  const Numbering nb({3, 5, 6, 10, 11, 12, 20});
  struct Case {
    std::string set;
    bool uid;
    Runs want;
  };
  const Case cases[] = {
      {"1:*", false, {{0, 7}}},
      {"2", false, {{1, 2}}},
      {"*", false, {{6, 7}}},
      {"2:3,5,6:7", false, {{1, 3}, {4, 7}}},
      {"6:2,3:4", false, {{1, 6}}},        // reversed and overlapping ranges merge
      {"0,8,9:12", false, {}},             // nothing beyond the count
      {"7:100", false, {{6, 7}}},
      {"1:*", true, {{0, 7}}},
      {"5", true, {{1, 2}}},
      {"4,7:9", true, {}},                 // UIDs not in the numbering
      {"4:6,11:13", true, {{1, 3}, {4, 6}}},
      {"*", true, {{6, 7}}},
      {"100:*", true, {{6, 7}}},           // n:* above the largest UID: the last message
      {"21:25", true, {}},
      {"x,", false, {}},
  };
  auto ctx = testing::CtxWithValues();
  for (const auto& c : cases) EXPECT_EQ(nb.Pick(ctx, c.set, c.uid), c.want) << c.set << " uid " << c.uid;
  EXPECT_TRUE(Numbering().Pick(ctx, "1:*", false).empty());
  // As UID ranges: one per run, a run of one message as its UID.
  EXPECT_EQ(nb.UidSet(nb.Pick(ctx, "2,6:*", false)), "5,12:20");
  EXPECT_EQ(nb.UidSet(nb.Pick(ctx, "1:*", true)), "3:20");
  EXPECT_EQ(nb.UidSet({}), "");
  EXPECT_EQ(RunsSize({{1, 3}, {4, 7}}), 5u);
}

TEST(NumberingTest, NumbersAndConditions) {
  Numbering nb({3, 5, 6, 10});
  EXPECT_EQ(nb.NumOf(6), 3u);
  EXPECT_EQ(nb.NumOf(4), 0u);
  EXPECT_EQ(nb.NumOf(11), 0u);
  EXPECT_EQ(nb.UidOf(4), 10u);
  EXPECT_EQ(nb.UidOf(5), 0u);
  // Ascending look-ups with a hint: the same numbers, also over gaps, jumps
  // and UIDs that are not there.
  size_t hint = 0;
  std::vector<uint64_t> got;
  for (uint64_t uid : {3, 5, 4, 10, 11, 6}) got.push_back(nb.NumOf(uid, hint));
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 0, 4, 0, 3}));
  // Ascending look-ups over a longer list, skipping runs of every length up
  // to past its end, some of the UIDs absent: each as found without a hint.
  std::vector<uint64_t> many;
  for (uint64_t u = 1; u <= 300; ++u)
    if (u % 7 != 0) many.push_back(u * 2);
  const Numbering big(many);
  for (uint64_t skip : {1, 2, 3, 5, 8, 13, 64, 255, 400}) {
    size_t h = 0;
    for (uint64_t uid = 1; uid <= 620; uid += skip)
      EXPECT_EQ(big.NumOf(uid, h), big.NumOf(uid)) << "skip " << skip << ", UID " << uid;
  }

  // Values are bound, never written into the text.
  std::vector<util::pg::Param> bound;
  auto bind = [&](util::pg::Param p) {
    bound.push_back(std::move(p));
    return "$" + std::to_string(bound.size() + 1);
  };
  EXPECT_EQ(nb.UidCondition({{1, 3}}, bind), "m.id >= $2::bigint and m.id <= $3::bigint");
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].value, "5");
  EXPECT_EQ(bound[1].value, "6");
  bound.clear();
  EXPECT_EQ(nb.UidCondition({{0, 1}, {2, 4}}, bind), "m.id = any($2::bigint[])");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].value, "{3,6,10}");
  bound.clear();
  EXPECT_EQ(nb.UidCondition({{2, 3}}, bind), "m.id = $2::bigint");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].value, "6");

  // Expunge numbers: each counted after the removals before it.
  EXPECT_EQ(nb.Erase({10, 5, 99}), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(nb.Uids(), (std::vector<uint64_t>{3, 6}));
  EXPECT_EQ(nb.NumOf(6), 2u);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::set
