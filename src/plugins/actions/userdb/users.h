// User look-ups of the user-database facade: authentication, mailbox owner,
// canonical address, quota, alias expansion and the global address list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::actions::userdb {

// Greatest nesting of alias expansions across local domains.
inline constexpr int kMaxAliasDepth = 16;

// The first provider of the login's domain that accepts wins. Failing
// providers are written to the debug journal and skipped; no provider or no
// acceptance is false without an error. A login without a domain or an
// unreadable provider list is an error; so is a provider that could not be
// asked now (ErrUnavailable) when no other accepts: that is no refusal.
//
// UserByEmail, NormalEmail, UserQuotaMB and ExpandAlias likewise answer the
// error of a provider that could not be asked now (ErrUnavailable) rather
// than "no user with this email" or a shorter list, but only when no other
// provider of the address's domain knows the address: a source that answers
// for an address is taken at its word, whichever source is down beside it.
Result<bool> Auth(const Context& ctx, const std::string& login, const std::string& password, bool master);
// The mailbox owner's address, lower-cased: the first non-empty answer.
Result<std::string> UserByEmail(const Context& ctx, const std::string& email);
// The password stamp (orvotypes::UserDBPlugin::PasswordStamp) of the mailbox
// owner from the first source that knows him: another text once his password
// changed; "no user with this email" once no source knows him.
Result<std::string> PasswordStamp(const Context& ctx, const std::string& email);
// The canonical address as the first non-empty answer gives it.
Result<std::string> NormalEmail(const Context& ctx, const std::string& email);
// The quota in megabytes from the provider that knows the user, asked with
// the caller's address. Callers that show a number use value_or(-1).
Result<int64_t> UserQuotaMB(const Context& ctx, const std::string& email);
// The final recipients of an address, in no fixed order, without the address
// itself. Aliases pointing into another local domain are expanded there in
// turn; each address is expanded at most once per call and chains end after
// kMaxAliasDepth steps, so a loop ends with what was collected so far.
Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& email);
// The addresses of the global address list of a domain (providers with
// UseInGal), duplicates dropped at their first place.
Result<std::vector<std::string>> GetGALObjects(const Context& ctx, const std::string& mailDomain);
// The first GAL entry for the address; null without an error when no provider
// with UseInGal knows it.
Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetObjectInfo(const Context& ctx, const std::string& mailDomain,
                                                                const std::string& email);

}  // namespace orvo::plugins::actions::userdb
