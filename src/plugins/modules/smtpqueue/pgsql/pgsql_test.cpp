#include "plugins/modules/smtpqueue/pgsql/pgsql.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "plugins/modules/smtpqueue/pgsql/migrate/migrate.h"
#include "plugins/modules/smtpqueue/pgsql/structs/structs.h"
#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/memsettings/env.h"
#include "testing/pgtest/pgtest.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"

namespace orvo::plugins::modules::smtpqueue::pgsql {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::memsettings::SettingsEnv;
using testing::pgtest::Server;

std::string Orig(const Error& e) { return commerr::UnTrace(e).Text(); }
std::string Key(const char* k) { return SdbPluginRoot() + "|" + k; }

// ---- identity, form, settings (no database) ----

TEST(PgsqlQueueSettings, IdentityAndEmptyForm) {
  SettingsEnv env;
  pgsqlQ q;
  EXPECT_EQ(SdbPluginRoot(), "plugins|3|pgsqlSmtpQueue");
  EXPECT_EQ(*q.GetName(env.ctx), "pgsqlSmtpQueue");
  EXPECT_EQ(*q.GetPType(env.ctx), 3);
  EXPECT_EQ(*q.GetDesc(env.ctx), "PostgreSQL smtp queue");
  EXPECT_EQ(*q.GetVersion(env.ctx), "vx-1.3.0");
  EXPECT_TRUE(q.IsShared(env.ctx));
  EXPECT_TRUE(q.WebExists(env.ctx));
  EXPECT_TRUE(q.Init(env.ctx));
  EXPECT_EQ(json(*q.GetEmptySettings(env.ctx)),
            json::parse(R"([[1,"Host","Адрес сервера","localhost"],[3,"Port","Порт сервера",5432],
              [1,"Db","Имя базы данных","orvo_smtp_queue"],[1,"User","Имя пользователя","postgres"],
              [2,"Pass","Пароль",""],[6,"MaxConn","Максимальное количество одновременных подключений",5,3],
              [6,"MaxQueueItems","Количество обрабатываемых писем за проход",20,20]])"));
  // Nothing stored: empty texts and zeros, not the defaults of the empty form.
  EXPECT_EQ(json(*q.GetSettings(env.ctx, "")),
            json::parse(R"([[1,"Host","Адрес сервера",""],[3,"Port","Порт сервера",0],
              [1,"Db","Имя базы данных",""],[1,"User","Имя пользователя",""],[2,"Pass","Пароль",""],
              [6,"MaxConn","Максимальное количество одновременных подключений",0,3],
              [6,"MaxQueueItems","Количество обрабатываемых писем за проход",0,20]])"));
  // A failing read is the form's failure.
  env.db->FailRead(Key("Db"));
  auto bad = q.GetSettings(env.ctx, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(commerr::Is(bad.error(), testing::memsettings::ErrInjected()));
}

TEST(PgsqlQueueSettings, SaveReadBackAndTheStoredPasswordStaysHidden) {
  SettingsEnv env;
  pgsqlQ q;
  const std::string secret = "Hidden pass+word";
  orvotypes::FormParams form{{"Host", "db.example"}, {"Port", "6543"}, {"Db", "q"},           {"User", "u"},
                             {"Pass", secret},        {"MaxConn", "2"}, {"MaxQueueItems", "5"}};
  ASSERT_TRUE(q.SetSettings(env.ctx, "ignored", form));
  EXPECT_EQ(env.db->WrittenKeys(), (std::vector<std::string>{Key("Host"), Key("Port"), Key("Db"), Key("User"),
                                                             Key("Pass"), Key("MaxConn"), Key("MaxQueueItems")}));
  auto want = structs::ConnParams{"db.example", 6543, "q", "u", secret, 3, 5};
  EXPECT_EQ(*tools::GetSettings(env.ctx, SdbPluginRoot()), want);

  // The form and the configuration dump never carry the password.
  auto rows = q.GetSettings(env.ctx, "");
  ASSERT_TRUE(rows);
  EXPECT_EQ(json(*rows).dump().find("Hidden"), std::string::npos);
  EXPECT_EQ(json((*rows)[5]), json::parse(R"([6,"MaxConn","Максимальное количество одновременных подключений",3,3])"));
  auto cfg = q.Do(env.ctx, "get_config", {});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto* got = std::any_cast<structs::ConnParams>(&*cfg);
  ASSERT_NE(got, nullptr);
  auto noPass = want;
  noPass.Pass.clear();
  EXPECT_EQ(*got, noPass);
  EXPECT_EQ(json(*got), json::parse(R"({"Host":"db.example","Port":6543,"Db":"q","User":"u","Pass":"",
                                        "MaxConn":3,"MaxQueueItems":5})"));

  // The form posted back with its empty password keeps the stored one.
  form["Pass"] = "";
  form["MaxConn"] = "7";
  env.db->ClearOps();
  ASSERT_TRUE(q.SetSettings(env.ctx, "", form));
  EXPECT_EQ(tools::GetSettings(env.ctx, SdbPluginRoot())->Pass, secret);
  EXPECT_EQ(tools::GetSettings(env.ctx, SdbPluginRoot())->MaxConn, 7);

  // A field that is no integer refuses the whole form, naming the field; nothing is written.
  struct Case {
    const char* field;
    const char* value;
  } cases[] = {{"Port", "abc"}, {"MaxConn", ""}, {"MaxQueueItems", "9x"}};
  for (const auto& c : cases) {
    auto f = form;
    f["Host"] = "other.example";
    f[c.field] = c.value;
    env.db->ClearOps();
    auto st = q.SetSettings(env.ctx, "", f);
    ASSERT_FALSE(st) << c.field;
    EXPECT_NE(Orig(st.error()).find(c.field), std::string::npos) << st.error().Text();
    EXPECT_EQ(env.db->WrittenKeys(), std::vector<std::string>{}) << c.field;
    EXPECT_EQ(tools::GetSettings(env.ctx, SdbPluginRoot())->Host, "db.example") << c.field;
  }

  // Deleting the settings of this store does nothing.
  EXPECT_TRUE(q.DelSettings(env.ctx, ""));
  EXPECT_EQ(tools::GetSettings(env.ctx, SdbPluginRoot())->Host, "db.example");
}

// An empty password field keeps the stored password only for the server,
// database and user it was stored for: a save that points the store
// elsewhere in the same form must not take the password along.
TEST(PgsqlQueueSettings, PasswordIsKeptOnlyForTheStoredServerDatabaseAndUser) {
  struct Case {
    const char* what;
    const char* field;  // null: the form as stored
    const char* value;
    bool kept;
  } cases[] = {
      {"unchanged", nullptr, "", true},         {"another host", "Host", "evil.example", false},
      {"another port", "Port", "5433", false},  {"another database", "Db", "other", false},
      {"another user", "User", "postgres", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsEnv env;
    pgsqlQ q;
    orvotypes::FormParams form{{"Host", "db.example"}, {"Port", "6543"}, {"Db", "q"},           {"User", "u"},
                               {"Pass", "service-pw"},  {"MaxConn", "3"}, {"MaxQueueItems", "5"}};
    ASSERT_TRUE(q.SetSettings(env.ctx, "", form));
    form["Pass"] = "";
    if (c.field) form[c.field] = c.value;
    auto st = q.SetSettings(env.ctx, "", form);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(tools::GetSettings(env.ctx, SdbPluginRoot())->Pass, c.kept ? "service-pw" : "");
  }
}

TEST(PgsqlQueueSettings, ConnectionParametersAndPoolSize) {
  structs::ConnParams p{"h", 5433, "d", "u", "p w+@:/", 1, 20};
  auto kw = tools::Keywords(p);
  EXPECT_EQ(kw.host, "h");
  EXPECT_EQ(kw.port, 5433);
  EXPECT_EQ(kw.dbname, "d");
  EXPECT_EQ(kw.user, "u");
  EXPECT_EQ(kw.password, "p w+@:/");  // as typed: a keyword value, never URL text
  EXPECT_EQ(kw.Describe().find("p w+"), std::string::npos);
  for (auto [maxConn, want] : {std::pair{1, 3}, {3, 3}, {0, 3}, {-5, 3}, {8, 8}}) {
    p.MaxConn = maxConn;
    EXPECT_EQ(tools::PoolConfigFor(p).max_conns, want) << maxConn;
  }
  EXPECT_EQ(tools::PoolConfigFor(p).max_conn_idle_time, 10s);
  EXPECT_EQ(tools::PoolConfigFor(p).health_check_period, 5s);
}

TEST(PgsqlQueueSettings, DispatchAndOperationsOfAnUnopenedStore) {
  SettingsEnv env;
  pgsqlQ q;
  for (auto* name : {"nope", "GET_CONFIG", ""}) {
    auto r = q.Do(env.ctx, name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrDoActionNotFound())) << name;
  }
  auto closed = q.Do(env.ctx, "finish_process", {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(Orig(closed.error()), "pgsql smtp queue is not open");
  // Reader-writers need no database.
  auto rw = q.GetTempReaderWriter(env.ctx);
  ASSERT_TRUE(rw);
  ASSERT_NE(*rw, nullptr);
  auto guarded = q.IsSeen(env.ctx, "m", "r");
  ASSERT_FALSE(guarded);
  EXPECT_EQ(Orig(guarded.error()), "pgsql smtp queue is not open");
  EXPECT_EQ(q.CurrentPool(), nullptr);
}

// ---- against the test PostgreSQL ----

class PgsqlQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->CreateDatabase("queue");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    Settings(Server::kUser, Server::kPassword);
    store_ = New();
    ASSERT_TRUE(store_->Init(env_.ctx));
  }
  void TearDown() override {
    if (store_) (void)store_->Close(env_.ctx);
  }
  void Settings(const std::string& user, const std::string& pass) {
    orvotypes::FormParams f{{"Host", srv_->Host()}, {"Port", std::to_string(srv_->Port())},
                            {"Db", db_},            {"User", user},
                            {"Pass", pass},         {"MaxConn", "4"},
                            {"MaxQueueItems", "20"}};
    ASSERT_TRUE(tools::SaveSettings(env_.ctx, SdbPluginRoot(), f));
  }
  Result<util::pg::Rows> Admin(const std::string& sql) {
    auto c = ORVO_TRY(util::pg::Conn::Open(Context::Background(), srv_->AdminParams(db_)));
    return ORVO_TRY(c->Query(Context::Background(), sql));
  }
  // Applies the first n migration files only, as an older server would have.
  Status ApplyFirst(size_t n) {
    std::map<std::string, std::string_view> files;
    for (const auto& [name, text] : migrate::Migrations())
      if (files.size() < n) files.emplace(name, text);
    auto src = util::migrate::EmbeddedSource(files);
    ORVO_TRY(util::pg::MigrateUp(env_.ctx, srv_->Params(db_), *src));
    return Ok();
  }
  std::string Version() {
    auto r = Admin("select version::text || ' ' || dirty::text from schema_migrations");
    return r && r->Count() == 1 ? std::string(r->Text(0, 0)) : "?";
  }
  // Columns, keys and indexes of the queue tables, one line each.
  std::string Schema() {
    std::string out;
    auto cols = Admin(
        "select table_name || '.' || column_name || ' ' || data_type || coalesce('(' || character_maximum_length || ')', '')"
        " || ' null=' || is_nullable || ' default=' || coalesce(column_default, '-')"
        " from information_schema.columns where table_schema = 'public' and table_name <> 'schema_migrations'"
        " order by table_name, ordinal_position");
    auto keys = Admin(
        "select c.conrelid::regclass::text || ' ' || c.conname || ' ' || pg_get_constraintdef(c.oid)"
        " from pg_constraint c join pg_namespace n on n.oid = c.connamespace"
        " where n.nspname = 'public' and c.conrelid::regclass::text <> 'schema_migrations' order by 1");
    auto idx = Admin(
        "select indexname || ': ' || indexdef from pg_indexes where schemaname = 'public'"
        " and tablename <> 'schema_migrations' order by 1");
    for (auto* r : {&cols, &keys, &idx}) {
      if (!*r) return (*r).error().Text();
      for (int i = 0; i < (*r)->Count(); ++i) out += std::string((*r)->Text(i, 0)) + "\n";
    }
    return out;
  }

  // The type and default of every time column, one line each.
  std::string TimeColumns() {
    auto r = Admin(
        "select table_name || '.' || column_name || ' ' || data_type || ' default=' || coalesce(column_default, '-')"
        " from information_schema.columns where table_schema = 'public' and (table_name, column_name) in"
        " (('smtp_queue', 'last_try_time'), ('smtp_queue', 'recv_time'), ('id_rcpt_map', 'time'),"
        " ('in_progress', 'created_at')) order by 1");
    if (!r) return r.error().Text();
    std::string out;
    for (int i = 0; i < r->Count(); ++i) out += std::string(r->Text(i, 0)) + "\n";
    return out;
  }

  Server* srv_ = nullptr;
  std::string db_;
  SettingsEnv env_;
  std::shared_ptr<pgsqlQ> store_;
};

// The schema as the migrations leave it: times are bigint Unix seconds.
const char* const kSchema = R"(id_rcpt_map.id text null=NO default=-
id_rcpt_map.rcpt text null=NO default=-
id_rcpt_map.time bigint null=YES default=(EXTRACT(epoch FROM now()))::bigint
in_progress.message_id character(32) null=NO default=-
in_progress.created_at bigint null=NO default=(EXTRACT(epoch FROM now()))::bigint
message_payload.smtp_queue_id character(32) null=YES default=-
message_payload.data bytea null=NO default=-
moderated_messages.id bigint null=NO default=nextval('moderated_messages_id_seq'::regclass)
moderated_messages.sender text null=NO default=-
smtp_queue.id character(32) null=NO default=-
smtp_queue.nodeid text null=YES default=''::text
smtp_queue.retry_count integer null=YES default=0
smtp_queue.last_try_time bigint null=YES default=(EXTRACT(epoch FROM now()))::bigint
smtp_queue.message_id text null=NO default=-
smtp_queue.helo text null=NO default=-
smtp_queue.ip text null=NO default=-
smtp_queue.tls boolean null=NO default=-
smtp_queue.recv_time bigint null=YES default=(EXTRACT(epoch FROM now()))::bigint
smtp_queue.sender_email text null=NO default=-
smtp_queue.rcpt_email text null=NO default=-
id_rcpt_map id_rcpt_map_constr UNIQUE (id, rcpt)
in_progress in_progress_pkey PRIMARY KEY (message_id)
message_payload message_payload_smtp_queue_id_fkey FOREIGN KEY (smtp_queue_id) REFERENCES smtp_queue(id) ON DELETE CASCADE
moderated_messages moderated_messages_pkey PRIMARY KEY (id)
smtp_queue smtp_queue_pkey PRIMARY KEY (id)
id_rcpt_map_constr: CREATE UNIQUE INDEX id_rcpt_map_constr ON public.id_rcpt_map USING btree (id, rcpt)
id_rcpt_map_time_idx: CREATE INDEX id_rcpt_map_time_idx ON public.id_rcpt_map USING btree ("time")
id_rcpt_uniqe_idx: CREATE UNIQUE INDEX id_rcpt_uniqe_idx ON public.id_rcpt_map USING btree (id, rcpt)
in_progress_pkey: CREATE UNIQUE INDEX in_progress_pkey ON public.in_progress USING btree (message_id)
moderated_messages_pkey: CREATE UNIQUE INDEX moderated_messages_pkey ON public.moderated_messages USING btree (id)
msg_pl_smtp_q_id_uniq_idx: CREATE UNIQUE INDEX msg_pl_smtp_q_id_uniq_idx ON public.message_payload USING btree (smtp_queue_id)
smtp_queue_pkey: CREATE UNIQUE INDEX smtp_queue_pkey ON public.smtp_queue USING btree (id)
smtp_queue_recv_time_idx: CREATE INDEX smtp_queue_recv_time_idx ON public.smtp_queue USING btree (recv_time, id)
)";

// The time columns as migrations 1 to 6 leave them and as 7 makes them.
const char* const kTimesBefore7 = R"(id_rcpt_map.time integer default=(EXTRACT(epoch FROM now()))::integer
in_progress.created_at integer default=(EXTRACT(epoch FROM now()))::integer
smtp_queue.last_try_time integer default=(EXTRACT(epoch FROM now()))::integer
smtp_queue.recv_time integer default=(EXTRACT(epoch FROM now()))::integer
)";
const char* const kTimesAfter7 = R"(id_rcpt_map.time bigint default=(EXTRACT(epoch FROM now()))::bigint
in_progress.created_at bigint default=(EXTRACT(epoch FROM now()))::bigint
smtp_queue.last_try_time bigint default=(EXTRACT(epoch FROM now()))::bigint
smtp_queue.recv_time bigint default=(EXTRACT(epoch FROM now()))::bigint
)";

