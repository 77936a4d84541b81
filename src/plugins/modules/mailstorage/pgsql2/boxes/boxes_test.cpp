#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {
namespace {

namespace oe = orvo::orvoerrors;
using test::BoxEnv;
using test::Txt;

// The rows one mailbox has in the tables that opening it fills.
struct Counts {
  int64_t mailboxes, flags, folders, calendars, calAccess, books, bookAccess;
  bool operator==(const Counts&) const = default;
};

TEST_F(Boxes, FirstOpenMakesTheMailboxAndLaterOpensAddNothing) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  auto counts = [&] {
    const std::string email = lp + "@" + test::kDomain, prefix = tools::GetPrefix(email);
    return Counts{env.Count("select count(*) from mailboxes where email = $1", {email}),
                  env.Count("select count(*) from " + ifaces::Table(prefix, "flag")),
                  env.Count("select count(*) from " + ifaces::Table(prefix, "folder")),
                  env.Count("select count(*) from cals_calendars c join cals_calendars_access a on a.cal_id = c.id "
                            "where a.access_to = $1",
                            {email}),
                  env.Count("select count(*) from cals_calendars_access where access_to = $1", {email}),
                  env.Count("select count(*) from books_books b join books_books_access a on a.book_id = b.id "
                            "where a.access_to = $1",
                            {email}),
                  env.Count("select count(*) from books_books_access where access_to = $1", {email})};
  };
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->GetName(env.ctx), "INBOX");
  // Six flags, five visible folders, the hidden recovery folder and INBOX,
  // one calendar and one address book owned by the address.
  const Counts first{1, 6, 7, 1, 1, 1, 1};
  EXPECT_EQ(counts(), first);
  auto listed = inbox->ListFolders(env.ctx);
  ASSERT_TRUE(listed) << Txt(listed.error());
  std::vector<std::string> visible{"Archive", "Drafts", "Junk", "Sent", helpers::ToImap4Utf7("Корзина")};
  std::sort(visible.begin(), visible.end());
  EXPECT_EQ(*listed, visible);

  // The same address in capitals opens the same tables and adds nothing.
  auto again = env.Inbox(test::Upper(lp));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Prefix(), inbox->Prefix());
  EXPECT_EQ(counts(), first);

  // A deleted personal calendar comes back at the next open; the book stays one.
  env.Exec("delete from cals_calendars where id in (select cal_id from cals_calendars_access where access_to = $1)",
           {lp + "@" + test::kDomain});
  env.Exec("delete from cals_calendars_access where access_to = $1", {lp + "@" + test::kDomain});
  ASSERT_TRUE(env.Inbox(lp));
  EXPECT_EQ(counts(), first);
  EXPECT_EQ(env.Count("select count(*) from cals_calendars c join cals_calendars_access a on a.cal_id = c.id "
                      "where a.access_to = $1 and c.name = $2 and a.is_owner and a.permissions = 'all' and "
                      "not a.is_group",
                      {lp + "@" + test::kDomain, std::string(kDefaultCalendar)}),
            1);
}

// Several first logins of one new address at once (a phone and a desktop
// client): every open succeeds and the mailbox gets one calendar and one
// address book.
TEST_F(Boxes, SimultaneousFirstOpensMakeOneMailbox) {
  BoxEnv env(db());
  for (int round = 0; round < 3; ++round) {
    const std::string lp = env.NewUser();
    std::vector<std::shared_ptr<Folder>> got(6);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = env.Inbox(lp); });
    for (auto& t : ts) t.join();
    for (const auto& f : got) EXPECT_TRUE(f) << lp;
    const std::string email = lp + "@" + test::kDomain;
    EXPECT_EQ(env.Count("select count(*) from cals_calendars_access where access_to = $1", {email}), 1);
    EXPECT_EQ(env.Count("select count(*) from books_books_access where access_to = $1", {email}), 1);
    EXPECT_EQ(env.Count("select count(*) from mailboxes where email = $1", {email}), 1);
  }
}

TEST_F(Boxes, FolderNamesAndTheRecoveryFolder) {
  struct Case {
    bool enabled, unhide, listed;
  };
  for (const Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, false},
                       Case{true, true, true}}) {
    SCOPED_TRACE(fmt::format("enabled {} unhidden {}", c.enabled, c.unhide));
    BoxEnv env(db(), c.enabled);
    auto inbox = env.Inbox(env.NewUser());
    ASSERT_TRUE(inbox);
    if (c.unhide)
      env.Exec("update " + ifaces::Table(inbox->Prefix(), "folder") + " set hide = false where name = '__RECOVERY__'");
    auto listed = inbox->ListFolders(env.ctx);
    ASSERT_TRUE(listed) << Txt(listed.error());
    EXPECT_EQ(helpers::StringSliceContains(*listed, "__RECOVERY__"), c.listed);
    auto rec = inbox->GetFolder(env.ctx, "__RECOVERY__");
    ASSERT_TRUE(rec) << Txt(rec.error());
    EXPECT_TRUE((*rec)->IsRecovery(env.ctx));
    EXPECT_EQ((*rec)->GetUsage(env.ctx).value_or(-1), 0);
  }

  BoxEnv env(db());
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  for (const char* name : {"inbox", "Inbox", "INBOX"}) {
    auto f = inbox->GetFolder(env.ctx, name);
    ASSERT_TRUE(f) << Txt(f.error());
    EXPECT_EQ((*f)->GetName(env.ctx), "INBOX");
    // Only the object GetInbox made answers the subscription list.
    auto sub = (*f)->GetSubscription(env.ctx);
    ASSERT_FALSE(sub);
    EXPECT_EQ(commerr::UnTrace(sub.error()).Text(), "current folder is not inbox");
  }
  // Opening a folder that does not exist creates it.
  ASSERT_TRUE(inbox->GetFolder(env.ctx, "Projects"));
  auto listed = inbox->ListFolders(env.ctx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(helpers::StringSliceContains(*listed, "Projects"));
  auto sys = inbox->GetSystemFolders(env.ctx);
  ASSERT_TRUE(sys);
  EXPECT_FALSE(helpers::StringSliceContains(*sys, "INBOX"));
  EXPECT_TRUE(helpers::StringSliceContains(*sys, helpers::ToImap4Utf7("Корзина")));
  EXPECT_FALSE(helpers::StringSliceContains(*sys, "Projects"));
}

