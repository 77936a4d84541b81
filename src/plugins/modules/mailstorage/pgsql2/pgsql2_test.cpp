/*
 * Exercises the SQL mail storage plug-in against a real database, with the same tests serving the
 * PostgreSQL and the CockroachDB flavour; where the two differ, the expected value is picked by
 * OnCockroach(). Each test builds a PluginEnv over the suite's database and reaches the storage by
 * one or more routes: the plug-in object itself, named actions through Do, the folder objects that
 * GetInbox returns, or the mailbox engine's MBox. Mailboxes come from NewUser, and a mailbox has
 * to be opened before its messages or folders can be checked. The later tests step into the
 * storage's own work, with a hook before a named step, a failing trigger, or an observer of
 * statement texts.
 */
#include "pagekit/tk/tk.h"
#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "mailengine/mbox/mbox.h"
#include "plugins/modules/mailstorage/cockroach/cockroach.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {
namespace {

namespace oe = orvo::orvoerrors;
namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::BoxEnv;
using testutil::OnCockroach;
using testutil::PluginEnv;
using boxes::test::kDomain;
using boxes::test::Txt;

// Adds nothing to BoxSuite; it gives these tests a suite name of their own and the db() they build
// their PluginEnv from.
class PgPlugin : public boxes::test::BoxSuite {};

TEST_F(PgPlugin, IdentityAndUnknownNames) {
  PluginEnv env(db());
  SqlStorage& p = *env.plugin;
  EXPECT_EQ(*p.GetName(env.ctx), env.name);
  EXPECT_EQ(*p.GetDesc(env.ctx), OnCockroach() ? "CockroachDB mail storage" : "PostgreSQL mail storage v2");
  EXPECT_EQ(p.Pools()->SettingsRoot(), "plugins|2|" + env.name);
  auto empty = p.GetEmptySettings(env.ctx);
  ASSERT_TRUE(empty);
  // Guards the index below: the second row of the settings form carries the default port in its
  // column 3.
  ASSERT_GE(empty->size(), 2u);
  EXPECT_EQ((*empty)[1].at(3).get<int64_t>(), OnCockroach() ? 26257 : 5432);
  EXPECT_EQ(*p.GetVersion(env.ctx), "1.0.0");
  EXPECT_EQ(*p.GetPType(env.ctx), 2);
  EXPECT_TRUE(p.IsShared(env.ctx));
  EXPECT_TRUE(p.WebExists(env.ctx));

  auto unknown = p.Do(env.ctx, "no_such_action", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), oe::ErrDoActionNotFound()));
  // The console pages: a page of the table answers a page result, any other name is unknown.
  auto page = p.Web(env.ctx, kDomain, "main", {});
  ASSERT_TRUE(page);
  // The pointer form of any_cast answers null when the page holds another type, so a wrong result
  // fails the expectation instead of throwing.
  EXPECT_NE(std::any_cast<pagekit::tk::Result>(&*page), nullptr);
  auto noPage = p.Web(env.ctx, kDomain, "no_such_page", {});
  ASSERT_FALSE(noPage);
  EXPECT_TRUE(commerr::Is(noPage.error(), oe::ErrDoActionNotFound()));

  // A quota of 0 is a valid answer, so a failed call is turned into -1 to keep the two apart.
  EXPECT_EQ(p.GetDefaultQuota(env.ctx, kDomain).value_or(-1), 0);
  // A domain without settings must fail rather than answer 0 like the configured one. The trace is
  // stripped first, so that the bare error text can be compared.
  for (const char* other : {"never.saved", "D.ORG"}) {
    auto q = p.GetDefaultQuota(env.ctx, other);
    ASSERT_FALSE(q) << other;
    EXPECT_EQ(commerr::UnTrace(q.error()).Text(), "unknown domain");
    EXPECT_FALSE(p.GetSmartHost(env.ctx, other));
  }
  // Having no smart host is a success that carries a null pointer, not an error; callers have to
  // check both.
  auto sh = p.GetSmartHost(env.ctx, kDomain);
  ASSERT_TRUE(sh) << Txt(sh.error());
  EXPECT_EQ(*sh, nullptr);
}

