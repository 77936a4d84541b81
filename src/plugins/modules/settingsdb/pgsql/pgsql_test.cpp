#include "plugins/modules/settingsdb/pgsql/pgsql.h"

#include <gtest/gtest.h>

#include <thread>

#include "pagekit/elements/elements.h"
#include "plugins/modules/settingsdb/contract/contract.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/pgtest/pgtest.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::settingsdb::pgsql {
namespace {

using namespace std::chrono_literals;
using testing::pgtest::Server;
using util::pg::Param;

using Form = std::map<std::string, std::string>;

Form FormFor(Server* srv, const std::string& db) {
  return {{"Host", srv->Host()},          {"Port", std::to_string(srv->Port())}, {"Db", db},
          {"User", Server::kUser},        {"Pass", Server::kPassword},         {"MaxConn", "8"}};
}

std::string Orig(const Error& e) { return commerr::UnTrace(e).Text(); }

// ---- the shared contract ----

std::string contractDb;

contract::StoreFactory PgFactory() {
  contract::StoreFactory f;
  f.name = "Pgsql";
  f.unavailable = [] {
    auto s = Server::Shared();
    return s ? std::string() : "PostgreSQL could not be started: " + s.error().Text();
  };
  f.fresh_database = [] {
    auto db = (*Server::Shared())->CreateDatabase("contract");
    if (!db) throw std::runtime_error(db.error().Text());
    contractDb = *db;
  };
  f.params = [] { return FormFor(*Server::Shared(), contractDb); };
  f.open = [f](const Context& ctx) -> std::shared_ptr<orvotypes::SettingsDbPlugin> {
    auto s = New();
    s->Init(ctx);
    auto st = s->Open(ctx, f.params());
    if (!st) throw std::runtime_error(st.error().Text());
    return s;
  };
  f.age = [](contract::ListTable t, const std::string& ip, int64_t secs) {
    auto* srv = *Server::Shared();
    auto ctx = Context::Background();
    auto c = util::pg::Conn::Open(ctx, srv->AdminParams(contractDb));
    if (!c) throw std::runtime_error(c.error().Text());
    const char* sql = t == contract::ListTable::kBanned
                          ? "update banned set banned_at = now() - make_interval(secs => $2) where ip = $1"
                          : "update failed_auth set last_attempt_at = now() - make_interval(secs => $2) where ip = $1";
    auto r = (*c)->Exec(ctx, sql, {Param(ip), Param(double(secs))});
    if (!r) throw std::runtime_error(r.error().Text());
  };
  f.drop_database = [] {
    (void)(*Server::Shared())->AdminExec("postgres", fmt::format("drop database if exists \"{}\" with (force)", contractDb));
  };
  return f;
}

using contract::SettingsStoreContract;
INSTANTIATE_TEST_SUITE_P(Pgsql, SettingsStoreContract, ::testing::Values(PgFactory()), contract::FactoryName);

// ---- PostgreSQL-specific behaviour ----

class PgsqlStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->CreateDatabase("store");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    std::tie(ctx_, cancel_) = WithCancel(orvo::testing::CtxWithValues(&cv_, true));
    store_ = New();
    ASSERT_TRUE(store_->Init(ctx_));
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (store_) (void)store_->Close(ctx_);
  }
  Status OpenStore() { return store_->Open(ctx_, FormFor(srv_, db_)); }
  Result<util::pg::Rows> Admin(const std::string& sql, const util::pg::Params& params = {}) {
    auto c = ORVO_TRY(util::pg::Conn::Open(Context::Background(), srv_->AdminParams(db_)));
    return ORVO_TRY(c->Query(Context::Background(), sql, params));
  }

  Server* srv_ = nullptr;
  std::string db_;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<pgsqlSetingsDb> store_;
};

