#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "qaxlibs/helpers/helpers.h"
#include "testing/memsettings/env.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::tools {
namespace {

using settings::Key;

// SHA-1 test vectors (FIPS 180-4 examples and the empty text); the letter
// case of an address makes another prefix.
TEST(Pgsql2Tools, PrefixIsTheSha1OfTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GetPrefix(text), want) << text.substr(0, 20);
  EXPECT_NE(GetPrefix("bob@example.org"), GetPrefix("Bob@example.org"));
}

struct Fixture {
  testing::memsettings::SettingsEnv env;
  const std::string& root = settings::SettingsRoot();
  std::string K(const std::string& name) const { return Key(root, "d.org", name); }
};

// An empty recovery name is replaced by the default once, and the form's
// recovery row shows it from then on; a stored name comes back in modified
// UTF-7 from GetRecoveryName and plain from GetDefDirs (which has no
// shared root). The domain list is not consulted.
TEST(Pgsql2Tools, RecoveryAndDefaultFolders) {
  Fixture f;
  auto name = GetRecoveryName(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "__RECOVERY__");
  EXPECT_EQ(*f.env.db->GetString(f.env.ctx, f.K("Recovery")), "__RECOVERY__");
  f.env.db->ClearOps();
  ASSERT_TRUE(GetRecoveryName(f.env.ctx, f.root, "d.org"));
  EXPECT_TRUE(f.env.db->WrittenKeys().empty());

  ASSERT_TRUE(f.env.db->StrListAppend(f.env.ctx, f.root + "|mailDomains", "d.org"));
  auto p = settings::GetParams(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(p);
  EXPECT_EQ(settings::FromParams(*p)[14][3], "__RECOVERY__");

  ASSERT_TRUE(f.env.db->SetString(f.env.ctx, f.K("Recovery"), "Восстановление & Co"));
  ASSERT_TRUE(f.env.db->SetString(f.env.ctx, f.K("Trash"), "Корзина"));
  auto utf7 = GetRecoveryName(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(utf7);
  EXPECT_EQ(*utf7, "&BBIEPgRBBEEEQgQwBD0EPgQyBDsENQQ9BDgENQ- &- Co");

  auto dirs = GetDefDirs(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(dirs) << dirs.error().Text();
  EXPECT_EQ(*dirs, (std::map<std::string, std::string>{{"Archive", ""},
                                                        {"Drafts", ""},
                                                        {"Junk", ""},
                                                        {"Sent", ""},
                                                        {"Trash", "Корзина"},
                                                        {"Recovery", "Восстановление & Co"}}));

  auto enabled = IsRecoveryEnabled(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
  ASSERT_TRUE(f.env.db->SetBool(f.env.ctx, f.K("RecoveryEnabled"), true));
  EXPECT_TRUE(*IsRecoveryEnabled(f.env.ctx, f.root, "d.org"));
}

// An empty shared root reads as "Общие папки" without being stored.
TEST(Pgsql2Tools, SharedRoot) {
  Fixture f;
  auto plain = GetSharedRoot(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "Общие папки");
  auto utf7 = GetUtf7SharedRoot(f.env.ctx, f.root, "d.org");
  ASSERT_TRUE(utf7);
  EXPECT_EQ(*utf7, "&BB4EMQRJBDgENQ- &BD8EMAQ,BDoEOA-");
  EXPECT_EQ(helpers::FromImap4Utf7(*utf7), "Общие папки");
  EXPECT_TRUE(f.env.db->WrittenKeys().empty());
  EXPECT_FALSE(f.env.db->Peek(f.K("SharedRoot")));

  ASSERT_TRUE(f.env.db->SetString(f.env.ctx, f.K("SharedRoot"), "Shared"));
  EXPECT_EQ(*GetSharedRoot(f.env.ctx, f.root, "d.org"), "Shared");
  EXPECT_EQ(*GetUtf7SharedRoot(f.env.ctx, f.root, "d.org"), "Shared");
}

// A failing read or write of the settings database is each function's error.
TEST(Pgsql2Tools, SettingsFailuresArePassedUp) {
  struct Case {
    const char* key;
    bool write;
    std::function<bool(Fixture&)> call;  // true when the call succeeded
  };
  const Case cases[] = {
      {"Junk", false, [](Fixture& f) { return bool(GetDefDirs(f.env.ctx, f.root, "d.org")); }},
      {"Recovery", false, [](Fixture& f) { return bool(GetDefDirs(f.env.ctx, f.root, "d.org")); }},
      {"Recovery", true, [](Fixture& f) { return bool(GetRecoveryName(f.env.ctx, f.root, "d.org")); }},
      {"RecoveryEnabled", false, [](Fixture& f) { return bool(IsRecoveryEnabled(f.env.ctx, f.root, "d.org")); }},
      {"SharedRoot", false, [](Fixture& f) { return bool(GetUtf7SharedRoot(f.env.ctx, f.root, "d.org")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.write ? " write" : " read"));
    Fixture f;
    if (c.write)
      f.env.db->FailWrite(f.K(c.key));
    else
      f.env.db->FailRead(f.K(c.key));
    EXPECT_FALSE(c.call(f));
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::tools
