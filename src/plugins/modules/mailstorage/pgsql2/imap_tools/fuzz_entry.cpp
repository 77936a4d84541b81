// Fuzz entry of the storage's message side: prepare a message for storing
// and check what would be stored: well-formed UTF-8 IMAP texts, part paths
// within bounds, the same results as separate walks, every recorded part
// reachable by its path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools {
namespace {

// Parentheses balance outside strings, quoted strings end, literal counts
// fit, no line break outside a literal, no NUL, valid UTF-8.
bool WellFormed(std::string_view t) {
  // Plain byte scanning below relies on valid UTF-8, where a syntax byte such as "(" cannot occur
  // inside a multi-byte character.
  if (!IsValidUtf8(t) || t.find('\0') != std::string_view::npos) return false;
  long depth = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (c == '"') {
      // The byte after a backslash is skipped, so an escaped quote does not end the string. A
      // string still open at the end of the text leaves i at or past its size and fails below.
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\r' || t[i] == '\n') return false;
        if (t[i] == '\\') ++i;
      }
      if (i >= t.size()) return false;
    } else if (c == '{') {
      size_t close = t.find("}\r\n", i);
      if (close == std::string_view::npos || close == i + 1) return false;
      size_t n = 0;
      for (size_t k = i + 1; k < close; ++k) {
        if (t[k] < '0' || t[k] > '9') return false;
        n = n * 10 + size_t(t[k] - '0');
        // Stopping as soon as n passes the text's size also keeps the next multiplication by ten
        // from overflowing.
        if (n > t.size()) return false;
      }
      // Lands on the literal's last byte, since the loop adds one more. For "{3}\r\nabc)" close is
      // 2 and n is 3, so i becomes 7, the "c", and scanning goes on at ")". A count reaching past
      // the end fails below.
      i = close + 3 + n - 1;
      if (i >= t.size()) return false;
    } else if (c == '\r' || c == '\n') {
      return false;
    }
  }
  return depth == 0;
}

void Check(bool ok) {
  // Abort makes a failed check a crash the fuzzer records, also in builds where assert is compiled
  // out.
  if (!ok) std::abort();
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::imap_tools

int orvo_fuzz_pgsql2_msg(const uint8_t* data, size_t size) {
  namespace pg = orvo::plugins::modules::mailstorage::pgsql2;
  using pg::imap_tools::Check;
  auto cv = std::make_shared<orvo::orvotypes::CtxValuesStruct>();
  const orvo::Context ctx = orvo::ctx_funcs::SetCtxValues(orvo::Context::Background(), cv);
  std::string in(reinterpret_cast<const char*>(data), size);
  auto p = pg::rfc822::PrepareForStore(ctx, in);
  // Parses the input again on each call, because a walk reads the message's body to its end. The
  // result is dereferenced unchecked, so it is used only once preparing has succeeded.
  auto raw = [&] { return *pg::rfc822::GetRawImapMessage(ctx, in); };
  if (!p) {
    // Preparing may fail only for input that the parser itself refuses.
    Check(!pg::rfc822::GetRawImapMessage(ctx, in).has_value());
    return 0;
  }
  for (const auto* t : {&p->envelope, &p->body, &p->bodystructure}) Check(pg::imap_tools::WellFormed(*t));
  // roots[i] is the path of the part whose header items are items[i], so the two lists must stay
  // equally long.
  Check(p->headers.roots.size() == p->headers.items.size());
  for (size_t i = 0; i < p->headers.roots.size(); ++i) {
    const auto& r = p->headers.roots[i];
    Check(r.size() <= size_t(pg::imap_tools::kMaxDepth));
    for (int n : r) Check(n >= 1 && n <= 32767);
    for (const auto& item : p->headers.items[i]) {
      Check(item.size() == 3);
      for (const auto& s : item) Check(pg::imap_tools::IsValidUtf8(s) && s.find('\0') == std::string::npos);
    }
    // Each lookup parses the whole input again, so only the first 50 parts are looked up.
    if (i < 50) Check(raw()->GetPartBySectionNum(r) != nullptr);
  }
  for (const auto& t : p->texts) Check(pg::imap_tools::IsValidUtf8(t));
  auto h = pg::rfc822::GetPartsHeaders(ctx, raw());
  Check(h->roots == p->headers.roots && h->items == p->headers.items);
  Check(*pg::imap_tools::EnvelopeFields(ctx, raw()->GetHeader()) == p->envelope);
  Check(*pg::imap_tools::ToolBodyStruct(ctx, raw(), false) == p->body);
  Check(*pg::imap_tools::ToolBodyStruct(ctx, raw(), true) == p->bodystructure);
  return 0;
}
