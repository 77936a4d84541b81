/*
 * Decides which sender and recipients may enter a session's transaction. Mail sets the session's
 * Sender; Rcpt puts an address through the postmaster, calendar, migration, relay, alias and
 * mailbox steps in that order and adds what passes to Recipients. Verdicts, success included, come
 * back as ErrValidate values, while a look-up that failed is passed on as its own error. Rcpt
 * changes the session only when it returns ErrValidateOK.
 */
#include <fmt/format.h>

#include "mailengine/smtp/session/envelope.h"
#include "mailengine/smtp/session/session.h"
#include "mailengine/smtp/session/text.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/sender.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/idna.h"

namespace orvo::mailengine::smtp::session {

namespace {

constexpr std::string_view kAddrCutset = " '\"";

// The text between the angle brackets, or the whole text without them.
std::string_view InBrackets(std::string_view addr) {
  const auto open = addr.find('<');
  if (open == std::string_view::npos) return addr;
  const auto close = addr.find('>', open);
  // Without a closing bracket the rest of the text is taken.
  return addr.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
}

// The domain that a bare "<postmaster>" names: the local domain of the
// server's own name, else the first local domain; empty without any.
Result<std::string> PostmasterDomain(const Context& ctx, const std::vector<std::string>& local) {
  // Lowered for the comparison below, where the added dot makes mx.local.test match local.test but
  // keeps mxlocal.test from doing so.
  const std::string server = text::Lower(ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->Srv->ServerName->Get(ctx)));
  for (const std::string& d : local)
    if (server == d || server.ends_with("." + d)) return d;
  return local.empty() ? std::string() : local.front();
}

}  // namespace

Error validator::Mail(const Context& ctx, const std::string& textIn, Session& s) const {
  const std::string addr = text::Trim(textIn, kAddrCutset);
  // The null sender, as used by bounces, is valid and stored as an empty string.
  if (addr.empty() || addr == "<>") {
    s.Sender.clear();
    return ErrValidateOK();
  }
  auto conv = util::IdnaAddressDomainToUnicode(addr);
  if (!conv) {
    journal::Debug(ctx, conv.error());
    return ErrValidateAddressSyntax();
  }
  s.Sender = *conv;
  return ErrValidateOK();
}

Error validator::Rcpt(const Context& ctx, const std::string& textIn, Session& s) const {
  namespace ms = plugins::actions::mailstorage;
  namespace udb = plugins::actions::userdb;
  std::string addr = text::Trim(textIn, kAddrCutset);
  if (addr.empty()) return ErrValidateEmptyRcpt();

  // Every local domain takes mail for its postmaster; a bare "<postmaster>"
  // is the server's own.
  if (text::Lower(text::TrimSpace(InBrackets(addr))) == "postmaster") {
    auto local = ms::GetLocalDomains(ctx);
    if (!local) return commerr::Trace(local.error());
    auto dom = PostmasterDomain(ctx, *local);
    if (!dom) return commerr::Trace(dom.error());
    if (dom->empty()) return ErrValidateRcptUnknown();
    addr = "postmaster@" + *dom;
  }

  auto conv = util::IdnaAddressDomainToUnicode(addr);
  if (!conv) {
    journal::Debug(ctx, conv.error());
    return ErrValidateAddressSyntax();
  }
  auto parsed = orvomail::ParseAddress(*conv);
  if (!parsed) {
    journal::Debug(ctx, std::string_view(fmt::format("parse address ({}) error: {}", *conv, parsed.error().Text())));
    return ErrValidateEmailInvalid();
  }
  // Lowered before every look-up and before it is stored, so spellings that differ only in case
  // become one recipient.
  const std::string candidate = text::Lower(parsed->Address);

  auto cal = ms::IsCalendarSender(ctx, candidate);
  if (!cal) return commerr::Trace(cal.error());
  // Accepted ahead of the relay check, so anyone may write to a calendar address.
  if (*cal) {
    s.Recipients.Add(candidate);
    return ErrValidateOK();
  }

  const bool migrating = migration::Enabled(ctx);
  std::string rcpt = candidate;
  if (migrating) {
    auto real = migration::FromVirtual(ctx, candidate);
    if (!real) return commerr::Trace(real.error());
    rcpt = *real;
  }
  const std::string rcptDomain = DomainOf(rcpt);

  auto local = ms::GetLocalDomains(ctx);
  if (!local) return commerr::Trace(local.error());
  std::vector<std::string> peers;
  if (migrating) {
    auto p = migration::GetOtherServersIPs(ctx, rcptDomain);
    if (!p) return commerr::Trace(p.error());
    peers = std::move(*p);
  }
  const bool fromPeer = migration::IsOtherServerIP(peers, s.SenderIP);

  bool fullAllowed = false;
  if (!s.Authenticated) {
    auto hosts = ctx_funcs::GetCtxParams(ctx)->SMTP->Access->FullAllowedHosts->Get(ctx);
    if (!hosts) return commerr::Trace(hosts.error());
    fullAllowed = InList(*hosts, s.SenderIP);
  }
  // A restricted client may reach remote domains only if it is another server of the migration.
  const bool restricted = !s.Authenticated && !fullAllowed;

  if (!InList(*local, rcptDomain)) {
    if (restricted && !fromPeer) return ErrValidateNotOpenRelay();
    s.Recipients.Add(rcpt);
    return ErrValidateOK();
  }
  const bool postmaster = IsPostmaster(rcpt);

  auto expanded = udb::ExpandAlias(ctx, rcpt);
  if (!expanded) return commerr::Trace(expanded.error());
  if (!expanded->empty()) {
    std::vector<std::string> kept;
    for (const std::string& a : *expanded) {
      // A member without a domain cannot be delivered to and is skipped.
      if (a.find('@') == std::string::npos) continue;
      // For a restricted client only the local members remain. Mail to postmaster keeps its remote
      // members too, whoever sends it.
      if (postmaster || s.Authenticated || fullAllowed || InList(*local, DomainOf(a)) || fromPeer) kept.push_back(a);
    }
    // The alias exists, but the client gets the same answer as for an unknown mailbox.
    if (kept.empty()) return ErrValidateRcptUnknown();
    for (const std::string& a : kept) s.Recipients.Add(a);
    return ErrValidateOK();
  }
  auto normal = udb::NormalEmail(ctx, rcpt);
  // A user database that could not answer now makes no mailbox unknown.
  if (!normal && commerr::Is(normal.error(), ErrUnavailable())) return commerr::Trace(normal.error());
  if (!normal) journal::Debug(ctx, normal.error());
  if (normal && !normal->empty()) {
    // The user database may answer with another address than the one asked for; its answer is what
    // gets stored.
    s.Recipients.Add(text::Lower(*normal));
    return ErrValidateOK();
  }
  // No mailbox or alias answers for the postmaster: take the mail all the
  // same; the queue keeps trying to deliver it.
  if (postmaster) {
    s.Recipients.Add(rcpt);
    return ErrValidateOK();
  }
  return ErrValidateRcptUnknown();
}

}  // namespace orvo::mailengine::smtp::session
