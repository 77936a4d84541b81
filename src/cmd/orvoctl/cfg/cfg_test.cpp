#include "cmd/orvoctl/cfg/cfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/testctx.h"

namespace orvo::cmd::orvoctl::cfg {
namespace {

std::string Ini(const std::string& web) {
  return "[global]\ndataDir = /d\n[Log]\ndebug = true\n[WEB]\n" + web;
}

TEST(IniParse, CtlPortForms) {
  struct Case {
    std::string web;
    int64_t port;
  };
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
    std::optional<std::string> missing;
  };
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

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(IniLocate, CreatesHomeFileFromTemplate) {
  testing::TempDir d;
  std::string home = d.path() + "/orvo.conf";
  auto ini = LoadIni(d.path() + "/etc-orvo.conf", home);
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->WEB.CtlPort, 8899);
  EXPECT_EQ(ini->WEB.AdminPassword, "");
  EXPECT_EQ(ini->Global.DataDir, "/opt/orvo/data");
  EXPECT_EQ(Slurp(home), kIniTemplate);
  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IniLocate, EtcFileWinsAndErrorsStop) {
  testing::TempDir d;
  std::string etc = d.path() + "/etc.conf", home = d.path() + "/home.conf";
  std::ofstream(etc) << Ini("ctlPort = 7001\n");
  std::ofstream(home) << Ini("ctlPort = 7002\n");
  auto ini = LoadIni(etc, home);
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->WEB.CtlPort, 7001);

  // Only the home file: it is read.
  auto h = LoadIni(d.path() + "/none.conf", home);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->WEB.CtlPort, 7002);

  // A directory in place of the file cannot be read; a path under a regular
  // file cannot be examined; a home file that cannot be created.
  for (auto [e, hp] : {std::pair{d.path(), home}, std::pair{etc + "/x", home},
                       std::pair{d.path() + "/none", d.path() + "/no/such/dir/orvo.conf"}}) {
    auto r = LoadIni(e, hp);
    EXPECT_FALSE(r) << e;
    if (!r) {
      EXPECT_FALSE(MissingSection(r.error()));
    }
  }
  // A missing section is recognisable after loading.
  std::ofstream(etc, std::ios::trunc) << "[global]\n[Log]\n";
  auto m = LoadIni(etc, home);
  ASSERT_FALSE(m);
  EXPECT_EQ(MissingSection(m.error()), "WEB");
}

}  // namespace
}  // namespace orvo::cmd::orvoctl::cfg