// Opening a mailbox through the plug-in registers it; the count follows.
TEST_F(PgPlugin, InboxAndMailboxCount) {
  PluginEnv env(db());
  // The count is compared with its own starting value, not with a fixed number, so mailboxes
  // already in the domain do not matter. A failed second read becomes 0, which cannot equal
  // *before + 1.
  auto before = env.plugin->GetMboxCount(env.ctx, kDomain);
  ASSERT_TRUE(before) << Txt(before.error());
  auto inbox = env.plugin->GetInbox(env.ctx, kDomain, env.NewUser());
  ASSERT_TRUE(inbox) << Txt(inbox.error());
  EXPECT_EQ((*inbox)->GetName(env.ctx), "INBOX");
  EXPECT_EQ(env.plugin->GetMboxCount(env.ctx, kDomain).value_or(0), *before + 1);
}

// Increments add up per address and per column: a gets 2 + 0 = 2 internal and 1 + 3 = 4 external,
// while b keeps its own 5. The reset takes no address and clears both.
TEST_F(PgPlugin, DailySentCounters) {
  PluginEnv env(db());
  const std::string a = env.NewUser() + "@" + kDomain, b = env.NewUser() + "@" + kDomain;
  // Opens both mailboxes first, so that the counters belong to registered ones. GetInbox takes the
  // domain and the local part separately, hence the cut at the '@'.
  for (const auto& e : {a, b}) ASSERT_TRUE(env.plugin->GetInbox(env.ctx, kDomain, e.substr(0, e.find('@'))));
  // Answers -1 when the action fails, a value no expectation below accepts. The type is wrapped in
  // std::string because argument values keep their exact type, and a const char* would be a
  // different one.
  auto read = [&](const std::string& email, const char* type) -> int64_t {
    auto r = env.Do("get_daily_sent_msg_count", {{"email", email}, {"type", std::string(type)}});
    EXPECT_TRUE(r) << Txt(r.error());
    return r ? std::any_cast<int64_t>(*r) : -1;
  };
  EXPECT_EQ(read(a, "internal_count"), 0);
  ASSERT_TRUE(env.Do("inc_daily_sent_msg_count",
                     {{"email", a}, {"internal_count", int64_t(2)}, {"external_count", int64_t(1)}}));
  ASSERT_TRUE(env.Do("inc_daily_sent_msg_count",
                     {{"email", a}, {"internal_count", int64_t(0)}, {"external_count", int64_t(3)}}));
  ASSERT_TRUE(env.Do("inc_daily_sent_msg_count",
                     {{"email", b}, {"internal_count", int64_t(5)}, {"external_count", int64_t(0)}}));
  EXPECT_EQ(read(a, "internal_count"), 2);
  EXPECT_EQ(read(a, "external_count"), 4);
  EXPECT_EQ(read(b, "internal_count"), 5);
  // A counter name that is neither column is refused.
  EXPECT_FALSE(env.Do("get_daily_sent_msg_count", {{"email", a}, {"type", std::string("total")}}));
  // This name begins with a valid column name, so accepting anything that merely starts with one
  // would not pass.
  EXPECT_FALSE(env.Do("get_daily_sent_msg_count", {{"email", a}, {"type", std::string("internal_count; drop")}}));
  ASSERT_TRUE(env.Do("reset_daily_sent_msg_count", {}));
  EXPECT_EQ(read(a, "external_count"), 0);
  EXPECT_EQ(read(b, "internal_count"), 0);
}

