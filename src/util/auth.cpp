#include "util/auth.h"

#include <optional>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"
#include "util/idna.h"
#include "util/util.h"

namespace orvo::util {

namespace {

// The mail domain of an address in one form whatever its letter case and
// whether it is written in Unicode or "xn--" labels; none without a domain.
std::optional<std::string> MailDomainKey(const std::string& address) {
  const std::string domain = SplitEmail(address).Domain;  // lower-cased
  if (domain.empty()) return std::nullopt;
  auto u = IdnaToUnicode(domain);
  if (!u) return std::nullopt;
  auto a = IdnaToASCII(helpers::StringSliceToLower({*u})[0]);
  if (!a) return std::nullopt;
  return std::move(*a);
}

bool SameMailDomain(const std::string& a, const std::string& b) {
  auto da = MailDomainKey(a), db = MailDomainKey(b);
  return da && db && *da == *db;
}

}  // namespace

Result<AuthResult> AuthHelper(const Context& ctx, const std::string& login, const std::string& credentials,
                              const AuthFunc& auth, const UserLookupFunc& lookup) {
  auto sep = ctx_funcs::GetCtxParams(ctx)->Auth->MasterUserSep->Get(ctx);
  if (!sep) return commerr::Fail(sep.error());

  // An empty separator would split every login into characters: with it no
  // login counts as a master login.
  const bool isMaster = !sep->empty() && login.find(*sep) != std::string::npos;
  std::string target = login, master;
  if (isMaster) {
    const size_t first = login.find(*sep);
    const size_t next = login.find(*sep, first + sep->size());
    target = orvosettings::text::TrimSpace(login.substr(0, first));
    master = orvosettings::text::TrimSpace(login.substr(first + sep->size(), next == std::string::npos
                                                                               ? std::string::npos
                                                                               : next - first - sep->size()));
    if (target.empty() || master.empty()) return commerr::Fail("invalid master user login format");
  }

  auto ok = auth(ctx, isMaster ? master : login, credentials, isMaster);
  if (!ok) return commerr::Fail(ok.error());
  if (!*ok) return commerr::Fail("auth failed");

  // A master user opens mailboxes of its own mail domain only: the target as
  // given (before the look-up, so that nothing is told about accounts of other
  // domains) and the mailbox the look-up answers must both lie in the master
  // user's domain. Domains compare without regard to letter case or IDNA form.
  if (isMaster && !SameMailDomain(master, target)) return commerr::Fail("auth failed");

  auto user = lookup(ctx, target);
  if (!user) return commerr::Fail(user.error());
  if (user->empty()) return commerr::Fail("user mailbox for master-user not found");
  if (isMaster && !SameMailDomain(master, *user)) return commerr::Fail("auth failed");

  return AuthResult{std::move(*user), master};
}

}  // namespace orvo::util
