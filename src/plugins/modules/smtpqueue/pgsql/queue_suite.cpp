#include "plugins/modules/smtpqueue/pgsql/queue_suite.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"
#include "testing/pgtest/pgtest.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::suite {

using orvotypes::QueueItem;
using util::pg::Params;
using util::pg::Rows;
using ItemList = std::vector<std::shared_ptr<QueueItem>>;

namespace {

const std::vector<int64_t> kDefaultStrategy{300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800};
constexpr int64_t kDay = 24 * 3600;

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

Member OnTestServer(std::string name, std::string root,
                    std::function<std::shared_ptr<orvotypes::SmtpQueuePlugin>()> make) {
  using testing::pgtest::Server;
  Member m;
  m.name = std::move(name);
  m.root = root;
  m.unavailable = []() -> std::string {
    auto s = Server::Shared();
    return s ? "" : "PostgreSQL could not be started: " + s.error().Text();
  };
  m.freshDatabase = []() -> Result<std::string> {
    Server* s = ORVO_TRY(Server::Shared());
    return ORVO_TRY(s->CreateDatabase("sqlqueue"));
  };
  m.open = [root, make](const Context& ctx,
                        const std::string& db) -> Result<std::shared_ptr<orvotypes::SmtpQueuePlugin>> {
    Server* s = ORVO_TRY(Server::Shared());
    orvotypes::FormParams form{{"Host", s->Host()},        {"Port", std::to_string(s->Port())},
                               {"Db", db},                 {"User", Server::kUser},
                               {"Pass", Server::kPassword}, {"MaxConn", "8"},
                               {"MaxQueueItems", "20"}};
    ORVO_TRY(tools::SaveSettings(ctx, root, form));
    auto q = make();
    q->Init(ctx);
    ORVO_TRY(q->Open(ctx));
    return q;
  };
  // One small pool per database, kept for the binary's life.
  struct Pools {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<util::pg::Pool>> byDb;
  };
  auto pools = std::make_shared<Pools>();
  m.sql = [pools](const std::string& db, const std::string& sql, const Params& params) -> Result<Rows> {
    std::shared_ptr<util::pg::Pool> pool;
    {
      std::lock_guard lk(pools->mu);
      auto& p = pools->byDb[db];
      if (!p) {
        Server* s = ORVO_TRY(Server::Shared());
        p = ORVO_TRY(util::pg::Pool::New(s->Params(db), {2, std::chrono::seconds(60), std::chrono::seconds(0)}));
      }
      pool = p;
    }
    return ORVO_TRY(pool->Query(Context::Background(), sql, params));
  };
  return m;
}

// Binaries that only derive fixtures from the suite do not instantiate it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SqlQueueSuite);

// ---- fixture ----

void SqlQueueSuite::SetUp() {
  const Member& m = GetParam();
  if (auto why = m.unavailable(); !why.empty()) {
    if (m.optional) GTEST_SKIP() << why;
    ORVO_SKIP_OR_FAIL(why);
  }
  auto db = m.freshDatabase();
  ASSERT_TRUE(db) << db.error().Text();
  db_ = *db;
  env_.cv->NodeID = kNode;
  auto q = m.open(env_.ctx, db_);
  ASSERT_TRUE(q) << q.error().Text();
  q_ = *q;
  SetStrategy(kDefaultStrategy);
  SetMaxItems(1000);
}

void SqlQueueSuite::TearDown() {
  for (auto& [q, ctx] : nodes_) (void)q->Close(ctx);
  if (q_) (void)q_->Close(env_.ctx);
}

std::shared_ptr<orvotypes::SmtpQueuePlugin> SqlQueueSuite::OpenNode(const std::string& nodeId) {
  auto env = std::make_shared<testing::memsettings::SettingsEnv>();
  env->cv->Settings = env_.db;  // one settings database for all nodes
  env->cv->NodeID = nodeId;
  envs_.push_back(env);
  auto q = GetParam().open(env->ctx, db_);
  EXPECT_TRUE(q) << q.error().Text();
  if (!q) return nullptr;
  nodes_.emplace_back(*q, env->ctx);
  return *q;
}

Result<Rows> SqlQueueSuite::Sql(const std::string& sql, const Params& params) {
  return GetParam().sql(db_, sql, params);
}

int64_t SqlQueueSuite::Int(const std::string& sql, const Params& params) {
  auto r = Sql(sql, params);
  EXPECT_TRUE(r) << sql << ": " << r.error().Text();
  if (!r || r->Count() != 1) return -1;
  auto v = r->Int(0, 0);
  EXPECT_TRUE(v) << sql;
  return v ? *v : -1;
}

int64_t SqlQueueSuite::DbNow() { return Int("select extract(epoch from now())::bigint"); }

std::string SqlQueueSuite::Insert(const Row& r, int64_t now) {
  int n = ++seq_;
  std::string id = fmt::format("{:032x}", 0xfeed0000 + n);
  auto st = Sql(
      "insert into smtp_queue (id, retry_count, last_try_time, message_id, helo, ip, tls, recv_time, sender_email,"
      " rcpt_email) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      {id, r.retryCount, now - r.lastTryAgo, r.messageId.empty() ? fmt::format("msg-{}", n) : r.messageId,
       fmt::format("helo{}.example", n),
       fmt::format("192.0.2.{}", n % 250), n % 2 == 1, now - r.recvAgo, r.sender, r.rcpt});
  EXPECT_TRUE(st) << st.error().Text();
  if (r.body) {
    auto b = Sql("insert into message_payload (smtp_queue_id, data) values ($1, decode($2, 'hex'))", {id, Hex(*r.body)});
    EXPECT_TRUE(b) << b.error().Text();
  }
  return id;
}