// Rules round trip per domain and per direction; texts with quotes and
// semicolons are bound values.
TEST_F(PgPlugin, GlobalRules) {
  PluginEnv env(db());
  using Rules = std::vector<orvotypes::RuleStruct>;
  orvotypes::RuleStruct r1, r2;
  r1.Name = "it's; drop table global_rules; --";
  r2.Name = "second";
  ASSERT_TRUE(env.Do("save_global_rules", {{"rules", Rules{r1, r2}}}));
  // The two directions get lists of different length, so a mix-up shows: incoming must read back 2
  // rules, outgoing 1.
  ASSERT_TRUE(env.Do("save_outgoing_global_rules", {{"rules", Rules{r2}}}));
  auto in = env.Do("get_parsed_global_rules", {});
  ASSERT_TRUE(in) << Txt(in.error());
  // A reference into the value held by in, valid only until in is assigned again further down.
  auto& list = std::any_cast<Rules&>(*in);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, r1.Name);
  EXPECT_EQ(list[1].Name, "second");
  auto out = env.Do("get_parsed_outgoing_global_rules", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(std::any_cast<Rules&>(*out).size(), 1u);
  // Saving replaces the whole list instead of adding to it: after two rules, an empty save must
  // read back as an empty list, and not as an error.
  ASSERT_TRUE(env.Do("save_global_rules", {{"rules", Rules{}}}));
  in = env.Do("get_parsed_global_rules", {});
  ASSERT_TRUE(in);
  EXPECT_TRUE(std::any_cast<Rules&>(*in).empty());
}

TEST_F(PgPlugin, DomainValueActions) {
  PluginEnv env(db());
  auto sys = env.Do("get_system_folders", {});
  ASSERT_TRUE(sys) << Txt(sys.error());
  auto names = std::any_cast<std::vector<std::string>>(*sys);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names[0], "INBOX");
  EXPECT_TRUE(helpers::StringSliceContains(names, "__RECOVERY__"));
  // Folder names are answered in IMAP's modified UTF-7, so the expected name is encoded before the
  // search; the shared folder root below is compared as plain UTF-8.
  EXPECT_TRUE(helpers::StringSliceContains(names, helpers::ToImap4Utf7("Корзина")));
  auto threshold = env.Do("get_quota_threshold_percents", {});
  ASSERT_TRUE(threshold);
  EXPECT_EQ(std::any_cast<int64_t>(*threshold), 90);
  auto root = env.Do("get_shared_folder_root", {});
  ASSERT_TRUE(root);
  EXPECT_EQ(std::any_cast<std::string>(*root), "Общие папки");
  EXPECT_EQ(ms::GetSharedFolderRoot(env.ctx, kDomain), "Общие папки");
  // Recovery is off here, yet its folder name is still answered: the name alone does not tell
  // whether recovery is enabled.
  EXPECT_FALSE(ms::IsRecoveryEnabled(env.ctx, kDomain));
  EXPECT_EQ(ms::GetRecoveryName(env.ctx, kDomain).value_or(""), "__RECOVERY__");

  const std::string lp = env.NewUser();
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("a"), {"\\Deleted"}));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("b")));
  // Only the first of the two messages carries \Deleted, so the count is 1; a failed call gives 9
  // and cannot pass for it.
  EXPECT_EQ(ms::GetDelMsgCount(env.ctx, lp, kDomain, "INBOX").value_or(9), 1u);
}

