// The CockroachDB queue store on the test PostgreSQL: identity, schema
// files and migration lock, the statements it sends, and its retries of
// conflicting writes (injected with triggers, and real ones under
// SERIALIZABLE).
#include "plugins/modules/smtpqueue/cockroach/cockroach.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <set>
#include <thread>

#include "plugins/modules/smtpqueue/cockroach/console.h"
#include "plugins/modules/smtpqueue/cockroach/migrate/migrate.h"
#include "plugins/modules/smtpqueue/cockroach/tools/tools.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "testing/memsettings/env.h"
#include "testing/pgtest/pgtest.h"
#include "util/migrate/migrate.h"
#include "util/sqlhelpers/sqlhelpers.h"
#include "util/pg/migrate_driver.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {
namespace {
namespace standin {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::memsettings::SettingsEnv;
using testing::pgtest::Server;
using Strings = std::vector<std::string>;

std::string Id(int n) { return fmt::format("{:032d}", n); }

// The hooks, as the PostgreSQL store's code calls them.
struct Probe : cockroachQ {
  using cockroachQ::isNetTimeout;
  using cockroachQ::runWrite;
};

TEST(CockroachQueueUnit, IdentityRootAndForm) {
  SettingsEnv env;
  cockroachQ q;
  EXPECT_EQ(SdbPluginRoot(), "plugins|3|cockroachSmtpQueue");
  EXPECT_EQ(*q.GetName(env.ctx), "cockroachSmtpQueue");
  EXPECT_EQ(*q.GetDesc(env.ctx), "CockroachDB smtp queue");
  EXPECT_EQ(*q.GetVersion(env.ctx), "vx-1.3.0");
  EXPECT_EQ(*q.GetPType(env.ctx), 3);
  EXPECT_TRUE(q.IsShared(env.ctx));
  EXPECT_TRUE(q.WebExists(env.ctx));
  EXPECT_EQ(json(*q.GetEmptySettings(env.ctx)), json(*pgsql::pgsqlQ().GetEmptySettings(env.ctx)));
  // The settings and the dump live under this store's root.
  orvotypes::FormParams f{{"Host", "h"},  {"Port", "26257"}, {"Db", "q"},           {"User", "u"},
                          {"Pass", "pw"}, {"MaxConn", "1"},  {"MaxQueueItems", "0"}};
  ASSERT_TRUE(q.SetSettings(env.ctx, "", f));
  EXPECT_EQ(*env.db->GetInt(env.ctx, "plugins|3|cockroachSmtpQueue|Port"), 26257);
  EXPECT_EQ(*env.db->GetInt(env.ctx, "plugins|3|cockroachSmtpQueue|MaxConn"), 3);
  EXPECT_FALSE(*env.db->Has(env.ctx, "plugins|3|pgsqlSmtpQueue|Port"));
  auto cfg = q.Do(env.ctx, "get_config", {});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(json(std::any_cast<pgsql::structs::ConnParams>(*cfg)),
            json::parse(R"({"Host":"h","Port":26257,"Db":"q","User":"u","Pass":"","MaxConn":3,"MaxQueueItems":0})"));
}

// A network time-out anywhere along the chain of wrapped errors starts no
// reconnection; the PostgreSQL store looks at the first database error only.
TEST(CockroachQueueUnit, TimeoutsAlongTheWholeChain) {
  using util::pg::ErrKind;
  using util::pg::MakeError;
  auto lost = MakeError(ErrKind::kConnLost, "could not receive data from server: Connection timed out");
  struct Case {
    const char* name;
    Error err;
    bool pgsql, cockroach;
  } cases[] = {
      {"connect timeout", MakeError(ErrKind::kConnect, "pg: connecting to x: timeout expired"), true, true},
      {"traced connect timeout",
       commerr::Trace(commerr::Wrap(MakeError(ErrKind::kConnect, "pg: connecting: timeout expired"), "open")), true,
       true},
      {"timed out mid-exchange, wrapped", commerr::Trace(commerr::Wrap(lost, "ping")), false, true},
      {"refused", MakeError(ErrKind::kConnect, "connection refused"), false, false},
      {"statement timeout", MakeError(ErrKind::kServer, "canceling statement due to statement timeout", "57014"), false,
       false},
      {"plain text", commerr::New("timed out"), false, false},
  };
  Probe q;
  for (const auto& c : cases) {
    EXPECT_EQ(util::pg::IsConnectTimeout(c.err), c.pgsql) << c.name;
    EXPECT_EQ(q.isNetTimeout(c.err), c.cockroach) << c.name;
  }
}

// ---- against the test PostgreSQL ----

struct Sent {
  std::string sql;
  Strings params;  // value, ":type" for typed non-text values
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) { *os << "\n    " << s.sql << " | " << json(s.params).dump(); }

// Records what the process sends; the retry protocol's and the
// transactions' own statements are left out unless asked for.
class Recorder {
 public:
  explicit Recorder(bool protocol = false)
      : obs_([this, protocol](std::string_view sql, const util::pg::Params& params) {
          static const std::set<std::string, std::less<>> kProtocol = {"",
                                                                       "begin",
                                                                       "commit",
                                                                       "rollback",
                                                                       "savepoint cockroach_restart",
                                                                       "release savepoint cockroach_restart",
                                                                       "rollback to savepoint cockroach_restart"};
          if (!protocol && kProtocol.count(sql)) return;
          Sent s{std::string(sql), {}};
          for (const auto& p : params) {
            std::string v = p.value ? *p.value : "NULL";
            if (p.type != util::pg::Param::kText) v += fmt::format(":{}", p.type);
            s.params.push_back(v);
          }
          std::lock_guard lk(mu_);
          sent_.push_back(std::move(s));
        }) {}
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }
  int Count(std::string_view prefix) {
    std::lock_guard lk(mu_);
    return int(std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.sql.starts_with(prefix); }));
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  util::pg::ObserveStatements obs_;
};

class CockroachQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->CreateDatabase("crq");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto p = srv->Params(db_);
    orvotypes::FormParams f{
        {"Host", p.host}, {"Port", std::to_string(p.port)}, {"Db", db_}, {"User", p.user}, {"Pass", p.password},
        {"MaxConn", "4"}, {"MaxQueueItems", "20"}};
    ASSERT_TRUE(pgsql::tools::SaveSettings(env_.ctx, SdbPluginRoot(), f));
    store_ = New();
    ASSERT_TRUE(store_->Init(env_.ctx));
  }
  void TearDown() override {
    for (auto& s : {store_, other_})
      if (s) (void)s->Close(env_.ctx);
  }
  std::shared_ptr<util::pg::Pool> Opened() {
    EXPECT_TRUE(store_->Open(env_.ctx));
    auto p = store_->Guard(env_.ctx);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }
  void Admin(const std::string& sql) { ASSERT_TRUE(srv_->AdminExec(db_, sql)) << sql; }
  Strings Texts(const std::string& sql) {
    auto c = util::pg::Conn::Open(env_.ctx, srv_->AdminParams(db_));
    EXPECT_TRUE(c);
    auto r = (*c)->Query(env_.ctx, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    Strings out;
    for (int i = 0; r && i < r->Count(); ++i) out.emplace_back(r->Text(i, 0));
    return out;
  }
  void Add(int n, int retry = 0, int lastAgo = 1000) {
    Admin(
        fmt::format("insert into smtp_queue (id, retry_count, last_try_time, recv_time, message_id, helo, ip, tls,"
                    " sender_email, rcpt_email) values ('{}', {}, extract(epoch from now())::integer - {}, {}, 'm',"
                    " 'h', 'ip', false, 's@x', 'r@x')",
                    Id(n), retry, lastAgo, 1000 + n));
  }
  Strings Ids(const tools::Items& items) {
    Strings out;
    for (const auto& it : items) out.push_back(it->QId);
    return out;
  }
  // The first n migration files of this store, as an older server left them.
  Status ApplyFirst(size_t n) {
    std::map<std::string, std::string_view> files;
    for (const auto& [name, text] : migrate::Migrations())
      if (files.size() < n) files.emplace(name, text);
    auto src = util::migrate::EmbeddedSource(files);
    ORVO_TRY(util::pg::MigrateUp(env_.ctx, srv_->Params(db_), *src, util::pg::LockMode::kTable));
    return Ok();
  }

  Server* srv_ = nullptr;
  std::string db_;
  SettingsEnv env_;
  std::shared_ptr<cockroachQ> store_, other_;
};

