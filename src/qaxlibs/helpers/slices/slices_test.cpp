/*
 * Exercises the list templates and UniqueSlice with small literal inputs and exact expected
 * results. Call counters show where the fallible functions stop, and atomic counters observe how
 * many GoMap tasks overlap. The GoMap case depends on real sleeps, so its timings are part of what
 * it checks. The UniqueSlice case is one long sequence in which later expectations build on the
 * earlier calls.
 */
#include "qaxlibs/helpers/slices/slices.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvo::helpers::slices {
namespace {

using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

TEST(Slices, MapFilterIndexContains) {
  const Ints in{3, 1, 4, 1, 5};
  EXPECT_EQ(Map(in, [](std::size_t i, int v) { return fmt::format("{}:{}", i, v); }),
            (Strings{"0:3", "1:1", "2:4", "3:1", "4:5"}));
  // Value and position both reach the predicate: the two 1s pass by value, and 5 passes only
  // because it is at position 4.
  EXPECT_EQ(Filter(in, [](std::size_t i, int v) { return v == 1 || i == 4; }), (Ints{1, 1, 5}));
  EXPECT_EQ(Index(in, [](std::size_t, int v) { return v == 1; }), 1);
  EXPECT_EQ(Index(in, [](std::size_t, int v) { return v == 9; }), -1);
  EXPECT_TRUE(Contains(in, 5));
  EXPECT_FALSE(Contains(in, 2));

  const Ints empty;
  EXPECT_TRUE(Map(empty, [](std::size_t, int v) { return v; }).empty());
  EXPECT_TRUE(Filter(empty, [](std::size_t, int) { return true; }).empty());
  EXPECT_EQ(Index(empty, [](std::size_t, int) { return true; }), -1);
  EXPECT_FALSE(Contains(empty, 0));
  int calls = 0;
  Each(empty, [&](std::size_t, int) { ++calls; });
  Each(in, [&](std::size_t i, int) { calls += static_cast<int>(i); });
  // The empty list adds nothing; the other call sums positions, not values, giving 10.
  EXPECT_EQ(calls, 0 + 1 + 2 + 3 + 4);

  // The byte 0xff is not valid UTF-8 and must come through untouched beside the lowered letters.
  EXPECT_EQ(Map(Strings{"ÄbC", "ПРИВЕТ", "x\xff"}, LowerMapFunc), (Strings{"äbc", "привет", "x\xff"}));
}

TEST(Slices, TryMapAndTryEachStopAtFirstError) {
  const Error boom = commerr::New("boom");
  const Ints in{1, 2, 3, 4};
  const struct {
    int fail_at;  // value whose call fails; 0 = none
    Ints values;
    int calls;
  } cases[] = {{0, {10, 20, 30, 40}, 4}, {1, {}, 1}, {3, {10, 20}, 3}};
  for (const auto& c : cases) {
    int calls = 0;
    auto [values, err] = TryMap(in, [&](std::size_t, int v) -> Result<int> {
      ++calls;
      if (v == c.fail_at) return std::unexpected(boom);
      return v * 10;
    });
    EXPECT_EQ(values, c.values) << c.fail_at;
    EXPECT_EQ(calls, c.calls) << c.fail_at;
    EXPECT_EQ(err.Same(boom), c.fail_at != 0) << "error must come back unchanged";

    calls = 0;
    Status s = TryEach(in, [&](std::size_t, int v) -> Status {
      ++calls;
      if (v == c.fail_at) return std::unexpected(boom);
      return Ok();
    });
    EXPECT_EQ(calls, c.calls);
    // The error is read only after the status is known to have failed, since a successful status
    // holds none.
    EXPECT_EQ(!s && s.error().Same(boom), c.fail_at != 0);
  }
  // The function would fail on any call, so success proves that an empty list never calls it.
  EXPECT_TRUE(TryEach(Ints{}, [](std::size_t, int) -> Status { return std::unexpected(commerr::New("x")); }));
}

TEST(Slices, RemoveUniqueSetOperations) {
  const Strings abc{"a", "b", "c"};
  // Positions -1 and 3 lie just outside the three items on either side and must leave the list
  // whole.
  const std::pair<std::ptrdiff_t, Strings> removes[] = {
      {-1, abc}, {0, {"b", "c"}}, {1, {"a", "c"}}, {2, {"a", "b"}}, {3, abc}};
  for (const auto& [pos, want] : removes) EXPECT_EQ(Remove(abc, pos), want) << pos;
  EXPECT_TRUE(Remove(Strings{}, 0).empty());

  EXPECT_EQ(Unique(Strings{"b", "a", "b"}), (Strings{"b", "a"}));
  EXPECT_TRUE(Unique(Strings{}).empty());
  // Items without a hash still work.
  using P = std::pair<int, int>;
  // std::pair has no std::hash, so this takes the branch of Unique that searches the output
  // linearly.
  EXPECT_EQ(Unique(std::vector<P>{{1, 2}, {1, 2}, {2, 1}}), (std::vector<P>{{1, 2}, {2, 1}}));

  const Strings aba{"a", "b", "a"};
  // The other lists are pooled into one set, so "a" needs to be in only one of them; both its
  // occurrences survive.
  EXPECT_EQ(Intersect(aba, Strings{"a"}, Strings{"c"}), (Strings{"a", "a"}));
  EXPECT_EQ(Difference(aba, Strings{"a"}, Strings{"c"}), (Strings{"b"}));
  // Without other lists the pooled set is empty: nothing intersects with it, and nothing is taken
  // away by Difference.
  EXPECT_TRUE(Intersect(aba).empty());
  EXPECT_EQ(Difference(aba), aba);
  EXPECT_TRUE(Intersect(Strings{}, aba).empty());
  EXPECT_TRUE(Difference(Strings{}, aba).empty());
}

TEST(Slices, GoMapBoundsConcurrencyAndKeepsOrder) {
  for (int limit : {2, 0}) {
    std::atomic<int> running{0}, peak{0};
    const Ints in{5, 4, 3, 2, 1};
    auto out = GoMap(in, limit, [&](std::size_t i, int v) {
      int now = ++running;
      // Raises peak to now unless another task has already stored a higher value; a failed
      // exchange reloads p, and the loop tests again.
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Later items finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * v));
      // Counted down before the function returns, hence before GoMap releases the place, so the
      // next task cannot push the count above the limit.
      --running;
      return fmt::format("{}-{}", i, v);
    });
    EXPECT_EQ(out, (Strings{"0-5", "1-4", "2-3", "3-2", "4-1"})) << limit;
    if (limit > 0) {
      EXPECT_LE(peak.load(), limit);
      // Reaching the limit exactly needs two tasks to overlap, which the sleeps of 50 and 40 ms
      // for the first two items provide.
      EXPECT_EQ(peak.load(), limit);
    }
  }
  EXPECT_TRUE(GoMap(Ints{}, 3, [](std::size_t, int v) { return v; }).empty());
  // Result types without a default constructor.
  auto ptrs = GoMap(Ints{1, 2}, 1, [](std::size_t, int v) { return std::make_unique<int>(v); });
  // std::optional slots let GoMap hold results that cannot be default-constructed, and moving them
  // out allows move-only types.
  EXPECT_EQ(*ptrs[1], 2);
  // An exception in one task reaches the caller after all tasks end.
  std::atomic<int> done{0};
  EXPECT_THROW(GoMap(Ints{1, 2, 3}, 2,
                     [&](std::size_t, int v) {
                       if (v == 1) throw std::runtime_error("x");
                       ++done;
                       return v;
                     }),
               std::runtime_error);
  // The failure of item 1 neither cancels the running task nor stops later ones from starting, so
  // 2 and 3 both count.
  EXPECT_EQ(done.load(), 2);
}

