/*
 * Drives the maildir storage's named actions end to end through a real plug-in object, with the
 * settings held in memory and the mail root in a temporary directory. Each test builds a Fixture,
 * which saves the settings of d.org, then calls actions by name through Do or Get and checks both
 * the std::any answer and what is left on disk. Steps inside a test share one store and one
 * directory, so their order matters: later counts and file contents build on the earlier calls.
 */
#include "plugins/modules/mailstorage/maildir/actions/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pagekit/elements/elements.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::actions {
namespace {

namespace fs = std::filesystem;
using orvotypes::DoArgs;
using orvotypes::RuleStruct;
using Rules = std::vector<RuleStruct>;

std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type bits and keeps the permission, setuid, setgid and sticky bits.
unsigned Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// mode as the process umask leaves it.
unsigned Masked(unsigned mode) {
  // The umask can be read only by setting it, hence the zero and the immediate restore. It belongs
  // to the whole process, so this must not run while another thread creates files.
  mode_t m = ::umask(0);
  ::umask(m);
  // With a umask of 077, 0750 becomes 0700; with 022 it stays 0750.
  return mode & ~unsigned(m);
}

// The real plug-in on a settings store in memory and a temporary mail root.
struct Fixture {
  // Must stay declared above ctx: the initializer of ctx fills cv through its address, and members
  // are built in declaration order. The paths below depend on tmp in the same way.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  std::shared_ptr<testing::memsettings::MemSettings> db = std::make_shared<testing::memsettings::MemSettings>();
  testing::TempDir tmp;
  std::string mail = tmp.path() + "/mail";
  std::string dom = mail + "/d.org";
  MaildirStorage plugin;

  // Takes the threshold as text because SetSettings receives form fields, under the form's names
  // (dfArchive) and not the stored ones (Archive). The check is an EXPECT since the fatal ASSERT
  // macros return from the function and do not compile in a constructor.
  explicit Fixture(std::string threshold = "80") {
    cv->Settings = db;
    EXPECT_TRUE(plugin.SetSettings(ctx, "d.org",
                                   {{"MailDirRoot", mail},
                                    {"dfArchive", "Архив"},
                                    {"dfDrafts", "Drafts"},
                                    {"dfJunk", "Junk"},
                                    {"dfSent", "Sent"},
                                    {"dfTrash", "Корзина"},
                                    {"smart_host", "relay:secret-pw@mx.example:2525"},
                                    {"DefaultUserQuota", "300"},
                                    {"TrashAdditionalQuota", "20"},
                                    {"QuotaNotifyThreshold", threshold}}));
  }
  // Fills in d.org unless the test names a domain itself; args is a copy, so the caller's map is
  // not changed.
  Result<std::any> Do(const std::string& action, DoArgs args = {}) {
    if (!args.contains("mail_domain")) args["mail_domain"] = std::string("d.org");
    return plugin.Do(ctx, action, args);
  }
  // Unwraps an answer that is expected to succeed. An error or another type is recorded as a test
  // failure and yields T{}, so the test runs on. The cast needs the exact type: an action that
  // answers int fails a Get<int64_t>.
  template <typename T>
  T Get(const std::string& action, DoArgs args = {}) {
    auto r = Do(action, std::move(args));
    EXPECT_TRUE(r) << action << ": " << (r ? "" : Txt(r.error()));
    if (!r) return T{};
    auto* v = std::any_cast<T>(&*r);
    EXPECT_TRUE(v) << action << " answered another type";
    return v ? *v : T{};
  }
};

// Fills both nested parts, condition and action, so that a save and a read back exercise the whole
// structure.
RuleStruct Rule(std::string name, bool disabled) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Disabled = disabled;
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = {{"from", "contains", "x@y"}};
  r.Action = std::make_shared<orvotypes::RuleActionStruct>();
  r.Action->Actions = {{"move", "Junk"}};
  return r;
}

