#include "mailengine/imap/session/known.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvo::mailengine::imap::session {
namespace {

using Uids = std::vector<uint64_t>;

Uids All(const KnownUids& k) {
  Uids out;
  for (uint64_t n = 1; n <= k.Count(); ++n) out.push_back(k.UidOf(n));
  return out;
}

// The EXPUNGE numbers the plain way: each removal counted after the earlier ones.
Uids GoneSimple(const Uids& known, const Uids& now) {
  Uids gone;
  for (std::size_t i = 0; i < known.size(); ++i) {
    bool present = false;
    for (uint64_t u : now) present = present || (u != 0 && u == known[i]);
    if (known[i] == 0 || !present) gone.push_back(i + 1 - gone.size());
  }
  return gone;
}

TEST(KnownUids, GoneIn) {
  struct Case {
    std::string name;
    Uids known, now, want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {1, 2, 3}, {1, 2, 3}, {}},
      {"only arrivals", {1, 2, 3}, {1, 2, 3, 7, 8}, {}},
      {"first, middle and last removed", {1, 2, 3, 4, 5, 6}, {2, 4, 5}, {1, 2, 4}},
      {"a block removed gives one number repeated", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 6, 7}, {3, 3, 3}},
      {"all removed, others arrived", {4, 5, 9}, {10, 11}, {1, 1, 1}},
      {"unreadable entries count as removed", {1, 0, 0, 4, 5}, {1, 4, 5}, {2, 2}},
      {"unreadable in now is not present", {1, 2, 3}, {1, 0, 3}, {2}},
      {"holes on both sides", {2, 3, 5, 8, 9, 10, 20}, {3, 5, 9, 20, 21}, {1, 3, 4}},
      {"empty list", {}, {1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto known = KnownUids::FromNumbers(c.known), now = KnownUids::FromNumbers(c.now);
    EXPECT_EQ(All(known), c.known);
    EXPECT_EQ(known.GoneIn(now), c.want);
    EXPECT_EQ(GoneSimple(c.known, c.now), c.want);  // the table itself
  }
}

// Dropping numbers as the folder reports them after an EXPUNGE keeps the
// list equal to the plain vector's erase, across run splits and joins.
TEST(KnownUids, EraseNumMatchesAVector) {
  std::mt19937 rnd(7);
  for (int round = 0; round < 200; ++round) {
    Uids plain;
    for (uint64_t u = 1; plain.size() < 40; ++u) {
      const auto r = rnd() % 10;
      if (r < 7) plain.push_back(u);
      else if (r == 7) plain.push_back(0);
    }
    auto k = KnownUids::FromNumbers(plain);
    while (!plain.empty()) {
      const uint64_t n = 1 + rnd() % plain.size();
      ASSERT_TRUE(k.EraseNum(n));
      plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(n - 1));
      ASSERT_EQ(All(k), plain) << "round " << round << " erased " << n;
    }
    EXPECT_FALSE(k.EraseNum(1));
    EXPECT_EQ(k.Count(), 0u);
  }
  auto k = KnownUids::FromNumbers({5, 6});
  EXPECT_FALSE(k.EraseNum(0));
  EXPECT_FALSE(k.EraseNum(3));
  EXPECT_EQ(k.UidOf(3), 0u);
  EXPECT_EQ(k.Count(), 2u);
}

// A folder with few holes costs a few bytes whatever its size; the worst
// case (every other UID gone) stays at one 8-byte run per message.
TEST(KnownUids, CompactForLargeFolders) {
  Uids dense(100000);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = i + 1 + (i >= 50000 ? 10 : 0);
  auto k = KnownUids::FromNumbers(dense);
  EXPECT_EQ(k.Count(), 100000u);
  EXPECT_LE(k.HeapBytes(), 64u);
  EXPECT_EQ(k.UidOf(50001), 50011u);

  Uids sparse(100000);
  for (std::size_t i = 0; i < sparse.size(); ++i) sparse[i] = 2 * i + 1;
  EXPECT_LE(KnownUids::FromNumbers(sparse).HeapBytes(), 8u * 100000);

  // UIDs IMAP cannot name are unreadable entries, not wrapped numbers.
  auto wide = KnownUids::FromNumbers({1, uint64_t{1} << 32});
  EXPECT_EQ(All(wide), (Uids{1, 0}));
}

}  // namespace
}  // namespace orvo::mailengine::imap::session
