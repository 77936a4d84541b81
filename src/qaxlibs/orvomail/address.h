// Mailbox addresses of header fields: the list parser with its normalisers,
// and the single-address parser that decodes display names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::orvomail {

// One mailbox. Address is local part, "@", domain; a quoted local part is
// kept without its quotes and backslashes.
struct Address {
  std::string Name;
  std::string Address;

  bool operator==(const struct Address&) const = default;
};

// ParseAddressList parses a comma-separated list of mailboxes and groups;
// group members stand in place of their group. Display names are kept as
// written (encoded words are not decoded). Failures carry "mail: ..." texts
// and no partial list.
Result<std::vector<Address>> ParseAddressList(std::string_view text);

// A group of an address list: its display name as written and the members'
// range [Begin, End) in the list of addresses.
struct Group {
  std::string Name;
  std::size_t Begin = 0;
  std::size_t End = 0;

  bool operator==(const Group&) const = default;
};

struct GroupedAddresses {
  std::vector<Address> Addresses;
  std::vector<Group> Groups;
};

// ParseAddressGroups parses a list as ParseAddressList does and also tells
// where its groups stand (an empty group has Begin == End).
Result<GroupedAddresses> ParseAddressGroups(std::string_view text);

// ParseAddress parses exactly one mailbox (a group of exactly one member
// counts) and decodes RFC 2047 encoded words of its display name. A dot-atom
// may end with a dot here.
Result<Address> ParseAddress(std::string_view text);

// Whether lp can stand before "@" unquoted: a dot-atom of ASCII atext (RFC 5322), dots neither
// first, last nor doubled, at most 64 octets.
bool IsDotAtomLocalPart(std::string_view lp);

// NormalizeAddress rewrites one `name <addr>` entry into `"name" <addr>`;
// text without "<" is returned unchanged, an address without "@" yields "".
std::string NormalizeAddress(std::string_view text);

// NormalizeAddressList splits a list at commas outside double quotes,
// normalises each entry, drops the empty ones and joins the rest with ", ".
std::string NormalizeAddressList(std::string_view text);

}  // namespace orvo::orvomail
