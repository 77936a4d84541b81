/*
 * Builds an error page that shows a fixed text while the details go to the debug journal, and
 * formats Unix times for display.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/tools/page.h"

#include <ctime>

#include <fmt/format.h>

#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  pagekit::tk::Result r;
  r.Title = "Ошибка";
  r.Block = pagekit::elements::Div({{"class", "alert alert-danger"}, {"role", "alert"}},
                                   {pagekit::elements::Text("ошибка сервера")});
  return r;
}

std::string DateTime(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_mon counts from 0 and tm_year from 1900: January 2026 arrives as 0 and 126 and prints as
  // 01.2026.
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