TEST(Slices, UniqueSlice) {
  auto us = NewUniqSlice();
  us.Add("x").Add("y").Add("x");
  EXPECT_EQ(us.Get(), (Strings{"x", "y"}));
  EXPECT_EQ(us.Freq("x"), 2);
  EXPECT_EQ(us.Freq("z"), 0);
  EXPECT_TRUE(us.Contains("y"));
  EXPECT_EQ(us.SortDesc().Get(), (Strings{"x", "y"}));
  EXPECT_EQ(us.SortAsc().Get(), (Strings{"y", "x"}));

  // A new rate function applies only after RenewRating (or a new Add).
  us.SetRateFunc([](int64_t f) { return -f; });
  // The stored ratings are still 2 for x and 1 for y, so the order stays y, x. Renewing makes them
  // -2 and -1, which reverses it.
  EXPECT_EQ(us.SortAsc().Get(), (Strings{"y", "x"}));
  EXPECT_EQ(us.RenewRating().SortAsc().Get(), (Strings{"x", "y"}));

  // y is already present, so Extend only raises its count; z and w are appended, and removing y
  // leaves x, z, w.
  us.Extend({"z", "y", "w"}).Remove("y").Remove("nope");
  EXPECT_FALSE(us.Contains("y"));
  EXPECT_EQ(us.Freq("y"), 0);
  EXPECT_EQ(us.Get(), (Strings{"x", "z", "w"}));
  us.Add("y");
  EXPECT_EQ(us.Freq("y"), 1) << "a removed item starts counting again";
  EXPECT_EQ(us.Get().back(), "y");
}

}  // namespace
}  // namespace orvo::helpers::slices
