#include <algorithm>

#include <fmt/format.h>

#include "mailengine/smtp/session/session.h"
#include "mailengine/smtp/session/text.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/idna.h"
#include "util/sender.h"

namespace orvo::mailengine::smtp::session {

namespace {

constexpr std::string_view kAddrCutset = " '\"";

std::string DomainOf(const std::string& address) {
  const auto at = address.find('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether ip is among the peers; a peer in brackets also matches the bare
// IPv6 text that SenderIP holds.
bool InPeers(const std::vector<std::string>& peers, const std::string& ip) {
  return Contains(peers, ip) || Contains(peers, fmt::format("[{}]", ip));
}

}  // namespace

Error validator::Mail(const Context&, const std::string& textIn, Session& s) const {
  const std::string addr = text::Trim(textIn, kAddrCutset);
  if (addr.empty() || addr == "<>") {
    s.Sender.clear();
    return ErrValidateOK();
  }
  auto conv = util::IdnaAddressDomainToUnicode(addr);
  if (!conv) return commerr::Trace(conv.error());
  s.Sender = *conv;
  return ErrValidateOK();
}

Error validator::Rcpt(const Context& ctx, const std::string& textIn, Session& s) const {
  namespace ms = plugins::actions::mailstorage;
  namespace udb = plugins::actions::userdb;
  const std::string addr = text::Trim(textIn, kAddrCutset);
  if (addr.empty()) return ErrValidateEmptyRcpt();
  auto conv = util::IdnaAddressDomainToUnicode(addr);
  if (!conv) return commerr::Trace(conv.error());
  auto parsed = orvomail::ParseAddress(*conv);
  if (!parsed) {
    journal::Debug(ctx, std::string_view(fmt::format("parse address ({}) error: {}", *conv, parsed.error().Text())));
    return ErrValidateEmailInvalid();
  }
  const std::string candidate = text::Lower(parsed->Address);

  auto cal = util::IsCalendarSender(ctx, candidate);
  if (!cal) return commerr::Trace(cal.error());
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

  bool fullAllowed = false;
  if (!s.Authenticated) {
    auto hosts = ctx_funcs::GetCtxParams(ctx)->SMTP->Access->FullAllowedHosts->Get(ctx);
    if (!hosts) return commerr::Trace(hosts.error());
    fullAllowed = Contains(*hosts, s.SenderIP);
  }
  const bool restricted = !s.Authenticated && !fullAllowed;

  if (!Contains(*local, rcptDomain)) {
    if (restricted && !InPeers(peers, s.SenderIP)) return ErrValidateNotOpenRelay();
    s.Recipients.Add(rcpt);
    return ErrValidateOK();
  }

  auto expanded = udb::ExpandAlias(ctx, rcpt);
  if (!expanded) return commerr::Trace(expanded.error());
  if (!expanded->empty()) {
    std::vector<std::string> kept;
    for (const std::string& a : *expanded) {
      if (a.find('@') == std::string::npos) continue;
      if (s.Authenticated || fullAllowed || Contains(*local, DomainOf(a)) || InPeers(peers, s.SenderIP))
        kept.push_back(a);
    }
    if (kept.empty()) return ErrValidateRcptUnknown();
    for (const std::string& a : kept) s.Recipients.Add(a);
    return ErrValidateOK();
  }
  auto normal = udb::NormalEmail(ctx, rcpt);
  if (!normal) {
    journal::Debug(ctx, normal.error());
    return ErrValidateRcptUnknown();
  }
  if (normal->empty()) return ErrValidateRcptUnknown();
  s.Recipients.Add(text::Lower(*normal));
  return ErrValidateOK();
}

}  // namespace orvo::mailengine::smtp::session
