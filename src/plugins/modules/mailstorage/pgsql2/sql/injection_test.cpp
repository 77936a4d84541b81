// No caller text reaches statement text: quotes, semicolons, backslashes and
// placeholders in every text argument round-trip as data; a NUL is refused
// with a clear error before anything is written.
#include <functional>
#include <mutex>

#include "plugins/modules/mailstorage/pgsql2/sql/sqltest.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test {
namespace {

using Strings = std::vector<std::string>;

// Every hostile text starts with the marker that no statement may contain.
const std::string kMark = "Zq";
// The text tries to close a literal and a quoted identifier, start a second statement, open a
// comment, pose as a placeholder and act as LIKE wildcards. The \\x00 at its end is four ordinary
// characters, not a NUL. The tag keeps the values apart, so one stored in place of another shows
// up.
std::string Evil(const std::string& tag) { return kMark + tag + "'\"; drop table mailboxes; -- \\ $1 %_ \\x00"; }

class Injection : public SqlDb {};

// Runs the storage calls with hostile arguments while an observer collects the text of each
// statement, and searches those texts for the marker at the end. The checks in between show that
// the values also come back unchanged.
TEST_F(Injection, CallerTextIsAlwaysBound) {
  std::mutex mu;
  std::vector<std::string> texts;
  // The parameters are left out on purpose: that is where the hostile text belongs. The observer
  // lives to the end of the test, so a call added above the final scan is covered too.
  pg::ObserveStatements watch([&](std::string_view sql, const pg::Params&) {
    std::lock_guard lock(mu);
    texts.emplace_back(sql);
  });
  const std::string dom = Evil("dom"), email = Evil("mail"), folder = Evil("fol"), folder2 = Evil("fol2"),
                    flag = Evil("flag"), key = Evil("key"), group = Evil("grp"), recovery = Evil("rec");

  // Registry.
  ASSERT_TRUE(RegisterMbox(ctx_, *db_, db_->pool(), dom, email, prefix_).has_value());
  EXPECT_TRUE(MboxExists(ctx_, *db_, dom, email));
  EXPECT_EQ(MboxCount(ctx_, *db_, dom).value_or(0), 1u);
  // The first 8 characters are Zqmail followed by both quotes, so the search text is hostile as
  // well and still carries the marker.
  auto page = GetMboxes(ctx_, *db_, dom, 1, 10, email.substr(0, 8));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->list.size(), 1u);
  EXPECT_EQ(page->list[0].Email, email);
  ASSERT_TRUE(ExecQuery(ctx_, *db_, kDomain, "select $1::text", {Evil("exec")}).has_value());

  // Folders and subscriptions.
  Folder(folder);
  Folder(recovery, "", true);
  // The fallback differs from the expected empty list, so a failed call cannot pass for "no
  // folders". The same trick is used with value_or further down.
  EXPECT_EQ(GetFolderNames(ctx_, *db_, kDomain, prefix_, folder).value_or(Strings{"x"}), Strings{});
  ASSERT_TRUE(RenameFolder(ctx_, *db_, kDomain, prefix_, folder, folder2, Evil("sep")).has_value());
  // The old name is gone after the rename, and the recovery folder made above is not listed.
  EXPECT_EQ(GetFolderNames(ctx_, *db_, kDomain, prefix_, "").value_or(Strings{}), Strings{folder2});
  EXPECT_TRUE(GetUidValidity(ctx_, *db_, kDomain, prefix_, folder2).has_value());
  ASSERT_TRUE(Subscribe(ctx_, *db_, kDomain, prefix_, folder2).has_value());
  EXPECT_EQ(Subscribed(ctx_, *db_, kDomain, prefix_).value_or(Strings{}), Strings{folder2});

