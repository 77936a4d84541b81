// Do actions of the queue store that need no plug-in state.
#pragma once

#include <any>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

// Connection settings of every handle on a queue database file.
util::sqlite::OpenOptions DbOptions();

// "get_config": a structs::QueueParams with the stored SMTPQueueDir.
Result<std::any> GetConfig(const Context& ctx, const orvotypes::DoArgs& args);

// "get_check_block": the console row whose button posts the form to "smtp_queue_check".
Result<std::any> GetCheckBlock(const Context& ctx, const orvotypes::DoArgs& args);

// "check": whether the directory in "SMTPQueueDir" can hold the queue's files;
// leaves nothing behind.
Result<std::any> Check(const Context& ctx, const orvotypes::DoArgs& args);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
