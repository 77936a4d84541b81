/*
 * Runs one SMTP client connection from greeting to close. It builds a session on the connection,
 * hands it the encryption rule for logins, sends the banner and lets the session process commands
 * until it asks to quit, fails or the time limit ends the context. A TLS upgrade is carried out
 * here, between two commands.
 */
#include "mailengine/smtp/engine.h"

#include "logutils/logutils.h"
#include "mailengine/smtp/session/session.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/netconn/watchdog.h"

namespace orvo::mailengine::smtp {

namespace netconn = util::netconn;
using namespace std::chrono_literals;

namespace {

constexpr auto kSessionLimit = 1800s;
using netconn::CloseConn;
using netconn::Watchdog;

}  // namespace

Status Engine(const Context& root, std::shared_ptr<netconn::Connection> conn, bool implicitTLS) {
  auto [ctx, cancel] = WithTimeout(root, kSessionLimit);
  const auto limit = conn->GetClock()->Now() + kSessionLimit;
  // Declared before the session, so it is destroyed after it: whichever return is taken, the
  // connection is closed and the context cancelled last.
  struct Closer {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<netconn::Connection> conn;
    ~Closer() {
      CloseConn(ctx, *conn);
      cancel();
    }
  } closer{ctx, cancel, conn};

  auto made = session::Session::New(ctx, implicitTLS, conn);
  if (!made) return commerr::Fail(made.error());
  session::Session& s = **made;

  const auto tree = ctx_funcs::GetCtxParams(ctx);
  auto logConn = tree->Log->ConnOpenClose->Get(ctx);
  if (!logConn) return commerr::Fail(logConn.error());
  if (*logConn) logutils::SMTPSessionInfo(s.Sid, fmt::format("Incoming connection from {}", s.SenderIP));
  auto needTLS = tree->Auth->NeedTLS->Get(ctx);
  if (!needTLS) return commerr::Fail(needTLS.error());
  s.AuthNeedTLS = *needTLS;
  ORVO_TRY(s.Banner(ctx));

  Watchdog dog(ctx, cancel, conn, limit);
  // Refers to the session's Sid, so it must stay below the session; locals are destroyed in
  // reverse order and this one logs first.
  struct Finished {
    bool on;
    const std::string& sid;
    ~Finished() {
      if (on) logutils::SMTPSessionInfo(sid, "Session finished.");
    }
  } finished{*logConn, s.Sid};

  while (!ctx.Done()) {
    Error res = s.Process(ctx);
    if (commerr::Is(res, session::ErrQuit())) {
      // The client may reconnect at once: the socket closes before the
      // session's log line and teardown.
      CloseConn(ctx, *conn);
      return Ok();
    }
    if (commerr::Is(res, session::ErrStartTLS())) {
      ORVO_TRY(s.UpgradeTLS(ctx));
      continue;
    }
    if (commerr::Is(res, session::ErrContinue()) || commerr::Is(res, session::ErrSyntaxError())) continue;
    // Whatever is left ends the connection, while a syntax error above does not.
    return commerr::Fail(res);
  }
  return Ok();
}

}  // namespace orvo::mailengine::smtp
