// Bookable resources and their bookings: the storage's actions of that group, over the general tables of
// the domain's database.
#pragma once

#include "plugins/modules/mailstorage/pgsql2/actions/args.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::resources {

// Adds the group's actions to the storage's action table.
void AddActions(actions::ActionTable& table);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::resources
