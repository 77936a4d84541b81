/*
 * Runs the CockroachDB settings store against the test PostgreSQL and an optional real cluster,
 * and checks both its results and the statements it sends. A Target holds how a database is
 * created, reached and dropped; FactoryFor turns it into a factory for the shared contract suite,
 * while the CockroachStoreTest fixture uses it directly. The fixture gives each test its own
 * database, and a test calls OpenStore before it works on the store's tables. Recorder captures
 * what the test's thread sends, for comparing exact SQL or for counting the runs of a write that
 * InjectFailures makes fail.
 */
#include "plugins/modules/settingsdb/cockroach/plugin.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "pagekit/elements/elements.h"
#include "plugins/modules/settingsdb/cockroach/funcs.h"
#include "plugins/modules/settingsdb/contract/contract.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/pgtest/pgtest.h"
#include "testing/testctx.h"
#include <fmt/ranges.h>

namespace orvo::plugins::modules::settingsdb::cockroach {
namespace {

using namespace std::chrono_literals;
using testing::pgtest::Server;
using util::pg::Param;
using Form = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

constexpr const char* kClusterVar = "ORVO_TEST_COCKROACH_URL";

// Strips the trace from the error, so that a test can compare the bare message exactly.
std::string Orig(const Error& e) { return commerr::UnTrace(e).Text(); }

// ---- where the tests run: the test PostgreSQL as a stand-in, or a real
// cluster named by ORVO_TEST_COCKROACH_URL (its user must be allowed to
// create databases; the URL must carry a password) ----

struct Target {
  std::string name;
  // Decides whether a missing target may be skipped, and whether a test may lean on PostgreSQL
  // means such as the lock waits in pg_stat_activity.
  bool standIn = true;
  // Why it cannot be used here, or empty.
  std::function<std::string()> unavailable;
  // Makes an empty database and returns its name, which is then the argument of the three
  // functions below.
  std::function<Result<std::string>()> createDb;
  std::function<util::pg::ConnParams(const std::string& db)> params;       // the store's role
  std::function<util::pg::ConnParams(const std::string& db)> adminParams;  // set-up statements
  std::function<void(const std::string& db)> dropDb;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing test would show its
// parameter as raw bytes instead of the name.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

Target StandIn() {
  Target t;
  t.name = "StandIn";
  // The lambdas below dereference the shared server without a check, so they may run only after
  // this one has returned an empty string.
  t.unavailable = [] {
    auto s = Server::Shared();
    return s ? std::string() : "PostgreSQL could not be started: " + s.error().Text();
  };
  t.createDb = [] { return (*Server::Shared())->CreateDatabase("crdb"); };
  t.params = [](const std::string& db) { return (*Server::Shared())->Params(db); };
  t.adminParams = [](const std::string& db) { return (*Server::Shared())->AdminParams(db); };
  // Works from the postgres database, because PostgreSQL refuses to drop the one a session is
  // connected to. The force option ends connections that are still open, which would otherwise
  // make the drop fail.
  t.dropDb = [](const std::string& db) {
    (void)(*Server::Shared())->AdminExec("postgres", fmt::format("drop database if exists \"{}\" with (force)", db));
  };
  return t;
}

// An unset variable comes back as an empty optional and becomes an error here, so that it reaches
// unavailable() as a reason just like a failure to read the URL.
Result<util::pg::ConnParams> ClusterParams() {
  auto p = ORVO_TRY(testing::pgtest::ParamsFromEnvUrl(kClusterVar));
  if (!p) return commerr::Fail(fmt::format("{} is not set", kClusterVar));
  return *p;
}

Target Cluster() {
  Target t;
  t.name = "Cluster";
  t.standIn = false;
  t.unavailable = [] {
    auto p = ClusterParams();
    return p ? std::string() : p.error().Text();
  };
  t.createDb = []() -> Result<std::string> {
    // Static, so that it counts on across tests, while the process id keeps parallel test
    // processes apart: process 4711 makes orvo_crs_4711_0, then orvo_crs_4711_1.
    static std::atomic<int> seq{0};
    auto p = ORVO_TRY(ClusterParams());
    std::string db = fmt::format("orvo_crs_{}_{}", ::getpid(), seq++);
    // Connects to the database the URL names, since the new one does not exist until the next
    // statement has run.
    auto c = ORVO_TRY(util::pg::Conn::Open(Context::Background(), p));
    ORVO_TRY(c->ExecScript(Context::Background(), fmt::format("create database {}", db)));
    return db;
  };
  // Only the database name changes; host, user and password stay those of the URL. The unchecked
  // dereference relies on unavailable() having returned an empty string before.
  t.params = [](const std::string& db) {
    auto p = *ClusterParams();
    p.dbname = db;
    return p;
  };
  // The cluster has a single role, so set-up statements run as the same user as the store.
  t.adminParams = t.params;
  t.dropDb = [](const std::string& db) {
    auto p = ClusterParams();
    if (!p) return;
    // The parameters still name the URL's own database here, so the session is not connected to
    // the one it drops. A failed connection just leaves the database behind.
    if (auto c = util::pg::Conn::Open(Context::Background(), *p))
      (void)(*c)->ExecScript(Context::Background(), fmt::format("drop database if exists {} cascade", db));
  };
  return t;
}

// The values are text, as Open takes them. IdentityFormAndActions expects the port and the MaxConn
// of 8 given here to come back from get_config as numbers.
Form FormFor(const util::pg::ConnParams& p) {
  return {{"Host", p.host}, {"Port", std::to_string(p.port)}, {"Db", p.dbname},
          {"User", p.user}, {"Pass", p.password},              {"MaxConn", "8"}};
}

// Opens a connection of its own for each call, so no session state, such as an open transaction,
// carries over from one call to the next.
Status AdminExec(const Target& t, const std::string& db, const std::string& sql) {
  auto c = ORVO_TRY(util::pg::Conn::Open(Context::Background(), t.adminParams(db)));
  ORVO_TRY(c->ExecScript(Context::Background(), sql));
  return Ok();
}

// ---- the shared contract on both targets ----

contract::StoreFactory FactoryFor(const Target& t) {
  // Shared by the lambdas below: fresh_database writes the name, and params, age and drop_database
  // read it. Copies of the factory share it too, so fresh_database has to run before the others
  // are of use.
  auto db = std::make_shared<std::string>();
  contract::StoreFactory f;
  f.name = t.name;
  f.optional = !t.standIn;
  f.unavailable = t.unavailable;
  f.fresh_database = [t, db] {
    auto r = t.createDb();
    // The callback returns nothing, so a failure can only leave it as an exception. The same goes
    // for open and age.
    if (!r) throw std::runtime_error(r.error().Text());
    *db = *r;
  };
  f.params = [t, db] { return FormFor(t.params(*db)); };
  // Copies f as it stands at this point, so params must be assigned above. Assigned later, the
  // copy would hold an empty function and the call would throw.
  f.open = [f](const Context& ctx) -> std::shared_ptr<orvotypes::SettingsDbPlugin> {
    auto s = New();
    s->Init(ctx);
    auto st = s->Open(ctx, f.params());
    if (!st) throw std::runtime_error(st.error().Text());
    return s;
  };
  // Moves a row's time into the past by the server's clock, so that expiry can be tested without
  // waiting: 3600 makes a ban an hour old. The cast to float8 fixes the type of the parameter,
  // which the multiplication with an interval needs.
  f.age = [t, db](contract::ListTable table, const std::string& ip, int64_t secs) {
    const char* sql = table == contract::ListTable::kBanned
                          ? "update banned set banned_at = now() - $2::float8 * interval '1 second' where ip = $1"
                          : "update failed_auth set last_attempt_at = now() - $2::float8 * interval '1 second' "
                            "where ip = $1";
    auto c = util::pg::Conn::Open(Context::Background(), t.adminParams(*db));
    if (!c) throw std::runtime_error(c.error().Text());
    auto r = (*c)->Exec(Context::Background(), sql, {Param(ip), Param(double(secs))});
    if (!r) throw std::runtime_error(r.error().Text());
  };
  f.drop_database = [t, db] { t.dropDb(*db); };
  return f;
}

using contract::SettingsStoreContract;
// Builds the factories when the tests are registered, before it is known whether a target can be
// reached. That is why availability is a function and not a value computed here.
INSTANTIATE_TEST_SUITE_P(Cockroach, SettingsStoreContract,
                         ::testing::Values(FactoryFor(StandIn()), FactoryFor(Cluster())), contract::FactoryName);

// ---- this member's own behaviour, on both targets ----

// A statement as sent, its values as text ("NULL" for a null).
struct Sent {
  std::string sql;
  Strings params;
  // Lets whole sequences be compared with one EXPECT_EQ, which checks text, values, count and
  // order together.
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "\n  " << s.sql << " |";
  for (auto& p : s.params) *os << " " << p;
}

// Records what the calling thread sends (not the keep-alive task, not pings).
class Recorder {
 public:
  Recorder()
      : obs_([this](std::string_view sql, const util::pg::Params& params) {
          // The observer sees statements from other threads as well. Without the filter the
          // store's background task would add entries at moments a test cannot foresee.
          if (sql.empty() || std::this_thread::get_id() != thread_) return;
          Sent s{std::string(sql), {}};
          for (auto& p : params) s.params.push_back(p.value ? *p.value : "NULL");
          std::lock_guard lk(mu_);
          sent_.push_back(std::move(s));
        }) {}
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    // Leaves the list empty, so that a second call returns only what was sent since the first.
    return std::exchange(sent_, {});
  }