// A fresh database, one an older server left after migration 1, 3 or 6,
// and one that is up to date all end with the same schema; the rows an
// older server queued keep their times; Open of an up-to-date database
// sends no migration.
TEST_F(PgsqlQueueTest, OpenMigratesFreshPartlyMigratedAndUpToDateDatabases) {
  const std::string insertRow =
      "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email, last_try_time, recv_time)"
      " values (repeat('a', 32), 'm', 'h', '127.0.0.1', false, 's@x', 'r@x', 2000000001, 2000000002);"
      " insert into message_payload (smtp_queue_id, data) values (repeat('a', 32), 'body');";
  for (size_t applied : {0u, 1u, 3u, 6u}) {
    SCOPED_TRACE(applied);
    auto db = srv_->CreateDatabase("queue");
    ASSERT_TRUE(db);
    db_ = *db;
    Settings(Server::kUser, Server::kPassword);
    if (applied) {
      ASSERT_TRUE(ApplyFirst(applied));
      EXPECT_EQ(Version(), std::to_string(applied) + " false");
      ASSERT_TRUE(srv_->AdminExec(db_, insertRow));
    }
    if (applied == 6) {
      EXPECT_EQ(TimeColumns(), kTimesBefore7);
      ASSERT_TRUE(srv_->AdminExec(db_, "insert into in_progress (message_id, created_at) values (repeat('a', 32), 7);"
                                       " insert into id_rcpt_map (id, rcpt, time) values ('m', 'r@x', 8)"));
    }
    ASSERT_TRUE(store_->Open(env_.ctx));
    EXPECT_EQ(Version(), "9 false");
    EXPECT_EQ(Schema(), kSchema);
    EXPECT_EQ(TimeColumns(), kTimesAfter7);
    EXPECT_EQ(*Admin("select count(*) from pg_tables where tablename = 'in_progress'")->Int(0, 0), 1);
    if (applied) {
      auto row = Admin("select last_try_time::text || ' ' || recv_time::text || ' ' || convert_from(data, 'UTF8')"
                       " from smtp_queue join message_payload on smtp_queue_id = id");
      ASSERT_TRUE(row) << row.error().Text();
      ASSERT_EQ(row->Count(), 1);
      EXPECT_EQ(row->Text(0, 0), "2000000001 2000000002 body");
    }
    if (applied == 6) {
      EXPECT_EQ(*Admin("select created_at from in_progress")->Int(0, 0), 7);
      EXPECT_EQ(*Admin("select time from id_rcpt_map")->Int(0, 0), 8);
    }
  }

  // Up to date: the next Open runs no script of the migrations.
  ASSERT_TRUE(store_->Close(env_.ctx));
  ASSERT_TRUE(store_->Init(env_.ctx));
  std::mutex mu;
  std::vector<std::string> sent;
  {
    util::pg::ObserveStatements obs([&](std::string_view sql, const util::pg::Params&) {
      std::lock_guard lk(mu);
      sent.emplace_back(sql);
    });
    ASSERT_TRUE(store_->Open(env_.ctx));
  }
  for (const auto& sql : sent) {
    for (const auto& [name, text] : migrate::Migrations()) EXPECT_NE(sql, text) << name;
    EXPECT_EQ(sql.find("insert into schema_migrations"), std::string::npos) << sql;  // no version recorded
  }
  EXPECT_EQ(Version(), "9 false");
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_EQ(*Admin("select count(*) from smtp_queue")->Int(0, 0), 1);
  // The times hold values past 2038, and the defaults still give the server's clock.
  ASSERT_TRUE(Admin("update smtp_queue set last_try_time = 4102444800, recv_time = 4102444800"));
  EXPECT_EQ(*Admin("select recv_time from smtp_queue")->Int(0, 0), 4102444800);
  ASSERT_TRUE(srv_->AdminExec(db_, "insert into in_progress (message_id) values (repeat('b', 32))"));
  EXPECT_LE(*Admin("select abs(created_at - extract(epoch from now())::bigint) from in_progress"
                   " where message_id = repeat('b', 32)")->Int(0, 0), 60);
}

