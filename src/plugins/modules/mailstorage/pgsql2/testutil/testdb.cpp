// The test database of the PostgreSQL mail storage's tests.
#include "plugins/modules/mailstorage/pgsql2/testutil/testdb.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "testing/pgtest/pgtest.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::testutil {

namespace {

using util::pg::Param;

// SHA-1 of the text in lower-case hexadecimal: a mailbox's table prefix.
std::string Sha1Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

std::unique_ptr<TestDb> TestDb::Make() {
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
  auto pool = util::pg::Pool::New((*srv)->Params(*db));
  if (!pool) {
    ADD_FAILURE() << pool.error().Text();
    return nullptr;
  }
  std::unique_ptr<TestDb> t(new TestDb());
  t->dbname_ = *db;
  t->pool_ = *pool;
  if (auto st = migrate::GeneralMigrate(Context::Background(), *t->pool_); !st) {
    ADD_FAILURE() << "general migrations: " << st.error().Text();
    return nullptr;
  }
  return t;
}

TestDb::~TestDb() {
  if (pool_) pool_->Close();
  if (dbname_.empty()) return;
  // The database goes with the fixture; a failure only leaves it behind.
  if (auto srv = testing::pgtest::Server::Shared(); srv)
    (void)(*srv)->AdminExec("postgres", fmt::format("drop database if exists \"{}\" with (force)", dbname_));
}

Result<std::shared_ptr<util::pg::Pool>> TestDb::Get(const Context&, const std::string&) { return pool_; }

Status TestDb::InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
  return pool.InTx(ctx, fn);
}

Status TestDb::MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return migrate::MboxMigrate(ctx, pool, prefix);
}

Status TestDb::MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return migrate::MboxUnMigrate(ctx, pool, prefix);
}

const std::string& TestDb::SettingsRoot() const { return root_; }

const util::pg::ConnParams& TestDb::params() const { return pool_->ConnSettings(); }

std::string TestDb::NewMailbox(const std::string& address) {
  std::string email = address;
  std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string prefix = Sha1Hex(email);
  const std::string domain = email.substr(email.find('@') + 1);
  const auto ctx = Context::Background();
  auto st = [&]() -> Status {
    ORVO_TRY(migrate::MboxMigrate(ctx, *pool_, prefix));
    return pool_->InTx(ctx, [&](util::pg::Tx& tx) -> Status {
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
  if (!st) ADD_FAILURE() << "mailbox " << email << ": " << st.error().Text();
  return prefix;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::testutil
