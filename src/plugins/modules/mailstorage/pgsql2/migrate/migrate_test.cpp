// The storage's migration runs on the test PostgreSQL server: the mailbox
// table sets up and down, concurrent runs, upgrades of existing data.
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/pgsql2/search/search.h"
#include "plugins/modules/mailstorage/pgsql2/search/testmbox.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"
#include "testing/testctx.h"
#include "util/schemasteps/schemasteps.h"

const std::map<std::string, std::string_view>& pgsql2PerUserMigrations();

namespace orvo::plugins::modules::mailstorage::pgsql2::migrate {
namespace {

using util::pg::Param;
using ifaces::Table;

struct UpgradedSet;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::TestDb::Make();
    ASSERT_TRUE(db_);
  }
  std::string One(const std::string& sql, const util::pg::Params& params = {}) { return db_->One(sql, params); }
  // The statements run (expected to succeed) sends, on any connection.
  std::vector<std::string> Sent(const std::function<Status()>& run) {
    std::mutex mu;
    std::vector<std::string> sent;
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
      std::lock_guard lock(mu);
      sent.emplace_back(sql);
    });
    auto st = run();
    EXPECT_TRUE(st) << st.error().Text();
    return sent;
  }
  // The names of the objects of one table set (tables, indexes, sequences,
  // routines), sorted.
  std::string Objects(const std::string& prefix) {
    return One(
        "select string_agg(n, ' ' order by n) from ("
        " select relname::text as n from pg_class c join pg_namespace s on s.oid = c.relnamespace"
        "  where s.nspname = 'public' and starts_with(relname, $1)"
        " union all select proname::text from pg_proc p join pg_namespace s on s.oid = p.pronamespace"
        "  where s.nspname = 'public' and starts_with(proname, $1)) o",
        {Param(prefix + "_")});
  }
  std::pair<std::string, std::string> Version(const std::string& prefix) {
    auto rows = db_->pool().Query(ctx_, "select version, dirty from " + Table(prefix, "schema_migrations"));
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->Count() == 0) return {"none", ""};
    return {std::string(rows->Text(0, 0)), std::string(rows->Text(0, 1))};
  }
  // A mailbox's table set under prefix as the per-user migrations up to
  // version upto left it.
  void MailboxSetUpTo(const std::string& prefix, int upto) {
    std::map<std::string, std::string_view> old;
    for (const auto& [name, text] : pgsql2PerUserMigrations())
      if (std::stoi(name.substr(0, name.find('_'))) <= upto) old[name] = text;
    auto src = util::schemasteps::Wrap(util::migrate::EmbeddedSource(old),
                                       util::schemasteps::WithVars({{"prefix", prefix}}));
    ASSERT_TRUE(util::pg::MigrateUp(ctx_, db_->params(), *src, util::pg::LockMode::kAdvisory,
                                    prefix + "_schema_migrations"));
  }
  // The shared folders' set as general version 48 left it (without the
  // seen column, the flags copy and their triggers), and its upgrade.
  UpgradedSet SharedFoldersBeforeTheSeenColumn();
  // The UIDs a UID SEARCH of criteria finds in the folder INBOX (5
  // messages, UIDs up to 14) of the set under prefix, with the schema
  // traits given; "?" when the statement fails.
  std::string SearchUids(const std::string& prefix, const std::string& criteria, const ifaces::Traits& traits) {
    auto mb = std::make_shared<search::TestMBox>(prefix, 5, 14);
    mb->traits = traits;
    auto ctx = testing::CtxWithValues();
    auto root = search::CondChainConstruct(ctx, criteria, mb);
    EXPECT_TRUE(root.has_value()) << criteria;
    if (!root) return "?";
    auto st = search::SearchStatement(*mb, **root, true);
    if (!st) return "";
    auto rows = db_->pool().Query(ctx, st->sql, st->params);
    EXPECT_TRUE(rows.has_value()) << criteria << ": " << rows.error().Text();
    EXPECT_TRUE(st->ids) << criteria;
    std::string out;
    if (!rows || rows->Count() != 1) return "?";
    for (int64_t id : rows->IntArray(0, 0).value_or(std::vector<int64_t>{-1}))
      out += (out.empty() ? "" : " ") + std::to_string(id);
    return out;
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<testutil::TestDb> db_;
};

// A table set an upgrade test starts from: a mailbox's or the shared
// folders'.
struct UpgradedSet {
  const char* what;
  std::string prefix;
  std::function<void()> before;  // the set as the version before left it
  std::function<Status()> up;    // the upgrade
};

UpgradedSet MigrateTest::SharedFoldersBeforeTheSeenColumn() {
  return {"shared folders", "sh_fol",
          [this] {
            for (const char* sql : {"drop trigger sh_fol_mf_copy_ins on sh_fol_message_flag",
                                    "drop trigger sh_fol_mf_copy_upd on sh_fol_message_flag",
                                    "drop function sh_fol_message_flag_copy()",
                                    "alter table sh_fol_message drop column seen, drop column flags",
                                    "update schema_migrations set version = 48"})
              ASSERT_TRUE(db_->pool().Exec(ctx_, sql)) << sql;
          },
          [this] { return GeneralMigrate(ctx_, db_->pool()); }};
}

constexpr const char* kPrefix = "0123456789abcdef0123456789abcdef01234567";

TEST_F(MigrateTest, NewMailboxMakesItsTableSetFlagsAndInbox) {
  const std::string p = db_->NewMailbox("Ann.Lee@Example.ORG");
  EXPECT_EQ(p, "f8f538dd5c5c615fbf665e797e696458e2f35601") << "SHA-1 of the lower-cased address";
  EXPECT_EQ(Version(p), (std::pair<std::string, std::string>{"23", "f"}));
  EXPECT_EQ(One("select email || ' ' || domain || ' ' || prefix from mailboxes"),
            "ann.lee@example.org example.org " + p);
  EXPECT_EQ(One("select string_agg(id || '=' || name, ' ' order by id) from " + Table(p, "flag")),
            "1=\\Flagged 2=\\Deleted 3=\\Answered 4=\\Draft 5=$Forwarded 6=\\Seen");
  EXPECT_EQ(One("select name || ' ' || hide || ' ' || uidnext || ' ' || (uidvalidity between 0 and 4294967295) from " +
                Table(p, "folder")),
            "INBOX false 1 true");
  EXPECT_EQ(One("select internal_count || ' ' || external_count from " + Table(p, "daily_sent_msg_count")), "0 0");

  // A second open of the same mailbox applies nothing (the files would fail
  // run twice) and adds nothing.
  EXPECT_EQ(db_->NewMailbox("ann.lee@example.org"), p);
  EXPECT_EQ(One("select count(*) from " + Table(p, "flag")), "6");
  EXPECT_EQ(One("select count(*) from " + Table(p, "folder")), "1");
  EXPECT_EQ(One("select count(*) from mailboxes"), "1");
}

