/*
 * Fills a settings store with default values where keys are absent. Steps builds a table that
 * pairs each key with a function writing its default; InitSettings walks it in order, asks the
 * store whether the key exists, and writes only if not. ServerName is handled apart, after the
 * table, and by its value instead of its presence. Store failures leave the walk at once and come
 * back as the returned error, so what was written before them stays.
 */
#include "cfg/defaults/defaults.h"

#include <functional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::cfg {

namespace {

// Textual path cleaning: drops "." and empty elements and resolves "..";
// a relative path keeps the ".." that climb above its start.
std::string CleanPath(const std::string& p) {
  // Whether ".." can climb depends on this: "/../a" becomes "/a", while "../a" stays as it is.
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t from = 0;
  // Runs once more when the last slash ends the text; that empty element is skipped. After the
  // last element from is size + 1, which ends the loop.
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    if (slash == std::string::npos) slash = p.size();
    std::string seg = p.substr(from, slash - from);
    from = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels a real element but not an earlier kept "..": "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  // A relative path whose elements all cancel out, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    // An empty data directory must add no slash, or the relative result "../certs/cert.pem" would
    // turn into the rooted "/certs/cert.pem".
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Checked here because CleanPath would turn an empty text into ".".
  return joined.empty() ? "" : CleanPath(joined);
}

// One table entry. The key is kept beside the writer so that presence can be asked without
// writing.
struct Step {
  std::string key;
  std::function<void(const Context&)> write;
};

template <typename H, typename V>
Step Def(const std::shared_ptr<H>& h, V v) {
  // The key and the writer come from the same handle, so the key checked is the key written. The
  // lambda holds its own shared_ptr and value, and nothing is stored until it is called.
  return {h->Name, [h, v](const Context& ctx) { h->MustSet(ctx, v); }};
}

using Strs = std::vector<std::string>;
using Ints = std::vector<int64_t>;

// Every default but ServerName, in the order they are written.
std::vector<Step> Steps(const orvosettings::Settings& s, const std::string& dataDir) {
  // Order matters: after a failure, the keys written are those absent ones that come before the
  // failing entry. Empty strings and lists are written too, which makes their keys present. VarDir
  // gets dataDir unchanged, while the certificate paths are cleaned: "/opt/orvo/data" leads to
  // "/opt/orvo/certs/cert.pem".
  return {
      Def(s.Srv->MsgSizeLimit, int64_t{30}),
      Def(s.Srv->MigrationMode, false),
      Def(s.Srv->LocalhostIP, std::string("127.0.0.1")),
      Def(s.Srv->VarDir, dataDir),
      Def(s.SMTP->ListenIP, std::string("0.0.0.0")),
      Def(s.SMTP->PlainListenPort, int64_t{25}),
      Def(s.SMTP->SslListenPort, int64_t{465}),
      Def(s.SMTP->MaxClients, int64_t{100}),
      Def(s.SMTP->Access->FullAllowedHosts, Strs{"127.0.0.1", "::1"}),
      Def(s.SMTP->Access->AllowEmptySenderForFullAllowedHosts, false),
      Def(s.SMTP->Access->BlackWhiteLists, true),
      Def(s.SMTP->GreyList->Enable, true),
      Def(s.SMTP->GreyList->RecordLifetimeHours, int64_t{24}),
      Def(s.SMTP->GreyList->WhitelistRecordLifetimeHours, int64_t{720}),
      Def(s.SMTP->GreyList->CleanExpiredGreyRecordsIntervalSec, int64_t{300}),
      Def(s.SMTP->GreyList->SkipDomains, Strs{"gmail.com", "outlook.com"}),
      Def(s.SMTP->DNSBL->Enable, true),
      Def(s.SMTP->DNSBL->ListedAtThreshold, int64_t{3}),
      Def(s.SMTP->SPF->BlockSpfFailedSenders, true),
      Def(s.SMTP->SPF->AllowSPFNoneOrNeutral, false),
      Def(s.Queue->ConcurrentJobs, int64_t{4}),
      Def(s.Queue->JobTtlMinutes, int64_t{15}),
      Def(s.Queue->RetryStrategy, Ints{300, 600, 1800, 3600, 7200, 18000, 36000, 86400, 172800}),
      Def(s.Queue->SendMessages->RemoteTLSMinVer, std::string("1.2")),
      Def(s.Queue->SendMessages->TimeoutSec, int64_t{120}),
      Def(s.LMTP->Delivery, false),
      Def(s.LMTP->Host, std::string("127.0.0.1")),
      Def(s.LMTP->Port, int64_t{24}),
      Def(s.IMAP->ListenIP, std::string("0.0.0.0")),
      Def(s.IMAP->PlainListenPort, int64_t{143}),
      Def(s.IMAP->SslListenPort, int64_t{993}),
      Def(s.IMAP->MaxClients, int64_t{1000}),
      Def(s.IMAP->PathSep, std::string(".")),
      Def(s.Web->InboxCn, std::string("Входящие")),
      Def(s.SpamAV->MilterScan, false),
      Def(s.SpamAV->MilterHostPort, std::string()),
      Def(s.SpamAV->MilterNetTimeout, int64_t{300}),
      Def(s.TransportEnc->SslCert, JoinPath({dataDir, "..", "certs", "cert.pem"})),
      Def(s.TransportEnc->SslKey, JoinPath({dataDir, "..", "certs", "key.pem"})),
      Def(s.Auth->MasterUserSep, std::string("*")),
      Def(s.Auth->NeedTLS, false),
      Def(s.Auth->Security->Enable, true),
      Def(s.Auth->Security->MaxFailedAuthAttempts, kMaxFailedAuthAttempts),
      Def(s.Auth->Security->FailedAuthLookupMinutes, kFailedAuthLookupMinutes),
      Def(s.Auth->Security->BanTimeMinutes, kBanTimeMinutes),
      Def(s.Auth->Security->FailedAuthWhitelist, Strs(std::begin(kFailedAuthWhitelist), std::end(kFailedAuthWhitelist))),
      Def(s.System->UserDBProviders, Strs{}),
      Def(s.System->MailStorages, Strs{}),
      Def(s.System->SmtpQueue, std::string()),
      Def(s.Log->ConnOpenClose, false),
      Def(s.Reports->AllowNotifyExternalUsers, false),
      Def(s.Reports->RetryBeforeNotify, int64_t{2}),
      Def(s.HTTP->PlainPort, int64_t{8808}),
      Def(s.HTTP->SslPort, int64_t{8809}),
      Def(s.Cals->ShowFromNWeeks, int64_t{2}),
      Def(s.Cals->ShowToNWeeks, int64_t{52}),
      Def(s.Cals->AllowFreebusy, true),
      Def(s.Cals->SenderLP, std::string("calendars")),
  };
}

}  // namespace

Status InitSettings(const Context& ctx) {
  auto s = ctx_funcs::GetCtxParams(ctx);
  auto cv = ctx_funcs::GetCtxValues(ctx);
  // The Must calls inside do not return on failure; this wrapper turns that into an Error, so no
  // later step runs.
  Error err = noerrors::PanicToError([&] {
    // Done inside the wrapper so that Abort also ends up as a returned error.
    if (!cv->Settings) noerrors::Abort(commerr::Trace(commerr::New("settings database is not open")));
    for (const auto& step : Steps(*s, cv->DataDir)) {
      // Presence counts, not content: a stored false, 0 or empty string is left alone.
      if (noerrors::Must(cv->Settings->Has(ctx, step.key))) continue;
      step.write(ctx);
    }
    // Last, so that a failure above leaves it empty and the next run resumes.
    if (s->Srv->ServerName->MustGet(ctx).empty()) s->Srv->ServerName->MustSet(ctx, kDefaultServerName);
  });
  if (err) return commerr::Fail(err);
  return Ok();
}

}  // namespace orvo::cfg