// Delivery through the mailbox engine: a delivery repeated after a crash
// stores each copy once; another queued message is another delivery.
TEST_F(PgPlugin, RepeatedDeliveryStoresEachCopyOnce) {
  PluginEnv env(db());
  const std::string email = env.NewUser() + "@" + kDomain;
  // Opens the mailbox anew for every count and closes it again, so the number comes from what was
  // stored and not from the view of the session that delivered.
  auto count = [&](const std::string& folder) -> uint64_t {
    auto mb = mailengine::mbox::MBox::NewMBox(env.ctx, email);
    EXPECT_TRUE(mb) << Txt(mb.error());
    if (!mb) return 0;
    auto s = (*mb)->FolderStatus(env.ctx, folder, {"MESSAGES"});
    EXPECT_TRUE(s) << Txt(s.error());
    EXPECT_TRUE((*mb)->Close(env.ctx));
    return s ? s->Exists : 0;
  };
  // An ASSERT inside a lambda leaves only the lambda. After a failed delivery the test goes on,
  // and the counts below fail as well.
  auto deliver = [&](const std::string& mid) {
    auto mb = mailengine::mbox::MBox::NewMBox(env.ctx, email);
    ASSERT_TRUE(mb) << Txt(mb.error());
    orvotypes::DeliveryItem item;
    item.MID = mid;
    item.Rcpt = email;
    item.Body = boxes::test::Message("delivered");
    orvotypes::DeliveryState st;
    // INBOX is named once here but receives two copies per delivery, Lists one. The first q1
    // therefore gives 2 and 1, its repeat adds nothing, and q2 brings them to 4 and 2. The body is
    // the same each time, so it is the MID that tells deliveries apart.
    st.CopyToDir = {"Lists", "INBOX"};
    ASSERT_TRUE((*mb)->Deliver(env.ctx, item, st));
    ASSERT_TRUE((*mb)->Close(env.ctx));
  };
  deliver("q1@mx.d.org");
  deliver("q1@mx.d.org");
  EXPECT_EQ(count("INBOX"), 2u);
  EXPECT_EQ(count("Lists"), 1u);
  deliver("q2@mx.d.org");
  EXPECT_EQ(count("INBOX"), 4u);
  EXPECT_EQ(count("Lists"), 2u);
}

// STATUS through the mailbox engine takes its counts from one moment of the
// folder: a message appended by another session just before UIDNEXT is
// read is counted in MESSAGES too, so exactly MESSAGES messages have UIDs
// below UIDNEXT; UNSEEN counts the unseen ones of that moment.
TEST_F(PgPlugin, StatusCountsComeFromOneMoment) {
  PluginEnv env(db());
  const std::string lp = env.NewUser();
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("n1"), {"\\Seen"}));
  ASSERT_TRUE(env.Append(*inbox, "INBOX", boxes::test::Message("n2")));
  auto mb = mailengine::mbox::MBox::NewMBox(env.ctx, lp + "@" + kDomain);
  ASSERT_TRUE(mb) << Txt(mb.error());
  Result<orvotypes::ImapMboxInfo> s;
  {
    // Appends n3 from within FolderStatus, right before the step named "uidnext". The block ends
    // the hook before the checks, and Ran() proves it fired; without that the test could pass with
    // nothing interleaved.
    boxes::test::StepBefore other("uidnext", [&] { env.Append(*inbox, "INBOX", boxes::test::Message("n3")); });
    s = (*mb)->FolderStatus(env.ctx, "INBOX", {"MESSAGES", "UNSEEN", "UIDNEXT"});
    EXPECT_TRUE(other.Ran());
  }
  ASSERT_TRUE(s) << Txt(s.error());
  EXPECT_TRUE((*mb)->Close(env.ctx));
  const auto uids = env.Uids(*inbox);
  // If MESSAGES were counted before n3 and UIDNEXT read after it, three UIDs would lie below
  // UIDNEXT against an Exists of 2. Counts from one moment agree, at 3 and 3.
  const auto below = std::count_if(uids.begin(), uids.end(), [&](int64_t u) { return uint64_t(u) < s->Uidnext; });
  EXPECT_EQ(uint64_t(below), s->Exists);
  // Only n1 is \Seen, so the unseen ones are one fewer than all, whichever moment was taken.
  EXPECT_EQ(s->Unseen + 1, s->Exists);
}