// Fresh, stopped after migration 3, and up to date: all end at version 9
// with the same tables; no advisory lock is asked for and the lock row is
// gone afterwards. A dirty version is refused and nothing is applied.
TEST_F(CockroachQueueTest, SchemaFilesUnderTheLockRow) {
  const std::string cols =
      "select string_agg(column_name || ' ' || data_type, ', ' order by ordinal_position) from "
      "information_schema.columns where table_name = '{}'";
  for (size_t applied : {0u, 3u, 7u}) {
    SCOPED_TRACE(applied);
    if (applied) { ASSERT_TRUE(ApplyFirst(applied)); }
    Recorder rec;
    ASSERT_TRUE(store_->Open(env_.ctx));
    EXPECT_EQ(rec.Count("select pg_advisory"), 0);
    EXPECT_EQ(Texts("select version::text || ' ' || dirty::text from schema_migrations"), Strings{"9 false"});
    EXPECT_EQ(Texts("select count(*)::text from schema_lock"), Strings{"0"});
    EXPECT_EQ(Texts(fmt::format(fmt::runtime(cols), "smtp_queue")),
              Strings{"id character, nodeid text, retry_count integer, last_try_time bigint, message_id text, "
                      "helo text, ip text, tls boolean, recv_time bigint, sender_email text, rcpt_email text"});
    EXPECT_EQ(Texts(fmt::format(fmt::runtime(cols), "in_progress")),
              Strings{"message_id character, created_at bigint"});
    ASSERT_TRUE(store_->Close(env_.ctx));
    Admin("drop table smtp_queue, message_payload, id_rcpt_map, moderated_messages, in_progress, schema_migrations");
  }
  ASSERT_TRUE(ApplyFirst(3));
  Admin("update schema_migrations set dirty = true");
  auto st = store_->Open(env_.ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("dirty"), std::string::npos) << st.error().Text();
  EXPECT_EQ(Texts("select count(*)::text from pg_tables where tablename = 'in_progress'"), Strings{"0"});
  EXPECT_EQ(Texts("select count(*)::text from schema_lock"), Strings{"0"});
}

