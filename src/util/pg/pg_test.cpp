#include "util/pg/pg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/pgtest/pgtest.h"
#include "util/pg/pool.h"

namespace orvo::util::pg {
namespace {

using namespace std::chrono_literals;
using testing::pgtest::Server;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVO_PGTEST_SERVER(srv);
    srv_ = srv;
    auto db = srv->SuiteDatabase();
    ASSERT_TRUE(db) << db.error().Text();
    params_ = srv->Params(*db);
  }
  std::shared_ptr<Pool> NewPool(int max_conns = 4) {
    auto p = Pool::New(params_, PoolConfig{max_conns, 10s, 5s});
    EXPECT_TRUE(p);
    return *p;
  }
  Context ctx_ = Context::Background();
  Server* srv_ = nullptr;
  ConnParams params_;
};

// Stored bodies come back in bytea's hex text form.
TEST(PgValues, ByteaHexForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {{"\\x", ""},
               {"\\x00ff0D0a41", std::string("\x00\xff\r\nA", 5)},
               {"\\x0", std::nullopt},
               {"\\xzz", std::nullopt},
               {"\\xAbcD", std::string("\xab\xcd", 2)},
               {"\\x4g", std::nullopt},
               {"\\x41\xff\xff", std::nullopt},
               {std::string("\\x4\0", 4), std::nullopt},
               {"\\000", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    auto got = DecodeBytea(c.text);
    ASSERT_EQ(bool(got), bool(c.bytes)) << c.text;
    if (got) { EXPECT_EQ(*got, *c.bytes) << c.text; }
  }
}

// The TLS mode without a stored one: PGSSLMODE may strengthen "prefer",
// never weaken it; a stored setting may name only the modes from "prefer" up.
TEST(PgValues, SslModes) {
  struct Case {
    const char* mode;
    const char* byDefault;
    bool settable;
  } cases[] = {{nullptr, "prefer", false},          {"", "prefer", false},
               {"disable", "prefer", false},        {"allow", "prefer", false},
               {"prefer", "prefer", true},          {"require", "require", true},
               {"verify-ca", "verify-ca", true},    {"verify-full", "verify-full", true},
               {"Verify-Full", "prefer", false},    {"bogus", "prefer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(unset)");
    EXPECT_EQ(DefaultSslMode(c.mode), c.byDefault);
    if (c.mode) { EXPECT_EQ(IsSettableSslMode(c.mode), c.settable); }
  }
}

// Texts that break naive quoting, as scalars and inside text arrays.
TEST_F(PgTest, HostileTextsRoundTripAsBoundParameters) {
  auto pool = NewPool();
  ASSERT_TRUE(pool->Exec(ctx_, "create table if not exists hostile(v text)"));
  const std::vector<std::string> texts = {
      "",          "NULL",           "null",        "a,b",        "{x}",  "\"quoted\"", "back\\slash",
      "it's",      "'; drop table hostile; --", " lead and trail ", "$1",   "ünï©ødé",    "tab\there\nnewline",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(pool->ExecTx(ctx_, "insert into hostile(v) values($1)", {Param(t)}));
    auto rows = pool->Query(ctx_, "select $1::text, $2::text[], count(*) from hostile where v = $1",
                            {Param(t), Param(std::vector<std::string>{t, t})});
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->Text(0, 0), t);
    auto arr = rows->TextArray(0, 1);
    ASSERT_TRUE(arr) << arr.error().Text();
    EXPECT_EQ(*arr, (std::vector<std::string>{t, t}));
    EXPECT_EQ(*rows->Int(0, 2), 1);
  }
  // The table survived the injection attempt.
  auto n = pool->Query(ctx_, "select count(*) from hostile");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->Int(0, 0), int64_t(texts.size()));

  // A NUL byte cannot travel in a text parameter: refused, not truncated.
  auto nul = pool->Query(ctx_, "select $1::text", {Param(std::string("a\0b", 3))});
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Text().find("NUL"), std::string::npos);
}

TEST_F(PgTest, NumbersRoundTripExactly) {
  auto pool = NewPool();
  const std::vector<double> floats = {0.1, -0.0, 1e300, 5e-324, 1.0 / 3, -2.5,
                                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const std::vector<int64_t> ints = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  auto rows = pool->Query(ctx_, "select $1::float8[], $2::int8[], $3::float8, $4::bool, $5::float8",
                          {Param(floats), Param(ints), Param(0.1), Param(true), Param(std::nan(""))});
  ASSERT_TRUE(rows) << rows.error().Text();
  auto f = rows->FloatArray(0, 0);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), floats.size());
  for (size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ((*f)[i], floats[i]) << i;
    EXPECT_EQ(std::signbit((*f)[i]), std::signbit(floats[i])) << i;
  }
  EXPECT_EQ(*rows->IntArray(0, 1), ints);
  // Integer arrays as the server writes them: empty, a NULL element (an
  // error), other bounds than 1.
  auto forms = pool->Query(ctx_, "select '{}'::int[], '{7}'::int[], '{1,NULL}'::int[], '[0:1]={5,6}'::int[]");
  ASSERT_TRUE(forms) << forms.error().Text();
  EXPECT_EQ(*forms->IntArray(0, 0), std::vector<int64_t>{});
  EXPECT_EQ(*forms->IntArray(0, 1), std::vector<int64_t>{7});
  EXPECT_FALSE(forms->IntArray(0, 2));
  auto bounded = forms->IntArray(0, 3);
  EXPECT_TRUE(!bounded || *bounded == (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(*rows->Float(0, 2), 0.1);
  EXPECT_EQ(*rows->Bool(0, 3), true);
  EXPECT_TRUE(std::isnan(*rows->Float(0, 4)));

  // NULLs: an error for scalars, an empty list for arrays.
  auto nulls = pool->Query(ctx_, "select null::bool, null::text[]");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->Bool(0, 0));
  EXPECT_TRUE(nulls->TextArray(0, 1)->empty());
}