// Writes of the CockroachDB storage run again when the server reports a
// conflict (SQLSTATE 40001), in a transaction or as one statement; the
// PostgreSQL storage's fail with it. A trigger fails the first two writes to
// one table of the mailbox; each write takes effect once or not at all. The
// writes that read rows back (a store, EXPUNGE's removal) are among them.
TEST_F(PgPlugin, ConflictingWritesRunAgainOnCockroach) {
  if (db()->OnCluster()) GTEST_SKIP() << "failures are injected with triggers";
  PluginEnv env(db());
  auto opened = env.plugin->GetInbox(env.ctx, kDomain, env.NewUser());
  ASSERT_TRUE(opened) << Txt(opened.error());
  // Refers to the object owned by opened, which has to outlive every use of inbox in the cases
  // below.
  auto& inbox = dynamic_cast<boxes::Folder&>(**opened);
  ASSERT_TRUE(env.Append(inbox, "INBOX", boxes::test::Message("first")));
  auto archive = inbox.GetFolder(env.ctx, "Archive");
  ASSERT_TRUE(archive);
  // The failures are counted with a sequence because nextval is not undone by a rollback: attempts
  // draw 1, 2, 3 and the third passes. A counter kept in a table would be rolled back with each
  // failed write, and the conflict would never end.
  env.Exec("create sequence if not exists inject_seq");
  // On a delete NEW is null, so OLD is returned instead; a null from a "before" row trigger would
  // silently skip the row.
  env.Exec(R"(create or replace function inject_conflict() returns trigger language plpgsql as $$
    begin
      if nextval('inject_seq') <= 2 then raise exception 'injected conflict' using errcode = '40001'; end if;
      return coalesce(new, old);
    end $$)");
  // A failed read counts as 99, which the append and copy cases cannot mistake for their 0 or 1.
  auto messages = [&](orvotypes::ImapFolder& f) { return int64_t(f.GetCurrentMsgCount(env.ctx).value_or(99)); };
  // How far a folder's message count moved (sign: the way the write moves
  // it) since the first call, which comes before the write.
  auto countChange = [&](orvotypes::ImapFolder& f, int64_t sign) {
    // The closure keeps the count of its first call, with -1 meaning not called yet. A fixed base
    // would not do: the inbox holds 2 messages before the delivery case if the append succeeded,
    // but 1 on PostgreSQL, where it failed. With sign -1 a removal also reads as 1.
    return [&f, &messages, sign, before = int64_t(-1)]() mutable {
      if (before < 0) before = messages(f);
      return sign * (messages(f) - before);
    };
  };
  auto listed = [&](const std::string& name) {
    return int64_t(helpers::StringSliceContains(inbox.ListFolders(env.ctx).value_or(std::vector<std::string>{}), name));
  };
  auto rules = [&] { return int64_t(inbox.GetParsedRules(env.ctx).value_or(std::vector<std::shared_ptr<orvotypes::RuleStruct>>{}).size()); };
  orvotypes::RuleStruct rule;
  rule.Name = "r";
  struct Case {
    const char* what;
    const char* table;  // of the mailbox, where the trigger fails writes
    std::function<Status()> write;
    std::function<int64_t()> effect;  // 0 before the write, 1 after it
    // The writes the trigger fails: EXPUNGE's deletes, not the message row
    // that its \Deleted flag writes first.
    const char* events = "insert or update or delete";
  };
  // The cases share one mailbox and run in this order. Copy and store both need message 1, so
  // expunge, which removes it, comes after them.
  const Case cases[] = {
      {"append", "message",
       [&]() -> Status {
         std::shared_ptr<orvotypes::MessageReaderWriter> rw(helpers::NewBytesReaderWriter(env.ctx, boxes::test::Message("b")));
         ORVO_TRY(inbox.AddMsg(env.ctx, rw, orvotypes::TimePoint(std::chrono::seconds(1700000000))));
         return Ok();
       },
       [&] { return messages(inbox) - 1; }},
      {"copy", "message", [&] { return inbox.CopyTo(env.ctx, "1", 0, 0, 0, *archive, false); },
       [&] { return messages(**archive); }},
      {"delivery", "message",
       [&]() -> Status {
         std::shared_ptr<orvotypes::MessageReaderWriter> rw(helpers::NewBytesReaderWriter(env.ctx, boxes::test::Message("c")));
         ORVO_TRY(inbox.AddMsgOnce(env.ctx, rw, orvotypes::TimePoint(std::chrono::seconds(1700000000)), "key-c"));
         return Ok();
       },
       countChange(inbox, 1)},
      {"store", "message_flag",
       [&]() -> Status {
         auto it = ORVO_TRY(inbox.GetStoreIter(env.ctx, "1", "+FLAGS", "\\Flagged", false, true));
         // The iterator is drained before it is closed, and the status of Close is what the case
         // reports.
         while (it->Next(env.ctx)) {
         }
         return it->Close(env.ctx);
       },
       [&] { return int64_t(env.FlagsOf(inbox).at(0) == "\\Flagged"); }},
      {"expunge", "message",
       [&]() -> Status {
         if (!env.Flag(inbox, "1", "\\Deleted", false)) return commerr::Fail("no message to flag");
         ORVO_TRY(inbox.ExpungeReturnNums(env.ctx));
         return Ok();
       },
       countChange(inbox, -1), "delete"},
      {"new folder", "folder", [&] { return inbox.AddFolder(env.ctx, "made"); }, [&] { return listed("made"); }},
      {"rename", "folder", [&] { return inbox.RenameFolder(env.ctx, "Junk", "Junk2"); }, [&] { return listed("Junk2"); }},
      {"rules", "message_rules", [&] { return inbox.SaveRules(env.ctx, {std::make_shared<orvotypes::RuleStruct>(rule)}); },
       rules},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Besides checking the starting state, this first call fixes the base count of the countChange
    // closures, so it must stay ahead of the write.
    ASSERT_EQ(c.effect(), 0);
    const std::string table = ifaces::Table(inbox.Prefix(), c.table);
    // With false as the last argument the next nextval returns 1 itself, not 2, so every case
    // starts with two failures ahead of it.
    env.Exec("select setval('inject_seq', 1, false)");
    env.Exec(std::string("create trigger inject before ") + c.events + " on " + table +
             " for each row execute function inject_conflict()");
    auto st = c.write();
    // Dropped before any check, whatever the outcome: several cases use the same table, and
    // creating the trigger there again under this name would fail.
    env.Exec("drop trigger inject on " + table);
    // On CockroachDB the third attempt goes through, and an effect of 1 shows that the failed ones
    // left nothing behind. The PostgreSQL pool's Retry repeats only on 40P01, so 40001 comes back
    // after one attempt with the trigger's own message.
    if (OnCockroach()) {
      EXPECT_TRUE(st) << Txt(st.error());
      EXPECT_EQ(c.effect(), 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(Txt(st.error()).find("injected conflict"), std::string::npos) << Txt(st.error());
      EXPECT_EQ(c.effect(), 0);
    }
  }
}

// No caller text reaches the text of a statement of the folder object, the
// mailbox hooks or the actions: every hostile text starts with a marker
// that no statement may contain, and round-trips as data.
TEST_F(PgPlugin, CallerTextIsAlwaysBound) {
  PluginEnv env(db());
  std::mutex mu;
  std::vector<std::string> texts;
  // Declared after mu and texts, so the observer is gone before they are. The text is copied
  // because a string_view does not own it.
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
    std::lock_guard lock(mu);
    texts.emplace_back(sql);
  });
  const std::string mark = "Zq";
  // Combines what could break out of a literal, an identifier or a pattern: both quotes, a
  // semicolon, a comment, a backslash, a placeholder and the LIKE wildcards. The tag tells the
  // texts apart, so evil("lp") starts with "Zqlp".
  auto evil = [&](const std::string& tag) { return mark + tag + "'\"; drop table mailboxes; -- \\ $1 %_"; };
  const std::string lp = evil("lp"), folder = evil("fol");
  auto inbox = env.Inbox(lp);
  ASSERT_TRUE(inbox);
  auto f = inbox->GetFolder(env.ctx, folder);
  ASSERT_TRUE(f) << Txt(f.error());
  EXPECT_EQ((*f)->GetName(env.ctx), folder);
  ASSERT_TRUE(env.Append(*inbox, folder, boxes::test::Message(evil("subject"), "<" + evil("mid") + ">")));
  ASSERT_TRUE(env.Append(*inbox, folder, boxes::test::Message("two")));
  // Lets the first object take its view of the folder while it still has both messages, before the
  // other object removes one.
  ASSERT_TRUE((*f)->GetMboxInfo(env.ctx, false));
  // Another object removes a message: the first answers in its own numbers.
  auto other = inbox->GetFolder(env.ctx, folder);
  ASSERT_TRUE(other);
  ASSERT_TRUE(env.Flag(dynamic_cast<boxes::Folder&>(**other), "1", "\\Deleted", false));
  ASSERT_TRUE((*other)->ExpungeReturnNums(env.ctx));
  auto it = (*f)->GetFetchIter(env.ctx, "1:*", "(FLAGS)", false);
  ASSERT_TRUE(it) << Txt(it.error());
  int rows = 0;
  while ((*it)->Next(env.ctx)) ++rows;
  EXPECT_TRUE((*it)->Close(env.ctx));
  // Two messages were appended and one was expunged through the other object, so "1:*" yields a
  // single row.
  EXPECT_EQ(rows, 1);
  ASSERT_TRUE(inbox->RenameFolder(env.ctx, folder, evil("renamed")));
  auto sub = inbox->GetSubscription(env.ctx);
  ASSERT_TRUE(sub);
  ASSERT_TRUE((*sub)->Subscribe(env.ctx, evil("renamed")));
  EXPECT_TRUE(helpers::StringSliceContains((*sub)->Subscribed(env.ctx).value_or(std::vector<std::string>{}),
                                           evil("renamed")));

  // The actions, with hostile addresses, domains and rules.
  const std::string email = lp + "@" + kDomain;
  ASSERT_TRUE(env.Do("inc_daily_sent_msg_count",
                     {{"email", email}, {"internal_count", int64_t(1)}, {"external_count", int64_t(0)}}));
  orvotypes::RuleStruct r;
  r.Name = evil("rule");
  // A hostile domain only reaches the actions straight (no pool is made for it).
  for (const std::string& dom : {std::string(kDomain), evil("dom")}) {
    // These calls bypass Do, so the pool registry and the settings root are passed by hand.
    orvotypes::DoArgs args{{"mail_domain", dom},
                           {"rules", std::vector<orvotypes::RuleStruct>{r}},
                           {"pools", env.db},
                           {"sdb_plugin_root", env.db->SettingsRoot()}};
    ASSERT_TRUE(actions::ActionMap().at("save_global_rules")(env.ctx, args));
    // Taken out before the read, so the rules that come back can only be the stored ones.
    args.erase("rules");
    auto got = actions::ActionMap().at("get_parsed_global_rules")(env.ctx, args);
    ASSERT_TRUE(got) << Txt(got.error());
    EXPECT_EQ(std::any_cast<std::vector<orvotypes::RuleStruct>&>(*got).at(0).Name, r.Name);
  }
  EXPECT_EQ(env.Count("select count(*) from cals_calendars_access where access_to = $1", {helpers::StringSliceToLower({email})[0]}),
            1);

  // Taken only after the last statement of the test: the observer locks the same mutex, and a
  // statement run on this thread while it is held would block.
  std::lock_guard lock(mu);
  // Without any observed text the loops below would pass without having checked anything.
  ASSERT_FALSE(texts.empty());
  for (const auto& t : texts) EXPECT_EQ(t.find(mark), std::string::npos) << t;
  // Lower-cased as addresses are.
  for (const auto& t : texts) EXPECT_EQ(t.find("zqlp"), std::string::npos) << t;
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2