// One call moves the folder and everything below it; a name in use moves nothing.
TEST_F(Boxes, RenameMovesTheSubtree) {
  BoxEnv env(db());
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  for (const char* n : {"a", "a.b", "a.b.c", "ab"}) ASSERT_TRUE(inbox->AddFolder(env.ctx, n));
  ASSERT_TRUE(env.Append(*inbox, "a.b.c", test::Message("deep")));
  ASSERT_TRUE(inbox->RenameFolder(env.ctx, "a", "x"));
  auto listed = inbox->ListFolders(env.ctx);
  ASSERT_TRUE(listed);
  for (const char* n : {"x", "x.b", "x.b.c", "ab"}) EXPECT_TRUE(helpers::StringSliceContains(*listed, n)) << n;
  for (const char* n : {"a", "a.b", "a.b.c"}) EXPECT_FALSE(helpers::StringSliceContains(*listed, n)) << n;
  auto moved = inbox->GetFolder(env.ctx, "x.b.c");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->GetCurrentMsgCount(env.ctx).value_or(0), 1u);

  ASSERT_TRUE(inbox->AddFolder(env.ctx, "y"));
  ASSERT_TRUE(inbox->AddFolder(env.ctx, "y.b"));
  EXPECT_FALSE(inbox->RenameFolder(env.ctx, "x", "y"));
  listed = inbox->ListFolders(env.ctx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(helpers::StringSliceContains(*listed, "x.b.c"));
}

TEST_F(Boxes, SharedFoldersByGroupAndAddress) {
  BoxEnv env(db());
  const std::string lp = env.NewUser(), email = lp + "@" + test::kDomain;
  // The user is in "staff" in both user databases: the group counts once.
  env.groups->byEmail[email] = {"staff", "staff"};
  env.groups2->byEmail[email] = {"staff"};
  const std::string tag = env.NewUser();
  // Stored (UTF-7) names whose order differs from that of their decoded names.
  const std::string zeta = tag + "-zeta", omega = helpers::ToImap4Utf7(tag + "-Ω"), alpha = tag + "-&-alpha";
  env.Grant(zeta, "", "staff");
  env.Grant(zeta, email, "");  // by address too: still listed once
  env.Grant(omega, email, "");
  env.Grant(helpers::ToImap4Utf7(tag + "-&-alpha"), "", "staff");
  env.Grant(tag + "-other", "", "sales");
  env.Grant(tag + "-deep.sub", "", "staff");

  auto groups = shared_folders::UserGroups(env.ctx, test::kDomain, email);
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<std::string>{"staff"}));

  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  auto listed = inbox->ListFolders(env.ctx);
  ASSERT_TRUE(listed) << Txt(listed.error());
  const std::string root = helpers::ToImap4Utf7("Общие папки") + ".";
  std::vector<std::string> shared(listed->end() - 4, listed->end());
  EXPECT_EQ(shared, (std::vector<std::string>{root + helpers::ToImap4Utf7(alpha), root + tag + "-deep.sub",
                                              root + zeta, root + omega}));
  EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [&](const auto& n) { return n.find(tag) != n.npos; }), 4);

  // Opening: granted names open in the shared tables, others do not exist;
  // a name below a shared folder needs rows for its whole rest.
  auto f = inbox->GetFolder(env.ctx, root + zeta);
  ASSERT_TRUE(f) << Txt(f.error());
  EXPECT_TRUE((*f)->Shared(env.ctx));
  EXPECT_EQ((*f)->GetName(env.ctx), zeta);
  for (const std::string& name : {root + tag + "-other", root + zeta + ".sub", root + tag + "-nothing"}) {
    auto no = inbox->GetFolder(env.ctx, name);
    ASSERT_FALSE(no) << name;
    EXPECT_TRUE(commerr::Is(no.error(), oe::ErrImapMailboxNameDoesNotExists())) << Txt(no.error());
  }
  ASSERT_TRUE(inbox->GetFolder(env.ctx, root + tag + "-deep.sub"));

  // Folder changes under the root succeed and change nothing.
  const auto before = env.Count("select count(*) from sh_fol_folder");
  EXPECT_TRUE(inbox->AddFolder(env.ctx, root + tag + "-new"));
  EXPECT_TRUE(inbox->RemoveFolder(env.ctx, root + zeta));
  EXPECT_TRUE(inbox->RenameFolder(env.ctx, root + zeta, "Mine"));
  EXPECT_TRUE(inbox->RenameFolder(env.ctx, "Sent", root + "Sent"));
  EXPECT_EQ(env.Count("select count(*) from sh_fol_folder"), before);
  listed = inbox->ListFolders(env.ctx);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(helpers::StringSliceContains(*listed, "Sent"));
  EXPECT_FALSE(helpers::StringSliceContains(*listed, "Mine"));

  // Every visible shared folder counts as subscribed, without rows.
  auto sub = inbox->GetSubscription(env.ctx);
  ASSERT_TRUE(sub) << Txt(sub.error());
  ASSERT_TRUE((*sub)->Unsubscribe(env.ctx, root + zeta));
  ASSERT_TRUE((*sub)->Subscribe(env.ctx, root + tag + "-other"));
  auto names = (*sub)->Subscribed(env.ctx);
  ASSERT_TRUE(names);
  EXPECT_TRUE(helpers::StringSliceContains(*names, root + zeta));
  EXPECT_FALSE(helpers::StringSliceContains(*names, root + tag + "-other"));
}

TEST_F(Boxes, SharedRootNames) {
  BoxEnv env(db());
  const std::string root = helpers::ToImap4Utf7("Общие папки");
  struct Case {
    std::string name;
    bool shared;
    std::string rest;
  };
  const std::string lower = helpers::ToImap4Utf7("общие папки") + ".a";
  for (const Case& c : {Case{root, false, root}, Case{root + ".", true, ""}, Case{root + ".a.b", true, "a.b"},
                        Case{lower, false, lower}, Case{"INBOX", false, "INBOX"}}) {
    auto r = shared_folders::NameIsSharedSubfolder(env.ctx, env.db->SettingsRoot(), test::kDomain, c.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->shared, c.shared) << c.name;
    EXPECT_EQ(r->rest, c.rest) << c.name;
  }
}

