// Reading a source's parameters, and the text rules of LDAP filters.
#pragma once

#include <string>
#include <string_view>

#include "plugins/modules/userdb/ldap/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::userdb::ldap::tools {

// The source's record, read key by key under <root>|<sourceID>|<Field>:
// CacheTTL raised to 10, GALCacheTTL <= 0 read as 1440, the rest as stored.
// An id not in <root>|SourceIDs: plugin_errors::ErrNoSuchID() (traced); a
// failing read: its error (traced), no record.
Result<structs::LdapConnectionParams> GetSettings(const Context& ctx, const std::string& sdbPluginRoot,
                                                  const std::string& sourceID);

// The text rules of the plug-in's questions: an address trimmed of white
// space at both ends, lower-cased (simple Unicode case mapping), and what
// counts as an address (a text holding "@").
std::string Trim(const std::string& s);
std::string Lower(const std::string& s);
bool IsAddress(std::string_view s);

// A value for an LDAP filter (RFC 4515): NUL, "(", ")", "*", "\" and every
// byte from 0x80 up become "\" and two lower-case hex digits.
std::string EscapeFilterValue(std::string_view v);

// "(&<filter><extra>)", or filter itself when extra is empty.
std::string WithExtraFilter(const std::string& filter, const std::string& extra);

// Whether text is one filter of RFC 4515 syntax ("(...)", and/or/not,
// equality, approx, >=, <=, presence, substrings, extensible match, with
// attribute options and escapes). The error names what is wrong. An empty
// text is not a filter (callers that allow "no filter" test for it first).
Status CheckFilter(std::string_view text);

}  // namespace orvo::plugins::modules::userdb::ldap::tools
