// The evaluator against python3-spf over the same zone and server: for every
// (client, sender, HELO) of the table both must give the same result, and
// the same explanation where the record has an exp= modifier.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/dns/resolver.h"
#include "util/spf/spf.h"
#include "util/spf/zone_test.h"

namespace orvo::util::spf {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// The zone's domains that both evaluators read alike. Left out: the
// unanswered zone (the reference waits out its own time-outs) and the
// records where the two differ on purpose:
// - mx10.test: the reference counts every empty address look-up of the MX
//   hosts as a void lookup; here a term counts once (RFC 7208 4.6.4 limits
//   terms), so ten MX hosts where most have no address still evaluate;
// - bad-numeric.test, bad-crt.test, bad-delim.test, bad-zero.test: syntax
//   the reference lets through (an all-numeric top label, %{c} outside exp,
//   "@" as a delimiter, a part count of 0); the record grammar rejects them;
// - long.test, longer.test: the reference does not shorten names beyond 253
//   octets and fails on them.
// The macros are compared through the m<N>.macros.test records, without
// upper-case transformers ("%{L1R-}"), which the reference ignores, and with
// no text ending in "%%", which it refuses.
const char* kDomains[] = {
    "pass-all.test", "ip4.test", "ip4host.test", "ip6.test", "ip4zero.test", "ip6zero.test", "a.test",
    "acidr.test", "a6only.test", "mx.test", "mxcidr.test", "mx11.test", "mxnone.test", "ptr.test",
    "ptrother.test", "ptrmacro.test", "exists.test", "existsmacro.test", "include.test", "incnone.test",
    "incnx.test", "incperm.test", "incneutral.test", "redirect.test", "redirnone.test", "redirall.test",
    "redirdefault.test", "q-neutral.test", "q-softfail.test", "q-fail.test", "q-empty.test", "q-upper.test",
    "q-spaces.test", "nospf.test", "nothere.test", "two.test", "spf10.test", "withother.test", "bad-ip4.test",
    "bad-cidr.test", "bad-cidr0.test", "bad-ip6cidr.test", "bad-mech.test", "bad-tworedir.test",
    "bad-twoexp.test", "bad-include.test", "bad-domainend.test", "bad-letter.test",
    "bad-percent.test", "bad-after.test", "bad-allarg.test", "unknownmod.test", "void2.test", "void3.test",
    "limit10.test", "limit11.test", "limit-inc.test", "limit-inc2.test", "loop.test", "redirloop.test",
    "tempafter.test", "exp.test", "expnone.test", "expbad.test", "exptwo.test", "expinc.test", "expinc2.test",
    "pass-exp.test", "expredir.test", "email.example.com",
};

const char* kClients[] = {"192.0.2.1",     "192.0.2.9",    "192.0.2.10",     "192.0.2.20",
                          "192.0.2.29",    "192.0.2.31",   "192.0.2.40",     "192.0.2.50",
                          "198.51.100.200", "2001:db8::20", "2001:db8::40",   "2001:db8::50",
                          "2001:db8:1::9", "2001:db8:2::1", "::ffff:192.0.2.10", "192.0.2.3",
                          "2001:db8::cb01"};

struct Probe {
  std::string domain, ip, sender, helo;
};

std::vector<Probe> Probes(const std::vector<std::string>& macro_domains) {
  std::vector<Probe> out;
  for (const char* d : kDomains)
    for (const char* ip : kClients) out.push_back({d, ip, std::string("alice@") + d, "mx.example.org"});
  for (const auto& d : macro_domains)
    for (const char* ip : {"192.0.2.3", "2001:db8::cb01", "192.0.2.40"})
      out.push_back({d, ip, "strong-bad@" + d, "mx.example.org"});
  // Senders that the macros of some records read.
  for (const char* ip : {"192.0.2.3", "2001:db8::cb01"}) {
    out.push_back({"email.example.com", ip, "strong-bad@email.example.com", "mx.example.org"});
    out.push_back({"existsmacro.test", ip, "", "existsmacro.test"});
  }
  return out;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(SpfDifferential, SameResultsAsReferenceEvaluator) {
  if (std::system((std::string(kPython) + " -c 'import spf, dns.resolver' 2>/dev/null").c_str()) != 0) {
    ORVO_SKIP_OR_FAIL("python3-spf is not installed");
  }
  testing::dnstest::Server dns;
  std::vector<std::string> macro_domains;
  testzone::Build(dns, macro_domains);
  ORVO_DNSTEST_START(dns);
  ASSERT_TRUE(dns::SetServers({dns.Address()}));
  dns::SetTimeout(2s);

  auto probes = Probes(macro_domains);
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& p : probes) cases.push_back({{"ip", p.ip}, {"sender", p.sender}, {"helo", p.helo}});
  ::orvo::testing::TempDir dir;
  std::string input = dir.path() + "/cases.json";
  std::ofstream(input) << cases.dump();
  std::string out = Output(fmt::format("{} {} {} < {}", kPython, ORVO_SPF_ORACLE, dns.Port(), input));
  auto want = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(want.is_array() && want.size() == probes.size()) << "reference output: " << out;

  int compared = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    const auto& p = probes[i];
    auto got = CheckHost(Context::Background(), p.ip, p.domain, p.sender, p.helo);
    std::string what = fmt::format("{} from {} ({}, helo {})", p.domain, p.ip, p.sender, p.helo);
    EXPECT_EQ(ToString(got.result), want[i][0].get<std::string>()) << what << ": " << got.problem;
    // The reference gives a text of its own for a fail without exp=, and
    // cuts an explanation beyond 253 octets by labels as if it were a name.
    if ((!got.explanation.empty() || want[i][1] != "SPF fail - not authorized") &&
        got.explanation.size() <= kMaxDomainLength) {
      EXPECT_EQ(got.explanation, want[i][1].get<std::string>()) << what;
    }
    ++compared;
  }
  EXPECT_GT(compared, 1000);
  dns::SetTimeout(dns::kDefaultTimeout);
}

}  // namespace
}  // namespace orvo::util::spf