void SqlQueueSuite::Clear() {
  for (auto* t : {"in_progress", "message_payload", "smtp_queue", "id_rcpt_map"}) {
    auto st = Sql(fmt::format("delete from {}", t));
    ASSERT_TRUE(st) << st.error().Text();
  }
}

void SqlQueueSuite::SetStrategy(const std::vector<int64_t>& delays) {
  ASSERT_TRUE(env_.db->SetIntList(env_.ctx, "SMTPRetryStrategy", delays));
}

void SqlQueueSuite::SetMaxItems(int64_t n) {
  const std::string key = GetParam().root + "|MaxQueueItems";
  if (n < 0)
    ASSERT_TRUE(env_.db->Del(env_.ctx, key));
  else
    ASSERT_TRUE(env_.db->SetInt(env_.ctx, key, n));
}

std::vector<std::string> SqlQueueSuite::Ids(const ItemList& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it->QId);
  return out;
}

std::vector<std::string> SqlQueueSuite::Take(orvotypes::SmtpQueuePlugin& q, const Context* ctx) {
  auto r = q.GetQueueItems(ctx ? *ctx : env_.ctx);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? Ids(*r) : std::vector<std::string>{};
}

std::vector<std::string> SqlQueueSuite::Texts(const std::string& sql, const Params& params) {
  std::vector<std::string> out;
  auto r = Sql(sql, params);
  EXPECT_TRUE(r) << sql << ": " << r.error().Text();
  for (int i = 0; r && i < r->Count(); ++i) out.emplace_back(r->Text(i, 0));
  return out;
}

std::vector<std::string> SqlQueueSuite::Marked() { return Texts("select message_id from in_progress order by 1"); }

