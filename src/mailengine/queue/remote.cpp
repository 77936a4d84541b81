#include "mailengine/queue/remote.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "logutils/logutils.h"
#include "mailengine/queue/connpool.h"
#include "mailengine/queue/dkimsign.h"
#include "mailengine/queue/errors.h"
#include "migration/migration.h"
#include "notify/notify.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/smtp/smtp.h"
#include "util/dns/resolver.h"
#include "util/idna.h"
#include "util/util.h"

namespace orvo::mailengine::queue {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 60s;
// The wait for the reply to the end of data, apart from the send deadline: a
// peer may take long to accept a message it already has (RFC 5321 4.5.3.2.6),
// and giving up then would send the message twice.
constexpr auto kDataReplyTimeout = 10min;
constexpr int64_t kDefaultSendTimeoutSec = 120;

std::atomic<int> g_mxPort{0};
std::mutex g_rootsMu;
std::string g_smartHostRoots;

std::string SmartHostRoots() {
  std::lock_guard l(g_rootsMu);
  return g_smartHostRoots;
}

std::string ErrText(const Error& e) { return commerr::UnTrace(e).Text(); }

std::string DomainOf(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? "" : address.substr(at + 1);
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// IPv6 text forms (with ":" and without ".") go in brackets before a port.
std::string DialForm(const std::string& ip) {
  if (ip.find(':') != std::string::npos && ip.find('.') == std::string::npos) return "[" + ip + "]";
  return ip;
}

// A and AAAA addresses of host; an error only when neither look-up answered.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  // A literal address needs no look-up.
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::vector<std::string>{host};
  auto a = util::dns::LookupA(ctx, host);
  auto aaaa = util::dns::LookupAAAA(ctx, host);
  if (!a && !aaaa) {
    if (commerr::Is(a.error(), util::dns::ErrNotFound()) && commerr::Is(aaaa.error(), util::dns::ErrNotFound()))
      return std::vector<std::string>{};
    return commerr::Fail(a.error());
  }
  std::vector<std::string> out;
  if (a) out = *a;
  if (aaaa) out.insert(out.end(), aaaa->begin(), aaaa->end());
  return out;
}

// A reply error of the client goes to the debug journal with its trace and is
// passed on untraced; anything else is passed on traced.
std::unexpected<Error> ClientFail(const Context& ctx, const Error& err,
                                  const std::source_location& loc = std::source_location::current()) {
  if (smtp::AsReplyError(err)) {
    journal::Debug(ctx, commerr::Trace(err, loc));
    return std::unexpected(commerr::UnTrace(err));
  }
  return std::unexpected(commerr::Trace(err, loc));
}

Result<int64_t> SendTimeoutSec(const Context& ctx) {
  const auto& h = ctx_funcs::GetCtxParams(ctx)->Queue->SendMessages->TimeoutSec;
  int64_t sec = ORVO_TRY(h->Get(ctx));
  // 0 reads as the default; delivery tasks never write settings.
  return sec == 0 ? kDefaultSendTimeoutSec : sec;
}

// One connection of a transaction: the client and the context that bounds it
// by the send deadline.
struct Session {
  std::optional<Context> ctx;
  std::function<void()> cancel;
  std::optional<smtp::Client> client;
  ~Session() {
    if (cancel) cancel();
  }
};

Status Open(const Context& ctx, const std::string& address, Session& s) {
  auto conn = smtp::DialTCP(ctx, address, kConnectTimeout);
  if (!conn) return commerr::Fail(conn.error());
  int64_t sec = ORVO_TRY(SendTimeoutSec(ctx));
  auto [dctx, cancel] = WithTimeout(ctx, std::chrono::seconds(sec));
  s.ctx = dctx;
  s.cancel = cancel;
  auto c = smtp::NewClient(*s.ctx, std::move(*conn), HostOf(address));
  if (!c) return ClientFail(ctx, c.error());
  s.client.emplace(std::move(*c));
  return Ok();
}

// Binds s to a connection kept from an earlier transaction under key that
// still answers RSET with 250; false (s untouched) when there is none.
Result<bool> Reuse(const Context& ctx, const std::string& key, Session& s) {
  auto kept = SmtpConnPool().Take(key);
  if (!kept) return false;
  int64_t sec = ORVO_TRY(SendTimeoutSec(ctx));
  auto [dctx, cancel] = WithTimeout(ctx, std::chrono::seconds(sec));
  kept->SetContext(dctx);
  if (auto st = kept->Reset(); !st) {
    // Not the message's failure: it goes over a new connection.
    journal::Debug(ctx, commerr::Trace(commerr::Wrap(st.error(), "kept connection refused RSET")));
    (void)kept->Close();
    cancel();
    return false;
  }
  s.ctx = dctx;
  s.cancel = cancel;
  s.client.emplace(std::move(*kept));
  return true;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// What a kept connection was opened for: the dialled address, our EHLO
// name, the TLS checks and the login. Only an equal key reuses it.
std::string PoolKey(const SendTarget& target, const std::string& serverName, const std::string& minVer,
                    const std::string& roots) {
  std::string key = fmt::format("{}\n{}\n{}", target.address, serverName, minVer);
  if (const auto* sh = target.smartHost) {
    key += fmt::format("\nsmarthost\n{}\n{}", sh->Host, roots);
    if (!sh->User.empty() && !sh->Pass.empty()) key += fmt::format("\n{}\n{}", sh->User, Sha256Hex(sh->Pass));
  }
  return key;
}

void CloseSession(const Context& ctx, Session& s) {
  if (!s.client) return;
  auto st = s.client->Close();
  if (!st) {
    std::string t = ErrText(st.error());
    if (t.find("closed") == std::string::npos) journal::Debug(ctx, commerr::Trace(st.error()));
  }
  s.client.reset();
}

}  // namespace

void SetMxPortForTesting(int port) { g_mxPort = port; }
void SetSmartHostRootsForTesting(std::string pemFile) {
  std::lock_guard l(g_rootsMu);
  g_smartHostRoots = std::move(pemFile);
}

int TlsMinVersion(std::string_view setting) {
  if (setting.empty()) setting = "1.2";
  if (setting == "1.0") return TLS1_VERSION;
  if (setting == "1.2") return TLS1_2_VERSION;
  if (setting == "1.3") return TLS1_3_VERSION;
  return 0;
}

std::string SmartHostAddress(const orvotypes::SmartHost& sh) {
  // A queued value without a port names none: the SMTP port then.
  return fmt::format("{}:{}", sh.Host, sh.Port == 0 ? 25 : sh.Port);
}

std::pair<std::string, std::string> SplitPeer(const std::string& entry) {
  auto colon = entry.rfind(':');
  // A bracketed IPv6 address without a port keeps its colons.
  if (colon == std::string::npos || (!entry.empty() && entry.back() == ']')) return {entry, "25"};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

namespace {

// A new connection for target: EHLO, STARTTLS when offered, AUTH PLAIN
// towards a smart host with credentials. poolable is cleared when a failed
// STARTTLS left a plaintext connection that only this domain allows.
Status OpenAndGreet(const Context& ctx, const SendTarget& target, const std::string& serverName,
                    const std::string& minVer, const std::string& roots, const std::string& from,
                    const std::string& to, Session& s, bool& poolable) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  ORVO_TRY(Open(ctx, target.address, s));
  if (auto st = s.client->Hello(serverName); !st) return ClientFail(ctx, st.error());

  if (s.client->Extension("STARTTLS").first) {
    smtp::TLSConfig tls;
    tls.MinVersion = TlsMinVersion(minVer);
    if (target.smartHost) {
      tls.ServerName = target.smartHost->Host;
      tls.CAFile = roots;
    } else {
      tls.ServerName = serverName;
      tls.InsecureSkipVerify = true;
    }
    if (auto st = s.client->StartTLS(tls); !st) {
      std::string rcptDomain = DomainOf(to);
      auto allowed = ORVO_TRY(params->Queue->SendMessages->AllowPlainTransferForDomains->Get(ctx));
      if (std::find(allowed.begin(), allowed.end(), rcptDomain) == allowed.end()) return ClientFail(ctx, st.error());
      journal::Debug(ctx, fmt::format("STARTTLS failed. Trying to send in plaintext mode. {} => {} [{}]. error: {}",
                                      from, to, target.address, ErrText(st.error())));
      CloseSession(ctx, s);
      if (s.cancel) s.cancel();
      poolable = false;
      ORVO_TRY(Open(ctx, target.address, s));
      if (auto h = s.client->Hello(serverName); !h) return ClientFail(ctx, h.error());
    }
  }

  if (target.smartHost && !target.smartHost->User.empty() && !target.smartHost->Pass.empty()) {
    if (!s.client->Extension("AUTH").first) return commerr::Fail("smtp: server doesn't support AUTH");
    auto a = smtp::PlainAuth("", target.smartHost->User, target.smartHost->Pass, target.smartHost->Host);
    if (auto st = s.client->Auth(*a); !st) return ClientFail(ctx, st.error());
  }
  return Ok();
}

}  // namespace

Result<std::string> SendMail(const Context& ctx, const SendTarget& target, const std::string& from,
                             const std::string& to, const std::string& message) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  std::string serverName = ORVO_TRY(util::GreetingName(ctx));
  std::string minVer = ORVO_TRY(params->Queue->SendMessages->RemoteTLSMinVer->Get(ctx));
  const std::string roots = target.smartHost ? SmartHostRoots() : "";
  const std::string key = PoolKey(target, serverName, minVer, roots);
  Session s;
  // Set once the connection is fit for the next transaction: after a 2xx to
  // the end of data or a refused recipient, never after a timeout, an I/O
  // error or a refusal of MAIL or DATA.
  bool keep = false;
  // A plaintext connection after a failed STARTTLS serves only this domain.
  bool poolable = true;
  auto closeOnReturn = std::shared_ptr<void>(nullptr, [&](void*) {
    if (keep && poolable && s.client && s.ctx && !s.ctx->Err()) {
      SmtpConnPool().Put(key, std::move(*s.client));
      s.client.reset();
      return;
    }
    CloseSession(ctx, s);
  });
  if (!ORVO_TRY(Reuse(ctx, key, s)))
    ORVO_TRY(OpenAndGreet(ctx, target, serverName, minVer, roots, from, to, s, poolable));

