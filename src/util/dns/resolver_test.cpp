/*
 * Runs the c-ares look-ups end to end against a dnstest server whose records each test knows. The
 * server list and the query timeout are process-wide, so the fixture sets both again before each
 * test; a test may then change them and call a Lookup function. Failures are matched with
 * commerr::Is against the shared error values, and where a test checks wording it reads the text.
 * The last test needs a resolver that has never been used, so it works in child processes without
 * the fixture.
 */
#include "util/dns/resolver.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/dnstest/dnstest.h"

namespace orvo::util::dns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::dnstest::Server;
using testing::dnstest::SilentPort;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// TearDown restores the timeout alone. The server list keeps the last test's value until the next
// SetUp replaces it, so a test outside this fixture has to choose its own servers.
class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records are picked for their edge cases: the MX entries go in with the higher preference
    // first, one TXT value exceeds the 255 bytes that a single DNS string can hold, and txtonly
    // has no address.
    dns_.AddA("host.example.test", "192.0.2.1")
        .AddA("host.example.test", "192.0.2.2")
        .AddAAAA("host.example.test", "2001:db8::1")
        .AddTXT("example.test", "v=spf1 ip4:192.0.2.0/24 -all")
        .AddTXT("example.test", std::string(300, 'k') + "end")
        .AddMX("example.test", "mx2.example.test", 20)
        .AddMX("example.test", "mx1.example.test", 10)
        .AddTXT("txtonly.example.test", "a \"quoted\", b\\c; d=e");
    ORVO_DNSTEST_START(dns_);
    ASSERT_TRUE(SetServers({dns_.Address()}));
    SetTimeout(2s);
  }
  void TearDown() override { SetTimeout(kDefaultTimeout); }

  Server dns_;
  Context ctx_ = Context::Background();
};

