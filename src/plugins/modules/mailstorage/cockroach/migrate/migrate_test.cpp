// The CockroachDB storage's migration runs, on the test PostgreSQL server
// standing in for a cluster: the general set, a mailbox's set up, down and
// up again, concurrent first opens, the lock row, a failing file, the
// stand-in translation and the sequences behind UIDs and flag ids. The
// stored routines run in the PostgreSQL storage's routine tests, in their
// CockroachDB entry (pgsql2_migrate_test_cockroach).
#include "plugins/modules/mailstorage/cockroach/migrate/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "util/pg/migrate_driver.h"

const std::map<std::string, std::string_view>& cockroachGeneralMigrations();
const std::map<std::string, std::string_view>& cockroachPerUserMigrations();

namespace orvo::plugins::modules::mailstorage::cockroach::migrate {
namespace {

using util::pg::Param;
using Version = std::pair<std::string, std::string>;

std::string Q(const std::string& prefix, const char* suffix) { return "\"" + prefix + "_" + suffix + "\""; }

class CockroachMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVO_TEST_MAILSTORAGE", "cockroach", 1);
    ::setenv("ORVO_TEST_COCKROACH_STANDIN", "1", 1);
    db_ = pgsql2::testutil::TestDb::Make();
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->Cockroach());
  }
  util::pg::Pool& pool() { return db_->pool(); }
  std::string One(const std::string& sql, const util::pg::Params& params = {}) { return db_->One(sql, params); }
  // The objects of a table prefix (all for ""): tables, indexes, sequences
  // and routines as kind:name, sorted; PostgreSQL cuts names to 63 bytes.
  std::string Objects(const std::string& prefix) {
    return One(
        "select string_agg(n, ' ' order by n) from ("
        " select relkind::text || ':' || relname as n from pg_class c join pg_namespace s on s.oid = c.relnamespace"
        "  where s.nspname = 'public' and (starts_with(relname, $1) or starts_with(relname, 'idx_' || $1))"
        " union all select 'f:' || proname from pg_proc p join pg_namespace s on s.oid = p.pronamespace"
        "  where s.nspname = 'public' and starts_with(proname, $1)) o",
        {Param(prefix.empty() ? prefix : prefix + "_")});
  }
  Version VersionOf(const std::string& table) {
    auto rows = pool().Query(ctx_, "select version, dirty from \"" + table + "\"");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->Count() == 0) return {"none", ""};
    return {std::string(rows->Text(0, 0)), std::string(rows->Text(0, 1))};
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<pgsql2::testutil::TestDb> db_;
};

// The newest version of the general set.
constexpr const char* kGeneralNewest = "8";
// The newest version of the per-mailbox set.
constexpr const char* kMboxNewest = "6";

// Begins with a digit: every name of its set must be quoted.
constexpr const char* kPrefix = "0123456789abcdef0123456789abcdef01234567";

