/*
 * Builds SQL as Expr values that carry text and bound parameters together. Small helpers make
 * columns, values and conditions; Upsert, Update, Delete and Build assemble them into statements,
 * and Render turns the result into final text with its parameter list. Values passed through V
 * stay out of the text, and identifiers taken from the table descriptors go through Quote.
 */
#include "plugins/modules/settingsdb/cockroach/q.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvo::plugins::modules::settingsdb::cockroach::q {

namespace {

Expr Text(std::string_view sql) {
  Expr e;
  e.Append(sql);
  return e;
}

// The parentheses keep operator precedence intact when the result is nested in a larger condition.
Expr Binary(Expr a, std::string_view op, Expr b) {
  Expr e = Text("(");
  e.Append(a).Append(op).Append(b).Append(")");
  return e;
}

// A single condition is returned bare, two become (a AND b). The list must not be empty, as that
// would render as ().
Expr Join(std::vector<Expr> conds, std::string_view op) {
  if (conds.size() == 1) return conds[0];
  Expr e = Text("(");
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) e.Append(op);
    e.Append(conds[i]);
  }
  // Append returns a reference to e, so without the move the return would copy it.
  return std::move(e.Append(")"));
}

std::string Aliased(const Table& t) { return Quote(t.name) + " AS " + Quote(t.alias); }

// Target columns are written without table or alias, as SQL requires on the left side of SET.
void Sets(Expr& e, const std::vector<Assign>& set) {
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) e.Append(",");
    e.Append(Quote(set[i].col->name)).Append("=").Append(set[i].value);
  }
}

}  // namespace

// Doubles embedded quotes, so a"b becomes "a""b" and cannot end the identifier early.
std::string Quote(std::string_view ident) {
  std::string out = "\"";
  for (char c : ident) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// For statements that alias their table: SELECT, UPDATE and DELETE here.
Expr C(const Column& c) { return Text(Quote(c.alias) + "." + Quote(c.name)); }
// For the update part of an Upsert, whose INSERT has no alias; there the table name refers to the
// row already stored.
Expr OfTable(const Column& c) { return Text(Quote(c.table) + "." + Quote(c.name)); }

Expr V(util::pg::Param v) {
  Expr e;
  e.Bind(std::move(v));
  return e;
}

Expr Eq(Expr a, Expr b) { return Binary(std::move(a), " = ", std::move(b)); }
Expr Lt(Expr a, Expr b) { return Binary(std::move(a), " < ", std::move(b)); }
Expr ILike(Expr a, Expr b) { return Binary(std::move(a), " ILIKE ", std::move(b)); }
Expr AnyOf(Expr v, Expr arr) {
  Expr e = Text("(");
  e.Append(v).Append(" = ANY (").Append(arr).Append("))");
  return e;
}
Expr IsNotNull(Expr a) {
  Expr e = Text("(");
  e.Append(a).Append(" IS NOT NULL)");
  return e;
}
Expr In(Expr a, Expr sub) {
  Expr e = Text("(");
  e.Append(a).Append(" IN (").Append(sub).Append("))");
  return e;
}
// The number is written into the text, not bound: 60 gives (now() - interval '60 seconds').
Expr Ago(int64_t seconds) { return sqlhelpers::L(fmt::format("(now() - interval '{} seconds')", seconds)); }
Expr And(std::vector<Expr> conds) { return Join(std::move(conds), " AND "); }
Expr Or(std::vector<Expr> conds) { return Join(std::move(conds), " OR "); }

// The conflict target is appended unquoted, so it must be a plain column name fixed in code.
Expr Upsert(const Table& t, std::vector<Assign> row, std::string_view conflict, std::vector<Assign> set,
            const Column* returning) {
  // Sorting by name makes the text independent of the caller's order. The column and value loops
  // below both walk this sorted row, which keeps each value under its column.
  std::stable_sort(row.begin(), row.end(), [](const Assign& a, const Assign& b) { return a.col->name < b.col->name; });
  Expr e = Text("INSERT INTO " + Quote(t.name) + " (");
  for (size_t i = 0; i < row.size(); ++i) e.Append(i ? ", " : "").Append(Quote(row[i].col->name));
  e.Append(") VALUES (");
  for (size_t i = 0; i < row.size(); ++i) e.Append(i ? ", " : "").Append(row[i].value);
  e.Append(") ON CONFLICT (").Append(conflict).Append(") DO UPDATE SET ");
  Sets(e, set);
  if (returning) e.Append(" RETURNING ").Append(Quote(returning->name));
  return e;
}

Expr Update(const Table& t, std::vector<Assign> set, Expr where) {
  Expr e = Text("UPDATE " + Aliased(t) + " SET ");
  Sets(e, set);
  return std::move(e.Append(" WHERE ").Append(where));
}

Expr Delete(const Table& t, Expr where) {
  Expr e = Text("DELETE FROM " + Aliased(t) + " WHERE ");
  return std::move(e.Append(where));
}

// An absent where leaves out the clause, and a limit or offset of 0 means none, so LIMIT 0 cannot
// be requested.
Expr Build(const Select& s) {
  Expr e = Text("SELECT ");
  for (size_t i = 0; i < s.cols.size(); ++i) e.Append(i ? ", " : "").Append(s.cols[i]);
  e.Append(" FROM ").Append(Aliased(*s.from));
  if (s.where) e.Append(" WHERE ").Append(*s.where);
  // The first entry opens the clause and later ones follow a comma: ORDER BY a ASC, b DESC.
  for (size_t i = 0; i < s.orderBy.size(); ++i)
    e.Append(i ? ", " : " ORDER BY ").Append(s.orderBy[i].first).Append(s.orderBy[i].second ? " DESC" : " ASC");
  if (s.limit != 0) e.Append(" LIMIT ").Append(V(s.limit));
  if (s.offset != 0) e.Append(" OFFSET ").Append(V(s.offset));
  return e;
}

Expr Sub(const Select& s) {
  Expr e = Text("(");
  return std::move(e.Append(Build(s)).Append(")"));
}

// Parameters are numbered from 1 across the finished statement, so fragments can be combined
// freely before this call.
Result<Stmt> Render(const Expr& e) { return ORVO_TRY(e.Render(1)); }

}  // namespace orvo::plugins::modules::settingsdb::cockroach::q
