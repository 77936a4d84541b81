/*
 * Composes SQL statements from fragments and runs them. The chained setters of Select, Insert,
 * Update and Delete only store their parts and return the builder, so clauses may be given in any
 * order; Build then writes them in the order SQL demands. Nothing reaches the database until the
 * resulting Expr goes to Query or ExecQuery, which first render it into text and parameters.
 */
#include "plugins/modules/smtpqueue/cockroach/sql/sql.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::sql {

namespace sh = util::sqlhelpers;

namespace {

Expr TableRef(const Table& t, bool alias) {
  Expr e(Col(t.name));
  if (alias && !t.alias.empty()) e.Append(" AS ").Append(Expr(Col(t.alias)));
  return e;
}

// " WHERE c1 AND c2 ..." (nothing for no conditions).
void AppendWhere(Expr& e, const std::vector<Expr>& conds) {
  // Adds no parentheses of its own, so a condition with OR at its top level has to bring them.
  for (size_t i = 0; i < conds.size(); ++i) e.Append(i ? " AND " : " WHERE ").Append(conds[i]);
}

// The separator goes before every item but the first, so the callback writes one item without
// commas; an empty list writes nothing.
template <typename T, typename F>
void AppendList(Expr& e, const std::vector<T>& items, F&& each) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) e.Append(", ");
    each(e, items[i]);
  }
}

}  // namespace

Select& Select::From(const Table& t) {
  from_ = t;
  return *this;
}
Select& Select::Where(Expr cond) {
  where_.push_back(std::move(cond));
  return *this;
}
Select& Select::OrderBy(Arg e) {
  order_.push_back(std::move(e.e));
  return *this;
}
Select& Select::Limit(int64_t n) {
  limit_ = n;
  return *this;
}
Select& Select::Offset(int64_t n) {
  offset_ = n;
  return *this;
}
Select& Select::ForUpdateSkipLocked() {
  lock_ = true;
  return *this;
}

Expr Select::Build() const {
  Expr e;
  e.Append("SELECT ");
  AppendList(e, cols_, [](Expr& out, const Arg& c) { out.Append(c.e); });
  if (from_) e.Append(" FROM ").Append(TableRef(*from_, true));
  AppendWhere(e, where_);
  if (!order_.empty()) {
    e.Append(" ORDER BY ");
    AppendList(e, order_, [](Expr& out, const Expr& o) { out.Append(o).Append(" ASC"); });
  }
  // Zero means no limit, while offset_ is optional, so Offset(0) still writes its clause. With
  // both set, the limit is bound before the offset, matching their places in the text.
  if (limit_ != 0) e.Append(" LIMIT ").Bind(util::pg::Param(limit_));
  if (offset_) e.Append(" OFFSET ").Bind(util::pg::Param(*offset_));
  if (lock_) e.Append(" FOR UPDATE SKIP LOCKED");
  return e;
}

Insert& Insert::Columns(std::vector<Col> cols) {
  cols_ = std::move(cols);
  return *this;
}
Insert& Insert::Values(std::vector<Arg> row) {
  rows_.push_back(std::move(row));
  return *this;
}
Insert& Insert::Suffix(Expr e) {
  suffix_ = std::move(e);
  return *this;
}

Expr Insert::Build() const {
  Expr e;
  e.Append("INSERT INTO ").Append(TableRef(table_, false)).Append(" (");
  // The column list of an INSERT takes bare names, so sq.id is written as id.
  AppendList(e, cols_, [](Expr& out, const Col& c) { out.Append(Expr(Col(sh::ColName(c)))); });
  e.Append(") VALUES ");
  // Values pair with cols_ by position only: each row needs as many values as there are columns,
  // in the same order.
  AppendList(e, rows_, [](Expr& out, const std::vector<Arg>& row) {
    out.Append("(");
    AppendList(out, row, [](Expr& o, const Arg& v) { o.Append(v.e); });
    out.Append(")");
  });
  if (suffix_) e.Append(" ").Append(*suffix_);
  return e;
}

Update& Update::Set(const Col& c, Arg v) {
  set_.emplace_back(c, std::move(v));
  return *this;
}
Update& Update::Where(Expr cond) {
  where_.push_back(std::move(cond));
  return *this;
}

Expr Update::Build() const {
  Expr e;
  e.Append("UPDATE ").Append(TableRef(table_, true)).Append(" SET ");
  AppendList(e, set_, [](Expr& out, const std::pair<Col, Arg>& kv) {
    // PostgreSQL refuses an alias on the column being assigned; the value on the right may still
    // use qualified columns.
    out.Append(Expr(Col(sh::ColName(kv.first)))).Append(" = ").Append(kv.second.e);
  });
  AppendWhere(e, where_);
  return e;
}

Delete& Delete::Where(Expr cond) {
  where_.push_back(std::move(cond));
  return *this;
}
Delete& Delete::Returning(std::vector<Col> cols) {
  returning_ = std::move(cols);
  return *this;
}

Expr Delete::Build() const {
  Expr e;
  e.Append("DELETE FROM ").Append(TableRef(table_, true));
  AppendWhere(e, where_);
  if (!returning_.empty()) {
    e.Append(" RETURNING ");
    AppendList(e, returning_, [](Expr& out, const Col& c) { out.Append(Expr(Col(sh::ColName(c)))); });
  }
  return e;
}

Expr NowSeconds() { return L("extract(epoch from ?)::integer", {sh::Now()}); }

Result<util::pg::Rows> Query(const Context& ctx, util::pg::Pool& pool, const Expr& stmt) {
  auto s = ORVO_TRY(stmt.Render());
  return ORVO_TRY(pool.Query(ctx, s.sql, s.params));
}

Result<util::pg::Rows> Query(util::pg::Tx& tx, const Expr& stmt) {
  auto s = ORVO_TRY(stmt.Render());
  return ORVO_TRY(tx.Query(s.sql, s.params));
}

// The statement is rendered once, before the retry loop, so a rendering failure is not retried and
// each attempt sends the same text and parameters.
Status ExecQuery(const Context& ctx, util::pg::Pool& pool, const Expr& stmt) {
  auto s = ORVO_TRY(stmt.Render());
  ORVO_TRY(util::sqlhelpers::ExecWithRetry(ctx, pool, [&](util::pg::Tx& tx) -> Status {
    ORVO_TRY(tx.Exec(s.sql, s.params));
    return Ok();
  }));
  return Ok();
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::sql
