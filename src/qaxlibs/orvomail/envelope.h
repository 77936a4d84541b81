// The address structures of an address field as IMAP's ENVELOPE gives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::orvomail {

// One address structure (name adl mailbox host); none is NIL. A group is
// opened by (NIL NIL "group name" NIL) and closed by (NIL NIL NIL NIL).
struct EnvelopeAddress {
  std::optional<std::string> name, adl, mailbox, host;

  bool operator==(const EnvelopeAddress&) const = default;
};

// The address structures of an address field's value, in order. A list is
// read by ParseAddressGroups (groups between their markers) or, without
// groups, by ParseAddressList after NormalizeAddressList, else as written;
// a list both refuse, if valid UTF-8, is read leniently: a mailbox without domain has host
// NIL, a route address <@a,@b:local@host> has adl "@a,@b", a group left
// open is closed at the end, and what is not a mailbox (no local part, an
// empty domain or one holding another "@", an angle bracket) is skipped. Display
// names are kept as written (encoded words not decoded, quoted strings
// unquoted); an empty name is NIL, the mailbox is the local part trimmed,
// the host the domain up to a second "@". An empty list gives no entries;
// a value in which the lenient reader finds nothing fails with the strict
// parser's error.
Result<std::vector<EnvelopeAddress>> EnvelopeAddresses(std::string_view value);

}  // namespace orvo::orvomail
