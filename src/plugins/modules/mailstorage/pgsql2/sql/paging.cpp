// The search pattern and page clauses of paged lists.
#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"

#include <fmt/format.h>

#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

// Builds the SQL text for searching and paging lists, with Paged wrapping a statement so that each
// row also carries the total.
std::string LikePattern(const std::string& search) { return helpers::LikeContains(search); }

std::string LimitOffset(const orvotypes::Pagination& p) {
  if (p.PageNum <= 0 || p.PageSize <= 0) return "";
  // Pages count from 1: page 3 of size 20 gives limit 20 offset 40.
  return fmt::format(" limit {} offset {}", p.PageSize, p.PageSize * (p.PageNum - 1));
}

std::string Paged(const std::string& inner, const std::string& order, const orvotypes::Pagination& p) {
  // The count reads the whole of res, before the limit cuts the page.
  return "with res as (" + inner + ") select (select count(*) from res), * from res order by " + order +
         LimitOffset(p);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
