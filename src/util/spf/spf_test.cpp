/*
 * Checks CheckHost against a local DNS server that holds the zone of zone_test.h. The fixture
 * starts that server for the first test that needs it and points the resolver at it, and later
 * tests reuse the same process and records. Table rows go through RunCases, which compares the
 * result, the by_default flag and the presence of a problem text. Explanation texts are compared
 * in tests of their own, since rows have no field for them. A row makes sense beside the record of
 * the same domain in Build, so the two have to be changed together.
 */
#include "util/spf/spf.h"

#include <chrono>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "util/dns/resolver.h"
#include "util/spf/zone_test.h"

namespace orvo::util::spf {
namespace {

using namespace std::chrono_literals;
using testing::dnstest::Server;
using R = SpfResult;

// One dnsmasq with the test zone for the whole binary.
Server& Dns() {
  // Constructed on first use and kept until the binary exits, so records and process outlive a
  // single test. A test that changed the records would change them for the tests after it.
  static Server s;
  return s;
}

class Spf : public ::testing::Test {
 protected:
  // Builds the zone only while the server is not running. ClearRecords comes first so that a new
  // attempt after a failed start does not add the records twice: a doubled "v=spf1" text would
  // turn a pass into the permerror that two.test expects.
  void SetUp() override {
    auto& dns = Dns();
    if (!dns.Running()) {
      dns.ClearRecords();
      testzone::Build(dns);
      ORVO_DNSTEST_START(dns);
    }
    // The server list and the timeout are settings of the resolver, not of ctx_, so they have to
    // be in place before CheckHost runs. One second keeps the queries to slow.test, which get no
    // answer, from holding up the run.
    ASSERT_TRUE(dns::SetServers({dns.Address()}));
    dns::SetTimeout(1s);
  }
  // Puts back the timeout only; the resolver still points at the test server afterwards.
  void TearDown() override { dns::SetTimeout(dns::kDefaultTimeout); }

