#include "plugins/modules/userdb/jsonfile/jsonfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::userdb::jsonfile {
namespace {

struct Env {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = orvo::testing::CtxWithValues(&cv, false);
  std::shared_ptr<orvo::testing::memsettings::MemSettings> sdb =
      std::make_shared<orvo::testing::memsettings::MemSettings>();
  JsonUserDB p;
  Env() { cv->Settings = sdb; }
};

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

  auto gs = e.p.GetSettings(e.ctx, "s");
  ASSERT_FALSE(gs);
  EXPECT_TRUE(Has(gs.error(), "no settings for this source id"));
  auto ds = e.p.DelSettings(e.ctx, "s");
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().Text(), "no such sourceID");

  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", "/d1"}, {"MasterUsersGroup", "M"}, {"Other", "x"}}));
  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"MasterUsersGroup", "M2"}}));
  EXPECT_EQ(*e.sdb->GetStringList(e.ctx, "plugins|1|jsonFileUserDB|SourceIDs"), std::vector<std::string>{"s"});
  auto rows = e.p.GetSettings(e.ctx, "s");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0][3], "");
  EXPECT_EQ((*rows)[1][3], "M2");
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
  auto unknown = e.p.Auth(e.ctx, "s", "a@x", "pw", false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Has(unknown.error(), "no db with this ID"));
  EXPECT_FALSE(e.p.UserQuotaMB(e.ctx, "s", "a@x"));

  ASSERT_TRUE(e.p.SetSettings(e.ctx, "s", {{"Dir", tmp.path()}, {"MasterUsersGroup", "M"}}));
  auto fresh = e.p.Auth(e.ctx, "s", "a@x", "pw", false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  const std::string path = tmp.path() + "/jsonUserDB_s.gob";
  ASSERT_TRUE(std::filesystem::exists(path));

  {
    std::ofstream out(path, std::ios::trunc);
    out << R"({"Users":[{"Uid":"u1","Email":"Ann@x.org","Password":")" << udb::Sha512Hex("pw")
        << R"(","AlternateEmails":["alt@x.org"],"Quota":-1},{"Uid":"u2","Email":"b@x.org","Quota":7}],)"
        << R"("Groups":[{"Gid":"g","Name":"M","MemberUsers":["u1"]}]})";
  }
  EXPECT_TRUE(*e.p.Auth(e.ctx, "s", "ann@x.org", "pw", true));
  EXPECT_FALSE(*e.p.Auth(e.ctx, "s", "ann@x.org", "pw ", false));
  EXPECT_EQ(*e.p.UserByEmail(e.ctx, "s", " ANN@x.org"), "Ann@x.org");
  auto alt = e.p.UserByEmail(e.ctx, "s", "alt@x.org");
  ASSERT_FALSE(alt);
  EXPECT_TRUE(Has(alt.error(), "no user with this email"));
  EXPECT_EQ(*e.p.NormalEmail(e.ctx, "s", "alt@x.org"), "");
  EXPECT_EQ(*e.p.ExpandAlias(e.ctx, "s", "alt@x.org"), std::vector<std::string>{"Ann@x.org"});
  EXPECT_TRUE(e.p.ExpandAlias(e.ctx, "s", "nobody@x.org")->empty());
  EXPECT_EQ(*e.p.UserQuotaMB(e.ctx, "s", "ann@x.org"), -1);
  EXPECT_EQ(*e.p.UserQuotaMB(e.ctx, "s", "b@x.org"), 7);
  EXPECT_EQ(*e.p.UserQuotaMB(e.ctx, "s", "nobody@x.org"), -1);

  for (const std::string page : {"", "nosuchpage"}) {
    auto w = e.p.Web(e.ctx, "s", page, {});
    ASSERT_FALSE(w);
    EXPECT_TRUE(Has(w.error(), "action not found"));
  }
  // Removing the source leaves its file.
  ASSERT_TRUE(e.p.DelSettings(e.ctx, "s"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orvo::plugins::modules::userdb::jsonfile
