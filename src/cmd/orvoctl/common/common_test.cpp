/*
 * Compares the YAML writer's output with the expected text. The first two tests give hand-made
 * JSON trees to YamlText and load the result back with yaml-cpp, to see that it still holds the
 * same values. The last one sends a whole Config record through ToYaml, so it also covers the step
 * from record to tree. None of the tests needs a run context or a server.
 */
#include "cmd/orvoctl/common/common.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace orvo::cmd::orvoctl::common {
namespace {

using ojson = nlohmann::ordered_json;

TEST(Yaml, ScalarsQuotedOnlyWhereNeeded) {
  struct Case {
    ojson v;
    std::string want;
  };
  // A string that a YAML reader could take for another type, such as true, 25 or 12:30, is
  // expected in double quotes; one that clashes with YAML syntax, such as "a: b", in single
  // quotes. The floating-point cases pin where plain digits give way to an exponent: 123456 and
  // 0.0001 stay plain, 1234567 and 0.00001 do not.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"25", "\"25\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"12:30", "\"12:30\""},
      {"N", "\"N\""},
      {"1.5", "\"1.5\""},
      {"v1.42.0", "v1.42.0"},
      {"1.2.3", "1.2.3"},
      {"/var/mail", "/var/mail"},
      {"127.0.0.1", "127.0.0.1"},
      {"a: b", "'a: b'"},
      {"- x", "'- x'"},
      {"-x", "-x"},
      {"#x", "'#x'"},
      {"it's", "it's"},
      {"*star", "'*star'"},
      {" lead", "' lead'"},
      {"a, b", "a, b"},
      {"[x", "'[x'"},
      {"two\nlines", "\"two\\nlines\""},
      {"Проверка", "Проверка"},
      {25, "25"},
      {-3, "-3"},
      {true, "true"},
      {nullptr, "null"},
      {25.0, "25"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {ojson::array(), "[]"},
      {ojson::object(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    auto y = YamlText(c.v);
    ASSERT_TRUE(y);
    EXPECT_EQ(*y, c.want + "\n");
    // What is written reads back as the same value.
    YAML::Node n = YAML::Load(*y);
    // The reload matters most for escapes: the text "two\nlines" is written on one line and must
    // come back with a real line feed.
    if (c.v.is_string()) {
      EXPECT_EQ(n.as<std::string>(), c.v.get<std::string>());
    }
  }
}

TEST(Yaml, NestedBlocksIndentFourPerLevel) {
  ojson v = ojson::parse(R"({"A":{"B":[1,2],"C":[]},"L":[{"Name":"x","M":{"K":"v"}},{"Name":"z"}],"E":null})");
  auto y = YamlText(v);
  ASSERT_TRUE(y);
  // Keys of a list item line up behind its dash, so M stands six columns in and its child K ten.
  // An empty list stays on its key's line as [].
  EXPECT_EQ(*y,
            "A:\n"
            "    B:\n"
            "        - 1\n"
            "        - 2\n"
            "    C: []\n"
            "L:\n"
            "    - Name: x\n"
            "      M:\n"
            "          K: v\n"
            "    - Name: z\n"
            "E: null\n");
  YAML::Node n = YAML::Load(*y);
  EXPECT_EQ(n["L"][0]["M"]["K"].as<std::string>(), "v");
  EXPECT_EQ(n["A"]["B"][1].as<int>(), 2);
  EXPECT_TRUE(n["E"].IsNull());
}

TEST(Yaml, DumpTreeOrderNullsAndFloats) {
  ctlwire::structs::Config c;
  c.ServerVersion = "v1.42.0";
  c.General.ServerName = "mx";
  c.General.MsgSizeLimit = 1000000;
  // The configuration goes in with b before a and with whole numbers; the text expected below has
  // a first and 1000000 as 1e+06.
  c.SettingsDatabase = ctlwire::structs::PluginConfig{
      .Name = "sdb", .PluginName = "sdb", .Description = "d", .MailDomain = "",
      .Config = nlohmann::json::parse(R"({"b":25,"a":1000000,"c":[1.5]})")};
  auto y = ToYaml(c);
  ASSERT_TRUE(y);
  const std::string& s = *y;
  EXPECT_EQ(s.rfind("ServerVersion: v1.42.0\nServerEdition: \"\"\nGeneral:\n    ServerName: mx\n", 0), 0u) << s;
  EXPECT_NE(s.find("    MsgSizeLimit: 1000000\n"), std::string::npos);  // integers stay integers
  EXPECT_NE(s.find("    SMTPRetryStrategy: []\n"), std::string::npos);
  EXPECT_NE(s.find("SettingsDb:\n    Name: sdb\n    PluginName: sdb\n    Description: d\n    Config:\n"
                   "        a: 1e+06\n        b: 25\n        c:\n            - 1.5\n"
                   "MailStorages: []\nUserDatabases: []\nSMTPQueue: null\n"),
            std::string::npos)
      << s;
  // A plug-in's empty MailDomain is left out altogether, while the empty ServerEdition above is
  // written as "".
  EXPECT_EQ(s.find("MailDomain"), std::string::npos);
  EXPECT_EQ(s.back(), '\n');

  // The byte 0xFF cannot occur in UTF-8, so the whole dump must fail instead of giving damaged
  // text.
  c.ServerVersion = "\xff";
  EXPECT_FALSE(ToYaml(c));
}

}  // namespace
}  // namespace orvo::cmd::orvoctl::common