TEST_F(PgsqlStoreTest, OpenChecksParametersInOrder) {
  Form ok = FormFor(srv_, db_);
  auto with = [&](std::initializer_list<std::pair<const char*, const char*>> changes,
                  std::initializer_list<const char*> drop = {}) {
    Form f = ok;
    for (auto& [k, v] : changes) f[k] = v;
    for (auto* k : drop) f.erase(k);
    return f;
  };
  struct Case {
    const char* name;
    Form form;
    const char* want;
  } cases[] = {
      {"no parameters", {}, "empty pgsql host"},
      {"port zero", with({{"Port", "0"}}), "invalid pgsql port"},
      {"port text", with({{"Port", "abc"}}), "invalid pgsql port"},
      {"port missing", with({}, {"Port"}), "invalid pgsql port"},
      {"db empty", with({{"Db", ""}}), "empty pgsql db name"},
      {"user empty", with({{"User", ""}}), "empty pgsql user name"},
      {"password before max conn", with({{"Pass", ""}, {"MaxConn", "0"}}), "empty pgsql password"},
      {"max conn zero", with({{"MaxConn", "0"}}), "invalid pgsql max conn number"},
      {"max conn text", with({{"MaxConn", "many"}}), "invalid pgsql max conn number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store_->Open(ctx_, c.form);
    ASSERT_FALSE(st);
    EXPECT_EQ(Orig(st.error()), c.want);
  }
  // An empty host is handed on: the failure is the client's, not a parameter message.
  auto st = store_->Open(ctx_, with({{"Host", ""}, {"Port", "1"}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::pg::IsConnectionError(st.error())) << st.error().Text();
  // No log or error line shows the password.
  auto bad = store_->Open(ctx_, with({{"Pass", "not-the-password"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("not-the-password"), std::string::npos);
}

TEST_F(PgsqlStoreTest, MigrationsReachVersion2AndDropOnlyTheOldListKeys) {
  // A database from an earlier version: settings exists with old list keys.
  ASSERT_TRUE(Admin("create table settings (name text primary key, int_value bigint[], float_value float8[], "
                    "str_value text[], bool_value boolean)"));
  ASSERT_TRUE(Admin(fmt::format("alter table settings owner to {}", Server::kUser)));
  for (auto* k : {"security|failedAuth", "security|banned", "security|failedAuth|1.2.3.4", "security|bannedList",
                  "security|clean_expired_banned_last_job_time", "SMTPListenPort"})
    ASSERT_TRUE(Admin("insert into settings(name, str_value) values ($1, '{x}')", {Param(k)}));

  ASSERT_TRUE(OpenStore());
  auto v = Admin("select version, dirty from schema_migrations");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Count(), 1);
  EXPECT_EQ(*v->Int(0, 0), 2);
  EXPECT_EQ(*v->Bool(0, 1), false);
  auto keys = Admin("select array_agg(name order by name) from settings where name not like 'node|%'");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys->TextArray(0, 0),
            (std::vector<std::string>{"SMTPListenPort", "security|clean_expired_banned_last_job_time"}));
  auto idx = Admin(
      "select count(*) from pg_indexes where indexname in ('idx_failed__last_attempt_at', 'idx_banned__banned_at')");
  EXPECT_EQ(*idx->Int(0, 0), 2);

  // A second open of the same object is "no change".
  cancel_();
  ASSERT_TRUE(store_->Close(ctx_));
  std::tie(ctx_, cancel_) = WithCancel(orvo::testing::CtxWithValues(&cv_, true));
  ASSERT_TRUE(store_->Init(ctx_));
  ASSERT_TRUE(OpenStore());
  EXPECT_EQ(*store_->GetStringList(ctx_, "SMTPListenPort"), (std::vector<std::string>{"x"}));
}

TEST_F(PgsqlStoreTest, DirtyVersionRefusesOpen) {
  ASSERT_TRUE(OpenStore());
  ASSERT_TRUE(store_->Close(ctx_));
  ASSERT_TRUE(Admin("update schema_migrations set dirty = true"));
  auto st = OpenStore();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("database version 2 is dirty"), std::string::npos) << st.error().Text();
  EXPECT_EQ(store_->CurrentPool(), nullptr);
}

TEST_F(PgsqlStoreTest, EndedContextFailsFirstWithItsError) {
  ASSERT_TRUE(OpenStore());
  ASSERT_TRUE(store_->SetInt(ctx_, "k", 5));
  auto [c, cancel] = WithCancel(ctx_);
  cancel();
  auto i = store_->GetInt(c, "k");
  ASSERT_FALSE(i);
  EXPECT_TRUE(commerr::Is(i.error(), ErrCanceled()));
  auto w = store_->SetString(c, "k", "x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(commerr::Is(w.error(), ErrCanceled()));
  EXPECT_FALSE(store_->IntListContains(c, "k", 5));
  auto [d, dcancel] = WithTimeout(ctx_, 0ms);
  auto h = store_->Has(d, "k");
  dcancel();
  ASSERT_FALSE(h);
  EXPECT_TRUE(commerr::Is(h.error(), ErrDeadlineExceeded()));
  // Nothing was written.
  EXPECT_EQ(*store_->GetString(ctx_, "k"), "");
  EXPECT_TRUE(store_->IntListContains(ctx_, "k", 5));
}

TEST_F(PgsqlStoreTest, ConfigAndFormNeverShowThePassword) {
  ASSERT_TRUE(OpenStore());
  auto cfg = store_->Do(ctx_, "get_config", {{"ignored", std::string("x")}});
  ASSERT_TRUE(cfg);
  auto* j = std::any_cast<nlohmann::json>(&*cfg);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(*j, (nlohmann::json{{"Host", srv_->Host()},
                                {"Port", srv_->Port()},
                                {"Db", db_},
                                {"User", Server::kUser},
                                {"Pass", ""},
                                {"MaxConn", 8}}));
  auto rows = store_->GetSettings(ctx_, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[4], (nlohmann::json{2, "Pass", "Пароль", ""}));
  EXPECT_EQ((*rows)[1], (nlohmann::json{3, "Port", "Порт сервера", srv_->Port()}));
  EXPECT_EQ((*rows)[5], (nlohmann::json{6, "MaxConn", "Максимальное количество одновременных подключений", 8, 1}));
  // The store still has it: operations work.
  EXPECT_TRUE(store_->SetBool(ctx_, "b", true));

  for (auto* name : {"GET_CONFIG", "nope", ""}) {
    auto r = store_->Do(ctx_, name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound()));
  }

  auto block = store_->Do(ctx_, "get_check_block", {});
  ASSERT_TRUE(block);
  auto* els = std::any_cast<pagekit::elements::Els>(&*block);
  ASSERT_NE(els, nullptr);
  ASSERT_EQ(els->size(), 1u);
  std::string html = pagekit::elements::Render((*els)[0]);
  EXPECT_EQ(html.find("<tr"), html.find_first_not_of(" \n"));
  EXPECT_NE(html.find("Проверить подключение"), std::string::npos);
  EXPECT_NE(html.find("btn btn-outline-success btn-block"), std::string::npos);
  EXPECT_NE(html.find("settingsdb_check"), std::string::npos);
}

TEST_F(PgsqlStoreTest, CheckTriesTheFormWithoutLeavingATable) {
  auto args = [&](Form f) {
    orvotypes::DoArgs a;
    for (auto& [k, v] : f) a[k] = v;
    return a;
  };
  auto tables = [&]() { return *Admin("select count(*) from pg_tables where tablename = 'foo_bar'")->Int(0, 0); };
  Form good = FormFor(srv_, db_);

  // Wrong password: the server's login error, without the password in it.
  Form wrong = good;
  wrong["Pass"] = "wrong pass";
  auto w = store_->Do(ctx_, "check", args(wrong));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("password authentication failed"), std::string::npos) << w.error().Text();
  EXPECT_EQ(w.error().Text().find("wrong pass"), std::string::npos);

  // A port that is not a number goes to the client as port 0: its error, no parameter message.
  Form badPort = good;
  badPort["Port"] = "x";
  auto bp = store_->Do(ctx_, "check", args(badPort));
  ASSERT_FALSE(bp);
  EXPECT_EQ(bp.error().Text().find("invalid pgsql port"), std::string::npos);

  // Success works on a store that is not open, and leaves nothing behind.
  ASSERT_TRUE(store_->Do(ctx_, "check", args(good)));
  EXPECT_EQ(tables(), 0);

  // An existing foo_bar makes the check fail and stays as it was.
  ASSERT_TRUE(srv_->AdminExec(db_, fmt::format("create table foo_bar(v int); insert into foo_bar values (7); "
                                              "alter table foo_bar owner to {}",
                                              Server::kUser)));
  auto ex = store_->Do(ctx_, "check", args(good));
  ASSERT_FALSE(ex);
  EXPECT_EQ(util::pg::SqlState(ex.error()), "42P07");
  EXPECT_EQ(*Admin("select v from foo_bar")->Int(0, 0), 7);
  ASSERT_TRUE(Admin("drop table foo_bar"));

  // The edit form comes without the password: for the opened database the
  // stored one is used.
  ASSERT_TRUE(OpenStore());
  Form blank = good;
  blank["Pass"] = "";
  EXPECT_TRUE(store_->Do(ctx_, "check", args(blank)));
  blank["Db"] = "postgres";
  EXPECT_FALSE(store_->Do(ctx_, "check", args(blank)));
}

TEST_F(PgsqlStoreTest, KeepAliveRecordsTheNodeAndCloseEndsIt) {
  ASSERT_TRUE(OpenStore());
  std::string key = "node|lastSeen|" + cv_->NodeID;
  int64_t seen = 0;
  for (int i = 0; i < 100 && seen == 0; ++i) {
    seen = *store_->GetInt(ctx_, key);
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(double(seen), double(now), 5);

  cancel_();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(store_->Close(ctx_));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(store_->CurrentPool(), nullptr);

  // Open, Close, Open again on the same object, Init every run: a new
  // keep-alive task writes the key again.
  ASSERT_TRUE(Admin("delete from settings where name like 'node|%'"));
  std::tie(ctx_, cancel_) = WithCancel(orvo::testing::CtxWithValues(&cv_, true));
  ASSERT_TRUE(store_->Init(ctx_));
  ASSERT_TRUE(OpenStore());
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    again = *store_->Has(ctx_, key);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// A reconnection does not close the pool that tasks still hold, and swaps
// in a new one only once it answered.
TEST_F(PgsqlStoreTest, ReconnectionLeavesTheHeldPoolToItsHolders) {
  ASSERT_TRUE(OpenStore());
  for (int i = 0; i < 250 && !*store_->Has(ctx_, "node|lastSeen|" + cv_->NodeID); ++i)
    std::this_thread::sleep_for(20ms);  // the keep-alive task's first write is done
  auto held = store_->GetBanList(ctx_);  // a task's hold on the current pool
  auto before = store_->CurrentPool();
  auto allow = [&](bool on) {
    return srv_->AdminExec("postgres", fmt::format("alter database \"{}\" allow_connections {}", db_, on));
  };
  // The database takes no new connections and has lost its old ones.
  ASSERT_TRUE(allow(false));
  struct Allow {
    std::function<Status(bool)> f;
    ~Allow() { (void)f(true); }
  } restore{allow};
  ASSERT_TRUE(srv_->AdminExec(
      "postgres", fmt::format("select pg_terminate_backend(pid, 5000) from pg_stat_activity where datname = '{}'", db_)));

  auto failed = store_->SetInt(ctx_, "k", 1);  // its check fails, and so does the reconnection
  ASSERT_FALSE(failed);
  EXPECT_EQ(store_->CurrentPool(), before);

  ASSERT_TRUE(allow(true));
  auto st = held->BanOrUpdateBanTime(ctx_, "192.0.2.7");
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(*held->IsBanned(ctx_, "192.0.2.7"));
}

// Stops and restarts the shared server: keep it last in this file.
TEST_F(PgsqlStoreTest, ReconnectsAfterRestartWithFiveSecondBackOff) {
  ASSERT_TRUE(OpenStore());
  ASSERT_TRUE(store_->SetInt(ctx_, "k", 42));
  // The keep-alive task writes once at the start and then every 180 s: let
  // that first write land before the server stops, or a late one (a loaded
  // machine) makes the first reconnection attempt in the test's place.
  const std::string seenKey = "node|lastSeen|" + cv_->NodeID;
  for (int i = 0; i < 500 && store_->GetInt(ctx_, seenKey).value_or(0) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(store_->GetInt(ctx_, seenKey).value_or(0), 0) << "the keep-alive task never wrote";
  auto before = store_->CurrentPool();
  const std::string waiting = "previous reconnect attempt failed. waiting reconnect timeout";

  ASSERT_TRUE(srv_->Stop());
  struct Restart {
    Server* s;
    ~Restart() { (void)s->Start(); }
  } restart{srv_};

  // The first operation tries a reconnection, which fails. The pause starts
  // when that attempt ends, so between the clock read before the call and
  // the one after it.
  using Clock = std::chrono::steady_clock;
  auto attemptBegan = Clock::now();
  auto first = store_->GetInt(ctx_, "k");
  auto attemptEnded = Clock::now();
  ASSERT_FALSE(first);
  EXPECT_NE(Orig(first.error()), waiting);
  // The new pool never answered: the current one stays in place.
  EXPECT_EQ(store_->CurrentPool(), before);
  // Within 5 s: no new attempt. A call that a slow machine starts later than
  // that may attempt again; then the pause starts anew and the step repeats.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5) << "never called within 5 s of the last attempt";
    auto callBegan = Clock::now();
    auto second = store_->SetInt(ctx_, "k", 1);
    auto callEnded = Clock::now();
    ASSERT_FALSE(second);
    if (Orig(second.error()) == waiting) {
      EXPECT_FALSE(store_->StrListContains(ctx_, "k", "x"));
      break;
    }
    ASSERT_GE(callEnded - attemptBegan, 5s) << "a new attempt within 5 s: " << Orig(second.error());
    attemptBegan = callBegan;
    attemptEnded = callEnded;
  }
  // After 5 s: one more attempt.
  std::this_thread::sleep_until(attemptEnded + 5200ms);
  auto third = store_->GetInt(ctx_, "k");
  ASSERT_FALSE(third);
  EXPECT_NE(Orig(third.error()), waiting);

  // Back up: the next operation gets through, the data is there.
  ASSERT_TRUE(srv_->Start());
  auto back = store_->GetInt(ctx_, "k");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, 42);
  EXPECT_TRUE(store_->SetInt(ctx_, "k", 43));
}

}  // namespace
}  // namespace orvo::plugins::modules::settingsdb::pgsql
