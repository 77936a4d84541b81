// SQL statement helpers for the CockroachDB stores: a transaction runner that
// repeats a transaction on write conflicts, and a small SQL fragment type with
// constructors of the expressions the stores need. Values are always bound
// parameters; only code-given names and fragments become SQL text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/pg/pg.h"

namespace orvo::util::pg {
class Pool;
class Tx;
}  // namespace orvo::util::pg

namespace orvo::util::sqlhelpers {

// ---- transactions ----

// Runs fn in a transaction, up to kAttempts times. Each attempt follows the
// client-side retry protocol: SAVEPOINT cockroach_restart before fn, RELEASE
// after it; a serialization failure (SQLSTATE 40001 or CR000, found through
// traces and wraps) rolls back to the savepoint and runs fn again, at most
// kRunsPerAttempt times (but PostgreSQL's own "could not serialize access",
// which only a new transaction gets past); then COMMIT. A failed attempt is followed by a new
// one, after a short random pause, when its error is such a failure or its
// text names one of the CockroachDB retry errors. A commit error is returned (never a success);
// when COMMIT got no answer (connection lost, context ended) the error says
// the outcome is unknown and no further attempt is made. fn must be safe to run again and
// must not end the transaction itself.
// Result: nothing, or the last error traced.
inline constexpr int kAttempts = 16;
// The pause before attempt n + 1 of a transaction that lost to another: a
// random part of a span that doubles from 2 ms to 64 ms, so that the
// transactions that failed on each other do not meet again at once (on
// PostgreSQL a failed transaction keeps its snapshot, so only a new attempt
// after the other's commit can pass).
std::chrono::milliseconds RetryPause(int n);
inline constexpr int kRunsPerAttempt = 5;
Status ExecWithRetry(const Context& ctx, pg::Pool& pool, const std::function<Status(pg::Tx&)>& fn);

// Runs fn, one statement outside an explicit transaction, again while it
// fails as a retried transaction would be run again (a serialization
// failure, a CockroachDB retry error), at most kAttempts * kRunsPerAttempt
// runs. Such a failure left nothing behind, so fn may run again.
Status RetryStatement(const Context& ctx, const std::function<Status()>& fn);

// Whether err carries a serialization failure code (40001, CR000).
bool IsRetryableCode(const Error& err);
// Whether err's text names a CockroachDB retry error.
bool HasRetryText(const Error& err);

// ---- SQL fragments ----

// A column identifier, "name" or "table.name".
struct Col {
  std::string ident;
  explicit Col(std::string i) : ident(std::move(i)) {}
};

// A statement text with "$n" placeholders and its parameters in order.
struct Stmt {
  std::string sql;
  pg::Params params;
};

// A piece of SQL with bound values: text pieces between the values.
class Expr {
 public:
  Expr() : pieces_(1) {}
  Expr(const Col& c);  // the column, as an identifier

  // Renders with placeholders numbered from `first`; fails when a
  // constructor refused its input.
  Result<Stmt> Render(int first = 1) const;

  // Building blocks for the constructors below.
  Expr& Append(std::string_view sql);
  Expr& Append(const Expr& e);
  Expr& Bind(pg::Param v);
  static Expr Failed(Error err);

 private:
  std::vector<std::string> pieces_;  // one more than args_
  pg::Params args_;
  Error err_;
};

// An argument of F or L: an expression, a column or a bound value.
struct Arg {
  Expr e;
  Arg(Expr x) : e(std::move(x)) {}
  Arg(const Col& c) : e(c) {}
  Arg(pg::Param v) { e.Bind(std::move(v)); }
  Arg(std::string v) : Arg(pg::Param(std::move(v))) {}
  Arg(std::string_view v) : Arg(pg::Param(v)) {}
  Arg(const char* v) : Arg(pg::Param(v)) {}
  Arg(int64_t v) : Arg(pg::Param(v)) {}
  Arg(int v) : Arg(pg::Param(v)) {}
  Arg(double v) : Arg(pg::Param(v)) {}
  Arg(bool v) : Arg(pg::Param(v)) {}
  Arg(std::chrono::system_clock::time_point t);
};

// A bound value.
Expr V(Arg v);
// A function call name(arg, ...); the name is written as an identifier.
Expr F(std::string_view name, std::vector<Arg> args = {});
// A literal fragment; each "?" takes the next argument. A "?" without an
// argument is left in the text (the server refuses it); surplus arguments
// are not rendered.
Expr L(std::string_view sql, std::vector<Arg> args = {});

// date_trunc('unit', date); the unit must be one the server knows (any case),
// else rendering fails.
Expr DateTrunc(std::string_view unit, Arg date);
Expr Lower(Arg e);
Expr Count1();
Expr Now();
Expr ArrayAgg(Arg e);
// The value is bound (text, 64-bit integer or 64-bit float).
Expr ArrayAppend(const Col& array, pg::Param value);
Expr ArrayRemove(const Col& array, pg::Param value);
// The name part of a column identifier.
std::string ColName(const Col& c);

}  // namespace orvo::util::sqlhelpers
