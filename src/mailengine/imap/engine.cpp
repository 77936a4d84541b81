/*
 * Runs one IMAP connection from setup to teardown. It builds a session, loads two settings, sends
 * the banner and then calls Process until a result ends the loop. That result steers the flow:
 * logout ends normally, STARTTLS upgrades the same session, a continue or syntax error reads on,
 * and other results are returned as failures. Cleanup sits in local objects whose destructors run
 * on each return, so their order of declaration matters.
 */
#include "mailengine/imap/engine.h"

#include "logutils/logutils.h"
#include "mailengine/imap/session/session.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/netconn/watchdog.h"

namespace orvo::mailengine::imap {

namespace netconn = util::netconn;
using namespace std::chrono_literals;

namespace {

constexpr auto kSessionLimit = 1800s;
using netconn::CloseConn;
using netconn::Watchdog;

}  // namespace

Status Engine(const Context& root, std::shared_ptr<netconn::Connection> conn, bool implicitTLS) {
  auto [ctx, cancel] = WithTimeout(root, kSessionLimit);
  // Taken before the session is built, so the time spent on setup counts towards the limit.
  const auto limit = conn->GetClock()->Now() + kSessionLimit;
  // Declared before the first step that can fail, so an early return also closes the connection.
  // The connection is closed before cancel runs, while ctx is still usable for it.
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
  // A reference into what made owns, so made has to stay in place while s is used, also by the
  // Finished destructor.
  session::Session& s = **made;

  const auto tree = ctx_funcs::GetCtxParams(ctx);
  auto logConn = tree->Log->ConnOpenClose->Get(ctx);
  if (!logConn) return commerr::Fail(logConn.error());
  if (*logConn) logutils::IMAPSessionInfo(s.Sid, fmt::format("Incoming connection from {}", s.SenderIP));
  auto needTLS = tree->Auth->NeedTLS->Get(ctx);
  if (!needTLS) return commerr::Fail(needTLS.error());
  // Must be set before the first command is processed, because LOGIN and AUTHENTICATE read it to
  // decide whether to refuse plaintext.
  s.AuthNeedTLS = *needTLS;
  s.Banner();

  // Declared after the closer, so it ends first: the log line, then the
  // mailbox, then the watchdog; the connection is closed last.
  struct Finished {
    const Context& ctx;
    bool log;
    session::Session& s;
    ~Finished() {
      if (log) logutils::IMAPSessionInfo(s.Sid, "Session finished.");
      if (s.Mbox) {
        auto st = s.Mbox->Close(ctx);
        // A destructor has no way to return the error, so a failed close ends as a debug line.
        if (!st) journal::Debug(ctx, st.error());
        s.Mbox.reset();
      }
    }
  };
  Watchdog dog(ctx, cancel, conn, limit);
  Finished finished{ctx, *logConn, s};

  // An expired or cancelled context seen here leaves the loop and counts as a normal end.
  while (!ctx.Done()) {
    Error res = s.Process(ctx);
    if (commerr::Is(res, session::ErrLogout())) return Ok();
    if (commerr::Is(res, session::ErrStartTLS())) {
      ORVO_TRY(s.UpgradeTLS(ctx));
      continue;
    }
    if (commerr::Is(res, session::ErrContinue()) || commerr::Is(res, orvoerrors::ErrImapSyntaxError())) continue;
    return commerr::Fail(res);
  }
  return Ok();
}

}  // namespace orvo::mailengine::imap
