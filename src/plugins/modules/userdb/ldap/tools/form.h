// The settings form of an LDAP source: its rows, and saving and deleting the
// source's keys from the posted form.
#pragma once

#include <string>

#include "plugins/modules/userdb/ldap/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::ldap::tools {

// The 21 rows of the form with the record's values. The password row always
// carries the empty text: a stored password never goes back to a form.
orvotypes::ParamRows FormRows(const structs::LdapConnectionParams& p);
// The rows of a new source: CacheTTL 10, GALCacheTTL 1440, all else empty.
orvotypes::ParamRows EmptyFormRows();

// Stores the posted form under <root>|<sourceID>|<Field> (all 41 keys) and
// registers the id in <root>|SourceIDs. The extra filters are checked first:
// a bad one is refused before anything is written. An empty posted password
// keeps the stored one only when the posted bind DN is not empty and it and
// the posted URIs equal the stored ones; otherwise it clears it.
// The first failure ends the call; what was written stays written.
Status SaveSettings(const Context& ctx, const std::string& root, const std::string& sourceID,
                    const orvotypes::FormParams& form);

// Unregisters the id and deletes its 41 keys; "no such sourceID" (untraced)
// for an id that is not registered.
Status DeleteSettings(const Context& ctx, const std::string& root, const std::string& sourceID);

}  // namespace orvo::plugins::modules::userdb::ldap::tools
