// Lower-casing and case-ignoring containment of the search keys' texts.
#include "plugins/modules/mailstorage/maildir/mbox/searchtext.h"

#include <cstdint>
#include <cstring>

#include "qaxlibs/helpers/slices/slices.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

constexpr uint64_t kHigh = 0x8080808080808080ull;

// The ASCII bytes of src lowered into dst, up to n of them or to the first
// byte above 0x7f; answers how many were written. Eight bytes at a time
// while they are all ASCII: a byte is upper case when adding 0x3f sets its
// high bit ('A' and above) and adding 0x25 does not (not above 'Z'); no sum
// carries into the next byte, since each byte is below 0x80.
std::size_t LowerAscii(const char* src, char* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    if (x & kHigh) break;
    const uint64_t upper = (x + 0x3f3f3f3f3f3f3f3full) & ~(x + 0x2525252525252525ull) & kHigh;
    x |= upper >> 2;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) {
    const char c = src[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    dst[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return i;
}

}  // namespace

std::string SearchLower(std::string_view s) {
  std::string out(s.size(), '\0');
  const std::size_t ascii = LowerAscii(s.data(), out.data(), s.size());
  if (ascii == s.size()) return out;
  out.resize(ascii);
  out += helpers::slices::LowerMapFunc(0, std::string(s.substr(ascii)));
  return out;
}

bool ContainsLower(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  constexpr std::size_t kBlock = 4096;
  if (lowerNeedle.size() > kBlock / 2) return SearchLower(text).find(lowerNeedle) != std::string::npos;
  char buf[kBlock];
  std::size_t kept = 0;  // bytes at the front of buf carried from the block before
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t want = std::min(kBlock - kept, text.size() - pos);
    const std::size_t got = LowerAscii(text.data() + pos, buf + kept, want);
    if (got < want) {
      // A byte above 0x7f: the carried bytes, what was lowered and the rest
      // the general way. Lowered from a code point's start (every byte
      // before is ASCII), the rest reads as it does in the whole text.
      std::string tail(buf, kept + got);
      tail += helpers::slices::LowerMapFunc(0, std::string(text.substr(pos + got)));
      return tail.find(lowerNeedle) != std::string::npos;
    }
    const std::string_view block(buf, kept + got);
    if (block.find(lowerNeedle) != std::string_view::npos) return true;
    pos += got;
    kept = std::min(lowerNeedle.size() - 1, block.size());
    std::memmove(buf, buf + block.size() - kept, kept);
  }
  return false;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
