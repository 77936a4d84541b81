// The Do actions of the PostgreSQL settings store (also dispatched to by
// the CockroachDB store): the console's check button and the trial connection.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::settingsdb::pgsql::actions {

using Handler = std::function<Result<std::any>(const Context&, const orvotypes::DoArgs&)>;

// Action name to handler: "get_check_block", "check".
const std::map<std::string, Handler>& ActionMap();

// One table row whose second cell holds the button that posts the unsaved
// settings form to the console action "settingsdb_check". The value is a
// pagekit::elements::Els.
Result<std::any> getCheckBlock(const Context& ctx, const orvotypes::DoArgs& args);

// A trial connection with the form's "Host", "Port", "Db", "User", "Pass"
// (texts; missing ones read as empty): creates and drops a table foo_bar in
// one transaction on a temporary one-connection pool. No value; the error
// counts.
Result<std::any> check(const Context& ctx, const orvotypes::DoArgs& args);

}  // namespace orvo::plugins::modules::settingsdb::pgsql::actions
