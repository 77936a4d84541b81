// The DNS zone the SPF tests evaluate, shared by the table tests and the
// comparison with the reference evaluator. Test code: only the tests include it.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "testing/dnstest/dnstest.h"

namespace orvo::util::spf::testzone {

// Macros of the exp text at explain.email.example.com, each with its
// expansion for sender strong-bad@email.example.com, HELO mx.example.org and
// client 192.0.2.3 (IPv6: 2001:db8::cb01); v6 is the IPv6 expansion where it differs.
struct MacroCase {
  const char* macro;
  const char* v4;
  const char* v6;
  // False keeps the entry out of the m<N>.macros.test records only; MacroText and MacroExpansion
  // still include it.
  bool compared = true;  // false: the reference evaluator reads it otherwise
};
// Digits count labels from the right, after any reversal. %{l1r-} splits strong-bad at "-",
// reverses it to bad, strong and keeps the last part: strong. %{s2.} splits the sender at dots
// only, so "strong-bad@email" is one part and example.com remains. %{s1_} finds no underscore and
// keeps the whole. An upper-case letter asks for URL escaping, which turns "@" into %40.
inline constexpr MacroCase kMacros[] = {
    {"%{s}", "strong-bad@email.example.com", nullptr},
    {"%{o}", "email.example.com", nullptr},
    {"%{d}", "email.example.com", nullptr},
    {"%{d4}", "email.example.com", nullptr},
    {"%{d3}", "email.example.com", nullptr},
    {"%{d2}", "example.com", nullptr},
    {"%{d1}", "com", nullptr},
    {"%{dr}", "com.example.email", nullptr},
    {"%{d2r}", "example.email", nullptr},
    {"%{l}", "strong-bad", nullptr},
    {"%{l-}", "strong.bad", nullptr},
    {"%{lr}", "strong-bad", nullptr},
    {"%{lr-}", "bad.strong", nullptr},
    {"%{l1r-}", "strong", nullptr},
    {"%{l1r-.}", "strong", nullptr},
    {"%{s2.}", "example.com", nullptr},
    {"%{s1_}", "strong-bad@email.example.com", nullptr},
    {"%{o2=}", "email.example.com", nullptr},
    {"%{S}", "strong-bad%40email.example.com", nullptr},
    {"%{L1R-}", "strong", nullptr, false},  // upper-case transformers
    {"%{h}", "mx.example.org", nullptr},
    {"%{h1}", "org", nullptr},
    {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com",
     "1.0.B.C.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.ip6._spf.example.com"},
    {"%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com",
     "bad.strong.lp.1.0.B.C.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.ip6._spf.example.com"},
    {"%{i}", "192.0.2.3", "2.0.0.1.0.D.B.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.C.B.0.1"},
    {"%{i2}", "2.3", "0.1"},
    {"%{c}", "192.0.2.3", "2001:db8::cb01"},
    {"%{v}", "in-addr", "ip6"},
    {"%{p}", "mail.email.example.com", "mail6.email.example.com"},
    {"%{r}", "unknown", nullptr},
    {"%{d2}.trusted-domains.example.net", "example.com.trusted-domains.example.net", nullptr},
    {"100%%o", "100%o", nullptr},
    {"a%-b", "a%20b", nullptr},
    {"x%_y", "x y", nullptr},
};

// Walks kMacros in the same order and with the same single space as MacroExpansion; the two
// strings correspond only while both loops stay alike.
inline std::string MacroText() {
  std::string s;
  for (const auto& m : kMacros) s += (s.empty() ? "" : " ") + std::string(m.macro);
  return s;
}

inline std::string MacroExpansion(bool v6) {
  std::string s;
  // A null v6 falls back to v4, so an entry needs a second text only where the client address
  // shows in it.
  for (const auto& m : kMacros) s += (s.empty() ? "" : " ") + std::string(v6 && m.v6 ? m.v6 : m.v4);
  return s;
}

// Ten labels of ten octets each: one %{l} of the long.test records.
inline const std::string kLongLocal = "k123456789";

// Gives an empty string for n of zero or less. Callers put the separator into s: Repeat("
// a:a.test", 2) can follow "v=spf1" directly.
inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Fills dns with the zone. macro_domains gets the m<N>.macros.test names.
inline void Build(testing::dnstest::Server& dns, std::vector<std::string>& macro_domains) {
  // Adds a plain TXT record; the separate name just marks the SPF policies among the other texts.
  // A second call for the same name adds a second record, which two.test relies on.
  auto spf = [&dns](const std::string& name, const std::string& rec) { dns.AddTXT(name, rec); };
  spf("pass-all.test", "v=spf1 +all");
  spf("ip4.test", "v=spf1 ip4:192.0.2.0/24 -all");
  spf("ip4host.test", "v=spf1 ip4:192.0.2.10 ~all");
  spf("ip6.test", "v=spf1 ip6:2001:db8::/32 -all");
  spf("ip4zero.test", "v=spf1 -ip4:0.0.0.0/0 +all");
  spf("ip6zero.test", "v=spf1 -ip6:::/0 +all");

  spf("a.test", "v=spf1 a -all");
  dns.AddA("a.test", "192.0.2.20").AddAAAA("a.test", "2001:db8::20");
  spf("acidr.test", "v=spf1 a:host.acidr.test/24//64 -all");
  dns.AddA("host.acidr.test", "198.51.100.1").AddAAAA("host.acidr.test", "2001:db8:1::1");
  // /127 leaves one bit free, so 2001:db8:2:: and 2001:db8:2::1 match and 2001:db8:2::2 does not.
  // There is no A record, so an IPv4 client falls to -all.
  spf("a6only.test", "v=spf1 a//127 -all");
  dns.AddAAAA("a6only.test", "2001:db8:2::1");

  spf("mx.test", "v=spf1 mx -all");
  dns.AddMX("mx.test", "mail.mx.test", 10).AddMX("mx.test", "mail2.mx.test", 20);
  dns.AddA("mail.mx.test", "192.0.2.30").AddA("mail2.mx.test", "192.0.2.31").AddAAAA("mail2.mx.test", "2001:db8::31");
  spf("mxcidr.test", "v=spf1 mx:mx.test/30 -all");
  spf("mx11.test", "v=spf1 mx -all");
  for (int i = 1; i <= 11; ++i) dns.AddMX("mx11.test", fmt::format("m{}.mx11.test", i), i);
  // The client of this case has the address of the eleventh name, yet permerror is expected: too
  // many MX names end the check instead of being cut to the first ten.
  dns.AddA("m11.mx11.test", "192.0.2.111");
  spf("mx10.test", "v=spf1 mx -all");
  for (int i = 1; i <= 10; ++i) dns.AddMX("mx10.test", fmt::format("m{}.mx10.test", i), i);
  // The address sits on the last permitted name, so a pass proves that ten names are tried. The
  // nine names without an address must not use up the void look-ups.
  dns.AddA("m10.mx10.test", "192.0.2.110");
  spf("mxnone.test", "v=spf1 mx ?all");

  spf("ptr.test", "v=spf1 ptr -all");
  // No PTR record is added by hand; the ptr cases count on these address records to answer the
  // reverse query too.
  dns.AddA("h1.ptr.test", "192.0.2.40").AddAAAA("h6.ptr.test", "2001:db8::40");
  spf("ptrother.test", "v=spf1 ptr:other.test -all");
  // Expands to "test", which h1.ptr.test lies under. A single label is fine as the outcome of a
  // macro, while the literal a:foo of bad-domainend.test is a syntax error.
  spf("ptrmacro.test", "v=spf1 ptr:%{d1} -all");

  spf("exists.test", "v=spf1 exists:%{i}.ex.test -all");
  dns.AddA("192.0.2.50.ex.test", "127.0.0.2");
  // An A record although the client is IPv6: exists asks for A whatever the family of the client.
  // %{i} writes the IPv6 address as 32 hex digits with dots between.
  dns.AddA("2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.5.0.ex.test", "127.0.0.2");
  spf("existsmacro.test", "v=spf1 exists:%{l}.%{o}.u.test -all");
  dns.AddA("alice.existsmacro.test.u.test", "127.0.0.2");
  // The name that an empty sender with HELO helo.example expands to.
  dns.AddA("postmaster.helo.example.u.test", "127.0.0.2");

  spf("include.test", "v=spf1 include:ip4host.test -all");
  spf("incnone.test", "v=spf1 include:nospf.test -all");
  spf("incnx.test", "v=spf1 include:nothere.test -all");
  // The +all would pass if the error in the included record counted as no match.
  spf("incperm.test", "v=spf1 include:syntax.test +all");
  spf("syntax.test", "v=spf1 foo");
  spf("incneutral.test", "v=spf1 include:neutral.test -all");

  spf("redirect.test", "v=spf1 redirect=ip4.test");
  spf("redirnone.test", "v=spf1 redirect=nospf.test");
  spf("redirall.test", "v=spf1 ?all redirect=ip4.test");
  spf("redirdefault.test", "v=spf1 ip4:10.0.0.1 redirect=neutral.test");
  spf("neutral.test", "v=spf1 ip4:10.0.0.2");

  spf("q-neutral.test", "v=spf1 ?all");
  spf("q-softfail.test", "v=spf1 ~all");
  spf("q-fail.test", "v=spf1 -all");
  spf("q-empty.test", "v=spf1");
  spf("q-upper.test", "V=SPF1 -ALL");
  spf("q-spaces.test", "v=spf1   ip4:192.0.2.0/24    -all   ");

  // Has a TXT record but no SPF record, whereas nothere.test is absent from the zone; both ways of
  // having no policy must give none.
  dns.AddTXT("nospf.test", "hello");
  spf("two.test", "v=spf1 +all");
  spf("two.test", "v=spf1 -all");
  // The version has to be a whole word: "v=spf10" begins with "v=spf1" but is no SPF record.
  dns.AddTXT("spf10.test", "v=spf10 +all");
  spf("withother.test", "v=spf1 -all");
  dns.AddTXT("withother.test", "google-site-verification=x");

  spf("bad-ip4.test", "v=spf1 ip4:192.0.2.300 +all");
  spf("bad-cidr.test", "v=spf1 ip4:192.0.2.0/33 +all");
  // The number is within range once read, so the leading zero is the error here, unlike /33 and
  // /129 around it, which exceed the address length.
  spf("bad-cidr0.test", "v=spf1 a/024 +all");
  spf("bad-ip6cidr.test", "v=spf1 a//129 +all");
  spf("bad-mech.test", "v=spf1 foo:bar +all");
  spf("bad-tworedir.test", "v=spf1 redirect=a.test redirect=ip4.test");
  spf("bad-twoexp.test", "v=spf1 exp=a.test exp=ip4.test -all");
  spf("bad-include.test", "v=spf1 include +all");
  spf("bad-domainend.test", "v=spf1 a:foo +all");
  spf("bad-letter.test", "v=spf1 exists:%{z}.x.test +all");
  spf("bad-zero.test", "v=spf1 exists:%{d0}.x.test +all");
  spf("bad-percent.test", "v=spf1 exists:x%y.test +all");
  spf("bad-after.test", "v=spf1 +all foo");
  spf("bad-allarg.test", "v=spf1 all:x.test");
  spf("bad-delim.test", "v=spf1 exists:%{s@}.x.test +all");
  // %{c} is valid in an explanation text, as kMacros shows, but not in the domain of a mechanism.
  spf("bad-crt.test", "v=spf1 exists:%{c}.x.test +all");
  spf("bad-numeric.test", "v=spf1 a:x.123 +all");
  spf("unknownmod.test", "v=spf1 moo=bar%{d} -all");

  // v1.test and v2.test are not in the zone, which makes two void look-ups, the number permitted.
  // In void3.test the exists term adds the third, so the count runs across kinds of mechanism.
  spf("void2.test", "v=spf1 a:v1.test a:v2.test +all");
  spf("void3.test", "v=spf1 a:v1.test a:v2.test exists:v3.test +all");
  spf("limit10.test", "v=spf1" + Repeat(" a:a.test", 10) + " +all");
  spf("limit11.test", "v=spf1" + Repeat(" a:a.test", 11) + " +all");
  spf("limit-inc.test", "v=spf1" + Repeat(" include:ip4host.test", 9) + " redirect=pass-all.test");
  spf("limit-inc2.test", "v=spf1" + Repeat(" include:ip4host.test", 10) + " redirect=pass-all.test");
  spf("loop.test", "v=spf1 include:loop.test -all");
  spf("redirloop.test", "v=spf1 redirect=redirloop.test");

  // Names below it time out instead of being reported missing, which is the difference between
  // temperror and a void look-up.
  dns.AddUnansweredZone("slow.test");
  spf("temp.test", "v=spf1 a:x.slow.test -all");
  spf("tempafter.test", "v=spf1 +all a:x.slow.test");
  spf("tempmx.test", "v=spf1 mx:x.slow.test -all");
  dns.AddUnansweredZone("113.0.203.in-addr.arpa");
  spf("tempptr.test", "v=spf1 ptr ip4:203.0.113.0/24 -all");

  spf("exp.test", "v=spf1 ~ip4:192.0.2.9 -all exp=why.exp.test");
  dns.AddTXT("why.exp.test", "%{i} is not one of %{d}'s designated mail servers.");
  spf("expnone.test", "v=spf1 -all exp=nothere.exp.test");
  spf("expbad.test", "v=spf1 -all exp=bad.exp.test");
  dns.AddTXT("bad.exp.test", "broken %{z} macro");
  spf("exptwo.test", "v=spf1 -all exp=two.exp.test");
  dns.AddTXT("two.exp.test", "one").AddTXT("two.exp.test", "two");
  spf("expinc.test", "v=spf1 include:exp.test +all");
  // pass-exp.test passes, so the include matches and its "-" gives fail. The exp= inside the
  // included record must not supply the text.
  spf("expinc2.test", "v=spf1 -include:pass-exp.test -all");
  spf("pass-exp.test", "v=spf1 +all exp=why.exp.test");
  spf("expredir.test", "v=spf1 redirect=exp.test exp=other.exp.test");
  dns.AddTXT("other.exp.test", "the first domain's text");
  // For expmacro.test %{d1} is "test", so the text is looked up at test.t.exp.test. Inside that
  // text %{d} is still expmacro.test.
  spf("expmacro.test", "v=spf1 -all exp=%{d1}.t.exp.test");
  dns.AddTXT("test.t.exp.test", "at %{d}, time %{t}");

  spf("email.example.com", "v=spf1 -all exp=explain.%{d}");
  dns.AddTXT("explain.email.example.com", MacroText());
  // Gives both client addresses a name below email.example.com, which %{p} needs; without one it
  // would not expand to these names.
  dns.AddA("mail.email.example.com", "192.0.2.3").AddAAAA("mail6.email.example.com", "2001:db8::cb01");

  // The compared macros two at a time, for the reference evaluator, which
  // cuts explanations to 253 octets.
  int n = 0;
  std::string text;
  for (const auto& m : kMacros) {
    if (!m.compared) continue;
    text += (text.empty() ? "" : " ") + std::string(m.macro);
    // No macro text contains a space, so a space means two are joined. The last entry may go out
    // alone: 33 compared entries make 16 pairs and one single, m0 to m16. An entry added at the
    // end must itself be compared, or this test for the last one is not reached.
    if (text.find(' ') == std::string::npos && &m != &kMacros[std::size(kMacros) - 1]) continue;
    spf(fmt::format("m{}.macros.test", n), "v=spf1 -all exp=explain.%{d}");
    // n goes up here, after the policy above has used it, so both records get the same number.
    dns.AddTXT(fmt::format("explain.m{}.macros.test", n++), text);
    text.clear();
  }
  // Appends to the vector and leaves what the caller already had in it.
  for (int i = 0; i < n; ++i) macro_domains.push_back(fmt::format("m{}.macros.test", i));

  // %{l} expands to ten octets and a dot each time: 30 and 100 times make
  // names beyond 253 octets, cut from the left to 22 labels and "x.test".
  spf("long.test", "v=spf1 exists:" + Repeat("%{l}.", 30) + "x.test -all");
  spf("longer.test", "v=spf1 exists:" + Repeat("%{l}.", 100) + "x.test -all");
  // A label with its dot takes 11 octets: 22 of them and "x.test" make 248, and one more would
  // make 259, over the 253 allowed. Because labels are dropped on the left, 30 and 100 repeats end
  // at the same name and share this record.
  dns.AddA(Repeat(kLongLocal + ".", 22) + "x.test", "127.0.0.2");
}

}  // namespace orvo::util::spf::testzone

namespace orvo::util::spf::testzone {
// For callers that have no use for the macro domain names; the zone is the same.
inline void Build(testing::dnstest::Server& dns) {
  std::vector<std::string> ignored;
  Build(dns, ignored);
}
}  // namespace orvo::util::spf::testzone
