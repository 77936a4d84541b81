/*
 * Tests INI parsing, the choice and creation of the file, process start and the password check.
 * Parsing is tested on strings in memory with tables of cases, while the file tests work in
 * temporary directories. Exit statuses are checked in child processes, because InitIni ends the
 * process on failure. The tests of InitIni and of the password share the environment variable
 * ORVO_INI and the process-wide record, so they clear or restore what they set.
 */
#include "cfg/ini.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::cfg {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the comparison with the template is byte for byte. A file that cannot be
// opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which does not
// match the expected 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A file with the three sections; `web` is the body of [WEB].
std::string WithWeb(std::string_view web) {
  return "[global]\ndataDir = /d\n[Log]\ndebug = false\n[WEB]\n" + std::string(web) + "\n";
}

// Starts from the defaults of Ini and the dataDir that WithWeb writes, so f sets just the fields a
// case changes.
Ini Expect(std::function<void(Ini&)> f) {
  Ini i;
  i.DataDir = "/d";
  f(i);
  return i;
}

// Covers accepted texts. The expected numbers follow from the base prefixes: 0x1F90 is 8080, 017
// and 0o17 are 15, and 0b101 is 5.
TEST(IniParse, Values) {
  struct Case {
    const char* name;
    std::string text;
    Ini want;
  };
  // Sets nothing but DataDir, so the template case also checks that the ports written in the
  // template equal the defaults of Ini.
  Ini tmpl;
  tmpl.DataDir = "/opt/orvo/data";
  const std::vector<Case> cases = {
      {"template", std::string(kIniTemplate), tmpl},
      {"port zero", WithWeb("httpPort = 0\nhttpsPort = 0\nctlPort = 0"), Expect([](Ini&) {})},
      {"port missing", WithWeb(""), Expect([](Ini&) {})},
      {"port max", WithWeb("httpPort = 9223372036854775807"),
       Expect([](Ini& i) { i.HttpPort = INT64_MAX; })},
      {"port negative min", WithWeb("httpPort = -9223372036854775808"),
       Expect([](Ini& i) { i.HttpPort = INT64_MIN; })},
      {"base prefixes", WithWeb("httpPort = 0x1F90\nhttpsPort = 017\nctlPort = 0b101"),
       Expect([](Ini& i) { i.HttpPort = 8080, i.HttpsPort = 15, i.CtlPort = 5; })},
      {"0o prefix and sign", WithWeb("httpPort = 0o17\nhttpsPort = +443"),
       Expect([](Ini& i) { i.HttpPort = 15, i.HttpsPort = 443; })},
      {"keys in any case", "[global]\nDATADIR = /upper\n[Log]\nDeBuG = TRUE\n[WEB]\nHTTPPORT = 80\n",
       [] { Ini i; i.DataDir = "/upper"; i.Debug = true; i.HttpPort = 80; return i; }()},
      {"debug t", "[global]\n[Log]\ndebug = t\n[WEB]\n", [] { Ini i; i.Debug = true; return i; }()},
      {"debug 1", "[global]\n[Log]\ndebug = 1\n[WEB]\n", [] { Ini i; i.Debug = true; return i; }()},
      {"debug quoted", "[global]\n[Log]\ndebug = \"true\"\n[WEB]\n", [] { Ini i; i.Debug = true; return i; }()},
      {"quotes stripped", "[global]\ndataDir = \"/q dir\"\n[Log]\n[WEB]\nadminPassword = 'se cret\"\n",
       [] { Ini i; i.DataDir = "/q dir"; i.AdminPassword = "se cret"; return i; }()},
      {"quoted port", WithWeb("httpPort = \"81\""), Expect([](Ini& i) { i.HttpPort = 81; })},
      {"escapes", WithWeb(R"(adminPassword = a\tb\\c\"d\x41\101\u00e9)"),
       Expect([](Ini& i) { i.AdminPassword = "a\tb\\c\"dAA\xc3\xa9"; })},
      {"equals sign in value", WithWeb("adminPassword = a=b=c"), Expect([](Ini& i) { i.AdminPassword = "a=b=c"; })},
      {"later key wins, section continued",
       "[global]\ndataDir = /one\n[Log]\n[WEB]\n[global]\ndataDir = /two\n", [] { Ini i; i.DataDir = "/two"; return i; }()},
      {"comments, blanks, indentation, pre-section lines",
       "dataDir = /early\n; c\n# c\n\n   [global]   \n\t dataDir =  /x  \n[Log]\n[WEB]\n",
       [] { Ini i; i.DataDir = "/x"; return i; }()},
      {"list keys are not fields", WithWeb("httpPort[] = 1"), Expect([](Ini&) {})},
      {"CRLF line ends", "[global]\r\ndataDir = /crlf\r\n[Log]\r\n[WEB]\r\n", [] { Ini i; i.DataDir = "/crlf"; return i; }()},
  };
  for (const auto& c : cases) {
    auto r = ParseIni(c.text);
    // An ASSERT leaves the test at the first text that fails to parse, because the lines below
    // read through r.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    // Comparing field by field, not with operator==, lets a failure show which field differs.
    EXPECT_EQ(r->DataDir, c.want.DataDir) << c.name;
    EXPECT_EQ(r->Debug, c.want.Debug) << c.name;
    EXPECT_EQ(r->AdminPassword, c.want.AdminPassword) << c.name;
    EXPECT_EQ(r->HttpPort, c.want.HttpPort) << c.name;
    EXPECT_EQ(r->HttpsPort, c.want.HttpsPort) << c.name;
    EXPECT_EQ(r->CtlPort, c.want.CtlPort) << c.name;
  }
}

