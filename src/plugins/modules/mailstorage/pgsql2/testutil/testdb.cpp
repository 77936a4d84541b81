// The test database of the PostgreSQL mail storage's tests.
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "plugins/modules/mailstorage/cockroach/migrate/migrate.h"
#include "plugins/modules/mailstorage/cockroach/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "testing/pgtest/pgtest.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::testutil {

namespace {

using util::pg::Param;

// SHA-1 of the text in lower-case hexadecimal: a mailbox's table prefix.
std::string Sha1Hex(const std::string& text) {
  // The buffer fits the largest digest; n receives the real length, 20 bytes for SHA-1, which
  // gives 40 characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool CockroachWanted() {
  const char* v = std::getenv("ORVO_TEST_MAILSTORAGE");
  return v != nullptr && std::string_view(v) == "cockroach";
}

}  // namespace

// With ORVO_TEST_COCKROACH_URL naming a cluster, the CockroachDB flavour
// runs on a new database of the cluster, untranslated.
static Result<std::optional<util::pg::ConnParams>> Cluster() {
  // No value sends Make to the shared PostgreSQL server, whereas an error makes it fail.
  if (!CockroachWanted()) return std::nullopt;
  return testing::pgtest::ParamsFromEnvUrl("ORVO_TEST_COCKROACH_URL");
}

// Builds the fixture in a fixed order: create the database, open the pool, choose the flavour,
// then migrate. Each failure is reported to gtest and answered with null, and the destructor of
// the half-built object cleans up what exists by then.
std::unique_ptr<TestDb> TestDb::Make() {
  auto cluster = Cluster();
  if (!cluster) {
    ADD_FAILURE() << cluster.error().Text();
    return nullptr;
  }
  std::unique_ptr<TestDb> t(new TestDb());
  util::pg::ConnParams params;
  if (*cluster) {
    // The process id keeps parallel test processes apart and the counter keeps databases within
    // one process apart.
    static std::atomic<int> seq{0};
    t->cluster_ = **cluster;
    t->dbname_ = fmt::format("orvo_ms_test_{}_{}", ::getpid(), ++seq);
    auto conn = util::pg::Conn::Open(Context::Background(), *t->cluster_);
    // A failed connection is turned into a Status, so one branch reports both that and a failed
    // create.
    if (auto made = conn ? (*conn)->ExecScript(Context::Background(), "create database " + t->dbname_)
                         : Status(std::unexpected(conn.error()));
        !made) {
      ADD_FAILURE() << "cluster: " << made.error().Text();
      // With the name cleared, the destructor doesn't try to drop a database that was not created
      // here.
      t->dbname_.clear();
      return nullptr;
    }
    // Only the copy is pointed at the new database; cluster_ keeps the original parameters,
    // through which the destructor connects to drop it.
    params = *t->cluster_;
    params.dbname = t->dbname_;
    ::unsetenv("ORVO_TEST_COCKROACH_STANDIN");
  } else {
    auto srv = testing::pgtest::Server::Shared();
    if (!srv) {
      ADD_FAILURE() << "PostgreSQL could not be started: " << srv.error().Text();
      return nullptr;
    }
    auto db = (*srv)->CreateDatabase("pgsql2");
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return nullptr;
    }
    // Recorded before the pool is opened, so that a later failure still drops the database.
    t->dbname_ = *db;
    params = (*srv)->Params(*db);
    // Transactions run serializable, as on a cluster.
    if (CockroachWanted())
      if (auto st = (*srv)->AdminExec("postgres", fmt::format("alter database \"{}\" set default_transaction_isolation "
                                                             "to 'serializable'",
                                                             *db));
          !st) {
        ADD_FAILURE() << st.error().Text();
        return nullptr;
      }
  }
  auto pool = util::pg::Pool::New(params);
  if (!pool) {
    ADD_FAILURE() << pool.error().Text();
    return nullptr;
  }
  t->pool_ = *pool;
  // The flavour has to be set before the migrations, which are picked by it, and before any
  // mailbox is made. The settings root and traits change with it, so the three always agree.
  if (CockroachWanted()) {
    t->cockroach_ = true;
    t->root_ = "plugins|2|cockroachDbStorage";
    t->traits_ = cockroach::pool::ServerTraits();
  }
  auto general = t->cockroach_ ? cockroach::migrate::GeneralMigrate : migrate::GeneralMigrate;
  if (auto st = general(Context::Background(), *t->pool_); !st) {
    ADD_FAILURE() << "general migrations: " << st.error().Text();
    return nullptr;
  }
  return t;
}

