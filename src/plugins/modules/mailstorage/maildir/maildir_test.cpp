/*
 * Tests the plug-in first by direct calls over in-memory settings, then through the mail storage
 * facade over a SQLite settings store. Each test builds its own Fixture, whose temporary directory
 * holds the mail tree, and saves a domain before asking about it. The expected values go back to
 * the one settings form that Form builds.
 */
#include "plugins/modules/mailstorage/maildir/maildir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::modules::mailstorage::maildir {
namespace {

namespace fs = std::filesystem;
namespace facade = orvo::plugins::actions::mailstorage;

// Drops the trace from the error first, so that the tests can compare whole messages such as
// "unknown domain".
std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// A complete form of ten settings, as many as GetEmptySettings has rows. The three numbers differ
// (300, 20, 85), so a getter that reads the wrong key shows up.
orvotypes::FormParams Form(const std::string& root, const std::string& smartHost) {
  return {{"MailDirRoot", root},
          {"dfArchive", "Archive"},
          {"dfDrafts", "Drafts"},
          {"dfJunk", "Junk"},
          {"dfSent", "Sent"},
          {"dfTrash", "Trash"},
          {"smart_host", smartHost},
          {"DefaultUserQuota", "300"},
          {"TrashAdditionalQuota", "20"},
          {"QuotaNotifyThreshold", "85"}};
}

// Member order matters: the initializer of ctx fills cv, and mail is built from tmp, so cv and tmp
// must be declared before them. The mail path is only named here, not created.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  testing::TempDir tmp;
  std::string mail = tmp.path() + "/mail";
  std::shared_ptr<MaildirStorage> plugin = std::make_shared<MaildirStorage>();

  Fixture() {
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  }
};

TEST(MaildirStorage, Identity) {
  Fixture f;
  MaildirStorage& p = *f.plugin;
  EXPECT_EQ(*p.GetName(f.ctx), "maildirStorage");
  EXPECT_EQ(*p.GetDesc(f.ctx), "Maildir mail storage");
  EXPECT_EQ(*p.GetVersion(f.ctx), "1.0.0");
  EXPECT_EQ(*p.GetPType(f.ctx), 2);
  EXPECT_FALSE(p.IsShared(f.ctx));
  EXPECT_TRUE(p.WebExists(f.ctx));
  EXPECT_TRUE(p.Init(f.ctx));
  auto rows = p.GetEmptySettings(f.ctx);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 10u);
}

// The typed operations need a listed domain, in its stored (lower-case) spelling.
TEST(MaildirStorage, TypedOperations) {
  Fixture f;
  MaildirStorage& p = *f.plugin;
  // Saved as "D.org" but found as "d.org" below: saving lower-cases the name, while the getters
  // take it as given.
  ASSERT_TRUE(p.SetSettings(f.ctx, "D.org", Form(f.mail, "u:pw@relay.example:587")));

  auto rows = p.GetSettings(f.ctx, "d.org");
  ASSERT_TRUE(rows) << Txt(rows.error());
  EXPECT_EQ((*rows)[6][3], "u@relay.example:587");
  EXPECT_EQ((*rows)[9][3], 85);

  EXPECT_EQ(*p.GetDefaultQuota(f.ctx, "d.org"), 300);
  EXPECT_EQ(*p.GetTrashAdditionalQuota(f.ctx, "d.org"), 20);
  auto sh = p.GetSmartHost(f.ctx, "d.org");
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->Host, "relay.example");
  EXPECT_EQ((*sh)->Port, 587);
  EXPECT_EQ((*sh)->User, "u");
  EXPECT_EQ((*sh)->Pass, "pw");

  for (const std::string dom : {"D.org", "x.org"}) {
    SCOPED_TRACE(dom);
    auto q = p.GetDefaultQuota(f.ctx, dom);
    ASSERT_FALSE(q);
    EXPECT_EQ(Txt(q.error()), "unknown domain");
    EXPECT_EQ(Txt(p.GetTrashAdditionalQuota(f.ctx, dom).error()), "unknown domain");
    EXPECT_EQ(Txt(p.GetSmartHost(f.ctx, dom).error()), "unknown domain");
    EXPECT_EQ(Txt(p.GetSettings(f.ctx, dom).error()), "unknown domain");
    EXPECT_EQ(Txt(p.GetInbox(f.ctx, dom, "bob").error()), "unknown mail domain " + dom);
  }
  // The domain stays listed and only this one key fails to read, so the error must come from the
  // read itself and not turn into a quota of 0.
  f.db->FailRead(actions::SettingsRoot() + "|d.org|DefaultUserQuota");
  EXPECT_FALSE(p.GetDefaultQuota(f.ctx, "d.org"));

  // Saving the same domain again replaces its settings. With an empty smart host the query still
  // succeeds but holds a null pointer, so callers have to test both the result and the pointer.
  ASSERT_TRUE(p.SetSettings(f.ctx, "d.org", Form(f.mail, "")));
  sh = p.GetSmartHost(f.ctx, "d.org");
  ASSERT_TRUE(sh);
  EXPECT_FALSE(*sh);

  auto n = p.GetMboxCount(f.ctx, "d.org");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  ASSERT_TRUE(p.DelSettings(f.ctx, "d.org"));
  // The first deletion took the domain off the list, so repeating it is an error, not a silent
  // success.
  EXPECT_EQ(Txt(p.DelSettings(f.ctx, "d.org").error()), "no such mail domain");
}