// Every object of the general set exists after the first connect (the test
// database's), as one run of all versions; a second run changes nothing.
TEST_F(CockroachMigrateTest, GeneralSetInOneGoAndNothingTwice) {
  EXPECT_EQ(VersionOf("general_schema_migrations"), (Version{kGeneralNewest, "f"}));
  EXPECT_EQ(One("select count(*) from general_schema_migrations_locks"), "0");
  const char* tables[] = {"mailboxes", "global_rules", "shared_folder_access", "sh_fol_folder", "sh_fol_subscription",
                          "sh_fol_message", "sh_fol_message_payload", "sh_fol_bodysrtucture", "sh_fol_envelope",
                          "sh_fol_flag", "sh_fol_message_flag", "sh_fol_message_header",
                          "sh_fol_message_part_tsvector", "sh_fol_message_rules", "sh_fol_delivery_key",
                          "sh_fol_message_head", "cals_calendars", "cals_calendars_access", "cals_objects",
                          "cals_objects_data", "cals_objects_attendees", "books_books", "books_books_access",
                          "books_objects", "books_objects_data", "outgoing_global_rules", "res_resources",
                          "res_bookings", "res_bookings_resources"};
  for (const char* t : tables) EXPECT_EQ(One("select to_regclass($1) is not null", {Param(t)}), "t") << t;
  // Named indexes; the hash-sharded ones are plain on the stand-in.
  struct Index {
    const char* name;
    const char* columns;
  } indexes[] = {
      {"idx_mailboxes__prefix", "(prefix)"},
      {"idx_shared_folder_access__group_access", "(group_access)"},
      {"idx_shared_folder_access__creator", "(creator)"},
      {"idx_shared_folder_access__email_access", "(email_access)"},
      {"idx_sh_fol_message__folder_id__id", "(folder_id, id)"},
      {"idx_sh_fol_flag__lower_name", "(lower(name))"},
      {"idx_sh_fol_message_header__message_id__lower_name", "(message_id, lower(name))"},
      {"idx_sh_fol_message_part_tsvector__message_id", "(message_id)"},
      {"idx_sh_fol_delivery_key__time", "(\"time\")"},
      {"idx_cals_calendars_access__domain__access_to", "(domain, access_to)"},
      {"idx_cals_calendars_access__cal_id", "(cal_id)"},
      {"idx_cals_objects__start", "(start)"},
      {"idx_cals_objects__organizer", "(organizer)"},
      {"idx_cals_objects__uuid", "(uid)"},
      {"idx_cals_objects_data__object_id", "(object_id)"},
      {"idx_cals_objects_attendees__attendee__partstat", "(attendee, partstat)"},
      {"idx_books_books_access__domain__access_to", "(domain, access_to)"},
      {"idx_books_books_access__book_id", "(book_id)"},
      {"idx_books_objects__uid", "(uid)"},
      {"idx_books_objects_data__object_id", "(object_id)"},
      {"idx_res_resources__managers_group", "(managers_group)"},
      {"idx_res_bookings__start__creator", "(start, creator)"},
  };
  for (const auto& i : indexes) {
    const std::string def = One("select indexdef from pg_indexes where indexname = $1", {Param(i.name)});
    EXPECT_TRUE(def.ends_with(std::string("USING btree ") + i.columns)) << i.name << ": " << def;
  }
  EXPECT_EQ(One("select count(*) from pg_indexes where indexname = 'idx_sh_fol_message__folder_id'"), "0")
      << "version 2 puts the (folder_id, id) index in its place";
  for (const char* f : {"sort_asc", "union_array", "exclude_from_array", "sh_fol_imap_fetch_flags",
                        "sh_fol_imap_fetch_headers", "sh_fol_imap_fetch_header_fields", "sh_fol_imap_change_flags",
                        "sh_fol_imap_add_headers", "sh_fol_imap_add_message_ts_part"})
    EXPECT_EQ(One("select count(*) from pg_proc where proname = $1", {Param(f)}), "1") << f;
  EXPECT_EQ(One("select to_regclass('sh_fol_daily_sent_msg_count') is null"), "t");

  // The files would fail run twice (their creates have no "if not exists").
  const std::string before = Objects("");
  ASSERT_TRUE(GeneralMigrate(ctx_, pool()));
  EXPECT_EQ(Objects(""), before);
  EXPECT_EQ(VersionOf("general_schema_migrations"), (Version{kGeneralNewest, "f"}));
}

// Keys and defaults of the general tables that the storage relies on.
TEST_F(CockroachMigrateTest, GeneralKeysAndDefaults) {
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"insert into mailboxes values ('a@x.org', 'x.org', 'p1')", true},
      {"insert into mailboxes values ('a@x.org', 'y.org', 'p2')", false},
      {"insert into shared_folder_access (domain, creator, name) values ('x.org', 'a@x.org', 'F')", true},
      {"insert into shared_folder_access (domain, creator, name, group_access) values ('x.org', 'b', 'F', 'g')", true},
      {"insert into shared_folder_access (domain, creator, name, group_access) values ('x.org', 'c', 'F', 'g')", false},
      {"insert into cals_calendars (id, name, show_from_n_weeks, show_to_n_weeks) values (1, 'a', 1, 1), (2, 'b', 1, 1)",
       true},
      {"insert into cals_objects (cal_id, uid, updated_at, start, \"end\") values (1, 'u', now(), now(), now()), "
       "(2, 'u', now(), now(), now())",
       true},
      {"insert into cals_objects (cal_id, uid, updated_at, start, \"end\") values (1, 'u', now(), now(), now())", false},
      {"insert into res_bookings (name, start, finish, creator) values ('b', now(), now(), 'a')", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(pool().Exec(ctx_, c.sql)), c.ok) << c.sql;
  EXPECT_EQ(One("select string_agg(color, ' ') from cals_calendars"), "#007bff #007bff");
  EXPECT_EQ(One("select uid is not null and description = '' from res_bookings"), "t");
  // A calendar's deletion takes its objects along.
  ASSERT_TRUE(pool().Exec(ctx_, "delete from cals_calendars where id = 1"));
  EXPECT_EQ(One("select count(*) from cals_objects"), "1");
}