// The subscription list gets INBOX and the default folders back at every open.
TEST_F(Boxes, DefaultSubscriptionsComeBack) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  auto sub = inbox->GetSubscription(env.ctx);
  ASSERT_TRUE(sub) << Txt(sub.error());
  auto names = (*sub)->Subscribed(env.ctx);
  ASSERT_TRUE(names);
  for (const std::string& n : {std::string("INBOX"), std::string("Sent"), std::string("__RECOVERY__"),
                               helpers::ToImap4Utf7("Корзина")})
    EXPECT_TRUE(helpers::StringSliceContains(*names, n)) << n;
  ASSERT_TRUE((*sub)->Unsubscribe(env.ctx, "Sent"));
  ASSERT_TRUE((*sub)->Subscribe(env.ctx, "NoSuchFolder"));
  names = (*sub)->Subscribed(env.ctx);
  ASSERT_TRUE(names);
  EXPECT_FALSE(helpers::StringSliceContains(*names, "Sent"));
  EXPECT_FALSE(helpers::StringSliceContains(*names, "NoSuchFolder"));

  auto reopened = env.Inbox(lp);
  ASSERT_TRUE(reopened);
  auto sub2 = reopened->GetSubscription(env.ctx);
  ASSERT_TRUE(sub2);
  names = (*sub2)->Subscribed(env.ctx);
  ASSERT_TRUE(names);
  EXPECT_TRUE(helpers::StringSliceContains(*names, "Sent"));
}

TEST_F(Boxes, StoredMessagesAndCounters) {
  BoxEnv env(db());
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  const std::string raw = test::Message("hello", "<a1@x>");
  ASSERT_TRUE(env.Append(*inbox, "INBOX", raw, {"\\SEEN", "Work"}, 1700000000));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("second")));
  EXPECT_EQ(inbox->GetCurrentMsgCount(env.ctx).value_or(0), 2u);
  EXPECT_EQ(inbox->GetUnseenCount(env.ctx).value_or(0), 1u);
  EXPECT_EQ(inbox->GetFirstUnseenNum(env.ctx).value_or(0), 2u);
  uint64_t last = inbox->GetLastUid(env.ctx).value_or(0);
  EXPECT_GT(last, 0u);
  EXPECT_EQ(inbox->GetUidNext(env.ctx).value_or(0), last + 1);
  // The refresh reads the same counters in one statement.
  auto mi = inbox->GetMboxInfo(env.ctx, false);
  ASSERT_TRUE(mi) << Txt(mi.error());
  EXPECT_EQ(mi->Exists, 2u);
  EXPECT_EQ(mi->Unseen, 2u);
  EXPECT_EQ(mi->Uidnext, last + 1);
  EXPECT_EQ(mi->Uidvalidity, inbox->GetUidValidity(env.ctx).value_or(0));
  ASSERT_TRUE(env.Flag(*inbox, std::to_string(last), "\\Seen"));
  EXPECT_EQ(inbox->GetMboxInfo(env.ctx, false).value_or(orvotypes::ImapMboxInfo{}).Unseen, 0u);
  EXPECT_EQ(inbox->GetUsage(env.ctx).value_or(0),
            int64_t(raw.size() + test::Message("second").size()));
  // Flags given in another case reuse the default row; a new keyword is a new row.
  auto flags = inbox->ExistingFlags(env.ctx);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->size(), 7u);
  EXPECT_TRUE(helpers::StringSliceContains(*flags, "Work"));

  auto info = std::make_shared<orvotypes::ImapMsgInfo>();
  info->Uid = last - 1;
  auto t = inbox->GetMsgTime(env.ctx, info);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1700000000);
  auto env1 = inbox->GetMsgEnvelopeFields(env.ctx, info);
  ASSERT_TRUE(env1) << Txt(env1.error());
  EXPECT_NE(env1->find("\"hello\""), std::string::npos) << *env1;
  auto bs = inbox->GetMsgBodystructure(env.ctx, info);
  ASSERT_TRUE(bs);
  EXPECT_EQ(bs->Body.rfind("(\"text\" \"plain\"", 0), 0u) << bs->Body;
  info->Uid = last + 100;
  EXPECT_FALSE(inbox->GetMsgTime(env.ctx, info));
  EXPECT_FALSE(inbox->GetMsgEnvelopeFields(env.ctx, info));
  auto none = inbox->GetMsgBodystructure(env.ctx, info);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Body.empty() && none->Bodystructure.empty());
}

// The INBOX sums the mailbox in one statement as the quota counted it folder
// by folder: INBOX and the listed folders of its own tables; not a hidden
// folder, the recovery folder (listed or not), the shared root nor a shared
// folder.
TEST_F(Boxes, MailboxUsageCountsWhatTheFoldersCount) {
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "with recovery" : "without recovery");
    BoxEnv env(db(), recovery);
    const std::string lp = env.NewUser(), email = lp + "@" + test::kDomain;
    const std::string team = env.NewUser() + "-team";
    env.Grant(team, email, "");
    auto inbox = env.Inbox(lp);
    ASSERT_TRUE(inbox);
    const std::string root = helpers::ToImap4Utf7("Общие папки");
    const std::string fol = ifaces::Table(inbox->Prefix(), "folder");
    ASSERT_TRUE(inbox->GetFolder(env.ctx, "Hidden"));
    env.Exec("update " + fol + " set hide = true where name = 'Hidden'");
    ASSERT_TRUE(sql::AddFolder(env.ctx, *env.db, test::kDomain, inbox->Prefix(), root, false));
    const std::string a = test::Message("in the inbox"), b = test::Message("a project, longer than the others");
    ASSERT_TRUE(env.Append(*inbox, "INBOX", a));
    ASSERT_TRUE(env.Append(*inbox, "Projects", b));
    for (const std::string& elsewhere : {std::string("Hidden"), std::string("__RECOVERY__"), root + "." + team}) {
      ASSERT_TRUE(env.Append(*inbox, elsewhere, test::Message("not counted in " + elsewhere)));
    }
    sql::NewMsg m;
    m.body = test::Message("not counted either");
    m.size = int64_t(m.body.size());
    ASSERT_TRUE(sql::AddMsg(env.ctx, *env.db, test::kDomain, inbox->Prefix(), root, m, ""));
    int64_t byFolder = inbox->GetUsage(env.ctx).value_or(-1000000);
    auto names = inbox->ListFolders(env.ctx);
    ASSERT_TRUE(names) << Txt(names.error());
    for (const auto& n : *names) {
      auto f = inbox->GetFolder(env.ctx, n);
      ASSERT_TRUE(f) << n << ": " << Txt(f.error());
      if (!(*f)->Shared(env.ctx)) byFolder += (*f)->GetUsage(env.ctx).value_or(-1000000);
    }
    auto all = inbox->GetMailboxUsage(env.ctx);
    ASSERT_TRUE(all) << Txt(all.error());
    ASSERT_TRUE(all->has_value());
    EXPECT_EQ(**all, int64_t(a.size() + b.size()));
    EXPECT_EQ(**all, byFolder);
    // Another folder object leaves the sum to the caller.
    auto projects = inbox->GetFolder(env.ctx, "Projects");
    ASSERT_TRUE(projects);
    auto none = (*projects)->GetMailboxUsage(env.ctx);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

