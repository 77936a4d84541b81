/*
 * Runs the actions through the plugin's own Do, with settings kept in memory and documents written
 * as real files below a temporary directory. Each test builds a fresh Env, registers sources with
 * Add and then compares results, error identities or the files left on disk. Going through Do
 * means that the name lookup and the added plugin root are tested along with the actions. Wrong
 * calls come first, then lists and membership, configuration, and the directory check.
 */
#include "plugins/modules/userdb/jsonfile/actions/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pagekit/elements/elements.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::userdb::jsonfile::actions {
namespace {

namespace fs = std::filesystem;
using orvotypes::DoArgs;
using Strings = std::vector<std::string>;

// Written out instead of taken from SdbPluginRoot, because some tests reach into the settings
// store directly. If the key layout changes, the read failure injected below misses its key and
// the test shows it.
const std::string kRoot = "plugins|1|jsonFileUserDB";

// u1 is in B, B is in A; the second "A" and the nameless group test the lists.
const char* kDoc = R"({"Users":[
  {"Uid":"u1","Email":"Ann@X.org"},
  {"Uid":"u2","Email":"bob@x.org"}],
 "Groups":[
  {"Gid":"gA","Name":"A","Email":"a@x.org","MemberGroups":["gB"]},
  {"Gid":"gB","Name":"B","Email":"b@x.org","MemberUsers":["u1"]},
  {"Gid":"gE","Name":"","Email":""},
  {"Gid":"gA2","Name":"A","Email":"a2@x.org"}]})";

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// also proves that the file exists.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// st starts zeroed, so a path that cannot be examined gives mode 0 and fails a comparison with
// 0700. The mask drops the file type bits.
unsigned Mode(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The order of the members matters: CtxWithValues fills cv while ctx is being initialised, so cv
// is declared before it. The constructor body runs last, when both cv and sdb are ready to be
// joined.
struct Env {
  orvo::testing::TempDir tmp;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<orvo::testing::memsettings::MemSettings> sdb =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  JsonUserDB p;
  Env() { cv->Settings = sdb; }

  // Registers source id with Dir and, when doc is given, writes its document.
  void Add(const std::string& id, const std::string& dir, const char* doc = nullptr) {
    // A failed ASSERT leaves only Add, not the test that called it, so the test goes on with a
    // source that may be unregistered.
    ASSERT_TRUE(p.SetSettings(ctx, id, {{"Dir", dir}, {"MasterUsersGroup", "A"}}));
    if (doc == nullptr) return;
    fs::create_directories(dir);
    // The stream is a temporary and closes at the end of this statement, so the document is
    // complete on disk before an action can load it.
    std::ofstream(dir + "/jsonUserDB_" + id + ".gob", std::ios::trunc) << doc;
  }
  Result<std::any> Do(const std::string& cmd, DoArgs args) { return p.Do(ctx, cmd, args); }
};

// Stores the id as a std::string, the type the actions insist on. An entry "source_id" already in
// more is replaced.
DoArgs Src(const std::string& id, DoArgs more = {}) {
  more["source_id"] = id;
  return more;
}

bool Has(const Error& e, const std::string& text) { return e.Text().find(text) != std::string::npos; }

TEST(JsonUdbDo, UnknownNamesWrongArgumentsAndUnknownSources) {
  Env e;
  e.Add("s", e.tmp.path() + "/db", kDoc);

  // The arguments are valid, so only the name can be at fault: one unknown name, two with the
  // wrong case, one with a trailing space and an empty one.
  for (const std::string cmd : {"get_ldap_connection_uris", "User_Groups", "GET_CONFIG", "check ", ""}) {
    auto r = e.Do(cmd, Src("s"));
    ASSERT_FALSE(r) << cmd;
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound())) << cmd;
  }

  struct Case {
    std::string cmd;
    DoArgs args;
    std::string err;
  };
  // The expected texts also fix the order of the checks. "user_groups" for "nosuch" carries an
  // email, since a missing argument would be reported before the source is looked up. "get_config"
  // has a different text for an unknown source because it reads the settings without loading a
  // document.
  const Case cases[] = {
      {"get_config", {}, "argument source_id is missing"},
      {"check", {{"source_id", 7}}, "argument source_id is not a text"},
      {"get_group_name_list", {{"source_id", "s"}}, "argument source_id is not a text"},  // a char*, not a text
      {"user_groups", Src("s"), "argument email is missing"},
      {"user_is_member_of_group", Src("s", {{"email", std::string("ann@x.org")}}), "argument group is missing"},
      {"user_is_member_of_group", Src("s", {{"group", std::string("A")}, {"email", true}}),
       "argument email is not a text"},
      // Unknown source ids.
      {"check", Src("nosuch"), "no db with this ID"},
      {"get_config", Src("nosuch"), "no settings for this source id"},
      {"get_group_name_list", Src("nosuch"), "no db with this ID"},
      {"get_group_email_list", Src("nosuch"), "no db with this ID"},
      {"user_groups", Src("nosuch", {{"email", std::string("ann@x.org")}}), "no db with this ID"},
      {"user_is_member_of_group", Src("nosuch", {{"email", std::string("ann@x.org")}, {"group", std::string("A")}}),
       "no db with this ID"},
  };
  for (const auto& c : cases) {
    auto r = e.Do(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd << " " << c.err;
    EXPECT_TRUE(Has(r.error(), c.err)) << c.cmd << ": " << r.error().Text();
    EXPECT_TRUE(commerr::IsTracedError(r.error())) << c.cmd;
  }
  // The table above compares texts only; this checks the identity of the error, which is what
  // calling code tests for.
  EXPECT_TRUE(commerr::Is(e.Do("user_groups", Src("x", {{"email", std::string("a@b")}})).error(),
                          plugin_errors::ErrNoSuchID()));
}