// Up, all the way down and up again, for a prefix beginning with a digit:
// down leaves the version and lock tables only, the version table without
// a row; the second set is the first one again, started afresh.
TEST_F(CockroachMigrateTest, MailboxUpDownUp) {
  const std::string p = kPrefix;
  ASSERT_TRUE(MboxMigrate(ctx_, pool(), p));
  EXPECT_EQ(VersionOf(p + "_schema_migrations"), (Version{kMboxNewest, "f"}));
  const std::string first = Objects(p);
  for (const char* name : {"r:{}_folder", "r:{}_message", "r:{}_bodysrtucture", "r:{}_daily_sent_msg_count",
                           "r:{}_delivery_key", "r:{}_message_head", "S:{}_message_id_seq", "S:{}_flag_id_seq",
                           "S:{}_folder_id_seq", "f:{}_imap_change_flags"})
    EXPECT_NE(first.find(fmt::format(fmt::runtime(name), p) + " "), std::string::npos) << name << " in " << first;
  EXPECT_EQ(One("select internal_count || ' ' || external_count from " + Q(p, "daily_sent_msg_count")), "0 0");
  const std::string validity =
      One("insert into " + Q(p, "folder") + " (name) values ('INBOX') returning uidvalidity");
  ASSERT_TRUE(pool().Exec(ctx_, "update " + Q(p, "daily_sent_msg_count") + " set internal_count = 3"));
  ASSERT_TRUE(pool().Exec(ctx_, "insert into " + Q(p, "message") + " (folder_id, date, size) select id, 0, 0 from " +
                                    Q(p, "folder")));

  ASSERT_TRUE(MboxUnMigrate(ctx_, pool(), p));
  // The two tables and their keys (the lock table's name is cut to 63 bytes here).
  const std::string left = Objects(p);
  EXPECT_EQ(std::count(left.begin(), left.end(), ' '), 3) << left;
  EXPECT_NE(left.find("r:" + p + "_schema_migrations "), std::string::npos) << left;
  EXPECT_EQ(One("select to_regclass($1) is not null", {Param(Q(p, "schema_migrations_locks"))}), "t");
  EXPECT_EQ(VersionOf(p + "_schema_migrations").first, "none");
  EXPECT_EQ(One("select count(*) from " + Q(p, "schema_migrations_locks")), "0");
  ASSERT_TRUE(MboxUnMigrate(ctx_, pool(), p)) << "nothing to undo is success";

  ASSERT_TRUE(MboxMigrate(ctx_, pool(), p));
  EXPECT_EQ(Objects(p), first);
  EXPECT_EQ(One("select internal_count || ' ' || external_count from " + Q(p, "daily_sent_msg_count")), "0 0");
  EXPECT_NE(One("insert into " + Q(p, "folder") + " (name) values ('INBOX') returning uidvalidity"), validity)
      << "a fresh uidvalidity (equal by chance once in 2^32)";
  EXPECT_EQ(One("insert into " + Q(p, "message") + " (folder_id, date, size) select id, 0, 0 from " + Q(p, "folder") +
                " returning id"),
            "1");
}