// A refresh (SELECT, NOOP) and STATUS read the folder's state in one
// statement that also checks the mailbox's registration, instead of a
// statement of its own for it before; the unseen messages are found by an
// EXISTS on their flag rows, not by a left join of every flag row.
TEST_F(Boxes, RefreshAndStatusReadTheFolderInOneStatement) {
  BoxEnv env(db());
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("seen"), {"\\Seen"}));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("no flags")));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("flagged"), {"\\Flagged"}));
  struct Sent {
    std::string sql;
    util::pg::Params params;
  };
  struct Case {
    const char* what;
    std::function<Result<orvotypes::ImapMboxInfo>()> run;
    uint64_t exists, unseen;  // unseen: the first unseen's number for a refresh, the count for STATUS
  } cases[] = {
      {"SELECT", [&] { return inbox->GetMboxInfo(env.ctx, false); }, 3, 2},
      {"NOOP", [&] { return inbox->GetMboxInfo(env.ctx, true); }, 3, 2},
      {"STATUS", [&] { return inbox->GetStatusCounts(env.ctx, {"MESSAGES", "UNSEEN", "UIDNEXT"}); }, 3, 2},
  };
  for (const auto& c : cases) {
    std::vector<Sent> sent;
    Result<orvotypes::ImapMboxInfo> info;
    {
      util::pg::ObserveStatements watch(
          [&](std::string_view sql, const util::pg::Params& p) { sent.push_back({std::string(sql), p}); });
      info = c.run();
    }
    ASSERT_TRUE(info) << c.what << ": " << Txt(info.error());
    EXPECT_EQ(info->Exists, c.exists) << c.what;
    EXPECT_EQ(info->Unseen, c.unseen) << c.what;
    int registration = 0, state = 0;
    for (const auto& st : sent) {
      const bool reads = st.sql.find("uidvalidity") != std::string::npos;
      if (st.sql.find("mailboxes") != std::string::npos) {
        ++registration;
        EXPECT_TRUE(reads) << c.what << ": a statement of its own for the registration: " << st.sql;
      }
      if (!reads) continue;
      ++state;
      auto plan = env.tdb->pool().Query(env.ctx, "explain " + st.sql, st.params);
      ASSERT_TRUE(plan) << c.what << ": " << Txt(plan.error());
      std::string text;
      for (int r = 0; r < plan->Count(); ++r) text.append(plan->Text(r, 0)).append("\n");
      EXPECT_EQ(text.find("Left Join"), std::string::npos) << c.what << ":\n" << text;
      // With the seen column, the first unseen message and the unseen count
      // come from the (folder, seen, UID) index, not from the flag rows.
      if (inbox->ServerTraits().seenColumn) {
        EXPECT_EQ(text.find("message_flag"), std::string::npos) << c.what << ":\n" << text;
      }
    }
    EXPECT_EQ(registration, 1) << c.what;
    EXPECT_EQ(state, 1) << c.what;
    if (std::string_view(c.what) == "STATUS") {
      EXPECT_EQ(sent.size(), 1u) << c.what;
    }
  }
}

// The open of a mailbox at LOGIN and a refresh's read of the folder's state
// find rows by their keys and names: the server plans each statement once
// per connection, never per run with its values (as it does for a
// statement's first five runs where it is left to choose).
TEST_F(Boxes, OpensAndRefreshesArePlannedOnce) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  ASSERT_TRUE(env.Inbox(lp));
  for (int i = 0; i < 7; ++i) {
    auto inbox = env.Inbox(lp);
    ASSERT_TRUE(inbox);
    for (bool noop : {false, true}) {
      auto info = inbox->GetMboxInfo(env.ctx, noop);
      ASSERT_TRUE(info) << Txt(info.error());
    }
  }
  struct Case {
    const char* what;
    const char* text;  // a part of the statement's text
  } cases[] = {
      {"the open", "where lower(name) in (select lower(x)"},
      {"the folder's state", "f.uidvalidity, f.uidnext"},
  };
  for (const auto& c : cases) {
    // Sequential work gets the pool's last connection back: these are the
    // statements of the opens and refreshes above (of this mailbox's tables).
    const std::string where =
        fmt::format("from pg_prepared_statements where statement like '%{}%' and statement like '%{}%'", c.text,
                    tools::GetPrefix(lp + "@" + test::kDomain));
    EXPECT_GE(env.Count("select coalesce(sum(generic_plans), 0)::bigint " + where), 7) << c.what;
    EXPECT_EQ(env.Count("select coalesce(sum(custom_plans), 0)::bigint " + where), 0) << c.what;
  }
}

// A delivery repeated with the same key stores nothing the second time.
TEST_F(Boxes, AddMsgOnceStoresOncePerKey) {
  BoxEnv env(db());
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  auto once = [&](const std::string& key) -> bool {
    auto rw = inbox->GetReaderWriterForNewMessage(env.ctx);
    EXPECT_TRUE(rw);
    EXPECT_TRUE((*rw)->Write(test::Message("once")));
    auto a = inbox->AddMsgOnce(env.ctx, *rw, std::chrono::system_clock::now(), key);
    EXPECT_TRUE(a) << Txt(a.error());
    return a && a->Stored;
  };
  EXPECT_TRUE(once("k1"));
  EXPECT_FALSE(once("k1"));
  EXPECT_TRUE(once("k2"));
  EXPECT_EQ(inbox->GetCurrentMsgCount(env.ctx).value_or(0), 2u);
}

