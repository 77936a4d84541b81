// Schema migrations of the queue's metadata database.
#pragma once

#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::migrate {

// Applies the embedded migrations on db (the caller keeps the handle open).
Status Migrate(util::sqlite::Db& db);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::migrate
