/*
 * Checks the configuration record at three levels: its JSON text, the file functions, and the
 * process-wide copy. The JSON tests compare exact bytes and decode tables of good and bad input.
 * The file tests work in a temporary directory and look at content, mode and leftovers through
 * Slurp, Mode and a directory listing, which bypass the code under test. The last test points the
 * INI data directory at its own folder before the one load, then saves from several threads while
 * a reader watches the file.
 */
#include "cfg/cfg.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testctx.h"

namespace orvo::cfg {
namespace {

namespace fs = std::filesystem;

// Takes no lock, which is what lets the concurrent test see the file as an outside program would.
// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Overwrites in place, so an existing file keeps its mode, unlike WriteCfgFile, which swaps in a
// new file.
void Spit(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file-type bits, leaving permissions that compare directly with 0600.
  return st.st_mode & 07777;
}

// regex_match must cover the whole string, so 31 or 33 digits fail, as do dashes and capitals.
bool IsNodeID(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

TEST(CfgJson, ExactBytes) {
  struct Case {
    const char* name;
    Cfg cfg;
    const char* json;
  };
  // In the second case "Port" comes before "host" because std::map orders by byte and capitals
  // sort below small letters.
  const std::vector<Case> cases = {
      {"first run", Cfg{"00112233445566778899aabbccddeeff", std::nullopt},
       "{\n\t\"NodeID\": \"00112233445566778899aabbccddeeff\",\n\t\"SettingsDB\": null\n}"},
      {"params sorted and escaped",
       Cfg{"ab", SettingsDBCfg{"pgsqlSettingsDB", {{"user", "o\"r\\v"}, {"host", "::1"}, {"Port", "5432"}}}},
       "{\n\t\"NodeID\": \"ab\",\n\t\"SettingsDB\": {\n\t\t\"PluginName\": \"pgsqlSettingsDB\",\n"
       "\t\t\"Params\": {\n\t\t\t\"Port\": \"5432\",\n\t\t\t\"host\": \"::1\",\n\t\t\t\"user\": \"o\\\"r\\\\v\"\n"
       "\t\t}\n\t}\n}"},
      {"no params", Cfg{"", SettingsDBCfg{"sqliteSettingsDB", {}}},
       "{\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": {\n\t\t\"PluginName\": \"sqliteSettingsDB\",\n"
       "\t\t\"Params\": {}\n\t}\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCfg(c.cfg), c.json) << c.name;
    // The expected text is decoded too, so each case also proves the round trip.
    auto back = DecodeCfg(c.json);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.cfg) << c.name;
  }
  // Bytes that are not UTF-8 still give a file that reads back.
  Cfg odd{"x", SettingsDBCfg{"p", {{"k", "\xff"}}}};
  // The byte 0xff is written as U+FFFD, so the value itself does not come back; only successful
  // decoding is checked.
  EXPECT_TRUE(DecodeCfg(EncodeCfg(odd)).has_value());
}

TEST(CfgJson, Decode) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    Cfg want;
  };
  // Null is accepted for SettingsDB and for Params, but a value of another wrong type is an error.
  // An empty file is an error as well, unlike an empty object, which gives a default record.
  const std::vector<Case> cases = {
      {"names in any case, unknown members ignored",
       R"({"nodeid":"n1","extra":[1,2],"SETTINGSDB":{"pluginname":"sqliteSettingsDB","PARAMS":{"file":"/d/s.db"},"x":1}})",
       true, Cfg{"n1", SettingsDBCfg{"sqliteSettingsDB", {{"file", "/d/s.db"}}}}},
      {"null settings database", R"({"NodeID":"n2","SettingsDB":null})", true, Cfg{"n2", std::nullopt}},
      {"null params", R"({"NodeID":"n","SettingsDB":{"PluginName":"p","Params":null}})", true,
       Cfg{"n", SettingsDBCfg{"p", {}}}},
      {"empty object", "{}", true, Cfg{}},
      {"not JSON", "{\"NodeID\": ", false, {}},
      {"empty file", "", false, {}},
      {"not an object", "[]", false, {}},
      {"node id not text", R"({"NodeID":5})", false, {}},
      {"param not text", R"({"SettingsDB":{"PluginName":"p","Params":{"a":1}}})", false, {}},
      {"settings database not an object", R"({"SettingsDB":"p"})", false, {}},
      {"trailing garbage", "{} {}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = DecodeCfg(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    // For failing cases want is only a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(CfgFile, LoadCreatesFillsAndKeeps) {
  testing::TempDir d;
  const std::string path = d.path() + "/cfg.gob";

  // Missing: created with a new node id and no settings database.
  auto c = LoadCfgFile(path);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(IsNodeID(c->NodeID)) << c->NodeID;
  EXPECT_FALSE(c->SettingsDB.has_value());
  // The id handed to the caller must be the one on disk, or the next start would use a different
  // one.
  EXPECT_EQ(Slurp(path), EncodeCfg(*c));
  EXPECT_EQ(Mode(path), 0600u);

  // Loaded again: the same id.
  EXPECT_EQ(LoadCfgFile(path).value_or(Cfg{}).NodeID, c->NodeID);

  // An empty id with a settings database: a new id, the database kept.
  Spit(path, R"({"NodeID":"","SettingsDB":{"PluginName":"sqliteSettingsDB","Params":{"b":"2","a":"1"}}})");
  ::chmod(path.c_str(), 0644);
  auto c2 = LoadCfgFile(path);
  ASSERT_TRUE(c2.has_value());
  EXPECT_TRUE(IsNodeID(c2->NodeID));
  EXPECT_NE(c2->NodeID, c->NodeID);
  // The file listed b before a; the map, and so the rewritten file, has them sorted.
  SettingsDBCfg want{"sqliteSettingsDB", {{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(c2->SettingsDB, want);
  EXPECT_EQ(Slurp(path), EncodeCfg(*c2));
  // The mode was 0644 before the load. It is 0600 again because the rewrite replaced the file
  // instead of changing its content.
  EXPECT_EQ(Mode(path), 0600u);

  // No temporary files are left behind.
  size_t n = 0;
  // The comparison adds 1 for each entry with another name, such as a leftover cfg.gob.tmp- file.
  for (auto& e : fs::directory_iterator(d.path())) n += e.path().filename() != "cfg.gob";
  EXPECT_EQ(n, 0u);
}

TEST(CfgFile, LoadFailures) {
  testing::TempDir d;
  struct Case {
    const char* name;
    // Runs inside the loop, not while the table is built, so each path is prepared just before it
    // is loaded.
    std::function<std::string()> setup;  // gives the path
    std::string errText;
  };
  // With the data directory missing, stat reports ENOENT just as for a missing file. LoadCfgFile
  // therefore tries to create it and fails on the temporary file, whose name still contains the
  // expected text.
  const std::vector<Case> cases = {
      {"directory",
       [&] {
         fs::create_directory(d.path() + "/dir");
         fs::create_directory(d.path() + "/dir/cfg.gob");
         return d.path() + "/dir/cfg.gob";
       },
       d.path() + "/dir/cfg.gob is a directory"},
      {"undecodable",
       [&] {
         Spit(d.path() + "/bad.gob", "{oops");
         return d.path() + "/bad.gob";
       },
       d.path() + "/bad.gob: decode"},
      {"data directory missing", [&] { return d.path() + "/none/cfg.gob"; }, "none/cfg.gob"},
  };
  for (const auto& c : cases) {
    auto r = LoadCfgFile(c.setup());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(commerr::UnTrace(r.error()).Text(), ::testing::HasSubstr(c.errText)) << c.name;
  }
  // Writing over a directory fails with exactly that text.
  auto w = WriteCfgFile(d.path() + "/dir/cfg.gob", Cfg{});
  // The directory was made by the first case above, so this check depends on the loop having run.
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(commerr::UnTrace(w.error()).Text(), d.path() + "/dir/cfg.gob is a directory");
}

TEST(CfgFile, NewNodeIDIsRandomV4) {
  auto a = NewNodeID(), b = NewNodeID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsNodeID(*a));
  EXPECT_NE(*a, *b);
  // Two digits per byte: index 12 is the high half of byte 6, index 16 that of byte 8.
  EXPECT_EQ((*a)[12], '4');                                       // version nibble
  EXPECT_NE(std::string("89ab").find((*a)[16]), std::string::npos);  // variant
}

// The one test of the process-wide record (it loads once per process).
TEST(CfgProcess, LoadOnceSaveAndConcurrentReplace) {
  testing::TempDir d;
  Ini saved = GetIni();
  Ini ini;
  ini.DataDir = d.path();
  // Must come before LoadCfg, since CfgPath takes the data directory from the INI record.
  SetIni(ini);
  const std::string path = d.path() + "/cfg.gob";
  EXPECT_EQ(CfgPath(), path);

  ASSERT_TRUE(LoadCfg().has_value());
  const std::string id = NodeID();
  EXPECT_TRUE(IsNodeID(id));
  EXPECT_EQ(ReadCfgFile(path).value_or(Cfg{}).NodeID, id);

  // Loaded already: a changed file is not read again.
  Spit(path, R"({"NodeID":"ffffffffffffffffffffffffffffffff","SettingsDB":null})");
  ASSERT_TRUE(LoadCfg().has_value());
  EXPECT_EQ(NodeID(), id);

  // Replacing the choice and saving, from several threads, while another
  // reader opens the file without the lock: every read sees a whole file.
  std::atomic<bool> stop{false};
  // Counted rather than asserted in the thread, and checked after the join.
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    // Rename swaps the whole file at once, so an open finds either the old or the new one, never a
    // half-written one.
    while (!stop) {
      std::string s = Slurp(path);
      if (!DecodeCfg(s).has_value()) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> saveErrors{0};
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        SetSettingsDB(SettingsDBCfg{"sqliteSettingsDB", {{"file", fmt::format("/d/{}-{}.db", t, i)}}});
        // Another thread may have replaced the choice since the line above, so a save can write
        // that thread's value. Over the test 4 x 50 = 200 saves run.
        if (!SaveCfg()) ++saveErrors;
        (void)GetSettingsDB();
      }
    });
  for (auto& w : writers) w.join();
  // The reader loops until this is set, so it has to come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(saveErrors.load(), 0);
  EXPECT_EQ(badReads.load(), 0);

  auto onDisk = ReadCfgFile(path);
  ASSERT_TRUE(onDisk.has_value());
  // Holds because SaveCfg takes its snapshot under the file lock: a save that follows the last
  // SetSettingsDB writes the final value, and no older snapshot can land after it.
  EXPECT_EQ(*onDisk, GetCfg());
  // The saves wrote the id held in memory over the row of f digits put in the file earlier.
  EXPECT_EQ(onDisk->NodeID, id);
  EXPECT_EQ(Mode(path), 0600u);
  SetIni(saved);
}


}  // namespace
}  // namespace orvo::cfg
