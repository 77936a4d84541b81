/*
 * Runs a transaction body until it commits or fails for good, and builds SQL fragments that keep
 * their values apart from the text. ExecWithRetry loops over Attempt, which opens a new
 * transaction each time and repeats the body from a savepoint; the Outcome it returns tells the
 * loop whether to go on. An Expr holds text pieces and values in turn, so placeholders get their
 * numbers only in Render, when the whole statement is known. A constructor's error travels inside
 * the Expr and comes out of Render.
 */
#include "util/sqlhelpers/sqlhelpers.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "util/pg/pool.h"

namespace orvo::util::sqlhelpers {

// ---- transactions ----

bool IsRetryableCode(const Error& err) { return pg::IsSerializationFailure(err); }

bool HasRetryText(const Error& err) {
  auto text = err.Text();
  return text.find("TransactionRetryWithProtoRefreshError") != std::string::npos ||
         text.find("WriteTooOldError") != std::string::npos;
}

namespace {

struct Outcome {
  Error err;           // empty on success
  bool again = false;  // a further attempt may succeed
};

// The flag must be worked out first, because err is moved into the result.
Outcome Failed(Error err) {
  bool again = IsRetryableCode(err) || HasRetryText(err);
  return {std::move(err), again};
}

// PostgreSQL's own serialization failures: the transaction keeps the
// snapshot that failed, so a run from the savepoint fails the same way and
// only a new transaction can succeed (CockroachDB's retry errors restart
// the transaction at the savepoint instead).
bool SnapshotBound(const Error& err) {
  return err.Text().find("could not serialize access") != std::string::npos;
}

// Runs a statement of the protocol.
Status Run(pg::Tx& tx, std::string_view sql) {
  if (auto r = tx.Exec(sql); !r) return std::unexpected(r.error());
  return Ok();
}

// Makes one transaction with up to kRunsPerAttempt runs of fn inside it. The savepoint is released
// before COMMIT, so a failure of COMMIT can only be answered by a new attempt.
Outcome Attempt(const Context& ctx, pg::Pool& pool, const std::function<Status(pg::Tx&)>& fn) {
  auto tx = pool.Begin(ctx);
  if (!tx) return Failed(tx.error());
  Status st = Run(*tx, "savepoint cockroach_restart");
  for (int run = 1; st; ++run) {
    st = fn(*tx);
    if (st) st = Run(*tx, "release savepoint cockroach_restart");
    if (st) break;
    // Only the error code leads back to the savepoint; an error known by its text alone ends this
    // attempt and is left to ExecWithRetry.
    if (!IsRetryableCode(st.error()) || SnapshotBound(st.error()) || run >= kRunsPerAttempt || ctx.Done()) break;
    // When the rollback fails, st still holds the error of the run, and that is what the caller
    // gets.
    if (!Run(*tx, "rollback to savepoint cockroach_restart")) break;
    st = Ok();
  }
  if (!st) {
    (void)tx->Rollback();  // its own failure changes nothing for the caller
    return Failed(st.error());
  }
  if (auto c = tx->Commit(); !c) {
    // The server answered: the transaction did not commit. Anything else
    // (connection lost, context ended) leaves its fate unknown.
    auto* pe = pg::AsPgError(c.error());
    if (pe && (pe->kind == pg::ErrKind::kServer || pe->kind == pg::ErrKind::kClient)) return Failed(c.error());
    // again stays false whatever the text says, since a second run could apply a committed change
    // twice.
    return {commerr::Wrap(c.error(), "sqlhelpers: COMMIT did not complete, the transaction's outcome is unknown: " +
                                         c.error().Text()),
            false};
  }
  return {};
}

}  // namespace

// n counts from 1, as a smaller one would shift by a negative number. n = 1 gives a span of 2 (1
// or 2 ms), n = 3 gives 8, and from n = 6 on it stays at 64. Each thread seeds its own generator,
// so no lock is needed.
std::chrono::milliseconds RetryPause(int n) {
  thread_local std::minstd_rand rnd(std::random_device{}());
  const int span = 2 << std::min(n - 1, 5);
  return std::chrono::milliseconds(1 + int(rnd() % unsigned(span)));
}

Status ExecWithRetry(const Context& ctx, pg::Pool& pool, const std::function<Status(pg::Tx&)>& fn) {
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto o = Attempt(ctx, pool, fn);
    if (!o.err) return Ok();
    last = std::move(o.err);
    // The last attempt is checked for before the wait, so the final error is returned without a
    // pause.
    if (!o.again || attempt == kAttempts || ctx.WaitFor(RetryPause(attempt))) break;
  }
  return commerr::Fail(last);
}