// Every item operation and console back end sends the statements below,
// every value bound.
TEST_F(CockroachQueueTest, StatementsSent) {
  auto pool = Opened();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(env_.db->SetIntList(env_.ctx, "SMTPRetryStrategy", {60, 300}));
  Add(1);
  const std::string item =
      "sq.id, sq.retry_count, sq.last_try_time, sq.message_id, sq.helo, sq.ip, sq.tls, "
      "sq.recv_time, sq.sender_email, sq.rcpt_email";
  const std::string now = "extract(epoch from now())::integer";
  // The choice of a selection in turns of messages, its parameters from $first.
  auto chosen = [&](int first) {
    return fmt::format(
        "SELECT t.id FROM (SELECT sq.id, sq.recv_time, row_number() OVER (PARTITION BY sq.message_id ORDER BY"
        " sq.recv_time, sq.id) AS turn FROM smtp_queue AS sq WHERE sq.last_try_time <= {} - (${}::integer[])"
        "[sq.retry_count + 1] AND sq.id NOT IN (SELECT ip.message_id FROM in_progress AS ip)) AS t"
        " ORDER BY t.turn, t.recv_time, t.id LIMIT ${}",
        now, first, first + 1);
  };
  // An item id compared with a char(32) column is bound untyped (":0"), so
  // the column's index serves the comparison.
  const std::string q = Id(1), qc = q + ":0", w = "%a%b%";
  using Op = std::function<Status()>;
  auto st = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  struct Case {
    const char* name;
    Op op;
    std::vector<Sent> want;
  } cases[] = {
      {"GetQueueItems",
       [&] { return st(store_->GetQueueItems(env_.ctx)); },
       {{"SELECT " + item + ", (SELECT count(1) FROM (" + chosen(1) + ") AS c) FROM smtp_queue AS sq WHERE sq.id IN (" +
             chosen(3) + ") ORDER BY sq.recv_time ASC, sq.id ASC FOR UPDATE SKIP LOCKED",
         {"{0,60,300}:0", "20:20", "{0,60,300}:0", "20:20"}},
        {"INSERT INTO in_progress (message_id) VALUES ($1) ON CONFLICT (message_id) DO UPDATE SET created_at = " + now,
         {q}}}},
      {"GetQueueItemReaderWriter",
       [&] { return st(store_->GetQueueItemReaderWriter(env_.ctx, q)); },
       {{"SELECT mp.data FROM message_payload AS mp WHERE mp.smtp_queue_id = $1", {qc}}}},
      {"UpdateQueueRetry",
       [&] { return store_->UpdateQueueRetry(env_.ctx, q, 2, 1700000000); },
       {{"UPDATE smtp_queue AS sq SET last_try_time = $1, nodeid = $2, retry_count = $3 WHERE sq.id = $4",
         {"1700000000:20", store_->NodeId(), "2:20", qc}},
        {"DELETE FROM in_progress AS ip WHERE ip.message_id = $1", {qc}}}},
      {"IsSeen",
       [&] { return st(store_->IsSeen(env_.ctx, "<M@x>", "R@X")); },
       {{"DELETE FROM id_rcpt_map AS irm WHERE irm.time < " + now + " - $1", {"604800:20"}},
        {"SELECT count(1) FROM id_rcpt_map AS irm WHERE irm.id = $1 AND irm.rcpt = $2", {"<M@x>", "r@x"}}}},
      {"MarkAsSeen",
       [&] { return store_->MarkAsSeen(env_.ctx, "<M@x>", "R@X"); },
       {{"DELETE FROM id_rcpt_map AS irm WHERE irm.time < " + now + " - $1", {"604800:20"}},
        {"INSERT INTO id_rcpt_map (id, rcpt) VALUES ($1, $2) ON CONFLICT DO NOTHING", {"<M@x>", "r@x"}}}},
      {"queueStatus",
       [&] { return st(console::queueStatus(env_.ctx, *pool)); },
       {{"SELECT count(1) FROM smtp_queue AS sq", {}},
        {"SELECT count(1) FROM smtp_queue AS sq WHERE sq.retry_count = $1", {"0:20"}},
        {"SELECT count(1) FROM smtp_queue AS sq WHERE sq.retry_count > $1", {"0:20"}}}},
      {"itemsCount",
       [&] { return st(console::itemsCount(env_.ctx, *pool)); },
       {{"SELECT count(1) FROM smtp_queue AS sq", {}}}},
      {"searchItemsCount",
       [&] { return st(console::searchItemsCount(env_.ctx, *pool, " a  b ")); },
       {{"SELECT count(1) FROM smtp_queue AS sq WHERE sq.sender_email ILIKE $1 AND sq.rcpt_email ILIKE $2", {w, w}}}},
      {"getItemsChunk",
       [&] { return st(console::getItemsChunk(env_.ctx, *pool, 100, 50)); },
       {{"SELECT " + item + " FROM smtp_queue AS sq ORDER BY sq.recv_time ASC, sq.id ASC LIMIT $1 OFFSET $2",
         {"50:20", "100:20"}}}},
      {"getSearchItemsChunk",
       [&] { return st(console::getSearchItemsChunk(env_.ctx, *pool, "a b", 0, 50)); },
       {{"SELECT " + item +
             " FROM smtp_queue AS sq WHERE sq.sender_email ILIKE $1 AND sq.rcpt_email ILIKE $2"
             " ORDER BY sq.recv_time ASC, sq.id ASC LIMIT $3 OFFSET $4",
         {w, w, "50:20", "0:20"}}}},
      {"retryAll",
       [&] { return console::retryAll(env_.ctx, *pool); },
       {{"UPDATE smtp_queue AS sq SET last_try_time = $1, retry_count = sq.retry_count - $2 WHERE sq.retry_count > $3",
         {"0:20", "1:20", "0:20"}}}},
      {"retryItem",
       [&] { return console::retryItem(env_.ctx, *pool, q); },
       {{"UPDATE smtp_queue AS sq SET last_try_time = $1, retry_count = sq.retry_count - $2 WHERE sq.retry_count > $3"
         " AND sq.id = $4",
         {"0:20", "1:20", "0:20", qc}}}},
      {"clearQueue waiting",
       [&] { return console::clearQueue(env_.ctx, *pool, false); },
       {{"WITH deleted AS (DELETE FROM smtp_queue AS sq WHERE sq.id IN (SELECT sq.id FROM smtp_queue AS sq WHERE"
         " sq.retry_count > $1 LIMIT $2) RETURNING id) SELECT count(1) FROM deleted",
         {"0:20", "1000:20"}}}},
      {"clearItem",
       [&] { return console::clearItem(env_.ctx, *pool, q); },
       {{"DELETE FROM smtp_queue AS sq WHERE sq.id = $1", {qc}}}},
      {"DeleteQueueItem",
       [&] { return store_->DeleteQueueItem(env_.ctx, q); },
       {{"DELETE FROM smtp_queue AS sq WHERE sq.id = $1", {qc}},
        {"DELETE FROM in_progress AS ip WHERE ip.message_id = $1", {qc}}}},
      {"clearQueue all",
       [&] { return console::clearQueue(env_.ctx, *pool, true); },
       {{"WITH deleted AS (DELETE FROM smtp_queue AS sq WHERE sq.id IN (SELECT sq.id FROM smtp_queue AS sq LIMIT $1)"
         " RETURNING id) SELECT count(1) FROM deleted",
         {"1000:20"}}}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = c.op();
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(rec.Take(), c.want) << c.name;
  }
}

// clearQueue of 2500 items: batches of 1000, 1000 and 500 and one that
// deletes nothing, all in one transaction.
TEST_F(CockroachQueueTest, ClearQueueBatchesInOneUnit) {
  auto pool = Opened();
  ASSERT_TRUE(pool);
  Admin(
      "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email) select lpad(g::text, 32,"
      " '0'), 'm', 'h', 'ip', false, 's', 'r' from generate_series(1, 2500) g");
  std::vector<int64_t> counts;
  std::mutex mu;
  Strings order;
  {
    util::pg::ObserveStatements obs([&](std::string_view sql, const util::pg::Params&) {
      std::lock_guard lk(mu);
      order.push_back(sql.starts_with("WITH") ? "batch" : std::string(sql));
    });
    ASSERT_TRUE(console::clearQueue(env_.ctx, *pool, true));
  }
  EXPECT_EQ(order, (Strings{"begin", "savepoint cockroach_restart", "batch", "batch", "batch", "batch",
                            "release savepoint cockroach_restart", "commit"}));
  EXPECT_EQ(Texts("select count(*)::text from smtp_queue"), Strings{"0"});
}

// ---- retries ----

// Statement-level failures injected by triggers on the queue tables: the
// first `times` statements that reach one fail with the given SQLSTATE and
// text, counted by a sequence that rollbacks do not reset.
class CockroachQueueRetryTest : public CockroachQueueTest {
 protected:
  // atCommit: on in_progress only, checked when the transaction commits.
  void Inject(const char* code, const std::string& text, int times, bool atCommit = false) {
    Admin(fmt::format(R"(
      create sequence if not exists crq_runs;
      alter sequence crq_runs restart;
      create or replace function crq_fail() returns trigger language plpgsql security definer as $$
      begin
        if nextval('crq_runs') <= {} then raise exception '{}' using errcode = '{}'; end if;
        return null;
      end $$;
      drop trigger if exists crq_fail on in_progress;
      drop trigger if exists crq_fail on smtp_queue;
      drop trigger if exists crq_fail on id_rcpt_map;
      drop trigger if exists crq_fail_commit on in_progress;
      create trigger crq_fail before insert or delete on in_progress for each statement execute function crq_fail();
      create trigger crq_fail before update or delete on smtp_queue for each statement execute function crq_fail();
      create trigger crq_fail before insert on id_rcpt_map for each statement execute function crq_fail();)",
                      times, text, code));
    if (atCommit)
      Admin(
          "drop trigger crq_fail on in_progress; create constraint trigger crq_fail_commit after insert on in_progress"
          " deferrable initially deferred for each row execute function crq_fail()");
  }
  int Runs() { return std::stoi(Texts("select case when is_called then last_value else 0 end from crq_runs")[0]); }
};