namespace {
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

// ---- due selection ----

// The delay of an item is the strategy's entry number retry_count (none for
// 0, the item is due at once); past the strategy, or below 0, it never is.
// The due test uses the database clock: an attempt whose second ticked
// between insert and selection is repeated.
TEST_P(SqlQueueSuite, DueRuleFollowsRetryCountAndStrategy) {
  struct Case {
    int64_t retry, ago;
    bool due;
  };
  const Case withDefault[] = {
      {0, 0, true},         {0, -60, false},        {1, 299, false},      {1, 300, true},
      {2, 599, false},      {2, 600, true},         {3, 1799, false},     {3, 1800, true},
      {9, 172799, false},   {9, 172800, true},      {10, 100 * kDay, false}, {-1, 100 * kDay, false},
  };
  const Case withEmpty[] = {{0, 0, true}, {1, 100 * kDay, false}, {2, 100 * kDay, false}};
  struct Strategy {
    const char* name;
    std::optional<std::vector<int64_t>> delays;  // nullopt: the key is not stored
    std::vector<Case> cases;
  } strategies[] = {
      {"default", kDefaultStrategy, {std::begin(withDefault), std::end(withDefault)}},
      {"empty", std::vector<int64_t>{}, {std::begin(withEmpty), std::end(withEmpty)}},
      {"never stored", std::nullopt, {std::begin(withEmpty), std::end(withEmpty)}},
  };
  for (const auto& s : strategies) {
    SCOPED_TRACE(s.name);
    if (s.delays)
      SetStrategy(*s.delays);
    else
      ASSERT_TRUE(env_.db->Del(env_.ctx, "SMTPRetryStrategy"));
    std::vector<std::string> want, got, all;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "the database clock never stood still for one attempt";
      Clear();
      want.clear();
      all.clear();
      int64_t now = DbNow();
      for (const auto& c : s.cases) {
        all.push_back(Insert({.retryCount = c.retry, .lastTryAgo = c.ago}, now));
        if (c.due) want.push_back(all.back());
      }
      got = Take(*q_);
      if (DbNow() == now) break;
    }
    EXPECT_EQ(Sorted(got), Sorted(want));
    for (size_t i = 0; i < s.cases.size(); ++i) {
      bool taken = std::find(got.begin(), got.end(), all[i]) != got.end();
      EXPECT_EQ(taken, s.cases[i].due) << "retry_count " << s.cases[i].retry << ", last try " << s.cases[i].ago
                                       << " s ago";
    }
  }
}

// MaxQueueItems bounds one selection, which takes the oldest items; 0 or a
// key never stored means the member's default.
TEST_P(SqlQueueSuite, MaxQueueItemsBoundsASelectionOfTheOldest) {
  const int64_t unset = GetParam().unsetMaxItems;
  const int64_t total = unset + 5;
  std::vector<std::string> byAge;  // oldest first
  int64_t now = DbNow();
  for (int64_t i = 0; i < total; ++i) byAge.push_back(Insert({.recvAgo = 1000 - i}, now));
  struct Case {
    int64_t stored;  // -1: not stored
    int64_t taken;
  } cases[] = {{-1, unset}, {0, unset}, {5, 5}, {1, 1}, {total + 10, total}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(Sql("delete from in_progress"));
    SetMaxItems(c.stored);
    auto got = Take(*q_);
    EXPECT_EQ(got, std::vector<std::string>(byAge.begin(), byAge.begin() + c.taken));
  }
}