  std::string envFrom = from, envTo = to;
  if (!s.client->Extension("SMTPUTF8").first) {
    envFrom = ORVO_TRY(util::IdnaAddressDomainToPunycode(from));
    envTo = ORVO_TRY(util::IdnaAddressDomainToPunycode(to));
  }
  if (auto st = s.client->Mail(envFrom); !st) return ClientFail(ctx, st.error());
  if (auto st = s.client->Rcpt(envTo); !st) {
    // A refused recipient leaves the session usable; 421 closes it.
    const auto* re = smtp::AsReplyError(st.error());
    keep = re && re->Code != 421;
    return ClientFail(ctx, st.error());
  }
  auto w = s.client->Data();
  if (!w) return ClientFail(ctx, w.error());
  if (auto st = w->Write(message); !st) return ClientFail(ctx, st.error());
  auto [replyCtx, replyCancel] = WithTimeout(ctx, kDataReplyTimeout);
  auto answer = w->Close(replyCtx);
  replyCancel();
  if (!answer) return ClientFail(ctx, answer.error());
  // The 2xx reply to the end of data delivered the message; the connection
  // waits for the next one (its QUIT, failing or not, changes nothing).
  keep = true;
  return *answer;
}

Error ValidateSmtpPermErr(const Context& ctx, const orvotypes::DeliveryItem& item, const Error& err,
                          const std::string& serverHost, const std::string& serverAddr, bool overSmartHost) {
  Error e = commerr::UnTrace(err);
  const auto* re = smtp::AsReplyError(e);
  if (re && re->Code >= 500 && re->Code <= 599) {
    auto n = notify::NewNotification(item.MID, item.Sender, item.Rcpt);
    if (auto st = n.DeliveryRemoteSrvFail(ctx, fmt::format("{} [{}]", serverHost, serverAddr),
                                          fmt::format("({}) {}", re->Code, re->Msg));
        !st)
      journal::Debug(ctx, commerr::Trace(st.error()));
    if (overSmartHost)
      logutils::QueueMessageInfo(
          item.MID, fmt::format("=> {} over smarthost [{}] PERMANENT ERROR: {}", item.Rcpt, serverAddr, re->Msg));
    else
      logutils::QueueMessageInfo(item.MID, fmt::format("=> {} to {} [{}] PERMANENT ERROR: {}", item.Rcpt,
                                                       serverHost, serverAddr, re->Msg));
    return ErrQueueSendmailPermanentError();
  }
  std::string text = e.Text();
  if (overSmartHost)
    logutils::QueueMessageInfo(item.MID,
                               fmt::format("=> {} over smarthost [{}] FAIL: {}", item.Rcpt, serverAddr, text));
  else if (!serverHost.empty())
    logutils::QueueMessageInfo(item.MID,
                               fmt::format("=> {} to {} [{}] FAIL: {}", item.Rcpt, serverHost, serverAddr, text));
  else
    logutils::QueueMessageInfo(item.MID, fmt::format("=> {} FAIL: {}", item.Rcpt, text));
  return e;
}

