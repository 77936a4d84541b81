/*
 * Finds the INI file, reads it and turns it into a settings record. GetIni drives the chain:
 * LocateIni picks a path, LoadIni reads it, and ParseIni first collects the lines into sections,
 * then pulls the known fields out of them. Failures travel up as errors, and a missing section
 * keeps its own error type so that GetIni can tell it from the rest and choose the exit status.
 */
#include "cmd/orvoctl/cfg/cfg.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "qaxlibs/journal/sink.h"

namespace orvo::cmd::orvoctl::cfg {

namespace {

struct MissingSectionError : commerr::ErrorRec {
  std::string section;
  std::string Text() const override { return fmt::format("Invalid INI section ({})", section); }
};

using Section = std::map<std::string, std::string>;  // lower-case key -> value

std::string_view Trim(std::string_view s, const char* set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}
constexpr const char* kSpace = " \t\r\n\v\f";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Decimal, or with a base prefix: 0x, 0o or a leading 0 (octal), 0b; a sign
// may come first. Anything else gives 0.
int64_t ParseInt(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 1 && v[0] == '0') {
    // Setting bit 0x20 folds the prefix letter to lower case, so 0X1F reads like 0x1F; digits
    // already have that bit.
    char p = char(v[1] | 0x20);
    if (p == 'x') base = 16, v.remove_prefix(2);
    else if (p == 'o') base = 8, v.remove_prefix(2);
    else if (p == 'b') base = 2, v.remove_prefix(2);
    else base = 8, v.remove_prefix(1);
  }
  // Catches a bare sign and a bare prefix such as "0x". A single "0" is not taken for a prefix and
  // goes on in base 10.
  if (v.empty()) return 0;
  unsigned __int128 n = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // "08" ends here: the leading 0 chose base 8, where 8 is no digit.
    if (d >= base) return 0;
    n = n * base + d;
    // Checking after each digit keeps n at 2^63 or less before the next step, so the 128-bit
    // product cannot overflow however long the text is. 2^63 itself passes for now, as it is the
    // magnitude of the smallest negative value.
    if (n > (unsigned __int128)INT64_MAX + 1) return 0;
  }
  if (!neg && n > INT64_MAX) return 0;
  return neg ? int64_t(-(__int128)n) : int64_t(n);
}

bool ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  return false;
}

}  // namespace

std::optional<std::string> MissingSection(const Error& err) {
  if (auto* m = dynamic_cast<const MissingSectionError*>(commerr::UnTrace(err).Rec().get())) return m->section;
  return std::nullopt;
}

Result<structs::IniStruct> ParseIni(std::string_view text) {
  std::map<std::string, Section> doc;
  Section* cur = nullptr;
  Section top;
  size_t lineNo = 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // With no further line end, pos goes one past the size, which is what ends the loop; the empty
    // piece after a final line end is skipped as blank.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    line = Trim(line, kSpace);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      // A repeated header returns to the same section, so its keys are merged. The pointer stays
      // valid because std::map does not move its elements on insertion.
      cur = &doc[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    // Splits at the first '=', so a value may contain more of them. A line without '=' gets an
    // empty key and fails together with one like " = value".
    size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(0, eq), kSpace);
    if (key.empty()) return commerr::Fail(commerr::Errorf("invalid INI line {}: {}", lineNo, line));
    // Outer blanks go first and quotes second, so blanks inside the quotes are kept. A repeated
    // key takes the last value.
    std::string_view value = Trim(Trim(line.substr(eq + 1), kSpace), "\"'");
    (cur ? *cur : top)[Lower(key)] = std::string(value);
  }

  auto section = [&](const char* name) -> Result<const Section*> {
    auto it = doc.find(name);
    if (it == doc.end()) {
      auto rec = std::make_shared<MissingSectionError>();
      rec->section = name;
      return commerr::Fail(Error(rec));
    }
    return &it->second;
  };
  auto get = [](const Section& s, const char* key) -> std::string {
    auto it = s.find(Lower(key));
    return it == s.end() ? std::string() : it->second;
  };

  structs::IniStruct ini;
  // Sections are looked up in this order, and the first one absent is the one reported.
  const Section* global = ORVO_TRY(section("global"));
  ini.Global.DataDir = get(*global, "dataDir");
  const Section* log = ORVO_TRY(section("Log"));
  ini.Log.Debug = ParseBool(get(*log, "debug"));
  const Section* web = ORVO_TRY(section("WEB"));
  ini.WEB.AdminPassword = get(*web, "adminPassword");
  ini.WEB.HttpPort = ParseInt(get(*web, "httpPort"));
  ini.WEB.HttpsPort = ParseInt(get(*web, "httpsPort"));
  ini.WEB.CtlPort = ParseInt(get(*web, "ctlPort"));
  // Absent, unreadable and explicit zero ports all arrive as 0 and take the default; a negative
  // number is kept.
  if (ini.WEB.HttpPort == 0) ini.WEB.HttpPort = 8888;
  if (ini.WEB.HttpsPort == 0) ini.WEB.HttpsPort = 9999;
  if (ini.WEB.CtlPort == 0) ini.WEB.CtlPort = 8899;
  return ini;
}

namespace {

// Whether path exists; any failure but "does not exist" is an error.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT lets the search go on to the next place; a path below a regular file gives ENOTDIR
  // and stops it.
  if (errno == ENOENT) return false;
  return commerr::Fail(commerr::Errorf("stat {}: {}", path, std::strerror(errno)));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return commerr::Fail(commerr::Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> LocateIni(const std::string& envPath, const std::string& etcPath, const std::string& homePath) {
  if (!envPath.empty()) return envPath;
  if (ORVO_TRY(Exists(etcPath))) return etcPath;
  if (ORVO_TRY(Exists(homePath))) return homePath;
  return commerr::Fail(commerr::Errorf("no INI file: neither {} nor {} exists, and ORVO_INI is not set", etcPath,
                                       homePath));
}

Result<structs::IniStruct> LoadIni(const std::string& path) {
  std::string text = ORVO_TRY(ReadFile(path));
  auto ini = ParseIni(text);
  if (!ini) {
    // Passed on without the path prefix, so the record stays recognisable to MissingSection.
    if (MissingSection(ini.error())) return commerr::Fail(ini.error());
    return commerr::Fail(commerr::Wrap(ini.error(), fmt::format("{}: {}", path, commerr::UnTrace(ini.error()).Text())));
  }
  return *ini;
}

std::string HomeIniPath() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to name; 16384 bytes serve then.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    // The call returns 0 with a null res when the user has no entry, so both are checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) home = res->pw_dir;
  }
  if (home.empty()) return "orvo.conf";
  if (home.back() == '/') return home + "orvo.conf";
  return home + "/orvo.conf";
}

structs::IniStruct GetIni() {
  const char* env = std::getenv("ORVO_INI");
  auto path = LocateIni(env ? env : "", "/etc/orvo.conf", HomeIniPath());
  // A failure to locate is put into the same result, so the code below handles both kinds.
  auto ini = path ? LoadIni(*path) : Result<structs::IniStruct>(std::unexpected(path.error()));
  if (ini) return *ini;
  if (auto sec = MissingSection(ini.error())) {
    journal::Write(3, fmt::format("[SYSTEM] Invalid INI section ({})", *sec));
    std::exit(1);
  }
  std::fprintf(stderr, "%s\n", commerr::UnTrace(ini.error()).Text().c_str());
  std::exit(2);
}

}  // namespace orvo::cmd::orvoctl::cfg
