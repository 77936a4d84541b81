// Address and client-address helpers shared by the session's handlers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/helpers/helpers.h"

namespace orvo::mailengine::smtp::session {

// The text after the first at sign; empty without one.
std::string DomainOf(std::string_view address);

// Whether list holds s (exact text).
bool InList(const std::vector<std::string>& list, std::string_view s);

// list joined with ", ".
std::string JoinComma(const std::vector<std::string>& list);

using helpers::NormalIP;

// Whether the local part of address (or the whole text without an at sign)
// is "postmaster" in any letter case.
bool IsPostmaster(std::string_view address);

}  // namespace orvo::mailengine::smtp::session
