// The console pages of the JSON-file user database, by page name.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

// A page runs on the source's freshly loaded document and never fails: its
// problems are shown on the page result it returns.
using Page = std::function<std::any(const Context& ctx, udb::LoadedJson& lj, const orvotypes::FormParams& params)>;

// The page table Web looks page names up in (exact match). Read-only.
const std::map<std::string, Page>& Actions();

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
