/*
 * Checks the INI parser on text in memory, the search order on files in a temporary directory, and
 * loading with its errors. The table-driven tests name the running case in SCOPED_TRACE, so a
 * failure shows which row broke.
 */
#include "cmd/orvoctl/cfg/cfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testctx.h"

namespace orvo::cmd::orvoctl::cfg {
namespace {

// All required sections are present, with web placed last under [WEB], so a case varies only that
// section.
std::string Ini(const std::string& web) {
  return "[global]\ndataDir = /d\n[Log]\ndebug = true\n[WEB]\n" + web;
}

TEST(IniParse, CtlPortForms) {
  struct Case {
    std::string web;
    int64_t port;
  };
  // Rows expecting 8899 either spell that number in another base (0x22c3 is 8192 + 512 + 192 + 3)
  // or end at 0 and take the default. -5 is not zero and stays.
  const std::vector<Case> cases = {
      {"ctlPort = 9100\n", 9100},
      {"ctlPort = 0\n", 8899},
      {"ctlPort = many\n", 8899},
      {"", 8899},
      {"ctlPort = 0x22c3\n", 8899},
      {"ctlPort = 0o21303\n", 8899},
      {"ctlPort = 021303\n", 8899},
      {"ctlPort = 0b10001011000011\n", 8899},
      {"CTLPORT = 9200\n", 9200},
      {"ctlPort = \"9300\"\n", 9300},
      {"ctlPort = '9400'\n", 9400},
      {"ctlPort = -5\n", -5},
      {"ctlPort = 1\nctlPort = 2\n", 2},
      {"ctlPort = 99999999999999999999\n", 8899},
      {"ctlPort = 0x\n", 8899},
      {"ctlPort = 08\n", 8899},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.web);
    auto ini = ParseIni(Ini(c.web));
    ASSERT_TRUE(ini) << ini.error().Text();
    EXPECT_EQ(ini->WEB.CtlPort, c.port);
  }
}

TEST(IniParse, FieldsCommentsAndDefaults) {
  // Covers blanks around a header, quotes of both kinds and keys in other letter cases. httpPort
  // is an explicit 0 and httpsPort is absent; both end at their defaults.
  auto ini = ParseIni(
      "; comment\n# another\n  [global]  \n DataDir = \"/opt/x\" \n[Log]\nDEBUG=true\n[WEB]\n"
      "adminPassword = 'pw'\nhttpPort = 0\n");
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->Global.DataDir, "/opt/x");
  EXPECT_TRUE(ini->Log.Debug);
  EXPECT_EQ(ini->WEB.AdminPassword, "pw");
  EXPECT_EQ(ini->WEB.HttpPort, 8888);
  EXPECT_EQ(ini->WEB.HttpsPort, 9999);
  EXPECT_EQ(ini->WEB.CtlPort, 8899);
}

TEST(IniParse, MissingSectionsAndBadLines) {
  struct Case {
    std::string text;
    // Empty when the failure is a malformed line and not a missing section.
    std::optional<std::string> missing;
  };
  // The malformed rows do hold all three sections; the scan stops at the bad line before any
  // section is looked up.
  const std::vector<Case> cases = {
      {"[global]\n[Log]\n[web]\n", "WEB"},  // names are exact
      {"[global]\n[WEB]\n", "Log"},
      {"[Log]\n[WEB]\n", "global"},
      {"", "global"},
      {"[global]\njust words\n[Log]\n[WEB]\n", std::nullopt},
      {"[global]\n = value\n[Log]\n[WEB]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ini = ParseIni(c.text);
    ASSERT_FALSE(ini);
    EXPECT_EQ(MissingSection(ini.error()), c.missing);
  }
}

// The server's order: $ORVO_INI alone, then /etc, then the home file; no
// file is ever created.
TEST(IniLocate, FollowsTheServersOrderAndCreatesNothing) {
  testing::TempDir d;
  const std::string env = d.path() + "/env.conf", etc = d.path() + "/etc.conf", home = d.path() + "/home.conf";
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::string envValue;
    std::string want;  // empty: no file found
  };
  const std::vector<Case> cases = {
      {"ORVO_INI wins over both", {env, etc, home}, env, env},
      {"ORVO_INI names a missing file: no fallback", {etc, home}, env, env},
      {"etc wins over home", {etc, home}, "", etc},
      {"only home", {home}, "", home},
      {"none", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; the next line then creates just the files this case
    // lists.
    for (const auto& p : {env, etc, home}) std::filesystem::remove(p);
    for (const auto& p : c.present) std::ofstream(p) << Ini("ctlPort = 7001\n");
    auto r = LocateIni(c.envValue, etc, home);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      // UnTrace leaves the bare message, so the text can be compared as a whole.
      EXPECT_EQ(commerr::UnTrace(r.error()).Text(),
                "no INI file: neither " + etc + " nor " + home + " exists, and ORVO_INI is not set");
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
    // Each path must exist exactly when the case created it, so a file made or deleted by the
    // search would show.
    for (const auto& p : {env, etc, home})
      EXPECT_EQ(std::filesystem::exists(p), std::count(c.present.begin(), c.present.end(), p) == 1) << p;
  }
  // A path under a regular file cannot be examined: that stops too.
  std::ofstream(etc) << "x";
  // stat fails with ENOTDIR here, not ENOENT, so the search must not go on to home.
  EXPECT_FALSE(LocateIni("", etc + "/x", home));
}

TEST(IniLoad, ReadsTheFileAndStopsOnErrors) {
  testing::TempDir d;
  const std::string path = d.path() + "/orvo.conf";
  std::ofstream(path) << Ini("ctlPort = 7002\n");
  auto ini = LoadIni(path);
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->WEB.CtlPort, 7002);

  // A directory in place of the file, a missing file, a malformed line.
  std::ofstream(d.path() + "/bad.conf") << "[global]\nno key line\n";
  // Opening a directory for reading succeeds; it is the read that fails, with EISDIR. The bad line
  // is the second, as lines count from 1.
  for (auto [p, text] : {std::pair{d.path(), "Is a directory"}, std::pair{d.path() + "/none.conf", "none.conf"},
                         std::pair{d.path() + "/bad.conf", "bad.conf: invalid INI line 2"}}) {
    auto r = LoadIni(p);
    ASSERT_FALSE(r) << p;
    EXPECT_FALSE(MissingSection(r.error()));
    EXPECT_NE(r.error().Text().find(text), std::string::npos) << r.error().Text();
  }
  // A missing section is recognisable after loading.
  std::ofstream(path, std::ios::trunc) << "[global]\n[Log]\n";
  auto m = LoadIni(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(MissingSection(m.error()), "WEB");
}

}  // namespace
}  // namespace orvo::cmd::orvoctl::cfg