// Opening a mailbox whose tables are at the newest version (nearly every
// open) reads the version on a pooled connection and sends nothing else: no
// lock, no connection of the runner's own.
TEST_F(MigrateTest, AnUpToDateMailboxCostsOneRead) {
  const std::string p = db_->NewMailbox("quick@example.org");
  const auto sent = Sent([&] { return MboxMigrate(ctx_, db_->pool(), p); });
  ASSERT_EQ(sent.size(), 1u) << sent.front();
  EXPECT_NE(sent[0].find(p + "_schema_migrations"), std::string::npos) << sent[0];
  // One version behind: the runner runs again and brings it up.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "update " + Table(p, "schema_migrations") + " set version = 7"));
  ASSERT_TRUE(db_->pool().Exec(ctx_, "drop index " + Table(p, "msg_fid_id_flags_idx") + ", " + Table(p, "msg_ptsv_mid_idx")));
  ASSERT_TRUE(db_->pool().Exec(ctx_, "drop table " + Table(p, "message_head")));
  ASSERT_TRUE(MboxMigrate(ctx_, db_->pool(), p));
  EXPECT_EQ(Version(p), (std::pair<std::string, std::string>{"23", "f"}));
  EXPECT_EQ(One("select count(*) from pg_indexes where indexname = '" + p + "_msg_fid_id_flags_idx'"), "1");
}

// A new pool of a domain whose database has the newest general set (nearly
// every start) reads the version on a pooled connection and sends nothing
// else: no runner connection, no lock.
TEST_F(MigrateTest, AnUpToDateDatabaseCostsOneRead) {
  ASSERT_TRUE(GeneralMigrate(ctx_, db_->pool()));
  const auto sent = Sent([&] { return GeneralMigrate(ctx_, db_->pool()); });
  ASSERT_EQ(sent.size(), 1u) << sent.front();
  EXPECT_NE(sent[0].find("\"schema_migrations\""), std::string::npos) << sent[0];
  // A version left dirty goes to the runner, which refuses it.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "update schema_migrations set dirty = true"));
  auto st = GeneralMigrate(ctx_, db_->pool());
  ASSERT_TRUE(db_->pool().Exec(ctx_, "update schema_migrations set dirty = false"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("dirty"), std::string::npos) << st.error().Text();
}

// Up, all the way down and up again: the down run leaves only the version
// table, with no version; the second set equals the first.
TEST_F(MigrateTest, UpDownUpLeavesTheSameTableSet) {
  ASSERT_TRUE(MboxMigrate(ctx_, db_->pool(), kPrefix));
  const std::string first = Objects(kPrefix);
  for (const char* name : {"_folder", "_message", "_bodysrtucture", "_imap_change_flags", "_delivery_key",
                           "_daily_sent_msg_count", "_schema_migrations"})
    EXPECT_NE(first.find(std::string(kPrefix) + name), std::string::npos) << name;
  // The 65-byte names were cut to 63 bytes and still resolve.
  EXPECT_NE(first.find(std::string(kPrefix) + "_imap_fetch_header_fiel "), std::string::npos) << first;

  ASSERT_TRUE(MboxUnMigrate(ctx_, db_->pool(), kPrefix));
  EXPECT_EQ(Objects(kPrefix), std::string(kPrefix) + "_schema_migrations " + kPrefix + "_schema_migrations_pkey");
  EXPECT_EQ(Version(kPrefix).first, "none");
  ASSERT_TRUE(MboxUnMigrate(ctx_, db_->pool(), kPrefix)) << "nothing to undo is success";

  ASSERT_TRUE(MboxMigrate(ctx_, db_->pool(), kPrefix));
  EXPECT_EQ(Objects(kPrefix), first);
  EXPECT_EQ(Version(kPrefix), (std::pair<std::string, std::string>{"23", "f"}));
}

// Many opens of one new mailbox at once: all succeed and each file runs
// once (a second run of the first file would fail on its tables).
TEST_F(MigrateTest, ConcurrentRunsOfOnePrefixAllSucceed) {
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return MboxMigrate(ctx_, db_->pool(), kPrefix); }));
  for (auto& r : runs) {
    auto st = r.get();
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(Version(kPrefix), (std::pair<std::string, std::string>{"23", "f"}));
}

// A run of one mailbox waits only for runs of the same mailbox: with the
// lock of one prefix's version table held elsewhere, another mailbox and
// the general set migrate at once, and the held one waits.
TEST_F(MigrateTest, RunsWaitOnlyForRunsOfTheSameVersionTable) {
  const std::string held = "aa", other = "bb";
  auto conn = util::pg::Conn::Open(ctx_, db_->params());
  ASSERT_TRUE(conn) << conn.error().Text();
  const int64_t key = util::pg::MigrateDriver::LockKey(db_->params().dbname, held + "_schema_migrations");
  ASSERT_TRUE((*conn)->Exec(ctx_, "select pg_advisory_lock($1)", {Param(key)}));
  {
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(20));
    auto st = MboxMigrate(tctx, db_->pool(), other);
    EXPECT_TRUE(st) << st.error().Text();
    st = GeneralMigrate(tctx, db_->pool());
    EXPECT_TRUE(st) << "nothing pending: " << st.error().Text();
    cancel();
  }
  {
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(2));
    auto st = MboxMigrate(tctx, db_->pool(), held);
    cancel();
    EXPECT_FALSE(st) << "ran while its version table was locked";
  }
  ASSERT_TRUE((*conn)->Exec(ctx_, "select pg_advisory_unlock($1)", {Param(key)}));
  EXPECT_TRUE(MboxMigrate(ctx_, db_->pool(), held));
  EXPECT_EQ(Version(held), (std::pair<std::string, std::string>{"23", "f"}));
}

