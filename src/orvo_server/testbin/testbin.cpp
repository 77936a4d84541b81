// orvo_server with a stand-in mail storage until a real one exists,
// for end-to-end tests of start-up, restarts and shutdown. SIGHUP asks the
// current run to restart.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "orvo_server/runloop.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "testing/fakes/fakes.h"

int main() {
  using namespace orvo;
  server::BlockStopSignals();  // before any thread starts
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);

  static std::mutex mu;
  static std::shared_ptr<orvotypes::RestartSignal> current;
  std::thread([hup] {
    for (;;) {
      int sig = 0;
      if (sigwait(&hup, &sig) != 0) continue;
      std::lock_guard lk(mu);
      if (current) current->Request();
    }
  }).detach();

  plugins::PluginList list = plugins::Registry();
  list.push_back(std::make_shared<testing::FakeMailstorage>("maildirStorage"));
  server::RunHooks hooks;
  hooks.onRunStarted = [](const Context& ctx) {
    std::lock_guard lk(mu);
    current = ctx_funcs::GetCtxValues(ctx)->Restart;
    std::fprintf(stderr, "test: run started\n");
  };
  int rc = server::Main(&list, hooks);
  std::fflush(nullptr);
  std::_Exit(rc);
}