// The due selection's unit is run again on a conflict: within its
// transaction on SQLSTATE 40001, in a new one when the text names a retry
// error, at most kAttempts transactions. The items returned are those of the
// run that succeeded, never an earlier run's as well; a failure takes and
// marks nothing; any other failure is returned after one run.
TEST_F(CockroachQueueRetryTest, InjectedConflictsRunTheSelectionAgain) {
  ASSERT_TRUE(Opened());
  Add(1);
  Add(2);
  struct Case {
    const char* code;
    std::string text;
    int times, runs;
    bool ok;
    bool atCommit = false;
  } cases[] = {
      {"40001", "injected serialization failure", 2, 3, true},
      // A run that got as far as its commit had its items already: the next
      // run's replace them. (One check per marked row.)
      {"40001", "injected serialization failure at commit", 1, 3, true, true},
      {"XX000", "TransactionRetryWithProtoRefreshError: injected", 2, 3, true},
      {"XX000", "WriteTooOldError: injected", 2, 3, true},
      {"XX000", "WriteTooOldError: injected", util::sqlhelpers::kAttempts, util::sqlhelpers::kAttempts, false},
      {"40001", "injected serialization failure", 1000,
       util::sqlhelpers::kAttempts * util::sqlhelpers::kRunsPerAttempt, false},
      {"P0001", "injected plain failure", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " x" + std::to_string(c.times));
    Admin(
        "drop trigger if exists crq_fail on in_progress; drop trigger if exists crq_fail_commit on in_progress;"
        " delete from in_progress");
    Inject(c.code, c.text, c.times, c.atCommit);
    auto items = store_->GetQueueItems(env_.ctx);
    EXPECT_EQ(Runs(), c.runs);
    ASSERT_EQ(bool(items), c.ok) << (items ? "" : items.error().Text());
    if (c.ok) {
      EXPECT_EQ(Ids(*items), (Strings{Id(1), Id(2)}));
      EXPECT_EQ(Texts("select message_id from in_progress order by 1"), (Strings{Id(1), Id(2)}));
    } else {
      EXPECT_NE(items.error().Text().find(c.text), std::string::npos) << items.error().Text();
      EXPECT_EQ(Texts("select count(*)::text from in_progress"), Strings{"0"});
    }
  }
}

