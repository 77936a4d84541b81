/*
 * Decides whether a message may be taken, first by its sender and then by its content.
 * validateSender sorts sessions into null sender, logged-in user, fully allowed host, local domain
 * and outside sender, and hands the undecided ones to PolicyChecks. A pass is itself an Error
 * value, ErrValidateOK, so results are compared with commerr::Is. Data reads the Sender that
 * validateSender rewrites, so a scan run after it is given the lower-cased or placeholder address.
 */
#include "mailengine/smtp/session/data.h"

#include <fmt/format.h>

#include "mailengine/smtp/checker/checker.h"
#include "mailengine/smtp/session/envelope.h"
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

// The lists and the blocklists; SPF and greylisting, which judge a sender's
// domain, are skipped for the null sender.
Error PolicyChecks(const Context& ctx, Session& s, const checker::checker& c, bool nullSender) {
  auto& smtp = ctx_funcs::GetCtxParams(ctx)->SMTP;
  auto acl = smtp->Access->BlackWhiteLists->Get(ctx);
  if (!acl) return commerr::Trace(acl.error());
  if (*acl) {
    // The whitelist is asked first, so a client or sender on both lists passes, and neither SPF
    // nor greylisting nor the DNS blocklists are reached.
    if (c.InWhitelist(ctx)) return ErrValidateOK();
    if (c.InBlacklist(ctx)) return ErrValidateBlacklisted();
  }

  if (!nullSender) {
    auto blockSpf = smtp->SPF->BlockSpfFailedSenders->Get(ctx);
    if (!blockSpf) return commerr::Trace(blockSpf.error());
    if (*blockSpf) {
      auto allowNone = smtp->SPF->AllowSPFNoneOrNeutral->Get(ctx);
      if (!allowNone) return commerr::Trace(allowNone.error());
      switch (c.Spf(ctx, *allowNone)) {
        // A pass only leaves the switch; greylisting and the DNS blocklists can still refuse.
        case checker::checker::SpfVerdict::kPass: break;
        case checker::checker::SpfVerdict::kTempFail: return ErrValidateSpfTempError();
        case checker::checker::SpfVerdict::kFail: return ErrValidateSpfFailed();
      }
    }

    auto grey = smtp->GreyList->Enable->Get(ctx);
    if (!grey) return commerr::Trace(grey.error());
    if (*grey) {
      auto skip = smtp->GreyList->SkipDomains->Get(ctx);
      if (!skip) return commerr::Trace(skip.error());
      if (!InList(*skip, c.domain)) {
        auto listed = c.Greylisted(ctx);
        if (!listed) return commerr::Trace(listed.error());
        if (*listed) return ErrValidateGreylisted();
      }
    }
  }

  auto dnsbl = smtp->DNSBL->Enable->Get(ctx);
  if (!dnsbl) return commerr::Trace(dnsbl.error());
  if (*dnsbl) {
    auto threshold = smtp->DNSBL->ListedAtThreshold->Get(ctx);
    if (!threshold) return commerr::Trace(threshold.error());
    // The hits are kept in the session even when they stay below the threshold. With a threshold
    // of 3, two listings pass and three are refused.
    s.DnsBlacklisted = util::GetListedAt(ctx, s.SenderIP);
    if (static_cast<int64_t>(s.DnsBlacklisted.size()) >= *threshold) return ErrValidateIPDnsBlacklisted();
  }
  return ErrValidateOK();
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
    // Being fully allowed does not settle a null sender: the other setting chooses between a
    // refusal and the placeholder address.
    if (InList(*hosts, s.SenderIP)) {
      if (!*allowEmpty) return ErrValidateEmptyEmail();
      s.Sender = std::string(util::kNotExistSender);
      return ErrValidateOK();
    }
    // A client that may relay must name a sender. Others can reach only
    // local mailboxes (RCPT saw to that): their null sender is a delivery
    // notice and gets the client-address checks.
    if (s.Authenticated) return ErrValidateEmptyEmail();
    const checker::checker c{.sid = s.Sid, .ip = s.SenderIP, .port = s.SenderPort, .helo = s.HeloHost, .lp = "",
                             .domain = ""};
    return PolicyChecks(ctx, s, c, true);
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

  // This comes before the fully allowed hosts, so a logged-in client on such a host must still own
  // its sender address.
  if (s.Authenticated) {
    auto owner = plugins::actions::userdb::UserByEmail(ctx, s.Sender);
    if (!owner) {
      // Only an unavailable user database is reported as a service error; any other failed look-up
      // counts as not owning the address.
      if (commerr::Is(owner.error(), ErrUnavailable())) return commerr::Trace(owner.error());
      journal::Debug(ctx, owner.error());
      return ErrValidateEmailNotOwnedByUser();
    }
    return *owner == s.AuthID ? ErrValidateOK() : ErrValidateEmailNotOwnedByUser();
  }

  auto hosts = smtp->Access->FullAllowedHosts->Get(ctx);
  if (!hosts) return commerr::Trace(hosts.error());
  if (InList(*hosts, s.SenderIP)) return ErrValidateOK();

  // A local address from outside needs a login. During a migration, another server of the domain
  // or an SPF pass can stand in for it.
  if (InList(*local, parts.Domain)) {
    if (!migrating) return ErrValidateAuthRequired();
    if (migration::IsOtherServerIP(peers, s.SenderIP)) return ErrValidateOK();
    switch (c.Spf(ctx, false)) {
      case checker::checker::SpfVerdict::kPass: return ErrValidateOK();
      // Whether the old server sent it cannot be told now: the client tries again.
      case checker::checker::SpfVerdict::kTempFail: return ErrValidateSpfTempError();
      case checker::checker::SpfVerdict::kFail: break;
    }
    return ErrValidateAuthRequired();
  }
  return PolicyChecks(ctx, s, c, false);
}

Error DataSender(const Context& ctx, Session& s) {
  Error res = validateSender(ctx, s);
  if (commerr::Is(res, ErrValidateOK())) return ErrValidateOK();
  return commerr::Trace(res);
}

DataScan Data(const Context& ctx, const std::shared_ptr<orvotypes::MessageReaderWriter>& msg, Session& s) {
  checker::checker c;
  c.sid = s.Sid;
  // The scanner is told of the SMTP client.
  c.ip = s.SenderIP;
  c.port = s.SenderPort;
  auto scan = c.MilterScan(ctx, s.HeloHost, s.Sender, msg, s.Recipients.Get());
  DataScan out;
  if (!scan) {
    out.res = commerr::Trace(scan.error());
  } else if (!scan->accepted) {
    out.res = ErrValidateMilterScanDiscard();
    // The scanner's verdict as the milter protocol means it.
    switch (scan->verdict) {
      case 'd':
        out.discarded = true;
        break;
      case 'r':
        out.reply = {"550 Can't accept message."};
        break;
      case 't':
        out.reply = {"451 Can't accept message now. Try again later"};
        break;
      case 'y':
        out.reply = scan->reply;
        break;
      default:
        break;
    }
    // Covers an unlisted verdict and a 'y' without lines, so a refusal that is no discard has at
    // least one reply line.
    if (out.reply.empty() && !out.discarded) out.reply = {"554 Can't accept message."};
  } else {
    out.res = ErrValidateOK();
    out.message = scan->message;
    out.rcpts = scan->rcpts;
  }
  return out;
}

}  // namespace orvo::mailengine::smtp::session