TEST_F(MigrateTest, APrefixThatIsNotTheStoragesOwnIsRefused) {
  for (const char* bad : {"", "ABC", "a\"; drop table mailboxes; --", "a b", "0123456789abcdef0123456789abcdef012345678"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MboxMigrate(ctx_, db_->pool(), bad));
    EXPECT_FALSE(MboxUnMigrate(ctx_, db_->pool(), bad));
  }
  EXPECT_EQ(One("select count(*) from mailboxes"), "0");
  EXPECT_TRUE(MboxMigrate(ctx_, db_->pool(), "sh_test"));
}

// A mailbox made before the UID high-water mark and the wide columns: its
// folders start from one above their largest UID (1 when empty), and dates
// and sizes beyond 32 bits fit afterwards.
// Also: the messages stored before get their header sections, cut from the
// first 8 KiB at the first empty line (CR LF or bare LF), else all of them.
TEST_F(MigrateTest, UpgradeFromVersion5SetsUidNextAndWidensDateAndSize) {
  std::map<std::string, std::string_view> old;
  for (const auto& [name, text] : pgsql2PerUserMigrations())
    if (std::regex_search(name, std::regex("^0000000[1-5]_"))) old[name] = text;
  auto src = util::schemasteps::Wrap(util::migrate::EmbeddedSource(old),
                                     util::schemasteps::WithVars({{"prefix", kPrefix}}));
  ASSERT_TRUE(util::pg::MigrateUp(ctx_, db_->params(), *src, util::pg::LockMode::kAdvisory,
                                  std::string(kPrefix) + "_schema_migrations"));
  const std::string folder = Table(kPrefix, "folder"), message = Table(kPrefix, "message");
  ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into " + folder + " (id, name) values (1, 'INBOX'), (2, 'Sent'), (3, 'Empty')"));
  ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into " + message +
                                         " (id, folder_id, date, size) values (4, 1, 0, 1), (9, 1, 0, 1), (5, 2, 0, 1)"));
  EXPECT_FALSE(db_->pool().Exec(ctx_, "insert into " + message + " (folder_id, date, size) values (1, $1, 1)",
                                {Param(int64_t(1) << 40)}));
  const std::string longHeader = "X-Long: " + std::string(9000, 'v') + "\r\n\r\nbody";
  const std::vector<std::pair<int64_t, std::string>> payloads = {
      {4, "A: 1\r\nB: 2\r\n\r\nbody\n\nmore"}, {9, "A: 1\nB: 2\n\nbody\r\n\r\n"}, {5, longHeader}};
  for (const auto& [id, data] : payloads)
    ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into " + Table(kPrefix, "message_payload") +
                                           " (message_id, data) values ($1, $2::text::bytea)",
                                 {id, data}));

  ASSERT_TRUE(MboxMigrate(ctx_, db_->pool(), kPrefix));
  EXPECT_EQ(One("select string_agg(name || '=' || uidnext, ' ' order by id) from " + folder), "INBOX=10 Sent=6 Empty=1");
  EXPECT_EQ(One("select string_agg(message_id || '=' || octet_length(data), ' ' order by message_id) from " +
                Table(kPrefix, "message_head")),
            fmt::format("4=14 5={} 9=11", longHeader.size()));
  EXPECT_TRUE(db_->pool().Exec(ctx_, "insert into " + message + " (folder_id, date, size) values (1, $1, $1)",
                               {Param(int64_t(1) << 40)}));
}

// Messages stored before the seen column: the upgrade sets it from their
// flag rows (\Seen named in any case; no flag row is unseen), and the flag
// searches then answer as they did over the flag rows, on a mailbox's table
// set and on the shared folders' alike; flag changes afterwards follow.
TEST_F(MigrateTest, UpgradeToTheSeenColumnKeepsTheFlagSearches) {
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(db_->pool().Exec(ctx_, sql)) << sql; };
  const UpgradedSet sets[] = {
      {"mailbox", kPrefix,
       [&] { MailboxSetUpTo(kPrefix, 12); },
       [&] { return MboxMigrate(ctx_, db_->pool(), kPrefix); }},
      SharedFoldersBeforeTheSeenColumn(),
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    set.before();
    if (HasFatalFailure()) return;
    const std::string p = set.prefix;
    const std::string folder = Table(p, "folder"), message = Table(p, "message"), mf = Table(p, "message_flag");
    exec("insert into " + folder + " (id, name) values (101, 'INBOX'), (102, 'Other')");
    // \Seen stored in capitals, as an old client may have made it.
    exec("insert into " + Table(p, "flag") + " (id, name) values (201, '\\Flagged'), (202, '\\SEEN'), (203, '$x')");
    exec("insert into " + message + " (id, folder_id, date, size) values (10, 101, 0, 1), (11, 101, 0, 1), "
         "(12, 101, 0, 1), (13, 101, 0, 1), (14, 101, 0, 1), (15, 102, 0, 1)");
    // 13 has no flag row.
    exec("insert into " + mf + " (message_id, flags) values (10, '{202}'), (11, '{201,203}'), (12, '{201,202}'), "
         "(14, '{}'), (15, '{202}')");
    auto uids = [&](const std::string& criteria, bool column) {
      ifaces::Traits traits;
      traits.seenColumn = column;
      return SearchUids(p, criteria, traits);
    };
    const char* criteria[] = {"UNSEEN", "SEEN", "NOT SEEN", "KEYWORD \\seen", "UNSEEN FLAGGED", "OR SEEN KEYWORD $x"};
    std::map<std::string, std::string> before;
    for (const char* c : criteria) before[c] = uids(c, false);
    EXPECT_EQ(before["UNSEEN"], "11 13 14");
    ASSERT_TRUE(set.up());
    for (const char* c : criteria) EXPECT_EQ(uids(c, true), before[c]) << c;
    // The triggers keep it from here on.
    exec("update " + mf + " set flags = '{201,202,203}' where message_id = 11");
    exec("update " + mf + " set flags = '{201}' where message_id = 12");
    exec("insert into " + mf + " (message_id, flags) values (13, '{202}')");
    EXPECT_EQ(uids("UNSEEN", true), "12 14");
    EXPECT_EQ(uids("UNSEEN", true), uids("UNSEEN", false));
  }
}

