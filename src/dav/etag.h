// The ETag text of a stored calendar object's or contact's update time.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::dav {

using TimePoint = orvotypes::TimePoint;

// "2006-01-02 15:04:05.123456 +0100 CET" in the server's local zone; the
// fraction has no trailing zeros and is left out for whole seconds.
std::string ETagText(TimePoint t);
// The instant of such a text; the zone abbreviation is not looked at.
Result<TimePoint> ParseETagText(std::string_view text);

}  // namespace orvo::dav
