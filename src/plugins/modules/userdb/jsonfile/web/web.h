// The console pages of the JSON-file user database, by page name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "pagekit/tk/tk.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

// A page runs on the source's freshly loaded document (Web holds the source's
// write lock from the load to the end of the page, so two changes at once
// never lose one another). Refusals and missing records are shown on the page
// it returns; only a failing random source for a new id or password salt is
// an error.
using Page = std::function<Result<pagekit::tk::Result>(const Context& ctx, udb::LoadedJson& lj,
                                                       const orvotypes::FormParams& params)>;

// The page table Web looks page names up in (exact match). Read-only.
const std::map<std::string, Page>& Actions();

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
