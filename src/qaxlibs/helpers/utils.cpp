// Text, message and system helpers.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/helpers/utf7/utf7.h"

namespace orvo::helpers {

namespace {

// Maps code point by code point, so a letter whose other case needs several letters stays as it
// is: "ß" is not turned into "SS". The byte length can still change, so the reserve is only a
// first guess.
std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0) {  // invalid byte: kept as it is
      // U8_NEXT has already moved i past the ill-formed sequence, which may span more than one
      // byte; start marks where it began.
      out.append(s.substr(start, i - start));
      continue;
    }
    const UChar32 m = upper ? u_toupper(c) : u_tolower(c);
    // Four bytes hold the longest UTF-8 form. The append does not check its input, which is fine
    // here because m comes from a validly decoded c.
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, m);
    out.append(buf, n);
  }
  return out;
}

// Adds a CR only where an LF lacks one, so a second run changes nothing: "a\nb\r\n" becomes
// "a\r\nb\r\n". A CR without an LF is left alone.
std::string Crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// CR and LF would end a header field early.
std::string OneLine(std::string_view s) {
  // One space per byte keeps the length: "b\r\nBcc: x" becomes "b  Bcc: x" and stays within its
  // field.
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Gives the date in the process's local time zone. The fixed name tables keep it English whatever
// the locale is.
std::string RFC5322Date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff counts seconds east of UTC. The sign is split off so that division and remainder
  // work on a non-negative number: -12600 gives off -210 and aoff 210, printed as "-0330".
  const long off = tm.tm_gmtoff / 60;
  const long aoff = off < 0 ? -off : off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     off < 0 ? '-' : '+', aoff / 60, aoff % 60);
}

}  // namespace

std::vector<std::string> StringSliceToLower(const std::vector<std::string>& list) {
  return StringSliceFuncMap([](const std::string& s) { return MapCase(s, false); }, list);
}

std::vector<std::string> StringSliceToUpper(const std::vector<std::string>& list) {
  return StringSliceFuncMap([](const std::string& s) { return MapCase(s, true); }, list);
}

std::vector<std::string> StringSliceFilter(const std::function<bool(const std::string&)>& pred,
                                           const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (pred(s)) out.push_back(s);
  return out;
}

