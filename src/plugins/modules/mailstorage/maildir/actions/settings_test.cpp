/*
 * Exercises the maildir settings functions against an in-memory settings store and a temporary
 * directory. Apart from the check of the empty form, the tests build a Fixture, save a form
 * through SaveSettings, and then look at the result from two sides: through the readers
 * (GetSettings, BuildSmartHost, InboxDir, MboxCount) and through the raw keys, which are spelled
 * root|domain|key. No state passes between tests, because each Fixture has its own store and
 * directory.
 */
#include "plugins/modules/mailstorage/maildir/actions/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::actions {
namespace {

namespace fs = std::filesystem;
using orvotypes::FormParams;

// UnTrace comes first so that a whole message such as "unknown domain" can be compared for
// equality.
std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// Member order matters: the initializer of ctx hands out the address of cv to be filled, so cv has
// to be constructed before ctx. Declared after it, cv would be initialized again and lose the
// pointer that the constructor uses.
struct Fixture {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  testing::TempDir tmp;
  const std::string& root = SettingsRoot();

  // Links the store to the context; after this, what SaveSettings writes through ctx can be read
  // back through db.
  Fixture() { cv->Settings = db; }
  // A complete form that SaveSettings accepts, without a smart host. Numbers are given as text, so
  // a test can change a single field to a value such as "lots" and get exactly one failure.
  FormParams Form() const {
    return {{"MailDirRoot", tmp.path()},
            {"dfArchive", "Архив"},
            {"dfDrafts", "Черновики"},
            {"dfJunk", "Спам"},
            {"dfSent", "Отправленные"},
            {"dfTrash", "Корзина"},
            {"smart_host", ""},
            {"DefaultUserQuota", "300"},
            {"TrashAdditionalQuota", "20"},
            {"QuotaNotifyThreshold", "80"}};
  }
  // Reads one key straight from the store, past the settings reader. The result is dereferenced
  // without a check, so the key is expected to be readable.
  std::string Str(const std::string& domain, const std::string& k) {
    return *db->GetString(ctx, root + "|" + domain + "|" + k);
  }
  int64_t Int(const std::string& domain, const std::string& k) {
    return *db->GetInt(ctx, root + "|" + domain + "|" + k);
  }
};

TEST(MaildirSettings, RootAndEmptyForm) {
  EXPECT_EQ(SettingsRoot(), "plugins|2|maildirStorage");
  auto rows = EmptyFormRows();
  // The rows are addressed by position below, so their number is asserted first.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], nlohmann::json::array({1, "MailDirRoot", "Корневой каталог почтовых ящиков", "/var/mail"}));
  EXPECT_EQ(rows[1], nlohmann::json::array({1, "dfArchive", "Архивная папка", "Архив"}));
  EXPECT_EQ(rows[5], nlohmann::json::array({1, "dfTrash", "Папка корзины", "Корзина"}));
  EXPECT_EQ(rows[6],
            nlohmann::json::array({1, "smart_host", "Смартхост (форматы: user:pass@host:port или host:port)", ""}));
  // Quotas are in megabytes: 51200 / 1024 makes a default of 50 GB.
  EXPECT_EQ(rows[7], nlohmann::json::array({3, "DefaultUserQuota", "Квота по умолчанию, МБ", 51200}));
  EXPECT_EQ(rows[8], nlohmann::json::array({3, "TrashAdditionalQuota", "Дополнительная квота для корзины, МБ", 100}));
  EXPECT_EQ(rows[9],
            nlohmann::json::array({6, "QuotaNotifyThreshold", "Уведомление после заполнения ящика, %", 90, 5}));
}

// A mixed-case domain is stored in lower case; the reader needs that spelling,
// turns a stored threshold 0 into 90 and leaves the inbox format empty.
TEST(MaildirSettings, SaveAndReadBack) {
  Fixture f;
  auto form = f.Form();
  form["QuotaNotifyThreshold"] = "0";
  ASSERT_TRUE(SaveSettings(f.ctx, f.root, "Example.ORG", form));
  EXPECT_TRUE(DomainListed(f.ctx, f.root, "example.org"));
  EXPECT_FALSE(DomainListed(f.ctx, f.root, "Example.ORG"));
  // The form has no field for this key; the save writes kInboxPathFormat by itself.
  EXPECT_EQ(f.Str("example.org", "MaildirInboxPath"), "%s/%s/.maildir");
  EXPECT_EQ(f.Str("example.org", "Junk"), "Спам");

  auto bad = GetSettings(f.ctx, f.root, "Example.ORG");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Txt(bad.error()), "unknown domain");

