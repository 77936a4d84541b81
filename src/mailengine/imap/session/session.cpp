/*
 * Serves an IMAP connection one command at a time. Process reads a line, parse collects the
 * literals that belong to it, the rule in Commands is checked against the session's login, TLS and
 * mailbox state, and the handler from cmdTable runs. What comes back is an Error used as a control
 * value: go on, log out, start TLS or a counted syntax error. Replies pass through one buffered
 * writer, which Process flushes before a read can wait, and UpgradeTLS swaps the connection under
 * reader and writer together.
 */
#include "mailengine/imap/session/session.h"
#include "mailengine/imap/session/text.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/parsers/imap_parser.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvotypes/security.h"
#include "qaxlibs/orvotypes/settingsscope.h"
#include "util/pg/pool.h"
#include "util/tls.h"
#include "util/util.h"

namespace orvo::mailengine::imap::session {

namespace netconn = util::netconn;
namespace oe = orvoerrors;

#define ORVO_SENTINEL(name, text)              \
  const Error& name() {                        \
    static const Error e = commerr::New(text); \
    return e;                                  \
  }
ORVO_SENTINEL(ErrContinue, "continue")
ORVO_SENTINEL(ErrLogout, "logout")
ORVO_SENTINEL(ErrStartTLS, "starttls")
ORVO_SENTINEL(ErrAuthOK, "auth ok")
ORVO_SENTINEL(ErrAuthFailed, "auth failed")
ORVO_SENTINEL(ErrBanned, "imap client ip banned")
ORVO_SENTINEL(ErrLiteralTooLarge, "literal too large")
#undef ORVO_SENTINEL

namespace {

// NotTLS also demands that nobody is logged in. Selected looks only at the mailbox, so without one
// such a command gets an uncounted NO, not a BAD.
enum class State { Any, NoAuth, Auth, NotTLS, Selected };

struct CmdInfo {
  State state;
};

// The state rule of every command of the parser's table; each has a handler in cmdMap.
const std::map<std::string, CmdInfo>& Commands() {
  static const std::map<std::string, CmdInfo> t = {
      {"id", {State::Any}},
      {"capability", {State::Any}},
      {"noop", {State::Any}},
      {"logout", {State::Any}},
      {"authenticate", {State::NoAuth}},
      {"login", {State::NoAuth}},
      {"starttls", {State::NotTLS}},
      {"select", {State::Auth}},
      {"examine", {State::Auth}},
      {"create", {State::Auth}},
      {"delete", {State::Auth}},
      {"rename", {State::Auth}},
      {"subscribe", {State::Auth}},
      {"unsubscribe", {State::Auth}},
      {"list", {State::Auth}},
      {"lsub", {State::Auth}},
      {"status", {State::Auth}},
      {"append", {State::Auth}},
      {"check", {State::Selected}},
      {"close", {State::Selected}},
      {"expunge", {State::Selected}},
      {"search", {State::Selected}},
      {"fetch", {State::Selected}},
      {"store", {State::Selected}},
      {"copy", {State::Selected}},
      {"getquota", {State::Auth}},
      {"getquotaroot", {State::Auth}},
      {"namespace", {State::Auth}},
  };
  return t;
}

std::string NewSid() {
  uuid_t u;
  uuid_generate_random(u);
  return fmt::format("{:02x}", fmt::join(u, u + sizeof u, ""));
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A line whose first or second word is LOGIN or AUTHENTICATE, cut to its
// first two words, so that no credentials reach the journal.
std::string LoggedLine(std::string_view line) {
  std::vector<std::string_view> words;
  std::string_view rest = line;
  while (words.size() < 2) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    const auto sp = rest.find_first_of(" \t\r\n");
    words.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
  }
  for (const auto& w : words) {
    const std::string u = text::Upper(w);
    if (u == "LOGIN" || u == "AUTHENTICATE") {
      return words.size() == 2 ? fmt::format("{} {}", words[0], words[1]) : std::string(words[0]);
    }
  }
  return std::string(line);
}

// The control result of a failed read: none for a failure that is answered
// as a syntax error.
std::optional<Error> ReadFailure(Session& s, const Error& e) {
  // The text is searched as well, for resets that arrive under another error than the sentinel.
  // The peer is gone, so no BYE is tried.
  if (commerr::Is(e, orvotypes::ErrEOF()) || commerr::Is(e, netconn::ErrClosed()) ||
      commerr::Is(e, netconn::ErrConnReset()) || e.Text().find("connection reset by peer") != std::string::npos) {
    return ErrLogout();
  }
  if (commerr::Is(e, netconn::ErrTimeout())) {
    s.Reply("* BYE Disconnected for inactivity.");
    return ErrLogout();
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::New(const Context& ctx, bool tls, std::shared_ptr<netconn::Connection> conn) {
  std::unique_ptr<Session> s(new Session());
  const std::string remote = conn->RemoteAddr();
  const auto colon = remote.rfind(':');
  std::string host = remote.substr(0, colon == std::string::npos ? remote.size() : colon);
  if (colon != std::string::npos) {
    const std::string port = remote.substr(colon + 1);
    int p = 0;
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      else p = p * 10 + (c - '0');
    }
    s->senderPort = ok ? p : 0;
  }
  s->SenderIP = helpers::NormalIP(host);

  s->sslAvailable = ORVO_TRY(util::CertKeyExists(ctx));
  s->Conn = std::move(conn);
  s->Reader = std::make_unique<helpers::NetReader>(s->Conn, kLineBufSize, kLineTimeout);
  s->Writer = std::make_unique<netconn::Writer>(s->Conn);
  s->TLS = tls;
  s->Sid = NewSid();
  return s;
}

const Session::CmdTable& Session::cmdTable() {
  static const CmdTable t = [] {
    CmdTable m = {
        {"id", &Session::cmdId},
        {"capability", &Session::cmdCapability},
        {"noop", &Session::cmdNoop},
        {"logout", &Session::cmdLogout},
        {"authenticate", &Session::cmdAuthenticate},
        {"login", &Session::cmdLogin},
        {"starttls", &Session::cmdStartTLS},
        {"namespace", &Session::cmdNamespace},
    };
    addFolderCmds(m);
    addMessageCmds(m);
    // Runs after both add calls, so only names still without a handler get cmdNotImplemented.
    // Every name of Commands is then present, and the at() in Process cannot throw.
    for (const auto& [name, info] : Commands()) {
      if (!m.contains(name)) m[name] = &Session::cmdNotImplemented;
    }
    return m;
  }();
  return t;
}

void Session::Reply(std::string_view text) {
  const auto nl = text.rfind("\r\n");
  // Only the last line decides: "* 2 EXISTS" alone waits, while "* 2 EXISTS" followed by "a1 OK
  // done" goes out at once. The untagged BAD of SyntaxError waits as well, until Process flushes
  // or a later reply takes it along.
  const std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 2);
  if (last.starts_with("* ") && !last.starts_with("* BYE")) {
    Send(text);
    Send("\r\n");
    return;
  }
  (void)helpers::SendMsg(*Writer, text);
}

void Session::Send(std::string_view text) { Writer->write(text.data(), static_cast<std::streamsize>(text.size())); }

void Session::ReplyPipelined(std::string_view text) {
  // With a whole line read ahead, Process does not flush before reading it, so the replies of a
  // pipelined batch gather into fewer writes. Without a reader there is nothing to look ahead in.
  if (!Reader || !Reader->HasLine()) return Reply(text);
  Send(text);
  Send("\r\n");
}

std::vector<std::string> Session::getCaps() const {
  std::vector<std::string> caps = {"ID"};
  if (authenticated) {
    caps.push_back("QUOTA");
    caps.push_back("NAMESPACE");
  }
  if (!TLS) {
    // STARTTLS is served before login only.
    if (sslAvailable && !authenticated) caps.push_back("STARTTLS");
    if (AuthNeedTLS) caps.push_back("LOGINDISABLED");
  } else if (!authenticated) {
    for (const auto& [name, mech] : authMechs()) caps.push_back("AUTH=" + name);
  }
  return caps;
}

// Calls SendMsg itself, because Reply would hold back a line starting with "* OK". AuthNeedTLS has
// to be set before this, as New leaves it false and getCaps reads it.
void Session::Banner() {
  (void)helpers::SendMsg(*Writer, fmt::format("* OK [CAPABILITY {} {}]", "IMAP4rev1", fmt::join(getCaps(), " ")));
}

std::string ServerFailureReply(const std::string& tag) {
  return fmt::format("{} NO [UNAVAILABLE] Server error, try again later", tag);
}

// Marks the BAD as sent, so that Process does not add a second one when a handler returns this
// result.
Error Session::SyntaxError(const std::string& tag) {
  badSent_ = true;
  Reply(fmt::format("{} BAD Error in IMAP command", tag));
  // Stops short of wrapping the int8_t to a negative number if calls go on past the limit. Process
  // does not lower the count after a command that succeeds.
  if (syntaxErrors < INT8_MAX) ++syntaxErrors;
  if (syntaxErrors >= 5) {
    Reply("* BYE Too many invalid IMAP commands");
    return ErrLogout();
  }
  return oe::ErrImapSyntaxError();
}

void Session::debugLine(const Context& ctx, std::string_view line, const Error& err) const {
  if (!journal::DebugOn(ctx)) return;
  journal::Debug(ctx, std::string_view(fmt::format("IMAP_LINE: {}\nERROR: {}", LoggedLine(line), err.Text())));
}

Result<std::size_t> Session::literalLimit(const Context& ctx) const {
  if (!authenticated) return kPreAuthLiteralLimit;
  const int64_t mib = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->Srv->MsgSizeLimit->Get(ctx));
  constexpr int64_t kMaxMiB = int64_t{1} << 20;  // keeps the product in range
  // A setting of 10 gives 10485760 + 65536 = 10551296 bytes; 0 or a negative setting leaves just
  // the 65536 of the allowance.
  return static_cast<std::size_t>(std::clamp<int64_t>(mib, 0, kMaxMiB)) * 1024 * 1024 + kLiteralAllowance;
}

// Feeds the parser the line, then for each announced literal its bytes and the line part after
// them, until the command is whole. tag and composed are filled along the way, so the caller can
// answer and log a command that fails midway.
Result<imapCmdStruct> Session::parse(const Context& ctx, const std::string& line, std::string& tag,
                                     std::string& composed) {
  composed = line;
  parsers::CommandParser p;
  auto step = p.Line(line);
  while (step && step->need_literal) {
    tag = p.Tag();
    // The limit holds for the whole command, its literals together.
    const std::size_t limit = ORVO_TRY(literalLimit(ctx));
    // The first test keeps the sum in the second from wrapping on a huge announced size. The
    // refusal comes before the continuation, so a client that waits for it sends no bytes: before
    // login {70000} exceeds 65536.
    if (step->literal_size > limit || p.Size() + step->literal_size > limit) {
      return commerr::Fail(ErrLiteralTooLarge());
    }
    Reply(kLiteralContinue);
    std::string bytes = ORVO_TRY(Reader->ReadSize(static_cast<std::size_t>(step->literal_size)));
    auto rest = ORVO_TRY(Reader->ReadLine());
    if (rest.tooLong) return commerr::Fail(oe::ErrImapSyntaxError());
    composed += "\n" + bytes + std::string(rest.bytes);
    step = p.Literal(std::move(bytes), rest.bytes);
  }
  tag = p.Tag();
  if (!step) return commerr::Fail(step.error());
  auto pc = ORVO_TRY(p.Finish());
  // Keeps the at() calls in Process from throwing on a command that the parser accepts and the
  // table lacks.
  if (!Commands().contains(pc.Cmd)) return commerr::Fail(oe::ErrImapSyntaxError());
  return imapCmdStruct{pc.Cmd, std::move(pc.Params)};
}

// The result is one of four, perhaps traced: ErrContinue, ErrLogout, ErrStartTLS or
// ErrImapSyntaxError. Other errors of a handler are turned into a reply by CommandFailed and do
// not reach the caller.
Error Session::Process(const Context& ctx) {
  // Replies held back for pipelined commands go out before a read can wait
  // (also when only part of the next line has come).
  if (!Reader->HasLine()) Writer->flush();
  auto got = Reader->ReadLine();
  if (!got) {
    Writer->flush();
    if (auto r = ReadFailure(*this, got.error())) return *r;
    debugLine(ctx, "", got.error());
    return SyntaxError("*");
  }
  const std::string line(got->bytes);
  if (TrimSpace(line).empty()) return SyntaxError("*");
  if (got->tooLong) {
    // Answered with its tag when the kept part holds the whole tag.
    const std::string_view kept = TrimSpace(line);
    // Only a blank after the first word shows that the tag was not cut off at the end of the
    // buffer.
    const auto sp = kept.find(' ');
    const std::string tag = sp == std::string_view::npos ? std::string() : parsers::LineTag(kept.substr(0, sp));
    debugLine(ctx, line.substr(0, 200), commerr::New("line too long"));
    return SyntaxError(tag.empty() ? "*" : tag);
  }

  std::string tag, composed;
  auto cmd = parse(ctx, line, tag, composed);
  if (!cmd) {
    const Error& e = cmd.error();
    if (commerr::Is(e, ErrLiteralTooLarge())) {
      Reply(fmt::format("{} NO Literal too large", tag.empty() ? "*" : tag));
      return ErrContinue();
    }
    // The reads inside parse may have met a closed or idle connection, which must end the session
    // and not be answered as bad syntax.
    if (!commerr::Is(e, oe::ErrImapSyntaxError())) {
      if (auto r = ReadFailure(*this, e)) return *r;
    }
    debugLine(ctx, composed, e);
    return SyntaxError(tag.empty() ? "*" : tag);
  }

  const std::string& ctag = cmd->params.at("tag");
  switch (Commands().at(cmd->cmd).state) {
    case State::NoAuth:
      if (authenticated) return SyntaxError(ctag);
      break;
    case State::Auth:
      if (!authenticated) return SyntaxError(ctag);
      break;
    case State::NotTLS:
      if (TLS || authenticated) return SyntaxError(ctag);
      break;
    case State::Selected:
      if (!Mbox || !Mbox->Selected) {
        Reply(fmt::format("{} NO mailbox selected", ctag));
        return ErrContinue();
      }
      break;
    case State::Any:
      break;
  }

  // Cleared only now, as the refusals above set it too; after the handler it speaks for this
  // command alone.
  badSent_ = false;
  // The database connections a command takes count against its client
  // address's share of each pool; its settings reads check the settings
  // store once (orvotypes::SettingsReadScope).
  const Context cmdCtx = orvotypes::WithSettingsReadScope(util::pg::WithHolder(ctx, SenderIP));
  Error res = (this->*cmdTable().at(cmd->cmd))(cmdCtx, cmd->params);
  if (commerr::Is(res, ErrContinue()) || commerr::Is(res, ErrLogout()) || commerr::Is(res, ErrStartTLS())) return res;
  if (commerr::Is(res, oe::ErrImapSyntaxError())) debugLine(ctx, composed, res);
  // The handler has sent and counted its own BAD, so CommandFailed would answer and count it
  // twice. A fifth error came back as ErrLogout and has already left above.
  if (badSent_ && commerr::Is(res, oe::ErrImapSyntaxError())) return ErrContinue();
  // Every command gets its tagged answer, also one whose handler failed.
  return CommandFailed(ctx, res, ctag);
}

// Both NO answers return ErrContinue, so a failing store does not bring the client closer to the
// five-error limit.
Error Session::CommandFailed(const Context& ctx, const Error& err, const std::string& tag) {
  if (commerr::Is(err, oe::ErrImapSyntaxError())) return SyntaxError(tag);
  // A store that did not answer in time: the command may be tried again.
  if (commerr::Is(err, ErrUnavailable())) {
    logutils::IMAPSessionWarn(Sid, "Temporary failure: " + commerr::UnTrace(err).Text());
    Reply(fmt::format("{} NO [UNAVAILABLE] Temporary failure, try again later", tag));
    return ErrContinue();
  }
  journal::Debug(ctx, commerr::Trace(err));
  Reply(ServerFailureReply(tag));
  return ErrContinue();
}

Status Session::UpgradeTLS(const Context& ctx) {
  // Fetched first, so that a failure here leaves connection, reader and writer as they were.
  auto cfg = ORVO_TRY(util::GetTLSConfig(ctx));
  // The client may start TLS only after the OK; what it sent before came
  // unprotected and must not pass as sent under TLS.
  if (Reader->Buffered() > 0) {
    const std::size_t n = Reader->TakeBuffered().size();
    return commerr::Fail(commerr::Errorf("{} bytes received after STARTTLS before the TLS handshake", n));
  }
  Conn = ORVO_TRY(netconn::Connection::ServerTLS(Conn, std::move(cfg)));
  // Reader and writer use the plain connection until they are reset. TLS is set last, since
  // getCaps and the STARTTLS rule act on it.
  Reader->Reset(Conn);
  Writer->Reset(Conn);
  TLS = true;
  return Ok();
}

}  // namespace orvo::mailengine::imap::session