 private:
  // Fixed at construction, so the recorder must be created on the thread that will run the
  // observed operation.
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::vector<Sent> sent_;
  // Must stay the last member. Members are built in order and destroyed in reverse, so the
  // callback is registered once the thread id, mutex and list exist, and is gone before they are.
  util::pg::ObserveStatements obs_;
};

// Each test gets a new database and an initialized but unopened store. Opening is left to the
// test, because some check the failures of Open or record what it sends.
class CockroachStoreTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    const Target& t = GetParam();
    if (std::string why = t.unavailable(); !why.empty()) {
      if (!t.standIn) GTEST_SKIP() << t.name << " unavailable: " << why;
      ORVO_SKIP_OR_FAIL(t.name << " unavailable: " << why);
    }
    auto db = t.createDb();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    // Fills cv_ as well, which OpenStore needs for the node id and to publish the store. The
    // cancel function lets TearDown end work that is bound to this context.
    std::tie(ctx_, cancel_) = WithCancel(orvo::testing::CtxWithValues(&cv_, true));
    store_ = New();
    ASSERT_TRUE(store_->Init(ctx_));
  }
  // GoogleTest calls this even if SetUp skipped or failed halfway, hence the checks for members
  // that were never set. The database goes last, after the store has been closed.
  void TearDown() override {
    // Drops the reference OpenStore put into the context values, so that they no longer keep the
    // store alive.
    if (cv_) cv_->Settings.reset();
    if (cancel_) cancel_();
    if (store_) (void)store_->Close(ctx_);
    if (!db_.empty()) GetParam().dropDb(db_);
  }
  // Opens the store and waits for its first keep-alive write, so that no
  // write of that task falls into a test's observation.
  void OpenStore() {
    auto st = store_->Open(ctx_, FormFor(GetParam().params(db_)));
    ASSERT_TRUE(st) << st.error().Text();
    cv_->Settings = store_;
    std::string key = "node|lastSeen|" + cv_->NodeID;
    // Polls for at most 250 times 20 ms, which is 5 seconds. The check after the loop turns a key
    // that never came into a failure.
    for (int i = 0; i < 250 && !*store_->Has(ctx_, key); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(*store_->Has(ctx_, key));
  }
  Status Admin(const std::string& sql) { return AdminExec(GetParam(), db_, sql); }
  Result<util::pg::Rows> AdminQuery(const std::string& sql, const util::pg::Params& params = {}) {
    auto c = ORVO_TRY(util::pg::Conn::Open(Context::Background(), GetParam().adminParams(db_)));
    return ORVO_TRY(c->Query(Context::Background(), sql, params));
  }
  // Gives tests the pool for calling the free functions of the store directly. It is valid only
  // between Open and Close, as the pointer is not checked.
  Pool& pool() { return *store_->CurrentPool(); }

  // Makes the first `n` write statements on the store's tables fail with
  // SQLSTATE `code`. The count lives in a sequence: rollbacks keep it.
  Status InjectFailures(int n, const std::string& code) {
    // With n = 2 the first two firings draw 1 and 2 and raise the error, and the third draws 3 and
    // passes. Recreating the sequence starts the count anew on each call. As security definer the
    // function runs with its creator's rights, so the store's role needs none on the sequence.
    std::string sql = fmt::format(R"(
      drop sequence if exists inject_seq;
      create sequence inject_seq;
      create or replace function inject_failure() returns trigger language plpgsql security definer as $$
      begin
        if nextval('inject_seq') <= {} then
          raise exception 'injected failure' using errcode = '{}';
        end if;
        return null;
      end $$;)",
                                  n, code);
    // The three tables share one sequence, so n counts failures over all of them together. A
    // statement trigger also fires when no row matches, so even a delete without effect can be
    // made to fail.
    for (auto* t : {"settings", "banned", "failed_auth"})
      sql += fmt::format(
          "drop trigger if exists inject on {0}; create trigger inject before insert or update or delete on {0} "
          "for each statement execute function inject_failure();",
          t);
    return Admin(sql);
  }
  // Leaves the function and the sequence in place; they do nothing without the triggers, and the
  // next InjectFailures replaces them.
  Status StopInjecting() {
    return Admin("drop trigger if exists inject on settings; drop trigger if exists inject on banned; "
                 "drop trigger if exists inject on failed_auth;");
  }
  // A missing row reads as 0, so that a removed counter and one that never existed look the same
  // to the tests.
  Result<int64_t> Attempts(const std::string& ip) {
    auto rows = ORVO_TRY(AdminQuery("select attempts from failed_auth where ip = $1", {Param(ip)}));
    if (rows.Count() == 0) return int64_t(0);
    return ORVO_TRY(rows.Int(0, 0));
  }