// An upgrade to the count of messages on the folder rows fills it from the
// message rows already there, on a mailbox's table set and on the shared
// folders' alike; inserts and deletes of several rows over several folders
// in one statement, and a removed folder, keep it afterwards. The same for
// the bytes of the messages beside the count, kept by a mailbox's set (the
// usage of its quota sums the folder rows).
TEST_F(MigrateTest, UpgradeToTheFolderCountCountsEveryFolder) {
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(db_->pool().Exec(ctx_, sql)) << sql; };
  const UpgradedSet sets[] = {
      {"mailbox", kPrefix,
       [&] { MailboxSetUpTo(kPrefix, 13); },
       [&] { return MboxMigrate(ctx_, db_->pool(), kPrefix); }},
      {"shared folders", "sh_fol",
       [&] {
         exec("drop trigger sh_fol_msg_messages_ins on sh_fol_message");
         exec("drop trigger sh_fol_msg_messages_del on sh_fol_message");
         exec("drop function sh_fol_folder_messages()");
         exec("alter table sh_fol_folder drop column messages");
         exec("update schema_migrations set version = 49");
       },
       [&] { return GeneralMigrate(ctx_, db_->pool()); }},
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    set.before();
    if (HasFatalFailure()) return;
    const std::string folder = Table(set.prefix, "folder"), message = Table(set.prefix, "message");
    exec("insert into " + folder + " (id, name) values (101, 'A'), (102, 'B'), (103, 'Empty'), (104, 'C')");
    exec("insert into " + message + " (id, folder_id, date, size) values (10, 101, 0, 100), (11, 101, 0, 20), "
         "(12, 101, 0, 3), (13, 102, 0, 4000), (14, 104, 0, 5)");
    const std::string kept = "select string_agg(name || ' ' || messages, ', ' order by id) from " + folder +
                             " where id > 100";
    const std::string counted = "select string_agg(f.name || ' ' || (select count(*) from " + message +
                                " m where m.folder_id = f.id), ', ' order by f.id) from " + folder +
                                " f where f.id > 100";
    const bool sized = set.prefix != "sh_fol";
    auto bytes = [&](const char* want) {
      if (!sized) return;
      EXPECT_EQ(One("select string_agg(name || ' ' || size, ', ' order by id) from " + folder + " where id > 100"),
                want);
      EXPECT_EQ(One("select count(*) from " + folder + " f where size <> (select coalesce(sum(m.size), 0) from " +
                    message + " m where m.folder_id = f.id)"),
                "0");
    };
    ASSERT_TRUE(set.up());
    EXPECT_EQ(One(kept), "A 3, B 1, Empty 0, C 1");
    bytes("A 123, B 4000, Empty 0, C 5");
    exec("insert into " + message + " (id, folder_id, date, size) values (20, 101, 0, 1000), (21, 103, 0, 7), "
         "(22, 101, 0, 10000), (23, 104, 0, 50)");
    EXPECT_EQ(One(kept), "A 5, B 1, Empty 1, C 2");
    bytes("A 11123, B 4000, Empty 7, C 55");
    exec("delete from " + message + " where id in (10, 13, 21, 22, 99)");
    EXPECT_EQ(One(kept), "A 3, B 0, Empty 0, C 2");
    bytes("A 1023, B 0, Empty 0, C 55");
    exec("delete from " + message + " where false");
    exec("delete from " + folder + " where id = 104");
    EXPECT_EQ(One(kept), "A 3, B 0, Empty 0");
    bytes("A 1023, B 0, Empty 0");
    EXPECT_EQ(One(kept), One(counted));
  }
}

// An upgrade that moves the \Recent marks to rows of their own keeps each
// folder's mark; a folder made afterwards starts with nothing taken, and a
// removed folder takes its mark along.
TEST_F(MigrateTest, UpgradeToTheRecentRowsKeepsEveryMark) {
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(db_->pool().Exec(ctx_, sql)) << sql; };
  MailboxSetUpTo(kPrefix, 22);
  if (HasFatalFailure()) return;
  const std::string folder = Table(kPrefix, "folder"), recent = Table(kPrefix, "folder_recent");
  exec("insert into " + folder + " (id, name, uidnext, recent_uid) values (101, 'A', 40, 17), (102, 'B', 9, 9), "
       "(103, 'Fresh', 1, 0)");
  ASSERT_TRUE(MboxMigrate(ctx_, db_->pool(), kPrefix));
  const std::string marks = "select string_agg(f.name || ' ' || coalesce(r.recent_uid::text, '-'), ', ' "
                            "order by f.id) from " + folder + " f left join " + recent +
                            " r on r.folder_id = f.id where f.id > 100";
  EXPECT_EQ(One(marks), "A 17, B 9, Fresh 0");
  exec("insert into " + folder + " (id, name, uidnext) values (104, 'Made', 5)");
  exec("delete from " + folder + " where id = 102");
  EXPECT_EQ(One(marks), "A 17, Fresh 0, Made 0");
  EXPECT_EQ(One("select count(*) from " + recent + " where folder_id = 102"), "0");
}

// Messages stored before the flags column: the upgrade copies each flag
// row's ids to its message row (none without a flag row), on a mailbox's
// table set and on the shared folders' alike, and from then on every new
// or changed flag row is copied with the seen column beside it.
TEST_F(MigrateTest, UpgradeToTheFlagsColumnCopiesEveryFlagRow) {
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(db_->pool().Exec(ctx_, sql)) << sql; };
  const UpgradedSet sets[] = {
      {"mailbox", kPrefix,
       [&] { MailboxSetUpTo(kPrefix, 14); },
       [&] { return MboxMigrate(ctx_, db_->pool(), kPrefix); }},
      SharedFoldersBeforeTheSeenColumn(),
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    set.before();
    if (HasFatalFailure()) return;
    const std::string p = set.prefix;
    const std::string message = Table(p, "message"), mf = Table(p, "message_flag");
    exec("insert into " + Table(p, "folder") + " (id, name) values (101, 'INBOX'), (102, 'Other')");
    exec("insert into " + Table(p, "flag") + " (id, name) values (201, '\\Flagged'), (202, '\\SEEN'), (203, '$x')");
    exec("insert into " + message + " (id, folder_id, date, size) values (10, 101, 0, 1), (11, 101, 0, 1), "
         "(12, 101, 0, 1), (13, 101, 0, 1), (14, 101, 0, 1), (15, 102, 0, 1)");
    // 13 has no flag row; 12's ids are not in order.
    exec("insert into " + mf + " (message_id, flags) values (10, '{202}'), (11, '{201,203}'), (12, '{202,201}'), "
         "(14, '{}'), (15, '{202}')");
    auto rows = [&] {
      return One("select string_agg(id || ':' || flags::text || ':' || seen, ' ' order by id) from " + message);
    };
    ASSERT_TRUE(set.up());
    EXPECT_EQ(rows(), "10:{202}:true 11:{201,203}:false 12:{202,201}:true 13:{}:false 14:{}:false 15:{202}:true");
    // Changed, emptied, made and new flag rows.
    exec("update " + mf + " set flags = '{201,202,203}' where message_id = 11");
    exec("update " + mf + " set flags = '{201}' where message_id = 12");
    exec("update " + mf + " set flags = '{}' where message_id = 10");
    exec("update " + mf + " set flags = '{203,202}' where message_id = 15");
    exec("insert into " + mf + " (message_id, flags) values (13, '{202}')");
    exec("insert into " + message + " (id, folder_id, date, size) values (16, 101, 0, 1)");
    exec("insert into " + mf + " (message_id, flags) values (16, '{203}')");
    EXPECT_EQ(rows(),
              "10:{}:false 11:{201,202,203}:true 12:{201}:false 13:{202}:true 14:{}:false 15:{203,202}:true "
              "16:{203}:false");
    EXPECT_EQ(One("select count(*) from " + message + " m left join " + mf +
                  " f on f.message_id = m.id where m.flags <> coalesce(f.flags, '{}')"),
              "0");
  }
}

