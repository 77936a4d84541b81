#include "plugins/modules/userdb/ldap/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvo::plugins::modules::userdb::ldap::cache {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A cache on a clock that only the test moves.
template <typename V>
struct Clocked {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  Cache<V> c;
  explicit Clocked(size_t max = Cache<V>::kDefaultMax) : c(max) {
    c.SetClockForTest([this] { return now; });
  }
};

TEST(LdapCache, LifetimeIsFixedWhenStoredAndEndsExactly) {
  Clocked<std::string> t;
  t.c.Set("a", "A", seconds(10));
  t.c.Set("b", "B", seconds(30));
  // Reads right up to the end, many of them, do not extend the lifetime.
  for (int i = 0; i < 9; ++i) {
    t.now += seconds(1);
    EXPECT_EQ(t.c.Get("a"), "A");
  }
  t.now += seconds(1) - nanoseconds(1);
  EXPECT_EQ(t.c.Get("a"), "A");
  t.now += nanoseconds(1);  // stored + 10 s: gone
  EXPECT_EQ(t.c.Get("a"), std::nullopt);
  EXPECT_EQ(t.c.Get("b"), "B");  // each entry has its own lifetime
  t.now += seconds(20);
  EXPECT_EQ(t.c.Get("b"), std::nullopt);
  EXPECT_EQ(t.c.Get("never"), std::nullopt);
  // Reads leave expired entries in place; the next store drops them all.
  EXPECT_EQ(t.c.Size(), 2u);
  t.c.Set("c", "C", seconds(5));
  EXPECT_EQ(t.c.Size(), 1u);
}

TEST(LdapCache, RestoringReplacesValueAndLifetime) {
  Clocked<int64_t> t;
  t.c.Set("k", 1, seconds(100));
  t.now += seconds(50);
  t.c.Set("k", 2, seconds(10));  // a shorter lifetime replaces the longer one
  EXPECT_EQ(t.c.Get("k"), 2);
  t.now += seconds(10);
  EXPECT_EQ(t.c.Get("k"), std::nullopt);
  t.c.Set("k", 3, seconds(10));
  t.c.Set("k", 4, seconds(60));  // and a longer one the shorter one
  t.now += seconds(30);
  EXPECT_EQ(t.c.Get("k"), 4);
  EXPECT_EQ(t.c.Size(), 1u);
  // A lifetime of zero stores nothing and removes the old answer.
  t.c.Set("k", 5, seconds(0));
  EXPECT_EQ(t.c.Get("k"), std::nullopt);
  EXPECT_EQ(t.c.Size(), 0u);
}

TEST(LdapCache, FullCacheDropsExpiredThenOldest) {
  Clocked<bool> t(3);
  t.c.Set("a", true, seconds(100));
  t.c.Set("b", true, seconds(5));
  t.c.Set("c", true, seconds(100));
  t.now += seconds(5);  // b has expired: it goes, the oldest (a) stays
  t.c.Set("d", true, seconds(100));
  EXPECT_EQ(t.c.Size(), 3u);
  EXPECT_TRUE(t.c.Get("a"));
  EXPECT_TRUE(t.c.Get("c"));
  EXPECT_TRUE(t.c.Get("d"));
  // Nothing expired: the oldest store goes. Reading a does not make it younger.
  t.c.Set("e", false, seconds(100));
  EXPECT_EQ(t.c.Get("a"), std::nullopt);
  EXPECT_EQ(t.c.Get("e"), false);
  // Re-storing c makes it the youngest: d is the oldest now.
  t.c.Set("c", false, seconds(100));
  t.c.Set("f", true, seconds(100));
  EXPECT_EQ(t.c.Get("d"), std::nullopt);
  EXPECT_EQ(t.c.Get("c"), false);
  EXPECT_EQ(t.c.Size(), 3u);
  // The default bound.
  Cache<bool> big;
  for (size_t i = 0; i < Cache<bool>::kDefaultMax + 10; ++i) big.Set(std::to_string(i), true, seconds(600));
  EXPECT_EQ(big.Size(), Cache<bool>::kDefaultMax);
  EXPECT_EQ(big.Get("9"), std::nullopt);
  EXPECT_TRUE(big.Get("10"));
}

TEST(LdapCache, ManyThreads) {
  Cache<std::string> c(64);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        std::string key = std::to_string((i * 7 + t) % 100);
        if (i % 3 == 0) {
          c.Set(key, "v" + key, seconds(60));
        } else if (auto v = c.Get(key); v && *v != "v" + key) {
          wrong = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  EXPECT_LE(c.Size(), 64u);
}

TEST(LdapAuthKey, HidesThePasswordAndDependsOnEverything) {
  Holder h, other;
  const std::string pw = "Secret-pw-1";
  std::string k = h.AuthKey("src", "joe@example.org", pw, false);
  EXPECT_EQ(k.find(pw), std::string::npos);
  EXPECT_EQ(k.find("Secret"), std::string::npos);
  EXPECT_EQ(k.rfind("src|joe@example.org|", 0), 0u) << k;
  EXPECT_EQ(k.size(), std::string("src|joe@example.org|").size() + 64 + 2) << k;
  EXPECT_EQ(k.substr(k.size() - 2), "|0");
  // Stable within a Holder, different across Holders (random keys).
  EXPECT_EQ(h.AuthKey("src", "joe@example.org", pw, false), k);
  EXPECT_NE(other.AuthKey("src", "joe@example.org", pw, false), k);
  EXPECT_NE(NewHolder()->AuthKey("src", "joe@example.org", pw, false), k);
  // Every input counts.
  EXPECT_NE(h.AuthKey("src", "joe@example.org", pw, true), k);
  EXPECT_NE(h.AuthKey("src", "joe@example.org", pw + "x", false), k);
  EXPECT_NE(h.AuthKey("src", "joe@example.org", "", false), k);
  // Equal passwords of two users do not show as equal MACs.
  auto mac = [](const std::string& key) { return key.substr(key.size() - 66, 64); };
  EXPECT_NE(mac(h.AuthKey("src", "ann@example.org", pw, false)), mac(k));
  // Bytes cannot shift from one part to the next unnoticed.
  EXPECT_NE(mac(h.AuthKey("s", "ab", "c", false)), mac(h.AuthKey("s", "a", "bc", false)));
  EXPECT_NE(h.AuthKey("s|a", "b", pw, false), h.AuthKey("s", "a|b", pw, false));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::ldap::cache
