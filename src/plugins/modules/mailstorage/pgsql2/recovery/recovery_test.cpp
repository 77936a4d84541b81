// Tests of the recovery-folder actions over the plug-in: the domain's switch
// and folder name, and the per-mailbox hide flag.
#include "plugins/modules/mailstorage/pgsql2/recovery/recovery.h"

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/actions/admin_testenv.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {
namespace {

namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::Txt;
using testutil::AdminEnv;

class Recovery : public boxes::test::BoxSuite {};

struct RecoveryEnv : AdminEnv {
  using AdminEnv::AdminEnv;
  std::string Key(const std::string& dom, const char* name) { return db->SettingsRoot() + "|" + dom + "|" + name; }
  Result<std::any> Hide(const std::string& dom, const std::string& user) {
    return DoIn(dom, "recovery_get_hide", {{"user", user}});
  }
  Status SetHide(const std::string& dom, const std::string& user, bool hide) {
    auto r = DoIn(dom, "recovery_set_hide", {{"user", user}, {"hide", hide}});
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
  std::vector<std::string> Folders(const std::string& dom, const std::string& lp) {
    auto f = plugin->GetInbox(ctx, dom, lp);
    EXPECT_TRUE(f) << Txt(f.error());
    if (!f) return {};
    return (*f)->ListFolders(ctx).value_or(std::vector<std::string>{});
  }
};

// An empty name setting answers "__RECOVERY__" and stores it; the switch is
// the domain's setting.
TEST_F(Recovery, NameAndSwitch) {
  RecoveryEnv env(db());
  const std::string dom = env.NewDomain();
  EXPECT_EQ(env.settingsDb->GetString(env.ctx, env.Key(dom, "Recovery")).value_or("?"), "");
  EXPECT_EQ(env.Get<std::string>(dom, "recovery_get_name"), "__RECOVERY__");
  EXPECT_EQ(env.settingsDb->GetString(env.ctx, env.Key(dom, "Recovery")).value_or("?"), "__RECOVERY__");
  EXPECT_FALSE(env.Get<bool>(dom, "recovery_is_enabled"));
  ASSERT_TRUE(env.settingsDb->SetBool(env.ctx, env.Key(dom, "RecoveryEnabled"), true));
  EXPECT_TRUE(env.Get<bool>(dom, "recovery_is_enabled"));
  EXPECT_TRUE(ms::IsRecoveryEnabled(env.ctx, dom));
  // A failing settings read is the action's error.
  env.settingsDb->FailRead(env.Key(dom, "Recovery"));
  EXPECT_FALSE(env.DoIn(dom, "recovery_get_name"));
  EXPECT_FALSE(env.Hide(dom, "x@" + dom));
}

// A new mailbox's folder is hidden; showing it lists it (in a domain that
// keeps recovery copies), for that mailbox only. The user is the registered
// address exactly.
TEST_F(Recovery, HideFlagPerMailbox) {
  RecoveryEnv env(db());
  const std::string dom = env.NewDomain(), a = env.NewUser(), b = env.NewUser();
  ASSERT_TRUE(env.settingsDb->SetBool(env.ctx, env.Key(dom, "RecoveryEnabled"), true));
  env.Open(dom, a);
  env.Open(dom, b);
  const std::string ea = a + "@" + dom, eb = b + "@" + dom;
  auto hidden = env.Hide(dom, ea);
  ASSERT_TRUE(hidden) << Txt(hidden.error());
  EXPECT_TRUE(std::any_cast<bool>(*hidden));
  EXPECT_FALSE(helpers::StringSliceContains(env.Folders(dom, a), "__RECOVERY__"));

  ASSERT_TRUE(env.SetHide(dom, ea, false));
  EXPECT_FALSE(std::any_cast<bool>(*env.Hide(dom, ea)));
  EXPECT_FALSE(ms::GetRecoveryHide(env.ctx, dom, ea).value_or(true));
  EXPECT_TRUE(helpers::StringSliceContains(env.Folders(dom, a), "__RECOVERY__"));
  EXPECT_TRUE(std::any_cast<bool>(*env.Hide(dom, eb)));
  EXPECT_FALSE(helpers::StringSliceContains(env.Folders(dom, b), "__RECOVERY__"));
  ASSERT_TRUE(ms::SetRecoveryHide(env.ctx, dom, ea, true));
  EXPECT_TRUE(std::any_cast<bool>(*env.Hide(dom, ea)));

  for (const std::string& who : {boxes::test::Upper(ea), env.NewUser() + "@" + dom}) {
    auto r = env.Hide(dom, who);
    ASSERT_FALSE(r) << who;
    EXPECT_TRUE(commerr::Is(r.error(), util::pg::ErrNoRows())) << Txt(r.error());
    EXPECT_FALSE(env.SetHide(dom, who, false)) << who;
  }
}

// A configured name outside ASCII is answered in modified UTF-7 and the hide
// actions find the folder under it; a mailbox without a folder of the
// current name cannot answer, and setting its flag changes nothing.
TEST_F(Recovery, ConfiguredNameAndMissingFolder) {
  RecoveryEnv env(db());
  const std::string dom = env.NewDomain(), lp = env.NewUser(), email = lp + "@" + dom;
  ASSERT_TRUE(env.settingsDb->SetBool(env.ctx, env.Key(dom, "RecoveryEnabled"), true));
  ASSERT_TRUE(env.settingsDb->SetString(env.ctx, env.Key(dom, "Recovery"), "Восстановление"));
  const std::string utf7 = helpers::ToImap4Utf7("Восстановление");
  EXPECT_EQ(env.Get<std::string>(dom, "recovery_get_name"), utf7);
  env.Open(dom, lp);
  ASSERT_TRUE(env.SetHide(dom, email, false));
  EXPECT_TRUE(helpers::StringSliceContains(env.Folders(dom, lp), utf7));

  ASSERT_TRUE(env.settingsDb->SetString(env.ctx, env.Key(dom, "Recovery"), "Другая"));
  auto r = env.Hide(dom, email);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), util::pg::ErrNoRows())) << Txt(r.error());
  EXPECT_TRUE(env.SetHide(dom, email, true));
  ASSERT_TRUE(env.settingsDb->SetString(env.ctx, env.Key(dom, "Recovery"), "Восстановление"));
  EXPECT_FALSE(std::any_cast<bool>(*env.Hide(dom, email)));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2