// Every write unit is retried and lands once; a plain failure changes
// nothing. The shared actions' writes go through the same runner.
TEST_F(CockroachQueueRetryTest, EveryWriteIsRetriedAndLandsOnce) {
  auto pool = Opened();
  ASSERT_TRUE(pool);
  Probe probe;
  const std::string state = "select string_agg(id || ':' || retry_count::text, ',' order by id) from smtp_queue";
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string after;  // the state after the write landed once (3 items, retry_count 3 each)
  } cases[] = {
      {"retryItem", [&] { return console::retryItem(env_.ctx, *pool, Id(2)); },
       Id(1) + ":3," + Id(2) + ":2," + Id(3) + ":3"},
      {"retryAll", [&] { return console::retryAll(env_.ctx, *pool); }, Id(1) + ":2," + Id(2) + ":2," + Id(3) + ":2"},
      {"UpdateQueueRetry", [&] { return store_->UpdateQueueRetry(env_.ctx, Id(3), 7, 5); },
       Id(1) + ":3," + Id(2) + ":3," + Id(3) + ":7"},
      {"DeleteQueueItem", [&] { return store_->DeleteQueueItem(env_.ctx, Id(1)); }, Id(2) + ":3," + Id(3) + ":3"},
      {"clearQueue", [&] { return console::clearQueue(env_.ctx, *pool, true); }, ""},
      {"an action's write",
       [&] {
         return probe.runWrite(env_.ctx, *pool, [](util::pg::Tx& tx) -> Status {
           ORVO_TRY(tx.Exec("update smtp_queue set retry_count = retry_count + 1 where id = $1", {Id(1)}));
           return Ok();
         });
       },
       Id(1) + ":4," + Id(2) + ":3," + Id(3) + ":3"},
  };
  for (const auto& c : cases) {
    for (bool conflict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (conflict ? " conflict" : " plain failure"));
      Admin("drop trigger if exists crq_fail on smtp_queue; delete from smtp_queue");
      for (int n = 1; n <= 3; ++n) Add(n, 3);
      std::string before = Texts(state)[0];
      Inject(conflict ? "40001" : "P0001", "injected", conflict ? 2 : 1);
      auto r = c.op();
      if (conflict) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(Texts("select coalesce((" + state + "), '')")[0], c.after);
        EXPECT_GE(Runs(), 3);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(Runs(), 1);
        EXPECT_EQ(Texts(state)[0], before);
      }
    }
  }
  // The duplicate record too (its expiry is a unit of its own).
  Inject("40001", "injected", 2);
  ASSERT_TRUE(store_->MarkAsSeen(env_.ctx, "<m>", "r@x"));
  EXPECT_EQ(Texts("select count(*)::text from id_rcpt_map"), Strings{"1"});
}