  Context ctx_ = Context::Background();
};

// The other tests compare results through ToString, so two enumerators with the same text would
// hide a wrong result there. This test pins the seven texts apart.
TEST(SpfResultNames, AsRfcWritesThem) {
  std::pair<R, const char*> cases[] = {{R::kNone, "none"},         {R::kNeutral, "neutral"},
                                       {R::kPass, "pass"},         {R::kFail, "fail"},
                                       {R::kSoftFail, "softfail"}, {R::kTempError, "temperror"},
                                       {R::kPermError, "permerror"}};
  for (auto [r, name] : cases) EXPECT_EQ(ToString(r), name);
}

struct Case {
  std::string domain;
  std::string ip;
  R want;
  // A row that leaves this out still asserts something: its result must not be the default
  // neutral. q-neutral.test, where ?all matches, expects false, and q-empty.test, where nothing
  // does, expects true.
  bool by_default = false;
  std::string sender = "";  // empty: "alice@" domain; "-": no sender
  std::string helo = "helo.example";
};

void RunCases(const Context& ctx, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string sender = c.sender.empty() ? "alice@" + c.domain : (c.sender == "-" ? "" : c.sender);
    auto r = CheckHost(ctx, c.ip, c.domain, sender, c.helo);
    std::string what = fmt::format("{} from {} ({})", c.domain, c.ip, sender);
    // Compared as text so that a failure prints "pass" or "fail" instead of a number. EXPECT lets
    // the remaining rows run after a mismatch.
    EXPECT_EQ(ToString(r.result), ToString(c.want)) << what << ": " << r.problem;
    EXPECT_EQ(r.by_default, c.by_default) << what;
    // These three results carry no verdict on the client, so a log needs the reason. For the other
    // four the problem text is left unchecked.
    if (c.want == R::kPermError || c.want == R::kTempError || c.want == R::kNone) {
      EXPECT_FALSE(r.problem.empty()) << what;
    }
  }
}

// Most domains come with a client that matches the mechanism and one that falls through to the
// closing all, so a mechanism that matches too much fails as surely as one that matches too
// little.
TEST_F(Spf, Mechanisms) {
  RunCases(ctx_, {
      {"pass-all.test", "192.0.2.1", R::kPass},
      {"ip4.test", "192.0.2.77", R::kPass},
      {"ip4.test", "198.51.100.1", R::kFail},
      {"ip4.test", "2001:db8::1", R::kFail},
      {"ip4.test", "::ffff:192.0.2.77", R::kPass},
      {"ip4host.test", "192.0.2.10", R::kPass},
      {"ip4host.test", "192.0.2.11", R::kSoftFail},
      {"ip6.test", "2001:db8:ffff::1", R::kPass},
      {"ip6.test", "2001:db9::1", R::kFail},
      {"ip6.test", "192.0.2.1", R::kFail},
      {"ip6.test", "::ffff:192.0.2.1", R::kFail},
      {"ip4zero.test", "203.0.113.1", R::kFail},
      {"ip4zero.test", "2001:db8::1", R::kPass},
      {"ip6zero.test", "2001:db8::1", R::kFail},
      {"ip6zero.test", "192.0.2.1", R::kPass},
      {"a.test", "192.0.2.20", R::kPass},
      {"a.test", "192.0.2.21", R::kFail},
      {"a.test", "2001:db8::20", R::kPass},
      {"a.test", "2001:db8::21", R::kFail},
      {"acidr.test", "198.51.100.200", R::kPass},
      {"acidr.test", "198.51.101.1", R::kFail},
      {"acidr.test", "2001:db8:1::ffff", R::kPass},
      {"acidr.test", "2001:db8:1:1::1", R::kFail},
      {"a6only.test", "2001:db8:2::", R::kPass},
      {"a6only.test", "2001:db8:2::2", R::kFail},
      {"a6only.test", "192.0.2.1", R::kFail},
      {"mx.test", "192.0.2.30", R::kPass},
      {"mx.test", "192.0.2.31", R::kPass},
      {"mx.test", "2001:db8::31", R::kPass},
      {"mx.test", "192.0.2.32", R::kFail},
      {"mxcidr.test", "192.0.2.28", R::kPass},
      {"mxcidr.test", "192.0.2.32", R::kFail},
      {"mx10.test", "192.0.2.110", R::kPass},
      {"mx11.test", "192.0.2.111", R::kPermError},
      {"mxnone.test", "192.0.2.1", R::kNeutral},
      {"ptr.test", "192.0.2.40", R::kPass},
      {"ptr.test", "192.0.2.41", R::kFail},
      {"ptr.test", "2001:db8::40", R::kPass},
      {"ptrother.test", "192.0.2.40", R::kFail},
      {"ptrmacro.test", "192.0.2.40", R::kPass},
      {"exists.test", "192.0.2.50", R::kPass},
      {"exists.test", "192.0.2.51", R::kFail},
      {"exists.test", "2001:db8::50", R::kPass},
      {"existsmacro.test", "192.0.2.1", R::kPass},
      {"existsmacro.test", "192.0.2.1", R::kFail, false, "bob@existsmacro.test"},
      // No sender: postmaster at the HELO name.
      {"existsmacro.test", "192.0.2.1", R::kPass, false, "-", "helo.example"},
      {"include.test", "192.0.2.10", R::kPass},
      {"include.test", "192.0.2.11", R::kFail},
      {"incneutral.test", "192.0.2.1", R::kFail},
      {"incnone.test", "192.0.2.1", R::kPermError},
      {"incnx.test", "192.0.2.1", R::kPermError},
      {"incperm.test", "192.0.2.1", R::kPermError},
      // Text that is no address matches no address mechanism.
      {"ip4.test", "not-an-ip", R::kFail},
      {"pass-all.test", "not-an-ip", R::kPass},
  });
}

// redirall.test and redirdefault.test both end neutral but differ in by_default. In the first ?all
// matches, so the redirect is not followed; in the second the redirect leads to neutral.test,
// where no mechanism matches either.
TEST_F(Spf, QualifiersModifiersAndRecordSelection) {
  // The last rows test the domain itself: empty, a single label, an empty label inside and a label
  // of 64 octets, one over the DNS limit of 63, give none. A trailing dot is accepted and changes
  // nothing.
  RunCases(ctx_, {
      {"q-neutral.test", "192.0.2.1", R::kNeutral},
      {"q-softfail.test", "192.0.2.1", R::kSoftFail},
      {"q-fail.test", "192.0.2.1", R::kFail},
      {"q-empty.test", "192.0.2.1", R::kNeutral, true},
      {"q-upper.test", "192.0.2.1", R::kFail},
      {"q-spaces.test", "192.0.2.1", R::kPass},
      {"redirect.test", "192.0.2.5", R::kPass},
      {"redirect.test", "198.51.100.5", R::kFail},
      {"redirnone.test", "192.0.2.1", R::kPermError},
      {"redirall.test", "192.0.2.1", R::kNeutral},
      {"redirdefault.test", "192.0.2.1", R::kNeutral, true},
      {"unknownmod.test", "192.0.2.1", R::kFail},
      {"nospf.test", "192.0.2.1", R::kNone},
      {"nothere.test", "192.0.2.1", R::kNone},
      {"spf10.test", "192.0.2.1", R::kNone},
      {"two.test", "192.0.2.1", R::kPermError},
      {"withother.test", "192.0.2.1", R::kFail},
      // Domains check_host does not look up.
      {"", "192.0.2.1", R::kNone},
      {"test", "192.0.2.1", R::kNone},
      {"a..pass-all.test", "192.0.2.1", R::kNone},
      {std::string(64, 'x') + ".test", "192.0.2.1", R::kNone},
      {"pass-all.test.", "192.0.2.1", R::kPass},
  });
}

// Most of these records also hold +all, so an evaluator that skipped the broken term would answer
// pass. bad-after.test has its error behind a matching +all, so the whole record must be parsed
// before the first term is evaluated.
TEST_F(Spf, SyntaxErrorsArePermErrors) {
  std::vector<Case> cases;
  for (const char* d : {"bad-ip4.test", "bad-cidr.test", "bad-cidr0.test", "bad-ip6cidr.test", "bad-mech.test",
                        "bad-tworedir.test", "bad-twoexp.test", "bad-include.test", "bad-domainend.test",
                        "bad-letter.test", "bad-zero.test", "bad-percent.test", "bad-after.test",
                        "bad-allarg.test", "bad-delim.test", "bad-crt.test", "bad-numeric.test"})
    cases.push_back({d, "192.0.2.1", R::kPermError});
  RunCases(ctx_, cases);
}

// The limits are tested from both sides: the last permitted count passes and one more is a
// permerror. loop.test and redirloop.test refer to themselves, and the term count is what ends
// them. tempafter.test passes because +all matches before the unanswered name is needed.
TEST_F(Spf, LimitsAndDnsFailures) {
  RunCases(ctx_, {
      {"void2.test", "192.0.2.1", R::kPass},
      {"void3.test", "192.0.2.1", R::kPermError},
      {"limit10.test", "192.0.2.1", R::kPass},
      {"limit11.test", "192.0.2.1", R::kPermError},
      {"limit-inc.test", "192.0.2.1", R::kPass},
      {"limit-inc2.test", "192.0.2.1", R::kPermError},
      {"loop.test", "192.0.2.1", R::kPermError},
      {"redirloop.test", "192.0.2.1", R::kPermError},
      {"temp.test", "192.0.2.1", R::kTempError},
      {"tempmx.test", "192.0.2.1", R::kTempError},
      {"x.slow.test", "192.0.2.1", R::kTempError},
      {"tempafter.test", "192.0.2.1", R::kPass},
      // A failed PTR look-up only makes ptr not match.
      {"tempptr.test", "203.0.113.5", R::kPass},
      // Names longer than 253 octets lose labels on the left.
      {"long.test", "192.0.2.1", R::kPass, false, testzone::kLongLocal + "@long.test"},
      {"longer.test", "192.0.2.1", R::kPass, false, testzone::kLongLocal + "@longer.test"},
      {"long.test", "192.0.2.1", R::kFail, false, "k12345678@long.test"},
  });

  // pass-all.test would pass with a live context, so the temperror here comes from the
  // cancellation alone.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_EQ(CheckHost(cancelled, "192.0.2.1", "pass-all.test", "a@pass-all.test", "h.test").result, R::kTempError);
}

// Trouble with the explanation must not alter the result: a missing text, a broken macro and two
// TXT records all leave a fail with an empty explanation. The softfail row shows that other
// results get no text even where the record has exp=.
TEST_F(Spf, Explanations) {
  struct ExpCase {
    std::string domain, ip;
    R want;
    std::string explanation;
  } cases[] = {
      {"exp.test", "192.0.2.99", R::kFail, "192.0.2.99 is not one of exp.test's designated mail servers."},
      {"exp.test", "192.0.2.9", R::kSoftFail, ""},
      {"expnone.test", "192.0.2.1", R::kFail, ""},
      {"expbad.test", "192.0.2.1", R::kFail, ""},
      {"exptwo.test", "192.0.2.1", R::kFail, ""},
      // An included record's exp is not used, a redirect target's is.
      {"expinc2.test", "192.0.2.1", R::kFail, ""},
      {"expredir.test", "192.0.2.1", R::kFail, "192.0.2.1 is not one of exp.test's designated mail servers."},
  };
  for (const auto& c : cases) {
    auto r = CheckHost(ctx_, c.ip, c.domain, "alice@" + c.domain, "helo.example");
    EXPECT_EQ(ToString(r.result), ToString(c.want)) << c.domain << ": " << r.problem;
    EXPECT_EQ(r.explanation, c.explanation) << c.domain;
  }

  // %{t} gives the current time, so this text cannot be compared as a constant and is matched by
  // pattern.
  auto r = CheckHost(ctx_, "192.0.2.1", "expmacro.test", "alice@expmacro.test", "helo.example");
  std::smatch m;
  // Has to be an ASSERT, because m[1] holds no number to convert when the match fails.
  ASSERT_TRUE(std::regex_match(r.explanation, m, std::regex("at expmacro\\.test, time ([0-9]+)"))) << r.explanation;
  // An hour of leeway tolerates slow runs and still rejects a time in another unit, such as
  // milliseconds.
  EXPECT_LT(std::abs(std::stoll(m[1]) - std::time(nullptr)), 3600);
}

// Sender, HELO name and client addresses are those the expansions in kMacros were written for, so
// a change here needs the same change there. The two rounds differ in the client only, which shows
// in the entries with a v6 text.
TEST_F(Spf, MacroExpansion) {
  for (bool v6 : {false, true}) {
    auto r = CheckHost(ctx_, v6 ? "2001:db8::cb01" : "192.0.2.3", "email.example.com",
                       "strong-bad@email.example.com", "mx.example.org");
    ASSERT_EQ(r.result, R::kFail) << r.problem;
    EXPECT_EQ(r.explanation, testzone::MacroExpansion(v6)) << (v6 ? "IPv6" : "IPv4");
  }
}

}  // namespace
}  // namespace orvo::util::spf
