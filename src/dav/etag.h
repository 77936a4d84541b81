// The ETag text of a stored calendar object's or contact's update time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "davcore/conditional.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::dav {

using TimePoint = orvotypes::TimePoint;

// "2006-01-02 15:04:05.123456 +0100 CET" in the server's local zone; the
// fraction has no trailing zeros and is left out for whole seconds.
std::string ETagText(TimePoint t);
// The instant of such a text; the zone abbreviation is not looked at.
Result<TimePoint> ParseETagText(std::string_view text);

// Whether an If-Match or If-None-Match value, a list of quoted tags each
// maybe marked weak ("W/"), names the ETag of t. The strong comparison
// (If-Match) passes over weak tags, the weak one (If-None-Match) takes them.
// A tag that is no ETag text, or a value that is no such list, names nothing.
bool NamesETagOf(std::string_view header, TimePoint t, bool strong);

// The If-Match and If-None-Match conditions of a write or a delete on the
// object as stored (none: missing): If-Match fails on a missing object and
// on one whose ETag it does not name ("*" names any); If-None-Match fails on
// an existing object for "*" or a list that names its ETag. A failure is
// orvotypes::EtagError().
Status CheckPreconditions(const davcore::ConditionalMatch& ifMatch, const davcore::ConditionalMatch& ifNoneMatch,
                          std::optional<TimePoint> stored);

}  // namespace orvo::dav
