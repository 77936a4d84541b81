// Paged lists of the statement layer: the search pattern, the page clause and one page read back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/records.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

// "%" + text + "%" with the LIKE wildcards and the escape character of the
// text escaped (matched with ILIKE ... ESCAPE '\').
std::string LikePattern(const std::string& search);
// " limit N offset M" of a page number and a page size above 0 ("" for the
// whole list).
std::string LimitOffset(const orvotypes::Pagination& p);
// The paged form of a statement: column 0 the count of all of inner's rows,
// then inner's columns, ordered by order, one page.
std::string Paged(const std::string& inner, const std::string& order, const orvotypes::Pagination& p);

// One page of a list. A search matches case-insensitively anywhere in the
// list's column, its own "%" and "_" taken literally; PageNum above 0 with
// PageSize above 0 takes that page, anything else the whole list. The total
// counts every match.
template <typename T>
struct Page {
  std::vector<T> list;
  int64_t total = 0;  // read from the page's rows, so an empty page has 0
};

// The rows of a Paged statement: the total from column 0, each record
// filled by fill(row, record).
template <typename T, typename Fill>
Result<Page<T>> ReadPage(const util::pg::Rows& rows, Fill fill) {
  Page<T> out;
  for (int i = 0; i < rows.Count(); ++i) {
    if (i == 0) out.total = ORVO_TRY(rows.Int(0, 0));
    T rec;
    ORVO_TRY(fill(i, rec));
    out.list.push_back(std::move(rec));
  }
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
