/*
 * Serves one SMTP connection command by command. Session::New wraps an accepted connection and
 * binds the command names to handlers, Banner sends the greeting, and Process reads one line,
 * parses it, runs the handler and hands a sentinel error back to its caller. Those sentinels carry
 * control flow as well as failures: ErrContinue asks for the next line, ErrQuit ends the session.
 * Conn, Reader and Writer must all refer to the same connection, so UpgradeTLS switches them
 * together.
 */
#include "mailengine/smtp/session/session.h"

#include <uuid/uuid.h>

#include <cctype>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/parsers/smtp_cmd.h"
#include "mailengine/smtp/session/envelope.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvotypes/security.h"
#include "qaxlibs/orvotypes/settingsscope.h"
#include "util/tls.h"
#include "util/util.h"

namespace orvo::mailengine::smtp::session {

namespace netconn = util::netconn;

// The static sits inside the function, so the Error is built on first use and does not depend on
// the initialisation order of other source files.
#define ORVO_SENTINEL(name, text)            \
  const Error& name() {                      \
    static const Error e = commerr::New(text); \
    return e;                                \
  }
ORVO_SENTINEL(ErrContinue, "continue")
ORVO_SENTINEL(ErrQuit, "quit")
ORVO_SENTINEL(ErrSyntaxError, "syntax error")
ORVO_SENTINEL(ErrStartTLS, "starttls")
ORVO_SENTINEL(ErrSmtpAuthOK, "auth ok")
ORVO_SENTINEL(ErrSmtpAuthFailed, "auth failed")
ORVO_SENTINEL(ErrSMTPBanned, "smtp client ip banned")
ORVO_SENTINEL(ErrValidateOK, "validate ok")
ORVO_SENTINEL(ErrValidateEmptyEmail, "validate fail. empty email")
ORVO_SENTINEL(ErrValidateEmailInvalid, "validate fail. email invalid")
ORVO_SENTINEL(ErrValidateAuthRequired, "validate fail. auth required")
ORVO_SENTINEL(ErrValidateGreylisted, "validate fail. greylisted")
ORVO_SENTINEL(ErrValidateBlacklisted, "validate fail. blacklisted")
ORVO_SENTINEL(ErrValidateSpfFailed, "validate fail. spf failed")
ORVO_SENTINEL(ErrValidateSpfTempError, "validate fail. spf temporary error")
ORVO_SENTINEL(ErrValidateIPDnsBlacklisted, "validate fail. ip dns blacklisted")
ORVO_SENTINEL(ErrValidateEmailNotOwnedByUser, "validate fail. email not owned by user")
ORVO_SENTINEL(ErrValidateEmptyRcpt, "validate fail. empty rcpt")
ORVO_SENTINEL(ErrValidateNotOpenRelay, "validate fail. not open relay")
ORVO_SENTINEL(ErrValidateRcptUnknown, "validate fail. rcpt unknown")
ORVO_SENTINEL(ErrValidateMilterScanDiscard, "validate fail. milter scanner discard message")
ORVO_SENTINEL(ErrValidateAddressSyntax, "validate fail. address syntax")
#undef ORVO_SENTINEL

const std::vector<std::string>& authMechNames() {
  static const std::vector<std::string> names = {"PLAIN", "LOGIN"};
  return names;
}

namespace {

std::string NewSid() {
  uuid_t u;
  uuid_generate_random(u);
  // The format applies to each of the 16 bytes and pads it to two digits (10 gives "0a"), so the
  // id always has 32 hex characters.
  return fmt::format("{:02x}", fmt::join(u, u + sizeof u, ""));
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // For blank input b is npos, and substr would throw, hence the early return. The result is a
  // view into the caller's text and must not outlive it.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The first two words of an AUTH line, so that no credentials reach the journal.
std::string LoggedLine(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  const auto sp = t.find_first_of(" \t");
  const std::string_view first = t.substr(0, sp);
  if (first.size() != 4) return std::string(line);
  std::string upper(first);
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != "AUTH") return std::string(line);
  if (sp == std::string_view::npos) return std::string(t);
  std::string_view rest = TrimSpace(t.substr(sp));
  // "auth  plain abc" is logged as "auth plain": the words keep the client's spelling, the gap
  // shrinks to one space and the rest is dropped.
  return fmt::format("{} {}", first, rest.substr(0, rest.find_first_of(" \t")));
}

}  // namespace

Result<std::unique_ptr<Session>> Session::New(const Context& ctx, bool tls,
                                              std::shared_ptr<netconn::Connection> conn) {
  std::unique_ptr<Session> s(new Session());
  const std::string remote = conn->RemoteAddr();
  // The last colon separates the port, so the colons inside an IPv6 host survive: "[::1]:2525"
  // splits into "[::1]" and "2525".
  const auto colon = remote.rfind(':');
  std::string host = remote.substr(0, colon == std::string::npos ? remote.size() : colon);
  if (colon != std::string::npos) {
    try {
      std::size_t used = 0;
      const std::string port = remote.substr(colon + 1);
      const int p = std::stoi(port, &used);
      // stoi stops quietly at the first non-digit, so "25x" leaves used at 2 with a size of 3 and
      // the port stays 0. Empty or out-of-range text throws and ends at 0 as well.
      if (used == port.size()) s->SenderPort = p;
    } catch (const std::exception&) {
      s->SenderPort = 0;
    }
  }
  s->SenderIP = NormalIP(host);

  s->sslAvailable = ORVO_TRY(util::CertKeyExists(ctx));
  // conn is empty after this move, so the remote address had to be read earlier, and the reader
  // and writer are built from s->Conn.
  s->Conn = std::move(conn);
  s->Reader = std::make_unique<helpers::NetReader>(s->Conn, kLineBufSize, kLineTimeout);
  s->Writer = std::make_unique<netconn::Writer>(s->Conn);
  s->TLS = tls;

  // The handlers hold this raw pointer. It stays valid when the unique_ptr is moved, because the
  // Session itself stays in place on the heap and cannot be copied.
  Session* self = s.get();
  auto bind = [self](Error (Session::*h)(const Context&, const std::string&)) {
    return [self, h](const Context& c, const std::string& p) { return (self->*h)(c, p); };
  };
  // Process looks names up exactly as parse returns them, so a key must equal the parser's
  // spelling; a command missing here is answered as a syntax error.
  s->cmdMap = {
      {"quit", bind(&Session::cmdQuit)}, {"rset", bind(&Session::cmdRset)},
      {"ehlo", bind(&Session::cmdEhlo)}, {"helo", bind(&Session::cmdHelo)},
      {"mail", bind(&Session::cmdMail)}, {"rcpt", bind(&Session::cmdRcpt)},
      {"data", bind(&Session::cmdData)}, {"noop", bind(&Session::cmdNoop)},
      {"auth", bind(&Session::cmdAuth)}, {"starttls", bind(&Session::cmdStarttls)},
  };
  s->Sid = NewSid();
  return s;
}

void Session::Reply(std::string_view text) { (void)helpers::SendMsg(*Writer, text); }

Status Session::Banner(const Context& ctx) {
  const std::string name = ORVO_TRY(util::GreetingName(ctx));
  Reply(fmt::format("220 {} ESMTP", name));
  return Ok();
}

Error Session::syntaxError() {
  Reply("500 Syntax error.");
  ++syntaxErrors;
  // The first two errors get only the 500 reply; the third gets both 500 and 501 and ends the
  // session. resetSession zeroes the counter, so the limit applies to errors since the last reset.
  if (syntaxErrors < 3) return ErrSyntaxError();
  Reply("501 Too many syntax errors.");
  return ErrQuit();
}

Result<smtpCmdStruct> Session::parse(std::string_view line) const {
  auto m = parsers::SmtpInput(line);
  if (!m) return commerr::Fail(ErrSyntaxError());
  return smtpCmdStruct{std::move(m->Cmd), std::move(m->Params)};
}

void Session::debugLine(const Context& ctx, std::string_view line, const Error& err) const {
  if (!journal::DebugOn(ctx)) return;
  journal::Debug(ctx, std::string_view(fmt::format("SMTP_LINE: {}\nERROR: {}", LoggedLine(line),
                                                   err.Text())));
}

Error Session::Process(const Context& ctx) {
  auto got = Reader->ReadLine();
  if (!got) {
    const Error& e = got.error();
    if (commerr::Is(e, netconn::ErrTimeout())) {
      Reply("421 Error: timeout exceeded");
      return ErrQuit();
    }
    // The peer is gone in these cases, so no reply is attempted, unlike the timeout above, where
    // it may still be listening.
    if (commerr::Is(e, orvotypes::ErrEOF()) || commerr::Is(e, netconn::ErrClosed())) return ErrQuit();
    if (e.Text().find("connection reset by peer") != std::string::npos) return ErrQuit();
    debugLine(ctx, "", e);
    // Other read failures count as syntax errors, so a read that keeps failing ends the session at
    // the third attempt instead of looping forever.
    return syntaxError();
  }
  // An owned copy, so the text is still valid for debugLine after the handler has run, even if the
  // handler reads further input.
  const std::string line(got->bytes);
  if (got->tooLong || TrimSpace(line).empty()) return syntaxError();

  auto cmd = parse(line);
  if (!cmd) {
    debugLine(ctx, line, cmd.error());
    return syntaxError();
  }
  auto h = cmdMap.find(cmd->cmd);
  if (h == cmdMap.end()) return syntaxError();  // the table and the map are built together
  // The settings reads of one command check the settings store once.
  Error res = h->second(orvotypes::WithSettingsReadScope(ctx), cmd->params);
  // Nothing is sent or counted here, so a handler returning ErrSyntaxError has to answer the
  // client itself. The caller sees ErrSyntaxError only from the earlier paths, where no handler
  // ran.
  if (commerr::Is(res, ErrSyntaxError())) {
    debugLine(ctx, line, res);
    return ErrContinue();
  }
  // A store that did not answer in time: the command may be tried again.
  if (commerr::Is(res, ErrUnavailable())) {
    logutils::SMTPSessionWarn(Sid, "Temporary failure: " + commerr::UnTrace(res).Text());
    Reply("451 4.3.0 Temporary failure, try again later");
    return ErrContinue();
  }
  return res;
}

Status Session::UpgradeTLS(const Context& ctx) {
  auto cfg = ORVO_TRY(util::GetTLSConfig(ctx));
  // The client may speak TLS only after the 220 reply; anything it sent
  // before that came unprotected and must not be taken as sent under TLS.
  if (Reader->Buffered() > 0) {
    const std::size_t n = Reader->TakeBuffered().size();
    return commerr::Fail(commerr::Errorf("{} bytes received after STARTTLS before the TLS handshake", n));
  }
  // Reader and Writer still point at the plain connection after this, so both are reset before any
  // further traffic; otherwise they would bypass the TLS layer.
  Conn = ORVO_TRY(netconn::Connection::ServerTLS(Conn, std::move(cfg)));
  Reader->Reset(Conn);
  Writer->Reset(Conn);
  TLS = true;
  // With two errors before the upgrade, the next one after it is the third and ends the session.
  const int8_t errors = syntaxErrors;  // the count survives the upgrade
  resetSession();
  syntaxErrors = errors;
  // resetSession covers only the transaction, so the greeting and login state is cleared by hand.
  // A new field that stores something the client claimed needs clearing here too. SenderIP and Sid
  // stay, as the peer is the same.
  heloEhloGot = false;
  HeloHost.clear();
  Authenticated = false;
  AuthID.clear();
  MasterUser.clear();
  return Ok();
}

void Session::resetSession() {
  Sender.clear();
  Recipients = helpers::StringSet();
  declaredSize = 0;
  senderGot = false;
  // Also forgives earlier syntax errors; a caller that wants to keep the count must save and
  // restore it, as UpgradeTLS does.
  syntaxErrors = 0;
}

Error Session::cmdNoop(const Context&, const std::string&) {
  Reply("250 OK");
  return ErrContinue();
}

// Only reports the end: the connection is not closed here, that is left to whoever receives
// ErrQuit from Process.
Error Session::cmdQuit(const Context&, const std::string&) {
  Reply("221 Goodbye");
  return ErrQuit();
}

}  // namespace orvo::mailengine::smtp::session