// The messages take turns in a selection: the oldest, with many recipients,
// leaves room for the recipients of newer ones; the items still come in
// receipt order (ties by id). Rows that another transaction holds locked
// are skipped, and the oldest free items take their places.
TEST_P(SqlQueueSuite, MessagesTakeTurnsInASelection) {
  SetMaxItems(5);
  int64_t now = DbNow();
  std::vector<std::string> big, small;
  for (int i = 0; i < 30; ++i) big.push_back(Insert({.recvAgo = 100, .messageId = "big"}, now));
  for (int i = 0; i < 3; ++i) small.push_back(Insert({.recvAgo = 50, .messageId = "small"}, now));
  const std::string one = Insert({.recvAgo = 10, .messageId = "one"}, now);
  using Ids = std::vector<std::string>;
  EXPECT_EQ(Take(*q_), (Ids{big[0], big[1], small[0], small[1], one}));
  EXPECT_EQ(Take(*q_), (Ids{big[2], big[3], big[4], big[5], small[2]}));
  EXPECT_EQ(Take(*q_), (Ids{big[6], big[7], big[8], big[9], big[10]}));

  ORVO_PGTEST_SERVER(srv);
  auto db = Texts("select current_database()");
  ASSERT_EQ(db.size(), 1u);
  auto holder = util::pg::Conn::Open(env_.ctx, srv->Params(db[0]));
  ASSERT_TRUE(holder) << holder.error().Text();
  struct Case {
    const char* name;
    Ids held;  // locked by another transaction during the selection
    Ids want;
  } cases[] = {
      {"one message held", {small[0], small[1], small[2]}, {big[0], big[1], big[2], big[3], one}},
      {"all chosen held", {big[0], big[1], small[0], small[1], one}, {big[2], big[3], big[4], big[5], big[6]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sql("delete from in_progress"));
    ASSERT_TRUE((*holder)->ExecScript(
        env_.ctx, fmt::format("begin; select id from smtp_queue where id in ('{}') for update", fmt::join(c.held, "','"))));
    EXPECT_EQ(Take(*q_), c.want);
    ASSERT_TRUE((*holder)->ExecScript(env_.ctx, "rollback"));
  }
}

// Items come oldest receipt first, with every field read from its column.
TEST_P(SqlQueueSuite, ItemsComeInReceiptOrderWithEveryField) {
  int64_t now = DbNow();
  std::vector<std::pair<int64_t, std::string>> ages;  // recvAgo, id
  for (int64_t ago : {50, 10, 30, 40, 20})
    ages.emplace_back(ago, Insert({.retryCount = 1, .lastTryAgo = 301 + ago, .recvAgo = ago,
                                   .sender = fmt::format("S{}@x.example", ago), .rcpt = fmt::format("R{}@y", ago)},
                                  now));
  std::sort(ages.begin(), ages.end(), [](auto& a, auto& b) { return a.first > b.first; });
  auto r = q_->GetQueueItems(env_.ctx);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> want;
  for (auto& [ago, id] : ages) want.push_back(id);
  EXPECT_EQ(Ids(*r), want);
  // The first inserted row (recvAgo 50, seq 1) comes first.
  const QueueItem& it = *r->front();
  EXPECT_EQ(it.QId, want.front());
  EXPECT_EQ(it.RetryCount, 1);
  EXPECT_EQ(it.LastTryTimestamp, now - 351);
  EXPECT_EQ(it.RecvTimestamp, now - 50);
  EXPECT_EQ(it.MessageId, "msg-1");
  EXPECT_EQ(it.Helo, "helo1.example");
  EXPECT_EQ(it.Ip, "192.0.2.1");
  EXPECT_TRUE(it.Tls);
  EXPECT_FALSE((*r)[4]->Tls);  // seq 2
  EXPECT_EQ(it.SenderEmail, "S50@x.example");
  EXPECT_EQ(it.RcptEmail, "R50@y");
}

// A selection marks what it takes, in the same transaction; a marked item
// is never taken, however long it has been due, until its mark goes.
TEST_P(SqlQueueSuite, SelectionMarksItsItemsAndMarkedItemsStayAway) {
  auto a = Insert({.recvAgo = 30});
  auto b = Insert({.lastTryAgo = 100 * kDay, .recvAgo = 20});
  auto c = Insert({.recvAgo = 10});
  ASSERT_TRUE(Sql("insert into in_progress (message_id, created_at) values ($1, 0)", {b}));
  int64_t before = DbNow();
  EXPECT_EQ(Take(*q_), (std::vector<std::string>{a, c}));
  EXPECT_EQ(Marked(), Sorted({a, b, c}));
  EXPECT_GE(Int("select min(created_at) from in_progress where message_id <> $1", {b}), before);
  EXPECT_EQ(Int("select created_at from in_progress where message_id = $1", {b}), 0);
  EXPECT_EQ(Take(*q_), std::vector<std::string>{});
  ASSERT_TRUE(Sql("delete from in_progress where message_id = $1", {b}));
  EXPECT_EQ(Take(*q_), std::vector<std::string>{b});
}

// A failure while the selected rows are read fails the selection: nothing
// is marked and nothing stays locked.
TEST_P(SqlQueueSuite, AFailedReadTakesAndMarksNothing) {
  std::vector<std::string> ids{Insert({}), Insert({}), Insert({})};
  ASSERT_TRUE(Sql("update smtp_queue set recv_time = null where id = $1", {ids[1]}));
  auto r = q_->GetQueueItems(env_.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(Marked(), std::vector<std::string>{});
  ASSERT_TRUE(Sql("update smtp_queue set recv_time = 0 where id = $1", {ids[1]}));
  auto other = OpenNode("node-b");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Sorted(Take(*other, &nodes_.back().second)), Sorted(ids));
}

// Two nodes on one database, several passes each at once: no item is
// taken twice, and together they take every item.
TEST_P(SqlQueueSuite, ConcurrentSelectionsOfTwoNodesShareTheItems) {
  constexpr int kItems = 400, kThreadsPerNode = 4;
  SetMaxItems(7);
  int64_t now = DbNow();
  std::set<std::string> all;
  for (int i = 0; i < kItems; ++i) all.insert(Insert({.recvAgo = i % 37}, now));
  auto b = OpenNode("node-b");
  ASSERT_NE(b, nullptr);
  const Context bctx = nodes_.back().second;

  std::mutex mu;
  std::multiset<std::string> taken;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerNode; ++t) {
    auto* q = t % 2 ? b.get() : q_.get();
    const Context ctx = t % 2 ? bctx : env_.ctx;
    threads.emplace_back([&, q, ctx] {
      // A pass that finds nothing ends the loop; bounded in any case.
      for (int pass = 0; pass < kItems; ++pass) {
        auto r = q->GetQueueItems(ctx);
        std::lock_guard lk(mu);
        // A selection that lost a serialization conflict after its retries
        // took nothing; the worker's next pass goes on (serializable
        // stores under this much contention).
        if (!r && util::pg::SqlState(r.error()) == "40001") continue;
        if (!r) {
          errors.push_back(r.error().Text());
          return;
        }
        if (r->empty()) return;
        for (const auto& it : *r) taken.insert(it->QId);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, first: " << errors.front();
  std::vector<std::string> twice;
  for (const auto& id : all)
    if (taken.count(id) > 1) twice.push_back(id);
  EXPECT_EQ(twice, std::vector<std::string>{}) << "items taken more than once";
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), all);
  EXPECT_EQ(Int("select count(*) from in_progress"), kItems);
  EXPECT_EQ(Take(*q_), std::vector<std::string>{});
}

// ---- stored message, deletion, retries ----

TEST_P(SqlQueueSuite, StoredMessageIsReadWholeAndAMissingOneIsNone) {
  std::string body;
  for (int i = 0; i < 70000; ++i) body.push_back(char(i * 7 % 256));
  body += "\r\n.\r\n";
  auto with = Insert({.body = body});
  auto without = Insert({});
  auto rw = q_->GetQueueItemReaderWriter(env_.ctx, with);
  ASSERT_TRUE(rw) << rw.error().Text();
  ASSERT_NE(*rw, nullptr);
  auto got = (*rw)->ReadAll();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == body) << got->size() << " bytes read of " << body.size();
  EXPECT_TRUE((*rw)->Close());
  for (const auto& id : {without, std::string(32, 'f')}) {
    auto none = q_->GetQueueItemReaderWriter(env_.ctx, id);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_EQ(*none, nullptr);
  }
}

// MarkAsSeenAndDelete is one transaction: when the deletion fails, the pair
// is not recorded either (and the item stays for its next attempt).
TEST_P(SqlQueueSuite, SeenAndDeleteIsOneTransaction) {
  auto id = Insert({.body = "body"});
  ASSERT_TRUE(Sql("create function orvo_refuse() returns trigger language plpgsql as $$"
                  " begin raise exception 'refused'; end $$"));
  ASSERT_TRUE(Sql("create trigger orvo_refuse before delete on smtp_queue for each row execute function orvo_refuse()"));
  EXPECT_FALSE(q_->MarkAsSeenAndDelete(env_.ctx, "<one@x>", "r@example.org", id));
  ASSERT_TRUE(Sql("drop trigger orvo_refuse on smtp_queue"));
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 0);
  EXPECT_EQ(Int("select count(*) from smtp_queue where id = $1", {id}), 1);
}