  std::string db_;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  // Of the concrete type, because the tests need CurrentPool, which they reach through this class.
  std::shared_ptr<cockroachSetingsDb> store_;
};

// The function supplies the last part of the test name, so target names must hold only characters
// GoogleTest allows there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Targets, CockroachStoreTest, ::testing::Values(StandIn(), Cluster()),
                         [](const ::testing::TestParamInfo<Target>& i) { return i.param.name; });

TEST_P(CockroachStoreTest, IdentityFormAndActions) {
  auto ctx = ctx_;
  EXPECT_EQ(*store_->GetName(ctx), "cockroachSettingsDB");
  EXPECT_EQ(*store_->GetDesc(ctx), "CockroachDB settings database");
  EXPECT_EQ(*store_->GetVersion(ctx), "vx-1.1.0");
  EXPECT_EQ(*store_->GetPType(ctx), 4);
  EXPECT_TRUE(store_->IsShared(ctx));
  EXPECT_FALSE(store_->WebExists(ctx));
  // Compared as JSON, so the order of the fields and the type of each default count: a port given
  // as the text "26257" would not match.
  EXPECT_EQ(nlohmann::json(*store_->GetEmptySettings(ctx)),
            nlohmann::json::parse(R"([[1,"Host","Адрес сервера","localhost"],[3,"Port","Порт сервера",26257],)"
                                  R"([1,"Db","Имя базы данных","orvo_settings"],)"
                                  R"([1,"User","Имя пользователя","postgres"],[2,"Pass","Пароль",""],)"
                                  R"([6,"MaxConn","Максимальное количество одновременных подключений",40,1]])"));
  struct Case {
    const char* name;
    Form form;
    const char* want;
  } cases[] = {
      {"no parameters", {}, "empty pgsql host"},
      {"empty password", [&] {
         auto f = FormFor(GetParam().params(db_));
         f["Pass"] = "";
         return f;
       }(), "empty pgsql password"},
  };
  for (auto& c : cases) {
    // A refused Open must leave the store usable, as OpenStore opens the same object afterwards.
    auto st = store_->Open(ctx, c.form);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(Orig(st.error()), c.want) << c.name;
  }

  OpenStore();
  // Keyword parameters, TLS when the server offers it.
  EXPECT_EQ(store_->CurrentPool()->ConnSettings().sslmode, "prefer");
  auto cfg = store_->Do(ctx, "get_config", {});
  ASSERT_TRUE(cfg);
  auto want = FormFor(GetParam().params(db_));
  // The password is blanked in the answer although the store was opened with one. Host, database
  // and user come back as given.
  EXPECT_EQ(std::any_cast<nlohmann::json>(*cfg),
            (nlohmann::json{{"Host", want["Host"]}, {"Port", std::stoll(want["Port"])}, {"Db", db_},
                            {"User", want["User"]}, {"Pass", ""}, {"MaxConn", 8}}));
  auto block = store_->Do(ctx, "get_check_block", {});
  ASSERT_TRUE(block);
  // The pointer form of any_cast yields null for a wrong type, which the next check reports, where
  // the value form would throw.
  auto* els = std::any_cast<pagekit::elements::Els>(&*block);
  ASSERT_NE(els, nullptr);
  ASSERT_EQ(els->size(), 1u);
  EXPECT_NE(pagekit::elements::Render((*els)[0]).find("Проверить подключение"), std::string::npos);
  orvotypes::DoArgs args;
  for (auto& [k, v] : want) args[k] = v;
  auto check = store_->Do(ctx, "check", args);
  EXPECT_TRUE(check) << (check ? "" : check.error().Text());
  // The upper-case name shows that action names are matched by case: get_config worked above,
  // GET_CONFIG is unknown.
  for (auto* name : {"GET_CONFIG", "nope"}) {
    auto r = store_->Do(ctx, name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound()));
  }
}

