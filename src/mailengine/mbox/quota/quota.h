// Stateless quota look-ups of a mailbox, in KiB (0 = no limit).
#pragma once

#include <cstdint>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::mailengine::mbox::quota {

// The user's own quota (user databases, MB) or, when the user has none
// (negative), the domain's default quota; times 1024. -1 with every error.
Result<int64_t> GetUserQuota(const Context& ctx, const std::string& email);

// GetUserQuota plus the domain's additional trash quota (MB) times 1024.
Result<int64_t> GetUserTrashQuota(const Context& ctx, const std::string& email);

}  // namespace orvo::mailengine::mbox::quota