// Header rows stored before the indexes by field name: the upgrade builds
// them over the rows there, a row without a search text and one too long to
// be copied into an index entry among them, on a mailbox's table set and on
// the shared folders' alike, and the header keys then read them and find
// what they found before.
TEST_F(MigrateTest, UpgradeToTheHeaderNameIndexesKeepsTheHeaderSearches) {
  auto exec = [&](const std::string& sql, const util::pg::Params& params = {}) {
    ASSERT_TRUE(db_->pool().Exec(ctx_, sql, params)) << sql;
  };
  const UpgradedSet sets[] = {
      {"mailbox", kPrefix,
       [&] { MailboxSetUpTo(kPrefix, 16); },
       [&] { return MboxMigrate(ctx_, db_->pool(), kPrefix); }},
      {"shared folders", "sh_fol",
       [&] {
         exec("drop index sh_fol_hdr_name_mid_text_idx, sh_fol_hdr_name_mid_rest_idx");
         exec("update schema_migrations set version = 52");
       },
       [&] { return GeneralMigrate(ctx_, db_->pool()); }},
  };
  // Letters that do not compress, longer than an index entry may be.
  std::string longText;
  for (uint32_t i = 0, x = 7; i < 3000; ++i) {
    x = x * 1103515245 + 12345;
    longText += static_cast<char>('a' + (x >> 16) % 26);
  }
  longText += " report";
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    set.before();
    if (HasFatalFailure()) return;
    const std::string p = set.prefix;
    exec("insert into " + Table(p, "folder") + " (id, name) values (101, 'INBOX'), (102, 'Other')");
    exec("insert into " + Table(p, "message") + " (id, folder_id, date, size) values (10, 101, 0, 1), "
         "(11, 101, 0, 1), (12, 101, 0, 1), (13, 101, 0, 1), (14, 102, 0, 1)");
    // 11's row has no search text; 12's is long; 14 is in another folder.
    exec("insert into " + Table(p, "message_header") + " (message_id, section, name, raw_value, search_value) values "
         "(10, '{}', 'Subject', 'Weekly Report', 'weekly report'), (11, '{}', 'SUBJECT', 'Old Report', null), "
         "(12, '{}', 'subject', $1, $1), (13, '{}', 'From', 'report@example.org', 'report@example.org'), "
         "(13, '{1}', 'Subject', 'report', 'report'), (14, '{}', 'Subject', 'report', 'report')",
         {Param(longText)});
    const char* criteria[] = {"SUBJECT report", "SUBJECT \"\"", "FROM REPORT", "NOT SUBJECT report",
                              "OR SUBJECT weekly FROM report"};
    ifaces::Traits without;
    without.headerNameIndex = false;
    std::map<std::string, std::string> before;
    for (const char* c : criteria) before[c] = SearchUids(p, c, without);
    EXPECT_EQ(before["SUBJECT report"], "10 11 12");
    ASSERT_TRUE(set.up());
    EXPECT_EQ(One("select count(*) from pg_indexes where starts_with(indexname, $1)", {Param(p + "_hdr_name_mid_")}),
              "2");
    for (const char* c : criteria) EXPECT_EQ(SearchUids(p, c, ifaces::Traits()), before[c]) << c;
    // A long row stored after the upgrade.
    exec("insert into " + Table(p, "message_header") + " (message_id, section, name, raw_value, search_value) "
         "values (13, '{}', 'Subject', $1, $1)", {Param(longText + "x")});
    EXPECT_EQ(SearchUids(p, "SUBJECT reportx", ifaces::Traits()), "13");
  }
}

