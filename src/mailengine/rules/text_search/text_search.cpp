#include "mailengine/rules/text_search/text_search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "qaxlibs/helpers/uc/uc.h"

namespace orvo::mailengine::rules::text_search {

namespace {

// Words of s (already lower-cased), as byte ranges of s.
std::vector<std::string_view> Words(std::string_view s, bool starIsLetter) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0, start = -1;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    bool word = c >= 0 && ((starIsLetter && c == '*') || !uc::SepIsNotAlphaNum(char32_t(c)));
    if (word && start < 0) start = at;
    if (!word && start >= 0) {
      out.push_back(s.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) out.push_back(s.substr(start));
  return out;
}

bool WordMatch(std::string_view w, std::string_view pat) {
  bool lead = !pat.empty() && pat.front() == '*';
  bool trail = !pat.empty() && pat.back() == '*';
  auto strip = [&] {
    std::string_view p = pat;
    while (!p.empty() && p.front() == '*') p.remove_prefix(1);
    while (!p.empty() && p.back() == '*') p.remove_suffix(1);
    return p;
  };
  if (lead && trail) return w.find(strip()) != std::string_view::npos;
  if (lead) return w.ends_with(strip());
  if (trail) return w.starts_with(strip());
  return w == pat;
}

}  // namespace

std::string LowerText(std::string_view s) {
  // Valid runs go through ICU; invalid bytes stay as they are.
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0, runStart = 0;
  auto flush = [&](int32_t end) {
    if (end <= runStart) return;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data() + runStart, end - runStart));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
  };
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      flush(at);
      out.append(s.substr(at, i - at));
      runStart = i;
    }
  }
  flush(len);
  return out;
}

bool Match(std::string_view text, std::string_view pattern) {
  std::string t = LowerText(text), pt = LowerText(pattern);
  auto tw = Words(t, false);
  auto pw = Words(pt, true);
  if (tw.empty() || pw.empty() || pw.size() > tw.size()) return false;
  for (size_t start = 0; start + pw.size() <= tw.size(); ++start) {
    size_t k = 0;
    while (k < pw.size() && WordMatch(tw[start + k], pw[k])) ++k;
    if (k == pw.size()) return true;
  }
  return false;
}

}  // namespace orvo::mailengine::rules::text_search