  auto p = GetSettings(f.ctx, f.root, "example.org");
  ASSERT_TRUE(p) << Txt(p.error());
  EXPECT_EQ((*p)->MailDirRoot, f.tmp.path());
  EXPECT_EQ((*p)->IMAPDefaultFolders, (std::map<std::string, std::string>{{"Archive", "Архив"},
                                                                          {"Drafts", "Черновики"},
                                                                          {"Junk", "Спам"},
                                                                          {"Sent", "Отправленные"},
                                                                          {"Trash", "Корзина"}}));
  EXPECT_EQ((*p)->DefaultUserQuota, 300);
  EXPECT_EQ((*p)->TrashAdditionalQuota, 20);
  EXPECT_EQ((*p)->QuotaNotifyThreshold, 90);
  EXPECT_EQ((*p)->MaildirInboxPath, "");
  EXPECT_FALSE((*p)->SmartHost);

  // The conversion goes through to_json. The first dereference opens the Result, the second the
  // shared_ptr.
  nlohmann::json j = **p;
  EXPECT_EQ(j["SmartHost"], nullptr);
  EXPECT_EQ(j["DefaultUserQuota"], 300);
  EXPECT_EQ(j["IMAPDefaultFolders"]["Trash"], "Корзина");

  // Unknown domains read five empty default folder names.
  auto dirs = GetDefDirs(f.ctx, f.root, "other.org");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->size(), 5u);
  for (const auto& [k, v] : *dirs) EXPECT_EQ(v, "") << k;
}

