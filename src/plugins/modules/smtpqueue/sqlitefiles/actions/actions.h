// Do actions of the queue store that need no plug-in state.
#pragma once

#include <any>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

// Connection settings of every handle on a queue database file.
util::sqlite::OpenOptions DbOptions();

// Opens the metadata database under root's SMTPQueueDir: creates "meta",
// applies the migrations and makes the one system row. The handle is closed
// again on failure.
Result<util::sqlite::Db> OpenQueueDb(const Context& ctx, const std::string& root);

// "get_config": a structs::QueueParams with the stored SMTPQueueDir.
Result<std::any> GetConfig(const Context& ctx, const orvotypes::DoArgs& args);

// "get_check_block": the console row whose button posts the form to "smtp_queue_check".
Result<std::any> GetCheckBlock(const Context& ctx, const orvotypes::DoArgs& args);

// "check": whether the directory in "SMTPQueueDir" can hold the queue's files;
// its scratch files have unique names and are the only files it removes.
Result<std::any> Check(const Context& ctx, const orvotypes::DoArgs& args);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
