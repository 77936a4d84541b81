// The storage's migration runs on the test PostgreSQL server: the mailbox
// table sets up and down, concurrent runs, upgrades of existing data.
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"
#include "qaxlibs/schemasteps/schemasteps.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"

const std::map<std::string, std::string_view>& pgsql2PerUserMigrations();

namespace orvo::plugins::modules::mailstorage::pgsql2::migrate {
namespace {

using util::pg::Param;
using ifaces::Table;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testutil::TestDb::Make();
    ASSERT_TRUE(db_);
  }
  // The first column of the first row as text ("" for none or NULL).
  std::string One(const std::string& sql, const util::pg::Params& params = {}) {
    auto rows = db_->pool().Query(ctx_, sql, params);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Text();
    if (!rows || rows->Count() == 0 || rows->Null(0, 0)) return "";
    return std::string(rows->Text(0, 0));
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
  Context ctx_ = Context::Background();
  std::unique_ptr<testutil::TestDb> db_;
};

constexpr const char* kPrefix = "0123456789abcdef0123456789abcdef01234567";

TEST_F(MigrateTest, NewMailboxMakesItsTableSetFlagsAndInbox) {
  const std::string p = db_->NewMailbox("Ann.Lee@Example.ORG");
  EXPECT_EQ(p, "f8f538dd5c5c615fbf665e797e696458e2f35601") << "SHA-1 of the lower-cased address";
  EXPECT_EQ(Version(p), (std::pair<std::string, std::string>{"7", "f"}));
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
  EXPECT_EQ(Version(kPrefix), (std::pair<std::string, std::string>{"7", "f"}));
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
  EXPECT_EQ(Version(kPrefix), (std::pair<std::string, std::string>{"7", "f"}));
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
TEST_F(MigrateTest, UpgradeFromVersion5SetsUidNextAndWidensDateAndSize) {
  std::map<std::string, std::string_view> old;
  for (const auto& [name, text] : pgsql2PerUserMigrations())
    if (std::regex_search(name, std::regex("^0000000[1-5]_"))) old[name] = text;
  auto src = schemasteps::Wrap(util::migrate::EmbeddedSource(old), schemasteps::WithVars({{"prefix", kPrefix}}));
  ASSERT_TRUE(util::pg::MigrateUp(ctx_, db_->params(), *src, util::pg::LockMode::kAdvisory,
                                  std::string(kPrefix) + "_schema_migrations"));
  const std::string folder = Table(kPrefix, "folder"), message = Table(kPrefix, "message");
  ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into " + folder + " (id, name) values (1, 'INBOX'), (2, 'Sent'), (3, 'Empty')"));
  ASSERT_TRUE(db_->pool().Exec(ctx_, "insert into " + message +
                                         " (id, folder_id, date, size) values (4, 1, 0, 1), (9, 1, 0, 1), (5, 2, 0, 1)"));
  EXPECT_FALSE(db_->pool().Exec(ctx_, "insert into " + message + " (folder_id, date, size) values (1, $1, 1)",
                                {Param(int64_t(1) << 40)}));

  ASSERT_TRUE(MboxMigrate(ctx_, db_->pool(), kPrefix));
  EXPECT_EQ(One("select string_agg(name || '=' || uidnext, ' ' order by id) from " + folder), "INBOX=10 Sent=6 Empty=1");
  EXPECT_TRUE(db_->pool().Exec(ctx_, "insert into " + message + " (folder_id, date, size) values (1, $1, $1)",
                               {Param(int64_t(1) << 40)}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::migrate
