/*
 * Exercises the JSON-file user database through its public methods, against an in-memory settings
 * store and files in temporary directories. A source has to be registered with SetSettings before
 * its database can be loaded, so the tests do that first and then write the source's file by hand,
 * which keeps the expected content independent of the plug-in's own writer. The cases cover the
 * settings, the typed lookups, the detection of changes between calls, the global address list and
 * the time a failed login takes. The timing test goes through the facade functions and so also
 * needs a plug-in pool and a provider.
 */
#include "plugins/modules/userdb/jsonfile/jsonfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <optional>

#include "plugins/actions/userdb/users.h"
#include "plugins/modules/userdb/jsonfile/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::modules::userdb::jsonfile {
namespace {

// The order of the members counts: the initializer of ctx takes the address of cv, and the
// constructor body then writes through cv, so cv must be declared first and be filled by
// CtxWithValues. sdb is kept beside cv so that a test can look at single keys or make a write
// fail.
struct Env {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<orvo::testing::memsettings::MemSettings> sdb =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  JsonUserDB p;
  Env() { cv->Settings = sdb; }
};

// A substring match, so that text put around a message on its way up does not matter.
bool Has(const Error& e, const std::string& text) { return e.Text().find(text) != std::string::npos; }

TEST(JsonUserDBPlugin, IdentityAndSettings) {
  Env e;
  EXPECT_EQ(*e.p.GetName(e.ctx), "jsonFileUserDB");
  EXPECT_EQ(*e.p.GetDesc(e.ctx), "JSON File User DB");
  EXPECT_EQ(*e.p.GetVersion(e.ctx), "1.0.1");
  EXPECT_EQ(*e.p.GetPType(e.ctx), 1);
  EXPECT_FALSE(e.p.IsShared(e.ctx));
  EXPECT_TRUE(e.p.WebExists(e.ctx));
  EXPECT_EQ(SdbPluginRoot(), "plugins|1|jsonFileUserDB");
  const orvotypes::ParamRows empty = {
      orvotypes::ParamRow{1, "Dir", "Directory path of user/group databases", ""},
      orvotypes::ParamRow{1, "MasterUsersGroup", "Group name of master users", ""}};
  EXPECT_EQ(*e.p.GetEmptySettings(e.ctx), empty);

  // Nothing is registered yet, so reading and deleting both fail instead of giving empty settings.
  auto gs = e.p.GetSettings(e.ctx, "s");
  ASSERT_FALSE(gs);
  EXPECT_TRUE(Has(gs.error(), "no settings for this source id"));
  auto ds = e.p.DelSettings(e.ctx, "s");
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().Text(), "no such sourceID");

  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", "/d1"}, {"MasterUsersGroup", "M"}, {"Other", "x"}}));
  // Dir is left out here and reads back as "" below: a save replaces the whole set and does not
  // merge with the one before. The id must still be listed once after two saves.
  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"MasterUsersGroup", "M2"}}));
  EXPECT_EQ(*e.sdb->GetStringList(e.ctx, "plugins|1|jsonFileUserDB|SourceIDs"), std::vector<std::string>{"s"});
  auto rows = e.p.GetSettings(e.ctx, "s");
  ASSERT_TRUE(rows);
  // Column 3 of a row is its value; the rows come in the order of GetEmptySettings, Dir first.
  EXPECT_EQ((*rows)[0][3], "");
  EXPECT_EQ((*rows)[1][3], "M2");
  // An option that is not one of the two known settings is dropped, not stored.
  EXPECT_FALSE(e.sdb->Peek("plugins|1|jsonFileUserDB|s|Other"));

  ASSERT_TRUE(e.p.DelSettings(e.ctx, "s"));
  EXPECT_TRUE(e.sdb->GetStringList(e.ctx, "plugins|1|jsonFileUserDB|SourceIDs")->empty());
  EXPECT_FALSE(e.sdb->Peek("plugins|1|jsonFileUserDB|s|Dir"));
  EXPECT_FALSE(e.sdb->Peek("plugins|1|jsonFileUserDB|s|MasterUsersGroup"));

  // A failing store write is passed on.
  e.sdb->FailWrite("plugins|1|jsonFileUserDB|t|Dir");
  EXPECT_FALSE(e.p.SetSettings(e.ctx, "t", {{"Dir", "/x"}}));
}

