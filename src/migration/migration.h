// Migration mode: a local domain that moves from old mail servers mailbox by
// mailbox. Settings live in the settings database.
#pragma once

#include <optional>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::migration {

// The global switch (setting MigrationMode); a read failure goes to the debug
// journal and counts as off.
bool Enabled(const Context& ctx);

// The real domain behind a virtual domain ("MigrationMode|Virtual2Dom|%s");
// none when unset, empty, or unreadable (the failure goes to the debug journal).
std::optional<std::string> DomByVirtual(const Context& ctx, const std::string& virtualDomain);

}  // namespace orvo::migration
