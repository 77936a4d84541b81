// STORE of the SQL mail storages: the flag names of the command checked,
// their ids found or made, and the one statement that changes the flags of
// every message of a set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

// Both wrap orvoerrors::ErrImapSyntaxError() (the session answers BAD).
const Error& errStoreInvalidFlag();        // "store. invalid flag"
const Error& errStoreUnknownSystemFlag();  // "store. unknown system flag"

// The names to store, in command order: empty names and \Recent (which
// only the server sets) left out. A keyword must be an IMAP atom; a name
// starting with "\" must be one of the five client-settable system flags
// (any letter case).
Result<std::vector<std::string>> StoreFlagNames(const std::vector<std::string>& flags);

// The ids of the names in the mailbox's flag table, a missing name added in
// the letters of its first use; ascending and without repeats.
Result<std::vector<int64_t>> FlagIds(util::pg::Tx& tx, const std::string& prefix,
                                     const std::vector<std::string>& names);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