// Deletion takes the item's stored message and mark with it; the retry
// update records the attempt, keeps the message and removes the mark;
// MarkAsSeenAndDelete does both of its steps. Other items' marks stay, and
// an unknown id is no failure.
TEST_P(SqlQueueSuite, DeletionAndRetryUpdateEndTheMark) {
  struct Case {
    const char* name;
    std::function<Status(const std::string& id)> op;
    bool rowKept;
  } cases[] = {
      {"delete", [&](const std::string& id) { return q_->DeleteQueueItem(env_.ctx, id); }, false},
      {"retry", [&](const std::string& id) { return q_->UpdateQueueRetry(env_.ctx, id, 3, 4102444800); }, true},
      {"seen and delete",
       [&](const std::string& id) { return q_->MarkAsSeenAndDelete(env_.ctx, "<m@x>", "R@Example.org", id); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    auto id = Insert({.recvAgo = 2, .body = "body"});
    auto other = Insert({.recvAgo = 1, .body = "other"});
    ASSERT_EQ(Take(*q_), (std::vector<std::string>{id, other}));
    ASSERT_TRUE(c.op(id));
    EXPECT_EQ(Marked(), std::vector<std::string>{other});
    EXPECT_EQ(Int("select count(*) from smtp_queue where id = $1", {id}), c.rowKept ? 1 : 0);
    EXPECT_EQ(Int("select count(*) from message_payload where smtp_queue_id = $1", {id}), c.rowKept ? 1 : 0);
    EXPECT_EQ(Int("select count(*) from message_payload"), c.rowKept ? 2 : 1);
    EXPECT_TRUE(c.op(std::string(32, 'e')));
  }
  // Seen and deleted: the pair is recorded.
  auto seen = q_->IsSeen(env_.ctx, "<m@x>", "r@example.org");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  // The retry update's row: this node's id, the count and the time given.
  Clear();
  auto id = Insert({.body = "b"});
  ASSERT_TRUE(q_->UpdateQueueRetry(env_.ctx, id, 3, 4102444800));
  auto r = Sql("select nodeid, retry_count, last_try_time from smtp_queue where id = $1", {id});
  ASSERT_TRUE(r && r->Count() == 1);
  EXPECT_EQ(r->Text(0, 0), kNode);
  EXPECT_EQ(*r->Int(0, 1), 3);
  EXPECT_EQ(*r->Int(0, 2), 4102444800);
}

// ---- duplicate guard ----

// The Message-ID is compared exactly, the recipient in lower case; a pair
// recorded twice stays one row with its first time.
TEST_P(SqlQueueSuite, DuplicateGuardComparesIdExactlyAndRecipientInLowerCase) {
  ASSERT_TRUE(q_->MarkAsSeen(env_.ctx, "<Id.1@Example.ORG>", "User@Example.COM"));
  auto row = Sql("select id, rcpt from id_rcpt_map");
  ASSERT_TRUE(row && row->Count() == 1);
  EXPECT_EQ(row->Text(0, 0), "<Id.1@Example.ORG>");
  EXPECT_EQ(row->Text(0, 1), "user@example.com");
  struct Case {
    const char* mid;
    const char* rcpt;
    bool seen;
  } cases[] = {
      {"<Id.1@Example.ORG>", "user@example.com", true},  {"<Id.1@Example.ORG>", "USER@EXAMPLE.COM", true},
      {"<Id.1@Example.ORG>", "User@Example.COM", true},  {"<id.1@example.org>", "user@example.com", false},
      {"Id.1@Example.ORG", "user@example.com", false},   {"<Id.1@Example.ORG>", "user2@example.com", false},
  };
  for (const auto& c : cases) {
    auto r = q_->IsSeen(env_.ctx, c.mid, c.rcpt);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.seen) << c.mid << " " << c.rcpt;
  }
  // Recorded at once by several deliveries: one row, no failure.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!q_->MarkAsSeen(env_.ctx, "<twice@x>", "r@x")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Int("select count(*) from id_rcpt_map where id = '<twice@x>'"), 1);
  ASSERT_TRUE(Sql("delete from id_rcpt_map where id = '<twice@x>'"));

  int64_t t = std::time(nullptr) - 3 * kDay;
  ASSERT_TRUE(Sql("update id_rcpt_map set time = $1", {t}));
  ASSERT_TRUE(q_->MarkAsSeen(env_.ctx, "<Id.1@Example.ORG>", "USER@example.com"));
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 1);
  EXPECT_EQ(Int("select time from id_rcpt_map"), t);
}

// Both duplicate operations first drop the records older than a week by
// this server's clock.
TEST_P(SqlQueueSuite, DuplicateRecordsExpireAfterAWeek) {
  struct Case {
    const char* name;
    std::function<Status()> op;
  } cases[] = {
      {"IsSeen", [&]() -> Status {
         auto r = q_->IsSeen(env_.ctx, "old", "r");
         if (!r) return commerr::Fail(r.error());
         EXPECT_FALSE(*r);
         return Ok();
       }},
      {"MarkAsSeen", [&] { return q_->MarkAsSeen(env_.ctx, "new", "r"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    int64_t now = std::time(nullptr);
    ASSERT_TRUE(Sql("insert into id_rcpt_map (id, rcpt, time) values ('old', 'r', $1), ('recent', 'r', $2)",
                    {now - 8 * kDay, now - 6 * kDay}));
    ASSERT_TRUE(c.op());
    auto r = Sql("select id from id_rcpt_map where id <> 'new' order by id");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Count(), 1);
    EXPECT_EQ(r->Text(0, 0), "recent");
  }
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::suite