// The boolean spellings the INI file documents, and a few that people write
// but that are refused rather than read as false.
TEST(IniParse, BooleanSpellings) {
  struct Case {
    const char* text;
    std::optional<bool> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"1", true},      {"t", true},       {"T", true},       {"true", true},   {"True", true},   {"TRUE", true},
      {"0", false},     {"f", false},      {"F", false},      {"false", false}, {"False", false}, {"FALSE", false},
      {"yes", {}},      {"no", {}},        {"on", {}},        {"off", {}},      {"tRUE", {}},     {"2", {}},
      {"true false", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseIni(fmt::format("[global]\n[Log]\n\ndebug = {}\n[WEB]\n", c.text));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Debug, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // A refused spelling has to name its line and key, and must not quietly become false.
      EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("line 4: invalid value of key \"debug\""));
    }
  }
}

// Covers refused texts of two kinds, a missing section and everything else, since InitIni gives
// them different exit statuses.
TEST(IniParse, Failures) {
  struct Case {
    const char* name;
    std::string text;
    const char* missingSection;  // null: a parse error containing `text`
    // The piece that the error text must contain; null and unused when missingSection is set.
    const char* errText;
  };
  // Several cases sit right at a limit: 9223372036854775808 is one more than the largest accepted
  // port value, and 08 has a digit outside octal. The last case has both a bad value and a missing
  // [WEB], and expects the bad value to be reported because [Log] is converted first.
  const std::vector<Case> cases = {
      {"no Log", "[global]\n[WEB]\n", "Log", nullptr},
      {"section name case matters", "[global]\n[log]\n[WEB]\n", "Log", nullptr},
      {"no global", "[Log]\n[WEB]\n", "global", nullptr},
      {"no WEB", "[global]\n[Log]\n", "WEB", nullptr},
      {"empty file", "", "global", nullptr},
      {"unclosed section", "[global\n[Log]\n[WEB]\n", nullptr, "line 1"},
      {"empty key", WithWeb("= 5"), nullptr, "line 6: empty key"},
      {"no equals sign", WithWeb("httpPort 5"), nullptr, "line 6"},
      {"stray backslash", WithWeb(R"(adminPassword = se\cret)"), nullptr, "adminPassword"},
      {"unescaped quote", WithWeb(R"(adminPassword = a"b)"), nullptr, "adminPassword"},
      {"trailing backslash", WithWeb(R"(adminPassword = abc\)"), nullptr, "adminPassword"},
      {"bad unicode escape", "[global]\ndataDir = \\ud800\n[Log]\n[WEB]\n", nullptr, "line 2: invalid value of key \"dataDir\""},
      {"debug yes", "[global]\n[Log]\ndebug = yes\n[WEB]\n", nullptr,
       "line 3: invalid value of key \"debug\" in section [Log]: \"yes\" is not a boolean"},
      {"debug empty", "[global]\n[Log]\ndebug =\n[WEB]\n", nullptr, "line 3: invalid value of key \"debug\""},
      {"debug on, key in capitals", "[global]\n[Log]\n\nDEBUG = on\n[WEB]\n", nullptr,
       "line 4: invalid value of key \"debug\""},
      {"port not a number", WithWeb("httpPort = abc"), nullptr,
       "line 6: invalid value of key \"httpPort\" in section [WEB]: \"abc\" is not an integer"},
      {"port with trailing text", WithWeb("httpsPort = 80\nctlPort = 12ab"), nullptr,
       "line 7: invalid value of key \"ctlPort\""},
      {"port bad octal", WithWeb("httpsPort = 08"), nullptr, "line 6: invalid value of key \"httpsPort\""},
      {"port overflow", WithWeb("ctlPort = 9223372036854775808"), nullptr, "line 6: invalid value of key \"ctlPort\""},
      {"port empty", WithWeb("httpPort ="), nullptr, "line 6: invalid value of key \"httpPort\""},
      {"malformed value before a missing section", "[global]\n[Log]\ndebug = yes\n", nullptr, "line 3"},
  };
  for (const auto& c : cases) {
    auto r = ParseIni(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    auto sec = MissingIniSection(r.error());
    if (c.missingSection) {
      // The placeholder turns an unrecognised error into a readable mismatch and avoids reading an
      // empty optional.
      EXPECT_EQ(sec.value_or("<none>"), c.missingSection) << c.name;
    } else {
      // An ordinary parse error must not pass for a missing section, or InitIni would end with
      // status 1 in place of 2.
      EXPECT_FALSE(sec.has_value()) << c.name;
      EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.errText)) << c.name;
    }
  }
}

