// Statement pieces of the calendar store: those of the statement layer, and the domain condition of a calendar.
#pragma once

#include <string>

#include "plugins/modules/mailstorage/pgsql2/sql/grants.h"
#include "plugins/modules/mailstorage/pgsql2/sql/parts.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store::detail {

using namespace sql::parts;

// The condition that the calendar idExpr belongs to domain (has its owner row
// there) and, with owner, that this address owns it.
inline std::string ofDomain(pg::Params& args, const std::string& idExpr, const std::string& domain,
                            const std::string* owner = nullptr) {
  return sql::OfDomain(args, sql::kCalendars, idExpr, domain, owner);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::store::detail
