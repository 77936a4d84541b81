#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/pgtest/pgtest.h"
#include "util/netconn/testcert_test.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::pool {
namespace {

using namespace std::chrono_literals;
using settings::Key;

std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

// Writes the connection keys of a domain (exactly as spelled).
void Configure(testing::memsettings::SettingsEnv& env, const std::string& domain, const util::pg::ConnParams& p,
               int64_t maxConn = 5) {
  const auto& root = settings::SettingsRoot();
  ASSERT_TRUE(env.db->SetString(env.ctx, Key(root, domain, "Host"), p.host));
  ASSERT_TRUE(env.db->SetInt(env.ctx, Key(root, domain, "Port"), p.port));
  ASSERT_TRUE(env.db->SetString(env.ctx, Key(root, domain, "MboxesDb"), p.dbname));
  ASSERT_TRUE(env.db->SetString(env.ctx, Key(root, domain, "User"), p.user));
  ASSERT_TRUE(env.db->SetString(env.ctx, Key(root, domain, "Pass"), p.password));
  ASSERT_TRUE(env.db->SetInt(env.ctx, Key(root, domain, "MaxConn"), maxConn));
}

// The connection keys as libpq keywords and pool settings, and their
// description: the password is never in it, whatever it holds.
TEST(Pgsql2ConnParams, KeywordsPoolSettingsAndDescription) {
  testing::memsettings::SettingsEnv env;
  const auto& root = settings::SettingsRoot();
  struct Case {
    int64_t maxConn;
    int64_t minConns;
    bool ok;
  };
  const Case cases[] = {{40, 4, true}, {25, 3, true}, {19, 3, true}, {15, 3, true}, {5, 3, true},
                        {2, 2, true},  {1, 1, true},  {0, 1, false}, {-3, 1, false}};
  util::pg::ConnParams p;
  p.host = "db.example";
  p.port = 6543;
  p.dbname = "mail";
  p.user = "u@x:y";
  p.password = "p@ss wo+rd/:&%";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxConn);
    Configure(env, "d.org", p, c.maxConn);
    auto s = ConnParams(env.ctx, root, "d.org");
    ASSERT_TRUE(s) << Txt(s.error());
    EXPECT_EQ(s->Pass, p.password);
    EXPECT_EQ(MinConns(c.maxConn), c.minConns);

    auto kw = Keywords(*s);
    EXPECT_EQ(kw.host, "db.example");
    EXPECT_EQ(kw.port, 6543);
    EXPECT_EQ(kw.dbname, "mail");
    EXPECT_EQ(kw.user, "u@x:y");
    EXPECT_EQ(kw.password, p.password);  // a keyword value: no escaping
    EXPECT_EQ(kw.sslmode, "prefer");
    EXPECT_EQ(kw.extra["options"], "-c standard_conforming_strings=on");

    auto cfg = PoolConfigFor(*s);
    EXPECT_EQ(bool(cfg), c.ok);
    if (cfg) {
      EXPECT_EQ(cfg->max_conns, c.maxConn);
      EXPECT_EQ(cfg->min_conns, c.minConns);
      EXPECT_EQ(cfg->max_conn_idle_time, 10s);
    } else {
      EXPECT_NE(Txt(cfg.error()).find("MaxConn"), std::string::npos) << Txt(cfg.error());
    }

    auto str = ConnStr(env.ctx, root, "d.org");
    ASSERT_TRUE(str);
    EXPECT_EQ(*str, fmt::format("postgres://u@x:y:***@db.example:6543/mail?sslmode=prefer&pool_max_conns={}"
                                "&pool_min_conns={}&pool_max_conn_idle_time=10s",
                                c.maxConn, c.minConns));
  }

  // Read in the order User, Pass, Host, Port, MboxesDb, MaxConn; the first
  // failing read ends it.
  env.db->ClearOps();
  ASSERT_TRUE(ConnParams(env.ctx, root, "d.org"));
  std::vector<std::string> reads;
  for (const auto& op : env.db->Ops()) reads.push_back(op.key.substr(op.key.rfind('|') + 1));
  EXPECT_EQ(reads, (std::vector<std::string>{"User", "Pass", "Host", "Port", "MboxesDb", "MaxConn", "SslMode",
                                              "SslRootCert"}));
  env.db->FailRead(Key(root, "d.org", "Host"));
  env.db->ClearOps();
  EXPECT_FALSE(ConnParams(env.ctx, root, "d.org"));
  EXPECT_FALSE(ConnStr(env.ctx, root, "d.org"));
  EXPECT_EQ(env.db->Ops().back().key, Key(root, "d.org", "Host"));
}