  // Messages: folder, flags, header values, texts and key.
  NewMsg m = Msg({flag, "\\Deleted"}, {{"Subject", Evil("subj")}});
  // A header item needs at least three texts (name, raw, decoded), or the store skips it.
  m.headerItems[0].push_back({Evil("hname"), Evil("hraw"), Evil("hdec")});
  m.textParts = {Evil("text")};
  m.envelope = Evil("env");
  m.bodyStruct = Evil("bs");
  m.bodyStructExt = Evil("bsx");
  // The flag has no row yet, so the first store statement writes nothing and the message is stored
  // again in a transaction that creates the flag. Both forms of the store thus pass the observer.
  auto uid = Add(folder2, m);
  ASSERT_GT(uid, 0u);
  EXPECT_EQ(FlagNames(uid), (Strings{"\\Deleted", flag}));
  EXPECT_EQ(GetMsgEnvel(ctx_, *db_, kDomain, prefix_, uid).value_or(""), m.envelope);
  EXPECT_EQ(GetMsgBodyStruct(ctx_, *db_, kDomain, prefix_, uid).value_or(BodyStruct{}).StructExt, m.bodyStructExt);
  EXPECT_EQ(Int("select count(*) from \"{p}_message_header\" where raw_value = $1", {Evil("hraw")}), 1);
  auto once = AddMsgOnce(ctx_, *db_, kDomain, prefix_, folder2, Msg(), key);
  ASSERT_TRUE(once.has_value());
  // The key is already taken, so the insert of the key row gives nothing, no message follows and
  // stored is false.
  EXPECT_FALSE(AddMsgOnce(ctx_, *db_, kDomain, prefix_, folder2, Msg(), key).value_or(AddedOnce{}).stored);
  for (auto* fn : {&GetMsgCount, &GetUnseenCount, &GetFirstUnseenNum, &GetDeletedCount, &GetUidNext, &GetMaxUid})
    EXPECT_TRUE(fn(ctx_, *db_, kDomain, prefix_, folder2).has_value());
  // The folder holds two messages by now, so its usage must exceed the size of the first alone.
  EXPECT_GT(GetUsage(ctx_, *db_, kDomain, prefix_, folder2).value_or(0), m.size);
  EXPECT_TRUE(GetMboxInfo(ctx_, *db_, kDomain, {email, prefix_}, recovery).has_value());
  // Two: the message from Add and the first keyed one. The repeated delivery added none.
  EXPECT_EQ(CountUntakenRecent(ctx_, *db_, kDomain, prefix_, folder2, {}).value_or(0), 2u);
  EXPECT_TRUE(TakeRecent(ctx_, *db_, kDomain, prefix_, folder2, 1).has_value());

  // Copy, recovery, expunge.
  CopyRequest req;
  req.srcName = folder2;
  req.dstName = recovery;
  req.trashName = Evil("trash");
  req.uQuota = 1000000;
  req.trashQuota = 1000000;
  // This condition is SQL and not a bound value, so it is made from a number and fixed text alone.
  req.setCondList = "(m.id in (" + std::to_string(uid) + "))";
  req.dstRecovery = true;
  EXPECT_EQ(RecoveryCandidates(ctx_, *db_, kDomain, prefix_, folder2, recovery).value_or(""), std::to_string(uid));
  EXPECT_EQ(ImapCopyMessageSet(ctx_, *db_, kDomain, prefix_, prefix_, req).value_or(-1), 0);
  // The copy is now in the recovery folder, so the message is no longer a candidate; the fallback
  // "x" keeps an error from looking like that.
  EXPECT_EQ(RecoveryCandidates(ctx_, *db_, kDomain, prefix_, folder2, recovery).value_or("x"), "");
  EXPECT_EQ(ExpungeFolder(ctx_, *db_, kDomain, prefix_, folder2).value_or(Expunged{}).uids.size(), 1u);
  ASSERT_TRUE(TruncateFolder(ctx_, *db_, kDomain, prefix_, recovery).has_value());
  EXPECT_EQ(Count(recovery), 0);
  ASSERT_TRUE(RecoverySetHide(ctx_, *db_, kDomain, email, recovery, false).has_value());
  EXPECT_FALSE(RecoveryGetHide(ctx_, *db_, kDomain, email, recovery).value_or(true));

  // Rules and shared folders.
  auto rule = std::make_shared<orvotypes::RuleStruct>();
  rule->Name = Evil("rule");
  ASSERT_TRUE(SaveRules(ctx_, *db_, kDomain, prefix_, {rule}).has_value());
  auto rules = GetRules(ctx_, *db_, kDomain, prefix_);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0]->Name, rule->Name);
  Q("insert into shared_folder_access (domain, creator, name, group_access) values ($1, 'c@x', $2, $3)",
    {kDomain, folder, group});
  auto acl = GetSharedFoldersACL(ctx_, *db_, kDomain, email, {group});
  ASSERT_TRUE(acl.has_value());
  ASSERT_EQ(acl->size(), 1u);
  EXPECT_EQ((*acl)[0].Groups, Strings{group});
  EXPECT_TRUE(HasSharedFolderAccess(ctx_, *db_, kDomain, email, folder, {group}).value_or(false));
  // This table is not one of the prefix's own, so the test takes its row out again.
  Q("delete from shared_folder_access where name = $1", {folder});

  ASSERT_TRUE(Unsubscribe(ctx_, *db_, kDomain, prefix_, folder2).has_value());
  ASSERT_TRUE(DeleteFolder(ctx_, *db_, kDomain, prefix_, folder2).has_value());
  EXPECT_EQ(Count(folder2), 0);

  std::lock_guard lock(mu);
  // Without this a silent observer would leave the list empty and the scan below would pass having
  // checked nothing.
  EXPECT_GT(texts.size(), 40u);
  for (const auto& t : texts) EXPECT_EQ(t.find(kMark), std::string::npos) << t;
}

