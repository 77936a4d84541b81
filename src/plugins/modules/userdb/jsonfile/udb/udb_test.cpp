/*
 * Tests for the JSON-file user database: file handling first, then the in-memory queries. The file
 * tests register sources in an in-memory settings store through Source, give each a temporary
 * directory, and go through LoadJsonDB, LoadJsonDBShared and SaveDB against real files. The query
 * tests never touch the disk: they build a LoadedJson in Fixture, whose group loop, dangling ids
 * and clashing addresses supply the edge cases. Expected values depend on the exact fixture
 * entries and their positions, so a change there has to be followed through the case tables.
 */
#include "plugins/modules/userdb/jsonfile/udb/udb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::userdb::jsonfile::udb {
namespace {

namespace fs = std::filesystem;
// Settings prefix for the plugin; Source::Add appends the id list and the per-source keys to it
// with "|" separators, and the loads receive the same prefix.
const std::string kRoot = "plugins|1|jsonFileUserDB";

// Binary mode keeps the bytes as they are, which the exact text comparison needs. A file that
// can't be opened reads as an empty string.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites in place, so a test can plant any content, including text SaveDB would
// not produce.
void WriteFile(const std::string& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Permission bits only, without the file type. The zeroed struct makes a missing path give 0,
// which no expected mode here equals.
unsigned Mode(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Member order matters: the initializer of ctx receives the address of cv, so cv has to be
// constructed before it, and the constructor body then uses cv to attach the settings store.
struct Source {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<orvo::testing::memsettings::MemSettings> sdb =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  Source() { cv->Settings = sdb; }
  // Registers a source so that loads accept its id. An empty master leaves the source without a
  // master group. A failed ASSERT leaves only this helper, which must return void for the macro to
  // compile.
  void Add(const std::string& id, const std::string& dir, const std::string& master = "") {
    ASSERT_TRUE(sdb->StrListAppend(ctx, kRoot + "|SourceIDs", id));
    ASSERT_TRUE(sdb->SetString(ctx, kRoot + "|" + id + "|Dir", dir));
    ASSERT_TRUE(sdb->SetString(ctx, kRoot + "|" + id + "|MasterUsersGroup", master));
  }
};

TEST(JsonUdbFile, FirstLoadCreatesFileAndUnknownIdIsRefused) {
  orvo::testing::TempDir tmp;
  Source s;
  // Neither "a" nor "b" exists yet, so the load has to create both levels; the trailing slash
  // passed to Add must not show up as a double slash in Path.
  const std::string dir = tmp.path() + "/a/b";
  s.Add("s1", dir + "/");
  auto lj = LoadJsonDB(s.ctx, kRoot, "s1");
  ASSERT_TRUE(lj) << lj.error().Text();
  EXPECT_EQ(lj->Path, dir + "/jsonUserDB_s1.gob");
  // Top-level lists that were never filled are written as null, while empty lists inside a record
  // are written as [].
  EXPECT_EQ(ReadFile(lj->Path), "{\n\t\"Users\": null,\n\t\"Groups\": null,\n\t\"Redirects\": null\n}");
  EXPECT_EQ(Mode(lj->Path), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(tmp.path() + "/a"), 0700u);
  EXPECT_TRUE(lj->DB.Users.empty());

  // A file that exists for an unregistered id is still refused, untraced.
  WriteFile(dir + "/jsonUserDB_s2.gob", "{}");
  auto bad = LoadJsonDB(s.ctx, kRoot, "s2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Same(plugin_errors::ErrNoSuchID()));

  // A save resets the mode of an existing file and leaves no temporary files.
  ::chmod(lj->Path.c_str(), 0644);
  ASSERT_TRUE(lj->SaveDB(s.ctx));
  EXPECT_EQ(Mode(lj->Path), 0600u);
  // Two entries are expected: the saved s1 file and the s2 file planted above. A leftover
  // temporary file would make it three.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(JsonUdbFile, ExactEncodingAndTolerantDecoding) {
  JsonDB db;
  db.Users.push_back({"u1", "A<b>&c@x", "ff", "Ann", {}, -1});
  db.Groups.push_back({"g1", "G", "g@x", {"g2@x"}, {}, {"u1"}});
  db.Redirects.push_back({"r1", "r@x", {"d@y"}, "R"});
  const std::string want =
      "{\n\t\"Users\": [\n\t\t{\n\t\t\t\"Uid\": \"u1\",\n\t\t\t\"Email\": \"A\\u003cb\\u003e\\u0026c@x\",\n"
      "\t\t\t\"Password\": \"ff\",\n\t\t\t\"DisplayName\": \"Ann\",\n\t\t\t\"AlternateEmails\": [],\n"
      "\t\t\t\"Quota\": -1\n\t\t}\n\t],\n"
      "\t\"Groups\": [\n\t\t{\n\t\t\t\"Gid\": \"g1\",\n\t\t\t\"Name\": \"G\",\n\t\t\t\"Email\": \"g@x\",\n"
      "\t\t\t\"AlternateEmails\": [\n\t\t\t\t\"g2@x\"\n\t\t\t],\n\t\t\t\"MemberGroups\": [],\n"
      "\t\t\t\"MemberUsers\": [\n\t\t\t\t\"u1\"\n\t\t\t]\n\t\t}\n\t],\n"
      "\t\"Redirects\": [\n\t\t{\n\t\t\t\"Rid\": \"r1\",\n\t\t\t\"Email\": \"r@x\",\n"
      "\t\t\t\"Destinations\": [\n\t\t\t\t\"d@y\"\n\t\t\t],\n\t\t\t\"Name\": \"R\"\n\t\t}\n\t]\n}";
  EXPECT_EQ(structs::Encode(db), want);
  auto back = structs::Decode(want);
  ASSERT_EQ(back.Users.size(), 1u);
  EXPECT_EQ(back.Users[0].Email, "A<b>&c@x");
  EXPECT_EQ(back.Users[0].Quota, -1);
  EXPECT_EQ(back.Groups[0].MemberUsers, std::vector<std::string>{"u1"});
  EXPECT_EQ(back.Redirects[0].Destinations, std::vector<std::string>{"d@y"});

  // Keys in other case, unknown keys, nulls and trailing text.
  auto t = structs::Decode(
      R"({"users":[{"EMAIL":"e@x","uid":"u","Junk":1,"AlternateEmails":null,"Quota":5}],"Groups":null} trailing)");
  ASSERT_EQ(t.Users.size(), 1u);
  EXPECT_EQ(t.Users[0].Email, "e@x");
  EXPECT_EQ(t.Users[0].Uid, "u");
  EXPECT_EQ(t.Users[0].Quota, 5);
  EXPECT_TRUE(t.Groups.empty());
  // A bare null is a valid, empty document, but empty text is an error and throws.
  EXPECT_TRUE(structs::Decode("null").Users.empty());
  EXPECT_THROW(structs::Decode(""), std::exception);
}

TEST(JsonUdbFile, LoadAndSaveErrorsAreReported) {
  orvo::testing::TempDir tmp;
  Source s;
  // Undecodable and empty files.
  s.Add("bad", tmp.path());
  // Three ways to be undecodable: no text at all, a number where a list belongs, and a list cut
  // off in the middle. An existing empty file is thus an error and is not treated like a missing
  // one.
  for (const char* text : {"", "{\"Users\": 7}", "{\"Users\": ["}) {
    WriteFile(tmp.path() + "/jsonUserDB_bad.gob", text);
    EXPECT_FALSE(LoadJsonDB(s.ctx, kRoot, "bad")) << text;
  }
  // A directory in the file's place, and a Dir below a regular file.
  s.Add("d", tmp.path());
  fs::create_directory(tmp.path() + "/jsonUserDB_d.gob");
  // Filled by hand because a load could not deliver a document for this path; SaveDB is given just
  // the ID and Path.
  LoadedJson lj;
  lj.ID = "d";
  lj.Path = tmp.path() + "/jsonUserDB_d.gob";
  auto st = lj.SaveDB(s.ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("is a directory"), std::string::npos);
  WriteFile(tmp.path() + "/plain", "x");
  // "plain" is a regular file, so the directory "plain/sub" can't be created and the load has to
  // report that.
  s.Add("f", tmp.path() + "/plain/sub");
  EXPECT_FALSE(LoadJsonDB(s.ctx, kRoot, "f"));
}

TEST(JsonUdbFile, DocumentIsParsedOncePerFileVersionAndSavesReplaceIt) {
  orvo::testing::TempDir tmp;
  Source s;
  s.Add("p", tmp.path());
  auto first = LoadJsonDBShared(s.ctx, kRoot, "p");
  ASSERT_TRUE(first) << first.error().Text();
  auto again = LoadJsonDBShared(s.ctx, kRoot, "p");
  ASSERT_TRUE(again);
  // Comparing addresses, not contents, proves that the parsed document was reused.
  EXPECT_EQ(first->get(), again->get()) << "an unchanged file is not read again";

  // A save through a private copy: the next loads serve the saved document
  // and the one handed out before stays as it was.
  auto lj = LoadJsonDB(s.ctx, kRoot, "p");
  ASSERT_TRUE(lj);
  lj->DB.Users.push_back({"u", "e@x", "", "", {}, 9});
  ASSERT_TRUE(lj->SaveDB(s.ctx));
  auto saved = LoadJsonDBShared(s.ctx, kRoot, "p");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->get(), first->get());
  EXPECT_EQ((*saved)->UserQuotaMB("e@x"), 9);
  // The earlier shared pointer keeps its own document alive, so a reader that holds it sees no
  // change halfway through its work.
  EXPECT_TRUE((*first)->DB.Users.empty());
  auto after = LoadJsonDBShared(s.ctx, kRoot, "p");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->get(), saved->get());
}

TEST(JsonUdbFile, ConcurrentSavesNeverShowPartialFile) {
  orvo::testing::TempDir tmp;
  Source s;
  s.Add("c", tmp.path());
  auto lj = LoadJsonDB(s.ctx, kRoot, "c");
  ASSERT_TRUE(lj);
  // The file on disk still has no users, and each save writes 200. A reader may therefore see 0 or
  // 200; another count or a failed load means it met a half-written file.
  for (int i = 0; i < 200; ++i) lj->DB.Users.push_back({"u" + std::to_string(i), "e@x", "", "", {}, 0});
  std::atomic<bool> stop = false;
  // Until the join only this thread touches lj; the main thread works on its own loaded copies, so
  // the two meet only through the file.
  std::thread w([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(lj->SaveDB(s.ctx));
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    auto r = LoadJsonDB(s.ctx, kRoot, "c");
    if (!r || (r->DB.Users.size() != 0 && r->DB.Users.size() != 200)) ++bad;
  }
  w.join();
  EXPECT_EQ(bad, 0);
}

TEST(JsonUdbFile, SourceLockSpansLoadToSaveAndEmptyDirIsWorkingDir) {
  orvo::testing::TempDir tmp;
  Source s;
  s.Add("l", tmp.path());
  s.Add("other", tmp.path());
  // The holder may save under its own lock; another task's save of the same
  // source waits, a save of another source does not.
  jsonDBLock("l");
  auto lj = LoadJsonDB(s.ctx, kRoot, "l");
  ASSERT_TRUE(lj);
  std::atomic<bool> saved = false;
  std::thread t([&] {
    auto mine = LoadJsonDB(s.ctx, kRoot, "l");
    ASSERT_TRUE(mine);
    ASSERT_TRUE(mine->SaveDB(s.ctx));
    saved = true;
  });
  ASSERT_TRUE(LoadJsonDB(s.ctx, kRoot, "other"));
  // Gives the other thread time to reach its save, so that the check below can show it waiting for
  // the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(saved);
  lj->DB.Users.push_back({"u", "e@x", "", "", {}, 0});
  ASSERT_TRUE(lj->SaveDB(s.ctx));
  jsonDBUnlock("l");
  t.join();
  EXPECT_TRUE(saved);
  jsonDBUnlock("never-locked");  // no lock: nothing happens

  // The working directory is process-wide, so it is put back before the assertions: a failing
  // ASSERT would otherwise leave later tests running inside the temporary directory. Path is
  // relative here, hence the check through the absolute name.
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  s.Add("w", "");
  auto w = LoadJsonDB(s.ctx, kRoot, "w");
  fs::current_path(cwd);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Path, "jsonUserDB_w.gob");
  EXPECT_TRUE(fs::exists(tmp.path() + "/jsonUserDB_w.gob"));
}

// Shared data for the query tests. Groups A and B contain each other and Masters contains B; gNone
// and uNone refer to nothing. The address of u3 is stored with a trailing space, u4 has no
// password, and redirect r3 uses the address of group A.
LoadedJson Fixture() {
  LoadedJson lj;
  lj.Params.MasterUsersGroup = "Masters";
  lj.DB.Users = {
      {"u1", "Ann@X.org", Sha512Hex("pw1"), "Ann", {"ann.alt@x.org"}, 100},
      {"u2", "bob@x.org", Sha512Hex("pw2"), "Bob", {}, -1},
      {"u3", "trail@x.org ", Sha512Hex("pw3"), "", {}, 0},
      {"u4", "carl@x.org", "", "", {}, 0},
      {"u5", "ÄRGER@x.org", Sha512Hex("pw5"), "", {}, 0},
  };
  lj.DB.Groups = {
      {"gA", "A", "a@x.org", {"a.alt@x.org"}, {"gB", "gNone"}, {"u1"}},
      {"gB", "B", "b@x.org", {}, {"gA"}, {"u2", "uNone"}},
      {"gM", "Masters", "m@x.org", {}, {"gB"}, {}},
  };
  lj.DB.Redirects = {
      {"r1", "red@x.org", {"B@x.org", "ext@y.org", "red2@x.org"}, "R"},
      {"r2", "red2@x.org", {"z@y.org"}, "R2"},
      {"r3", "a@x.org", {"only@y.org"}, "clash"},
  };
  return lj;
}

// Lets results be compared without regard to order; duplicates still count, because the lists are
// not made unique.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(JsonUdbQueries, Lookups) {
  auto lj = Fixture();
  struct Case {
    std::string asked, wantEmail;
  } cases[] = {
      {"  ann@x.ORG\t", "Ann@X.org"}, {"trail@x.org", ""}, {"ärger@X.org", "ÄRGER@x.org"},
      {"ann.alt@x.org", ""},           {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lj.NormalizeEmail(c.asked), c.wantEmail) << c.asked;
  }
  EXPECT_EQ(lj.UserQuotaMB("ANN@x.org"), 100);
  EXPECT_EQ(lj.UserQuotaMB("bob@x.org"), -1);
  // An unknown user gives -1, the same value as the quota stored for Bob, so callers can't tell
  // the two apart by it.
  EXPECT_EQ(lj.UserQuotaMB("nobody@x.org"), -1);
  EXPECT_EQ(lj.GroupByName(" masters ")->Gid, "gM");
  EXPECT_EQ(lj.GroupByAlternate("A.ALT@x.org")->Gid, "gA");
  EXPECT_EQ(lj.UserIdxByUid("u2"), 1);
  // Ids are compared exactly, unlike names and addresses.
  EXPECT_EQ(lj.UserIdxByUid("U2"), -1);
  EXPECT_EQ(lj.RedirectIdxByRid("r3"), 2);
  // Nested loop A <-> B: membership answers and ends; UserGroups lists each once.
  EXPECT_TRUE(lj.IsMemeberOfGroup("u1", "B"));
  EXPECT_TRUE(lj.IsMemeberOfGroup("u2", "A"));
  EXPECT_FALSE(lj.IsMemeberOfGroup("u4", "A"));
  // Direct groups come first, then the groups that contain them: Bob is in B, and B is contained
  // in A and Masters. Ann starts at A, which leads to B and from there to Masters.
  EXPECT_EQ(lj.UserGroups("bob@x.org"), (std::vector<std::string>{"B", "A", "Masters"}));
  EXPECT_EQ(lj.UserGroups("ann@x.org"), (std::vector<std::string>{"A", "B", "Masters"}));
  EXPECT_TRUE(lj.UserGroups("nobody@x.org").empty());
}

TEST(JsonUdbQueries, CheckAuth) {
  auto lj = Fixture();
  auto crypted = HashPassword("s3cret");
  ASSERT_TRUE(crypted);
  ASSERT_EQ(crypted->rfind("$6$", 0), 0u);
  EXPECT_NE(*crypted, *HashPassword("s3cret"));  // salted
  // Index 3 is Carl, whose password is empty in the fixture; this makes him the user with the new
  // digest form.
  lj.DB.Users[3].Password = *crypted;
  std::string upper = Sha512Hex("pw2");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string user, pw;
    bool master, want;
    std::string group = "Masters";
  } cases[] = {
      {"ann@x.org", "pw1", false, true},
      {" ANN@x.org ", "pw1", false, true},
      {"ann@x.org", "pw1 ", false, false},
      {"ann@x.org", "pw2", false, false},
      {"ann.alt@x.org", "pw1", false, false},
      {"nobody@x.org", "", false, false},
      {"carl@x.org", "s3cret", false, true},
      {"carl@x.org", "s3cret!", false, false},
      {"carl@x.org", "", false, false},
      {"ann@x.org", "pw1", true, true},       // A is in B, B is in Masters
      {"bob@x.org", "pw2", true, true},
      {"ärger@x.org", "pw5", true, false},    // in no group
      {"ann@x.org", "pw1", true, false, ""},
      {"ann@x.org", "pw1", false, true, ""},
      {"ann@x.org", "pw1", true, false, "nope"},
  };
  // With master set, a correct password is not enough: the user must also reach the configured
  // group, directly or through nested groups. An empty or unknown group name therefore refuses
  // master logins, while ordinary logins ignore it.
  for (const auto& c : cases) {
    lj.Params.MasterUsersGroup = c.group;
    EXPECT_EQ(lj.CheckAuth(c.user, c.pw, c.master), c.want) << c.user << " " << c.pw << " " << c.master;
  }
  // Old digests are compared as text in lower-case hex, so the same digest in upper case does not
  // match.
  lj.DB.Users[1].Password = upper;
  EXPECT_FALSE(lj.CheckAuth("bob@x.org", "pw2", false));
}