TEST(MaildirStorage, GetInbox) {
  Fixture f;
  MaildirStorage& p = *f.plugin;
  ASSERT_TRUE(p.SetSettings(f.ctx, "d.org", Form(f.mail, "")));
  auto in = p.GetInbox(f.ctx, "d.org", "Bob");
  ASSERT_TRUE(in) << Txt(in.error());
  // The local part keeps its capital letter in the path. Opening the inbox is what makes the
  // directories checked below, including the default folders, and raises the mailbox count from 0
  // to 1.
  std::string inbox = f.mail + "/d.org/Bob/.maildir";
  EXPECT_EQ((*in)->GetName(f.ctx), "INBOX");
  for (const char* d : {"cur", "new", "tmp", ".Archive/cur", ".Drafts/cur", ".Junk/cur", ".Sent/cur", ".Trash/cur"})
    EXPECT_TRUE(fs::is_directory(inbox + "/" + d)) << d;
  EXPECT_TRUE((*in)->Close(f.ctx));
  EXPECT_EQ(*p.GetMboxCount(f.ctx, "d.org"), 1u);

  // Local parts that would climb out of the domain's directory, add a level, be empty or carry a
  // line break. They must fail without leaving anything on disk: the count stays 1 and no
  // directory "a" appears.
  for (const std::string lp : {"..", "a/b", "", "x\ny"}) {
    SCOPED_TRACE(lp);
    EXPECT_FALSE(p.GetInbox(f.ctx, "d.org", lp));
  }
  EXPECT_EQ(*p.GetMboxCount(f.ctx, "d.org"), 1u);
  EXPECT_FALSE(fs::exists(f.mail + "/d.org/a"));

  // A save that failed before the inbox format was written still opens the
  // inbox at the default place.
  ASSERT_TRUE(f.db->Del(f.ctx, actions::SettingsRoot() + "|d.org|MaildirInboxPath"));
  in = p.GetInbox(f.ctx, "d.org", "carol");
  ASSERT_TRUE(in) << Txt(in.error());
  EXPECT_TRUE(fs::is_directory(f.mail + "/d.org/carol/.maildir/cur"));
  EXPECT_TRUE((*in)->Close(f.ctx));
}