TEST(JsonUdbDo, GroupListsAndMembership) {
  Env e;
  e.Add("s", e.tmp.path() + "/db", kDoc);
  // ASSERT cannot be used in a lambda that returns a value, so a failure is recorded with EXPECT
  // and an empty list stands in for the result.
  auto list = [&](const std::string& cmd, const std::string& id) {
    auto r = e.Do(cmd, Src(id));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::any_cast<Strings>(*r) : Strings{};
  };
  // Document order; duplicates and empty values kept.
  EXPECT_EQ(list("get_group_name_list", "s"), (Strings{"A", "B", "", "A"}));
  EXPECT_EQ(list("get_group_email_list", "s"), (Strings{"a@x.org", "b@x.org", "", "a2@x.org"}));

  struct Member {
    std::string email, group;
    bool want;
  };
  // In kDoc, u1 is listed only in gB, and gB is a member group of gA, so Ann reaches "A" in two
  // steps while Bob is in no group at all. A group name that does not exist gives false, not an
  // error.
  const Member members[] = {
      {"ann@x.org", "B", true},        // direct
      {"ann@x.org", "A", true},        // through B
      {" ANN@x.org\t", "b", true},     // address and group name ignore case, address trimmed
      {"bob@x.org", "A", false},
      {"ann@x.org", "nosuch", false},
  };
  for (const auto& m : members) {
    auto r = e.Do("user_is_member_of_group", Src("s", {{"email", m.email}, {"group", m.group}}));
    ASSERT_TRUE(r) << m.email << ": " << r.error().Text();
    EXPECT_EQ(std::any_cast<bool>(*r), m.want) << m.email << " in " << m.group;
  }
  // No record in kDoc has this address, so the answer is an error, whereas Bob, who exists without
  // groups, gets false.
  auto none = e.Do("user_is_member_of_group", Src("s", {{"email", std::string("alt@x.org")}, {"group", std::string("A")}}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(commerr::Is(none.error(), plugin_errors::ErrNoSuchUserEmail()));

  // A failure returns {"error"} instead of an empty list, because empty is a valid answer in the
  // cases below and would hide it.
  auto groups = [&](const std::string& email) {
    auto r = e.Do("user_groups", Src("s", {{"email", email}}));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::any_cast<Strings>(*r) : Strings{"error"};
  };
  // The direct group comes before the one reached through it: "B" and then "A", although the
  // document lists "A" first.
  EXPECT_EQ(groups("ANN@X.ORG"), (Strings{"B", "A"}));
  EXPECT_EQ(groups("bob@x.org"), Strings{});
  EXPECT_EQ(groups("nobody@x.org"), Strings{});  // no user: empty, no error

  // A fresh source: its first load writes the empty document to disk.
  e.Add("fresh", e.tmp.path() + "/fresh");
  EXPECT_EQ(list("get_group_name_list", "fresh"), Strings{});
  EXPECT_EQ(ReadFile(e.tmp.path() + "/fresh/jsonUserDB_fresh.gob"),
            "{\n\t\"Users\": null,\n\t\"Groups\": null,\n\t\"Redirects\": null\n}");

  // A document that does not decode is an error, not an empty list.
  e.Add("bad", e.tmp.path() + "/bad", "{\"Groups\": [");
  for (const std::string cmd : {"get_group_name_list", "get_group_email_list"})
    EXPECT_FALSE(e.Do(cmd, Src("bad"))) << cmd;
  EXPECT_FALSE(e.Do("user_groups", Src("bad", {{"email", std::string("ann@x.org")}})));
}

TEST(JsonUdbDo, GetConfigAndCheckBlock) {
  Env e;
  // This directory need not exist, since reading the configuration touches settings only.
  e.Add("s", "/srv/udb");
  auto r = e.Do("get_config", Src("s"));
  ASSERT_TRUE(r) << r.error().Text();
  const auto cfg = std::any_cast<structs::JsonFileParams>(*r);
  EXPECT_EQ(cfg, (structs::JsonFileParams{"/srv/udb", "A"}));
  // Checks the field names of the JSON form as well; the order of the keys does not matter in this
  // comparison.
  EXPECT_EQ(nlohmann::json(cfg), nlohmann::json::parse(R"({"Dir":"/srv/udb","MasterUsersGroup":"A"})"));

  // Only this one key fails to read. The action must pass the store's error on, not return a
  // configuration with an empty group.
  e.sdb->FailRead(kRoot + "|s|MasterUsersGroup");
  auto failed = e.Do("get_config", Src("s"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commerr::Is(failed.error(), orvo::testing::memsettings::ErrInjected()));
  e.sdb->ClearFailures();

  // Needs no source id.
  auto block = e.Do("get_check_block", {});
  ASSERT_TRUE(block) << block.error().Text();
  const auto els = std::any_cast<pagekit::elements::Els>(*block);
  ASSERT_EQ(els.size(), 1u);
  const std::string html = pagekit::elements::Render(els[0]);
  EXPECT_NE(html.find("Проверить доступность</button>"), std::string::npos) << html;
  EXPECT_NE(html.find("userdb_check"), std::string::npos) << html;
  EXPECT_NE(html.find("class=\"btn btn-outline-success btn-block\""), std::string::npos) << html;
  EXPECT_EQ(html.find("check_email"), std::string::npos) << html;
}

// The names in dir, sorted.
Strings Names(const std::string& dir) {
  Strings out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JsonUdbDo, CheckProbesTheDirectory) {
  Env e;
  // Neither "new" nor "udb" exists yet, so the check has to make two levels, and both modes are
  // compared below.
  const std::string dir = e.tmp.path() + "/new/udb";
  e.Add("s", dir);
  auto r = e.Do("check", Src("s"));
  ASSERT_TRUE(r) << r.error().Text();
  // Success carries no value, so has_value belongs to the any inside the result, not to the result
  // itself.
  EXPECT_FALSE(r->has_value());
  // The directory is made and stays; no probe is left.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(e.tmp.path() + "/new"), 0700u);
  EXPECT_TRUE(fs::is_empty(dir));

  // The file system's own error when the directory cannot be made.
  std::ofstream(e.tmp.path() + "/plain") << "x";
  // "plain" is a file, so mkdir on it gives EEXIST, which is passed over, and mkdir on "plain/sub"
  // then gives ENOTDIR, whose text is expected here.
  e.Add("f", e.tmp.path() + "/plain/sub");
  auto notDir = e.Do("check", Src("f"));
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(Has(notDir.error(), "Not a directory")) << notDir.error().Text();

  // An unlisted id fails before anything is made.
  ASSERT_TRUE(e.sdb->SetString(e.ctx, kRoot + "|u|Dir", e.tmp.path() + "/unlisted"));
  // The Dir key of "u" is set, so only its absence from the list of ids can stop the check.
  EXPECT_TRUE(commerr::Is(e.Do("check", Src("u")).error(), plugin_errors::ErrNoSuchID()));
  EXPECT_FALSE(fs::exists(e.tmp.path() + "/unlisted"));

  // An empty Dir probes the working directory.
  const fs::path cwd = fs::current_path();
  const std::string work = e.tmp.path() + "/work";
  fs::create_directory(work);
  fs::current_path(work);
  e.Add("w", "");
  auto inCwd = e.Do("check", Src("w"));
  // The working directory belongs to the whole process, so it is put back before the results are
  // examined and does not carry over into later tests.
  fs::current_path(cwd);
  EXPECT_TRUE(inCwd) << inCwd.error().Text();
  EXPECT_TRUE(fs::is_empty(work));
}

// A check on a live directory: every file in it, whatever its name, stays as
// it was, and a directory where a probe might once have been is no obstacle.
TEST(JsonUdbDo, CheckLeavesEveryExistingFileAlone) {
  Env e;
  const std::string dir = e.tmp.path() + "/live";
  e.Add("s", dir, kDoc);
  // The second name has the probe's own form, the source id, ".check." and six characters, so a
  // check that cleaned up by pattern would delete it.
  const std::map<std::string, std::string> files = {
      {"s.gob", "a file of the probe's old name"},
      {"s.check.AAAAAA", "a file shaped like a probe"},
      {"jsonUserDB_other.gob", "another source's document"},
  };
  for (const auto& [name, body] : files) std::ofstream(dir + "/" + name) << body;
  fs::create_directory(dir + "/s.gob.d");
  // Taken once the document, the extra files and the subdirectory are all in place, so it is the
  // full state the checks must leave behind.
  const Strings before = Names(dir);
  // Repeated so that a probe left by one run would show up as an extra name, and so that one run
  // cannot hinder the next.
  for (int i = 0; i < 3; ++i) {
    auto r = e.Do("check", Src("s"));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(Names(dir), before);
  // Equal names do not prove equal content, so the live document and the other files are read back
  // too.
  EXPECT_EQ(ReadFile(dir + "/jsonUserDB_s.gob"), kDoc);
  for (const auto& [name, body] : files) EXPECT_EQ(ReadFile(dir + "/" + name), body) << name;

  // Not even a directory of the old probe name stops it.
  e.Add("d", dir);
  // Source "d" shares the directory of "s", and this directory bears its id followed by ".gob".
  fs::create_directory(dir + "/d.gob");
  auto r = e.Do("check", Src("d"));
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::is_directory(dir + "/d.gob"));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::jsonfile::actions