// Every byte value, and runs of backslashes, octal-looking digits and
// "\\x" after a backslash, come back the same from the server's escape
// form; text that is no escape form is refused.
TEST_F(PgTest, ByteaEscapeFormRoundTrips) {
  auto pool = NewPool();
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  const std::vector<std::string> values = {"", all, "\\\\\\", "\\x41\\000\\1234", std::string("a\0\\\0b", 5),
                                           "plain ascii: text\r\n"};
  std::string got = "left over";
  for (const auto& v : values) {
    std::string hex = "\\x";
    for (unsigned char c : v) hex += fmt::format("{:02x}", c);
    auto rows = pool->Query(ctx_, "select encode($1::bytea, 'escape')", {Param(hex)});
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(DecodeByteaEscape(rows->Text(0, 0), got)) << rows->Text(0, 0);
    EXPECT_EQ(got, v) << rows->Text(0, 0);
  }
  for (const char* bad : {"\\", "a\\", "\\12", "\\128", "\\400", "\\x41"}) {
    EXPECT_FALSE(DecodeByteaEscape(bad, got)) << bad;
  }
}

// Every typed read gives the same value from a binary result as from the
// text one: integers of each width, floats, bools, the arrays, bytea.
TEST_F(PgTest, BinaryResultsReadAsTheTextOnes) {
  auto pool = NewPool();
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string allHex = "\\x";
  for (unsigned char c : all) allHex += fmt::format("{:02x}", c);
  const std::vector<std::string> texts = {"", "a,b", "{x}", "\"q\"", "back\\slash", "NULL", "ünï©ødé"};
  const std::string sql =
      "select $1::int8, (-32768)::int2, (-2147483648)::int4, 4294967295::oid, 9223372036854775807::int8,"
      " 1.5::float4, $2::float8, 'Infinity'::float8, true, false,"
      " '{}'::int4[], '{1,-2,2147483647}'::int4[], $3::int8[], '{-7,8}'::int2[],"
      " $4::text[], '{0.25,-1e300}'::float8[], $5::bytea, ''::bytea, 'plain ünï'::text,"
      " null::int8, null::int4[], null::text[]";
  const Params params = {Param(std::numeric_limits<int64_t>::min()), Param(0.1),
                         Param(std::vector<int64_t>{std::numeric_limits<int64_t>::max(), 0, -1}), Param(texts),
                         Param(allHex)};
  for (Format format : {Format::kText, Format::kBinary}) {
    SCOPED_TRACE(format == Format::kBinary ? "binary" : "text");
    auto rows = pool->Query(ctx_, sql, params, format);
    ASSERT_TRUE(rows) << rows.error().Text();
    for (int col = 0; col < rows->Fields(); ++col) EXPECT_EQ(rows->Binary(col), format == Format::kBinary) << col;
    EXPECT_EQ(*rows->Int(0, 0), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(*rows->Int(0, 1), -32768);
    EXPECT_EQ(*rows->Int(0, 2), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(*rows->Int(0, 3), 4294967295);
    EXPECT_EQ(*rows->Int(0, 4), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(*rows->Float(0, 5), 1.5);
    EXPECT_EQ(*rows->Float(0, 6), 0.1);
    EXPECT_EQ(*rows->Float(0, 7), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*rows->Bool(0, 8), true);
    EXPECT_EQ(*rows->Bool(0, 9), false);
    EXPECT_EQ(*rows->IntArray(0, 10), std::vector<int64_t>{});
    EXPECT_EQ(*rows->IntArray(0, 11), (std::vector<int64_t>{1, -2, 2147483647}));
    EXPECT_EQ(*rows->IntArray(0, 12), (std::vector<int64_t>{std::numeric_limits<int64_t>::max(), 0, -1}));
    EXPECT_EQ(*rows->IntArray(0, 13), (std::vector<int64_t>{-7, 8}));
    EXPECT_EQ(*rows->TextArray(0, 14), texts);
    EXPECT_EQ(*rows->FloatArray(0, 15), (std::vector<double>{0.25, -1e300}));
    EXPECT_EQ(*rows->Bytes(0, 16), all);
    EXPECT_EQ(*rows->Bytes(0, 17), "");
    EXPECT_EQ(rows->Text(0, 18), "plain ünï");
    // NULLs: an error for the scalars and the bytes, an empty list for arrays.
    EXPECT_FALSE(rows->Int(0, 19));
    EXPECT_FALSE(rows->Bytes(0, 19));
    EXPECT_TRUE(rows->IntArray(0, 20)->empty());
    EXPECT_TRUE(rows->TextArray(0, 21)->empty());
  }
}

// Binary values the reads cannot take are errors, never misread numbers:
// a type without a reader, NULL or nested array elements, and array bytes
// that promise more than they hold.
TEST_F(PgTest, BinaryResultsRefuseWhatTheyCannotRead) {
  auto pool = NewPool();
  struct Case {
    const char* expr;
    const char* read;  // "int", "float", "bool", "ints", "texts"
  } cases[] = {
      {"12::numeric", "int"},
      {"'12'::text", "int"},
      {"12::int8", "float"},
      {"1::int4", "bool"},
      {"'{1,NULL}'::int4[]", "ints"},
      {"'{{1,2},{3,4}}'::int4[]", "ints"},
      {"'{1.5}'::numeric[]", "ints"},
      {"'{1,2}'::int4[]", "texts"},
      {"'{a}'::text[]", "ints"},
      {"'1'::text", "ints"},
      // One dimension of five int4 elements, one of them present.
      {"'\\x000000010000000000000017000000050000000100000004000000ff'::bytea", "ints"},
      // An element longer than the bytes left.
      {"'\\x00000001000000000000001700000001000000010000000800000001'::bytea", "ints"},
      // Bytes after the last element.
      {"'\\x0000000100000000000000170000000100000001000000040000000100'::bytea", "ints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto rows = pool->Query(ctx_, fmt::format("select {}", c.expr), {}, Format::kBinary);
    ASSERT_TRUE(rows) << rows.error().Text();
    const std::string_view read = c.read;
    bool failed = read == "int"     ? !rows->Int(0, 0)
                  : read == "float" ? !rows->Float(0, 0)
                  : read == "bool"  ? !rows->Bool(0, 0)
                  : read == "ints"  ? !rows->IntArray(0, 0)
                                    : !rows->TextArray(0, 0);
    EXPECT_TRUE(failed);
  }
  // The well-formed array of the cases above, as its bytes say.
  auto fine = pool->Query(ctx_, "select '\\x000000010000000000000017000000010000000100000004000000ff'::bytea", {},
                          Format::kBinary);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine->Bytes(0, 0), std::string("\0\0\0\1\0\0\0\0\0\0\0\x17\0\0\0\1\0\0\0\1\0\0\0\4\0\0\0\xff", 28));
}

// The binary form is asked for on every path a statement takes: the pool,
// a transaction, a connection's Send and Await; the text form stays the
// default. A statement observer learns the form asked for.
TEST_F(PgTest, BinaryResultsOnEveryPath) {
  auto pool = NewPool(1);
  std::vector<Format> observed;
  ObserveStatements watch([&](std::string_view, const Params&) { observed.push_back(ObservedFormat()); });
  auto isBinary = [](const Result<Rows>& r) { return r && r->Binary(0) && *r->Int(0, 0) == 41 + 1; };
  EXPECT_TRUE(isBinary(pool->Query(ctx_, "select $1::int8 + 1", {Param(int64_t(41))}, Format::kBinary)));
  auto text = pool->Query(ctx_, "select $1::int8 + 1", {Param(int64_t(41))});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->Binary(0));
  EXPECT_EQ(text->Text(0, 0), "42");
  ASSERT_TRUE(pool->InTx(ctx_, [&](Tx& tx) -> Status {
    EXPECT_TRUE(isBinary(tx.Query("select $1::int8 + 1", {Param(int64_t(41))}, Format::kBinary)));
    return Ok();
  }));
  auto c = pool->Acquire(ctx_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send(ctx_, "select 42::int8", {}, Format::kBinary));
  EXPECT_TRUE(isBinary((*c)->Await(ctx_)));
  // Observers are told the form: begin and commit are scripts of text.
  using F = Format;
  EXPECT_EQ(observed, (std::vector<F>{F::kBinary, F::kText, F::kText, F::kBinary, F::kText, F::kBinary}));
}

TEST_F(PgTest, ServerErrorsCarryTheirSqlState) {
  auto pool = NewPool();
  ASSERT_TRUE(pool->Exec(ctx_, "create table if not exists uniq(k int primary key)"));
  ASSERT_TRUE(pool->Exec(ctx_, "insert into uniq values (1) on conflict do nothing"));
  struct Case {
    const char* sql;
    const char* state;
  } cases[] = {
      {"insert into uniq values (1)", "23505"},
      {"selec 1", "42601"},
      {"select * from no_such_table", "42P01"},
      {"select 1/0", "22012"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Exec(ctx_, c.sql);
    ASSERT_FALSE(r);
    // Readable through the trace entries that callers add.
    Error traced = commerr::Trace(commerr::Wrap(r.error(), "outer"));
    EXPECT_EQ(SqlState(traced), c.state);
    EXPECT_NE(r.error().Text().find(std::string("SQLSTATE ") + c.state), std::string::npos);
    ASSERT_NE(AsPgError(r.error()), nullptr);
    EXPECT_EQ(AsPgError(r.error())->kind, ErrKind::kServer);
    EXPECT_FALSE(IsConnectionError(r.error()));
  }
  // The pool is still usable after each failure.
  EXPECT_TRUE(pool->Query(ctx_, "select 1"));
}

// The observer sees every statement with its parameters as sent, on the
// sending thread, the failing ones too; nothing once it is gone.
TEST_F(PgTest, ObservedStatementsAndColumnsByName) {
  auto pool = NewPool(2);
  struct Seen {
    std::string sql;
    std::vector<std::optional<std::string>> values;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  {
    ObserveStatements obs([&](std::string_view sql, const Params& params) {
      Seen s{std::string(sql), {}, std::this_thread::get_id()};
      for (const auto& p : params) s.values.push_back(p.value);
      std::lock_guard lk(mu);
      seen.push_back(std::move(s));
    });
    auto rows = pool->Query(ctx_, "select $1::text as a, $2::int8 as \"B c\"", {Param("x'y"), Param()});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Column("a"), 0);
    EXPECT_EQ(rows->Column("B c"), 1);
    EXPECT_EQ(rows->Column("b c"), -1);
    EXPECT_FALSE(pool->Exec(ctx_, "select 1/$1::int", {Param(int64_t(0))}));
    ASSERT_TRUE(pool->InTx(ctx_, [](Tx& tx) -> Status {
      ORVO_TRY(tx.Exec("select $1::int", {Param(int64_t(7))}));
      return Ok();
    }));
    std::thread other([&] { ASSERT_TRUE(pool->Query(ctx_, "select 2")); });
    other.join();
  }
  ASSERT_TRUE(pool->Query(ctx_, "select 3"));
  std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> got;
  for (const auto& s : seen) got.emplace_back(s.sql, s.values);
  using V = std::vector<std::optional<std::string>>;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, V>>{
                     {"select $1::text as a, $2::int8 as \"B c\"", V{"x'y", std::nullopt}},
                     {"select 1/$1::int", V{"0"}},
                     {"begin", V{}},
                     {"select $1::int", V{"7"}},
                     {"commit", V{}},
                     {"select 2", V{}},
                 }));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_NE(seen[5].thread, std::this_thread::get_id());
}

TEST_F(PgTest, TransactionsRollBackOnEveryFailure) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool->Exec(ctx_, "create table if not exists txt(v int)"));
  ASSERT_TRUE(pool->Exec(ctx_, "delete from txt"));

  // fn fails: rolled back, its error returned.
  auto st = pool->InTx(ctx_, [](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("insert into txt values (1)"));
    return commerr::Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("stop here"), std::string::npos);

  // A failed statement whose error is ignored: commit must not report success.
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("insert into txt values (2)"));
    EXPECT_FALSE(tx->Exec("insert into txt values ('x')"));
    EXPECT_FALSE(tx->Commit());
  }
  // Dropped without commit.
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("insert into txt values (3)"));
  }
  // Committed.
  ASSERT_TRUE(pool->InTx(ctx_, [](Tx& tx) -> Status {
    ORVO_TRY(tx.Exec("insert into txt values (4)"));
    return Ok();
  }));
  auto rows = pool->Query(ctx_, "select array_agg(v) from txt");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows->IntArray(0, 0), (std::vector<int64_t>{4}));
  // The one connection went back to the pool clean each time.
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(PgTest, PoolNeverExceedsItsSizeAndWaitersHonourTheContext) {
  auto p = params_;
  p.application_name = "pool_limit_test";
  auto pool = *Pool::New(p, PoolConfig{2, 10s, 5s});
  {
    auto a = pool->Acquire(ctx_);
    auto b = pool->Acquire(ctx_);
    ASSERT_TRUE(a && b);
    auto [tctx, cancel] = WithTimeout(ctx_, 150ms);
    auto t0 = std::chrono::steady_clock::now();
    auto c = pool->Acquire(tctx);
    cancel();
    ASSERT_FALSE(c);
    EXPECT_TRUE(commerr::Is(c.error(), ErrDeadlineExceeded()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // Many tasks, two connections: the server never sees more than two.
  std::atomic<int> failures{0}, max_seen{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = pool->Query(ctx_,
                             "select count(*) from pg_stat_activity where application_name = 'pool_limit_test'");
        if (!r) {
          ++failures;
          continue;
        }
        int n = int(*r->Int(0, 0));
        int cur = max_seen.load();
        while (n > cur && !max_seen.compare_exchange_weak(cur, n)) {
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(max_seen.load(), 2);
  EXPECT_LE(pool->GetStats().open, 2);

  pool->Close();
  auto after = pool->Query(ctx_, "select 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(commerr::Is(after.error(), ErrPoolClosed()));
  EXPECT_TRUE(commerr::Is(after.error(), ErrUnavailable()));
}

// A wait for a connection ends after acquire_timeout even under a context
// without a deadline (a client session's lasts half an hour); one holder
// (a client address) goes past its share only while a share's worth of the
// pool stays free, so that another address still gets one at once, and a
// thread that holds one of its holder's connections is not made to wait for
// itself.
TEST_F(PgTest, WaitsAreBoundedAndHoldersKeepToTheirShare) {
  PoolConfig cfg{8, 10s, 5s};
  cfg.acquire_timeout = 300ms;
  auto pool = *Pool::New(params_, cfg);  // a share of 2
  auto timedOut = [](const Result<PooledConn>& c) {
    return !c && commerr::Is(c.error(), ErrAcquireTimeout()) && commerr::Is(c.error(), ErrUnavailable());
  };
  {
    std::vector<PooledConn> all;
    for (int i = 0; i < 8; ++i) all.push_back(*pool->Acquire(ctx_));
    const auto t0 = std::chrono::steady_clock::now();
    auto c = pool->Acquire(ctx_);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(timedOut(c)) << (c ? "got one" : c.error().Text());
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
  }
  // A session: a thread of its own that keeps its connection until it ends
  // (a thread that holds one of its holder's is not held back).
  struct Session {
    Session(Pool& pool, const Context& c) {
      t = std::thread([this, &pool, c] {
        got = pool.Acquire(c);
        ready.set_value();
        done.get_future().wait();
        got = std::unexpected(Error());
      });
      ready.get_future().wait();
    }
    ~Session() {
      done.set_value();
      t.join();
    }
    std::promise<void> ready, done;
    Result<PooledConn> got = std::unexpected(Error());
    std::thread t;
  };
  using Sessions = std::vector<std::unique_ptr<Session>>;
  auto open = [&](Sessions& to, const Context& c) {
    to.push_back(std::make_unique<Session>(*pool, c));
    return bool(to.back()->got);
  };
  auto waits = [&](const Context& c) {
    Session s(*pool, c);
    return timedOut(s.got);
  };
  const Context hostile = WithHolder(ctx_, "192.0.2.7");
  auto held = pool->Acquire(hostile);
  ASSERT_TRUE(held) << held.error().Text();
  // The same thread again (a statement while it holds a transaction): lent.
  auto nested = pool->Acquire(hostile);
  EXPECT_TRUE(nested) << nested.error().Text();
  nested = PooledConn();
  // Other sessions of that address get connections past its share until two
  // are left free; the next one waits and gives up.
  Sessions flood, others;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(flood, hostile)) << i;
  EXPECT_TRUE(waits(hostile));
  // Another address does not wait, for its share, and then waits as well.
  const Context other = WithHolder(ctx_, "198.51.100.1");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open(others, other)) << i;
  EXPECT_TRUE(waits(other));
  // A connection back while the flood holds past its share goes to another
  // address, not to the flood.
  others.pop_back();
  EXPECT_TRUE(waits(hostile));
  EXPECT_TRUE(open(others, WithHolder(ctx_, "203.0.113.9")));
  // Once the holder's connections are back, its next session gets one.
  flood.clear();
  held = PooledConn();
  EXPECT_TRUE(open(flood, hostile));
}

// A task that has waited a while gets the connection given back before one
// that asks for it just then (a session that gives its connection back and
// takes one again at once does not keep the others waiting).
TEST_F(PgTest, ALongWaiterGoesBeforeATaskThatComesLater) {
  auto pool = NewPool(1);
  auto held = pool->Acquire(ctx_);
  ASSERT_TRUE(held) << held.error().Text();
  std::atomic<bool> waiterGot{false};
  std::promise<void> release;
  std::thread waiter([&] {
    auto c = pool->Acquire(ctx_);
    EXPECT_TRUE(c) << c.error().Text();
    waiterGot = bool(c);
    release.get_future().wait();
  });
  std::this_thread::sleep_for(Pool::kPatience + 150ms);
  held = PooledConn();
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    release.set_value();
  });
  auto again = pool->Acquire(ctx_);
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(waiterGot.load());
  again = PooledConn();
  waiter.join();
  releaser.join();
}

// A connection handed back wakes one of the tasks waiting for it, not every
// one of them (which would all look, and all but one wait again); each
// connection handed back after it wakes the next. Counted over all the
// hand-backs: on a loaded machine a woken waiter may end its wait only
// after the next hand-back, or by its time slice instead of the wake.
TEST_F(PgTest, AConnectionHandedBackWakesOneWaiter) {
  constexpr int kWaiters = 6;
  // The last waiter waits for all the hand-backs before it: a loaded
  // machine must not time it out.
  auto pool = *Pool::New(params_, PoolConfig{1, 10s, 5s, 0, 60s});
  auto held = pool->Acquire(ctx_);
  ASSERT_TRUE(held) << held.error().Text();
  std::vector<std::promise<void>> release(kWaiters);
  std::vector<int> order;  // the waiters that got the connection
  std::mutex orderMu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto c = pool->Acquire(ctx_);
      EXPECT_TRUE(c) << c.error().Text();
      {
        std::lock_guard lk(orderMu);
        order.push_back(i);
      }
      release[i].get_future().wait();
    });
    // In the queue before the next one asks.
    for (int n = 0; n < 400 && pool->GetStats().waiting < i + 1; ++n) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pool->GetStats().waiting, kWaiters);
  const int64_t before = pool->GetStats().woken;
  // Each hand-back is made by the waiter that got the connection last: the
  // pool keeps arrival order only among waiters that have waited
  // Pool::kPatience, so the first ones may get it in another order.
  std::vector<bool> released(kWaiters, false);
  auto handBack = [&](int w) {
    if (!released[w]) release[w].set_value();
    released[w] = true;
  };
  for (int i = 0; i < kWaiters; ++i) {
    if (i == 0) {
      held = PooledConn();
    } else {
      int last = -1;
      {
        std::lock_guard lk(orderMu);
        if (int(order.size()) == i) last = order.back();
      }
      if (last < 0) break;  // reported below
      handBack(last);
    }
    for (int n = 0; n < 1000; ++n) {
      {
        std::lock_guard lk(orderMu);
        if (int(order.size()) == i + 1) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    {
      std::lock_guard lk(orderMu);
      EXPECT_EQ(int(order.size()), i + 1) << "hand-back " << i;
    }
  }
  for (int w = 0; w < kWaiters; ++w) handBack(w);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(int(order.size()), kWaiters);
  // Waking every waiter at each hand-back makes 6 + 5 + ... + 1 = 21 wakes.
  EXPECT_LE(pool->GetStats().woken - before, kWaiters);
}

// A connection for work that does without one: lent at once or not at
// all, idle or new, never the last one the pool or the holder could still
// lend (that one stays for a waiting Acquire).
TEST_F(PgTest, TryAcquireNeverWaitsNorTakesTheLastConnection) {
  auto pool = *Pool::New(params_, PoolConfig{3, 10s, 5s, 0, 5s, 3});
  auto usable = [&](const std::optional<PooledConn>& c) { return c && *c && (*c)->Query(ctx_, "select 1"); };
  auto first = pool->Acquire(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = pool->TryAcquire(ctx_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(usable(*second));
  EXPECT_EQ(pool->GetStats().made, 2);
  const auto t0 = std::chrono::steady_clock::now();
  auto none = pool->TryAcquire(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto last = pool->Acquire(ctx_);
  EXPECT_TRUE(last) << last.error().Text();
  // Two idle: one is lent again, without a new connection.
  last = PooledConn();
  *second = PooledConn();
  auto again = pool->TryAcquire(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(usable(*again));
  EXPECT_EQ(pool->GetStats().made, 3);
  again = std::nullopt;
  first = PooledConn();

  // A holder with a share of 3 is lent a second one, not its third.
  const Context holder = WithHolder(ctx_, "192.0.2.9");
  auto mine = pool->Acquire(holder);
  ASSERT_TRUE(mine);
  auto more = pool->TryAcquire(holder);
  ASSERT_TRUE(more);
  EXPECT_TRUE(usable(*more));
  auto third = pool->TryAcquire(holder);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  more = std::nullopt;
  mine = PooledConn();

  pool->Close();
  EXPECT_FALSE(pool->TryAcquire(ctx_));
}

TEST_F(PgTest, StatementsArePreparedOncePerConnection) {
  auto pool = NewPool(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Query(ctx_, "select $1::int8 + 1", {Param(int64_t(i))}));
  auto c = pool->Acquire(ctx_);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->PreparedCount(), 1u);
  auto rows = (*c)->Query(ctx_, "select count(*) from pg_prepared_statements where statement = 'select $1::int8 + 1'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows->Int(0, 0), 1);
}

// A statement new to the connection is prepared and run in one exchange
// with the server; a text the server refuses is not kept, and the
// connection serves the next statement, also inside a transaction.
TEST_F(PgTest, AStatementsFirstRunIsOneExchange) {
  auto pool = NewPool(1);
  auto c = pool->Acquire(ctx_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecScript(ctx_, "create temp table t1 (v int8)"));
  struct Case {
    std::string what, sql;
    int64_t arg;
    std::string sqlstate;  // "" when it runs
    size_t newlyPrepared;
  } cases[] = {
      {"a new text", "select $1::int8 + 1", 41, "", 1},
      {"the same text again", "select $1::int8 + 1", 41, "", 0},
      {"a text the server refuses", "selec $1::int8", 1, "42601", 0},
      {"a text whose run fails", "select 10 / $1::int8", 0, "22012", 1},
      {"that text again, running", "select 10 / $1::int8", 5, "", 0},
      {"an insert", "insert into t1 values ($1::int8) returning v", 7, "", 1},
  };
  for (const auto& tc : cases) {
    const int64_t before = (*c)->Exchanges();
    const size_t prepared = (*c)->PreparedCount();
    auto rows = (*c)->Query(ctx_, tc.sql, {Param(tc.arg)});
    EXPECT_EQ((*c)->Exchanges() - before, 1) << tc.what;
    EXPECT_EQ((*c)->PreparedCount() - prepared, tc.newlyPrepared) << tc.what;
    if (tc.sqlstate.empty()) {
      ASSERT_TRUE(rows) << tc.what << ": " << rows.error().Text();
      EXPECT_EQ(rows->Count(), 1) << tc.what;
    } else {
      ASSERT_FALSE(rows) << tc.what;
      EXPECT_EQ(SqlState(rows.error()), tc.sqlstate) << tc.what;
    }
    EXPECT_TRUE((*c)->Usable()) << tc.what;
  }
  auto two = (*c)->Query(ctx_, "select 10 / $1::int8", {Param(int64_t(5))});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two->Int(0, 0), 2);

  // In a transaction: a first run's rows are the transaction's, a refused
  // text fails it as a failing statement does.
  ASSERT_TRUE((*c)->ExecScript(ctx_, "begin"));
  ASSERT_TRUE((*c)->Query(ctx_, "insert into t1 values ($1::int8 * 2)", {Param(int64_t(4))}));
  EXPECT_TRUE((*c)->InTransaction());
  ASSERT_TRUE((*c)->ExecScript(ctx_, "commit"));
  ASSERT_TRUE((*c)->ExecScript(ctx_, "begin"));
  ASSERT_FALSE((*c)->Query(ctx_, "inser into t1 values ($1::int8)", {Param(int64_t(1))}));
  EXPECT_TRUE((*c)->TxFailed());
  ASSERT_TRUE((*c)->ExecScript(ctx_, "rollback"));
  auto sum = (*c)->Query(ctx_, "select sum(v)::int8 from t1 where v > $1::int8", {Param(int64_t(0))});
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum->Int(0, 0), 15);
}

// A statement run with Plan::kOnce is never planned with its values, its
// first run on a connection included, and the mode goes out in the
// statement's own exchange; a statement planned per run after it gets its
// values' plans again. A failed run rolls the mode set with it back, and the
// next statement that wants the mode sets it again.
TEST_F(PgTest, StatementsPlannedOnceAreNotPlannedPerRun) {
  auto pool = NewPool(1);
  auto c = pool->Acquire(ctx_);
  ASSERT_TRUE(c);
  // The server's counts of the runs of sql's statement on this connection by
  // a plan made for all values and by plans made for the run's values.
  auto plans = [&](const std::string& sql) {
    auto rows = (*c)->Query(
        ctx_, fmt::format("select generic_plans, custom_plans from pg_prepared_statements where statement = '{}'", sql));
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows && rows->Count() == 1 ? std::pair{*rows->Int(0, 0), *rows->Int(0, 1)} : std::pair{-1L, -1L};
  };
  struct Case {
    std::string what, sql;
    int64_t arg;
    Plan plan;
    int runs;
    std::string sqlstate;       // of the last run; "" when it runs
    int64_t generic, custom;    // the server's counts after the runs
  } cases[] = {
      {"planned once", "select $1::int8 + 2", 1, Plan::kOnce, 7, "", 7, 0},
      {"planned per run after it", "select $1::int8 + 3", 1, Plan::kPerRun, 3, "", 0, 3},
      {"planned once again", "select $1::int8 + 2", 1, Plan::kOnce, 2, "", 9, 0},
      {"planned per run once more", "select $1::int8 + 3", 1, Plan::kPerRun, 1, "", 0, 4},
      {"planned once, failing where the mode goes out", "select 10 / $1::int8", 0, Plan::kOnce, 1, "22012", 1, 0},
      {"a new text planned once after that failure", "select $1::int8 + 4", 1, Plan::kOnce, 2, "", 2, 0},
  };
  for (const auto& tc : cases) {
    for (int i = 0; i < tc.runs; ++i) {
      const int64_t before = (*c)->Exchanges();
      auto rows = (*c)->Query(ctx_, tc.sql, {Param(tc.arg)}, Format::kText, tc.plan);
      EXPECT_EQ((*c)->Exchanges() - before, 1) << tc.what;
      if (tc.sqlstate.empty()) {
        ASSERT_TRUE(rows) << tc.what << ": " << rows.error().Text();
      } else {
        ASSERT_FALSE(rows) << tc.what;
        EXPECT_EQ(SqlState(rows.error()), tc.sqlstate) << tc.what;
      }
    }
    EXPECT_EQ(plans(tc.sql), std::pair(tc.generic, tc.custom)) << tc.what;
  }
  // A statement that changes the mode where a new one first drops another
  // from a full set of prepared statements.
  for (size_t i = 0; i <= Conn::kMaxPrepared; ++i) {
    const Plan plan = i % 2 ? Plan::kOnce : Plan::kPerRun;
    auto rows = (*c)->Query(ctx_, fmt::format("select $1::int8 + {}", 1000 + i), {Param(int64_t(i))}, Format::kText, plan);
    ASSERT_TRUE(rows) << i << ": " << rows.error().Text();
    EXPECT_EQ(*rows->Int(0, 0), int64_t(1000 + 2 * i)) << i;
  }
  EXPECT_LE((*c)->PreparedCount(), Conn::kMaxPrepared);
}

TEST_F(PgTest, PreparedStatementsAreBoundedPerConnection) {
  auto pool = NewPool(1);
  auto c = pool->Acquire(ctx_);
  ASSERT_TRUE(c);
  auto serverCount = [&] {
    auto rows = (*c)->Query(ctx_, "select count(*) from pg_prepared_statements");
    return rows ? *rows->Int(0, 0) : -1;
  };
  // Texts that differ only in a number, as message-set conditions do; one
  // hot statement in between stays prepared.
  const size_t n = Conn::kMaxPrepared * 2;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE((*c)->Query(ctx_, fmt::format("select $1::int8 + {}", i), {Param(int64_t(i))}));
    auto hot = (*c)->Query(ctx_, "select $1::int8 * 2", {Param(int64_t(i))});
    ASSERT_TRUE(hot);
    ASSERT_EQ(*hot->Int(0, 0), int64_t(i) * 2);
  }
  EXPECT_LE((*c)->PreparedCount(), Conn::kMaxPrepared);
  EXPECT_LE(serverCount(), int64_t(Conn::kMaxPrepared) + 1);  // + the count statement itself
  auto hot = (*c)->Query(ctx_, "select count(*) from pg_prepared_statements where statement = 'select $1::int8 * 2'");
  ASSERT_TRUE(hot);
  EXPECT_EQ(*hot->Int(0, 0), 1);

  // In a failed transaction nothing can be dropped: a new text still runs
  // (unprepared) and fails as the server says, and the cache stays bounded.
  ASSERT_TRUE((*c)->ExecScript(ctx_, "begin"));
  ASSERT_FALSE((*c)->Query(ctx_, "select 1/0 where $1::int8 = 1", {Param(int64_t(1))}));
  auto inFailed = (*c)->Query(ctx_, "select $1::int8 + 100000", {Param(int64_t(1))});
  ASSERT_FALSE(inFailed);
  EXPECT_EQ(SqlState(inFailed.error()), "25P02");
  ASSERT_TRUE((*c)->ExecScript(ctx_, "rollback"));
  EXPECT_LE((*c)->PreparedCount(), Conn::kMaxPrepared);
}

TEST_F(PgTest, ContextEndsWaitsOnTheServer) {
  auto pool = NewPool(1);
  // Already cancelled: nothing is sent.
  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  auto r0 = pool->Query(cctx, "select 1");
  ASSERT_FALSE(r0);
  EXPECT_TRUE(commerr::Is(r0.error(), ErrCanceled()));

  // A deadline during a long statement: the server is told to cancel it.
  // The connection is made first, so that the deadline falls in the
  // statement and not in a slow connect.
  ASSERT_TRUE(pool->Query(ctx_, "select 1"));
  ASSERT_EQ(pool->GetStats().made, 1);
  auto [tctx, tcancel] = WithTimeout(ctx_, 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->Query(tctx, "select pg_sleep(20)");
  tcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The same connection serves the next statement.
  auto made = pool->GetStats().made;
  EXPECT_TRUE(pool->Query(ctx_, "select 1"));
  EXPECT_EQ(pool->GetStats().made, made);
}

TEST_F(PgTest, ConnectionFailuresAreTypedAndHideThePassword) {
  auto bad = params_;
  bad.password = "wrong password 123";
  auto c = Conn::Open(ctx_, bad);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("password authentication failed"), std::string::npos) << c.error().Text();
  EXPECT_EQ(c.error().Text().find(bad.password), std::string::npos);
  EXPECT_TRUE(IsConnectionError(c.error()));

  // The right password with a blank, '@', ':' and '/' gets in unchanged.
  auto ok = Conn::Open(ctx_, params_);
  ASSERT_TRUE(ok) << ok.error().Text();

  auto refused = params_;
  refused.port = 1;
  auto r = Conn::Open(ctx_, refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnectionError(r.error()));
  EXPECT_TRUE(commerr::Is(r.error(), ErrUnavailable()));
}

TEST_F(PgTest, IdleConnectionsClosedByTheServerAreReplaced) {
  auto pool = NewPool(1);
  auto pid = pool->Query(ctx_, "select pg_backend_pid()");
  ASSERT_TRUE(pid);
  auto killer = NewPool(1);
  ASSERT_TRUE(killer->Query(ctx_, "select pg_terminate_backend($1::int)", {Param(*pid->Int(0, 0))}));
  std::this_thread::sleep_for(100ms);
  // The dead idle connection is noticed locally and a new one is made.
  EXPECT_TRUE(pool->Check(ctx_));
  auto again = pool->Query(ctx_, "select pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(*again->Int(0, 0), *pid->Int(0, 0));
  EXPECT_EQ(pool->GetStats().made, 2);
}

// A command asks whether the pool can lend a connection (Check), then sends
// its statements: the idle connection's socket is read once for the Check
// and the statement after it, and not when a statement hands the connection
// back; the next statement's Acquire reads it again. (A connection the
// server closed while idle is still found by the Check: the test above.)
TEST_F(PgTest, ACheckAndTheStatementAfterItReadTheSocketOnce) {
  auto pool = NewPool(1);
  ASSERT_TRUE(pool->Query(ctx_, "select 1"));  // a new connection: nothing to check
  const int64_t before = pool->GetStats().checks;
  ASSERT_TRUE(pool->Check(ctx_));
  ASSERT_TRUE(pool->Query(ctx_, "select 1"));
  EXPECT_EQ(pool->GetStats().checks - before, 1);
  ASSERT_TRUE(pool->Query(ctx_, "select 1"));
  ASSERT_TRUE(pool->Query(ctx_, "select 1"));
  EXPECT_EQ(pool->GetStats().checks - before, 3);
  EXPECT_EQ(pool->GetStats().made, 1);
}

// A Check while no connection can be had without waiting (every one lent)
// answers at once instead of queueing: a command would wait twice, for the
// Check and for its statement, whose own Acquire waits and checks the
// connection it gets. With one free it checks that one as before.
TEST_F(PgTest, ACheckDoesNotQueueForABusyPool) {
  auto pool = NewPool(1);
  {
    auto held = pool->Acquire(ctx_);
    ASSERT_TRUE(held);
    auto [tctx, cancel] = WithTimeout(ctx_, 300ms);
    auto st = pool->Check(tctx);
    EXPECT_TRUE(st) << st.error().Text();
    auto waited = pool->Acquire(tctx);
    cancel();
    ASSERT_FALSE(waited);
    EXPECT_TRUE(commerr::Is(waited.error(), ErrDeadlineExceeded()));
  }
  const int64_t before = pool->GetStats().checks;
  ASSERT_TRUE(pool->Check(ctx_));
  EXPECT_EQ(pool->GetStats().checks - before, 1);
}

// A connection is idle from its hand-back: one held past the idle limit
// without a statement stays in the pool when it comes back.
TEST_F(PgTest, AConnectionIsIdleFromItsHandBack) {
  auto pool = *Pool::New(params_, PoolConfig{2, 500ms, 10ms, 0});
  {
    auto c = pool->Acquire(ctx_);
    ASSERT_TRUE(c) << c.error().Text();
    std::this_thread::sleep_for(700ms);
  }
  std::this_thread::sleep_for(100ms);  // some ten checks later
  EXPECT_EQ(pool->GetStats().idle, 1);
  EXPECT_EQ(pool->GetStats().made, 1);
}

// Idle connections past their idle time are closed down to min_conns; the
// newest ones stay.
TEST_F(PgTest, IdleConnectionsAreClosedDownToTheMinimum) {
  auto pool = *Pool::New(params_, PoolConfig{4, 50ms, 20ms, 2});
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pool->Acquire(ctx_);
      ASSERT_TRUE(c) << c.error().Text();
      held.push_back(std::move(*c));
    }
  }
  ASSERT_EQ(pool->GetStats().idle, 4);
  for (int i = 0; i < 500 && pool->GetStats().open > 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // many idle periods and checks later
  EXPECT_EQ(pool->GetStats().open, 2);
  EXPECT_EQ(pool->GetStats().idle, 2);
  EXPECT_TRUE(pool->Query(ctx_, "select 1"));
  EXPECT_EQ(pool->GetStats().made, 4);
}

}  // namespace
}  // namespace orvo::util::pg
