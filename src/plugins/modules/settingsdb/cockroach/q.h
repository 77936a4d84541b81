// The statement builder of the CockroachDB settings store, PostgreSQL
// dialect: identifiers in double quotes, every condition in parentheses,
// the columns of an inserted row in alphabetical order, assignments after
// SET joined by a comma without a space, and every value a numbered
// placeholder ($1, $2, ... in the order of the text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/settingsdb/cockroach/tables/tables.h"
#include "util/sqlhelpers/sqlhelpers.h"

namespace orvo::plugins::modules::settingsdb::cockroach {
namespace sqlhelpers = util::sqlhelpers;
}

namespace orvo::plugins::modules::settingsdb::cockroach::q {

using sqlhelpers::Expr;
using sqlhelpers::Stmt;
using tables::Column;
using tables::Table;

// "name", with a quote inside doubled.
std::string Quote(std::string_view ident);
// The column qualified by its table's alias: "s"."name".
Expr C(const Column& c);
// The column qualified by its table's name: "settings"."name".
Expr OfTable(const Column& c);
// A bound value.
Expr V(util::pg::Param v);

Expr Eq(Expr a, Expr b);      // (a = b)
Expr Lt(Expr a, Expr b);      // (a < b)
Expr ILike(Expr a, Expr b);   // (a ILIKE b)
Expr AnyOf(Expr v, Expr arr); // (v = ANY (arr))
Expr IsNotNull(Expr a);       // (a IS NOT NULL)
Expr In(Expr a, Expr sub);    // (a IN ((sub)))
Expr And(std::vector<Expr> conds);
// (now() - interval '<seconds> seconds'): the only number written into a
// statement's text.
Expr Ago(int64_t seconds);
Expr Or(std::vector<Expr> conds);

// One column's value in an inserted row or after SET.
struct Assign {
  const Column* col;
  Expr value;
};

// INSERT INTO "t" (cols) VALUES (values) ON CONFLICT (conflict) DO UPDATE SET set [RETURNING "returning"]
Expr Upsert(const Table& t, std::vector<Assign> row, std::string_view conflict, std::vector<Assign> set,
            const Column* returning = nullptr);
// UPDATE "t" AS "a" SET set WHERE where
Expr Update(const Table& t, std::vector<Assign> set, Expr where);
// DELETE FROM "t" AS "a" WHERE where
Expr Delete(const Table& t, Expr where);

struct Select {
  std::vector<Expr> cols;
  const Table* from = nullptr;
  std::optional<Expr> where;
  std::vector<std::pair<Expr, bool>> orderBy;  // expression, descending
  int64_t limit = 0;                           // written only when not 0
  int64_t offset = 0;                          // written only when not 0
};
// SELECT cols FROM "t" AS "a" [WHERE] [ORDER BY] [LIMIT $n] [OFFSET $n]
Expr Build(const Select& s);
// (SELECT ...), for a sub-query.
Expr Sub(const Select& s);

// The statement text and its values.
Result<Stmt> Render(const Expr& e);

}  // namespace orvo::plugins::modules::settingsdb::cockroach::q