Status MigrDeliverToOther(const Context& ctx, const std::string& rcptDomain, const std::vector<std::string>& servers,
                          const orvotypes::DeliveryItem& item, std::string& host, std::string& addr) {
  if (servers.empty())
    return commerr::Fail(fmt::format("no other servers in migration config for domain: {}", rcptDomain));
  Error last;
  for (const auto& entry : servers) {
    auto [h, port] = SplitPeer(entry);
    host = h;
    std::string lookupName = h;
    if (lookupName.size() > 1 && lookupName.front() == '[' && lookupName.back() == ']')
      lookupName = lookupName.substr(1, lookupName.size() - 2);
    auto ips = LookupHost(ctx, lookupName);
    if (!ips || ips->empty()) {
      last = commerr::New(fmt::format("failed to resolve server host: {}", h));
      continue;
    }
    for (const auto& ip : *ips) {
      addr = ip;
      auto r = SendMail(ctx, {.address = DialForm(ip) + ":" + port}, item.Sender, item.Rcpt, item.Body);
      if (r) {
        logutils::QueueMessageInfo(item.MID, fmt::format("=> {} to {}({}) OK (migration mode). Remote server answer: {}",
                                                         item.Rcpt, h, ip, *r));
        return Ok();
      }
      last = r.error();
    }
  }
  return commerr::Fail(last);
}