TEST(JsonUserDBPlugin, TypedMethods) {
  orvo::testing::TempDir tmp;
  Env e;
  // With no registered id the load fails before it has a path, so this is an error and not a plain
  // false.
  auto unknown = e.p.Auth(e.ctx, "s", "a@x", "pw", false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Has(unknown.error(), "no db with this ID"));
  EXPECT_FALSE(e.p.UserQuotaMB(e.ctx, "s", "a@x"));

  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", tmp.path()}, {"MasterUsersGroup", "M"}}));
  // The source has no file yet. The load makes an empty one, so the login is answered with false
  // and no error.
  auto fresh = e.p.Auth(e.ctx, "s", "a@x", "pw", false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  const std::string path = tmp.path() + "/jsonUserDB_s.gob";
  ASSERT_TRUE(std::filesystem::exists(path));

  {
    // Written past the plug-in, which has to notice it at the next call. The password is in the
    // plain SHA-512 hex form, and u2 has none at all.
    std::ofstream out(path, std::ios::trunc);
    out << R"({"Users":[{"Uid":"u1","Email":"Ann@x.org","Password":")" << udb::Sha512Hex("pw")
        << R"(","AlternateEmails":["alt@x.org"],"Quota":-1},{"Uid":"u2","Email":"b@x.org","Quota":7}],)"
        << R"("Groups":[{"Gid":"g","Name":"M","MemberUsers":["u1"]}]})";
  }
  // The address matches regardless of case, and u1 passes as master because group M, the
  // configured master group, lists its uid.
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s", "ann@x.org", "pw", true));
  // Only addresses are trimmed; a trailing blank in the password makes it a different password.
  EXPECT_FALSE(*e.p.Auth(e.ctx, "s", "ann@x.org", "pw ", false));
  EXPECT_EQ(*e.p.UserByEmail(e.ctx, "s", " ANN@x.org"), "Ann@x.org");
  // An alternate address does not identify a user here: UserByEmail fails and NormalEmail gives
  // "", while ExpandAlias below turns it into the primary address.
  auto alt = e.p.UserByEmail(e.ctx, "s", "alt@x.org");
  ASSERT_FALSE(alt);
  EXPECT_TRUE(Has(alt.error(), "no user with this email"));
  EXPECT_EQ(*e.p.NormalEmail(e.ctx, "s", "alt@x.org"), "");
  EXPECT_EQ(*e.p.ExpandAlias(e.ctx, "s", "alt@x.org"), std::vector<std::string>{"Ann@x.org"});
  EXPECT_TRUE(e.p.ExpandAlias(e.ctx, "s", "nobody@x.org")->empty());
  EXPECT_EQ(*e.p.UserQuotaMB(e.ctx, "s", "ann@x.org"), -1);
  EXPECT_EQ(*e.p.UserQuotaMB(e.ctx, "s", "b@x.org"), 7);
  // An unknown user gives the same -1 that is stored for Ann, so the quota alone does not show
  // whether a user exists.
  EXPECT_EQ(*e.p.UserQuotaMB(e.ctx, "s", "nobody@x.org"), -1);

  // The source loads at this point, so the error can only come from the action name.
  for (const std::string page : {"", "nosuchpage"}) {
    auto w = e.p.Web(e.ctx, "s", page, {});
    ASSERT_FALSE(w);
    EXPECT_TRUE(Has(w.error(), "action not found"));
  }
  // Removing the source leaves its file.
  ASSERT_TRUE(e.p.DelSettings(e.ctx, "s"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A document with one user: quota and password hash at fixed widths, so that
// two versions can have the same size.
std::string OneUserDoc(int quota, const std::string& password, const std::string& group = "M") {
  // The doubled braces are fmt's escape for single ones. The digest has 128 digits whatever the
  // password, but quota is not padded: sizes agree only for numbers of equal length, such as 1 and
  // 2.
  return fmt::format(R"({{"Users":[{{"Uid":"u1","Email":"a@x.org","Password":"{}","Quota":{}}}],)"
                     R"("Groups":[{{"Gid":"g","Name":"{}","MemberUsers":["u1"]}}]}})",
                     udb::Sha512Hex(password), quota, group);
}

// EXPECT is used because the ASSERT macros need a function returning void. After a failed stat the
// zeroed time is returned.
struct timespec MTime(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Sets access and modification time to the nanosecond. The change time cannot be set this way; the
// kernel moves it to the present.
void SetMTime(const std::string& path, struct timespec t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each case starts with version 1 loaded, changes the file or the settings without telling the
// plug-in, and expects version 2 from the very next call. The changes are picked so that a
// comparison of size and modification time alone would miss some of them.
TEST(JsonUserDBPlugin, ChangesMadeBehindThePluginAreSeenAtTheNextCall) {
  orvo::testing::TempDir tmp;
  Env e;
  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", tmp.path()}, {"MasterUsersGroup", "M"}}));
  const std::string path = tmp.path() + "/jsonUserDB_s.gob";
  const std::string v2 = OneUserDoc(2, "pw2");
  struct Case {
    const char* name;
    std::function<void(const struct timespec& old_mtime)> change;
    bool master;  // whether a@x.org is a master user afterwards
  };
  const std::vector<Case> cases = {
      {"in place, same size, mtime set back to the old one",
       [&](const struct timespec& old) {
         // Past the coarse file clock's tick, so that the change time moves.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         // The temporary stream is closed at the end of the statement. The bytes are therefore
         // written before SetMTime runs; a later flush would move the time again.
         std::ofstream(path, std::ios::trunc) << v2;
         SetMTime(path, old);
       },
       true},
      {"in place, same size, mtime one nanosecond on",
       [&](const struct timespec& old) {
         std::ofstream(path, std::ios::trunc) << v2;
         struct timespec t = old;
         // Carries into the seconds: 999999999 becomes 0 of the next second, as utimensat rejects
         // a nanosecond field of 1000000000.
         if (++t.tv_nsec == 1000000000) {
           t.tv_nsec = 0;
           ++t.tv_sec;
         }
         SetMTime(path, t);
       },
       true},
      {"renamed over, same size, same mtime",
       [&](const struct timespec& old) {
         // Size and modification time equal the old ones, but the file renamed into place has its
         // own inode.
         std::ofstream(path + ".new", std::ios::trunc) << v2;
         SetMTime(path + ".new", old);
         std::filesystem::rename(path + ".new", path);
       },
       true},
      {"master group setting changed, file untouched",
       [&](const struct timespec&) {
         std::ofstream(path, std::ios::trunc) << v2;
         // Loads version 2 under group M first, so that afterwards the setting is the only thing
         // that differs from the remembered document.
         ASSERT_TRUE(e.p.Auth(e.ctx, "s", "a@x.org", "pw2", true).value_or(false));
         ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", tmp.path()}, {"MasterUsersGroup", "Other"}}));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for every case, since a case may leave another master group behind.
    ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", tmp.path()}, {"MasterUsersGroup", "M"}}));
    const std::string v1 = OneUserDoc(1, "pw1");
    // With different sizes the size alone would give the change away and the cases would prove
    // nothing about times and inodes.
    ASSERT_EQ(v1.size(), v2.size());
    std::ofstream(path, std::ios::trunc) << v1;
    // These two calls make the plug-in hold version 1; without them there would be no stale copy
    // to detect. The fallback 0 differs from the expected 1, so an error fails the check too.
    ASSERT_EQ(e.p.UserQuotaMB(e.ctx, "s", "a@x.org").value_or(0), 1);
    ASSERT_TRUE(e.p.Auth(e.ctx, "s", "a@x.org", "pw1", true).value_or(false));
    c.change(MTime(path));
    EXPECT_EQ(e.p.UserQuotaMB(e.ctx, "s", "a@x.org").value_or(0), 2);
    EXPECT_FALSE(e.p.Auth(e.ctx, "s", "a@x.org", "pw1", false).value_or(true)) << "the old password is gone";
    EXPECT_TRUE(e.p.Auth(e.ctx, "s", "a@x.org", "pw2", false).value_or(false));
    // The fallback is the opposite of the expected answer, so that an error cannot pass for a
    // match.
    EXPECT_EQ(e.p.Auth(e.ctx, "s", "a@x.org", "pw2", true).value_or(!c.master), c.master);
  }
}

// shared@x.org is both a user's and a group's address; the nameless group
// has no address either.
const char* kGalDoc = R"({"Users":[
  {"Uid":"u1","Email":"Ann@X.org","DisplayName":"Ann","AlternateEmails":["ann.alt@x.org","a2@x.org"]},
  {"Uid":"u2","Email":"shared@x.org","DisplayName":"Shared user"}],
 "Groups":[
  {"Gid":"g1","Name":"Team","Email":"team@x.org","AlternateEmails":["team.alt@x.org"]},
  {"Gid":"g2","Name":"Shared group","Email":"shared@x.org"},
  {"Gid":"g3","Name":"","Email":""}],
 "Redirects":[{"Rid":"r1","Email":"fwd@x.org","Name":"Forward","Destinations":["out@y.org"]}]})";

// The part of an address list entry that the tests compare; Flat checks that the remaining fields
// are empty.
struct Gal {
  std::string name, email;
  std::vector<std::string> alt;
};

Gal Flat(const orvotypes::GALObjectInfo& g) {
  EXPECT_TRUE(g.Phone.empty() && g.Photo.empty() && g.Birthday.empty() && g.Address.empty() &&
              g.Organization.empty() && g.Role.empty());
  return {g.DisplayName, g.Email, g.AltEmails};
}

bool operator==(const Gal& a, const Gal& b) { return a.name == b.name && a.email == b.email && a.alt == b.alt; }

// Found by GoogleTest through the argument's namespace when a comparison fails. It prints only the
// number of alternate addresses.
void PrintTo(const Gal& g, std::ostream* os) { *os << "{" << g.name << ", " << g.email << ", " << g.alt.size() << "}"; }

TEST(JsonUserDBPlugin, GlobalAddressList) {
  orvo::testing::TempDir tmp;
  Env e;
  // Neither id is registered yet, so both calls must fail with the error for an unknown source,
  // whichever id is asked.
  for (const std::string id : {"s", "fresh"}) {
    auto one = e.p.GetGALObjectInfo(e.ctx, id, "ann@x.org");
    ASSERT_FALSE(one);
    EXPECT_TRUE(commerr::Is(one.error(), plugin_errors::ErrNoSuchID()));
    auto all = e.p.GetGALAllObjectsInfos(e.ctx, id);
    ASSERT_FALSE(all);
    EXPECT_TRUE(commerr::Is(all.error(), plugin_errors::ErrNoSuchID()));
  }
  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", tmp.path()}}));
  std::ofstream(tmp.path() + "/jsonUserDB_s.gob") << kGalDoc;
  // The provider's UseInGal flag is the facade's business: off, the plug-in answers all the same.
  const Context pctx = ctx_funcs::SetCtxParams(e.ctx, orvosettings::New(e.cv));
  ASSERT_TRUE(orvofuncs::SetUserDBProvider(
      pctx, {.Name = "p", .MailDomain = "x.org", .PluginName = kName, .PluginDesc = kDesc, .SourceID = "s", .UseInGal = false}));

  struct Case {
    std::string address;
    std::optional<Gal> want;  // none: "no user with this email"
  };
  const Case cases[] = {
      {"Ann@X.org", Gal{"Ann", "Ann@X.org", {"ann.alt@x.org", "a2@x.org"}}},
      {" ann@x.ORG\n", Gal{"Ann", "Ann@X.org", {"ann.alt@x.org", "a2@x.org"}}},  // stored form comes back
      {"SHARED@x.org", Gal{"Shared user", "shared@x.org", {}}},                   // the user wins over the group
      {"Team@x.org", Gal{"Team", "team@x.org", {}}},
      {"fwd@x.org", Gal{"Forward", "fwd@x.org", {}}},
      {"ann.alt@x.org", std::nullopt},  // alternate addresses do not count
      {"team.alt@x.org", std::nullopt},
      {"Team", std::nullopt},           // nor group names
      {"out@y.org", std::nullopt},
      {"", std::nullopt},               // blank: not the group without an address
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = e.p.GetGALObjectInfo(e.ctx, "s", c.address);
    if (!c.want) {
      ASSERT_FALSE(r) << "'" << c.address << "'";
      EXPECT_TRUE(commerr::Is(r.error(), plugin_errors::ErrNoSuchUserEmail())) << r.error().Text();
      // The error must carry a trace and still be recognized as the shared "no user" error.
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << r.error().Text();
    // The result holds a pointer, which has to be checked apart from the result before it is read.
    ASSERT_TRUE(*r);
    EXPECT_EQ(Flat(**r), *c.want) << c.address;
  }

  // Groups, then users without alternate addresses, then redirects; nothing filtered.
  auto all = e.p.GetGALAllObjectsInfos(e.ctx, "s");
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<Gal> got;
  for (const auto& g : *all) got.push_back(Flat(*g));
  const std::vector<Gal> want = {
      {"Team", "team@x.org", {}}, {"Shared group", "shared@x.org", {}}, {"", "", {}},
      {"Ann", "Ann@X.org", {}},   {"Shared user", "shared@x.org", {}},  {"Forward", "fwd@x.org", {}}};
  EXPECT_EQ(got, want);

  // A configured source without a file: the file is made and the list is empty.
  ASSERT_TRUE(e.p.SetSettings(e.ctx, "fresh", {{"Dir", tmp.path() + "/fresh"}}));
  auto empty = e.p.GetGALAllObjectsInfos(e.ctx, "fresh");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/fresh/jsonUserDB_fresh.gob"));
  EXPECT_TRUE(commerr::Is(e.p.GetGALObjectInfo(e.ctx, "fresh", "ann@x.org").error(),
                          plugin_errors::ErrNoSuchUserEmail()));

  // A document that does not decode fails both calls.
  std::ofstream(tmp.path() + "/fresh/jsonUserDB_fresh.gob", std::ios::trunc) << "[1,";
  // This file was loaded successfully just above; the failure shows that the earlier empty
  // document is not served for the changed file.
  EXPECT_FALSE(e.p.GetGALAllObjectsInfos(e.ctx, "fresh"));
  EXPECT_FALSE(e.p.GetGALObjectInfo(e.ctx, "fresh", "ann@x.org"));
}

// Through the user database facade, a login of an unknown user, or of a
// domain without a user database, costs the hash work of a wrong password
// of a known user: the answer time does not tell which users exist.
TEST(JsonUserDBPlugin, UnknownUsersCostTheHashWorkOfKnownOnes) {
  Env e;
  orvo::testing::TempDir tmp;
  auto plugin = std::make_shared<JsonUserDB>();
  auto pool = std::make_shared<types::PluginPool>();
  e.cv->Plugins = pool;
  ASSERT_TRUE(pool->Set(e.ctx, kName, orvotypes::kUserDB, plugin));
  ASSERT_TRUE(plugin->SetSettings(e.ctx, "s", {{"Dir", tmp.path()}}));
  auto hash = udb::HashPassword("right");
  ASSERT_TRUE(hash);
  std::ofstream(tmp.path() + "/jsonUserDB_s.gob")
      << R"({"Users":[{"Uid":"u1","Email":"ann@x.org","Password":")" << *hash << R"(","Quota":0}]})";
  const Context pctx = ctx_funcs::SetCtxParams(e.ctx, orvosettings::New(e.cv));
  ASSERT_TRUE(orvofuncs::SetUserDBProvider(
      pctx, {.Name = "p", .MailDomain = "x.org", .PluginName = kName, .PluginDesc = kDesc, .SourceID = "s"}));
  // A known user, an unknown user of the same domain, and a domain for which no provider is set.
  // The first is the yardstick for the other two.
  const std::vector<std::string> logins = {"ann@x.org", "nobody@x.org", "ann@y.org"};
  // The least time of each over interleaved rounds in turn: a slow moment
  // of the machine only adds to a sample, the hash work is in every one.
  std::vector<double> least(logins.size(), 1e18);
  for (size_t round = 0; round < 15; ++round)
    for (size_t k = 0; k < logins.size(); ++k) {
      // Moves the starting point by one each round: round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0,
      // so that a login does not keep the same place in the order.
      const size_t i = (round + k) % logins.size();
      const auto t0 = std::chrono::steady_clock::now();
      auto ok = plugins::actions::userdb::Auth(pctx, logins[i], "wrong", false);
      least[i] = std::min(least[i], std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      // An error counts as a refusal here; only a successful login is wrong.
      EXPECT_FALSE(ok.value_or(false)) << logins[i];
    }
  // A third leaves room for noise: if the known user takes 3000 us, the others must take more than
  // 1000 us, which an answer without the hash work would not reach.
  for (size_t i = 1; i < logins.size(); ++i)
    EXPECT_GT(least[i], least[0] / 3) << logins[i] << " answered in " << least[i] << " us, a known user in "
                                      << least[0] << " us";
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::jsonfile