// Runs the same steps for the incoming and the outgoing rules, each with a fresh Fixture, so that
// a file made by one pair cannot hide a mix-up in the other.
TEST(MaildirActions, RuleFiles) {
  struct Pair {
    const char *get, *save, *file;
  };
  for (const Pair& p :
       {Pair{"get_parsed_global_rules", "save_global_rules", "orvo_rules.json"},
        Pair{"get_parsed_outgoing_global_rules", "save_outgoing_global_rules", "orvo_outgoing_rules.json"}}) {
    SCOPED_TRACE(p.get);
    Fixture f;
    std::string path = f.dom + "/" + p.file;
    // First read: the domain directory and "[]" appear.
    EXPECT_TRUE(f.Get<Rules>(p.get).empty());
    EXPECT_EQ(ReadFile(path), "[]");
    EXPECT_EQ(Mode(f.dom), Masked(0750));
    EXPECT_EQ(Mode(path), Masked(0640));

    Rules rules{Rule("first", false), Rule("second", true)};
    ASSERT_TRUE(f.Do(p.save, {{"rules", rules}}));
    std::string text = ReadFile(path);
    // Pins the tab-indented layout: a rule opens one tab deep and its fields stand two tabs deep.
    EXPECT_EQ(text.substr(0, 4), "[\n\t{") << text;
    EXPECT_NE(text.find("\n\t\t\"Name\": \"first\""), std::string::npos) << text;
    auto back = f.Get<Rules>(p.get);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].Name, "second");
    EXPECT_TRUE(back[1].Disabled);
    ASSERT_TRUE(back[0].Condition && back[0].Action);
    EXPECT_EQ(back[0].Condition->Conditions, rules[0].Condition->Conditions);
    EXPECT_EQ(back[0].Action->Actions, rules[0].Action->Actions);
    // The other file of the pair is untouched.
    for (const char* other : {"orvo_rules.json", "orvo_outgoing_rules.json"}) {
      if (std::string(other) != p.file) {
        EXPECT_FALSE(fs::exists(f.dom + "/" + other));
      }
    }

    ASSERT_TRUE(f.Do(p.save, {{"rules", Rules{}}}));
    EXPECT_EQ(ReadFile(path), "[]");
    ASSERT_TRUE(f.Do(p.save));  // no list at all
    // A missing argument is stored as JSON null, unlike the empty list, which is stored as "[]";
    // both read back as no rules.
    EXPECT_EQ(ReadFile(path), "null");
    EXPECT_TRUE(f.Get<Rules>(p.get).empty());
    // No temporary file of the atomic write stays behind.
    size_t n = 0;
    // Adds one for each regular file; the rule file itself accounts for the expected 1.
    for (const auto& e : fs::directory_iterator(f.dom)) n += e.is_regular_file();
    EXPECT_EQ(n, 1u);

    // Cut-off JSON must give an error and leave the file as it is. Answering with an empty list,
    // or writing "[]" over it, would lose the rules without notice.
    std::ofstream(path) << "[{\"Name\": ";
    auto bad = f.Do(p.get);
    EXPECT_FALSE(bad);
    EXPECT_EQ(ReadFile(path), "[{\"Name\": ");
    EXPECT_FALSE(f.Do(p.save, {{"rules", std::string("x")}}));

    // A link in the rule file's place is not followed.
    fs::remove(path);
    // The target holds valid JSON, so a read that followed the link would succeed; the refusal
    // therefore comes from the link itself.
    std::ofstream(f.tmp.path() + "/target") << "[]";
    fs::create_symlink(f.tmp.path() + "/target", path);
    EXPECT_FALSE(f.Do(p.get));
    EXPECT_FALSE(f.Do(p.save, {{"rules", rules}}));
    EXPECT_EQ(ReadFile(f.tmp.path() + "/target"), "[]");
  }
}

