#include "mailengine/smtp/engine.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logutils/logutils.h"
#include "mailengine/smtp/session/session.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::mailengine::smtp {

namespace netconn = util::netconn;
using namespace std::chrono_literals;

namespace {

constexpr auto kSessionLimit = 1800s;
constexpr auto kWatchdogTick = 500ms;

// Closes the connection once the session's context has ended or the
// session limit has passed on the connection's clock.
class Watchdog {
 public:
  Watchdog(const Context& ctx, CancelFunc cancel, std::shared_ptr<netconn::Connection> conn,
           std::chrono::steady_clock::time_point limit)
      : ctx_(ctx), cancel_(std::move(cancel)), conn_(std::move(conn)), limit_(limit), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (stop_) return;
      if (ctx_.Done() || conn_->GetClock()->Now() >= limit_) {
        cancel_();
        auto st = conn_->Close();
        if (!st && !commerr::Is(st.error(), netconn::ErrClosed())) journal::Debug(ctx_, st.error());
        return;
      }
      cv_.wait_for(l, kWatchdogTick);
    }
  }

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<netconn::Connection> conn_;
  std::chrono::steady_clock::time_point limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

void CloseConn(const Context& ctx, netconn::Connection& conn) {
  auto st = conn.Close();
  if (st || commerr::Is(st.error(), netconn::ErrClosed())) return;
  if (st.error().Text().find("failed to send closeNotify alert") != std::string::npos) return;
  journal::Debug(ctx, st.error());
}

}  // namespace

Status Engine(const Context& root, std::shared_ptr<netconn::Connection> conn, bool implicitTLS) {
  auto [ctx, cancel] = WithTimeout(root, kSessionLimit);
  const auto limit = conn->GetClock()->Now() + kSessionLimit;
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
  struct Finished {
    bool on;
    const std::string& sid;
    ~Finished() {
      if (on) logutils::SMTPSessionInfo(sid, "Session finished.");
    }
  } finished{*logConn, s.Sid};

  while (!ctx.Done()) {
    Error res = s.Process(ctx);
    if (commerr::Is(res, session::ErrQuit())) return Ok();
    if (commerr::Is(res, session::ErrStartTLS())) {
      ORVO_TRY(s.UpgradeTLS(ctx));
      continue;
    }
    if (commerr::Is(res, session::ErrContinue()) || commerr::Is(res, session::ErrSyntaxError())) continue;
    return commerr::Fail(res);
  }
  return Ok();
}

}  // namespace orvo::mailengine::smtp
