// The PostgreSQL dialect of the CockroachDB queue store's statements: a small
// builder over the sqlhelpers fragments (every value a bound parameter,
// numbered $1, $2, ... by its place), and the runners of built statements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::sql {

using util::sqlhelpers::Arg;
using util::sqlhelpers::Col;
using util::sqlhelpers::Expr;
using util::sqlhelpers::L;
using util::sqlhelpers::Stmt;

// A table under its alias: "name AS alias".
struct Table {
  std::string name;
  std::string alias;
};

// SELECT cols FROM table [WHERE c1 AND c2 ...] [ORDER BY e ASC, ...]
// [LIMIT $n] [OFFSET $n] [FOR UPDATE SKIP LOCKED]. A limit of 0 writes no
// LIMIT clause.
class Select {
 public:
  explicit Select(std::vector<Arg> cols) : cols_(std::move(cols)) {}
  Select& From(const Table& t);
  Select& Where(Expr cond);
  Select& OrderBy(Arg e);  // ascending
  Select& Limit(int64_t n);
  Select& Offset(int64_t n);
  Select& ForUpdateSkipLocked();
  Expr Build() const;

 private:
  std::vector<Arg> cols_;
  std::optional<Table> from_;
  std::vector<Expr> where_, order_;
  int64_t limit_ = 0;
  std::optional<int64_t> offset_;
  bool lock_ = false;
};

// INSERT INTO name (c1, ...) VALUES (...), (...) [suffix]. Columns are
// written by name (no alias).
class Insert {
 public:
  explicit Insert(const Table& t) : table_(t) {}
  Insert& Columns(std::vector<Col> cols);
  Insert& Values(std::vector<Arg> row);  // one row per call
  Insert& Suffix(Expr e);                // e.g. an ON CONFLICT clause
  Expr Build() const;

 private:
  Table table_;
  std::vector<Col> cols_;
  std::vector<std::vector<Arg>> rows_;
  std::optional<Expr> suffix_;
};

// UPDATE name AS alias SET c1 = v1, ... [WHERE ...]; the SET keys are the
// columns' names.
class Update {
 public:
  explicit Update(const Table& t) : table_(t) {}
  Update& Set(const Col& c, Arg v);
  Update& Where(Expr cond);
  Expr Build() const;

 private:
  Table table_;
  std::vector<std::pair<Col, Arg>> set_;
  std::vector<Expr> where_;
};

// DELETE FROM name AS alias [WHERE ...] [RETURNING cols].
class Delete {
 public:
  explicit Delete(const Table& t) : table_(t) {}
  Delete& Where(Expr cond);
  Delete& Returning(std::vector<Col> cols);
  Expr Build() const;

 private:
  Table table_;
  std::vector<Expr> where_;
  std::vector<Col> returning_;
};

// The database's current time in whole Unix seconds.
Expr NowSeconds();

// Runs a built statement on the pool, outside any transaction.
Result<util::pg::Rows> Query(const Context& ctx, util::pg::Pool& pool, const Expr& stmt);
// Runs a built statement in a unit's transaction.
Result<util::pg::Rows> Query(util::pg::Tx& tx, const Expr& stmt);
// Runs the one statement as a unit of its own through ExecWithRetry.
Status ExecQuery(const Context& ctx, util::pg::Pool& pool, const Expr& stmt);

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::sql
