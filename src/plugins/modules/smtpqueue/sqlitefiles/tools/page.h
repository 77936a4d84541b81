// The console page pieces of the queue store's pages: the error page and the date cells.
#pragma once

#include <cstdint>
#include <string>

#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

// The error page: err goes to the debug journal, the page says "ошибка сервера".
pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err);

// t in local time as DD.MM.YYYY hh:mm:ss.
std::string DateTime(int64_t t);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