// A dialect over the test database that counts the pools handed out (each
// Get of the storage's registry is a ping of the server).
class CountingGets final : public ifaces::Dialect {
 public:
  explicit CountingGets(std::shared_ptr<ifaces::Dialect> db) : db_(std::move(db)) {}
  Result<std::shared_ptr<util::pg::Pool>> Get(const Context& ctx, const std::string& domain) override {
    ++gets;
    return db_->Get(ctx, domain);
  }
  Status InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) override {
    return db_->InTx(ctx, pool, fn);
  }
  Status Retry(const Context& ctx, const std::function<Status()>& fn) override { return db_->Retry(ctx, fn); }
  Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override {
    return db_->MboxMigrate(ctx, pool, prefix);
  }
  Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override {
    return db_->MboxUnMigrate(ctx, pool, prefix);
  }
  const std::string& SettingsRoot() const override { return db_->SettingsRoot(); }
  const ifaces::Traits& ServerTraits() const override { return db_->ServerTraits(); }
  std::atomic<int> gets{0};

 private:
  std::shared_ptr<ifaces::Dialect> db_;
};

// What the operations of a local delivery cost on a mailbox that exists: one
// pool (ping) per operation, and the store is one statement (its own commit).
TEST_F(Boxes, DeliveryOperationsTakeOnePoolAndFewStatements) {
  BoxEnv env(db());
  auto counting = std::make_shared<CountingGets>(env.db);
  env.db = counting;
  const std::string lp = env.NewUser();
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  std::atomic<int> statements{0};
  auto deliver = [&](const std::string& key, std::vector<std::string> flags = {}) {
    auto rw = inbox->GetReaderWriterForNewMessage(env.ctx);
    EXPECT_TRUE(rw);
    if (!rw) return false;
    (*rw)->SetFlags(flags);
    EXPECT_TRUE((*rw)->Write(test::Message("delivered")));
    counting->gets = 0;  // the writer's own check is an operation of its own
    statements = 0;
    auto a = inbox->AddMsgOnce(env.ctx, *rw, std::chrono::system_clock::now(), key);
    EXPECT_TRUE(a) << Txt(a.error());
    return bool(a);
  };
  // A server that lets a statement change a table once forgets old delivery
  // keys in a statement of its own after each new key.
  const int forget = env.db->ServerTraits().oneChangePerTable ? 1 : 0;
  struct Case {
    const char* what;
    std::function<bool()> run;
    int gets, statements;
  } cases[] = {
      {"open of a made mailbox", [&] { return bool(env.Inbox(lp)); }, 1, 2},
      {"delivery", [&] { return deliver("key-1"); }, 1, 1 + forget},
      {"repeated delivery", [&] { return deliver("key-1"); }, 1, 1},
      {"delivery with default flags", [&] { return deliver("key-2", {"\\Seen", "\\flagged"}); }, 1, 1 + forget},
      {"append", [&] { return env.Append(*inbox, "INBOX", test::Message("appended")); }, 1, 1},
      {"folder list", [&] { return bool(inbox->ListFolders(env.ctx)); }, 1, 1},
      {"open of a folder", [&] { return bool(inbox->GetFolder(env.ctx, "Sent")); }, 1, 1},
      {"rules", [&] { return bool(inbox->GetParsedRules(env.ctx)); }, 1, 1},
  };
  for (const auto& c : cases) {
    statements = 0;
    counting->gets = 0;
    bool ok = false;
    {
      util::pg::ObserveStatements watch([&](std::string_view, const util::pg::Params&) { ++statements; });
      ok = c.run();
    }
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(counting->gets.load(), c.gets) << c.what;
    EXPECT_EQ(statements.load(), c.statements) << c.what;
  }
  EXPECT_EQ(inbox->GetCurrentMsgCount(env.ctx).value_or(0), 3u);
}

// An open finds what is missing of what the first open made and makes it
// again, also when the rest is in place.
TEST_F(Boxes, OpenMakesWhatWentMissing) {
  BoxEnv env(db());
  struct Case {
    const char* what;
    const char* remove;  // $1 is the address, {p} the table prefix
  } cases[] = {
      {"registration", "delete from mailboxes where email = $1"},
      {"default flag", "delete from \"{p}_flag\" where name = '\\Draft'"},
      {"default folder", "delete from \"{p}_folder\" where name = 'Sent'"},
      {"recovery folder", "delete from \"{p}_folder\" where name = '__RECOVERY__'"},
      {"INBOX", "delete from \"{p}_folder\" where name = 'INBOX'"},
      {"address book", "delete from books_books_access where access_to = $1"},
      {"calendar ownership", "update cals_calendars_access set is_owner = false where access_to = $1"},
  };
  for (const auto& c : cases) {
    const std::string lp = env.NewUser(), email = lp + "@" + test::kDomain, prefix = tools::GetPrefix(email);
    auto counts = [&] {
      return std::vector<int64_t>{
          env.Count("select count(*) from mailboxes where email = $1 and prefix = $2", {email, prefix}),
          env.Count("select count(*) from " + ifaces::Table(prefix, "flag")),
          env.Count("select count(*) from " + ifaces::Table(prefix, "folder")),
          env.Count("select count(*) from cals_calendars_access where access_to = $1 and is_owner", {email}),
          env.Count("select count(*) from books_books_access where access_to = $1 and is_owner", {email})};
    };
    ASSERT_TRUE(env.Inbox(lp)) << c.what;
    const auto made = counts();
    std::string q = c.remove;
    if (auto at = q.find("{p}"); at != std::string::npos) q.replace(at, 3, prefix);
    env.Exec(q, {email});
    EXPECT_NE(counts(), made) << c.what;
    auto again = env.Inbox(lp);
    ASSERT_TRUE(again) << c.what;
    EXPECT_TRUE(again->ListFolders(env.ctx)) << c.what;
    EXPECT_EQ(counts(), made) << c.what;
  }
}

