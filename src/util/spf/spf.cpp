#include "util/spf/spf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/dns/resolver.h"

namespace orvo::util::spf {

namespace {

// Ends the evaluation with temperror or permerror; caught in CheckHost.
struct Stop {
  SpfResult result;
  std::string why;
};

[[noreturn]] void PermError(std::string why) { throw Stop{SpfResult::kPermError, std::move(why)}; }
[[noreturn]] void TempError(std::string why) { throw Stop{SpfResult::kTempError, std::move(why)}; }

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }

// ---- addresses ----

struct Addr {
  bool valid = false;
  bool v4 = true;
  std::array<unsigned char, 16> b{};  // v4: first 4 bytes
};

// Dotted-quad without leading zeros, as the record grammar writes it.
std::optional<Addr> ParseIp4(const std::string& s) {
  Addr a;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return std::nullopt;
    a.b[size_t(part)] = static_cast<unsigned char>(v);
  }
  if (i != s.size()) return std::nullopt;
  a.valid = true;
  return a;
}

std::optional<Addr> ParseIp6(const std::string& s) {
  Addr a;
  if (::inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  a.valid = true;
  a.v4 = false;
  return a;
}

// The client address: IPv4, or IPv6 with IPv4-mapped addresses as IPv4.
Addr ParseClient(const std::string& text) {
  Addr a;
  if (::inet_pton(AF_INET, text.c_str(), a.b.data()) == 1) {
    a.valid = true;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.b.data()) != 1) return Addr{};
  a.valid = true;
  a.v4 = false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), a.b.begin())) {
    std::copy(a.b.begin() + 12, a.b.end(), a.b.begin());
    std::fill(a.b.begin() + 4, a.b.end(), 0);
    a.v4 = true;
  }
  return a;
}

bool InNetwork(const Addr& ip, const Addr& net, int prefix) {
  if (!ip.valid || !net.valid || ip.v4 != net.v4) return false;
  for (int i = 0; prefix > 0; ++i, prefix -= 8) {
    unsigned mask = prefix >= 8 ? 0xffu : (0xffu << (8 - prefix)) & 0xffu;
    if ((ip.b[size_t(i)] & mask) != (net.b[size_t(i)] & mask)) return false;
  }
  return true;
}

// Whether an address text from DNS lies in ip/prefix.
bool MatchesText(const Addr& ip, const std::string& text, int prefix) {
  auto a = ip.v4 ? ParseIp4(text) : ParseIp6(text);
  return a && InNetwork(ip, *a, prefix);
}

std::string ClientText(const Addr& ip) {
  if (!ip.valid) return "";
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b.data(), buf, sizeof buf);
  return buf;
}

// %{i}: dotted quad, or 32 dot-separated nibbles for IPv6 (upper-case hex,
// as in the RFC's examples).
std::string DottedIp(const Addr& ip) {
  if (!ip.valid) return "";
  if (ip.v4) return fmt::format("{}.{}.{}.{}", ip.b[0], ip.b[1], ip.b[2], ip.b[3]);
  std::string out;
  for (unsigned char c : ip.b) {
    if (!out.empty()) out += '.';
    out += fmt::format("{:X}.{:X}", c >> 4, c & 0xf);
  }
  return out;
}

// ---- names ----