TEST(IniLocate, PicksEtcElseCreatesHomeFromTemplate) {
  testing::TempDir d;
  // Both candidates lie in the temporary directory, so the test does not depend on a real
  // /etc/orvo.conf or home directory.
  const std::string etc = d.path() + "/etc-orvo.conf", home = d.path() + "/home-orvo.conf";

  // Neither exists: the home file is made from the template, owner-only.
  auto p = LocateIniIn(etc, home);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(*p, home);
  EXPECT_EQ(Slurp(home), kIniTemplate);
  EXPECT_EQ(Mode(home), 0600u);
  EXPECT_FALSE(fs::exists(etc));
  // Reads the new file back to show that the template is itself a valid configuration.
  auto ini = ReadIniFile(home);
  ASSERT_TRUE(ini.has_value());
  EXPECT_EQ(ini->DataDir, "/opt/orvo/data");
  EXPECT_EQ(ini->AdminPassword, "");

  // An existing home file is kept as it is.
  Spit(home, "[global]\n[Log]\n[WEB]\n");
  // A failed lookup becomes an empty string here and so shows up as a mismatch.
  EXPECT_EQ(LocateIniIn(etc, home).value_or(""), home);
  EXPECT_EQ(Slurp(home), "[global]\n[Log]\n[WEB]\n");

  // The etc file wins, and the home file is not looked at.
  Spit(etc, "x");
  // With the home file gone, a lookup that wrongly went on to it would create it again, which the
  // last check would notice. The etc file holds just "x", as locating a file does not parse it.
  fs::remove(home);
  EXPECT_EQ(LocateIniIn(etc, home).value_or(""), etc);
  EXPECT_FALSE(fs::exists(home));
}

TEST(IniLocate, Failures) {
  testing::TempDir d;
  // A regular file used as a directory makes stat fail with ENOTDIR, not ENOENT.
  Spit(d.path() + "/plain", "x");
  // A stat failure other than "does not exist" stops, even with a usable home.
  auto r = LocateIniIn(d.path() + "/plain/orvo.conf", d.path() + "/home.conf");
  ASSERT_FALSE(r.has_value());
  // The absent home file shows that the lookup stopped at the failed check.
  EXPECT_FALSE(fs::exists(d.path() + "/home.conf"));
  // The home file cannot be created.
  r = LocateIniIn(d.path() + "/etc.conf", d.path() + "/missing-dir/orvo.conf");
  ASSERT_FALSE(r.has_value());
  // Parent directories are not created, and the error has to name the path that could not be made.
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("missing-dir/orvo.conf"));
}

// Runs InitIni with ORVO_INI=path; journal lines go to stderr as "<prio>msg".
void InitIniWith(const std::string& path) {
  ::setenv("ORVO_INI", path.c_str(), 1);
  // The death tests match against standard error only, so journal lines have to be sent there. The
  // precision in the format is needed because a string_view need not end in a null byte.
  journal::SetSink([](int p, std::string_view m) { std::fprintf(stderr, "<%d>%.*s\n", p, int(m.size()), m.data()); });
  InitIni();
  // Reached only when InitIni returns; in the failing cases the process has already ended inside
  // it.
  journal::SetSink({});
  ::unsetenv("ORVO_INI");
}