// The first run happens even when ctx is already done; the context is checked only before a
// repeat. There is no pause between runs.
Status RetryStatement(const Context& ctx, const std::function<Status()>& fn) {
  Status st = fn();
  for (int run = 1; !st && run < kAttempts * kRunsPerAttempt && !ctx.Done(); ++run) {
    if (!IsRetryableCode(st.error()) && !HasRetryText(st.error())) break;
    st = fn();
  }
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

// ---- SQL fragments ----

namespace {

// Upper-case letters fail the check because the server folds unquoted names to lower case.
bool PlainIdent(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Each dot-separated part as it is when it is a plain lower-case name, else
// double-quoted.
std::string Ident(std::string_view ident) {
  std::string out;
  for (size_t start = 0;;) {
    size_t dot = ident.find('.', start);
    auto part = ident.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (PlainIdent(part)) {
      out += part;
    } else {
      out += '"';
      // A quote inside the name is doubled, so it cannot end the quoted identifier.
      for (char c : part) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

}  // namespace

Expr::Expr(const Col& c) : pieces_{Ident(c.ident)} {}

Result<Stmt> Expr::Render(int first) const {
  if (err_) return commerr::Fail(err_);
  Stmt s;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    s.sql += pieces_[i];
    // Value i follows piece i and the last piece has none: "f(", ", ", ")" with first = 3 gives
    // "f($3, $4)".
    if (i < args_.size()) s.sql += fmt::format("${}", first + int(i));
  }
  s.params = args_;
  return s;
}

Expr& Expr::Append(std::string_view sql) {
  pieces_.back() += sql;
  return *this;
}

Expr& Expr::Append(const Expr& e) {
  // The first error is kept when several parts failed.
  if (e.err_ && !err_) err_ = e.err_;
  // The first piece of e continues the last one here; each value then brings the piece after it,
  // which keeps pieces_ one longer than args_.
  pieces_.back() += e.pieces_[0];
  for (size_t i = 0; i < e.args_.size(); ++i) {
    args_.push_back(e.args_[i]);
    pieces_.push_back(e.pieces_[i + 1]);
  }
  return *this;
}

Expr& Expr::Bind(pg::Param v) {
  args_.push_back(std::move(v));
  // The empty piece takes whatever text is appended after the value.
  pieces_.emplace_back();
  return *this;
}

Expr Expr::Failed(Error err) {
  Expr e;
  e.err_ = std::move(err);
  return e;
}

Arg::Arg(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1'000'000, frac = us % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 us becomes
  // second -1 with fraction 999999.
  if (frac < 0) frac += 1'000'000, --secs;
  time_t tt = time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  pg::Param p(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac));
  p.type = 1184;  // timestamptz
  e.Bind(std::move(p));
}

Expr V(Arg v) { return std::move(v.e); }

Expr F(std::string_view name, std::vector<Arg> args) {
  Expr e;
  e.Append(Ident(name)).Append("(");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) e.Append(", ");
    e.Append(args[i].e);
  }
  // Append returns a reference to e, so without the move the result would be copied.
  return std::move(e.Append(")"));
}

Expr L(std::string_view sql, std::vector<Arg> args) {
  Expr e;
  size_t next = 0, from = 0;
  // Only the given text is scanned, not the arguments put into it. A "?" inside a quoted SQL
  // string takes an argument too.
  for (size_t i = 0; i < sql.size() && next < args.size(); ++i) {
    if (sql[i] != '?') continue;
    e.Append(sql.substr(from, i - from)).Append(args[next++].e);
    from = i + 1;
  }
  return std::move(e.Append(sql.substr(from)));
}

Expr DateTrunc(std::string_view unit, Arg date) {
  static constexpr std::string_view kUnits[] = {"microseconds", "milliseconds", "second", "minute", "hour",
                                                "day",          "week",         "month",  "quarter", "year",
                                                "decade",       "century",      "millennium"};
  std::string lower(unit);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (auto u : kUnits) {
    if (lower != u) continue;
    Expr e;
    // The table's own spelling u is written, never the caller's string.
    e.Append("date_trunc('").Append(u).Append("', ").Append(date.e).Append(")");
    return e;
  }
  return Expr::Failed(commerr::New(fmt::format("sqlhelpers: unknown date_trunc unit \"{}\"", unit)));
}

Expr Lower(Arg e) { return F("lower", {std::move(e)}); }
Expr Count1() { return L("count(1)"); }
Expr Now() { return L("now()"); }
Expr ArrayAgg(Arg e) { return F("array_agg", {std::move(e)}); }
Expr ArrayAppend(const Col& array, pg::Param value) { return F("array_append", {array, std::move(value)}); }
Expr ArrayRemove(const Col& array, pg::Param value) { return F("array_remove", {array, std::move(value)}); }

std::string ColName(const Col& c) {
  auto dot = c.ident.rfind('.');
  return dot == std::string::npos ? c.ident : c.ident.substr(dot + 1);
}

}  // namespace orvo::util::sqlhelpers
