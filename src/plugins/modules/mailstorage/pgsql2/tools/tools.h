// Folder names of a mail domain of the PostgreSQL mail storage (default,
// recovery and shared-root folders) and the table prefix of a mailbox.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::tools {

// "Archive", "Drafts", "Junk", "Sent", "Trash" with the stored names (empty
// when unset) and "Recovery" with the recovery folder's name, all plain text.
// No "SharedRoot". The domain list is not consulted.
Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, const std::string& root,
                                                      const std::string& domain);
// The recovery folder's name in modified UTF-7; an empty stored name is first
// replaced by "__RECOVERY__" in the settings database.
Result<std::string> GetRecoveryName(const Context& ctx, const std::string& root, const std::string& domain);
Result<bool> IsRecoveryEnabled(const Context& ctx, const std::string& root, const std::string& domain);
// The shared-folder root as stored (plain text), "Общие папки" when empty;
// nothing is written.
Result<std::string> GetSharedRoot(const Context& ctx, const std::string& root, const std::string& domain);
// GetSharedRoot in modified UTF-7.
Result<std::string> GetUtf7SharedRoot(const Context& ctx, const std::string& root, const std::string& domain);

// The table prefix of a text (callers pass the lower-cased mailbox address):
// its SHA-1 as 40 lower-case hex digits.
std::string GetPrefix(std::string_view text);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::tools
