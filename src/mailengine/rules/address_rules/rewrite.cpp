#include "mailengine/rules/address_rules/rewrite.h"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <vector>

namespace orvo::mailengine::rules::address_rules {

namespace {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string ReplaceEach(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

// Length of the UTF-8 sequence starting at s[i]; 1 for a byte that does not
// start a valid one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Every occurrence of old in s, left to right without overlap, replaced by
// repl; an empty old puts repl before every character and at the end.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  std::string out;
  if (old.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = Utf8Len(s, i);
      out += repl;
      out += s.substr(i, n);
      i += n;
    }
    out += repl;
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    auto p = s.find(old, pos);
    if (p == std::string_view::npos) break;
    out += s.substr(pos, p - pos);
    out += repl;
    pos = p + old.size();
  }
  out += s.substr(pos);
  return out;
}

struct Transform {
  std::unique_ptr<RE2> re;
  std::string replacement;
};

// The compiled transform of arg; nullopt when arg does not split into
// exactly two pieces (the transform does nothing).
Result<std::optional<Transform>> Compile(const std::string& arg) {
  auto pieces = SplitAll(arg, "=>");
  if (pieces.size() != 2) return std::optional<Transform>{};
  std::string written = TrimSpace(pieces[0]);
  std::string pattern = ReplaceEach(ReplaceEach(written, '.', "[.]"), '*', ".*");
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return commerr::Fail(commerr::Errorf("pattern \"{}\" does not compile: {}", written, re->error()));
  return std::optional<Transform>{Transform{std::move(re), TrimSpace(pieces[1])}};
}

}  // namespace

Result<std::string> TransformAddress(const std::string& arg, const std::string& address) {
  auto t = ORVO_TRY(Compile(arg));
  // The null reverse-path is no address: a bounce stays a bounce.
  if (!t || address.empty()) return address;
  int groups = t->re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(groups >= 1 ? 2 : 1);
  if (!t->re->Match(address, 0, address.size(), RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size())))
    return address;
  std::string_view whole(sub[0].data(), sub[0].size());
  std::string_view target = whole;
  if (groups >= 1 && whole.size() == address.size()) target = std::string_view(sub[1].data(), sub[1].size());
  // Copy before the replacement: target points into address.
  std::string old(target);
  return ReplaceAll(address, old, t->replacement);
}

Status CheckTransformArg(const std::string& arg) {
  ORVO_TRY(Compile(arg));
  return Ok();
}

}  // namespace orvo::mailengine::rules::address_rules