TEST_F(Resolver, Answers) {
  auto a = LookupA(ctx_, "host.example.test");
  ASSERT_TRUE(a) << a.error().Text();
  // LookupA promises no order for its addresses, so both sides are compared sorted.
  EXPECT_EQ(Sorted(*a), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  auto aaaa = LookupAAAA(ctx_, "host.example.test");
  ASSERT_TRUE(aaaa) << aaaa.error().Text();
  EXPECT_EQ(*aaaa, (std::vector<std::string>{"2001:db8::1"}));

  // The 303-byte record travels as two strings and comes back joined.
  auto txt = LookupTXT(ctx_, "example.test");
  ASSERT_TRUE(txt) << txt.error().Text();
  EXPECT_EQ(Sorted(*txt), Sorted({"v=spf1 ip4:192.0.2.0/24 -all", std::string(300, 'k') + "end"}));

  txt = LookupTXT(ctx_, "txtonly.example.test");
  ASSERT_TRUE(txt) << txt.error().Text();
  EXPECT_EQ(*txt, std::vector<std::string>{"a \"quoted\", b\\c; d=e"});

  auto mx = LookupMX(ctx_, "example.test");
  ASSERT_TRUE(mx) << mx.error().Text();
  // Not sorted here on purpose: 20 was added before 10, so the order of the result is itself under
  // test.
  EXPECT_EQ(*mx, (std::vector<MX>{{"mx1.example.test", 10}, {"mx2.example.test", 20}}));
}

TEST_F(Resolver, ReverseLookups) {
  struct Case {
    std::string ip;
    std::vector<std::string> want;  // empty: the name has no PTR record
  } cases[] = {
      {"192.0.2.1", {"host.example.test"}},
      {"2001:db8::1", {"host.example.test"}},
      {"192.0.2.200", {}},
  };
  for (const auto& c : cases) {
    auto r = LookupPTR(ctx_, c.ip);
    // SetUp adds no PTR records by hand; the names wanted above are those of the A and AAAA
    // entries with the same addresses.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.ip;
      EXPECT_TRUE(commerr::Is(r.error(), ErrNXDomain())) << c.ip << ": " << r.error().Text();
      EXPECT_NE(r.error().Text().find("200.2.0.192.in-addr.arpa"), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.ip << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.ip;
  }
  auto bad = LookupPTR(ctx_, "192.0.2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(commerr::UnTrace(bad.error()).Text(), "invalid IP address: 192.0.2");
}

TEST_F(Resolver, ConcurrentLookups) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto a = LookupA(ctx_, "host.example.test");
        auto mx = LookupMX(ctx_, "example.test");
        // Workers only count, and the main thread asserts: 8 threads of 20 rounds give 160 when
        // both look-ups of each round return two records.
        if (a && a->size() == 2 && mx && mx->size() == 2) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
}

TEST_F(Resolver, MissingNamesAndTypes) {
  using Lookup = std::function<Error(const std::string&)>;
  // Brings the different Result types down to one Error. Success becomes an empty Error, which
  // fails the ASSERT_TRUE below, so an unexpected answer is caught too.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  Lookup a = [&](const std::string& n) { return err(LookupA(ctx_, n)); };
  Lookup txt = [&](const std::string& n) { return err(LookupTXT(ctx_, n)); };
  Lookup mx = [&](const std::string& n) { return err(LookupMX(ctx_, n)); };
  struct Case {
    const char* what;
    Lookup lookup;
    std::string name;
    const Error& want;
  } cases[] = {
      {"A of an unknown name", a, "nothere.example.test", ErrNXDomain()},
      {"TXT of an unknown name", txt, "nothere.example.test", ErrNXDomain()},
      {"A of a name with only TXT", a, "txtonly.example.test", ErrNoData()},
      {"MX of a name with only A", mx, "host.example.test", ErrNoData()},
  };
  for (const auto& c : cases) {
    Error e = c.lookup(c.name);
    ASSERT_TRUE(e) << c.what;
    EXPECT_TRUE(commerr::Is(e, c.want)) << c.what << ": " << e.Text();
    // Both specific errors wrap ErrNotFound, so a caller that does not care which one it got can
    // test for this alone.
    EXPECT_TRUE(commerr::Is(e, ErrNotFound())) << c.what;
    EXPECT_NE(e.Text().find(c.name), std::string::npos) << c.what << ": " << e.Text();
  }
}

// In each case one limit is meant to end the query while the other is far off, such as a 300ms
// context deadline under a 10s timeout. The error then tells which limit acted.
TEST_F(Resolver, TimeoutAndContextEndTheQuery) {
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  ASSERT_TRUE(SetServers({silent.Address()}));
  struct Case {
    const char* what;
    std::chrono::milliseconds timeout;
    // A factory and not a ready context: a 300ms deadline made with the table would already run
    // during the case before it.
    std::function<Context()> ctx;
    const Error& want;
    std::chrono::milliseconds min, max;
  } cases[] = {
      {"query timeout", 300ms, [] { return Context::Background(); }, ErrTimeout(), 250ms, 3s},
      {"context deadline first", 10s, [] { return WithTimeout(Context::Background(), 300ms).first; },
       ErrDeadlineExceeded(), 250ms, 3s},
      {"cancelled before", 10s,
       [] {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         return ctx;
       },
       ErrCanceled(), 0ms, 1s},
  };
  for (const auto& c : cases) {
    SetTimeout(c.timeout);
    auto ctx = c.ctx();
    auto start = Clock::now();
    auto r = LookupA(ctx, "host.example.test");
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(commerr::Is(r.error(), c.want)) << c.what << ": " << r.error().Text();
    // The lower bound shows that the look-up really waited, with 50ms of slack under the 300ms
    // limits; the upper one shows that it did not wait for the longer limit.
    EXPECT_GE(took, c.min) << c.what;
    EXPECT_LT(took, c.max) << c.what;
  }
}

TEST_F(Resolver, CancelWhileWaiting) {
  SilentPort silent;
  ASSERT_TRUE(SetServers({silent.Address()}));
  // Far above the 5s bound below, so only the cancel after 200ms can end the look-up in time.
  SetTimeout(20s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = LookupTXT(ctx, "example.test");
  auto took = Clock::now() - start;
  // Join before the first assertion: ASSERT_FALSE returns from the test on failure, and destroying
  // a joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrCanceled())) << r.error().Text();
  EXPECT_LT(took, 5s);
}

TEST_F(Resolver, NextServerAfterSilentOne) {
  SilentPort silent;
  ASSERT_TRUE(SetServers({silent.Address(), dns_.Address()}));
  // This time covers both servers, so the resolver must give up on the silent one early enough to
  // ask the second.
  SetTimeout(3s);
  auto r = LookupA(ctx_, "host.example.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 2u);
}

TEST_F(Resolver, SetServersRejectsMalformedEntries) {
  for (std::string bad : {"localhost", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:53x",
                          "[::1", "[::1]53", "300.1.1.1", ""}) {
    // The good entry comes first, so a SetServers that applied entries one by one would be caught
    // changing the list before it met the bad one.
    auto st = SetServers({dns_.Address(), bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(commerr::UnTrace(st.error()).Text(), "invalid DNS server address: " + bad);
  }
  // The list in force is unchanged.
  EXPECT_TRUE(LookupA(ctx_, "host.example.test"));
  // Accepted forms: an address without port, a bracketed IPv6 with port, blanks around an entry,
  // and a bare IPv6 whose colons are not taken for a port.
  EXPECT_TRUE(SetServers({"127.0.0.1", "[::1]:5353", " 192.0.2.1:53 ", "::1"}));
}

TEST_F(Resolver, FixtureRestartsWithNewRecordsOnSamePort) {
  int port = dns_.Port();
  dns_.ClearRecords();
  dns_.AddA("new.example.test", "192.0.2.9");
  // Starting the same Server again keeps its port, so the address given to SetServers in SetUp
  // still holds.
  ASSERT_TRUE(dns_.Start());
  EXPECT_EQ(dns_.Port(), port);
  auto r = LookupA(ctx_, "new.example.test");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"192.0.2.9"});
  auto old = LookupA(ctx_, "host.example.test");
  ASSERT_FALSE(old);
  EXPECT_TRUE(commerr::Is(old.error(), ErrNXDomain())) << old.error().Text();
}

// The environment variable is read at first use: the check runs in a fresh
// copy of this test binary, where nothing has used the resolver yet.
TEST(ResolverEnv, ServersFromEnvironment) {
  // The "threadsafe" style starts the binary anew and runs this test again up to the EXPECT_EXIT;
  // the "fast" style would fork and inherit the resolver state left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Server dns;
  dns.AddA("env.example.test", "192.0.2.7");
  ORVO_DNSTEST_START(dns);
  // The exit code carries the verdict. The wanted record is on the second server listed, so the
  // look-up also has to get past the first entry.
  EXPECT_EXIT(
      {
        ::setenv("ORVO_DNS_SERVERS", ("[::1]:1," + dns.Address()).c_str(), 1);
        SetTimeout(3s);
        auto r = LookupA(Context::Background(), "env.example.test");
        std::exit(r && *r == std::vector<std::string>{"192.0.2.7"} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Needs a process of its own, since the variable is read once. Port 99999 is above 65535, and
  // the look-up itself must report the bad entry.
  EXPECT_EXIT(
      {
        ::setenv("ORVO_DNS_SERVERS", "127.0.0.1:99999", 1);
        auto r = LookupA(Context::Background(), "env.example.test");
        std::exit(!r && r.error().Text().find("127.0.0.1:99999") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvo::util::dns
