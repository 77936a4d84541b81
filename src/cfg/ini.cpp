/*
 * Turns the text of an INI file into a typed record, after finding that file or creating it from a
 * template. Control runs from InitIni through LocateIni to ReadIniFile, whose text ParseIni first
 * splits into sections and raw values and then converts field by field. Failures travel back as
 * error results; InitIni is where they become an exit status. The finished record and its path
 * live in two process-wide variables without a lock, so InitIni has to finish before other threads
 * read them.
 */
#include "cfg/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cfg/readfile.h"
#include "logutils/logutils.h"

namespace orvo::cfg {

// Has to hold all three sections, because ParseIni refuses a text that lacks one. The ports repeat
// the defaults below and the initialisers in Ini, so a changed default has to be changed in all
// three places.
const std::string_view kIniTemplate =
    "[global]\n"
    "dataDir = /opt/orvo/data\n"
    "\n"
    "[Log]\n"
    "debug = false\n"
    "\n"
    "[WEB]\n"
    "adminPassword = \n"
    "httpPort = 8888\n"
    "httpsPort = 9999\n"
    "ctlPort = 8899\n";

namespace {

constexpr int64_t kDefaultHttpPort = 8888;
constexpr int64_t kDefaultHttpsPort = 9999;
constexpr int64_t kDefaultCtlPort = 8899;

// The error of a missing section; carries the section name.
struct MissingSectionError : commerr::ErrorRec {
  std::string section;
  std::string Text() const override { return fmt::format("missing INI section [{}]", section); }
};

// A key's raw value and the line it was read from.
struct Value {
  // Blanks and outer quotes are already gone here, but backslash escapes are not yet decoded;
  // TextValue does that.
  std::string raw;
  size_t line = 0;
};
using Section = std::map<std::string, Value>;  // lower-case key -> value
using Document = std::map<std::string, Section>;

// The result is a view into s and lives no longer than the text behind it. Counting \r as a blank
// is what makes CRLF files parse.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Strips whole runs of either quote character and does not pair them, so 'se cret" becomes se
// cret.
std::string_view TrimQuotes(std::string_view s) {
  size_t b = s.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of("\"'");
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Checks syntax only; which sections must be present is decided in ParseIni. Keys are stored in
// lower case, while section names keep their case.
Result<Document> ParseDocument(std::string_view text) {
  Document doc;
  Section* cur = nullptr;
  size_t lineNo = 0;
  size_t pos = 0;
  // The test is <= so that an empty text or the empty piece after a final newline is still a valid
  // substr position; the npos branch below then moves pos past the end and stops the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    std::string_view line = TrimSpace(raw);
    // Comments are recognised only at the start of a line. In "debug = false ; off" the value is
    // "false ; off", which BoolValue refuses.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 2)
        return commerr::Fail(commerr::Errorf("line {}: section header without \"]\"", lineNo));
      // A repeated header returns to the same section, and one without keys still counts as
      // present. The pointer stays valid while further sections are added, because std::map does
      // not move its elements.
      cur = &doc[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    // The first equals sign splits the line, so "adminPassword = a=b=c" gives the value a=b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return commerr::Fail(commerr::Errorf("line {}: expected \"key = value\"", lineNo));
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty()) return commerr::Fail(commerr::Errorf("line {}: empty key", lineNo));
    // Blanks go first, then quotes, so blanks inside the quotes survive.
    std::string_view value = TrimQuotes(TrimSpace(line.substr(eq + 1)));
    // Comes after the syntax checks, so a malformed line ahead of the first section still fails
    // the parse.
    if (!cur) continue;  // before the first section: not used
    if (key.size() >= 2 && key.substr(key.size() - 2) == "[]") continue;  // list values: no key uses them
    (*cur)[Lower(key)] = Value{std::string(value), lineNo};
  }
  return doc;
}

// Returns -1 for a character that is no hex digit. ParseInt uses it for all bases and compares the
// result with the base.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects r to be a valid code point, which Unescape checks first. For example, 0xE9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Reads s as the contents of a double-quoted string with backslash escapes.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // The outer quotes were stripped before, so a quote found here lies inside the value and must
    // be written as \".
    if (c == '"') return commerr::Fail("unescaped double quote");
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return commerr::Fail("backslash at the end");
    char e = s[i + 1];
    // From here on i points just past the escape letter, and the length checks below count from
    // there.
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return commerr::Fail(commerr::Errorf("short \\{} escape", e));
        // Eight hex digits fill 32 bits exactly, so v cannot overflow.
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = HexVal(s[i + k]);
          if (h < 0) return commerr::Fail(commerr::Errorf("bad \\{} escape", e));
          v = v * 16 + uint32_t(h);
        }
        i += n;
        if (e == 'x') {
          out += char(v);
        } else {
          // Surrogates have no UTF-8 form and pairs are not joined, so a character above 0xFFFF
          // needs \U, as in \U0001F600.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return commerr::Fail(commerr::Errorf("bad \\{} escape", e));
          AppendUtf8(out, v);
        }
        continue;
      }
      default:
        // An octal escape has exactly three digits, the first of which is already in e. \101 gives
        // (1 * 8 + 0) * 8 + 1 = 65, the letter A; \777 would be 511 and is refused.
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return commerr::Fail("short octal escape");
          uint32_t v = uint32_t(e - '0');
          for (size_t k = 0; k < 2; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return commerr::Fail("bad octal escape");
            v = v * 8 + uint32_t(d - '0');
          }
          if (v > 255) return commerr::Fail("bad octal escape");
          i += 2;
          out += char(v);
          continue;
        }
        return commerr::Fail(commerr::Errorf("unknown escape \\{}", e));
    }
  }
  return out;
}

