// Schema of the SQLite settings file: the embedded migrations and their runner.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::settingsdb::sqlite::migrate {

// The files of the "migrations" directory, by file name.
const std::map<std::string, std::string_view>& MigrateFS();

// Applies the migrations to the database file at dbpath through a separate
// connection of its own (WAL, foreign keys on, synchronous NORMAL).
Status Migrate(const Context& ctx, const std::string& dbpath);

}  // namespace orvo::plugins::modules::settingsdb::sqlite::migrate