// The TLS keys: a stored mode is taken as stored; without one, the
// environment's PGSSLMODE may only strengthen "prefer"; a CA file becomes
// sslrootcert (none: libpq's own default); a weak stored mode is refused.
TEST(Pgsql2ConnParams, TlsModeAndCaFile) {
  struct Case {
    const char* stored;
    const char* env;  // PGSSLMODE; null: unset
    const char* ca;
    const char* want;
    bool accepted;
  } cases[] = {
      {"", nullptr, "", "prefer", true},
      {"", "verify-full", "", "verify-full", true},
      {"", "disable", "", "prefer", true},
      {"require", "verify-full", "", "require", true},
      {"verify-full", nullptr, "/etc/orvo/db-ca.pem", "verify-full", true},
      {"verify-ca", "require", "/etc/orvo/db-ca.pem", "verify-ca", true},
      {"disable", nullptr, "", "disable", false},
      {"VERIFY-FULL", nullptr, "", "VERIFY-FULL", false},
  };
  const char* before = std::getenv("PGSSLMODE");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.stored, c.env ? c.env : "(unset)"));
    if (c.env)
      ::setenv("PGSSLMODE", c.env, 1);
    else
      ::unsetenv("PGSSLMODE");
    ConnSettings s;
    s.SslMode = c.stored;
    s.SslRootCert = c.ca;
    auto kw = Keywords(s);
    EXPECT_EQ(kw.sslmode, c.want);
    if (*c.ca)
      EXPECT_EQ(kw.extra["sslrootcert"], c.ca);
    else
      EXPECT_EQ(kw.extra.count("sslrootcert"), 0u);
    auto st = CheckTls(s);
    EXPECT_EQ(bool(st), c.accepted);
    if (!st) {
      EXPECT_NE(Txt(st.error()).find("SslMode"), std::string::npos) << Txt(st.error());
    }
  }
  if (saved)
    ::setenv("PGSSLMODE", saved->c_str(), 1);
  else
    ::unsetenv("PGSSLMODE");
}

// A TCP port on loopback: refused (nothing listens) or silent (accepts and
// never answers).
struct LoopbackPort {
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    if (listen) ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
  // Waits (bounded) until a client has connected; the connection is kept.
  bool Accepted() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) clients.push_back(c);
    return c >= 0;
  }
  std::vector<int> clients;
  void CloseClients() {
    for (int c : clients) ::close(c);
    clients.clear();
  }
};

