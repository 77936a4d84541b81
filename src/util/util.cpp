/*
 * Holds small helpers for message handling, addresses, session output and restarts. Those that
 * need settings take them from the context and return a failed read as an error, while the address
 * and quoting helpers work on their arguments alone. AppendMsg returns no error: it leaves the
 * failure in the stream's state and decides by the stream's buffer whether to journal it. Restart
 * is the one that leaves work behind, in a detached thread.
 */
#include "util/util.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <chrono>
#include <streambuf>
#include <thread>

#include <fmt/format.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"
#include "util/idna.h"

namespace orvo::util {

namespace {

// The helper works on lists, so the string goes in as a list of one and comes back as element 0.
std::string Lower(const std::string& s) { return helpers::StringSliceToLower({s})[0]; }

}  // namespace

// stat follows symbolic links, so a link counts as its target and a dangling one as missing. A
// failure of another kind, such as a directory that may not be searched, also gives false.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::shared_ptr<orvotypes::QueueMessage>> NewQueueMessage(
    const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> body, const std::string& ip,
    const std::string& helo, const std::string& sender, bool tls, const helpers::StringSet& recipients,
    const std::vector<std::string>& listedAt) {
  uuid_t u;
  uuid_generate_random(u);
  auto serverName = ctx_funcs::GetCtxParams(ctx)->Srv->ServerName->Get(ctx);
  if (!serverName) return commerr::Fail(serverName.error());

  auto m = std::make_shared<orvotypes::QueueMessage>();
  std::string id;
  // 33 is the 32 hex digits plus the "@". Each of the 16 bytes gives two digits, the zero padding
  // included: 0x0a becomes "0a".
  id.reserve(33 + serverName->size());
  for (unsigned char b : u) id += fmt::format("{:02x}", b);
  m->ID = id + "@" + *serverName;
  m->ReaderWriter = std::move(body);
  m->IP = ip;
  m->Helo = helo;
  m->SenderEmail = Lower(sender);
  m->Recipients = helpers::StringSliceToLower(recipients.Get());
  m->TLS = tls;
  m->ListedAt = listedAt;
  return m;
}

Result<std::string> GreetingName(const Context& ctx) {
  auto name = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->Srv->ServerName->Get(ctx));
  // Only a failed read of the setting is returned as an error; a failed conversion leaves a debug
  // line and the stored name goes out.
  auto ascii = IdnaDomainToPunycode(name);
  if (!ascii) {
    journal::Debug(ctx, commerr::Trace(ascii.error()));
    return name;
  }
  return std::move(*ascii);
}

orvotypes::DeliveryState NewDeliveryState() {
  orvotypes::DeliveryState s;
  s.DestDir = "INBOX";
  s.CopyToDir.clear();
  s.AddFlags.clear();
  s.Store = true;
  s.Redirected = false;
  s.StopProcess = false;
  return s;
}

Result<bool> CertKeyExists(const Context& ctx) {
  std::string cert, key;
  Error err = noerrors::PanicToError([&] {
    auto st = ctx_funcs::GetCtxParams(ctx);
    cert = st->TransportEnc->SslCert->MustGet(ctx);
    key = st->TransportEnc->SslKey->MustGet(ctx);
  });
  if (err) return commerr::Fail(err);
  // The contents are not looked at. An empty path gives false, since stat fails on it.
  return FileExists(cert) && FileExists(key);
}

void Restart(const Context& ctx) {
  auto restart = ctx_funcs::GetCtxValues(ctx)->Restart;
  if (!restart) return;
  // The timer watches the run's signal, not ctx: the console's request context
  // ends as soon as the page has answered, and the restart must still come.
  // The task ends early when the run has stopped (the signal is closed), and a
  // request that comes after that is dropped by the closed signal.
  std::thread([restart] {
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The steady clock keeps a change of the system time from moving the due time. The short
    // sleeps let the thread notice a closed signal within about 20 ms instead of after the full
    // second.
    while (std::chrono::steady_clock::now() < due) {
      if (restart->Closed()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    restart->Request();
  }).detach();
}

// The comparison relies on kNotExistSender being written in lower case.
bool IsNotExistSender(const std::string& sender) { return Lower(sender) == kNotExistSender; }

EmailParts SplitEmail(const std::string& address) {
  EmailParts p;
  p.Email = Lower(orvosettings::text::TrimSpace(address));
  const size_t at = p.Email.find('@');
  p.LocalPart = p.Email.substr(0, at);
  if (at != std::string::npos) {
    const size_t next = p.Email.find('@', at + 1);
    p.Domain = p.Email.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
  }
  return p;
}

// Applying it twice changes nothing more, as after the first pass a backslash stands before each
// quote.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) out.push_back('\\');
    out.push_back(s[i]);
  }
  return out;
}

namespace {

// The cast goes sideways from the stream buffer to the reporter interface. A buffer that does not
// implement it gives null and counts as not closed, so its failures are journaled.
bool ConnClosed(std::ostream& w) {
  auto* r = dynamic_cast<const ConnClosedReporter*>(w.rdbuf());
  return r && r->ConnClosed();
}

}  // namespace

void AppendMsg(const Context& ctx, std::ostream& w, std::string_view text) {
  try {
    w.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!w) {
      if (!ConnClosed(w)) journal::Debug(ctx, "AppendMsg: write failed");
      return;
    }
    // The stream was good just before this, so a bad state afterwards comes from the flush.
    w.flush();
    if (!w && !ConnClosed(w)) journal::Debug(ctx, "AppendMsg: flush failed");
  } catch (const std::ios_base::failure& e) {  // a stream set to throw
    if (!ConnClosed(w)) journal::Debug(ctx, fmt::format("AppendMsg: {}", e.what()));
  }
}

namespace {

// Both overrides report success: not_eof turns even an end-of-file argument into another value,
// and xsputn claims the full count. Otherwise the stream would go bad at the first output.
class NullBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(&buf_) {}

 private:
  NullBuf buf_;
};

}  // namespace

std::unique_ptr<std::ostream> NullLogger() { return std::make_unique<NullStream>(); }

}  // namespace orvo::util