// The keys come out sorted, since std::map iterates in key order.
std::vector<std::string> StringStringMapKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// a is the function's own copy, so the caller's list stays unchanged; duplicates are kept.
std::vector<std::string> StringSliceExtend(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> StringSliceFuncMap(const std::function<std::string(const std::string&)>& f,
                                            const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(f(s));
  return out;
}

std::string StringCrlf(std::string_view s) { return Crlf(s); }
std::string BytesCrlfs(std::string_view b) { return Crlf(b); }

// Returns the header with its closing blank line, or the whole of msg if there is none. The result
// points into msg's buffer and must not outlive it.
std::string_view HeaderSection(std::string_view msg) {
  size_t pos = 0;
  while (pos < msg.size()) {
    const size_t eol = msg.find('\n', pos);
    if (eol == std::string_view::npos) break;
    // A line is blank when its LF stands at pos or follows a single CR there: "A: 1\r\n\r\nbody"
    // yields "A: 1\r\n\r\n".
    if (eol == pos || (eol == pos + 1 && msg[pos] == '\r')) return msg.substr(0, eol + 1);
    pos = eol + 1;
  }
  return msg;
}

std::vector<std::string> SplitBase64ToLines(std::string_view s, std::size_t size) {
  std::vector<std::string> out;
  // With size 0 the loop below would never advance, so s is returned as one piece.
  if (size == 0) {
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  for (std::size_t i = 0; i < s.size(); i += size) out.emplace_back(s.substr(i, size));
  return out;
}

// One check after the flush covers both writes, because a failed stream stays failed, and it also
// catches errors that buffering had delayed.
Status SendMsg(std::ostream& w, std::string_view text) {
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
  w.write("\r\n", 2);
  w.flush();
  if (!w) return commerr::Fail("write failed");
  return Ok();
}

std::string ToImap4Utf7(std::string_view s) {
  auto t = utf7::Encoding{}.NewEncoder();
  auto r = utf7::TransformString(*t, s);
  return r ? std::move(*r) : std::string();
}

// A malformed name gives the same empty text as an empty name, so callers cannot tell the two
// apart.
std::string FromImap4Utf7(std::string_view s) {
  auto t = utf7::Encoding{}.NewDecoder();
  auto r = utf7::TransformString(*t, s);
  return r ? std::move(*r) : std::string();
}

// Loops because getrandom may deliver fewer bytes than asked for, or be interrupted by a signal
// before delivering any. On failure buf may be partly filled.
Status RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return commerr::Fail(commerr::Errorf("no random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return Ok();
}

Result<std::string> NewHexUUID() {
  unsigned char u[16];
  ORVO_TRY(RandomBytes(u, sizeof u));
  // Sets the version (4) and variant bits of a random UUID and leaves the rest random: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF in the next line.
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(32);
  for (unsigned char c : u) out += fmt::format("{:02x}", c);
  return out;
}

std::string MessageIDfromTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down even before the epoch, so nanos is never negative: -0.5 s splits into -1 and
  // 500000000.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  unsigned char u[16];
  // The return type has no room for an error, so a failure aborts instead of building an id from
  // unset bytes.
  if (auto st = RandomBytes(u, sizeof u); !st)
    noerrors::Abort(commerr::Errorf("MessageIDfromTime: {}", st.error().Text()));
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
  // nanos is not zero-padded: 5 ns after second 1700000000 starts the id with "1700000000.5-".
  std::string out = fmt::format("{}.{}-", secs.time_since_epoch().count(), nanos);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : u) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// stat follows symbolic links, so a link counts as its target and a dangling one as missing. Any
// other stat failure also gives false.
bool FileExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool HeaderValueSafe(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the view would stop before that
  // byte.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<ScratchFile> CreateScratchFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  const std::string name = fmt::format("{}XXXXXX{}", prefix, suffix);
  const std::string pattern = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
  std::string path = pattern;
  // mkostemps overwrites the X's in place, hence the separate copy in path, while pattern stays
  // intact for the error text. The suffix length tells it where the X's end: 4 for "m-XXXXXX.eml".
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return commerr::Fail(commerr::Errorf("create {}: {}", pattern, std::strerror(errno)));
  return ScratchFile{std::move(path), fd};
}

// Syncing the directory makes new or renamed entries durable; the contents of the files need their
// own sync.
Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open directory {}: {}", dir, std::strerror(errno)));
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return commerr::Fail(commerr::Errorf("sync directory {}: {}", dir, std::strerror(e)));
  return Ok();
}

std::string NewSimpleMessage(std::string_view sender, std::string_view recipient, std::string_view subject,
                             std::string_view text, std::chrono::system_clock::time_point date) {
  std::string subj = EncodeRFC2047(subject);
  // Quotes around the encoded subject are stripped unless the subject itself begins or ends with
  // one: say "hi" now goes out as say \"hi\" now, but "quoted" keeps its outer pair as
  // "\"quoted\"".
  const bool quotedEnds = !subject.empty() && (subject.front() == '"' || subject.back() == '"');
  if (!quotedEnds) {
    const auto b = subj.find_first_not_of('"');
    // Encoded text made up of nothing but quotes has no first other character, and becomes empty.
    subj = b == std::string::npos ? std::string() : subj.substr(b, subj.find_last_not_of('"') - b + 1);
  }
  std::string out;
  out += "Date: " + RFC5322Date(date) + "\r\n";
  out += "From: " + OneLine(sender) + "\r\n";
  out += "To: " + OneLine(recipient) + "\r\n";
  out += "Subject: " + subj + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  // 76 is the MIME limit for a base64 line. CRLF goes between lines only, so the message ends
  // without one, and an empty text leaves just the header and its blank line.
  const auto lines = SplitBase64ToLines(Base64Encode(text), 76);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace orvo::helpers