// Header rows stored with their folds in the search text (and one stored
// without a search text): the upgrade unfolds them, so that they hold what a
// field of that value is stored with now and the header keys find a string
// across a fold, on a mailbox's table set and on the shared folders' alike.
TEST_F(MigrateTest, UpgradeToUnfoldedSearchTextsFindsStringsAcrossFolds) {
  auto exec = [&](const std::string& sql, const util::pg::Params& params = {}) {
    ASSERT_TRUE(db_->pool().Exec(ctx_, sql, params)) << sql;
  };
  const UpgradedSet sets[] = {
      {"mailbox", kPrefix,
       [&] { MailboxSetUpTo(kPrefix, 17); },
       [&] { return MboxMigrate(ctx_, db_->pool(), kPrefix); }},
      {"shared folders", "sh_fol",
       [&] { exec("update schema_migrations set version = 53"); },
       [&] { return GeneralMigrate(ctx_, db_->pool()); }},
  };
  // Message, field, raw value, search text as stored before (null: none).
  struct Row {
    int64_t id;
    const char* name;
    const char* raw;
    const char* before;
  };
  const Row rows[] = {
      {10, "Subject", "Budget\r\n planning  \r\n\t meeting", "budget\r\n planning  \r\n\t meeting"},
      {11, "To", "first@fold.example,\r\n second@fold.example",
       "first@fold.example,\r\n second@fold.example\nfirst@fold.example\nsecond@fold.example"},
      {12, "X-Folded", "=?UTF-8?Q?caf=C3=A9?=\r\n au\r\n \r\n lait", "café\r\n au\r\n \r\n lait"},
      {13, "Subject", "Unfolded  text", "unfolded  text"},
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    set.before();
    if (HasFatalFailure()) return;
    const std::string p = set.prefix;
    exec("insert into " + Table(p, "folder") + " (id, name) values (101, 'INBOX')");
    exec("insert into " + Table(p, "message") + " (id, folder_id, date, size) values (10, 101, 0, 1), "
         "(11, 101, 0, 1), (12, 101, 0, 1), (13, 101, 0, 1), (14, 101, 0, 1)");
    const std::string insert = "insert into " + Table(p, "message_header") +
                               " (message_id, section, name, raw_value, search_value) values ($1, '{}', $2, $3, $4)";
    for (const auto& r : rows)
      exec(insert, {Param(r.id), Param(std::string(r.name)), Param(std::string(r.raw)), Param(std::string(r.before))});
    exec("insert into " + Table(p, "message_header") + " (message_id, section, name, raw_value) "
         "values (14, '{}', 'Subject', $1)", {Param(std::string("Old\r\n\tReport"))});
    EXPECT_EQ(SearchUids(p, "SUBJECT \"planning meeting\"", ifaces::Traits()), "");
    ASSERT_TRUE(set.up());
    for (const auto& r : rows) {
      std::string now;
      for (const auto& t : maildir::mbox::HeaderSearchTexts(r.name, r.raw)) now += (now.empty() ? "" : "\n") + t;
      EXPECT_EQ(One("select search_value from " + Table(p, "message_header") + " where message_id = $1", {Param(r.id)}),
                now) << r.raw;
    }
    EXPECT_EQ(One("select search_value from " + Table(p, "message_header") + " where message_id = 14"), "old report");
    const std::pair<const char*, const char*> searches[] = {
        {"SUBJECT \"planning meeting\"", "10"}, {"TO \"example, second\"", "11"},
        {"HEADER X-Folded \"au lait\"", "12"},  {"SUBJECT \"old report\"", "14"},
        {"SUBJECT \"unfolded  text\"", "13"},   {"SUBJECT \"unfolded text\"", ""}};
    for (const auto& [criteria, want] : searches) EXPECT_EQ(SearchUids(p, criteria, ifaces::Traits()), want) << criteria;
  }
}

TEST_F(MigrateTest, ADirtyMailboxVersionIsRefusedUpAndDown) {
  const std::string p = db_->NewMailbox("dirty@example.org");
  ASSERT_TRUE(db_->pool().Exec(ctx_, "update " + Table(p, "schema_migrations") + " set dirty = true"));
  for (auto run : {MboxMigrate, MboxUnMigrate}) {
    auto st = run(ctx_, db_->pool(), p);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("database version 23 is dirty"), std::string::npos) << st.error().Text();
  }
  EXPECT_EQ(One("select count(*) from " + Table(p, "folder")), "1") << "nothing was undone";
}

// The stored functions of a table set, on a mailbox's and on the shared
// folders' set alike. Results are shown flat, "|"-joined, "NULL" for NULL.
class FunctionsTest : public MigrateTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MigrateTest::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam()) {
      p_ = db_->NewMailbox("fn@example.org");
    } else {
      p_ = "sh_fol";
      ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into sh_fol_folder (name) values ('Shared')"));
      for (const char* f : {"\\Flagged", "\\Deleted", "\\Answered", "\\Draft", "$Forwarded", "\\Seen"})
        ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into sh_fol_flag (name) values ($1)", {Param(f)}));
    }
  }
  // A new message with these flag ids stored as given; its id.
  std::string Message(const std::string& flags) {
    const std::string id = One("insert into " + Table(p_, "message") + " (folder_id, date, size) select min(id), 0, 0 from " +
                               Table(p_, "folder") + " returning id");
    EXPECT_TRUE(db_->pool().Exec(ctx_, "insert into " + Table(p_, "message_flag") + " (message_id, flags) values ($1, $2::integer[])",
                                 {Param(int64_t(std::stoll(id))), Param(flags)}));
    return id;
  }
  std::string Flags(const std::string& id) {
    return One("select coalesce(flags::text, 'NULL') from " + Table(p_, "message_flag") + " where message_id = $1",
               {Param(int64_t(std::stoll(id)))});
  }
  Result<std::string> Call(const std::string& call, const util::pg::Params& params) {
    auto rows = ORVO_TRY(db_->pool().Query(ctx_, "select coalesce(array_to_string(" + call + ", '|'), 'NULL')", params));
    return std::string(rows.Text(0, 0));
  }
  std::string p_;
};

INSTANTIATE_TEST_SUITE_P(Sets, FunctionsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Mailbox" : "SharedFolders"; });

TEST_F(MigrateTest, ArrayFunctions) {
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"sort_asc('{3,1,3,2}')", "{1,2,3}"},
      {"sort_asc('{}')", "NULL"},
      {"sort_asc(NULL)", "NULL"},
      {"sort_asc(union_array('{4,1,2}', '{2,3,1}'))", "{1,2,3,4}"},
      {"union_array('{}', '{}')", "NULL"},
      {"union_array(NULL, '{5,5}')", "{5}"},
      {"exclude_from_array('{3,1,3,2}', '{2}')", "{3,1,3}"},
      {"exclude_from_array('{3,1}', '{1,3,7}')", "NULL"},
      {"exclude_from_array('{3,1}', NULL)", "{3,1}"},
      {"exclude_from_array('{3,NULL,2}', '{2,NULL}')", "{3,NULL}"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(std::string("select coalesce(") + c.call + "::text, 'NULL')"), c.want) << c.call;
}

