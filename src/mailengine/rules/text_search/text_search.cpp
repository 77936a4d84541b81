#include "mailengine/rules/text_search/text_search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "qaxlibs/helpers/uc/uc.h"

namespace orvo::mailengine::rules::text_search {

namespace {

// Calls out(word) for the words of s (already lower-cased), as byte ranges of s.
template <class Out>
void EachWord(std::string_view s, bool starIsLetter, Out out) {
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
      out(s.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) out(s.substr(start));
}

bool WordMatch(std::string_view w, const Pattern::Word& pw) {
  if (w.data() == nullptr) return false;  // between two parts
  switch (pw.kind) {
    case Pattern::Kind::Exact: return w == pw.core;
    case Pattern::Kind::Prefix: return w.starts_with(pw.core);
    case Pattern::Kind::Suffix: return w.ends_with(pw.core);
    case Pattern::Kind::Contains: return w.find(pw.core) != std::string_view::npos;
    case Pattern::Kind::Any: return true;
  }
  return false;
}

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  const std::string lower = LowerText(pattern);
  EachWord(lower, true, [&](std::string_view w) {
    const bool lead = w.front() == '*', trail = w.back() == '*';
    std::string_view core = w;
    while (!core.empty() && core.front() == '*') core.remove_prefix(1);
    while (!core.empty() && core.back() == '*') core.remove_suffix(1);
    Kind kind = lead && trail ? (core.empty() ? Kind::Any : Kind::Contains)
                : lead        ? Kind::Suffix
                : trail       ? Kind::Prefix
                              : Kind::Exact;
    // An inner star is an ordinary character: such a word is compared whole.
    words_.push_back({kind, std::string(kind == Kind::Exact ? w : core)});
  });
}

// The distinct words of a text: sorted (for "x*"), sorted by their reversed
// spelling (for "*x"), and joined by NUL bytes (for "*x*").
struct Text::Vocabulary {
  std::vector<std::string_view> sorted;
  std::vector<std::string> reversed;  // sorted; each word spelled backwards
  std::string joined;
  std::vector<uint32_t> starts;  // offset of each word of sorted in joined
};

Text::Text(const std::vector<std::string>& parts) {
  lower_.reserve(parts.size());
  for (const auto& p : parts) lower_.push_back(LowerText(p));
  for (const auto& l : lower_) {
    const size_t before = words_.size();
    EachWord(l, false, [&](std::string_view w) { words_.push_back(w); });
    longestPart_ = std::max(longestPart_, words_.size() - before);
    words_.push_back(std::string_view());
  }
  // Positions are 32 bits: a text of more words is searched in its first
  // 2^32-1 words (far beyond any message the server takes).
  if (words_.size() >= std::numeric_limits<uint32_t>::max()) words_.resize(std::numeric_limits<uint32_t>::max() - 1);
  for (uint32_t i = 0; i < words_.size(); ++i)
    if (words_[i].data()) at_[words_[i]].push_back(i);
}

const Text::Vocabulary& Text::Vocab() const {
  if (vocab_) return *vocab_;
  auto v = std::make_shared<Vocabulary>();
  v->sorted.reserve(at_.size());
  for (const auto& [w, _] : at_) v->sorted.push_back(w);
  std::sort(v->sorted.begin(), v->sorted.end());
  v->reversed.reserve(v->sorted.size());
  for (auto w : v->sorted) v->reversed.emplace_back(w.rbegin(), w.rend());
  std::sort(v->reversed.begin(), v->reversed.end());
  for (auto w : v->sorted) {
    v->starts.push_back(uint32_t(v->joined.size()));
    v->joined.append(w);
    v->joined.push_back('\0');
  }
  vocab_ = std::move(v);
  return *vocab_;
}

std::vector<uint32_t> Text::Positions(const Pattern::Word& pw) const {
  std::vector<uint32_t> out;
  auto add = [&](std::string_view w) {
    auto it = at_.find(w);
    if (it != at_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  const Vocabulary& v = Vocab();
  const std::string_view core = pw.core;
  switch (pw.kind) {
    case Pattern::Kind::Exact:
      add(core);
      return out;
    case Pattern::Kind::Prefix:
      for (auto it = std::lower_bound(v.sorted.begin(), v.sorted.end(), core);
           it != v.sorted.end() && it->starts_with(core); ++it)
        add(*it);
      break;
    case Pattern::Kind::Suffix: {
      const std::string rcore(core.rbegin(), core.rend());
      for (auto it = std::lower_bound(v.reversed.begin(), v.reversed.end(), rcore);
           it != v.reversed.end() && it->starts_with(rcore); ++it)
        add(std::string(it->rbegin(), it->rend()));
      break;
    }
    case Pattern::Kind::Contains: {
      // Words hold no NUL byte: a hit lies within one word, found by its start.
      const std::string_view all = v.joined;
      for (size_t at = all.find(core); at != std::string_view::npos; at = all.find(core, at + 1)) {
        const size_t k = size_t(std::upper_bound(v.starts.begin(), v.starts.end(), uint32_t(at)) - v.starts.begin()) - 1;
        add(v.sorted[k]);
        at = v.starts[k] + v.sorted[k].size();  // on to the next word
      }
      break;
    }
    case Pattern::Kind::Any:
      break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Text::Contains(const Pattern& p) const {
  const auto& pw = p.Words();
  const size_t k = pw.size();
  if (k == 0 || k > longestPart_) return false;
  // The anchor: the word of the pattern with the fewest places in the text.
  // Exact words are counted in the index; the others only when the pattern
  // has no exact word.
  size_t anchor = k;
  const std::vector<uint32_t>* places = nullptr;
  for (size_t i = 0; i < k; ++i) {
    if (pw[i].kind != Pattern::Kind::Exact) continue;
    auto it = at_.find(pw[i].core);
    if (it == at_.end()) return false;
    if (!places || it->second.size() < places->size()) {
      places = &it->second;
      anchor = i;
    }
  }
  std::vector<uint32_t> own;
  if (!places) {
    for (size_t i = 0; i < k; ++i) {
      if (pw[i].kind == Pattern::Kind::Any) continue;
      std::vector<uint32_t> got = Positions(pw[i]);
      if (got.empty()) return false;
      if (anchor == k || got.size() < own.size()) {
        own = std::move(got);
        anchor = i;
      }
    }
    // Stars alone: any k words of one part.
    if (anchor == k) return true;
    places = &own;
  }
  for (uint32_t at : *places) {
    if (at < anchor || at - anchor + k > words_.size()) continue;
    const size_t start = at - anchor;
    size_t i = 0;
    while (i < k && WordMatch(words_[start + i], pw[i])) ++i;
    if (i == k) return true;
  }
  return false;
}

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
  return Text({std::string(text)}).Contains(Pattern(pattern));
}

}  // namespace orvo::mailengine::rules::text_search
