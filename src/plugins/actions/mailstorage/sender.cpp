/*
 * Decides whether an address belongs to the calendar service or to the delivery daemon of a local
 * domain. Both tests start from the list of local domains. The calendar test then needs the
 * domains with calendar features and, last, the configured local part. It hands failures to its
 * caller, while the daemon test journals them and answers false.
 */
#include "plugins/actions/mailstorage/sender.h"

#include <algorithm>
#include <vector>

#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::actions::mailstorage {

namespace {

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string Lower(const std::string& s) { return helpers::StringSliceToLower({s})[0]; }

}  // namespace

std::string CalendarSenderLP(const Context& ctx) {
  std::string lp = ctx_funcs::GetCtxParams(ctx)->Cals->SenderLP->MustGet(ctx);
  return lp.empty() ? "calendars" : lp;
}

Result<bool> IsCalendarSender(const Context& ctx, const std::string& address) {
  const size_t at = address.find('@');
  // Answered before any lookup, so a string without '@' gives false even when the settings cannot
  // be read.
  if (at == std::string::npos) return false;
  const std::string lp = address.substr(0, at);
  const size_t next = address.find('@', at + 1);
  const std::string domain =
      address.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);

  auto locals = GetLocalDomains(ctx);
  if (!locals) {
    Error err = commerr::Trace(locals.error());
    journal::Debug(ctx, err);
    return std::unexpected(err);
  }
  if (!Has(*locals, domain)) return false;

  auto cals = GetDomainsSupportsCalsFeatures(ctx);
  if (!cals) {
    Error err = commerr::Trace(cals.error());
    journal::Debug(ctx, err);
    return std::unexpected(err);
  }

  std::string calLP;
  // An unreadable setting makes CalendarSenderLP panic; the wrapper turns that into an ordinary
  // error, so the caller gets a failed Result.
  if (Error err = noerrors::PanicToError([&] { calLP = CalendarSenderLP(ctx); })) return commerr::Fail(err);
  return Has(*cals, domain) && lp == calLP;
}

bool IsDeliveryDaemon(const Context& ctx, const std::string& sender) {
  auto locals = GetLocalDomains(ctx);
  if (!locals) {
    journal::Debug(ctx, commerr::Trace(locals.error()));
    return false;
  }
  auto addr = orvomail::ParseAddress(sender);
  if (!addr) {
    journal::Debug(ctx, commerr::Trace(addr.error()));
    return false;
  }
  // Only the parsed address is compared, so a display name plays no part.
  const std::string a = Lower(addr->Address);
  for (const auto& d : *locals)
    if (a == "delivery-daemon@" + Lower(d)) return true;
  return false;
}

}  // namespace orvo::plugins::actions::mailstorage