// The header rows stored before the search texts were unfolded get their
// texts unfolded (a row without one: its lower-cased raw value unfolded), in
// the mailboxes' table sets and the shared folders' tables.
TEST_F(CockroachMigrateTest, UpgradeUnfoldsTheStoredSearchTexts) {
  auto exec = [&](const std::string& sql, const util::pg::Params& params = {}) {
    ASSERT_TRUE(pool().Exec(ctx_, sql, params)) << sql;
  };
  ASSERT_TRUE(GeneralMigrate(ctx_, pool()));
  ASSERT_TRUE(MboxMigrate(ctx_, pool(), kPrefix));
  struct Set {
    const char* what;
    std::string table;  // without its header suffix
    std::string before;  // the version it is put back to
    std::function<Status()> up;
  };
  const Set sets[] = {
      {"mailbox", std::string(kPrefix), "update \"" + std::string(kPrefix) + "_schema_migrations\" set version = 5",
       [&] { return MboxMigrate(ctx_, pool(), kPrefix); }},
      {"shared folders", "sh_fol", "update general_schema_migrations set version = 7",
       [&] { return GeneralMigrate(ctx_, pool()); }},
  };
  for (const auto& set : sets) {
    SCOPED_TRACE(set.what);
    const std::string t = set.table;
    exec("insert into " + Q(t, "folder") + " (id, name) values (101, 'INBOX')");
    exec("insert into " + Q(t, "message") + " (id, folder_id, date, size) values (10, 101, 0, 1), (11, 101, 0, 1), "
         "(12, 101, 0, 1)");
    const std::string insert =
        "insert into " + Q(t, "message_header") + " (message_id, name, raw_value, search_value) values ($1, $2, $3, $4)";
    exec(insert, {Param(int64_t(10)), Param(std::string("Subject")), Param(std::string("Budget\r\n planning  \r\n\t meeting")),
                  Param(std::string("budget\r\n planning  \r\n\t meeting"))});
    exec(insert, {Param(int64_t(11)), Param(std::string("Subject")), Param(std::string("Unfolded  text")),
                  Param(std::string("unfolded  text"))});
    exec("insert into " + Q(t, "message_header") + " (message_id, name, raw_value) values (12, 'Subject', $1)",
         {Param(std::string("Old\r\n\tReport"))});
    exec(set.before);
    ASSERT_TRUE(set.up());
    const std::string text = "select search_value from " + Q(t, "message_header") + " where message_id = $1";
    EXPECT_EQ(One(text, {Param(int64_t(10))}), "budget planning meeting");
    EXPECT_EQ(One(text, {Param(int64_t(11))}), "unfolded  text");
    EXPECT_EQ(One(text, {Param(int64_t(12))}), "old report");
  }
}

// Opening a mailbox whose tables are at the newest version (nearly every
// open) reads the version on a pooled connection and sends nothing else.
TEST_F(CockroachMigrateTest, AnUpToDateMailboxCostsOneRead) {
  const std::string p = db_->NewMailbox("quick@example.org");
  std::mutex mu;
  std::vector<std::string> sent;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
      std::lock_guard lock(mu);
      sent.emplace_back(sql);
    });
    ASSERT_TRUE(MboxMigrate(ctx_, pool(), p));
  }
  ASSERT_EQ(sent.size(), 1u) << sent.front();
  EXPECT_NE(sent[0].find(p + "_schema_migrations"), std::string::npos) << sent[0];
}

// Opening a mailbox that was never opened, many times at once: every run
// succeeds (the lock and version tables created by one of them, the others
// waiting for the lock and then finding nothing to do).
TEST_F(CockroachMigrateTest, ConcurrentFirstOpensAllSucceed) {
  constexpr int kRuns = 8;
  for (const char* p : {"9a", "9b", "9c"}) {
    SCOPED_TRACE(p);
    std::barrier start(kRuns);
    std::vector<std::future<Status>> runs;
    for (int i = 0; i < kRuns; ++i)
      runs.push_back(std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        return MboxMigrate(ctx_, pool(), p);
      }));
    for (auto& r : runs) {
      auto st = r.get();
      EXPECT_TRUE(st) << st.error().Text();
    }
    EXPECT_EQ(VersionOf(std::string(p) + "_schema_migrations"), (Version{kMboxNewest, "f"}));
  }
}

// A lock row older than the stale limit (its run died) is taken over; a
// younger one is waited for.
TEST_F(CockroachMigrateTest, AStaleLockRowIsTakenOver) {
  const std::string p = "5e";
  ASSERT_TRUE(MboxUnMigrate(ctx_, pool(), p)) << "a mailbox never opened: tables made, nothing to undo";
  const int64_t key = util::pg::MigrateDriver::LockKey(db_->params().dbname, p + "_schema_migrations");
  const std::string take = "insert into " + Q(p, "schema_migrations_locks") +
                           " (lock_id, taken_at) values ($1, extract(epoch from now())::bigint - $2)";
  ASSERT_TRUE(pool().Exec(ctx_, take, {Param(key), Param(int64_t(60))}));
  {
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(2));
    auto st = MboxMigrate(tctx, pool(), p);
    cancel();
    ASSERT_FALSE(st) << "ran while a live run held the lock";
    EXPECT_TRUE(commerr::Is(st.error(), ErrDeadlineExceeded())) << st.error().Text();
  }
  ASSERT_TRUE(pool().Exec(ctx_, "update " + Q(p, "schema_migrations_locks") + " set taken_at = taken_at - $1",
                          {Param(int64_t(util::pg::MigrateDriver::kStaleLock.count()))}));
  auto st = MboxMigrate(ctx_, pool(), p);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(VersionOf(p + "_schema_migrations"), (Version{kMboxNewest, "f"}));
  EXPECT_EQ(One("select count(*) from " + Q(p, "schema_migrations_locks")), "0");
}