// An open of a mailbox whose tables are behind the newest schema brings
// them up before it answers, though it reads the version with its check.
TEST_F(Boxes, OpenBringsABehindMailboxSchemaUp) {
  if (db()->Cockroach()) GTEST_SKIP() << "the CockroachDB flavour's mailbox schema has files of its own";
  BoxEnv env(db());
  const std::string lp = env.NewUser(), email = lp + "@" + test::kDomain, prefix = tools::GetPrefix(email);
  ASSERT_TRUE(env.Inbox(lp));
  const std::string versions = "select count(*) from " + ifaces::Table(prefix, "schema_migrations") +
                               " where version = 23 and not dirty";
  ASSERT_EQ(env.Count(versions), 1);
  // The state version 7 left: the later files run again.
  env.Exec("update " + ifaces::Table(prefix, "schema_migrations") + " set version = 7");
  env.Exec("drop index " + ifaces::Table(prefix, "msg_fid_id_flags_idx") + ", " +
           ifaces::Table(prefix, "msg_ptsv_mid_idx"));
  env.Exec("drop table " + ifaces::Table(prefix, "message_head"));
  ASSERT_TRUE(env.Inbox(lp));
  EXPECT_EQ(env.Count(versions), 1);
  EXPECT_EQ(env.Count("select count(*) from pg_tables where tablename = $1", {prefix + "_message_head"}), 1);
}

// A message is recent for the first folder object that takes it, whatever
// its internal date; a look (STATUS, EXAMINE) takes none.
TEST_F(Boxes, RecentMessages) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  auto a = env.Inbox(lp), b = env.Inbox(lp);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->CheckRecent(env.ctx, false).value_or(9), 0u);
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  ASSERT_TRUE(env.Append(*a, "INBOX", test::Message("old"), {}, 1600000000));
  ASSERT_TRUE(env.Append(*a, "INBOX", test::Message("new"), {}, later));
  auto info = [&](auto& f, bool keep) { return f->GetMboxInfo(env.ctx, keep).value_or(orvotypes::ImapMboxInfo{9}).Recent; };
  EXPECT_EQ(b->CheckRecent(env.ctx, true).value_or(9), 2u);  // STATUS
  EXPECT_EQ(info(b, true), 2u);                              // EXAMINE shows them
  EXPECT_EQ(b->Recent().size(), 2u);
  EXPECT_EQ(info(a, false), 2u);  // SELECT takes both
  EXPECT_EQ(info(b, true), 0u);
  EXPECT_TRUE(b->Recent().empty());
  ASSERT_TRUE(env.Append(*a, "INBOX", test::Message("third"), {}, 1600000000));
  EXPECT_EQ(info(b, false), 1u);  // told first
  EXPECT_EQ(b->Recent(), (std::vector<uint64_t>{b->GetLastUid(env.ctx).value_or(0)}));
  EXPECT_EQ(info(a, false), 2u);  // keeps its own
  EXPECT_EQ(a->CheckRecent(env.ctx, true).value_or(9), 2u);
  a->RestartRecent();  // selected again
  EXPECT_EQ(info(a, false), 0u);
  EXPECT_TRUE(a->Recent().empty());
}

TEST_F(Boxes, CopyQuotaIsAllOrNothing) {
  struct Case {
    const char* what;
    int64_t quota, usage;
    bool shared, fits;
  };
  // Two messages of 3000 bytes: 5 KiB together (2 + 2 if each were divided).
  for (const Case c : {Case{"no quota", 0, 7, false, true}, Case{"fits", 12, 7, false, true},
                       Case{"bytes summed before dividing", 11, 7, false, false},
                       Case{"second over", 10, 7, false, false}, Case{"shared ignores quota", 10, 7, true, true}}) {
    SCOPED_TRACE(c.what);
    BoxEnv env(db());
    const std::string lp = env.NewUser();
    std::string dstName = "Archive";
    if (c.shared) {
      dstName = helpers::ToImap4Utf7("Общие папки") + "." + lp + "-box";
      env.Grant(lp + "-box", lp + "@" + test::kDomain, "");
    }
    auto inbox = env.Inbox(lp);
    ASSERT_TRUE(inbox);
    ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("one", "", 3000)));
    ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("two", "", 3000)));
    auto dst = inbox->GetFolder(env.ctx, dstName);
    ASSERT_TRUE(dst) << Txt(dst.error());
    auto st = inbox->CopyTo(env.ctx, "1:*", c.quota, c.usage, c.quota + 100, *dst, false);
    EXPECT_EQ(bool(st), c.fits);
    if (!c.fits && !st) {
      EXPECT_TRUE(commerr::Is(st.error(), oe::ErrImapUserQuotaExceeded())) << Txt(st.error());
    }
    EXPECT_EQ((*dst)->GetCurrentMsgCount(env.ctx).value_or(9), c.fits ? 2u : 0u);
  }
}

// "*" of a UID set is the largest UID now, not UIDNEXT - 1, which stays
// above an expunged last message; a set that selects nothing copies nothing.
TEST_F(Boxes, CopyUidSetsAndRecoveryFlags) {
  BoxEnv env(db());
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message(s)));
  const uint64_t third = inbox->GetLastUid(env.ctx).value_or(0);
  ASSERT_TRUE(env.Flag(*inbox, std::to_string(third), "\\Deleted"));
  auto x = inbox->ExpungeReturnNums(env.ctx);
  ASSERT_TRUE(x) << Txt(x.error());
  EXPECT_EQ(inbox->GetUidNext(env.ctx).value_or(0), third + 1);
  EXPECT_EQ(inbox->GetLastUid(env.ctx).value_or(0), third - 1);

  auto archive = inbox->GetFolder(env.ctx, "Archive");
  ASSERT_TRUE(archive);
  ASSERT_TRUE(inbox->CopyTo(env.ctx, std::to_string(third) + ":*", 0, 0, 0, *archive, true));
  EXPECT_EQ((*archive)->GetCurrentMsgCount(env.ctx).value_or(0), 1u);
  auto empty = inbox->GetFolder(env.ctx, "Empty");
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*empty)->CopyTo(env.ctx, "1:*", 0, 0, 0, *archive, true));
  ASSERT_TRUE(inbox->CopyTo(env.ctx, "100:200", 0, 0, 0, *archive, false));
  EXPECT_EQ((*archive)->GetCurrentMsgCount(env.ctx).value_or(0), 1u);

  // \Deleted goes with a copy, except into the recovery folder.
  ASSERT_TRUE(env.Flag(*inbox, "1", "\\Deleted"));
  auto rec = inbox->GetFolder(env.ctx, "__RECOVERY__");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(inbox->CopyTo(env.ctx, "1", 0, 0, 0, *rec, true));
  ASSERT_TRUE(inbox->CopyTo(env.ctx, "1", 0, 0, 0, *archive, true));
  EXPECT_EQ(env.FlagsOf(**rec), (std::vector<std::string>{""}));
  EXPECT_EQ(env.FlagsOf(**archive).back(), "\\Deleted");
}