// Saves replace the file in one step: a reader never sees a partial file.
TEST(MaildirActions, RuleFileReadDuringSaves) {
  Fixture f;
  // Creates the file before the writer starts, so the reads below meet an existing file and not
  // the first-read creation.
  ASSERT_TRUE(f.Do("save_global_rules", {{"rules", Rules{}}}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The list grows by one rule with a 200-character name per round, up to 150 rules, so the
    // file's length changes with each save and a read of a half-written file would fail to parse.
    Rules rules;
    for (int i = 0; i < 150; ++i) {
      rules.push_back(Rule(std::string(200, 'a' + i % 26), i % 2));
      EXPECT_TRUE(f.Do("save_global_rules", {{"rules", rules}}));
    }
    done = true;
  });
  int reads = 0, failures = 0;
  while (!done) {
    ++reads;
    if (!f.Do("get_parsed_global_rules")) ++failures;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(f.Get<Rules>("get_parsed_global_rules").size(), 150u);
}

TEST(MaildirActions, DomainValues) {
  // A threshold of 0 is stored as given and turned into 90 on reading, which the checks below rely
  // on.
  Fixture f("0");
  auto folders = f.Get<std::vector<std::string>>("get_system_folders");
  // INBOX comes first, then the five folders in the order archive, drafts, junk, sent, trash. The
  // Cyrillic names from the settings come out in IMAP's modified UTF-7, between "&" and "-"; the
  // ASCII names are unchanged.
  EXPECT_EQ(folders,
            (std::vector<std::string>{"INBOX", "&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", "&BBoEPgRABDcEOAQ9BDA-"}));
  // A domain that was not configured is no error here: its five folder names are blank, but their
  // places in the list remain.
  auto none = f.Get<std::vector<std::string>>("get_system_folders", {{"mail_domain", std::string("none.org")}});
  EXPECT_EQ(none, (std::vector<std::string>{"INBOX", "", "", "", "", ""}));

  EXPECT_EQ(f.Get<int64_t>("get_quota_threshold_percents"), 90);
  EXPECT_EQ(f.Get<int64_t>("get_quota_threshold_percents", {{"mail_domain", std::string("none.org")}}), 90);
  Fixture g("75");
  EXPECT_EQ(g.Get<int64_t>("get_quota_threshold_percents"), 75);
  // The key is spelled out as the settings code builds it, root, domain and name joined by "|". A
  // failed read must surface as an error and not pass for an unset threshold of 90.
  g.db->FailRead(SettingsRoot() + "|d.org|QuotaNotifyThreshold");
  EXPECT_FALSE(g.Do("get_quota_threshold_percents"));

  EXPECT_FALSE(f.Get<bool>("have_shared_folders"));
  EXPECT_FALSE(f.Get<bool>("recovery_is_enabled"));

  auto block = f.Get<pagekit::elements::Els>("get_check_block");
  std::string html;
  for (const auto& el : block) html += pagekit::elements::Render(el);
  EXPECT_NE(html.find("btn btn-outline-success btn-block"), std::string::npos) << html;
  EXPECT_NE(html.find("Проверить доступность"), std::string::npos);
  EXPECT_NE(html.find("mailstor_check"), std::string::npos);
}

// The record the configuration dump shows carries no secret.
TEST(MaildirActions, GetConfig) {
  Fixture f;
  auto p = f.Get<std::shared_ptr<MaildirParams>>("get_config");
  ASSERT_TRUE(p && p->SmartHost);
  EXPECT_EQ(p->SmartHost->Host, "mx.example");
  EXPECT_EQ(p->SmartHost->Port, 2525);
  EXPECT_EQ(p->SmartHost->User, "relay");
  EXPECT_EQ(p->SmartHost->Pass, "");
  EXPECT_EQ(p->MaildirInboxPath, "");
  EXPECT_EQ(p->QuotaNotifyThreshold, 80);
  // Searches the whole serialized record, so the password would be found under whichever field it
  // leaked.
  EXPECT_EQ(nlohmann::json(*p).dump().find("secret-pw"), std::string::npos);
  // The stored password is still there for the delivery engine.
  auto sh = f.plugin.GetSmartHost(f.ctx, "d.org");
  ASSERT_TRUE(sh && *sh);
  EXPECT_EQ((*sh)->Pass, "secret-pw");

  // Unlike the folder and threshold actions, this one insists that the domain is configured.
  auto bad = f.Do("get_config", {{"mail_domain", std::string("none.org")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Txt(bad.error()), "unknown domain");
}

TEST(MaildirActions, DeletedCount) {
  Fixture f;
  std::string inbox = f.dom + "/bob/.maildir";
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Writes one message whose flags are the letters after ":2,", where T marks it as deleted. The
  // number i is what keeps names apart within a folder; using it twice there would overwrite the
  // first message.
  auto put = [&](const std::string& dir, int i, const std::string& letters) {
    fs::create_directories(dir + "/cur");
    std::ofstream(dir + "/cur/" + std::to_string(1700000000 + i) + ".5-" + hex + ":2," + letters)
        << "Subject: x\r\n\r\nbody\r\n";
  };
  put(inbox, 1, "ST");
  put(inbox, 2, "S");
  put(inbox, 3, "T");
  put(inbox + "/.Work", 1, "T");
  // The folder a/b is kept on disk as ".a^b", since a slash cannot stand in a file name.
  put(inbox + "/.a^b", 1, "DT");
  put(inbox + "/.a^b", 2, "FT");
  struct Case {
    std::string path;
    uint64_t want;
  };
  // Of the three inbox messages flagged ST, S and T, two carry T, hence 2. INBOX is matched in any
  // letter case, and the folder New, which does not exist yet, counts 0.
  for (const auto& c :
       {Case{"INBOX", 2}, Case{"inbox", 2}, Case{"InBoX", 2}, Case{"Work", 1}, Case{"a/b", 2}, Case{"New", 0}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(f.Get<uint64_t>("get_deleted_msg_count", {{"local_part", std::string("bob")}, {"path", c.path}}), c.want);
  }
  // Asking for the count has created the missing folder.
  EXPECT_TRUE(fs::is_directory(inbox + "/.New/cur"));
  for (const std::string bad : {"..", "../x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.Do("get_deleted_msg_count", {{"local_part", std::string("bob")}, {"path", bad}}));
  }
  EXPECT_FALSE(f.Do("get_deleted_msg_count", {{"local_part", std::string("../bob")}, {"path", std::string("INBOX")}}));
  // The number 5 in place of a string must give an error, not an exception.
  EXPECT_FALSE(f.Do("get_deleted_msg_count", {{"local_part", 5}, {"path", std::string("INBOX")}}));
}

TEST(MaildirActions, Check) {
  Fixture f;
  DoArgs args{{"mail_domain", std::string("d.org")}, {"orig_mail_domain", std::string("d.org")}};
  ASSERT_TRUE(f.Do("check", args));
  EXPECT_EQ(Mode(f.mail), Masked(0700));
  // The check makes a scratch file in the mail root and must clean it up.
  EXPECT_FALSE(fs::exists(f.mail + "/temp.file"));

  // A directory under the scratch file's name makes the check fail with a message that names the
  // path.
  fs::create_directory(f.mail + "/temp.file");
  auto dir = f.Do("check", args);
  ASSERT_FALSE(dir);
  EXPECT_EQ(Txt(dir.error()), f.mail + "/temp.file is a directory");
  fs::remove(f.mail + "/temp.file");

  // A link in the scratch file's place is neither followed nor truncated.
  std::ofstream(f.tmp.path() + "/precious") << "keep";
  fs::create_symlink(f.tmp.path() + "/precious", f.mail + "/temp.file");
  EXPECT_FALSE(f.Do("check", args));
  EXPECT_EQ(ReadFile(f.tmp.path() + "/precious"), "keep");
}

TEST(MaildirActions, DailyCounters) {
  Fixture f;
  // The counts are typed int64_t because the argument's type is checked: a count passed as a
  // string is refused further down.
  auto inc = [&](const std::string& email, int64_t in, int64_t ex) {
    return f.Do("inc_daily_sent_msg_count", {{"email", email}, {"internal_count", in}, {"external_count", ex}});
  };
  auto get = [&](const std::string& email, const std::string& type) {
    return f.Get<int64_t>("get_daily_sent_msg_count", {{"email", email}, {"type", type}});
  };
  ASSERT_TRUE(inc("Bob@d.org", 2, 3));
  // Bob and bob are one mailbox, so internal becomes 2 + 1 = 3 and external 3 + 0 = 3.
  ASSERT_TRUE(inc("bob@elsewhere.org", 1, 0));  // the domain part is not compared
  ASSERT_TRUE(inc("alice", 0, 4));
  EXPECT_TRUE(fs::is_directory(f.dom + "/bob/.maildir/.Sent/cur"));  // created with its default folders
  EXPECT_EQ(get("bob@d.org", "internal_count"), 3);
  EXPECT_EQ(get("BOB@d.org", "external_count"), 3);
  EXPECT_EQ(get("alice@d.org", "external_count"), 4);
  EXPECT_FALSE(f.Do("get_daily_sent_msg_count", {{"email", std::string("bob@d.org")}, {"type", std::string("x")}}));
  // The local part becomes a directory name, so one that climbs out of the domain directory is
  // refused.
  EXPECT_FALSE(inc("../etc@d.org", 1, 1));
  EXPECT_FALSE(
      f.Do("inc_daily_sent_msg_count",
           {{"email", std::string("bob")}, {"internal_count", std::string("1")}, {"external_count", int64_t(1)}}));

  // Gives the reset a mailbox that follows carol in name order, as alice and bob precede her.
  ASSERT_TRUE(inc("dave@d.org", 5, 5));
  // carol's inbox cannot be opened: the others are reset all the same.
  fs::create_directories(f.dom + "/carol");
  // A plain file where the inbox directory belongs makes opening it fail.
  std::ofstream(f.dom + "/carol/.maildir") << "not a directory";
  std::ofstream(f.dom + "/notes.txt") << "x";
  ASSERT_TRUE(f.Do("get_parsed_global_rules"));  // a rule file beside the mailboxes
  auto r = f.Do("reset_daily_sent_msg_count");
  ASSERT_FALSE(r);
  // The four mailboxes are alice, bob, carol and dave; notes.txt and the rule file are not
  // counted.
  EXPECT_NE(Txt(r.error()).find("1 of 4 mailboxes (carol)"), std::string::npos) << Txt(r.error());
  for (const char* who : {"alice", "bob", "dave"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(get(who, "internal_count"), 0);
    EXPECT_EQ(get(who, "external_count"), 0);
  }
  fs::remove_all(f.dom + "/carol");
  EXPECT_TRUE(f.Do("reset_daily_sent_msg_count"));

  // A domain without a directory: the file system's error, nothing created.
  ASSERT_TRUE(f.db->SetString(f.ctx, SettingsRoot() + "|e.org|MailDirRoot", f.mail));
  EXPECT_FALSE(f.Do("reset_daily_sent_msg_count", {{"mail_domain", std::string("e.org")}}));
  EXPECT_FALSE(fs::exists(f.mail + "/e.org"));
}

TEST(MaildirActions, DispatchAndUnknownNames) {
  Fixture f;
  EXPECT_EQ(ActionMap().size(), 15u);
  // Names that resemble actions, the empty name and a wrongly cased GET_CONFIG must give the same
  // error, which callers can recognize by its identity as well as by its text.
  for (const char* name : {"cals_get_user_calendars", "books_add_book", "shared_folder_del_access", "get_host",
                           "recovery_get_name", "recovery_set_hide", "recovery_get_hide", "", "GET_CONFIG"}) {
    SCOPED_TRACE(name);
    auto r = f.Do(name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound()));
    EXPECT_EQ(Txt(r.error()), "action not found");
  }
  auto w = f.plugin.Web(f.ctx, "d.org", "Main", {});  // page names are case-sensitive
  ASSERT_FALSE(w);
  EXPECT_EQ(Txt(w.error()), "action not found");
  // The caller's root is replaced by the plug-in's own.
  auto r = f.Do("get_quota_threshold_percents", {{"sdb_plugin_root", std::string("plugins|9|other")}});
  ASSERT_TRUE(r);
  // 80 is the Fixture's own threshold; under the foreign root nothing is stored, which would have
  // read as 90.
  EXPECT_EQ(std::any_cast<int64_t>(*r), 80);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::actions
