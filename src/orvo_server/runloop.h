// The server's run loop: one run loads the plug-ins, opens the settings
// database, starts the services, waits for a stop or a restart request and
// stops the services in order; a restart starts the next run in this process.
#pragma once

#include <functional>

#include "orvo_server/stop_signal.h"
#include "plugins/registry.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::server {

struct RunHooks {
  // Called in each run once its services are started (tests watch the run).
  std::function<void(const Context& runCtx)> onRunStarted;
};

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitPlugins = 2;
inline constexpr int kExitSettingsDb = 3;
inline constexpr int kExitDataDirLocked = 4;  // another server holds the data directory
// The process's first run is in normal mode and none of its mail listeners
// could listen.
inline constexpr int kExitNoMailListener = 5;

// The @daily job of a run: resets the daily sent-message counters of every
// local domain; failures are debug lines, and nothing it meets is thrown. A
// run without a settings database (first-run mode) skips it.
void DailyJob(const Context& runCtx);

// Runs until a stop; returns the process exit status. The INI record and the
// system configuration must be loaded. The first run ends the loop with
// kExitNoMailListener when it is in normal mode and every mail listener it
// started failed to listen (a TLS listener left off for lack of a
// certificate, or SMTP without a queue store, was not started); a later run
// logs the same and goes on.
int RunLoop(const plugins::PluginList& registry, StopSignal& stop, const RunHooks& hooks = {});

// The whole process: INI, the data directory's lock (see LockDataDir),
// system configuration, signal thread, run loop over the registry (the
// built-in plug-ins by default).
int Main(const plugins::PluginList* registry = nullptr, const RunHooks& hooks = {});

}  // namespace orvo::server