// A version left dirty by a failed migration refuses Open and applies
// nothing above it: the schema and the rows stay as they were.
TEST_F(PgsqlQueueTest, DirtyVersionIsRefused) {
  ASSERT_TRUE(ApplyFirst(3));
  ASSERT_TRUE(srv_->AdminExec(db_, "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, rcpt_email)"
                                   " values (repeat('a', 32), 'm', 'h', '127.0.0.1', false, 's@x', 'r@x')"));
  ASSERT_TRUE(Admin("update schema_migrations set dirty = true"));
  const std::string before = Schema();
  auto st = store_->Open(env_.ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("database version 3 is dirty"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(commerr::Is(st.error(), ErrUnavailable()));
  EXPECT_EQ(Version(), "3 true");
  EXPECT_EQ(Schema(), before);
  EXPECT_EQ(*Admin("select count(*) from pg_tables where tablename = 'in_progress'")->Int(0, 0), 0);
  EXPECT_EQ(*Admin("select count(*) from smtp_queue")->Int(0, 0), 1);
}

// Passwords with a blank, "@", ":", "/" (the test role's) or "+" connect;
// a wrong one fails without its text in the error or the journal.
TEST_F(PgsqlQueueTest, PasswordsWithSpecialCharactersConnectAndStayOutOfTexts) {
  const std::string plus = "pl+us p@ss:w/rd+";
  ASSERT_TRUE(srv_->AdminExec("postgres", "drop role if exists orvo_plus; create role orvo_plus login password '" +
                                              plus + "'"));
  ASSERT_TRUE(srv_->AdminExec(db_, "grant all on database \"" + db_ + "\" to orvo_plus; "
                                   "grant all on schema public to orvo_plus"));
  journal::CaptureSink log;
  std::string texts;
  struct Case {
    std::string user, pass;
    bool ok;
  } cases[] = {{Server::kUser, Server::kPassword, true}, {"orvo_plus", plus, true}, {"orvo_plus", plus + "x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    auto db = srv_->CreateDatabase("queue");
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_TRUE(srv_->AdminExec(db_, "grant all on database \"" + db_ + "\" to orvo_plus; "
                                     "grant all on schema public to orvo_plus"));
    Settings(c.user, c.pass);
    auto st = store_->Open(env_.ctx);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Text());
    if (!st) texts += st.error().Text() + "\n";
    auto g = store_->Guard(env_.ctx);
    EXPECT_EQ(bool(g), c.ok);
    if (!g) {
      texts += g.error().Text() + "\n";
      continue;
    }
    auto r = (*g)->Query(env_.ctx, "select current_user::text, count(*) from smtp_queue group by 1 union all "
                                   "select current_user::text, 0");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Text(0, 0), c.user);
  }
  for (const auto& l : log.Lines()) texts += l.msg + "\n";
  EXPECT_NE(texts.find("password authentication failed"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("pl+us"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("p@ss"), std::string::npos) << texts;
}

// A server that accepts connections and never answers: a call whose
// context ends while it waits fails with the context's error and starts no
// reconnection; the pool stays.
TEST_F(PgsqlQueueTest, EndedContextStartsNoReconnection) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_TRUE(env_.db->SetInt(env_.ctx, Key("Port"), ntohs(addr.sin_port)));

  auto [octx, ocancel] = WithTimeout(env_.ctx, 300ms);
  auto open = store_->Open(octx);
  ocancel();
  ASSERT_FALSE(open);
  EXPECT_TRUE(commerr::Is(open.error(), ErrDeadlineExceeded())) << open.error().Text();
  auto pool = store_->CurrentPool();
  ASSERT_NE(pool, nullptr);  // a failed migration leaves the pool in place
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(env_.ctx, 200ms);
    auto g = store_->Guard(ctx);
    cancel();
    ASSERT_FALSE(g);
    EXPECT_TRUE(commerr::Is(g.error(), ErrDeadlineExceeded())) << g.error().Text();
    EXPECT_FALSE(commerr::Is(g.error(), ErrUnavailable()));
    EXPECT_EQ(store_->CurrentPool(), pool);
  }
}

// A reconnection whose new pool answers but cannot be migrated (the schema
// version was left dirty meanwhile) swaps nothing in: the unmigrated pool is
// never handed out, calls within 5 s fail at once, and once the schema is
// mended the next attempt migrates and swaps its pool in.
TEST_F(PgsqlQueueTest, ReconnectionSwapsInOnlyAMigratedPool) {
  ASSERT_TRUE(store_->Open(env_.ctx));
  auto opened = store_->CurrentPool();
  ASSERT_TRUE(Admin("update schema_migrations set dirty = true"));
  opened->Close();  // the current pool gives no connection any more

  auto failed = store_->Guard(env_.ctx);
  auto attemptEnded = std::chrono::steady_clock::now();
  ASSERT_FALSE(failed);
  EXPECT_NE(Orig(failed.error()).find("dirty"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(store_->CurrentPool(), opened);
  auto again = store_->Guard(env_.ctx);
  ASSERT_FALSE(again) << "an unmigrated pool was handed out";
  EXPECT_EQ(Orig(again.error()), "previous reconnect attempt failed. waiting reconnect timeout");
  EXPECT_EQ(store_->CurrentPool(), opened);

  ASSERT_TRUE(Admin("update schema_migrations set dirty = false"));
  std::this_thread::sleep_until(attemptEnded + 5200ms);
  auto back = store_->Guard(env_.ctx);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_NE(*back, opened);
  EXPECT_EQ(store_->CurrentPool(), *back);
  EXPECT_TRUE((*back)->Query(env_.ctx, "select count(*) from smtp_queue"));
}

// Tasks that run while the server goes away and comes back: each call
// either works on the pool it got or fails as a temporary failure, whatever
// pool swaps happen meanwhile. Stops and restarts the shared server.
TEST_F(PgsqlQueueTest, ConcurrentTasksSurviveAnOutageAndPoolSwaps) {
  ASSERT_TRUE(store_->Open(env_.ctx));
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, unavailable{0};
  std::mutex mu;
  std::vector<std::string> other;
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&] {
      while (!stop) {
        auto r = [&]() -> Status {
          auto pool = ORVO_TRY(store_->Guard(env_.ctx));
          auto st = pool->InTx(env_.ctx, [](util::pg::Tx& tx) -> Status {
            ORVO_TRY(tx.Query("select count(*) from smtp_queue"));
            return Ok();
          });
          // As the queue operations pass a connection lost midway on.
          if (!st) return commerr::Fail(tools::AsUnavailable(st.error()));
          return Ok();
        }();
        if (r) {
          ++ok;
        } else if (commerr::Is(r.error(), ErrUnavailable())) {
          ++unavailable;
          std::this_thread::sleep_for(5ms);
        } else {
          std::lock_guard lk(mu);
          other.push_back(r.error().Text());
        }
      }
    });
  auto until = [&](std::atomic<int>& n, int least) {
    for (int i = 0; i < 1000 && n < least; ++i) std::this_thread::sleep_for(10ms);
  };
  until(ok, 20);
  ASSERT_TRUE(srv_->Stop());
  until(unavailable, 20);
  ASSERT_TRUE(srv_->Start());
  int before = ok;
  until(ok, before + 20);
  stop = true;
  for (auto& t : tasks) t.join();
  EXPECT_GE(unavailable, 20);
  EXPECT_GE(ok, before + 20);
  EXPECT_TRUE(other.empty()) << other.size() << " other failures, first: " << other.front();
}

// Stops and restarts the shared server: keep it last in this file.
TEST_F(PgsqlQueueTest, ReconnectsAfterRestartAtMostOnceInFiveSeconds) {
  ASSERT_TRUE(store_->Open(env_.ctx));
  auto before = store_->Guard(env_.ctx);
  ASSERT_TRUE(before);
  ASSERT_TRUE((*before)->Query(env_.ctx, "select count(*) from smtp_queue"));  // leaves an idle connection
  std::shared_ptr<util::pg::Pool> held = *before;  // a task that still holds the first pool
  const std::string waiting = "previous reconnect attempt failed. waiting reconnect timeout";

  ASSERT_TRUE(srv_->Stop());
  struct Restart {
    Server* s;
    ~Restart() { (void)s->Start(); }
  } restart{srv_};

  // The first call finds the connection gone and tries one reconnection: a
  // new pool, which cannot connect and is not swapped in. The failure is a
  // temporary one.
  using Clock = std::chrono::steady_clock;
  auto attemptBegan = Clock::now();
  auto first = store_->Guard(env_.ctx);
  auto attemptEnded = Clock::now();
  ASSERT_FALSE(first);
  EXPECT_TRUE(commerr::Is(first.error(), ErrUnavailable())) << first.error().Text();
  EXPECT_NE(Orig(first.error()), waiting);
  EXPECT_EQ(store_->CurrentPool(), held);

  // Within 5 s every guarded call fails at once and makes no new pool. A
  // call that a slow machine starts later than that may attempt again; then
  // the pause starts anew and the step repeats.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5) << "never called within 5 s of the last attempt";
    auto callBegan = Clock::now();
    auto seen = store_->IsSeen(env_.ctx, "m", "r");
    auto callEnded = Clock::now();
    ASSERT_FALSE(seen);
    EXPECT_TRUE(commerr::Is(seen.error(), ErrUnavailable())) << seen.error().Text();
    if (Orig(seen.error()) == waiting) {
      auto items = store_->GetQueueItems(env_.ctx);
      ASSERT_FALSE(items);
      EXPECT_EQ(Orig(items.error()), waiting);
      EXPECT_EQ(store_->CurrentPool(), held);
      break;
    }
    ASSERT_GE(callEnded - attemptBegan, 5s) << "a new attempt within 5 s: " << Orig(seen.error());
    attemptBegan = callBegan;
    attemptEnded = callEnded;
  }
  // After 5 s: one more attempt, which fails as well and swaps nothing in.
  std::this_thread::sleep_until(attemptEnded + 5200ms);
  auto third = store_->Guard(env_.ctx);
  ASSERT_FALSE(third);
  EXPECT_TRUE(commerr::Is(third.error(), ErrUnavailable()));
  EXPECT_NE(Orig(third.error()), waiting);
  EXPECT_EQ(store_->CurrentPool(), held);

  // Back up: the next call gets through and works, on the pool it had.
  ASSERT_TRUE(srv_->Start());
  auto back = store_->Guard(env_.ctx);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, held);
  auto n = (*back)->Query(env_.ctx, "select count(*) from smtp_queue");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n->Int(0, 0), 0);
  // The task holding the first pool finishes on it: the swap did not close it.
  auto old = held->Query(env_.ctx, "select 1");
  EXPECT_TRUE(old) << old.error().Text();
}

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::pgsql
