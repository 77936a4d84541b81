/*
 * Maps addresses between a migrating domain and its virtual domain, and answers which mailboxes
 * are local and which IP addresses belong to the old servers. It keeps no state of its own: each
 * call goes to the settings reached through the context. A domain has four entries under its own
 * name, plus a reverse entry from virtual to real domain that must agree with the forward one.
 * SetSettings writes all five and DelSettings removes them. Yes-or-no readers turn a read failure
 * into a journal line and a "no", while the others return the error.
 */
#include "migration/migration.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/slices/slices.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/dns/resolver.h"

namespace orvo::migration {

namespace {

// The name goes into the key as written, so "Real.Example" and "real.example" are different
// entries. Callers that want case ignored must lower-case first, as ToVirtual and IsLocalEmail do.
std::string KeyEnabled(const std::string& d) { return fmt::format("MigrationMode|{}|Enabled", d); }
std::string KeyVirtual(const std::string& d) { return fmt::format("MigrationMode|{}|VirtualDomain", d); }
std::string KeyVirtual2Dom(const std::string& v) { return fmt::format("MigrationMode|Virtual2Dom|{}", v); }
std::string KeyLocalEmails(const std::string& d) { return fmt::format("MigrationMode|{}|LocalEmails", d); }
std::string KeyOtherServers(const std::string& d) { return fmt::format("MigrationMode|{}|OtherServers", d); }

std::string Lower(std::string s) {
  // The unsigned char parameter matters: passing tolower a negative char, such as a UTF-8 byte, is
  // undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// hasDomain separates "ann" from "ann@", which both have an empty domain.
struct Split {
  bool hasDomain = false;
  std::string local;
  std::string domain;
};

// Local part up to the first "@", domain up to a second "@".
Split SplitAddress(const std::string& address) {
  const auto at = address.find('@');
  if (at == std::string::npos) return {.hasDomain = false, .local = address, .domain = {}};
  const auto rest = address.substr(at + 1);
  // For "a@b@c" the rest is "b@c" and the domain "b". With no second "@", find gives npos and
  // substr takes the whole rest.
  return {.hasDomain = true, .local = address.substr(0, at), .domain = rest.substr(0, rest.find('@'))};
}

std::string Trim(const std::string& s, std::string_view cutset) {
  const auto b = s.find_first_not_of(cutset);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// The 16 bytes of an IPv4 or IPv6 text (brackets allowed), IPv4 as
// IPv4-mapped; false for any other text.
bool IPBytes(std::string_view text, std::array<unsigned char, 16>& out) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::copy(a6.s6_addr, a6.s6_addr + 16, out.begin());
    return true;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return false;
  out.fill(0);
  out[10] = out[11] = 0xff;
  const auto* b = reinterpret_cast<const unsigned char*>(&a4.s_addr);
  std::copy(b, b + 4, out.begin() + 12);
  return true;
}

}  // namespace

bool Enabled(const Context& ctx) {
  auto on = ctx_funcs::GetCtxParams(ctx)->Srv->MigrationMode->Get(ctx);
  if (!on) {
    journal::Debug(ctx, on.error());
    return false;
  }
  return *on;
}

bool EnabledForDom(const Context& ctx, const std::string& domain) {
  auto on = ctx_funcs::GetCtxValues(ctx)->Settings->GetBool(ctx, KeyEnabled(domain));
  if (!on) {
    journal::Debug(ctx, commerr::Trace(on.error()));
    return false;
  }
  return *on;
}

std::optional<std::string> DomByVirtual(const Context& ctx, const std::string& virtualDomain) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto dom = cv->Settings->GetString(ctx, KeyVirtual2Dom(virtualDomain));
  if (!dom) {
    journal::Debug(ctx, dom.error());
    return std::nullopt;
  }
  if (dom->empty()) return std::nullopt;
  return *dom;
}

Result<std::string> VirtualDomByDom(const Context& ctx, const std::string& domain) {
  return ORVO_TRY(ctx_funcs::GetCtxValues(ctx)->Settings->GetString(ctx, KeyVirtual(domain)));
}

Result<std::string> FromVirtual(const Context& ctx, const std::string& address) {
  const Split s = SplitAddress(address);
  if (!s.hasDomain) return address;
  auto real = DomByVirtual(ctx, s.domain);
  if (!real) return address;
  return fmt::format("{}@{}", s.local, *real);
}

Result<std::string> ToVirtual(const Context& ctx, const std::string& address) {
  // The lower-cased copy serves for the look-ups and the mapped result. When nothing is mapped,
  // the caller's own spelling is returned.
  const std::string lower = Lower(address);
  const Split s = SplitAddress(lower);
  if (!s.hasDomain || !EnabledForDom(ctx, s.domain)) return address;
  // Once the domain is known to migrate, failing to read its virtual domain is an error and does
  // not count as "no mapping".
  const std::string virt = ORVO_TRY(VirtualDomByDom(ctx, s.domain));
  return fmt::format("{}@{}", s.local, virt);
}

bool IsLocalEmail(const Context& ctx, const std::string& address) {
  const std::string lower = Lower(address);
  const Split s = SplitAddress(lower);
  if (!s.hasDomain) return false;
  auto emails = GetLocalEmails(ctx, s.domain);
  if (!emails) {
    journal::Debug(ctx, emails.error());
    return false;
  }
  return std::find(emails->begin(), emails->end(), lower) != emails->end();
}

Result<std::vector<std::string>> GetLocalEmails(const Context& ctx, const std::string& domain) {
  return ORVO_TRY(ctx_funcs::GetCtxValues(ctx)->Settings->GetStringList(ctx, KeyLocalEmails(domain)));
}

Result<int64_t> CountLocalEmails(const Context& ctx, const std::string& domain) {
  auto emails = ORVO_TRY(GetLocalEmails(ctx, domain));
  return static_cast<int64_t>(emails.size());
}

Result<std::vector<std::string>> GetOtherServers(const Context& ctx, const std::string& domain) {
  return ORVO_TRY(ctx_funcs::GetCtxValues(ctx)->Settings->GetStringList(ctx, KeyOtherServers(domain)));
}

Result<std::vector<std::string>> GetOtherServersIPs(const Context& ctx, const std::string& domain) {
  auto entries = ORVO_TRY(GetOtherServers(ctx, domain));
  std::vector<std::string> ips;
  for (std::string e : entries) {
    // An entry that is only a bracketed address has no port, and its last colon belongs to the
    // address. Otherwise the text from the last colon on is cut: "[2001:db8::1]:2525" becomes
    // "[2001:db8::1]" and "mx1:2525" becomes "mx1".
    if (!(e.starts_with('[') && e.ends_with(']'))) {
      const auto colon = e.rfind(':');
      if (colon != std::string::npos) e.resize(colon);
    }
    const std::string host = Trim(e, " []");
    if (host.empty()) continue;
    std::vector<std::string> found;
    if (IsIPv4(host) || IsIPv6(host)) {
      found.push_back(host);
    } else {
      // The two look-ups fail independently, so a host with only one address family still
      // contributes. IPv4 results come first.
      if (auto a = util::dns::LookupA(ctx, host)) found.insert(found.end(), a->begin(), a->end());
      if (auto aaaa = util::dns::LookupAAAA(ctx, host)) found.insert(found.end(), aaaa->begin(), aaaa->end());
    }
    // Only IPv6 text contains a colon, which decides who gets brackets.
    for (const auto& ip : found) ips.push_back(ip.find(':') != std::string::npos ? fmt::format("[{}]", ip) : ip);
  }
  return helpers::slices::Unique(ips);
}

// Text that is not an address, such as a host name or an empty string, matches nothing; no name is
// resolved here.
bool IsOtherServerIP(const std::vector<std::string>& ips, std::string_view ip) {
  std::array<unsigned char, 16> want{};
  if (!IPBytes(ip, want)) return false;
  return std::any_of(ips.begin(), ips.end(), [&](const std::string& e) {
    std::array<unsigned char, 16> got{};
    return IPBytes(e, got) && got == want;
  });
}

Status SetSettings(const Context& ctx, const std::string& domain, const std::string& virtualDomain,
                   const std::vector<std::string>& localEmails, const std::vector<std::string>& otherServers) {
  auto db = ctx_funcs::GetCtxValues(ctx)->Settings;
  // Writes run one after another and the first failure returns at once, leaving the earlier ones
  // stored.
  ORVO_TRY(db->SetBool(ctx, KeyEnabled(domain), true));
  ORVO_TRY(db->SetString(ctx, KeyVirtual(domain), virtualDomain));
  ORVO_TRY(db->SetString(ctx, KeyVirtual2Dom(virtualDomain), domain));
  std::vector<std::string> emails;
  emails.reserve(localEmails.size());
  for (const auto& e : localEmails) emails.push_back(Lower(e));
  ORVO_TRY(db->SetStringList(ctx, KeyLocalEmails(domain), emails));
  // A bare IPv6 address cannot be told from one with a port: only the
  // bracketed form is kept.
  std::vector<std::string> servers;
  for (const auto& s : otherServers) {
    // With fewer than two colons the entry is a host or IPv4 address with at most a port, and is
    // kept as it is.
    if (std::count(s.begin(), s.end(), ':') < 2) {
      servers.push_back(s);
      continue;
    }
    std::string rest = s;
    // At least two colons are present here, so rfind finds one. "[2001:db8::1]:2525" is cut to
    // "[2001:db8::1]" and passes, while "2001:db8::1" becomes "2001:db8:" and is dropped. The
    // entry is stored uncut, with its port.
    if (!rest.ends_with(']')) rest.resize(rest.rfind(':'));
    if (rest.starts_with('[') && rest.ends_with(']')) servers.push_back(s);
  }
  ORVO_TRY(db->SetStringList(ctx, KeyOtherServers(domain), servers));
  return Ok();
}

Status DelSettings(const Context& ctx, const std::string& domain) {
  auto db = ctx_funcs::GetCtxValues(ctx)->Settings;
  // The reverse key is built from the virtual domain, so this must be read before the forward
  // entry is deleted.
  const std::string virt = ORVO_TRY(VirtualDomByDom(ctx, domain));
  ORVO_TRY(db->Del(ctx, KeyEnabled(domain)));
  // The reverse entry goes before the forward one: if this delete fails, a repeated call can still
  // read the virtual domain and find the key.
  ORVO_TRY(db->Del(ctx, KeyVirtual2Dom(virt)));
  ORVO_TRY(db->Del(ctx, KeyVirtual(domain)));
  ORVO_TRY(db->Del(ctx, KeyLocalEmails(domain)));
  ORVO_TRY(db->Del(ctx, KeyOtherServers(domain)));
  return Ok();
}

}  // namespace orvo::migration