// The pool is closed first so that its own sessions don't stand in the way of the drop. It is null
// when Make failed early.
TestDb::~TestDb() {
  if (pool_) pool_->Close();
  if (dbname_.empty()) return;
  // The database goes with the fixture; a failure only leaves it behind.
  if (cluster_) {
    if (auto conn = util::pg::Conn::Open(Context::Background(), *cluster_); conn)
      (void)(*conn)->ExecScript(Context::Background(), "drop database if exists " + dbname_ + " cascade");
    return;
  }
  if (auto srv = testing::pgtest::Server::Shared(); srv)
    (void)(*srv)->AdminExec("postgres", fmt::format("drop database if exists \"{}\" with (force)", dbname_));
}

// The domain is ignored: all domains share the one pool.
Result<std::shared_ptr<util::pg::Pool>> TestDb::Get(const Context&, const std::string&) { return pool_; }

// In the CockroachDB flavour fn may run more than once, so it must not leave effects outside the
// transaction that a repeat would double.
Status TestDb::InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  if (cockroach_) return util::sqlhelpers::ExecWithRetry(ctx, pool, fn);
  return pool.InTx(ctx, fn);
}

// Covers statements outside InTx; the PostgreSQL flavour runs fn exactly once.
Status TestDb::Retry(const Context& ctx, const std::function<Status()>& fn) {
  if (cockroach_) return util::sqlhelpers::RetryStatement(ctx, fn);
  return fn();
}

Status TestDb::MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  if (cockroach_) return cockroach::migrate::MboxMigrate(ctx, pool, prefix);
  return migrate::MboxMigrate(ctx, pool, prefix);
}

// The CockroachDB flavour has no such text to offer and answers an empty string.
std::string TestDb::MboxCurrent(const std::string& prefix) const {
  return cockroach_ ? std::string() : migrate::MboxCurrent(prefix);
}

Status TestDb::MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  if (cockroach_) return cockroach::migrate::MboxUnMigrate(ctx, pool, prefix);
  return migrate::MboxUnMigrate(ctx, pool, prefix);
}

const std::string& TestDb::SettingsRoot() const { return root_; }

const ifaces::Traits& TestDb::ServerTraits() const { return traits_; }

const util::pg::ConnParams& TestDb::params() const { return pool_->ConnSettings(); }

std::string TestDb::NewMailbox(const std::string& address) {
  std::string email = address;
  std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string prefix = Sha1Hex(email);
  const std::string domain = email.substr(email.find('@') + 1);
  const auto ctx = Context::Background();
  // The lambda gives ORVO_TRY a Status to return into, as the method itself returns a string.
  auto st = [&]() -> Status {
    // The tables must exist before the transaction below fills them.
    ORVO_TRY(MboxMigrate(ctx, *pool_, prefix));
    return InTx(ctx, *pool_, [&](util::pg::Tx& tx) -> Status {
      // Here and below, conflicts are ignored, so asking again for the same address, or a retried
      // transaction, adds no second row.
      ORVO_TRY(tx.Exec("insert into mailboxes (email, domain, prefix) values ($1, $2, $3) on conflict do nothing",
                       {Param(email), Param(domain), Param(prefix)}));
      for (const char* flag : {"\\Flagged", "\\Deleted", "\\Answered", "\\Draft", "$Forwarded", "\\Seen"})
        ORVO_TRY(tx.Exec("insert into " + ifaces::Table(prefix, "flag") + " (name) values ($1) on conflict do nothing",
                         {Param(std::string(flag))}));
      ORVO_TRY(tx.Exec("insert into " + ifaces::Table(prefix, "folder") +
                           " (name) values ('INBOX') on conflict (name) do nothing"));
      return Ok();
    });
  }();
  // A failure marks the test as failed but the prefix is still returned, so the caller goes on and
  // later statements may fail too.
  if (!st) ADD_FAILURE() << "mailbox " << email << ": " << st.error().Text();
  return prefix;
}

std::string TestDb::One(const std::string& sql, const util::pg::Params& params) {
  auto rows = pool_->Query(Context::Background(), sql, params);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Text();
  // A failed query also ends here with an empty string, so the test continues after the recorded
  // failure.
  if (!rows || rows->Count() == 0 || rows->Null(0, 0)) return "";
  return std::string(rows->Text(0, 0));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::testutil
