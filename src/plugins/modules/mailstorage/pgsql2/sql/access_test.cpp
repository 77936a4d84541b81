// Recovery candidates and hide flag, the mailbox's rules and shared-folder
// access against the test PostgreSQL.
#include <algorithm>

#include "plugins/modules/mailstorage/pgsql2/sql/sqltest.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test {
namespace {

using Strings = std::vector<std::string>;
const std::string kRecovery = "__RECOVERY__";

class Recovery : public SqlDb {};

TEST_F(Recovery, EveryDeletedMessageUnlessAnIdenticalCopyIsKept) {
  // The third argument makes the folder hidden; the search for candidates does not look at that
  // flag.
  Folder(kRecovery, "", true);
  Folder("Trash");
  auto withId = [](const char* id) { return std::vector<Field>{{"Message-ID", id}, {"Subject", "s"}}; };
  NewMsg kept = Msg({"\\Deleted"}, withId("<kept@x>"));
  NewMsg inTrash = Msg({"\\Deleted"}, withId("<trash@x>"));
  // Shares its Message-ID with the edited message below, which is the one put into the recovery
  // folder.
  NewMsg sameIdOtherBytes = Msg({"\\Deleted"}, withId("<edited@x>"));
  NewMsg noId = Msg({"\\Deleted"}, {{"Subject", "no id"}});
  NewMsg twin = Msg({"\\Deleted"}, withId("<twin@x>"));
  Add(kRecovery, kept);
  Add("Trash", inTrash);
  NewMsg edited = Msg({}, withId("<edited@x>"));
  // Body and size change together, because a kept copy is recognised by both and the stored size
  // should fit the bytes.
  edited.body += "a changed body";
  edited.size = int64_t(edited.body.size());
  Add(kRecovery, edited);
  auto uKept = Add("INBOX", kept), uTrash = Add("INBOX", inTrash), uEdited = Add("INBOX", sameIdOtherBytes);
  // The same message is added twice and gets two ids. Both are expected, since neither has a copy
  // in the recovery folder.
  auto uNoId = Add("INBOX", noId), uTwin1 = Add("INBOX", twin), uTwin2 = Add("INBOX", twin);
  // Has no \Deleted flag, so it must be missing from the result although no copy of it is kept.
  Add("INBOX", Msg({"\\Seen"}, withId("<live@x>")));
  (void)uKept;
  auto got = RecoveryCandidates(ctx_, *db_, kDomain, prefix_, "INBOX", kRecovery);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Only the one already kept byte for byte is left out: a copy in Trash,
  // a kept message of the same Message-ID but other bytes, a message without
  // Message-ID and two identical deleted messages are all saved.
  EXPECT_EQ(*got, fmt::format("{},{},{},{},{}", uTrash, uEdited, uNoId, uTwin1, uTwin2));
  // In the recovery folder itself every message is its own copy.
  Q("update \"{p}_message_flag\" set flags = array[(select id from \"{p}_flag\" where name = '\\Deleted')]");
  // Every message now carries \Deleted, so the empty answer can come only from the copy check:
  // candidate and kept message are the same row. The "x" default keeps a failed call from passing
  // as an empty result.
  EXPECT_EQ(RecoveryCandidates(ctx_, *db_, kDomain, prefix_, kRecovery, kRecovery).value_or("x"), "");
  // A source folder that does not exist is no error; it simply has no candidates.
  EXPECT_EQ(RecoveryCandidates(ctx_, *db_, kDomain, prefix_, "Nowhere", kRecovery).value_or("x"), "");
}

TEST_F(Recovery, HideFlagByRegisteredAddress) {
  // The process id keeps the address apart from that of another test process using the same
  // database.
  auto address = fmt::format("hide{}@{}", ::getpid(), kDomain);
  // The hide functions find the tables through the registered address, so this test needs a
  // mailbox of its own and creates the folder under the prefix returned here.
  auto p = db_->NewMailbox(address);
  Folder(kRecovery, p, true);
  // The default is the wrong answer here, and again below with true, so a failed read cannot pass
  // the check.
  EXPECT_TRUE(RecoveryGetHide(ctx_, *db_, kDomain, address, kRecovery).value_or(false));
  ASSERT_TRUE(RecoverySetHide(ctx_, *db_, kDomain, address, kRecovery, false).has_value());
  EXPECT_FALSE(RecoveryGetHide(ctx_, *db_, kDomain, address, kRecovery).value_or(true));
  // A folder that is not there: reading fails, setting changes nothing.
  auto missing = RecoveryGetHide(ctx_, *db_, kDomain, address, "Nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(commerr::Is(missing.error(), pg::ErrNoRows()));
  EXPECT_TRUE(RecoverySetHide(ctx_, *db_, kDomain, address, "Nowhere", true).has_value());
  // Without a registered address both calls stop at the prefix lookup. Setting therefore fails
  // here, unlike the setting of a missing folder above.
  for (bool set : {false, true}) {
    auto r = set ? Status(RecoverySetHide(ctx_, *db_, kDomain, "nobody@x", kRecovery, true))
                 : St(RecoveryGetHide(ctx_, *db_, kDomain, "nobody@x", kRecovery));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::Is(r.error(), pg::ErrNoRows()));
  }
}

class Rules : public SqlDb {
 protected:
  static std::shared_ptr<orvotypes::RuleStruct> Rule(const std::string& name) {
    auto r = std::make_shared<orvotypes::RuleStruct>();
    r->Name = name;
    return r;
  }
  // Reads the rules back through GetRules and keeps just the names, in stored order, so the tests
  // can compare plain lists.
  Strings Stored() {
    auto rules = GetRules(ctx_, *db_, kDomain, prefix_);
    EXPECT_TRUE(rules.has_value());
    Strings out;
    for (const auto& r : rules.value_or(std::vector<std::shared_ptr<orvotypes::RuleStruct>>{})) out.push_back(r->Name);
    return out;
  }
};

TEST_F(Rules, SaveReplacesInOrderAndBadRowsAreSkipped) {
  // The names are deliberately out of alphabetical order: the check holds only if the list order
  // is kept, not if rows come back sorted by name.
  ASSERT_TRUE(SaveRules(ctx_, *db_, kDomain, prefix_, {Rule("c"), Rule("a"), Rule("b")}).has_value());
  EXPECT_EQ(Stored(), (Strings{"c", "a", "b"}));
  ASSERT_TRUE(SaveRules(ctx_, *db_, kDomain, prefix_, {Rule("z")}).has_value());
  EXPECT_EQ(Stored(), (Strings{"z"}));
  // Written straight into the table, because SaveRules stores only text it has produced as JSON
  // itself.
  Q("insert into \"{p}_message_rules\" (rule) values ('{not json')");
  // Comes after the broken row, so finding "after" shows that reading goes on past it.
  Q("insert into \"{p}_message_rules\" (rule) values ($1)", {std::string(R"({"Name":"after"})")});
  EXPECT_EQ(Stored(), (Strings{"z", "after"}));
  // Clears the table completely, including the row that GetRules skipped.
  ASSERT_TRUE(SaveRules(ctx_, *db_, kDomain, prefix_, {}).has_value());
  EXPECT_EQ(Stored(), Strings{});
}

TEST_F(Rules, ARuleThatCannotBeWrittenChangesNothing) {
  ASSERT_TRUE(SaveRules(ctx_, *db_, kDomain, prefix_, {Rule("keep")}).has_value());
  // The byte 0xff never occurs in UTF-8, so the second rule fails after the first has already been
  // turned into text. Neither may reach the table.
  EXPECT_FALSE(SaveRules(ctx_, *db_, kDomain, prefix_, {Rule("new"), Rule("bad \xff utf-8")}).has_value());
  EXPECT_FALSE(SaveRules(ctx_, *db_, kDomain, prefix_, {Rule("new"), nullptr}).has_value());
  EXPECT_EQ(Stored(), (Strings{"keep"}));
}

class Shared : public SqlDb {
 protected:
  void SetUp() override {
    SqlDb::SetUp();
    // The table has no mailbox prefix in its name, so rows left by other tests would show up in
    // these results.
    Q("delete from shared_folder_access");
    // Each row holds one grant, and a row with both last fields empty stands for the creator
    // alone. Projects has three rows and the encoded name two. The last row lies in another
    // domain, although its creator is the guest address used in the tests.
    for (auto [dom, creator, name, group, email] : std::vector<std::array<const char*, 5>>{
             {"example.org", "boss@example.org", "Projects", "", ""},
             {"example.org", "boss@example.org", "Projects", "staff", ""},
             {"example.org", "boss@example.org", "Projects", "", "guest@example.org"},
             {"example.org", "boss@example.org", "&BB4EMQRJBDgENQ-", "", ""},
             {"example.org", "boss@example.org", "&BB4EMQRJBDgENQ-", "", "guest@example.org"},
             {"other.org", "guest@example.org", "Elsewhere", "", ""},
         })
      Q("insert into shared_folder_access (domain, creator, name, group_access, email_access) "
        "values ($1, $2, $3, $4, $5)",
        {dom, creator, name, group, email});
  }
  std::vector<orvotypes::SharedFolderMeta> Acl(const std::string& email, const Strings& groups) {
    auto acl = GetSharedFoldersACL(ctx_, *db_, kDomain, email, groups);
    EXPECT_TRUE(acl.has_value()) << (acl ? "" : acl.error().Text());
    auto v = acl.value_or(std::vector<orvotypes::SharedFolderMeta>{});
    // The query sets no order, so the entries are sorted to make the indexes in the tests stable.
    // "&" sorts before "P", which puts the encoded name at 0 and Projects at 1.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    return v;
  }
};

TEST_F(Shared, GrantsThatReachTheUser) {
  // Five rows were created by this address in the domain, and they fold into two entries. The
  // empty group and address fields of the Projects rows add nothing to its lists.
  auto boss = Acl("boss@example.org", {});
  ASSERT_EQ(boss.size(), 2u);
  EXPECT_EQ(boss[0].Name, "&BB4EMQRJBDgENQ-");
  EXPECT_EQ(boss[0].CName, "Общие");
  EXPECT_EQ(boss[1].Name, "Projects");
  EXPECT_EQ(boss[1].Groups, Strings{"staff"});
  EXPECT_EQ(boss[1].Emails, Strings{"guest@example.org"});
  EXPECT_EQ(boss[1].Creator, "boss@example.org");
  EXPECT_EQ(boss[1].Domain, "example.org");

  // Just the staff row matches, so the guest's address grant on the same folder does not appear in
  // Emails. The group "other" has no row and changes nothing.
  auto member = Acl("someone@example.org", {"staff", "other"});
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0].Name, "Projects");
  EXPECT_EQ(member[0].Groups, Strings{"staff"});
  EXPECT_EQ(member[0].Emails, Strings{});

  // Without groups only creator and address grants count; other domains never.
  auto guest = Acl("guest@example.org", {});
  ASSERT_EQ(guest.size(), 2u);
  EXPECT_EQ(guest[1].Groups, Strings{});
  EXPECT_EQ(Acl("someone@example.org", {}).size(), 0u);
}

TEST_F(Shared, HasAccessToOneFolder) {
  // The third case matches by its second group, which shows that the whole list is searched. In
  // the fifth, staff has a grant on Projects but not on this folder. In the last, the guest is the
  // creator, but in another domain.
  struct Case {
    std::string email, folder;
    Strings groups;
    bool want;
  } cases[] = {
      {"boss@example.org", "Projects", {}, true},
      {"guest@example.org", "Projects", {}, true},
      {"someone@example.org", "Projects", {"nope", "staff"}, true},
      {"someone@example.org", "Projects", {}, false},
      {"someone@example.org", "&BB4EMQRJBDgENQ-", {"staff"}, false},
      {"guest@example.org", "Elsewhere", {}, false},
  };
  for (const auto& c : cases) {
    auto got = HasSharedFolderAccess(ctx_, *db_, kDomain, c.email, c.folder, c.groups);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.email << " " << c.folder;
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::test