// Two nodes select at the same moment under SERIALIZABLE: their marks
// conflict (each read the marks the other writes), and the losing unit
// runs again. Its runs that failed selected the winner's items (their
// snapshot lacked the winner's marks); only the run that succeeded
// counts, so the two nodes never share an item.
TEST_F(CockroachQueueTest, SerializableSelectionsConflictAndAreRetried) {
  Admin("alter database \"" + db_ + "\" set default_transaction_isolation = serializable");
  // The first two mark inserts wait, so that both selections read before
  // either writes.
  Admin(R"(create sequence crq_waits;
    create function crq_wait() returns trigger language plpgsql security definer as $$
    begin
      if nextval('crq_waits') <= 2 then perform pg_sleep(0.5); end if;
      return null;
    end $$;
    create table crq_probe (x int);)");
  ASSERT_TRUE(Opened());
  Admin("create trigger crq_wait before insert on in_progress for each statement execute function crq_wait()");
  other_ = New();
  ASSERT_TRUE(other_->Init(env_.ctx));
  ASSERT_TRUE(other_->Open(env_.ctx));
  ASSERT_TRUE(env_.db->SetInt(env_.ctx, SdbPluginRoot() + "|MaxQueueItems", 5));
  for (int n = 1; n <= 10; ++n) Add(n);

  Recorder rec;
  std::barrier sync(2);
  Result<tools::Items> got[2];
  std::thread t0([&] {
    sync.arrive_and_wait();
    got[0] = store_->GetQueueItems(env_.ctx);
  });
  std::thread t1([&] {
    sync.arrive_and_wait();
    got[1] = other_->GetQueueItems(env_.ctx);
  });
  t0.join();
  t1.join();
  std::set<std::string> all;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->size(), 5u);
    for (const auto& id : Ids(*g)) EXPECT_TRUE(all.insert(id).second) << id << " taken twice";
  }
  EXPECT_EQ(all.size(), 10u);
  // The selections in turns, each unit's first statement (a unit that found
  // its choice held also asks for the oldest free items).
  EXPECT_GT(rec.Count("SELECT sq.id, sq.retry_count, sq.last_try_time, sq.message_id, sq.helo, sq.ip, sq.tls, "
                      "sq.recv_time, sq.sender_email, sq.rcpt_email, (SELECT count(1)"),
            2)
      << "no conflict happened";
  EXPECT_EQ(Texts("select count(*)::text from in_progress"), Strings{"10"});
}

// A retry update that meets a concurrent update of its row under
// SERIALIZABLE fails with 40001 in its transaction and succeeds in the
// next; both changes stay.
TEST_F(CockroachQueueTest, SerializableUpdateConflictIsRetried) {
  Admin("alter database \"" + db_ + "\" set default_transaction_isolation = serializable");
  ASSERT_TRUE(Opened());
  Add(1, 1);
  auto holder = util::pg::Conn::Open(env_.ctx, srv_->AdminParams(db_));
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->ExecScript(env_.ctx, "begin; update smtp_queue set helo = 'other node'"));
  Recorder rec(true);
  Status st;
  std::thread t([&] { st = store_->UpdateQueueRetry(env_.ctx, Id(1), 2, 42); });
  // Commit once the update waits for the row.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = Texts("select count(*)::text from pg_stat_activity where datname = '" + db_ +
                    "' and wait_event_type = 'Lock'")[0] != "0";
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE((*holder)->ExecScript(env_.ctx, "commit"));
  t.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Texts("select helo || ' ' || retry_count::text || ' ' || last_try_time::text from smtp_queue"),
            Strings{"other node 2 42"});
  EXPECT_GE(rec.Count("begin"), 2);
}

}  // namespace standin
}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::cockroach