class Pgsql2PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->CreateDatabase("pg2pool");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    params_ = srv->Params(db_);
  }

  // A registry whose general migration is the real one, counted, with the
  // pools it ran over kept, and failing while failMigrate is set.
  std::unique_ptr<Pool> NewRegistry(std::chrono::milliseconds reconnectAfter = 5s) {
    Pool::Options o;
    o.reconnectAfter = reconnectAfter;
    o.generalMigrate = [this](const Context& ctx, util::pg::Pool& p) -> Status {
      {
        std::lock_guard lk(mu_);
        migrated_.push_back(p.shared_from_this());
      }
      if (failMigrate_) return commerr::Fail("migration failed on purpose");
      if (slowMigrate_) std::this_thread::sleep_for(200ms);
      ORVO_TRY(migrate::GeneralMigrate(ctx, p));
      return Ok();
    };
    return std::make_unique<Pool>(settings::SettingsRoot(), o);
  }
  size_t Migrations() {
    std::lock_guard lk(mu_);
    return migrated_.size();
  }
  std::shared_ptr<util::pg::Pool> LastMigrated() {
    std::lock_guard lk(mu_);
    return migrated_.empty() ? nullptr : migrated_.back();
  }
  // The database refuses new connections of the test role and its open
  // ones are ended; Reopen lifts that.
  void Shut() {
    ASSERT_TRUE(srv_->AdminExec("postgres", "alter database \"" + db_ + "\" connection limit 0; "
                                            "select pg_terminate_backend(pid) from pg_stat_activity "
                                            "where datname = '" + db_ + "'"));
  }
  void Reopen() { ASSERT_TRUE(srv_->AdminExec("postgres", "alter database \"" + db_ + "\" connection limit -1")); }
  // Gets until the registry notices the loss (the ended connections are
  // seen locally, bounded).
  Error GetUntilFailure(Pool& reg, const std::string& domain) {
    for (int i = 0; i < 200; ++i) {
      auto r = reg.Get(env_.ctx, domain);
      if (!r) return r.error();
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the loss was never noticed";
    return commerr::New("no failure");
  }

  testing::pgtest::Server* srv_ = nullptr;
  std::string db_;
  util::pg::ConnParams params_;
  testing::memsettings::SettingsEnv env_;
  std::atomic<bool> failMigrate_{false};
  std::atomic<bool> slowMigrate_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<util::pg::Pool>> migrated_;
};

// First use connects with the keys (a password with a blank, "@", ":" and
// "/"), migrates once and hands out the same pool; a Get of a pool whose
// connections are fine sends no statement (the command's own statements
// are its only round trips); a
// database whose default turns standard_conforming_strings off still gets
// it on. Letter case makes another domain; a new registry closes nothing
// of another, and a registry's end closes its pools.
TEST_F(Pgsql2PoolTest, FirstUseConnectsMigratesAndGetsSendNoStatement) {
  ASSERT_TRUE(srv_->AdminExec("postgres", "alter database \"" + db_ + "\" set standard_conforming_strings = off"));
  Configure(env_, "d.test", params_, 25);
  Configure(env_, "D.test", params_);
  auto reg = NewRegistry();
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Migrations(), 1u);
  EXPECT_TRUE((*first)->Query(env_.ctx, "select count(*) from mailboxes"));  // the general schema
  EXPECT_EQ((*first)->Config().max_conns, 25);
  EXPECT_EQ((*first)->Config().min_conns, 3);
  auto scs = (*first)->Query(env_.ctx, "show standard_conforming_strings");
  ASSERT_TRUE(scs) << scs.error().Text();
  EXPECT_EQ(scs->Text(0, 0), "on");
  auto lit = (*first)->Query(env_.ctx, "select length('a\\b')");
  ASSERT_TRUE(lit) << lit.error().Text();
  EXPECT_EQ(*lit->Int(0, 0), 3);

  std::atomic<int> statements{0};
  {
    util::pg::ObserveStatements watch([&](std::string_view, const util::pg::Params&) { ++statements; });
    for (int i = 0; i < 3; ++i) {
      auto again = reg->Get(env_.ctx, "d.test");
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *first);
    }
  }
  EXPECT_EQ(statements.load(), 0);
  EXPECT_EQ(Migrations(), 1u);

  auto other = reg->Get(env_.ctx, "D.test");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE(*other, *first);
  EXPECT_EQ(Migrations(), 2u);

  auto next = NewRegistry();
  auto fresh = next->Get(env_.ctx, "d.test");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_FALSE((*first)->Closed());
  reg.reset();
  EXPECT_TRUE((*first)->Closed());
  EXPECT_TRUE((*other)->Closed());
  EXPECT_FALSE((*fresh)->Closed());
}

// Two transactions that lock two rows in opposite orders deadlock; the one
// the server rolls back is run again after the other committed, so both
// succeed and both writes are kept. An error of another kind is not run
// again.
TEST_F(Pgsql2PoolTest, DeadlockVictimIsRunAgain) {
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry();
  auto pool = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(pool) << pool.error().Text();
  ASSERT_TRUE((*pool)->Exec(env_.ctx, "create table pair(id int primary key, n int)"));
  ASSERT_TRUE((*pool)->Exec(env_.ctx, "insert into pair values (1, 0), (2, 0)"));
  std::latch both(2);
  std::atomic<int> runs{0};
  auto worker = [&](int first, Status* out) {
    bool waited = false;
    *out = reg->InTx(env_.ctx, **pool, [&](util::pg::Tx& tx) -> Status {
      ++runs;
      ORVO_TRY(tx.Exec("update pair set n = n + 1 where id = $1", {util::pg::Param(first)}));
      if (!waited) {
        // Both hold their first row before either asks for the second.
        waited = true;
        both.arrive_and_wait();
      }
      ORVO_TRY(tx.Exec("update pair set n = n + 10 where id = $1", {util::pg::Param(3 - first)}));
      return Ok();
    });
  };
  Status a, b;
  std::thread ta(worker, 1, &a), tb(worker, 2, &b);
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // At least one run again; on a busy machine the victim's run again may take
  // its first row before the other's woken update does, and cross it again.
  EXPECT_GE(runs.load(), 3);
  auto sum = (*pool)->Query(env_.ctx, "select sum(n) from pair");
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum->Int(0, 0), 22);

  int once = 0;
  auto st = reg->InTx(env_.ctx, **pool, [&](util::pg::Tx& tx) -> Status {
    ++once;
    ORVO_TRY(tx.Exec("insert into pair values (1, 0)"));
    return Ok();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(once, 1);
}

// A statement of its own (Retry) that the server chose as a deadlock's
// victim is run again once the other transaction committed.
TEST_F(Pgsql2PoolTest, DeadlockVictimStatementIsRunAgain) {
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry();
  auto pool = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(pool) << pool.error().Text();
  ASSERT_TRUE((*pool)->Exec(env_.ctx, "create table crossed(id int primary key, n int)"));
  ASSERT_TRUE((*pool)->Exec(env_.ctx, "insert into crossed values (1, 0), (2, 0)"));
  auto holder = (*pool)->Begin(env_.ctx);
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE(holder->Exec("update crossed set n = n + 1 where id = 2"));
  int runs = 0;
  Status both = Ok();
  std::atomic<bool> holderAsked{false};
  std::thread statement([&] {
    both = reg->Retry(env_.ctx, [&]() -> Status {
      // A run again waits until the holder has row 1: run again at once, it
      // could take row 1 before the holder's woken update does and cross it
      // a second time.
      if (++runs > 1)
        for (int i = 0; i < 1000 && !holderAsked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ORVO_TRY((*pool)->Exec(env_.ctx,
                             "with s as (select id from crossed where id in (1, 2) order by id for update) "
                             "update crossed p set n = p.n + 10 from s where p.id = s.id"));
      return Ok();
    });
  });
  // The statement holds row 1 and waits for row 2; the holder then asks for
  // row 1: the statement, waiting longer, is the one rolled back.
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    auto n = (*pool)->Query(env_.ctx, "select count(*) from pg_stat_activity where wait_event_type = 'Lock'");
    waiting = n && n->Int(0, 0).value_or(0) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(waiting);
  // The server looks for a deadlock once a wait has lasted deadlock_timeout
  // (1 s): the statement's look must come well before the holder's, also on
  // a busy machine, so the holder asks a good while after the statement began
  // to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto asked = holder->Exec("update crossed set n = n + 100 where id = 1");
  holderAsked = true;
  auto committed = asked ? holder->Commit() : holder->Rollback();
  // The statement's thread is joined before any check can end the test.
  statement.join();
  EXPECT_TRUE(asked) << asked.error().Text();
  ASSERT_TRUE(committed) << committed.error().Text();
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(runs, 2);
  auto sum = (*pool)->Query(env_.ctx, "select sum(n) from crossed");
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum->Int(0, 0), 121);
}

// A first use that fails keeps nothing: every later Get reads the settings
// and tries again at once (no back-off); the pool of a failed migration is
// closed. A MaxConn below 1 fails every Get; a wrong password is not shown.
TEST_F(Pgsql2PoolTest, FailedFirstUseKeepsNothing) {
  auto reg = NewRegistry();
  LoopbackPort refused(false);
  auto p = params_;
  p.port = refused.port;
  Configure(env_, "d.test", p);
  for (int i = 0; i < 2; ++i) {
    env_.db->ClearOps();
    auto r = reg->Get(env_.ctx, "d.test");
    ASSERT_FALSE(r);
    EXPECT_TRUE(util::pg::IsConnectionError(r.error())) << r.error().Text();
    EXPECT_FALSE(commerr::Is(r.error(), ErrWaitingReconnect()));
    EXPECT_FALSE(env_.db->Ops().empty());  // the settings were read again
  }
  Configure(env_, "d.test", params_);
  auto ok = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(ok) << ok.error().Text();

  failMigrate_ = true;
  Configure(env_, "m.test", params_);
  auto m1 = reg->Get(env_.ctx, "m.test");
  ASSERT_FALSE(m1);
  auto made = LastMigrated();
  ASSERT_NE(made, *ok);
  EXPECT_TRUE(made->Closed());
  failMigrate_ = false;
  auto m2 = reg->Get(env_.ctx, "m.test");
  ASSERT_TRUE(m2) << m2.error().Text();
  EXPECT_NE(*m2, made);

  Configure(env_, "zero.test", params_, 0);
  for (int i = 0; i < 2; ++i) {
    auto z = reg->Get(env_.ctx, "zero.test");
    ASSERT_FALSE(z);
    EXPECT_EQ(Txt(z.error()), "mail domain zero.test: MaxConn 0 is out of range (1 to 100000)");
  }

  auto wrong = params_;
  wrong.password = "wrong p@ss:word";
  Configure(env_, "w.test", wrong);
  auto w = reg->Get(env_.ctx, "w.test");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("password authentication failed"), std::string::npos) << w.error().Text();
  EXPECT_EQ(w.error().Text().find(wrong.password), std::string::npos) << w.error().Text();
}

// A lost database: a Get whose context has ended reports that and starts no
// back-off; the next one reconnects and fails (its migration too), and the
// pool it made is closed while the first one stays open for the tasks that
// hold it. Gets then fail at once with the back-off message until it has
// passed, then try again. Once the database is back, the first pool serves
// the next Get at once, within the back-off, and a task that held it all
// along goes on with it.
TEST_F(Pgsql2PoolTest, LostConnectionReconnectsWithBackOff) {
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry(2s);
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first) << first.error().Text();
  std::shared_ptr<util::pg::Pool> held = *first;  // a task in the middle of its work
  Shut();
  std::this_thread::sleep_for(50ms);

  auto [cctx, cancel] = WithCancel(env_.ctx);
  cancel();
  auto c = reg->Get(cctx, "d.test");
  ASSERT_FALSE(c);
  EXPECT_TRUE(util::pg::IsContextEnd(c.error())) << c.error().Text();
  EXPECT_EQ(Migrations(), 1u);

  Error lost = GetUntilFailure(*reg, "d.test");
  EXPECT_FALSE(commerr::Is(lost, ErrWaitingReconnect())) << lost.Text();
  EXPECT_EQ(Migrations(), 2u);
  auto made = LastMigrated();
  EXPECT_NE(made, held);
  EXPECT_TRUE(made->Closed());
  EXPECT_FALSE(held->Closed());

  auto waiting = reg->Get(env_.ctx, "d.test");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(commerr::Is(waiting.error(), ErrWaitingReconnect())) << waiting.error().Text();
  EXPECT_EQ(Txt(waiting.error()), "previous reconnect attempt failed. waiting reconnect timeout");
  EXPECT_EQ(Migrations(), 2u);

  std::this_thread::sleep_for(2100ms);
  auto retry = reg->Get(env_.ctx, "d.test");
  ASSERT_FALSE(retry);
  EXPECT_FALSE(commerr::Is(retry.error(), ErrWaitingReconnect())) << retry.error().Text();
  EXPECT_EQ(Migrations(), 3u);
  EXPECT_TRUE(LastMigrated()->Closed());
  EXPECT_FALSE(held->Closed());

  // Back within the back-off: the first pool answers, no reconnection.
  Reopen();
  auto back = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, held);
  EXPECT_EQ(Migrations(), 3u);
  auto work = held->Query(env_.ctx, "select count(*) from mailboxes");
  EXPECT_TRUE(work) << work.error().Text();
}

// A reconnection that succeeds swaps in its new pool; a task that held the
// previous pool meanwhile finishes its work on it (it is not closed under
// it), and that pool closes when its last holder lets it go.
TEST_F(Pgsql2PoolTest, ReconnectionLeavesTheOldPoolToItsHolders) {
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry();
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first) << first.error().Text();
  std::shared_ptr<util::pg::Pool> held = *first;
  auto tx = held->Begin(env_.ctx);  // a transaction under way on the first pool
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(tx->Query("select count(*) from mailboxes"));

  // The domain now lives on another database: once the first pool's idle
  // connections are gone and it cannot make new ones, Get reconnects.
  auto other = srv_->CreateDatabase("pg2pool");
  ASSERT_TRUE(other) << other.error().Text();
  auto moved = params_;
  moved.dbname = *other;
  Configure(env_, "d.test", moved);
  ASSERT_TRUE(srv_->AdminExec("postgres", "alter database \"" + db_ + "\" connection limit 0; "
                                          "select pg_terminate_backend(pid) from pg_stat_activity "
                                          "where datname = '" + db_ + "' and state = 'idle'"));
  std::shared_ptr<util::pg::Pool> swapped;
  for (int i = 0; i < 200 && !swapped; ++i) {
    auto r = reg->Get(env_.ctx, "d.test");
    ASSERT_TRUE(r) << r.error().Text();
    if (*r != held) swapped = *r;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(swapped, nullptr) << "never reconnected";
  EXPECT_EQ(LastMigrated(), swapped);
  auto name = swapped->Query(env_.ctx, "select current_database()::text");
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(name->Text(0, 0), *other);

  // The task on the first pool goes on and commits.
  EXPECT_FALSE(held->Closed());
  auto more = tx->Query("select count(*) from mailboxes");
  EXPECT_TRUE(more) << more.error().Text();
  auto commit = tx->Commit();
  EXPECT_TRUE(commit) << commit.error().Text();
  // Its next statement on that pool too (on the connection it gave back).
  auto next = held->Query(env_.ctx, "select count(*) from mailboxes");
  EXPECT_TRUE(next) << next.error().Text();
  std::weak_ptr<util::pg::Pool> gone = held;
  *first = nullptr;
  held.reset();
  {
    std::lock_guard lk(mu_);
    migrated_.clear();
  }
  EXPECT_TRUE(gone.expired());
}

// Tasks that find the connection lost at once: one reconnects, the others
// wait for it and take the new pool.
TEST_F(Pgsql2PoolTest, ConcurrentChecksShareOneReconnection) {
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry();
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first);
  ASSERT_TRUE(srv_->AdminExec("postgres", "select pg_terminate_backend(pid) from pg_stat_activity "
                                          "where datname = '" + db_ + "'"));
  (*first)->Close();  // every ping of the first pool fails from now on
  slowMigrate_ = true;  // the reconnection lasts while the others arrive
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<std::shared_ptr<util::pg::Pool>> got;
  std::vector<std::string> errors;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      ++started;
      while (started.load() < 6) std::this_thread::yield();
      auto r = reg->Get(env_.ctx, "d.test");
      std::lock_guard lk(mu);
      if (r)
        got.push_back(*r);
      else
        errors.push_back(r.error().Text());
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(got.size(), 6u);
  for (const auto& p : got) EXPECT_EQ(p, got.front());
  EXPECT_NE(got.front(), *first);
  EXPECT_EQ(Migrations(), 2u);
}

// The first connection of a domain whose server never answers holds up
// only that domain: other domains are served meanwhile, and a second task
// for the same domain gives up when its context ends.
TEST_F(Pgsql2PoolTest, SilentDatabaseStallsOnlyItsDomain) {
  LoopbackPort silent(true);
  auto p = params_;
  p.port = silent.port;
  Configure(env_, "slow.test", p);
  Configure(env_, "ok.test", params_);
  Configure(env_, "new.test", params_);
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Get(env_.ctx, "ok.test"));

  auto [sctx, scancel] = WithCancel(env_.ctx);
  std::atomic<bool> slowDone{false};
  Status slow = Ok();
  std::thread t([&, sctx = sctx] {
    auto r = reg->Get(sctx, "slow.test");
    if (!r) slow = commerr::Fail(r.error());
    slowDone = true;
  });
  // Checks up to the join are EXPECTs: a test that ended with the thread
  // still running would abort the whole program.
  EXPECT_TRUE(silent.Accepted());  // the first connection is under way

  auto ok = reg->Get(env_.ctx, "ok.test");
  EXPECT_TRUE(ok) << ok.error().Text();
  auto fresh = reg->Get(env_.ctx, "new.test");
  EXPECT_TRUE(fresh) << fresh.error().Text();
  auto [wctx, wcancel] = WithTimeout(env_.ctx, 200ms);
  auto second = reg->Get(wctx, "slow.test");
  wcancel();
  EXPECT_FALSE(second);
  if (!second) {
    EXPECT_TRUE(commerr::Is(second.error(), ErrDeadlineExceeded())) << second.error().Text();
  }
  EXPECT_FALSE(slowDone.load());

  scancel();
  t.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(util::pg::IsContextEnd(slow.error())) << slow.error().Text();
  silent.CloseClients();
}

// The test server with TLS switched on for the test's length, over a
// self-signed certificate for localhost and 127.0.0.1 (its own CA).
class Pgsql2TlsTest : public Pgsql2PoolTest {
 protected:
  void SetUp() override {
    Pgsql2PoolTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    dir_ = srv_->Dir() + "/tls-" + std::to_string(::getpid());
    other_ = dir_ + "/other";
    std::filesystem::create_directories(other_);
    certs_ = util::netconn::testing::MakeTestCert(dir_);
    ASSERT_FALSE(certs_.cert.empty()) << "openssl could not make a certificate";
    otherCa_ = util::netconn::testing::MakeTestCert(other_).cert;
    ASSERT_FALSE(otherCa_.empty());
    // The server reads them as the user it runs as.
    struct stat st {};
    ASSERT_EQ(::stat(srv_->Dir().c_str(), &st), 0);
    for (const auto& f : {dir_, certs_.cert, certs_.key}) ASSERT_EQ(::chown(f.c_str(), st.st_uid, st.st_gid), 0) << f;
    ASSERT_EQ(::chmod(certs_.key.c_str(), 0600), 0);
    for (const auto& sql : {"alter system set ssl_cert_file = '" + certs_.cert + "'",
                            "alter system set ssl_key_file = '" + certs_.key + "'", std::string("alter system set ssl = on"),
                            std::string("select pg_reload_conf()")})
      ASSERT_TRUE(srv_->AdminExec("postgres", sql)) << sql;
    on_ = true;
    auto probe = params_;
    probe.sslmode = "require";
    for (int i = 0; i < 100 && !util::pg::Conn::Open(env_.ctx, probe); ++i) std::this_thread::sleep_for(20ms);
  }
  void TearDown() override {
    if (!on_) return;
    for (const char* sql : {"alter system reset ssl", "alter system reset ssl_cert_file", "alter system reset ssl_key_file",
                            "select pg_reload_conf()"})
      EXPECT_TRUE(srv_->AdminExec("postgres", sql)) << sql;
  }
  std::string dir_, other_, otherCa_;
  util::netconn::testing::CertFiles certs_;
  bool on_ = false;
};