// The smart-host field against stored credentials u:p@old:1: a field
// without a password keeps them only for old:1, and a field that cannot be
// read changes nothing.
TEST(MaildirSettings, SmartHostField) {
  // One row describes the second of two saves: the field typed, whether the save succeeds, and
  // what is stored afterwards.
  struct Case {
    std::string field;
    bool ok;
    // Empty when no smart host may be left in the store.
    std::string host;
    int64_t port;
    std::string user, pass;
    std::string shown;  // the form's row 7 afterwards
  };
  const Case cases[] = {
      {"", true, "", 0, "", "", ""},
      {"new:2", true, "new", 2, "", "", "new:2"},        // another relay gets no stored credentials
      {"u@old:1", true, "old", 1, "u", "p", "u@old:1"},  // the displayed value saved unchanged
      {"old:1", true, "old", 1, "u", "p", "u@old:1"},
      {"x:y@h:3", true, "h", 3, "x", "y", "x@h:3"},
      {"a:b@c:d@h:4", true, "h", 4, "", "", "h:4"},  // two "@": no credentials
      {"justuser@h:5", true, "h", 5, "", "", "h:5"},
      {"a:b:c@h:6", true, "h", 6, "", "", "h:6"},
      {":p2@h:7", true, "h", 7, "", "", "h:7"},
      {"hostonly", false, "old", 1, "u", "p", "u@old:1"},
      {"h:port", false, "old", 1, "u", "p", "u@old:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A new store for each row, so that credentials saved by one case cannot turn up in the next.
    Fixture f;
    auto form = f.Form();
    // The first save only sets the scene with credentials for old:1; the second one is under test.
    form["smart_host"] = "u:p@old:1";
    ASSERT_TRUE(SaveSettings(f.ctx, f.root, "d.org", form));
    form["smart_host"] = c.field;
    auto st = SaveSettings(f.ctx, f.root, "d.org", form);
    EXPECT_EQ(bool(st), c.ok);
    // Read after refused saves too: for "hostonly" the old host, port, user and password must all
    // still be there.
    auto sh = BuildSmartHost(f.ctx, f.root, "d.org");
    ASSERT_TRUE(sh);
    if (c.host.empty()) {
      EXPECT_FALSE(*sh);
      // Looks into the store itself: clearing the field has to remove all four keys, the password
      // among them, and not merely make the reader return null.
      for (const char* k : {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"})
        EXPECT_FALSE(f.db->Peek(f.root + "|d.org|" + k)) << k;
    } else {
      ASSERT_TRUE(*sh);
      EXPECT_EQ((*sh)->Host, c.host);
      EXPECT_EQ((*sh)->Port, c.port);
      EXPECT_EQ((*sh)->User, c.user);
      EXPECT_EQ((*sh)->Pass, c.pass);
    }
    if (!c.ok) continue;
    auto p = GetSettings(f.ctx, f.root, "d.org");
    ASSERT_TRUE(p);
    auto rows = FormRows(**p);
    // Row 6, counted from zero, is smart_host, and element 3 is its value.
    EXPECT_EQ(rows[6][3], c.shown);
    // The quotes are part of the search: a bare p would also match "pass" and "port" in the row's
    // label.
    EXPECT_EQ(rows[6].dump().find("\"p\""), std::string::npos) << "password shown in the form";
  }
}

// A save stops at the first failure; what was written stays, the domain stays listed.
TEST(MaildirSettings, SaveStopsAtFirstFailure) {
  Fixture f;
  auto form = f.Form();
  form["TrashAdditionalQuota"] = "lots";
  auto st = SaveSettings(f.ctx, f.root, "d.org", form);
  ASSERT_FALSE(st);
  EXPECT_TRUE(DomainListed(f.ctx, f.root, "d.org"));
  // The three checks pin the order of the writes: the default quota is stored before "lots" is
  // refused, while the inbox format would have come later.
  EXPECT_EQ(f.Int("d.org", "DefaultUserQuota"), 300);
  EXPECT_FALSE(f.db->Peek(f.root + "|d.org|TrashAdditionalQuota"));
  EXPECT_FALSE(f.db->Peek(f.root + "|d.org|MaildirInboxPath"));

  // Here the form is valid and the store refuses one key. Archive comes before Drafts and stays,
  // Junk comes after it and is not written.
  Fixture g;
  g.db->FailWrite(g.root + "|d.org|Drafts");
  ASSERT_FALSE(SaveSettings(g.ctx, g.root, "d.org", g.Form()));
  EXPECT_EQ(g.Str("d.org", "Archive"), "Архив");
  EXPECT_FALSE(g.db->Peek(g.root + "|d.org|Junk"));
}

TEST(MaildirSettings, Delete) {
  Fixture f;
  auto form = f.Form();
  form["smart_host"] = "u:p@h:25";
  ASSERT_TRUE(SaveSettings(f.ctx, f.root, "d.org", form));
  // A second domain with the same keys shows that the deletion keeps to its own domain.
  ASSERT_TRUE(SaveSettings(f.ctx, f.root, "keep.org", form));
  size_t before = f.db->Keys().size();

  // Unlike the save, the deletion does not fold case, so "D.org" is not found and the number of
  // keys stays the same.
  auto st = DeleteSettings(f.ctx, f.root, "D.org");
  ASSERT_FALSE(st);
  EXPECT_EQ(Txt(st.error()), "no such mail domain");
  EXPECT_EQ(f.db->Keys().size(), before);

  ASSERT_TRUE(DeleteSettings(f.ctx, f.root, "d.org"));
  EXPECT_FALSE(DomainListed(f.ctx, f.root, "d.org"));
  EXPECT_TRUE(DomainListed(f.ctx, f.root, "keep.org"));
  // The bars on both sides match a complete domain segment, not the tail of a longer name.
  for (const auto& k : f.db->Keys()) EXPECT_EQ(k.find("|d.org|"), std::string::npos) << k;
  EXPECT_TRUE(f.db->Peek(f.root + "|keep.org|QuotaNotifyThreshold"));

  // A later save starts from the form alone.
  form["smart_host"] = "h:26";
  ASSERT_TRUE(SaveSettings(f.ctx, f.root, "d.org", form));
  auto sh = BuildSmartHost(f.ctx, f.root, "d.org");
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->User, "");
  EXPECT_EQ((*sh)->Pass, "");
}

// Names that become paths are checked before any path is made.
TEST(MaildirSettings, PathsFromNames) {
  Fixture f;
  ASSERT_TRUE(SaveSettings(f.ctx, f.root, "d.org", f.Form()));
  auto in = InboxDir(f.ctx, f.root, "d.org", "Bob");
  ASSERT_TRUE(in) << Txt(in.error());
  // The format "%s/%s/.maildir" is filled with d.org and Bob and joined to the root; the local
  // part keeps its capital letter.
  EXPECT_EQ(*in, f.tmp.path() + "/d.org/Bob/.maildir");

  struct Case {
    std::string domain, lp;
  };
  // The NUL case passes its length, 3, because a string built from the bare literal would end
  // after "a". The 300 letters exceed the 255 bytes that common file systems allow for one name.
  for (const auto& c : std::vector<Case>{{"d.org", ".."},
                                         {"d.org", "a/b"},
                                         {"d.org", ""},
                                         {"d.org", std::string("a\0b", 3)},
                                         {"d.org", "a\nb"},
                                         {"d.org", std::string(300, 'x')},
                                         {"..", "bob"},
                                         {"d.org/../x", "bob"},
                                         {"%s", "bob"}}) {
    SCOPED_TRACE(c.domain + " " + c.lp);
    if (c.domain == "%s") {
      // A domain that looks like a format is only text.
      ASSERT_TRUE(SaveSettings(f.ctx, f.root, "%s", f.Form()));
      auto r = InboxDir(f.ctx, f.root, "%s", c.lp);
      ASSERT_TRUE(r) << Txt(r.error());
      // The domain fills the first place and the local part the second. Were the domain spliced
      // into the format before filling, its own %s would take "bob".
      EXPECT_EQ(*r, f.tmp.path() + "/%s/bob/.maildir");
      continue;
    }
    EXPECT_FALSE(InboxDir(f.ctx, f.root, c.domain, c.lp));
    // These rows vary the domain, so the domain directory has to be refused as well as the inbox.
    if (c.lp == "bob") {
      EXPECT_FALSE(DomainDir(f.ctx, f.root, c.domain));
    }
  }

  // No MailDirRoot: no path relative to the working directory.
  EXPECT_FALSE(InboxDir(f.ctx, f.root, "unset.org", "bob"));
  EXPECT_FALSE(MboxCount(f.ctx, f.root, "unset.org"));
}

TEST(MaildirSettings, MboxCount) {
  Fixture f;
  ASSERT_TRUE(SaveSettings(f.ctx, f.root, "d.org", f.Form()));
  std::string dom = f.tmp.path() + "/d.org";
  // The first count runs before the domain directory exists: the call creates it and finds nothing
  // inside.
  auto n = MboxCount(f.ctx, f.root, "d.org");
  ASSERT_TRUE(n) << Txt(n.error());
  EXPECT_EQ(*n, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dom.c_str(), &st), 0);
  // Group and other write bits are masked out on both sides. 0750 has neither of them, so the
  // expected value stays 0750, and a umask of 0022 takes nothing away from it.
  EXPECT_EQ(st.st_mode & 07777 & ~0022u, 0750u & ~0022u);

  fs::create_directory(dom + "/alice");
  fs::create_directory(dom + "/bob");
  // Lies beside the domain directory, so it is counted only through the link carol.
  fs::create_directory(f.tmp.path() + "/elsewhere");
  fs::create_directory_symlink(f.tmp.path() + "/elsewhere", dom + "/carol");
  std::ofstream(dom + "/orvo_rules.json") << "[]";
  std::ofstream(dom + "/orvo_outgoing_rules.json") << "[]";
  n = MboxCount(f.ctx, f.root, "d.org");
  ASSERT_TRUE(n);
  // alice, bob and the linked carol; the two JSON files are not directories.
  EXPECT_EQ(*n, 3u);

  // A link without a target fails the whole count instead of being skipped.
  fs::create_symlink(f.tmp.path() + "/missing", dom + "/dangling");
  EXPECT_FALSE(MboxCount(f.ctx, f.root, "d.org"));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::actions