// A signed 64-bit integer in decimal or with a base prefix (0x, 0o, 0b, 0).
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. With a further digit the leading zero means octal, so 017 is 15 and
  // 08 is refused.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further, so that -9223372036854775808 can be read.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexVal(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tests before multiplying, so v never passes limit. For 9223372036854775808 the last digit
    // gives (limit - 8) / 10 = 922337203685477579, which is less than v = 922337203685477580, so
    // the number is refused.
    if (v > (limit - uint64_t(d)) / uint64_t(base)) return std::nullopt;
    v = v * uint64_t(base) + uint64_t(d);
  }
  // Negating in unsigned arithmetic avoids signed overflow when v is 2^63.
  return neg ? int64_t(0 - v) : int64_t(v);
}

constexpr const char* kBoolSpellings = "1, t, T, true, True, TRUE, 0, f, F, false, False, FALSE";

std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "true", "True", "TRUE"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "false", "False", "FALSE"})
    if (s == f) return false;
  return std::nullopt;
}

// Lowers the key to match how ParseDocument stores it. The pointer refers into sec; null means the
// key is absent.
const Value* Find(const Section& sec, std::string_view key) {
  auto it = sec.find(Lower(key));
  return it == sec.end() ? nullptr : &it->second;
}

Error InvalidValue(const Value& v, std::string_view section, std::string_view key, std::string_view why) {
  return commerr::Errorf("line {}: invalid value of key \"{}\" in section [{}]: {}", v.line, key, section, why);
}

// An absent key and an empty value both give an empty string.
Result<std::string> TextValue(const Section& sec, std::string_view section, std::string_view key) {
  const Value* v = Find(sec, key);
  if (!v) return std::string();
  auto r = Unescape(v->raw);
  if (!r) return commerr::Fail(InvalidValue(*v, section, key, commerr::UnTrace(r.error()).Text()));
  return *r;
}

// The default covers an absent key only; "debug =" with nothing after it is refused.
Result<bool> BoolValue(const Section& sec, std::string_view section, std::string_view key, bool def) {
  const Value* v = Find(sec, key);
  if (!v) return def;
  auto b = ParseBool(v->raw);
  if (!b)
    return commerr::Fail(
        InvalidValue(*v, section, key, fmt::format("\"{}\" is not a boolean ({})", v->raw, kBoolSpellings)));
  return *b;
}

// An absent port, or 0, takes its default.
Result<int64_t> PortValue(const Section& sec, std::string_view section, std::string_view key, int64_t def) {
  const Value* v = Find(sec, key);
  if (!v) return def;
  auto n = ParseInt(v->raw);
  if (!n) return commerr::Fail(InvalidValue(*v, section, key, fmt::format("\"{}\" is not an integer", v->raw)));
  return *n != 0 ? *n : def;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// Creates path from the template with mode 0600; an existing file is kept.
Status CreateFromTemplate(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears after the
  // check in UseOrCreate is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return commerr::Fail(commerr::Errorf("create {}: {}", path, ErrnoText(errno)));
  }
  auto fail = [&](const char* op) {
    // Saved first, since close and unlink may change errno. Removing the file keeps a half-written
    // one from being taken as the configuration at the next start.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return commerr::Fail(commerr::Errorf("{} {}: {}", op, path, ErrnoText(e)));
  };
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::string_view rest = kIniTemplate;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take fewer bytes than asked, so the loop goes on with the remainder.
    rest.remove_prefix(size_t(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return commerr::Fail(commerr::Errorf("close {}: {}", path, ErrnoText(e)));
  }
  return Ok();
}

// Whether path exists; an error for any failure other than "does not exist".
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return commerr::Fail(commerr::Errorf("stat {}: {}", path, ErrnoText(errno)));
}

Result<std::string> UseOrCreate(const std::string& path, bool* created) {
  if (!ORVO_TRY(Exists(path))) {
    ORVO_TRY(CreateFromTemplate(path));
    if (created) *created = true;
  }
  return path;
}

// GetIni hands out a reference to this object, so a later SetIni changes what holders of that
// reference see.
Ini g_ini;
std::string g_iniPath;

}  // namespace