TEST_P(CockroachStoreTest, MigratesWithALockRowAndWithoutAdvisoryLocks) {
  // Must exist before OpenStore, because the migrations run inside Open on this thread and would
  // otherwise go unrecorded.
  Recorder rec;
  OpenStore();
  bool advisory = false, lockRow = false;
  for (auto& s : rec.Take()) {
    advisory |= s.sql.find("advisory") != std::string::npos;
    lockRow |= s.sql.find("insert into schema_lock") != std::string::npos;
  }
  EXPECT_FALSE(advisory);
  EXPECT_TRUE(lockRow);
  auto v = AdminQuery("select version, dirty from schema_migrations");
  ASSERT_TRUE(v) << v.error().Text();
  // Version 2 means that both migration files were applied.
  EXPECT_EQ(*v->Int(0, 0), 2);
  EXPECT_FALSE(*v->Bool(0, 1));
  auto locks = AdminQuery("select count(*) from schema_lock");
  ASSERT_TRUE(locks);
  EXPECT_EQ(*locks->Int(0, 0), 0);  // released after the run
  auto idx = AdminQuery(
      "select count(*) from pg_indexes where indexname in ('idx_failed__last_attempt_at', 'idx_banned__banned_at')");
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx->Int(0, 0), 2);

  // Partly migrated (version 1, keys of the former lists): the second file
  // runs and drops only those keys.
  ASSERT_TRUE(store_->Close(ctx_));
  // Takes the schema back to the state after the first file. The two tables must go along with the
  // version, since the second file is to create them again.
  ASSERT_TRUE(Admin("drop table banned; drop table failed_auth; update schema_migrations set version = 1; "
                    "insert into settings (name, str_value) values ('security|banned', '{x}'), "
                    "('security|failedAuth|1.2.3.4', '{x}'), ('security|clean_expired_banned_last_job_time', '{x}')"));
  ASSERT_TRUE(store_->Open(ctx_, FormFor(GetParam().params(db_))));
  EXPECT_EQ(*AdminQuery("select version from schema_migrations")->Int(0, 0), 2);
  EXPECT_EQ(*store_->GetStringList(ctx_, "security|banned"), Strings{});
  EXPECT_EQ(*store_->GetStringList(ctx_, "security|failedAuth|1.2.3.4"), Strings{});
  // This key looks like the dropped ones but is still in use for the cleanup time, so the
  // migration has to keep it.
  EXPECT_EQ(*store_->GetStringList(ctx_, "security|clean_expired_banned_last_job_time"), Strings{"x"});
  // Succeeds only if the second file has created the banned table again.
  EXPECT_TRUE(store_->GetBanList(ctx_)->BanOrUpdateBanTime(ctx_, "10.9.9.9"));

  // Up to date: the next open applies nothing; a dirty version is refused.
  ASSERT_TRUE(store_->SetString(ctx_, "kept", "yes"));
  ASSERT_TRUE(store_->Close(ctx_));
  ASSERT_TRUE(store_->Open(ctx_, FormFor(GetParam().params(db_))));
  EXPECT_EQ(*store_->GetString(ctx_, "kept"), "yes");
  ASSERT_TRUE(store_->Close(ctx_));
  // Stands for a migration that broke off halfway. The version is still current, so the refusal
  // below can come only from the flag.
  ASSERT_TRUE(Admin("update schema_migrations set dirty = true"));
  auto st = store_->Open(ctx_, FormFor(GetParam().params(db_)));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("is dirty"), std::string::npos) << st.error().Text();
}

// One operation and the statements it sends. A write runs in the frame of
// the retry protocol; "*" stands for a value that is not known in advance.
struct StmtCase {
  const char* name;
  std::function<void(orvotypes::SettingsDbPlugin&, const Context&)> op;
  // For a read the flag is false and the statement is expected as it is; for a write Expand puts
  // the transaction frame around it.
  std::vector<std::pair<bool, Sent>> steps;  // (write, statement)
};

// Each write becomes five statements and each read stays one. A CleanExpired case with one read
// and two writes is therefore expected as 1 + 5 + 5 = 11 statements.
std::vector<Sent> Expand(const std::vector<std::pair<bool, Sent>>& steps) {
  std::vector<Sent> out;
  for (auto& [write, s] : steps) {
    if (write) out.push_back({"begin", {}}), out.push_back({"savepoint cockroach_restart", {}});
    out.push_back(s);
    if (write) out.push_back({"release savepoint cockroach_restart", {}}), out.push_back({"commit", {}});
  }
  return out;
}