// Replace (''), add ('+'), remove ('-'): {""} when nothing changes, else
// "*" and the names now set in name order; the stored ids ascending,
// without repeats.
TEST_P(FunctionsTest, ChangeFlags) {
  struct Case {
    const char* before;
    const char* op;
    const char* ids;
    const char* want;
    const char* after;
  } cases[] = {
      {"{2,6}", "", "{}", "*", "{}"},
      {"{6}", "-", "{6}", "*", "{}"},
      {"{2,6}", "+", "{6}", "", "{2,6}"},
      {"{2,6}", "-", "{1}", "", "{2,6}"},
      {"{6}", "+", "{1,1}", "*|\\Flagged|\\Seen", "{1,6}"},
      {"{}", "", "{6,2,6}", "*|\\Deleted|\\Seen", "{2,6}"},
      {"{3,2,6}", "-", "{2}", "*|\\Answered|\\Seen", "{3,6}"},
      {"{}", "-", "{4}", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.op + " " + c.ids);
    const std::string id = Message(c.before);
    auto got = Call(Table(p_, "imap_change_flags") + "($1, $2, $3::integer[])", {Param(int64_t(std::stoll(id))), Param(c.op), Param(c.ids)});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Flags(id), c.after);
  }
  const std::string id = Message("{1}");
  EXPECT_FALSE(Call(Table(p_, "imap_change_flags") + "($1, 'x', '{2}')", {Param(int64_t(std::stoll(id)))}));
  EXPECT_EQ(Flags(id), "{1}");
}

// The names in the order of the stored ids, after adding the seen flag
// (looked up ignoring case) when asked; NULL when neither asked for nor
// changed, or when there are none.
TEST_P(FunctionsTest, FetchFlags) {
  struct Case {
    const char* before;
    bool setSeen, requested;
    const char* seen;
    const char* want;
    const char* after;
  } cases[] = {
      {"{6,2}", true, false, "\\Seen", "NULL", "{6,2}"},
      {"{6,2}", false, true, "\\Seen", "\\Seen|\\Deleted", "{6,2}"},
      {"{3,1}", true, false, "\\SEEN", "\\Flagged|\\Answered|\\Seen", "{1,3,6}"},
      {"{}", true, true, "\\seen", "\\Seen", "{6}"},
      {"{}", false, true, "\\Seen", "NULL", "{}"},
      {"{2}", false, false, "\\Seen", "NULL", "{2}"},
      {"{2}", true, true, "\\NoSuchFlag", "\\Deleted", "{2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.seen + (c.setSeen ? " set" : "") + (c.requested ? " asked" : ""));
    const std::string id = Message(c.before);
    auto got = Call(Table(p_, "imap_fetch_flags") + "($1, $2, $3, $4)",
                    {Param(int64_t(std::stoll(id))), Param(c.setSeen), Param(c.requested), Param(c.seen)});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Flags(id), c.after);
  }
}

// Header rows: stored with the text vector of the decoded value, or an
// empty one when the text-search configuration refuses the value; read
// back per part in insertion order, by name or all but some names.
TEST_P(FunctionsTest, HeadersAndTextParts) {
  const std::string id = Message("{}");
  const int64_t m = std::stoll(id);
  // Over the 1 MB limit of a text vector: refused by to_tsvector.
  std::string huge;
  for (int i = 0; huge.size() < (1u << 20) + 4096; ++i) huge += fmt::format("w{:x}q{}z ", i * 7919, i);
  struct Row {
    const char* sec;
    const char* name;
    const char* raw;
    std::string dec;
  } rows[] = {
      {"{}", "Subject", "=?utf-8?q?Hallo_Welt?=", "Hallo Welt"},
      {"{}", "To", "bob@example.org", "bob@example.org"},
      {"{1}", "Content-Type", "text/plain", "text/plain"},
      {"{}", "X-Huge", "x", huge},
      {"{}", "to", "carol@example.org", "carol@example.org"},
  };
  for (const auto& r : rows) {
    auto st = db_->pool().Exec(ctx_, "call " + Table(p_, "imap_add_headers") + "($1, $2::smallint[], $3, $4, $5)",
                               {Param(m), Param(r.sec), Param(r.name), Param(r.raw), Param(r.dec)});
    ASSERT_TRUE(st) << r.name << ": " << st.error().Text();
  }
  const std::string hdr = Table(p_, "message_header");
  EXPECT_EQ(One("select string_agg(name || '=' || length(ts_field), ' ' order by id) from " + hdr),
            "Subject=2 To=1 Content-Type=1 X-Huge=0 to=1");
  EXPECT_EQ(One("select count(*) from " + hdr + " where ts_field @@ to_tsquery('russian', 'welt')"), "1");

  struct Case {
    std::string call;
    util::pg::Params params;
    const char* want;
  } cases[] = {
      {Table(p_, "imap_fetch_headers") + "($1, '{}')", {Param(m)}, "Subject|=?utf-8?q?Hallo_Welt?=|To|bob@example.org|X-Huge|x|to|carol@example.org"},
      {Table(p_, "imap_fetch_headers") + "($1, '{1}')", {Param(m)}, "Content-Type|text/plain"},
      {Table(p_, "imap_fetch_headers") + "($1, '{2}')", {Param(m)}, "NULL"},
      {Table(p_, "imap_fetch_header_fields") + "($1, '{}', '{to,cc}', false)", {Param(m)}, "To|bob@example.org|to|carol@example.org"},
      {Table(p_, "imap_fetch_header_fields") + "($1, '{}', '{to,x-huge}', true)", {Param(m)}, "Subject|=?utf-8?q?Hallo_Welt?="},
      {Table(p_, "imap_fetch_header_fields") + "($1, '{}', '{To}', false)", {Param(m)}, "NULL"},
      {Table(p_, "imap_fetch_header_fields") + "($1, '{1}', '{}', true)", {Param(m)}, "Content-Type|text/plain"},
  };
  for (const auto& c : cases) {
    auto got = Call(c.call, c.params);
    ASSERT_TRUE(got) << c.call << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.call;
  }

  ASSERT_TRUE(db_->pool().Exec(ctx_, "call " + Table(p_, "imap_add_message_ts_part") + "($1, $2)",
                               {Param(m), Param("Привет, мир: the quick brown foxes")}));
  EXPECT_EQ(One("select count(*) from " + Table(p_, "message_part_tsvector") +
                " where message_id = $1 and ts_field @@ to_tsquery('russian', 'мира & fox')", {Param(m)}),
            "1");
}