// Each case puts a NUL into one argument and must fail with an error that says so; the row counts
// taken before and after show that nothing was written on the way.
TEST_F(Injection, NulIsRefusedBeforeAnythingIsWritten) {
  // The length is needed: built from the literal alone the string would end at the NUL and be just
  // "a".
  const std::string nul("a\0b", 3);
  Folder("Sub");
  Add("INBOX", Msg({"\\Deleted"}));
  auto folders = [&] { return Int("select count(*) from \"{p}_folder\""); };
  auto messages = [&] { return Int("select count(*) from \"{p}_message\""); };
  auto flags = [&] { return Int("select count(*) from \"{p}_flag\""); };
  // Flags are counted too, because a store with an unknown flag creates the flag's row before the
  // message.
  const int64_t f0 = folders(), m0 = messages(), fl0 = flags();
  CopyRequest copy;
  copy.srcName = "INBOX";
  copy.dstName = nul;
  // Selects the message added above, so the copy has something to work on and the destination name
  // is what must stop it.
  copy.setCondList = "(m.num in (1))";
  // The calls return different result types; St brings them to a Status so that one table can hold
  // them.
  struct Case {
    const char* what;
    std::function<Status()> call;
  } cases[] = {
      {"folder name", [&] { return AddFolder(ctx_, *db_, kDomain, prefix_, nul, false); }},
      {"rename target", [&] { return RenameFolder(ctx_, *db_, kDomain, prefix_, "Sub", nul, "."); }},
      {"message folder", [&] { return St(AddMsg(ctx_, *db_, kDomain, prefix_, nul, Msg())); }},
      {"flag name", [&] { return St(AddMsg(ctx_, *db_, kDomain, prefix_, "INBOX", Msg({nul}))); }},
      {"envelope", [&] {
         // Only the envelope is bad here. A NUL in a header value or text part would not do, since
         // the store replaces it before binding.
         NewMsg m = Msg();
         m.envelope = nul;
         return St(AddMsg(ctx_, *db_, kDomain, prefix_, "INBOX", m));
       }},
      {"delivery key",
       [&] { return St(AddMsgOnce(ctx_, *db_, kDomain, prefix_, "INBOX", Msg(), nul)); }},
      {"copy destination",
       [&] { return St(ImapCopyMessageSet(ctx_, *db_, kDomain, prefix_, prefix_, copy)); }},
      {"email", [&] { return RegisterMbox(ctx_, *db_, db_->pool(), kDomain, nul, prefix_); }},
      {"search", [&] { return St(GetMboxes(ctx_, *db_, kDomain, 0, 0, nul)); }},
      {"group", [&] {
         return St(GetSharedFoldersACL(ctx_, *db_, kDomain, "a@b", {nul}));
       }},
      {"expunge folder",
       [&] { return St(ExpungeFolder(ctx_, *db_, kDomain, prefix_, nul)); }},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st.has_value()) << c.what;
    // Any failure is not enough: a folder that does not exist could fail as well, so the message
    // has to name the NUL.
    EXPECT_NE(st.error().Text().find("NUL"), std::string::npos) << c.what << ": " << st.error().Text();
  }
  EXPECT_EQ(folders(), f0);
  EXPECT_EQ(messages(), m0);
  EXPECT_EQ(flags(), fl0);
  // A rename leaves the folder count as it was, so the old name is checked by itself.
  EXPECT_EQ(Int("select count(*) from \"{p}_folder\" where name = 'Sub'"), 1);
  // A rule is stored as JSON, where a NUL is an escape: it comes back whole.
  auto rule = std::make_shared<orvotypes::RuleStruct>();
  rule->Name = nul;
  ASSERT_TRUE(SaveRules(ctx_, *db_, kDomain, prefix_, {rule}).has_value());
  auto rules = GetRules(ctx_, *db_, kDomain, prefix_);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  // std::string compares by length, so the NUL and the "b" after it must both have survived.
  EXPECT_EQ((*rules)[0]->Name, nul);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test
