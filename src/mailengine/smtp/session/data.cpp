#include "mailengine/smtp/session/data.h"

#include <algorithm>

#include <fmt/format.h>

#include "mailengine/smtp/checker/checker.h"
#include "mailengine/smtp/session/text.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/dns/dnsbl.h"
#include "util/util.h"

namespace orvo::mailengine::smtp::session {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A peer in brackets also matches the bare IPv6 text that SenderIP holds.
bool InPeers(const std::vector<std::string>& peers, const std::string& ip) {
  return Contains(peers, ip) || Contains(peers, fmt::format("[{}]", ip));
}

}  // namespace

Error validateSender(const Context& ctx, Session& s) {
  namespace ms = plugins::actions::mailstorage;
  auto params = ctx_funcs::GetCtxParams(ctx);
  auto& smtp = params->SMTP;

  if (s.Sender.empty()) {
    auto allowEmpty = smtp->Access->AllowEmptySenderForFullAllowedHosts->Get(ctx);
    if (!allowEmpty) return commerr::Trace(allowEmpty.error());
    auto hosts = smtp->Access->FullAllowedHosts->Get(ctx);
    if (!hosts) return commerr::Trace(hosts.error());
    if (*allowEmpty && Contains(*hosts, s.SenderIP)) {
      s.Sender = std::string(util::kNotExistSender);
      return ErrValidateOK();
    }
    return ErrValidateEmptyEmail();
  }

  auto parsed = orvomail::ParseAddress(s.Sender);
  if (!parsed) {
    journal::Debug(ctx, std::string_view(fmt::format("parse address ({}) error: {}", s.Sender, parsed.error().Text())));
    return ErrValidateEmailInvalid();
  }
  s.Sender = text::Lower(parsed->Address);
  const util::EmailParts parts = util::SplitEmail(s.Sender);
  const checker::checker c{.sid = s.Sid, .ip = s.SenderIP, .port = s.SenderPort, .helo = s.HeloHost,
                           .lp = parts.LocalPart, .domain = parts.Domain};

  const bool migrating = migration::Enabled(ctx);
  std::vector<std::string> peers;
  if (migrating) {
    auto p = migration::GetOtherServersIPs(ctx, parts.Domain);
    if (!p) return commerr::Trace(p.error());
    peers = std::move(*p);
  }
  auto local = ms::GetLocalDomains(ctx);
  if (!local) return commerr::Trace(local.error());

  if (s.Authenticated) {
    auto owner = plugins::actions::userdb::UserByEmail(ctx, s.Sender);
    if (!owner) {
      journal::Debug(ctx, owner.error());
      return ErrValidateEmailNotOwnedByUser();
    }
    return *owner == s.AuthID ? ErrValidateOK() : ErrValidateEmailNotOwnedByUser();
  }

  auto hosts = smtp->Access->FullAllowedHosts->Get(ctx);
  if (!hosts) return commerr::Trace(hosts.error());
  if (Contains(*hosts, s.SenderIP)) return ErrValidateOK();

  if (Contains(*local, parts.Domain)) {
    if (!migrating) return ErrValidateAuthRequired();
    if (InPeers(peers, s.SenderIP)) return ErrValidateOK();
    if (c.SpfPass(ctx, false)) return ErrValidateOK();
    return ErrValidateAuthRequired();
  }

  auto acl = smtp->Access->BlackWhiteLists->Get(ctx);
  if (!acl) return commerr::Trace(acl.error());
  if (*acl) {
    if (c.InWhitelist(ctx)) return ErrValidateOK();
    if (c.InBlacklist(ctx)) return ErrValidateBlacklisted();
  }

  auto blockSpf = smtp->SPF->BlockSpfFailedSenders->Get(ctx);
  if (!blockSpf) return commerr::Trace(blockSpf.error());
  if (*blockSpf) {
    auto allowNone = smtp->SPF->AllowSPFNoneOrNeutral->Get(ctx);
    if (!allowNone) return commerr::Trace(allowNone.error());
    if (!c.SpfPass(ctx, *allowNone)) return ErrValidateSpfFailed();
  }

  auto grey = smtp->GreyList->Enable->Get(ctx);
  if (!grey) return commerr::Trace(grey.error());
  if (*grey) {
    auto skip = smtp->GreyList->SkipDomains->Get(ctx);
    if (!skip) return commerr::Trace(skip.error());
    if (!Contains(*skip, parts.Domain)) {
      auto listed = c.Greylisted(ctx);
      if (!listed) return commerr::Trace(listed.error());
      if (*listed) return ErrValidateGreylisted();
    }
  }

  auto dnsbl = smtp->DNSBL->Enable->Get(ctx);
  if (!dnsbl) return commerr::Trace(dnsbl.error());
  if (*dnsbl) {
    auto threshold = smtp->DNSBL->ListedAtThreshold->Get(ctx);
    if (!threshold) return commerr::Trace(threshold.error());
    s.DnsBlacklisted = util::GetListedAt(ctx, s.SenderIP);
    if (static_cast<int64_t>(s.DnsBlacklisted.size()) >= *threshold) return ErrValidateIPDnsBlacklisted();
  }
  return ErrValidateOK();
}

Error DataSender(const Context& ctx, Session& s) {
  Error res = validateSender(ctx, s);
  if (commerr::Is(res, ErrValidateOK())) return ErrValidateOK();
  return commerr::Trace(res);
}

DataScan Data(const Context& ctx, const std::shared_ptr<orvotypes::MessageReaderWriter>& msg, Session& s) {
  checker::checker c;
  c.sid = s.Sid;
  auto scan = c.MilterScan(ctx, s.HeloHost, s.Sender, msg, s.Recipients.Get());
  DataScan out;
  if (!scan) {
    out.res = commerr::Trace(scan.error());
  } else if (!scan->accepted) {
    out.res = ErrValidateMilterScanDiscard();
  } else {
    out.res = ErrValidateOK();
    out.message = scan->message;
    out.rcpts = scan->rcpts;
  }
  return out;
}

}  // namespace orvo::mailengine::smtp::session