namespace {

Status MxRoute(const Context& ctx, const orvotypes::DeliveryItem& item) {
  std::string rcptDomain = util::SplitEmail(item.Rcpt).Domain;
  std::string ascii = ORVO_TRY(util::IdnaDomainToPunycode(rcptDomain));
  auto mx = util::dns::LookupMX(ctx, ascii);
  auto noMx = [&] {
    Error e = commerr::Trace(commerr::New(fmt::format("failed to get mx records for domain: {}", rcptDomain)));
    journal::Debug(ctx, e);
    return std::unexpected(ValidateSmtpPermErr(ctx, item, e, "", "", false));
  };
  std::vector<util::dns::MX> records;
  if (mx && !mx->empty()) {
    records = *mx;
  } else if (!mx && !commerr::Is(mx.error(), util::dns::ErrNotFound())) {
    return noMx();  // the look-up failed: ask again later
  } else {
    // No MX records: the domain itself is the mail host (RFC 5321 5.1).
    auto ips = LookupHost(ctx, ascii);
    if (!ips || ips->empty()) return noMx();
    records.push_back({.host = ascii, .preference = 0});
  }
  if (records.size() == 1 && (records[0].host == "." || records[0].host.empty())) {
    // A null MX (RFC 7505): the domain accepts no mail at all.
    Error e = smtp::NewReplyError(556, "5.1.10 Recipient address has null MX");
    journal::Debug(ctx, commerr::Trace(commerr::Wrap(e, fmt::format("no MX-records for domains {}", rcptDomain))));
    return std::unexpected(ValidateSmtpPermErr(ctx, item, e, rcptDomain, "null MX", false));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.preference < b.preference; });
  int port = g_mxPort.load();
  if (port == 0) port = 25;
  Error last;
  std::string lastHost, lastAddr;
  for (const auto& rec : records) {
    if (rec.host == "." || rec.host.empty()) {
      last = commerr::Trace(commerr::New(fmt::format("no MX-records for domains {}", rcptDomain)));
      journal::Debug(ctx, last);
      continue;
    }
    std::string mxHost = rec.host;
    while (!mxHost.empty() && mxHost.front() == '.') mxHost.erase(0, 1);
    while (!mxHost.empty() && mxHost.back() == '.') mxHost.pop_back();
    auto ips = LookupHost(ctx, mxHost);
    if (!ips) {
      last = commerr::Trace(ips.error());
      journal::Debug(ctx, last);
      continue;
    }
    if (ips->empty()) {
      last = commerr::Trace(commerr::New(fmt::format("failed to resolve hostname: {}", rec.host)));
      journal::Debug(ctx, last);
      continue;
    }
    lastHost = mxHost;
    journal::Debug(ctx, fmt::format("MX ({}) resolved to: {}", mxHost, fmt::join(*ips, ", ")));
    for (const auto& ip : *ips) {
      std::string form = DialForm(ip);
      lastAddr = form;
      journal::Debug(ctx, fmt::format("Trying to send via: {}", form));
      auto r = SendMail(ctx, {.address = fmt::format("{}:{}", form, port)}, item.Sender, item.Rcpt, item.Body);
      if (r) {
        logutils::QueueMessageInfo(
            item.MID, fmt::format("=> {} to {}({}) OK. Remote server answer: {}", item.Rcpt, mxHost, form, *r));
        return Ok();
      }
      last = r.error();
      journal::Debug(ctx, fmt::format("Failed to send via: {}. error: {}", form, ErrText(last)));
    }
  }
  return std::unexpected(ValidateSmtpPermErr(ctx, item, last, lastHost, lastAddr, false));
}

}  // namespace