// The mail-storage facade over the real plug-in filed in a plug-in registry,
// with the settings in a real SQLite settings store.
TEST(MaildirStorage, ThroughTheFacade) {
  Fixture f;
  auto store = std::make_shared<settingsdb::sqlite::SqliteSettingsDb>();
  ASSERT_TRUE(store->Open(f.ctx, {{"DatabaseDir", f.tmp.path()}}));
  // Takes the place of the in-memory settings, so what follows reads and writes the database file
  // in the temporary directory.
  f.cv->Settings = store;
  auto pool = std::make_shared<types::PluginPool>();
  ASSERT_TRUE(pool->Set(f.ctx, "maildirStorage", orvotypes::kMailstorage, f.plugin));
  f.cv->Plugins = pool;
  ASSERT_TRUE(facade::CreateStorage(f.ctx, "D.org", "maildirStorage", Form(f.mail, "u:pw@relay.example:587")));

  auto folders = facade::GetSystemFolders(f.ctx, "d.org");
  ASSERT_TRUE(folders) << Txt(folders.error());
  EXPECT_EQ(folders->size(), 6u);
  EXPECT_EQ(*facade::GetQuotaThreshold(f.ctx, "bob@d.org"), 85);
  EXPECT_EQ(*facade::GetDefaultQuota(f.ctx, "bob@d.org"), 300);
  EXPECT_EQ(*facade::GetTrashAdditionalQuota(f.ctx, "bob@d.org"), 20);
  auto sh = facade::GetSmartHost(f.ctx, "d.org");
  ASSERT_TRUE(sh && *sh) << (sh ? "" : Txt(sh.error()));
  EXPECT_EQ((*sh)->Pass, "pw");
  auto conf = facade::GetConfig(f.ctx, "d.org");
  ASSERT_TRUE(conf);
  // The pointer form of any_cast gives null on a type mismatch, so a wrong type fails the
  // assertion below instead of throwing.
  auto* params = std::any_cast<std::shared_ptr<actions::MaildirParams>>(&*conf);
  ASSERT_TRUE(params && *params && (*params)->SmartHost);
  // The configuration comes with the password blanked, although GetSmartHost above hands it out
  // for the same domain.
  EXPECT_EQ((*params)->SmartHost->Pass, "");
  EXPECT_FALSE(facade::IsRecoveryEnabled(f.ctx, "d.org"));

  ASSERT_TRUE(facade::IncDailySentMsgCount(f.ctx, "d.org", "Bob@d.org", 2, 1));
  EXPECT_EQ(facade::GetInternalDailySentMsgCount(f.ctx, "d.org", "bob@d.org"), 2);
  EXPECT_EQ(facade::GetExternalDailySentMsgCount(f.ctx, "d.org", "bob@d.org"), 1);
  ASSERT_TRUE(facade::ResetDailySentMsgCount(f.ctx, "d.org"));
  EXPECT_EQ(facade::GetInternalDailySentMsgCount(f.ctx, "d.org", "bob@d.org"), 0);

  orvotypes::RuleStruct rule;
  rule.Name = "r1";
  ASSERT_TRUE(facade::SaveGlobalRules(f.ctx, "d.org", {rule}));
  auto rules = facade::GetParsedGlobalRules(f.ctx, "d.org");
  ASSERT_TRUE(rules) << Txt(rules.error());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Name, "r1");
  // Incoming and outgoing rules are kept apart: the rule just saved must not show up among the
  // outgoing ones.
  EXPECT_TRUE(facade::GetParsedOutgoingGlobalRules(f.ctx, "d.org")->empty());

  auto del = facade::GetDelMsgCount(f.ctx, "bob", "d.org", "INBOX");
  ASSERT_TRUE(del) << Txt(del.error());
  EXPECT_EQ(*del, 0u);

  auto in = facade::GetInbox(f.ctx, "bob", "d.org");
  ASSERT_TRUE(in) << Txt(in.error());
  EXPECT_TRUE((*in)->Close(f.ctx));

  auto block = facade::GetCheckSettingsBlock(f.ctx, "maildirStorage", "d.org");
  ASSERT_TRUE(block) << Txt(block.error());
  EXPECT_FALSE(block->empty());
  orvotypes::FormParams form = Form(f.tmp.path() + "/checked", "");
  // CheckSettings takes no domain argument, so the form carries it. The check also creates the
  // mail root, as the directory test below shows.
  form["mail_domain"] = "d.org";
  auto chk = facade::CheckSettings(f.ctx, "maildirStorage", form);
  EXPECT_TRUE(chk) << Txt(chk.error());
  EXPECT_TRUE(fs::is_directory(f.tmp.path() + "/checked"));
  EXPECT_TRUE(facade::DeleteStorageSettings(f.ctx, "maildirStorage", form["mail_domain"]));
  // The context drops its reference before the store is closed, so nothing can reach a closed
  // database through it; the local pointer keeps the store alive for Close.
  f.cv->Settings.reset();
  EXPECT_TRUE(store->Close(f.ctx));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir
