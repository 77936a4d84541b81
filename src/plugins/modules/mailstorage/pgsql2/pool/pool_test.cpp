#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/pgtest/pgtest.h"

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
  const Case cases[] = {{40, 4, true}, {25, 2, true}, {19, 1, true}, {15, 1, true},
                        {5, 1, true},  {1, 1, true},  {0, 1, false}, {-3, 1, false}};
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
  EXPECT_EQ(reads, (std::vector<std::string>{"User", "Pass", "Host", "Port", "MboxesDb", "MaxConn"}));
  env.db->FailRead(Key(root, "d.org", "Host"));
  env.db->ClearOps();
  EXPECT_FALSE(ConnParams(env.ctx, root, "d.org"));
  EXPECT_FALSE(ConnStr(env.ctx, root, "d.org"));
  EXPECT_EQ(env.db->Ops().back().key, Key(root, "d.org", "Host"));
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
// "/"), migrates once and hands out the same pool, pinged on every Get; a
// database whose default turns standard_conforming_strings off still gets
// it on. Letter case makes another domain; a new registry closes nothing
// of another, and a registry's end closes its pools.
TEST_F(Pgsql2PoolTest, FirstUseConnectsMigratesAndPingsEveryGet) {
  ASSERT_TRUE(srv_->AdminExec("postgres", "alter database \"" + db_ + "\" set standard_conforming_strings = off"));
  Configure(env_, "d.test", params_, 25);
  Configure(env_, "D.test", params_);
  auto reg = NewRegistry();
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Migrations(), 1u);
  EXPECT_TRUE((*first)->Query(env_.ctx, "select count(*) from mailboxes"));  // the general schema
  EXPECT_EQ((*first)->Config().max_conns, 25);
  EXPECT_EQ((*first)->Config().min_conns, 2);
  auto scs = (*first)->Query(env_.ctx, "show standard_conforming_strings");
  ASSERT_TRUE(scs) << scs.error().Text();
  EXPECT_EQ(scs->Text(0, 0), "on");
  auto lit = (*first)->Query(env_.ctx, "select length('a\\b')");
  ASSERT_TRUE(lit) << lit.error().Text();
  EXPECT_EQ(*lit->Int(0, 0), 3);

  std::atomic<int> pings{0};
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
      if (sql.empty()) ++pings;
    });
    for (int i = 0; i < 3; ++i) {
      auto again = reg->Get(env_.ctx, "d.test");
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *first);
    }
  }
  EXPECT_EQ(pings.load(), 3);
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
// back-off; the next one reconnects and fails (its migration too), after
// which Gets fail at once with the back-off message until it has passed,
// then try again. Once the database is back, the pool that the failed
// reconnection made is used, and the first pool stays closed.
TEST_F(Pgsql2PoolTest, LostConnectionReconnectsWithBackOff) {
  Configure(env_, "d.test", params_);
  auto reg = NewRegistry(2s);
  auto first = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(first) << first.error().Text();
  Shut();
  std::this_thread::sleep_for(50ms);

  auto [cctx, cancel] = WithCancel(env_.ctx);
  cancel();
  auto c = reg->Get(cctx, "d.test");
  ASSERT_FALSE(c);
  EXPECT_TRUE(util::pg::IsContextEnd(c.error())) << c.error().Text();
  EXPECT_FALSE((*first)->Closed());
  EXPECT_EQ(Migrations(), 1u);

  Error lost = GetUntilFailure(*reg, "d.test");
  EXPECT_FALSE(commerr::Is(lost, ErrWaitingReconnect())) << lost.Text();
  EXPECT_TRUE((*first)->Closed());
  EXPECT_EQ(Migrations(), 2u);
  auto made = LastMigrated();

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
  made = LastMigrated();
  EXPECT_FALSE(made->Closed());

  // Back within the back-off: the ping of the kept pool succeeds.
  Reopen();
  auto back = reg->Get(env_.ctx, "d.test");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, made);
  EXPECT_EQ(Migrations(), 3u);
  EXPECT_TRUE((*first)->Closed());
  EXPECT_TRUE((*back)->Query(env_.ctx, "select 1"));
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
  ASSERT_TRUE(silent.Accepted());  // the first connection is under way

  auto ok = reg->Get(env_.ctx, "ok.test");
  EXPECT_TRUE(ok) << ok.error().Text();
  auto fresh = reg->Get(env_.ctx, "new.test");
  EXPECT_TRUE(fresh) << fresh.error().Text();
  auto [wctx, wcancel] = WithTimeout(env_.ctx, 200ms);
  auto second = reg->Get(wctx, "slow.test");
  wcancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(commerr::Is(second.error(), ErrDeadlineExceeded())) << second.error().Text();
  EXPECT_FALSE(slowDone.load());

  scancel();
  t.join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(util::pg::IsContextEnd(slow.error())) << slow.error().Text();
  silent.CloseClients();
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::pool