// Follows the chain of wrapped errors and recognises the record by its type, not its text. The
// guard ends the walk after 100 steps.
std::optional<std::string> MissingIniSection(const Error& err) {
  int guard = 0;
  for (Error e = commerr::UnTrace(err); e && guard++ < 100; e = commerr::UnTrace(e.Rec()->Unwrap()))
    if (auto* m = dynamic_cast<const MissingSectionError*>(e.Rec().get())) return m->section;
  return std::nullopt;
}

// Syntax errors anywhere in the text come before missing sections. After that the first failure in
// the order global, Log, WEB is returned, so a bad debug value is reported even when [WEB] is
// missing. Unknown sections and keys are ignored.
Result<Ini> ParseIni(std::string_view text) {
  Document doc = ORVO_TRY(ParseDocument(text));
  Ini ini;
  auto section = [&](const char* name) -> Result<const Section*> {
    auto it = doc.find(name);
    if (it == doc.end()) {
      auto rec = std::make_shared<MissingSectionError>();
      rec->section = name;
      return commerr::Fail(Error(rec));
    }
    return &it->second;
  };

  const Section* global = ORVO_TRY(section("global"));
  ini.DataDir = ORVO_TRY(TextValue(*global, "global", "dataDir"));

  const Section* log = ORVO_TRY(section("Log"));
  ini.Debug = ORVO_TRY(BoolValue(*log, "Log", "debug", false));

  const Section* web = ORVO_TRY(section("WEB"));
  ini.AdminPassword = ORVO_TRY(TextValue(*web, "WEB", "adminPassword"));
  ini.HttpPort = ORVO_TRY(PortValue(*web, "WEB", "httpPort", kDefaultHttpPort));
  ini.HttpsPort = ORVO_TRY(PortValue(*web, "WEB", "httpsPort", kDefaultHttpsPort));
  ini.CtlPort = ORVO_TRY(PortValue(*web, "WEB", "ctlPort", kDefaultCtlPort));
  return ini;
}

Result<Ini> ReadIniFile(const std::string& path) {
  std::string text = ORVO_TRY(detail::ReadWholeFile(path));
  auto ini = ParseIni(text);
  if (!ini) {
    // Passed on without the path, because InitIni reports just the section name for this error.
    if (MissingIniSection(ini.error())) return commerr::Fail(ini.error());
    return commerr::Fail(commerr::Wrap(ini.error(), fmt::format("{}: {}", path, commerr::UnTrace(ini.error()).Text())));
  }
  return *ini;
}

Result<std::string> LocateIniIn(const std::string& etcPath, const std::string& homePath, bool* created) {
  if (created) *created = false;
  // A failed check, such as a denied directory, is returned as an error and does not fall through
  // to the home file.
  if (ORVO_TRY(Exists(etcPath))) return etcPath;
  return UseOrCreate(homePath, created);
}

Result<std::string> LocateIni(bool* created) {
  if (created) *created = false;
  // An empty ORVO_INI counts as unset. Without HOME the fallback below is orvo.conf in the working
  // directory.
  if (const char* over = std::getenv("ORVO_INI"); over && *over) return UseOrCreate(over, created);
  const char* home = std::getenv("HOME");
  std::string homePath = home && *home ? std::string(home) + "/orvo.conf" : std::string("orvo.conf");
  return LocateIniIn("/etc/orvo.conf", homePath, created);
}

void InitIni() {
  bool created = false;
  auto path = LocateIni(&created);
  // Carries a locate failure into ini, so that one branch below handles both kinds.
  Result<Ini> ini = path ? ReadIniFile(*path) : Result<Ini>(std::unexpected(path.error()));
  if (!ini) {
    if (auto sec = MissingIniSection(ini.error())) {
      logutils::InvalidIniSection(*sec);
      std::exit(1);
    }
    std::string text = commerr::UnTrace(ini.error()).Text() + "\n";
    std::fputs(text.c_str(), stderr);
    std::exit(2);
  }
  // Reached on success only, so a failed start leaves the record and the path untouched.
  SetIni(std::move(*ini));
  g_iniPath = *path;
  if (created)
    logutils::SystemInfo(fmt::format("INI file: {}, created just now with defaults; set adminPassword in [WEB] "
                                     "to log in to the web console",
                                     *path));
  else
    logutils::SystemInfo(fmt::format("INI file: {}", *path));
}

const std::string& IniPath() { return g_iniPath; }
const Ini& GetIni() { return g_ini; }
void SetIni(Ini ini) { g_ini = std::move(ini); }

bool CheckAdminPassword(std::string_view given) {
  const std::string& stored = GetIni().AdminPassword;
  // Without this test an empty input would match an empty stored password.
  if (stored.empty()) return false;
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  // Hashing both sides gives digests of equal length, so the comparison below does not depend on
  // how long the given password is or where it first differs.
  if (EVP_Digest(stored.data(), stored.size(), a, &la, EVP_sha256(), nullptr) != 1) return false;
  if (EVP_Digest(given.data(), given.size(), b, &lb, EVP_sha256(), nullptr) != 1) return false;
  return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

}  // namespace orvo::cfg
