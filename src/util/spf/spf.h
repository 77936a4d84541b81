// SPF evaluation (RFC 7208 check_host) over util/dns.
//
//   auto r = spf::CheckHost(ctx, "192.0.2.1", "example.org", "alice@example.org", "mx.example.org");
//   if (r.result == spf::SpfResult::kPass) ...
//
// Every DNS problem and every limit ends the evaluation with a result, never
// with an error: the work done for one check is bounded whatever the records.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util::spf {

enum class SpfResult { kNone, kNeutral, kPass, kFail, kSoftFail, kTempError, kPermError };

// "none", "neutral", "pass", "fail", "softfail", "temperror", "permerror".
std::string_view ToString(SpfResult r);

// Limits of one evaluation.
inline constexpr int kMaxDnsTerms = 10;     // include, a, mx, ptr, exists, redirect
inline constexpr int kMaxVoidLookups = 2;   // terms whose query found no name or no record
inline constexpr int kMaxMxNames = 10;      // MX records of one mx term
inline constexpr int kMaxPtrNames = 10;     // PTR names looked at for ptr and %{p}
inline constexpr size_t kMaxDomainLength = 253;

struct CheckResult {
  SpfResult result = SpfResult::kNone;
  // The neutral given at the end of a record where no mechanism matched
  // (also through redirect), as against one from a matching "?" mechanism.
  bool by_default = false;
  // For fail: the text the record's exp= modifier gives, macros expanded;
  // empty without one.
  std::string explanation;
  // Why the result is none, temperror or permerror, for logs.
  std::string problem;
};

// check_host(ip, domain, sender) with the HELO name for %{h}. The sender is
// the MAIL FROM address ("postmaster@" helo when empty, "postmaster" as local
// part when it has none). An IPv4-mapped IPv6 address counts as IPv4. Text
// that is no address matches no address mechanism.
CheckResult CheckHost(const Context& ctx, const std::string& ip, const std::string& domain,
                      const std::string& sender, const std::string& helo);

}  // namespace orvo::util::spf