// A file that fails takes no effect, leaves its version dirty, and every
// later run of the set, up or down, is refused.
TEST_F(CockroachMigrateTest, AFailingFileLeavesTheVersionDirty) {
  const std::string p = "d1";
  ASSERT_TRUE(pool().Exec(ctx_, "create table " + Q(p, "message_rules") + " (x int)"));
  auto st = MboxMigrate(ctx_, pool(), p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("already exists"), std::string::npos) << st.error().Text();
  EXPECT_EQ(VersionOf(p + "_schema_migrations"), (Version{"1", "t"}));
  EXPECT_EQ(One("select to_regclass($1) is null", {Param(Q(p, "folder"))}), "t") << "the file ran whole or not at all";
  for (auto run : {MboxMigrate, MboxUnMigrate}) {
    auto again = run(ctx_, pool(), p);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().Text().find("database version 1 is dirty"), std::string::npos) << again.error().Text();
  }
}

TEST_F(CockroachMigrateTest, APrefixThatIsNotTheStoragesOwnIsRefused) {
  for (const char* bad : {"", "ABC", "a\"; drop table mailboxes; --", "0123456789abcdef0123456789abcdef012345678"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MboxMigrate(ctx_, pool(), bad));
    EXPECT_FALSE(MboxUnMigrate(ctx_, pool(), bad));
  }
  EXPECT_EQ(One("select count(*) from mailboxes"), "0");
}

// Hash-sharded indexes become plain ones; nothing else changes.
TEST(CockroachStandIn, TranslatesHashShardedIndexesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"create index i on t (a) using hash;", "create index i on t (a);"},
      {"create index i on t (a, b)\n  USING Hash;\ncreate index j on u (c) using hash;",
       "create index i on t (a, b);\ncreate index j on u (c);"},
      {"create index i on t using btree (a);", "create index i on t using btree (a);"},
      {"create index i on t (a) using hashed;", "create index i on t (a) using hashed;"},
      {"select 'using hash' from t;", "select 'using hash' from t;"},
  };
  for (const auto& c : cases) EXPECT_EQ(StandInText(c.in), c.out) << c.in;
  // Of the files, only the two hash-sharded indexes change.
  int changed = 0;
  for (const auto* files : {&cockroachGeneralMigrations(), &cockroachPerUserMigrations()})
    for (const auto& [name, text] : *files) {
      std::string want(text);
      for (size_t at; (at = want.find(") using hash")) != std::string::npos; ++changed) want.erase(at + 1, 11);
      EXPECT_EQ(StandInText(text), want) << name;
    }
  EXPECT_EQ(changed, 2);
}

// UIDs and flag ids come from sequences owned by their id columns: small
// numbers from 1, found by pg_get_serial_sequence (as the statements that
// draw UIDs find them), flag ids within 32 bits.
TEST_F(CockroachMigrateTest, UidsAndFlagIdsComeFromOwnedSequences) {
  const std::string p = db_->NewMailbox("seq@example.org");
  for (const std::string& prefix : {p, std::string("sh_fol")}) {
    SCOPED_TRACE(prefix);
    for (const char* t : {"folder", "message", "flag"}) {
      const std::string seq = One("select pg_get_serial_sequence($1, 'id')", {Param(Q(prefix, t))});
      EXPECT_TRUE(seq.ends_with(prefix + "_" + t + "_id_seq\"") || seq.ends_with(prefix + "_" + t + "_id_seq")) << seq;
    }
    EXPECT_EQ(One("select max_value from pg_sequences where sequencename = $1", {Param(prefix + "_flag_id_seq")}),
              "2147483647");
    if (prefix == "sh_fol") { ASSERT_TRUE(pool().Exec(ctx_, "insert into sh_fol_folder (name) values ('Shared')")); }
    const std::string ins = "insert into " + Q(prefix, "message") + " (folder_id, date, size) select min(id), 0, 0 from " +
                            Q(prefix, "folder") + " returning id";
    EXPECT_EQ(One(ins), "1");
    EXPECT_EQ(One("select nextval(pg_get_serial_sequence($1, 'id'))", {Param(Q(prefix, "message"))}), "2");
    EXPECT_EQ(One(ins), "3");
  }
  EXPECT_EQ(One("select string_agg(id::text, ' ' order by id) from " + Q(p, "flag")), "1 2 3 4 5 6");
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::cockroach::migrate