Status SmtpSendMsg(const Context& ctx, orvotypes::DeliveryItem& item, std::optional<orvotypes::SmartHost> smartHost) {
  std::string senderDomain = util::SplitEmail(item.Sender).Domain;
  ORVO_TRY(DkimSign(ctx, item, senderDomain));
  // Only local (or virtual migration) sender domains have a smart host;
  // mail of other senders, relayed for allowed hosts, goes by MX.
  if (!smartHost &&
      (ORVO_TRY(plugins::actions::mailstorage::MboxIsLocal(ctx, item.Sender)) ||
       notify::IsMigrationVirtualSender(ctx, item.Sender))) {
    auto sh = ORVO_TRY(plugins::actions::mailstorage::GetSmartHost(ctx, senderDomain));
    if (sh) smartHost = *sh;
  }

  std::string rcptDomain = DomainOf(item.Rcpt);
  if (migration::Enabled(ctx) && migration::EnabledForDom(ctx, rcptDomain)) {
    auto servers = ORVO_TRY(migration::GetOtherServers(ctx, rcptDomain));
    std::string host, addr;
    auto st = MigrDeliverToOther(ctx, rcptDomain, servers, item, host, addr);
    if (st) return Ok();
    journal::Debug(ctx, st.error());
    return std::unexpected(ValidateSmtpPermErr(ctx, item, st.error(), host, addr, false));
  }

  if (smartHost) {
    SendTarget target{.address = SmartHostAddress(*smartHost), .smartHost = &*smartHost};
    auto r = SendMail(ctx, target, item.Sender, item.Rcpt, item.Body);
    if (!r) {
      journal::Debug(ctx, commerr::Trace(r.error()));
      return std::unexpected(ValidateSmtpPermErr(ctx, item, r.error(), "", smartHost->Host, true));
    }
    logutils::QueueMessageInfo(item.MID, fmt::format("=> {} over smarthost [{}] OK. SmartHost answer: {}", item.Rcpt,
                                                     smartHost->Host, *r));
    return Ok();
  }
  return MxRoute(ctx, item);
}

}  // namespace orvo::mailengine::queue
