#include "util/dns/dnsbl.h"

#include <gtest/gtest.h>

#include "testing/dnstest/dnstest.h"
#include "util/dns/resolver.h"

namespace orvo::util {
namespace {

using namespace std::chrono_literals;
using Zones = std::vector<std::string>;

// 192.0.2.10 is listed in zz.test and aa.test (RFC 5782 name 10.2.0.192.<zone>);
// tx.test holds only a TXT record for it; bb.test has a record under the
// unreversed name 192.0.2.10.bb.test, so it lists 10.2.0.192 and not 192.0.2.10.
class GetListedAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rblLists();
    dns_.AddA("10.2.0.192.zz.test", "127.0.0.2")
        .AddA("10.2.0.192.aa.test", "127.0.0.4")
        .AddTXT("10.2.0.192.tx.test", "listed")
        .AddA("192.0.2.10.bb.test", "127.0.0.2")
        .AddUnansweredZone("slow.test");
    ORVO_DNSTEST_START(dns_);
    ASSERT_TRUE(dns::SetServers({dns_.Address()}));
    dns::SetTimeout(300ms);
  }
  void TearDown() override {
    SetRblLists(saved_);
    dns::SetTimeout(dns::kDefaultTimeout);
  }

  testing::dnstest::Server dns_;
  Zones saved_;
  Context ctx_ = Context::Background();
};

TEST_F(GetListedAtTest, ListedZonesInListOrderOnce) {
  SetRblLists({"zz.test", "bb.test", "tx.test", "aa.test", "zz.test"});
  struct Case {
    std::string ip;
    Zones want;
  } cases[] = {
      {"192.0.2.10", {"zz.test", "aa.test"}},
      {"::ffff:192.0.2.10", {"zz.test", "aa.test"}},  // IPv4-mapped: asked as IPv4
      {"192.0.2.11", {}},
      {"10.2.0.192", {"bb.test"}},  // reversed it is the name bb.test lists
      {"2001:db8::a", {}},
      {"::ffff:c000:20a", {"zz.test", "aa.test"}},
      {"not an address", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetListedAt(ctx_, c.ip), c.want) << c.ip;
}

TEST_F(GetListedAtTest, UnansweredZoneCountsAsNotListedWithinTimeout) {
  SetRblLists({"zz.test", "slow.test", "aa.test"});
  auto start = std::chrono::steady_clock::now();
  auto got = GetListedAt(ctx_, "192.0.2.10");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, (Zones{"zz.test", "aa.test"}));
  EXPECT_GE(took, 250ms);  // the slow zone was waited for
  EXPECT_LT(took, 3s);
}

TEST_F(GetListedAtTest, EndedContextListsNothing) {
  SetRblLists({"zz.test", "aa.test"});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(GetListedAt(ctx, "192.0.2.10"), Zones{});
}

}  // namespace
}  // namespace orvo::util