TEST(JsonUdbQueries, ExpandAlias) {
  auto lj = Fixture();
  struct Case {
    std::string alias;
    std::vector<std::string> want;
  } cases[] = {
      // Group B expands through the loop to both members; red2 is not followed.
      {"red@x.org", {"Ann@X.org", "bob@x.org", "ext@y.org", "red2@x.org"}},
      // a@x.org is a group address and a redirect address at once.
      {" A@x.org", {"Ann@X.org", "bob@x.org", "only@y.org"}},
      {"ann.alt@x.org", {"Ann@X.org"}},
      {"ann@x.org", {}},
      {"a.alt@x.org", {}},
      {"Masters", {}},
      {"nobody@x.org", {}},
  };
  // Only group addresses, redirect addresses and alternate user addresses expand. A user's main
  // address, a group's alternate address and a group name give an empty list.
  for (const auto& c : cases) EXPECT_EQ(Sorted(lj.ExpandAlias(c.alias)), Sorted(c.want)) << c.alias;

  // A chain deeper than the limit ends with what was collected.
  LoadedJson deep;
  // Each group holds one user and the next group, so every level followed adds one address. With a
  // limit of 16, g0 to g15 contribute m0 to m15 and the remaining groups are left out.
  for (int i = 0; i < 40; ++i) {
    deep.DB.Users.push_back({"u" + std::to_string(i), "m" + std::to_string(i) + "@x", "", "", {}, 0});
    deep.DB.Groups.push_back({"g" + std::to_string(i), "", "g" + std::to_string(i) + "@x",
                              {}, {"g" + std::to_string(i + 1)}, {"u" + std::to_string(i)}});
  }
  EXPECT_EQ(deep.ExpandAlias("g0@x").size(), static_cast<size_t>(kMaxExpandDepth));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::jsonfile::udb