// Caller text in every text argument stays data: stored and compared as
// sent; a NUL byte is refused before anything runs.
TEST_P(FunctionsTest, CallerTextNeverBecomesStatementText) {
  const std::string hostile[] = {"x'); drop table mailboxes; --", "a\"b\\c", "$$; select 1; $$", "\\Seen' or '1'='1",
                                 std::string("nul\0byte", 8)};
  const int64_t m = std::stoll(Message("{6}"));
  const std::string hdr = Table(p_, "message_header");
  for (const auto& t : hostile) {
    SCOPED_TRACE(t);
    const bool nul = t.find('\0') != std::string::npos;
    auto st = db_->pool().Exec(ctx_, "call " + Table(p_, "imap_add_headers") + "($1, '{}', $2, $3, $4)",
                               {Param(m), Param(t), Param(t), Param(t)});
    EXPECT_EQ(bool(st), !nul);
    EXPECT_EQ(bool(db_->pool().Exec(ctx_, "call " + Table(p_, "imap_add_message_ts_part") + "($1, $2)", {Param(m), Param(t)})),
              !nul);
    if (nul) continue;
    EXPECT_EQ(One("select count(*) from " + hdr + " where name = $1 and raw_value = $1", {Param(t)}), "1");
    auto fields = db_->pool().Query(ctx_, "select " + Table(p_, "imap_fetch_header_fields") + "($1, '{}', array[lower($2)], false)",
                                    {Param(m), Param(t)});
    ASSERT_TRUE(fields) << fields.error().Text();
    EXPECT_FALSE(fields->Null(0, 0));
    auto flags = Call(Table(p_, "imap_fetch_flags") + "($1, true, true, $2)", {Param(m), Param(t)});
    ASSERT_TRUE(flags) << flags.error().Text();
    EXPECT_EQ(*flags, "\\Seen") << "no flag of that name";
    EXPECT_FALSE(Call(Table(p_, "imap_change_flags") + "($1, $2, '{1}')", {Param(m), Param(t)}));
  }
  EXPECT_EQ(One("select count(*) from mailboxes"), GetParam() ? "1" : "0");
  EXPECT_EQ(Flags(std::to_string(m)), "{6}");
}

// The schema after every migration, general and of one mailbox, as a
// listing of tables (columns in order with type, nullability, default),
// constraints, indexes and routines, compared with the listing written
// from the schema's description. Names of the mailbox stand as
// "{{.prefix}}_..."; the prefix begins with a digit (so that its names are
// quoted where the server writes them).
class CatalogueTest : public MigrateTest {
 protected:
  std::string Listing(const std::string& prefix) {
    const auto ctx = Context::Background();
    auto q = [&](const char* sql) {
      auto rows = db_->pool().Query(ctx, sql);
      EXPECT_TRUE(rows) << sql << ": " << rows.error().Text();
      return rows ? std::move(*rows) : util::pg::Rows();
    };
    // table -> its lines, tables in name order.
    std::map<std::string, std::vector<std::string>> tables;
    auto cols = q(
        "select c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,"
        "       coalesce(pg_get_expr(d.adbin, d.adrelid), '')"
        "  from pg_attribute a join pg_class c on c.oid = a.attrelid"
        "  join pg_namespace n on n.oid = c.relnamespace"
        "  left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum"
        " where n.nspname = 'public' and c.relkind = 'r' and a.attnum > 0 and not a.attisdropped"
        " order by c.relname collate \"C\", a.attnum");
    for (int i = 0; i < cols.Count(); ++i) {
      std::string line = fmt::format("  column {} {}", cols.Text(i, 1), cols.Text(i, 2));
      if (cols.Text(i, 3) == "t") line += " not null";
      if (!cols.Text(i, 4).empty()) line += fmt::format(" default {}", cols.Text(i, 4));
      tables[std::string(cols.Text(i, 0))].push_back(line);
    }
    auto cons = q(
        "select c.relname, k.conname, pg_get_constraintdef(k.oid)"
        "  from pg_constraint k join pg_class c on c.oid = k.conrelid"
        "  join pg_namespace n on n.oid = c.relnamespace"
        " where n.nspname = 'public' order by c.relname collate \"C\", k.conname collate \"C\"");
    for (int i = 0; i < cons.Count(); ++i)
      tables[std::string(cons.Text(i, 0))].push_back(fmt::format("  constraint {} {}", cons.Text(i, 1), cons.Text(i, 2)));
    auto idx = q(
        "select tablename, indexname, replace(indexdef, ' ON public.', ' ON ') from pg_indexes"
        " where schemaname = 'public' order by tablename collate \"C\", indexname collate \"C\"");
    for (int i = 0; i < idx.Count(); ++i)
      tables[std::string(idx.Text(i, 0))].push_back(fmt::format("  index {}", idx.Text(i, 2)));
    std::string out;
    for (const auto& [name, lines] : tables) {
      out += "table " + name + "\n";
      for (const auto& l : lines) out += l + "\n";
    }
    auto fns = q(
        "select case p.prokind when 'p' then 'procedure' else 'function' end, p.proname,"
        "       pg_get_function_identity_arguments(p.oid), coalesce(pg_get_function_result(p.oid), ''), l.lanname"
        "  from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_language l on l.oid = p.prolang"
        " where n.nspname = 'public' order by p.proname collate \"C\", 3");
    for (int i = 0; i < fns.Count(); ++i) {
      out += fmt::format("{} {}({})", fns.Text(i, 0), fns.Text(i, 1), fns.Text(i, 2));
      if (!fns.Text(i, 3).empty()) out += fmt::format(" returns {}", fns.Text(i, 3));
      out += fmt::format(" language {}\n", fns.Text(i, 4));
    }
    return std::regex_replace(out, std::regex(prefix), "{{.prefix}}");
  }
};

TEST_F(CatalogueTest, SchemaAfterAllMigrationsIsTheDescribedOne) {
  // SHA-1 of the address begins with a digit.
  const std::string p = db_->NewMailbox("golden@example.org");
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(p[0]))) << p;
  const std::string got = Listing(p);
  std::ifstream in(PGSQL2_GOLDEN);
  ASSERT_TRUE(in) << PGSQL2_GOLDEN;
  std::stringstream want;
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#")) want << line << "\n";
  if (got != want.str()) {
    const std::string path = ::testing::TempDir() + "pgsql2_catalogue.txt";
    std::ofstream(path) << got;
    std::istringstream a(got), b(want.str());
    std::string la, lb;
    int n = 1;
    while (true) {
      bool ga = bool(std::getline(a, la)), gb = bool(std::getline(b, lb));
      if (!ga && !gb) break;
      if (!ga || !gb || la != lb) {
        ADD_FAILURE() << "line " << n << ": got \"" << (ga ? la : "<end>") << "\", want \""
                      << (gb ? lb : "<end>") << "\"; the whole listing is in " << path;
        break;
      }
      ++n;
    }
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::migrate