// Checks the exit status together with the message: 1 for a missing section, which goes through
// the journal, and 2 for the other failures, which are written straight to standard error.
TEST(IniInitDeathTest, ExitStatuses) {
  // In this style the child runs the test binary again from the start of this test, so the setup
  // above each EXPECT_EXIT is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir d;
  struct Case {
    const char* name;
    const char* content;  // null: no file is written
    std::string path;
    int status;
    // Searched for anywhere in the output. The patterns give just the end of a path, since its
    // directory is temporary.
    const char* stderrRe;
  };
  // The two cases without content fail at different steps: a missing parent directory stops the
  // creation, while a directory given as the file passes the existence check and fails on reading.
  const std::vector<Case> cases = {
      {"missing Log", "[global]\ndataDir = /x\n[WEB]\n", d.path() + "/a.conf", 1,
       "<3>\\[SYSTEM\\] Invalid INI section \\(Log\\)"},
      {"malformed line", "[global\n", d.path() + "/b.conf", 2, "b\\.conf: line 1"},
      {"stray backslash in password", "[global]\n[Log]\n[WEB]\nadminPassword = pa\\ss\n", d.path() + "/c.conf", 2,
       "adminPassword"},
      {"debug yes", "[global]\n[Log]\ndebug = yes\n[WEB]\n", d.path() + "/d.conf", 2,
       "d\\.conf: line 3: invalid value of key \"debug\" in section \\[Log\\]"},
      {"port abc", "[global]\n[Log]\n[WEB]\nhttpPort = abc\n", d.path() + "/e.conf", 2,
       "e\\.conf: line 4: invalid value of key \"httpPort\" in section \\[WEB\\]: \"abc\" is not an integer"},
      {"uncreatable", nullptr, d.path() + "/no-such-dir/orvo.conf", 2, "no-such-dir/orvo.conf"},
      {"unreadable (a directory)", nullptr, d.path(), 2, "Is a directory"},
  };
  for (const auto& c : cases) {
    // The file has to be in place before the child calls InitIni, or InitIni would create a valid
    // one from the template and not fail.
    if (c.content) Spit(c.path, c.content);
    EXPECT_EXIT(InitIniWith(c.path), ::testing::ExitedWithCode(c.status), c.stderrRe) << c.name;
  }
}

// Starts twice on the same path: the first start creates the file, the second finds it and must
// log the plain message.
TEST(IniInit, CreatesMissingOverrideFileAndInstallsRecord) {
  testing::TempDir d;
  const std::string path = d.path() + "/orvo.conf";
  {
    journal::CaptureSink sink;
    ::setenv("ORVO_INI", path.c_str(), 1);
    InitIni();
    EXPECT_EQ(IniPath(), path);
    // A file made just now is said to be one; the second start reads it.
    EXPECT_TRUE(sink.Has(6, "[System] INI file: " + path +
                                ", created just now with defaults; set adminPassword in [WEB] to log in to the web "
                                "console"));
    // Drops the lines of the first start, so that the count below covers the second one alone.
    sink.Clear();
    InitIni();
    ::unsetenv("ORVO_INI");
    EXPECT_TRUE(sink.Has(6, "[System] INI file: " + path));
    // One line in total means that the second start logs nothing besides the path.
    EXPECT_EQ(sink.Lines().size(), 1u);
  }
  // Checked after both starts, so it also shows that the second one left the file as it was.
  EXPECT_EQ(Slurp(path), kIniTemplate);
  EXPECT_EQ(Mode(path), 0600u);
  // Read through the process-wide record, which shows that InitIni installed what it parsed.
  EXPECT_EQ(GetIni().DataDir, "/opt/orvo/data");
  EXPECT_EQ(GetIni().HttpPort, 8888);
  EXPECT_FALSE(CheckAdminPassword(""));  // a new file carries no password
}

// Checks the results, not the timing. The wrong inputs are near misses: a missing last letter, a
// trailing blank and a change of case. An empty stored password refuses even an empty input.
TEST(AdminPassword, ConstantTimeCheck) {
  struct Case {
    const char* stored;
    const char* given;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "", false},         {"", "x", false},       {"s3cret", "s3cret", true}, {"s3cret", "s3cre", false},
      {"s3cret", "s3cret ", false}, {"s3cret", "S3CRET", false}, {"s3cret", "", false},
  };
  // Has to be a copy: GetIni returns a reference to the very record that SetIni overwrites in the
  // loop.
  Ini saved = GetIni();
  for (const auto& c : cases) {
    Ini i;
    i.AdminPassword = c.stored;
    SetIni(i);
    EXPECT_EQ(CheckAdminPassword(c.given), c.ok) << c.stored << " / " << c.given;
  }
  // Puts the earlier record back, so that tests running later in this process do not see the last
  // case's password.
  SetIni(saved);
}

}  // namespace
}  // namespace orvo::cfg