// The stored TLS mode and CA file reach the connection: without a mode the
// connection takes TLS when offered; verify-full and verify-ca accept the
// server's certificate only from the CA file named, and refuse it from
// another; a mode weaker than prefer is refused before any connection.
TEST_F(Pgsql2TlsTest, StoredModeAndCaFileGovernTheConnection) {
  const auto& root = settings::SettingsRoot();
  struct Case {
    const char* domain;
    const char* host;
    std::string mode, caFile;
    const char* failure;  // in the error text; null: connects over TLS
  } cases[] = {
      {"default.test", "127.0.0.1", "", "", nullptr},
      {"require.test", "127.0.0.1", "require", "", nullptr},
      {"full.test", "127.0.0.1", "verify-full", certs_.cert, nullptr},
      {"full-name.test", "localhost", "verify-full", certs_.cert, nullptr},
      {"ca.test", "127.0.0.1", "verify-ca", certs_.cert, nullptr},
      {"full-other.test", "127.0.0.1", "verify-full", otherCa_, "certificate verify failed"},
      {"ca-other.test", "127.0.0.1", "verify-ca", otherCa_, "certificate verify failed"},
      {"disable.test", "127.0.0.1", "disable", "", "SslMode \"disable\" is not one of"},
      {"allow.test", "127.0.0.1", "allow", "", "SslMode \"allow\" is not one of"},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto p = params_;
    p.host = c.host;
    Configure(env_, c.domain, p);
    ASSERT_TRUE(env_.db->SetString(env_.ctx, Key(root, c.domain, "SslMode"), c.mode));
    ASSERT_TRUE(env_.db->SetString(env_.ctx, Key(root, c.domain, "SslRootCert"), c.caFile));
    const size_t migrations = Migrations();
    auto r = reg->Get(env_.ctx, c.domain);
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.failure), std::string::npos) << r.error().Text();
      if (c.mode == "disable" || c.mode == "allow") {
        EXPECT_EQ(Migrations(), migrations);  // never connected
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    auto ssl = (*r)->Query(env_.ctx, "select ssl from pg_stat_ssl where pid = pg_backend_pid()");
    ASSERT_TRUE(ssl) << ssl.error().Text();
    EXPECT_EQ(ssl->Text(0, 0), "t");
  }
}

// The database server stops and starts again: while it is down a Get makes
// one reconnection attempt and the next ones get the back-off message; once
// it is back, the next Get is served at once on the pool that was kept,
// well within the 5 s back-off, with nothing restarted on this side.
// Stops and restarts the shared server: keep it last in this file.
TEST_F(Pgsql2PoolTest, RestartedDatabaseIsServedAgainAtOnce) {
  using Clock = std::chrono::steady_clock;
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry(5s);
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(srv_->Stop());
  struct Restart {
    testing::pgtest::Server* s;
    ~Restart() {
      if (!s->Running()) (void)s->Start();
    }
  } restart{srv_};

  auto down = reg->Get(env_.ctx, "d.test");
  ASSERT_FALSE(down);
  EXPECT_FALSE(commerr::Is(down.error(), ErrWaitingReconnect())) << down.error().Text();
  auto attempted = Clock::now();
  auto waiting = reg->Get(env_.ctx, "d.test");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(commerr::Is(waiting.error(), ErrWaitingReconnect())) << waiting.error().Text();

  ASSERT_TRUE(srv_->Start());
  auto back = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_LT(Clock::now() - attempted, 5s) << "served only after the back-off";
  EXPECT_EQ(*back, *first);
  EXPECT_FALSE((*first)->Closed());
  auto n = (*back)->Query(env_.ctx, "select count(*) from mailboxes");
  ASSERT_TRUE(n) << n.error().Text();
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::pool