// Compares the exact SQL and parameters, so a change in how statements are built shows up here
// even if the results stay right.
TEST_P(CockroachStoreTest, StatementsAreBuiltWithEveryValueBound) {
  OpenStore();
  using S = orvotypes::SettingsDbPlugin&;
  using C = const Context&;
  const std::string ins = R"(INSERT INTO "settings" )";
  const std::string upd = R"(UPDATE "settings" AS "s" SET )";
  const std::string sel = R"(SELECT "s".)";
  const std::string from = R"( FROM "settings" AS "s" WHERE ("s"."name" = $1))";
  const std::string cnt = R"(SELECT count(1) FROM "settings" AS "s" WHERE (("s"."name" = $1) AND ($2 = ANY ("s".)";
  const std::string page = R"(SELECT "b"."ip" FROM "banned" AS "b")";
  const std::string order = R"( ORDER BY "b"."banned_at" DESC, "b"."ip" ASC)";
  const std::string lastRun = "security|clean_expired_banned_last_job_time";
  const std::string faLastRun = "security|clean_expired_failed_auth_last_job_time";
  // Insert columns are expected in alphabetical order, so int_value comes before name but
  // str_value after it, and the placeholders shift with them. A set binds its value twice, for the
  // insert and for the update. An append binds a one-element list for a new row and the bare
  // element for an existing one, which is why "{7}" and "7" both appear.
  const std::vector<StmtCase> cases = {
      {"SetStringList", [](S d, C c) { (void)d.SetStringList(c, "k", {"a b", "", "x,y"}); },
       {{true, {ins + R"(("name", "str_value") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "str_value"=$3)",
                {"k", R"({a b,"","x,y"})", R"({a b,"","x,y"})"}}}}},
      {"SetInt", [](S d, C c) { (void)d.SetInt(c, "k", -4); },
       {{true, {ins + R"(("int_value", "name") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "int_value"=$3)",
                {"{-4}", "k", "{-4}"}}}}},
      {"SetFloatList", [](S d, C c) { (void)d.SetFloatList(c, "k", {0.1, 1e21}); },
       {{true,
         {ins + R"(("float_value", "name") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "float_value"=$3)",
          {"{0.1,1000000000000000000000}", "k", "{0.1,1000000000000000000000}"}}}}},
      {"SetBool", [](S d, C c) { (void)d.SetBool(c, "k", true); },
       {{true, {ins + R"(("bool_value", "name") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "bool_value"=$3)",
                {"t", "k", "t"}}}}},
      {"StrListAppend", [](S d, C c) { (void)d.StrListAppend(c, "k", "NULL"); },
       {{true, {ins + R"(("name", "str_value") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET )"
                      R"("str_value"=array_append("settings"."str_value", $3))",
                {"k", R"({"NULL"})", "NULL"}}}}},
      {"IntListAppend", [](S d, C c) { (void)d.IntListAppend(c, "k", 7); },
       {{true, {ins + R"(("int_value", "name") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET )"
                      R"("int_value"=array_append("settings"."int_value", $3))",
                {"{7}", "k", "7"}}}}},
      {"FloatListExclude", [](S d, C c) { (void)d.FloatListExclude(c, "k", 1.5); },
       {{true, {upd + R"("float_value"=array_remove("s"."float_value", $1) WHERE ("s"."name" = $2))",
                {"1.5", "k"}}}}},
      {"StrListExclude", [](S d, C c) { (void)d.StrListExclude(c, "k", "v"); },
       {{true, {upd + R"("str_value"=array_remove("s"."str_value", $1) WHERE ("s"."name" = $2))", {"v", "k"}}}}},
      {"Del", [](S d, C c) { (void)d.Del(c, "k"); },
       {{true, {R"(DELETE FROM "settings" AS "s" WHERE ("s"."name" = $1))", {"k"}}}}},
      {"GetString", [](S d, C c) { (void)d.GetString(c, "k"); }, {{false, {sel + R"("str_value")" + from, {"k"}}}}},
      {"GetIntList", [](S d, C c) { (void)d.GetIntList(c, "k"); }, {{false, {sel + R"("int_value")" + from, {"k"}}}}},
      {"GetFloat", [](S d, C c) { (void)d.GetFloat(c, "k"); }, {{false, {sel + R"("float_value")" + from, {"k"}}}}},
      {"GetBool", [](S d, C c) { (void)d.GetBool(c, "k"); }, {{false, {sel + R"("bool_value")" + from, {"k"}}}}},
      {"StrListContains", [](S d, C c) { (void)d.StrListContains(c, "k", "v"); },
       {{false, {cnt + R"("str_value"))))", {"k", "v"}}}}},
      {"IntListContains", [](S d, C c) { (void)d.IntListContains(c, "k", 9); },
       {{false, {cnt + R"("int_value"))))", {"k", "9"}}}}},
      {"FloatListContains", [](S d, C c) { (void)d.FloatListContains(c, "k", 0.5); },
       {{false, {cnt + R"("float_value"))))", {"k", "0.5"}}}}},
      {"Has", [](S d, C c) { (void)d.Has(c, "k"); },
       {{false, {R"(SELECT count(1) FROM "settings" AS "s" WHERE (("s"."name" = $1) AND (("s"."int_value" IS NOT NULL) )"
                 R"(OR ("s"."float_value" IS NOT NULL) OR ("s"."str_value" IS NOT NULL) OR ("s"."bool_value" IS NOT NULL))))",
                 {"k"}}}}},
      {"BanOrUpdateBanTime", [](S d, C c) { (void)d.GetBanList(c)->BanOrUpdateBanTime(c, "10.0.0.1"); },
       {{true, {R"(INSERT INTO "banned" ("ip") VALUES ($1) ON CONFLICT (ip) DO UPDATE SET "banned_at"=now())",
                {"10.0.0.1"}}}}},
      {"UnBan", [](S d, C c) { (void)d.GetBanList(c)->UnBan(c, "10.0.0.1"); },
       {{true, {R"(DELETE FROM "banned" AS "b" WHERE ("b"."ip" = $1))", {"10.0.0.1"}}}}},
      {"IsBanned", [](S d, C c) { (void)d.GetBanList(c)->IsBanned(c, "10.0.0.1"); },
       {{false, {R"(SELECT count(1) FROM "banned" AS "b" WHERE ("b"."ip" = $1))", {"10.0.0.1"}}}}},
      {"GetBannedPage search page 2", [](S d, C c) { (void)d.GetBanList(c)->GetBannedPage(c, "10.0", 2, 20); },
       {{false, {page + R"( WHERE ("b"."ip" ILIKE $1))" + order + " LIMIT $2 OFFSET $3", {"%10.0%", "20", "20"}}},
        {false, {R"(SELECT count(1) FROM "banned" AS "b" WHERE ("b"."ip" ILIKE $1))", {"%10.0%"}}}}},
      {"GetBannedPage page 1", [](S d, C c) { (void)d.GetBanList(c)->GetBannedPage(c, "", 1, 20); },
       {{false, {page + order + " LIMIT $1", {"20"}}}, {false, {R"(SELECT count(1) FROM "banned" AS "b")", {}}}}},
      {"GetBannedPage size 0", [](S d, C c) { (void)d.GetBanList(c)->GetBannedPage(c, "", 3, 0); },
       {{false, {page + order, {}}}, {false, {R"(SELECT count(1) FROM "banned" AS "b")", {}}}}},
      {"UnBanContains page 2", [](S d, C c) { (void)d.GetBanList(c)->UnBanContains(c, "10.", 2, 5); },
       {{true, {R"(DELETE FROM "banned" AS "b" WHERE ("b"."ip" IN (()" + page + R"( WHERE ("b"."ip" ILIKE $1))" +
                    order + " LIMIT $2 OFFSET $3)))",
                {"%10.%", "5", "5"}}}}},
      {"UnBanContains page 0", [](S d, C c) { (void)d.GetBanList(c)->UnBanContains(c, "", 0, 20); },
       {{true, {R"(DELETE FROM "banned" AS "b" WHERE ("b"."ip" IN (()" + page + R"( WHERE ("b"."ip" ILIKE $1))" +
                    order + ")))",
                {"%%"}}}}},
      {"IncreaseCount", [](S d, C c) { (void)d.GetFailedAuthList(c)->IncreaseCount(c, "10.0.0.2"); },
       {{true, {R"(INSERT INTO "failed_auth" ("ip") VALUES ($1) ON CONFLICT (ip) DO UPDATE SET )"
                R"("attempts"="failed_auth"."attempts" + 1,"last_attempt_at"=now() RETURNING "attempts")",
                {"10.0.0.2"}}}}},
      {"Remove", [](S d, C c) { (void)d.GetFailedAuthList(c)->Remove(c, "10.0.0.2"); },
       {{true, {R"(DELETE FROM "failed_auth" AS "fa" WHERE ("fa"."ip" = $1))", {"10.0.0.2"}}}}},
      {"ban list CleanExpired",
       [&](S d, C c) { (void)d.GetBanList(c)->CleanExpired(c, 3600); },
       {{false, {sel + R"("int_value")" + from, {lastRun}}},
        {true, {R"(DELETE FROM "banned" AS "b" WHERE ("b"."banned_at" < (now() - interval '3600 seconds')))", {}}},
        {true, {ins + R"(("int_value", "name") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "int_value"=$3)",
                {"*", lastRun, "*"}}}}},
      {"failed-login CleanExpired",
       [&](S d, C c) { (void)d.GetFailedAuthList(c)->CleanExpired(c, 60); },
       {{false, {sel + R"("int_value")" + from, {faLastRun}}},
        {true, {R"(DELETE FROM "failed_auth" AS "fa" WHERE ("fa"."last_attempt_at" < (now() - interval '60 seconds')))",
                {}}},
        {true, {ins + R"(("int_value", "name") VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "int_value"=$3)",
                {"*", faLastRun, "*"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // The results are dropped on purpose: many keys do not exist, and only the statements sent
    // matter here.
    c.op(*store_, ctx_);
    auto got = rec.Take();
    auto want = Expand(c.steps);
    // Values not known in advance.
    if (got.size() == want.size())
      for (size_t i = 0; i < got.size(); ++i)
        for (size_t j = 0; j < want[i].params.size() && j < got[i].params.size(); ++j)
          if (want[i].params[j] == "*") got[i].params[j] = "*";
    // Compares the whole sequence, so an extra, missing or reordered statement fails the case as
    // well.
    EXPECT_EQ(got, want);
  }
}

TEST_P(CockroachStoreTest, ListValuesKeepTheirElementsAndNull) {
  OpenStore();
  // Each text is one that an array literal can garble: separators, quotes, backslashes and braces
  // need escaping, and an unquoted NULL in any case would be read as a null element.
  const Strings texts = {"plain", "with,comma", "", "NULL", "nUlL", "say \"hi\"", " leading", "trailing\t",
                         "back\\slash", "{braces}", "in side", "ключ"};
  ASSERT_TRUE(setStringValues(ctx_, pool(), "t", texts));
  EXPECT_EQ(*getStringValues(ctx_, pool(), "t"), texts);

  // Picked to show lost digits or range: 1.0 / 3 needs 17 significant digits to come back exactly,
  // and 5e-324 is the smallest positive double.
  const std::vector<double> floats = {0.1, -2.5e-300, 1e300, 123456.789, 5e-324, -0.0, 1.0 / 3};
  ASSERT_TRUE(setFloatValues(ctx_, pool(), "f", floats));
  auto back = *getFloatValues(ctx_, pool(), "f");
  // Fatal, because the loop below indexes back by the size of floats.
  ASSERT_EQ(back.size(), floats.size());
  for (size_t i = 0; i < floats.size(); ++i) EXPECT_EQ(back[i], floats[i]) << i;
  EXPECT_TRUE(floatListContains(ctx_, pool(), "f", 0.1));
  EXPECT_FALSE(floatListContains(ctx_, pool(), "f", std::nextafter(0.1, 1.0)));

  // Empty and absent lists both read back empty; the absent one is NULL.
  ASSERT_TRUE(setIntValues(ctx_, pool(), "empty", std::vector<int64_t>{}));
  // A default-made Int64Array writes a null column, where the empty vector above writes an empty
  // array.
  ASSERT_TRUE(setIntValues(ctx_, pool(), "absent", structs::Int64Array()));
  auto nulls = AdminQuery("select name, int_value is null from settings where name in ('empty', 'absent') order by name");
  ASSERT_TRUE(nulls);
  ASSERT_EQ(nulls->Count(), 2);
  EXPECT_TRUE(*nulls->Bool(0, 1));   // absent
  EXPECT_FALSE(*nulls->Bool(1, 1));  // empty
  EXPECT_EQ(*getIntValues(ctx_, pool(), "empty"), std::vector<int64_t>{});
  EXPECT_EQ(*getIntValues(ctx_, pool(), "absent"), std::vector<int64_t>{});

  // An append to a null column starts a list; an emptied list stays.
  ASSERT_TRUE(appendIntValue(ctx_, pool(), "absent", 7));
  // Appending does not look for duplicates, so the list becomes 7, 7. The single exclude below
  // takes out both, as array_remove drops all equal elements.
  ASSERT_TRUE(appendIntValue(ctx_, pool(), "absent", 7));
  EXPECT_EQ(*getIntValues(ctx_, pool(), "absent"), (std::vector<int64_t>{7, 7}));
  ASSERT_TRUE(excludeIntValue(ctx_, pool(), "absent", 7));
  EXPECT_EQ(*getIntValues(ctx_, pool(), "absent"), std::vector<int64_t>{});
  // The emptied list is an empty array and not null, so the key still counts as present.
  EXPECT_TRUE(*hasValue(ctx_, pool(), "absent"));
}

TEST_P(CockroachStoreTest, BanListPageSizeZeroMeansEveryMatch) {
  OpenStore();
  auto bl = store_->GetBanList(ctx_);
  for (auto* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.0.2.1"}) ASSERT_TRUE(bl->BanOrUpdateBanTime(ctx_, ip));
  // With size 0 the offset is 0 * (2 - 1) = 0 and no limit is set, so even page 2 lists all four
  // addresses.
  auto all = bl->GetBannedPage(ctx_, "", 2, 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->ips.size(), 4u);
  EXPECT_EQ(all->total, 4);
  ASSERT_TRUE(bl->UnBanContains(ctx_, "10.0.", 1, 0));
  EXPECT_EQ(bl->GetBannedPage(ctx_, "", 1, 20)->ips, Strings{"192.0.2.1"});
}

// ---- retried writes ----

// The write statements among what was sent.
int Writes(const std::vector<Sent>& sent) {
  // Counts only statements that begin with an upper-case verb, as the query builder writes them.
  // The lower-case begin, savepoint, release and commit of the retry frame are left out, so the
  // result is the number of runs of a write.
  int n = 0;
  for (auto& s : sent)
    for (auto* w : {"INSERT ", "UPDATE ", "DELETE "})
      if (s.sql.rfind(w, 0) == 0) ++n;
  return n;
}

// Runs each write against each failure scenario and checks three things: whether it reports
// success, how often it was sent, and that the tables show it either whole or not at all.
TEST_P(CockroachStoreTest, InjectedConflictsAreRetriedAndOtherFailuresAreNot) {
  OpenStore();
  using S = orvotypes::SettingsDbPlugin&;
  using C = const Context&;
  struct Write {
    const char* name;
    std::function<Status(S, C)> run;
    // What the tables show afterwards: once it landed / when nothing of it stayed.
    std::function<std::string(S, C)> state;
    // Text forms of what state returns. After a scenario that does not land, the untouched form
    // must match, which proves the rollback.
    std::string landed, untouched;
  };
  auto list = [](S d, C c) { return fmt::format("{}", *d.GetStringList(c, "list")); };
  const std::vector<Write> writes = {
      {"append", [](S d, C c) { return d.StrListAppend(c, "list", "x"); }, list, R"(["a", "x"])", R"(["a"])"},
      {"set", [](S d, C c) { return d.SetStringList(c, "list", {"y", "z"}); }, list, R"(["y", "z"])", R"(["a"])"},
      {"del", [](S d, C c) { return d.Del(c, "list"); }, list, "[]", R"(["a"])"},
      {"ban", [](S d, C c) { return d.GetBanList(c)->BanOrUpdateBanTime(c, "10.1.1.1"); },
       [](S d, C c) { return fmt::format("{}", *d.GetBanList(c)->IsBanned(c, "10.1.1.1")); }, "true", "false"},
      {"remove counter", [](S d, C c) { return d.GetFailedAuthList(c)->Remove(c, "10.2.2.2"); },
       [this](S, C) { return fmt::format("{}", *Attempts("10.2.2.2")); }, "0", "1"},
      {"increase counter", [](S d, C c) -> Status {
         // The counter starts each round at 1, so the returned count must be 2. A retry that
         // counted its failed runs would return more and fail here.
         auto n = ORVO_TRY(d.GetFailedAuthList(c)->IncreaseCount(c, "10.2.2.2"));
         if (n != 2) return commerr::Fail(fmt::format("IncreaseCount returned {}", n));
         return Ok();
       },
       [this](S, C) { return fmt::format("{}", *Attempts("10.2.2.2")); }, "2", "1"},
  };
  struct Scenario {
    int failures;
    // The SQLSTATE the trigger raises. The error of a write that did not land must still carry it
    // after all wrapping.
    const char* code;
    bool lands;
    int runs;  // write statements sent
  };
  // The most runs a write can get. The 100 failures used below must not be fewer than this, or a
  // late run would land.
  const int all = sqlhelpers::kAttempts * sqlhelpers::kRunsPerAttempt;
  // With 2 failures, runs 1 and 2 fail and run 3 lands. With kRunsPerAttempt + 1 failures the
  // first attempt is used up, the first run of the second fails too, and the next one lands, which
  // makes kRunsPerAttempt + 2 runs.
  const Scenario scenarios[] = {
      {2, "40001", true, 3},                                  // within the first attempt
      {sqlhelpers::kRunsPerAttempt + 1, "40001", true, sqlhelpers::kRunsPerAttempt + 2},  // a second attempt
      {100, "40001", false, all},                             // every run spent
      {100, "42501", false, 1},                               // not a conflict: one run
  };
  for (const auto& sc : scenarios) {
    for (const auto& w : writes) {
      SCOPED_TRACE(fmt::format("{} after {} x {}", w.name, sc.failures, sc.code));
      // Every round starts from the same state: the list holds only "a", the address is not banned
      // and the counter is 1. These writes must come before the injection, or they would use up
      // its failures.
      ASSERT_TRUE(store_->SetStringList(ctx_, "list", {"a"}));
      ASSERT_TRUE(store_->GetBanList(ctx_)->UnBan(ctx_, "10.1.1.1"));
      auto fl = store_->GetFailedAuthList(ctx_);
      ASSERT_TRUE(fl->Remove(ctx_, "10.2.2.2"));
      ASSERT_EQ(*fl->IncreaseCount(ctx_, "10.2.2.2"), 1);
      if (auto st = InjectFailures(sc.failures, sc.code); !st) {
        if (!GetParam().standIn) GTEST_SKIP() << "no statement triggers here: " << st.error().Text();
        FAIL() << st.error().Text();
      }
      // Created after the set-up writes, so that only the runs of the write under test are
      // counted.
      Recorder rec;
      auto st = w.run(*store_, ctx_);
      int runs = Writes(rec.Take());
      // Must happen in each round, as the set-up writes of the next one would otherwise hit the
      // triggers.
      ASSERT_TRUE(StopInjecting());
      EXPECT_EQ(bool(st), sc.lands) << (st ? "" : st.error().Text());
      if (!st) {
        EXPECT_EQ(util::pg::SqlState(st.error()), sc.code) << st.error().Text();
      }
      EXPECT_EQ(runs, sc.runs);
      EXPECT_EQ(w.state(*store_, ctx_), sc.lands ? w.landed : w.untouched);
    }
  }
}

// Concurrent writes of one row under SERIALIZABLE meet real serialization
// failures; each write still lands once (and an increase reads its own count).
TEST_P(CockroachStoreTest, SerializationConflictsOfConcurrentWritesAreRetried) {
  // The setting applies to sessions that begin after it, so it has to come before OpenStore makes
  // the pool's connections.
  ASSERT_TRUE(Admin(fmt::format("alter database \"{}\" set default_transaction_isolation = 'serializable'", db_)));
  OpenStore();
  const std::string ip = "10.3.3.3";
  // Both rows must exist before the threads start: a lock on a row needs one to hold, and the
  // first count of 1 is part of the sum checked at the end.
  ASSERT_EQ(*store_->GetFailedAuthList(ctx_)->IncreaseCount(ctx_, ip), 1);
  ASSERT_TRUE(store_->StrListAppend(ctx_, "list", "first"));

  // Three at a time: every attempt lets one of them commit, so three
  // attempts see all three through.
  constexpr int kThreads = 3, kRounds = 4;
  struct Case {
    const char* name;
    const char* lockRow;  // takes the row's lock
    // The beginning of the SQL this case sends, by which its runs are counted.
    const char* statement;
    std::function<Result<int64_t>(orvotypes::SettingsDbPlugin&, const Context&, int round, int thread)> write;
  };
  // An increase returns the count it reached, which must differ between writes. An append has no
  // such number, so it returns 0 and is checked by its unique text, such as r2t1 for round 2 and
  // thread 1.
  const Case cases[] = {
      {"increase", "select attempts from failed_auth where ip = '10.3.3.3' for update", R"(INSERT INTO "failed_auth")",
       [&](auto& d, auto& c, int, int) { return d.GetFailedAuthList(c)->IncreaseCount(c, ip); }},
      {"append", "select name from settings where name = 'list' for update", R"(INSERT INTO "settings")",
       [](auto& d, auto& c, int r, int t) -> Result<int64_t> {
         ORVO_TRY(d.StrListAppend(c, "list", fmt::format("r{}t{}", r, t)));
         return int64_t(0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards counts and errors, which the writing threads fill at the same time.
    std::mutex mu;
    std::vector<int64_t> counts;
    Strings errors;
    std::atomic<int> sends{0};
    // Unlike Recorder it does not filter by thread, since the writes come from the threads started
    // below. The counter is atomic for the same reason.
    util::pg::ObserveStatements obs([&](std::string_view sql, const util::pg::Params&) {
      if (sql.rfind(c.statement, 0) == 0) ++sends;
    });
    for (int round = 0; round < kRounds; ++round) {
      // On the stand-in a held row lock lines the three up behind it, so
      // that they conflict for sure.
      std::unique_ptr<util::pg::Conn> holder;
      if (GetParam().standIn) {
        auto h = util::pg::Conn::Open(Context::Background(), GetParam().adminParams(db_));
        ASSERT_TRUE(h) << h.error().Text();
        holder = std::move(*h);
        // The lock taken by the next query lasts only as long as its transaction, so it stays held
        // until the commit further down.
        ASSERT_TRUE(holder->ExecScript(Context::Background(), "begin"));
        ASSERT_TRUE(holder->Query(Context::Background(), c.lockRow));
      }
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t, round] {
          auto r = c.write(*store_, ctx_, round, t);
          std::lock_guard lk(mu);
          if (r) {
            counts.push_back(*r);
          } else {
            errors.push_back(r.error().Text());
          }
        });
      if (holder) {
        bool lined = false;
        // Waits up to 500 times 10 ms, which is 5 seconds, until three sessions of this database
        // are blocked on a lock. Releasing earlier could let a writer finish alone and meet no
        // conflict.
        for (int i = 0; i < 500 && !lined; ++i) {
          auto w = AdminQuery(
              "select count(*) from pg_stat_activity where datname = $1 and wait_event_type = 'Lock'", {Param(db_)});
          lined = w && *w->Int(0, 0) == kThreads;
          if (!lined) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(lined);
        // Frees the row. One writer then updates it, and the others, whose snapshots are older
        // than that update, get a serialization failure and must run again.
        ASSERT_TRUE(holder->ExecScript(Context::Background(), "commit"));
      }
      // Joined before the next round, so that no more than three writes compete at a time.
      for (auto& t : ts) t.join();
    }
    EXPECT_EQ(errors, Strings{});
    if (GetParam().standIn) {
      // Without a conflict there would be exactly 3 * 4 = 12 sends, so a greater number proves
      // that some were repeated.
      EXPECT_GT(sends.load(), kThreads * kRounds);  // conflicts happened and were run again
    }
    if (std::string(c.name) == "increase") {
      // Twelve different values mean that no two increases returned the same count.
      EXPECT_EQ(std::set<int64_t>(counts.begin(), counts.end()).size(), size_t(kThreads * kRounds));
      // The first increase plus twelve more give 13. A lost write would leave less, and one
      // applied twice would leave more.
      EXPECT_EQ(*Attempts(ip), 1 + kThreads * kRounds);
    } else {
      auto list = *store_->GetStringList(ctx_, "list");
      // A multiset, because the order of concurrent appends is open, while an element stored twice
      // must still be noticed.
      std::multiset<std::string> got(list.begin(), list.end()), want{"first"};
      for (int r = 0; r < kRounds; ++r)
        for (int t = 0; t < kThreads; ++t) want.insert(fmt::format("r{}t{}", r, t));
      EXPECT_EQ(got, want);
    }
  }
}

// Needs no database. The time-out must be recognized below traces and wraps, and by more than its
// text: the last case has the words "timeout expired" but is not a connection error of the pg
// layer.
TEST(CockroachConnectionCheck, TimeOutIsFoundThroughWrappedErrors) {
  auto timeout = util::pg::MakeError(util::pg::ErrKind::kConnect, "pg: connecting to x: timeout expired");
  auto refused = util::pg::MakeError(util::pg::ErrKind::kConnect, "connection refused");
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"plain", timeout, true},
      {"traced", commerr::Trace(timeout), true},
      {"wrapped and traced", commerr::Trace(commerr::Wrap(commerr::Trace(timeout), "pool check")), true},
      {"refused", commerr::Trace(refused), false},
      {"other", commerr::New("timeout expired"), false},
  };
  for (auto& c : cases) EXPECT_EQ(pgsql::IsNetTimeout(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace orvo::plugins::modules::settingsdb::cockroach