// The numbers of EXPUNGE are ascending, each counted after the removals
// before it, as the session drops them; the recovery copies come first.
TEST_F(Boxes, ExpungeNumbersAndRecoveryCopies) {
  BoxEnv env(db(), true);
  auto inbox = env.Inbox(env.NewUser());
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->AddFolder(env.ctx, "Lists"));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("keep", "<keep@x>")));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("stays", "<stays@x>")));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("filed", "<filed@x>")));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("no id", "")));
  ASSERT_TRUE(env.Append(*inbox, "Lists", test::Message("reply", "<r@x>", 0, "<filed@x>")));
  for (const char* n : {"1", "3", "4"}) ASSERT_TRUE(env.Flag(*inbox, n, "\\Deleted", false));
  auto x = inbox->ExpungeReturnNums(env.ctx);
  ASSERT_TRUE(x) << Txt(x.error());
  EXPECT_EQ(*x, (std::vector<uint64_t>{1, 2, 2}));
  EXPECT_EQ(inbox->GetCurrentMsgCount(env.ctx).value_or(0), 1u);
  // Every deleted message was kept (also one filed elsewhere and one
  // without Message-ID), without \Deleted.
  auto rec = inbox->GetFolder(env.ctx, "__RECOVERY__");
  ASSERT_TRUE(rec);
  const std::vector<std::string> kept{"keep", "filed", "no id"};
  EXPECT_EQ(env.Subjects(**rec), kept);
  EXPECT_EQ(env.FlagsOf(**rec), (std::vector<std::string>{"", "", ""}));
  // Deleting again a message of which an identical copy is kept keeps no
  // second one; a different message with the same Message-ID is kept.
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("keep", "<keep@x>"), {"\\Deleted"}));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("keep too", "<keep@x>"), {"\\Deleted"}));
  ASSERT_TRUE(inbox->ExpungeReturnNums(env.ctx));
  EXPECT_EQ(env.Subjects(**rec), (std::vector<std::string>{"keep", "filed", "no id", "keep too"}));
  EXPECT_EQ(inbox->GetCurrentMsgCount(env.ctx).value_or(0), 1u);
}

// Another session removes a message between the refresh that told the
// client its numbers and EXPUNGE's removal: the answers still name the
// messages removed, in the client's numbers, and none of them stays known.
TEST_F(Boxes, ExpungeAnswersForTheMessagesItRemoved) {
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "with recovery" : "without recovery");
    BoxEnv env(db(), recovery);
    auto a = env.Inbox(env.NewUser());
    ASSERT_TRUE(a);
    for (const char* s : {"n1", "n2", "n3", "n4", "n5"}) ASSERT_TRUE(env.Append(*a, "INBOX", test::Message(s)));
    ASSERT_TRUE(a->GetMboxInfo(env.ctx, false));
    const auto ids = env.Uids(*a);
    const std::vector<uint64_t> u(ids.begin(), ids.end());
    ASSERT_TRUE(env.Flag(*a, std::to_string(u[4]), "\\Deleted"));
    const std::string msg = ifaces::Table(a->Prefix(), "message");
    test::StepBefore other("delete from " + msg,
                           [&] { env.Exec("delete from " + msg + " where id = $1", {int64_t(u[1])}); });
    auto x = a->ExpungeReturnNums(env.ctx);
    ASSERT_TRUE(x) << Txt(x.error());
    EXPECT_TRUE(other.Ran());
    EXPECT_EQ(*x, (std::vector<uint64_t>{5}));
    // The 2nd stays known until the client is told of it; the 5th does not.
    EXPECT_EQ(a->ClientNumbering()->Uids(), (std::vector<uint64_t>{u[0], u[1], u[2], u[3]}));
    if (recovery) {
      auto rec = a->GetFolder(env.ctx, "__RECOVERY__");
      ASSERT_TRUE(rec);
      EXPECT_EQ(env.Subjects(**rec), (std::vector<std::string>{"n5"}));
    }
  }
}

// A message another session flags \Deleted while EXPUNGE runs is either
// kept in the recovery folder and removed, or left for the next EXPUNGE:
// never removed without its copy.
TEST_F(Boxes, ExpungeRemovesOnlyWhatItKept) {
  BoxEnv env(db(), true);
  auto a = env.Inbox(env.NewUser());
  ASSERT_TRUE(a);
  const std::vector<std::string> all{"n1", "n2", "n3"};
  for (const auto& s : all) ASSERT_TRUE(env.Append(*a, "INBOX", test::Message(s)));
  const auto u = env.Uids(*a);
  ASSERT_TRUE(env.Flag(*a, std::to_string(u[0]), "\\Deleted"));
  auto rec = a->GetFolder(env.ctx, "__RECOVERY__");
  ASSERT_TRUE(rec);
  auto removed = [&] {
    std::vector<std::string> out;
    const auto left = env.Subjects(*a);
    for (const auto& s : all)
      if (std::find(left.begin(), left.end(), s) == left.end()) out.push_back(s);
    return out;
  };
  {
    test::StepBefore other("delete from " + ifaces::Table(a->Prefix(), "message"),
                           [&] { env.Flag(*a, std::to_string(u[2]), "\\Deleted"); });
    auto x = a->ExpungeReturnNums(env.ctx);
    ASSERT_TRUE(x) << Txt(x.error());
    EXPECT_TRUE(other.Ran());
  }
  EXPECT_EQ(env.Subjects(**rec), removed());
  auto x = a->ExpungeReturnNums(env.ctx);
  ASSERT_TRUE(x) << Txt(x.error());
  EXPECT_EQ(env.Subjects(*a), (std::vector<std::string>{"n2"}));
  EXPECT_EQ(env.Subjects(**rec), (std::vector<std::string>{"n1", "n3"}));
}