// A domain as check_host takes it: labels of 1..63 octets, at least two of
// them, 253 octets at most; one final dot allowed.
bool ValidDomain(std::string_view d) {
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.size() > kMaxDomainLength) return false;
  int labels = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = d.find('.', start);
    size_t len = (dot == std::string_view::npos ? d.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

std::string StripDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Whether name is target or a name below it.
bool UnderDomain(const std::string& name, const std::string& target) {
  std::string n = Lower(StripDot(name)), t = Lower(StripDot(target));
  return n == t || (n.size() > t.size() && n.ends_with(t) && n[n.size() - t.size() - 1] == '.');
}

// toplabel = ( *alphanum ALPHA *alphanum ) / ( 1*alphanum "-" *( alphanum / "-" ) alphanum )
bool ValidTopLabel(std::string_view l) {
  if (l.empty() || l.front() == '-' || l.back() == '-') return false;
  bool alpha = false, dash = false;
  for (char c : l) {
    if (c == '-') dash = true;
    else if (IsAlpha(c)) alpha = true;
    else if (!IsDigit(c)) return false;
  }
  return alpha || dash;
}

// ---- macros ----

constexpr std::string_view kDelimiters = ".-+,/_=";

struct MacroToken {
  bool literal = true;
  std::string text;      // literal text
  char letter = 0;       // as written (upper case: URL-escaped)
  size_t digits = 0;     // 0: all parts
  bool reverse = false;
  std::string delims;
};

// Splits a macro-string into literals and expansions. exp: an explanation
// string (spaces and the letters c, r, t allowed). Nothing on a syntax error.
std::optional<std::vector<MacroToken>> Tokens(std::string_view s, bool exp) {
  std::vector<MacroToken> out;
  auto lit = [&out](std::string t) {
    if (!out.empty() && out.back().literal) out.back().text += t;
    else out.push_back(MacroToken{true, std::move(t), 0, 0, false, ""});
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '%') {
      unsigned char u = static_cast<unsigned char>(c);
      if (!((u >= 0x21 && u <= 0x7e) || (exp && u == ' '))) return std::nullopt;
      lit(std::string(1, c));
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char n = s[i + 1];
    if (n == '%') lit("%");
    else if (n == '_') lit(" ");
    else if (n == '-') lit("%20");
    if (n == '%' || n == '_' || n == '-') {
      // These count as a macro-expand for the domain-end rule.
      out.back().letter = n;
      out.push_back(MacroToken{true, "", 0, 0, false, ""});
      i += 2;
      continue;
    }
    if (n != '{') return std::nullopt;
    size_t j = i + 2;
    if (j >= s.size()) return std::nullopt;
    MacroToken t;
    t.literal = false;
    t.letter = s[j++];
    char lc = char(std::tolower(static_cast<unsigned char>(t.letter)));
    if (std::string_view("sloidpvh").find(lc) == std::string_view::npos &&
        !(exp && std::string_view("crt").find(lc) != std::string_view::npos))
      return std::nullopt;
    size_t dstart = j;
    while (j < s.size() && IsDigit(s[j])) {
      if (t.digits < 1000) t.digits = t.digits * 10 + size_t(s[j] - '0');
      ++j;
    }
    if (j > dstart && t.digits == 0) return std::nullopt;  // a zero part count
    if (j < s.size() && (s[j] == 'r' || s[j] == 'R')) {
      t.reverse = true;
      ++j;
    }
    while (j < s.size() && kDelimiters.find(s[j]) != std::string_view::npos) t.delims += s[j++];
    if (j >= s.size() || s[j] != '}') return std::nullopt;
    out.push_back(std::move(t));
    i = j + 1;
  }
  return out;
}

// domain-spec = macro-string domain-end, domain-end = ( "." toplabel [ "." ] ) / macro-expand
bool ValidDomainSpec(std::string_view s) {
  auto toks = Tokens(s, false);
  if (!toks || toks->empty()) return false;
  // Drop the empty literal that follows %%, %_ and %-.
  if (toks->back().literal && toks->back().text.empty()) toks->pop_back();
  if (toks->empty()) return false;
  const MacroToken& last = toks->back();
  if (!last.literal || last.letter) return true;
  std::string_view t = last.text;
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  size_t dot = t.rfind('.');
  return dot != std::string_view::npos && ValidTopLabel(t.substr(dot + 1));
}

std::string UrlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// Applies the transformers: split on the delimiters, reverse, keep the
// rightmost parts, join with dots.
std::string Transform(const std::string& value, const MacroToken& t) {
  if (!t.digits && !t.reverse && (t.delims.empty() || t.delims == ".")) return value;
  std::string delims = t.delims.empty() ? "." : t.delims;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = value.find_first_of(delims, start);
    parts.push_back(value.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  if (t.reverse) std::reverse(parts.begin(), parts.end());
  size_t from = t.digits && t.digits < parts.size() ? parts.size() - t.digits : 0;
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

// Removes whole labels from the left until the name fits in 253 octets.
std::string TruncateLeft(std::string s) {
  while (s.size() > kMaxDomainLength) {
    size_t dot = s.find('.');
    if (dot == std::string::npos) return "";
    s.erase(0, dot + 1);
  }
  return s;
}

// ---- records ----

enum class Mech { kAll, kInclude, kA, kMX, kPtr, kIp4, kIp6, kExists };

struct Term {
  SpfResult qualifier = SpfResult::kPass;
  Mech mech = Mech::kAll;
  std::string domain;  // domain-spec; empty: the current domain
  int cidr4 = 32, cidr6 = 128;
  Addr net;  // ip4, ip6
};

struct Record {
  std::vector<Term> terms;
  std::optional<std::string> redirect, exp;
  bool has_all = false;
};

// "/" followed by a number 0..max without leading zeros, at the end of s.
// Strips it and stores the number; false when s has no such suffix.
bool TakeCidr(std::string& s, int max, int* out, bool* bad) {
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return false;
  std::string num = s.substr(slash + 1);
  if (num.empty() || !std::all_of(num.begin(), num.end(), IsDigit)) return false;
  if ((num.size() > 1 && num[0] == '0') || num.size() > 3 || std::stoi(num) > max) {
    *bad = true;
    return false;
  }
  *out = std::stoi(num);
  s.erase(slash);
  return true;
}

// Parses the terms after "v=spf1"; any syntax error is a permerror.
Record Parse(const std::string& text) {
  Record rec;
  size_t i = 6;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find(' ', i);
    std::string term = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? text.size() : end;

    // Modifier: name "=" macro-string.
    size_t n = 0;
    if (IsAlpha(term[0])) {
      n = 1;
      while (n < term.size() && (IsAlnum(term[n]) || term[n] == '-' || term[n] == '_' || term[n] == '.')) ++n;
    }
    if (n > 0 && n < term.size() && term[n] == '=') {
      std::string name = Lower(term.substr(0, n)), value = term.substr(n + 1);
      if (name == "redirect" || name == "exp") {
        auto& slot = name == "redirect" ? rec.redirect : rec.exp;
        if (slot) PermError(fmt::format("more than one {} modifier", name));
        if (!ValidDomainSpec(value)) PermError(fmt::format("invalid domain in {}: {}", name, value));
        slot = value;
      } else if (!Tokens(value, false)) {
        PermError(fmt::format("invalid macro in modifier: {}", term));
      }
      continue;
    }

    Term t;
    size_t p = 0;
    switch (term[0]) {
      case '+': t.qualifier = SpfResult::kPass, p = 1; break;
      case '-': t.qualifier = SpfResult::kFail, p = 1; break;
      case '~': t.qualifier = SpfResult::kSoftFail, p = 1; break;
      case '?': t.qualifier = SpfResult::kNeutral, p = 1; break;
    }
    size_t name_end = p;
    while (name_end < term.size() && IsAlnum(term[name_end])) ++name_end;
    std::string name = Lower(term.substr(p, name_end - p));
    std::string rest = term.substr(name_end);
    auto bad = [&term]() { PermError(fmt::format("invalid term: {}", term)); };
    auto domain_arg = [&](bool required) {
      if (rest.empty()) {
        if (required) bad();
        return;
      }
      if (rest[0] != ':' || !ValidDomainSpec(std::string_view(rest).substr(1))) bad();
      t.domain = rest.substr(1);
    };
    if (name == "all") {
      if (!rest.empty()) bad();
      t.mech = Mech::kAll;
      rec.has_all = true;
    } else if (name == "include" || name == "exists") {
      t.mech = name == "include" ? Mech::kInclude : Mech::kExists;
      domain_arg(true);
    } else if (name == "ptr") {
      t.mech = Mech::kPtr;
      domain_arg(false);
    } else if (name == "a" || name == "mx") {
      t.mech = name == "a" ? Mech::kA : Mech::kMX;
      // dual-cidr-length = [ "/" ip4-cidr-length ] [ "//" ip6-cidr-length ]
      bool invalid = false;
      if (rest.size() >= 2) {
        std::string probe = rest;
        int v6 = 0;
        if (TakeCidr(probe, 128, &v6, &invalid) && !probe.empty() && probe.back() == '/') {
          probe.pop_back();
          t.cidr6 = v6;
          rest = probe;
        }
      }
      TakeCidr(rest, 32, &t.cidr4, &invalid);
      if (invalid) bad();
      domain_arg(false);
    } else if (name == "ip4" || name == "ip6") {
      bool v4 = name == "ip4";
      t.mech = v4 ? Mech::kIp4 : Mech::kIp6;
      if (rest.size() < 2 || rest[0] != ':') bad();
      std::string net = rest.substr(1);
      bool invalid = false;
      int len = v4 ? 32 : 128;
      TakeCidr(net, len, &len, &invalid);
      auto a = v4 ? ParseIp4(net) : ParseIp6(net);
      if (invalid || !a) bad();
      t.net = *a;
      (v4 ? t.cidr4 : t.cidr6) = len;
    } else {
      PermError(fmt::format("unknown mechanism: {}", term));
    }
    rec.terms.push_back(std::move(t));
  }
  return rec;
}

// Whether a TXT record is an SPF version 1 record.
bool IsSpf1(const std::string& txt) {
  return txt.size() >= 6 && IEquals(std::string_view(txt).substr(0, 6), "v=spf1") && (txt.size() == 6 || txt[6] == ' ');
}

// ---- evaluation ----

struct Outcome {
  SpfResult result = SpfResult::kNone;
  bool by_default = false;
  std::string explanation;
  std::string problem;
};

class Evaluator {
 public:
  Evaluator(const Context& ctx, const std::string& ip, const std::string& sender, const std::string& helo)
      : ctx_(ctx), ip_(ParseClient(ip)), helo_(helo) {
    sender_ = sender.empty() ? "postmaster@" + helo : sender;
    size_t at = sender_.rfind('@');
    if (at == std::string::npos) {
      local_ = "postmaster";
      sender_domain_ = sender_;
      sender_ = "postmaster@" + sender_;
    } else {
      local_ = at == 0 ? "postmaster" : sender_.substr(0, at);
      sender_domain_ = sender_.substr(at + 1);
      if (at == 0) sender_ = "postmaster" + sender_;
    }
  }

  // check_host for one domain; temperror and permerror are thrown as Stop.
  Outcome Check(const std::string& domain_in, bool want_exp) {
    std::string domain = StripDot(domain_in);
    if (!ValidDomain(domain)) return {SpfResult::kNone, false, "", fmt::format("invalid domain: {}", domain_in)};
    auto txt = dns::LookupTXT(ctx_, domain);
    if (!txt) {
      if (commerr::Is(txt.error(), dns::ErrNotFound()))
        return {SpfResult::kNone, false, "", fmt::format("no SPF record for {}", domain)};
      TempError(commerr::UnTrace(txt.error()).Text());
    }
    std::vector<std::string> spf;
    for (auto& t : *txt)
      if (IsSpf1(t)) spf.push_back(t);
    if (spf.empty()) return {SpfResult::kNone, false, "", fmt::format("no SPF record for {}", domain)};
    if (spf.size() > 1) PermError(fmt::format("more than one SPF record for {}", domain));
    Record rec = Parse(spf[0]);

    for (const Term& t : rec.terms) {
      if (!Matches(t, domain)) continue;
      Outcome out{t.qualifier, false, "", ""};
      if (t.qualifier == SpfResult::kFail && want_exp && rec.exp) out.explanation = Explain(*rec.exp, domain);
      return out;
    }
    if (rec.redirect && !rec.has_all) {
      CountTerm();
      std::string target = ExpandDomain(*rec.redirect, domain);
      Outcome out = Check(target, want_exp);
      if (out.result == SpfResult::kNone) PermError(fmt::format("redirect to {}: {}", target, out.problem));
      return out;
    }
    return {SpfResult::kNeutral, true, "", ""};
  }

 private:
  void CountTerm() {
    if (++dns_terms_ > kMaxDnsTerms) PermError(fmt::format("more than {} DNS-querying terms", kMaxDnsTerms));
  }
  void CountVoid() {
    if (++voids_ > kMaxVoidLookups) PermError(fmt::format("more than {} void lookups", kMaxVoidLookups));
  }

  // Addresses of name of the client's family (A when a4 is set). Empty when
  // the name or its records do not exist; other DNS failures are temperror.
  std::vector<std::string> Addresses(const std::string& name, bool a4, bool* void_lookup) {
    auto r = a4 ? dns::LookupA(ctx_, name) : dns::LookupAAAA(ctx_, name);
    if (r) return std::move(*r);
    if (!commerr::Is(r.error(), dns::ErrNotFound())) TempError(commerr::UnTrace(r.error()).Text());
    if (void_lookup) *void_lookup = true;
    return {};
  }

  bool Matches(const Term& t, const std::string& domain) {
    switch (t.mech) {
      case Mech::kAll: return true;
      case Mech::kIp4:
      case Mech::kIp6: return InNetwork(ip_, t.net, t.mech == Mech::kIp4 ? t.cidr4 : t.cidr6);
      default: break;
    }
    CountTerm();
    std::string target = t.domain.empty() ? domain : ExpandDomain(t.domain, domain);
    int prefix = ip_.v4 ? t.cidr4 : t.cidr6;
    switch (t.mech) {
      case Mech::kInclude: {
        Outcome sub = Check(target, false);
        if (sub.result == SpfResult::kNone) PermError(fmt::format("include of {}: {}", target, sub.problem));
        return sub.result == SpfResult::kPass;
      }
      case Mech::kExists: {
        if (!ValidDomain(target)) return false;
        bool v = false;
        bool found = !Addresses(target, true, &v).empty();
        if (v) CountVoid();
        return found;
      }
      case Mech::kA: {
        if (!ValidDomain(target)) return false;
        bool v = false;
        auto addrs = Addresses(target, !ip_.valid || ip_.v4, &v);
        if (v) CountVoid();
        for (const auto& a : addrs)
          if (MatchesText(ip_, a, prefix)) return true;
        return false;
      }
      case Mech::kMX: {
        if (!ValidDomain(target)) return false;
        auto mx = dns::LookupMX(ctx_, target);
        if (!mx) {
          if (!commerr::Is(mx.error(), dns::ErrNotFound())) TempError(commerr::UnTrace(mx.error()).Text());
          CountVoid();
          return false;
        }
        if (mx->size() > size_t(kMaxMxNames)) PermError(fmt::format("more than {} MX records for {}", kMaxMxNames, target));
        if (!ip_.valid) return false;
        for (const auto& m : *mx) {
          std::string host = StripDot(m.host);
          if (!ValidDomain(host)) continue;  // null MX and the like
          for (const auto& a : Addresses(host, ip_.v4, nullptr))
            if (MatchesText(ip_, a, prefix)) return true;
        }
        return false;
      }
      case Mech::kPtr: {
        if (!ip_.valid) return false;
        auto names = PtrNames(true);
        for (const auto& n : names)
          if (UnderDomain(n, target) && Validated(n)) return true;
        return false;
      }
      default: return false;
    }
  }

  // The first PTR names of the client address. A failed look-up gives none.
  std::vector<std::string> PtrNames(bool count_void) {
    auto r = dns::LookupPTR(ctx_, ClientText(ip_));
    if (!r) {
      if (count_void && commerr::Is(r.error(), dns::ErrNotFound())) CountVoid();
      return {};
    }
    if (r->size() > size_t(kMaxPtrNames)) r->resize(size_t(kMaxPtrNames));
    return std::move(*r);
  }

  // Whether name resolves to the client address; DNS errors skip the name.
  bool Validated(const std::string& name) {
    if (!ValidDomain(name)) return false;
    auto r = ip_.v4 ? dns::LookupA(ctx_, name) : dns::LookupAAAA(ctx_, name);
    if (!r) return false;
    return std::any_of(r->begin(), r->end(), [&](const std::string& a) { return MatchesText(ip_, a, ip_.v4 ? 32 : 128); });
  }

  // %{p}: a validated name of the client, preferring the current domain and
  // names below it; "unknown" without one.
  std::string ValidatedName(const std::string& domain) {
    if (!ip_.valid) return "unknown";
    if (!p_names_) {
      p_names_.emplace();
      for (const auto& n : PtrNames(false))
        if (Validated(n)) p_names_->push_back(n);
    }
    for (const auto& n : *p_names_)
      if (IEquals(StripDot(n), domain)) return n;
    for (const auto& n : *p_names_)
      if (UnderDomain(n, domain)) return n;
    return p_names_->empty() ? "unknown" : p_names_->front();
  }

  std::string Value(char letter, const std::string& domain) {
    switch (std::tolower(static_cast<unsigned char>(letter))) {
      case 's': return sender_;
      case 'l': return local_;
      case 'o': return sender_domain_;
      case 'd': return domain;
      case 'i': return DottedIp(ip_);
      case 'p': return ValidatedName(domain);
      case 'v': return ip_.valid && !ip_.v4 ? "ip6" : "in-addr";
      case 'h': return helo_;
      case 'c': return ClientText(ip_);
      case 'r': return "unknown";
      case 't': return std::to_string(std::time(nullptr));
    }
    return "";
  }

  // Expands a checked macro-string. A domain keeps only its rightmost part
  // while growing, enough for TruncateLeft; an explanation stops at a limit.
  std::string Expand(const std::vector<MacroToken>& toks, const std::string& domain, bool exp) {
    constexpr size_t kKeep = 2 * kMaxDomainLength, kMaxExplanation = 1024;
    std::string out;
    for (const auto& t : toks) {
      if (t.literal) {
        out += t.text;
      } else {
        std::string v = Transform(Value(t.letter, domain), t);
        out += std::isupper(static_cast<unsigned char>(t.letter)) ? UrlEscape(v) : v;
      }
      if (exp && out.size() > kMaxExplanation) {
        out.resize(kMaxExplanation);
        break;
      }
      if (!exp && out.size() > 2 * kKeep) out.erase(0, out.size() - kKeep);
    }
    return out;
  }

  std::string ExpandDomain(const std::string& spec, const std::string& domain) {
    auto toks = Tokens(spec, false);
    if (!toks) PermError(fmt::format("invalid macro: {}", spec));
    return StripDot(TruncateLeft(Expand(*toks, domain, false)));
  }

  // The explanation of a fail; empty when it cannot be had.
  std::string Explain(const std::string& spec, const std::string& domain) {
    std::string target = ExpandDomain(spec, domain);
    if (!ValidDomain(target)) return "";
    auto txt = dns::LookupTXT(ctx_, target);
    if (!txt || txt->size() != 1) return "";
    auto toks = Tokens((*txt)[0], true);
    if (!toks) return "";
    return Expand(*toks, domain, true);
  }

  Context ctx_;
  Addr ip_;
  std::string sender_, local_, sender_domain_, helo_;
  int dns_terms_ = 0, voids_ = 0;
  std::optional<std::vector<std::string>> p_names_;
};

}  // namespace

std::string_view ToString(SpfResult r) {
  switch (r) {
    case SpfResult::kNone: return "none";
    case SpfResult::kNeutral: return "neutral";
    case SpfResult::kPass: return "pass";
    case SpfResult::kFail: return "fail";
    case SpfResult::kSoftFail: return "softfail";
    case SpfResult::kTempError: return "temperror";
    case SpfResult::kPermError: return "permerror";
  }
  return "none";
}

CheckResult CheckHost(const Context& ctx, const std::string& ip, const std::string& domain,
                      const std::string& sender, const std::string& helo) {
  Evaluator ev(ctx, ip, sender, helo);
  try {
    Outcome o = ev.Check(domain, true);
    return CheckResult{o.result, o.by_default, std::move(o.explanation), std::move(o.problem)};
  } catch (const Stop& s) {
    return CheckResult{s.result, false, "", s.why};
  }
}

}  // namespace orvo::util::spf
