// The DKIM key pages of the administrator's console: the keys of the local domains with their TXT records, creation and deletion.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::dkim {

// Key sizes the creation form accepts: below the lower bound verifiers refuse
// the signature, above the upper one generation keeps the request busy for minutes.
inline constexpr int kMinBits = 1024;
inline constexpr int kMaxBits = 4096;

// "dkim": the local domains that have a key, sorted, each with its TXT line
// and the buttons to re-create or delete it; "Добавить ключ DKIM" while some
// local domain has none. Ignores params.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
// "dkim_genkey": the creation form. With "mail_domain" the domain is fixed and
// the selector field starts with its stored selector (a domain without a key
// is the error page); without it the keyless local domains are offered.
pagekit::tk::Result GenPage(const Context& ctx, structs::Session& rec, Params params);
// "save_dkim_key": checks every field (a local domain, a selector of DNS
// labels, a size from kMinBits to kMaxBits) before anything is generated; a
// refused field shows the form again naming it, the stored key untouched.
// Then makes and stores the new key and shows the list.
pagekit::tk::Result Save(const Context& ctx, structs::Session& rec, Params params);
// "delete_dkim_key": removes the key of "mail_domain" (an empty one is
// refused) and shows the list.
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);

// Whether s is a selector that may stand in a DNS name: labels of ASCII
// letters, digits and inner hyphens, 1 to 63 characters each, joined by dots.
bool ValidSelector(std::string_view s);

}  // namespace orvo::ctl_ng::actions::dkim