// EXPUNGE with recovery copies is one transaction: a conflict the server
// reports (SQLSTATE 40001, injected into the first two removals) runs it
// again on CockroachDB, where it then keeps one copy and removes the
// message; PostgreSQL reports it with nothing copied and nothing removed.
TEST_F(Boxes, ExpungeWithRecoveryIsOneTransaction) {
  if (db()->OnCluster()) GTEST_SKIP() << "failures are injected with triggers";
  BoxEnv env(db(), true);
  auto a = env.Inbox(env.NewUser());
  ASSERT_TRUE(a);
  for (const char* s : {"n1", "n2"}) ASSERT_TRUE(env.Append(*a, "INBOX", test::Message(s)));
  ASSERT_TRUE(env.Flag(*a, "1", "\\Deleted", false));
  auto rec = a->GetFolder(env.ctx, "__RECOVERY__");
  ASSERT_TRUE(rec);
  env.Exec("create sequence if not exists inject_removal_seq");
  env.Exec(R"(create or replace function inject_removal_conflict() returns trigger language plpgsql as $$
    begin
      if nextval('inject_removal_seq') <= 2 then raise exception 'injected conflict' using errcode = '40001'; end if;
      return old;
    end $$)");
  const std::string table = ifaces::Table(a->Prefix(), "message");
  env.Exec("create trigger inject_removal before delete on " + table +
           " for each row execute function inject_removal_conflict()");
  auto x = a->ExpungeReturnNums(env.ctx);
  env.Exec("drop trigger inject_removal on " + table);
  if (db()->Cockroach()) {
    ASSERT_TRUE(x) << Txt(x.error());
    EXPECT_EQ(*x, (std::vector<uint64_t>{1}));
    EXPECT_EQ(env.Subjects(*a), (std::vector<std::string>{"n2"}));
    EXPECT_EQ(env.Subjects(**rec), (std::vector<std::string>{"n1"}));
  } else {
    ASSERT_FALSE(x);
    EXPECT_NE(Txt(x.error()).find("injected conflict"), std::string::npos) << Txt(x.error());
    EXPECT_EQ(env.Subjects(*a), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(env.Subjects(**rec), std::vector<std::string>{});
  }
}

// Every operation but the identity answers fails once the mailbox is no
// longer registered.
TEST_F(Boxes, UnregisteredMailboxIsInvalid) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(env.Append(*inbox, "INBOX", test::Message("kept")));
  ASSERT_TRUE(inbox->GetMboxInfo(env.ctx, false));
  env.Exec("delete from mailboxes where email = $1", {lp + "@" + test::kDomain});
  auto invalid = [&](const auto& r) { return !r && commerr::Is(r.error(), ErrInvalidMailbox()); };
  // SEARCH and FETCH test the registration in their statement: no message
  // is answered or marked, whether the set selects one or none.
  for (const char* set : {"1:*", "99"}) {
    EXPECT_TRUE(invalid(inbox->GetFetchIter(env.ctx, set, "(FLAGS)", false))) << set;
    EXPECT_TRUE(invalid(inbox->GetFetchIter(env.ctx, set, "(BODY[])", false))) << set;
  }
  EXPECT_EQ(env.FlagsOf(*inbox), (std::vector<std::string>{""}));
  for (const char* criteria : {"ALL", "UID 99999", "SUBJECT nothing-like-it"})
    EXPECT_TRUE(invalid(inbox->GetSearchIter(env.ctx, criteria, false))) << criteria;
  EXPECT_TRUE(invalid(inbox->GetStoreIter(env.ctx, "1", "+FLAGS", "\\Flagged", false, false)));
  EXPECT_TRUE(invalid(inbox->GetCurrentMsgCount(env.ctx)));
  EXPECT_TRUE(invalid(inbox->ListFolders(env.ctx)));
  EXPECT_TRUE(invalid(inbox->GetFolder(env.ctx, "Sent")));
  // The open of a folder is refused and makes nothing.
  const std::string folders = "select count(*) from " + ifaces::Table(inbox->Prefix(), "folder");
  const int64_t made = env.Count(folders);
  EXPECT_TRUE(invalid(inbox->GetFolder(env.ctx, "Brand new")));
  EXPECT_EQ(env.Count(folders), made);
  EXPECT_TRUE(invalid(inbox->GetUsage(env.ctx)));
  EXPECT_TRUE(invalid(inbox->GetMailboxUsage(env.ctx)));
  EXPECT_TRUE(invalid(inbox->GetSubscription(env.ctx)));
  EXPECT_TRUE(invalid(inbox->ExpungeReturnNums(env.ctx)));
  EXPECT_TRUE(invalid(inbox->GetMboxInfo(env.ctx, false)));
  EXPECT_TRUE(invalid(inbox->GetMboxInfo(env.ctx, true)));
  EXPECT_TRUE(invalid(inbox->GetStatusCounts(env.ctx, {"MESSAGES", "UNSEEN"})));
  EXPECT_TRUE(invalid(inbox->ExistingFlags(env.ctx)));
  std::shared_ptr<orvotypes::MessageReaderWriter> rw(helpers::NewBytesReaderWriter(env.ctx, test::Message("x")));
  EXPECT_TRUE(invalid(inbox->AddMsg(env.ctx, rw, std::chrono::system_clock::now())));
  EXPECT_TRUE(invalid(inbox->AddMsgOnce(env.ctx, rw, std::chrono::system_clock::now(), "key")));
  EXPECT_TRUE(invalid(inbox->GetParsedRules(env.ctx)));
  // Nothing was stored (the writer is handed out; the store tests the
  // registration): the one message is the one appended before.
  EXPECT_EQ(env.Count("select count(*) from " + ifaces::Table(inbox->Prefix(), "message")), 1);
  EXPECT_EQ(inbox->GetName(env.ctx), "INBOX");
  EXPECT_FALSE(inbox->IsReadOnly(env.ctx));
  ASSERT_TRUE(inbox->SetReadOnly(env.ctx, true));
  EXPECT_TRUE(inbox->IsReadOnly(env.ctx));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
