/*
 * Serves the configuration dump over gRPC on the loopback address. StartRPCOn holds its caller for
 * as long as the service lives: it binds the port, lets gRPC answer calls, and shuts down when the
 * run context ends. Every DumpConfig call builds a new Config through BuildConfig and converts it
 * to the response, so nothing is kept between calls.
 */
#include "control/control.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cfg/cfg.h"
#include "cfg/ini.h"
#include "control/settings/settings.h"
#include "ctlwire/tools/tools.h"
#include "logutils/logutils.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::control {

// The first step that fails ends the build through ORVO_TRY, so the caller gets a whole dump or an
// error, not a partial one.
Result<ctlwire::structs::Config> BuildConfig(const Context& runCtx) {
  auto cv = ctx_funcs::GetCtxValues(runCtx);
  ctlwire::structs::Config c;
  c.ServerVersion = std::string(cfg::VERSION);
  c.ServerEdition = cv->Edition;
  c.General = ORVO_TRY(settings::GetGeneralSettings(runCtx));
  ORVO_TRY(settings::GetSettingsDbSettings(runCtx, c));
  ORVO_TRY(settings::GetMailStorageSettings(runCtx, c));
  ORVO_TRY(settings::GetUserDbSettings(runCtx, c));
  ORVO_TRY(settings::GetQueueSettings(runCtx, c));
  return c;
}

::grpc::Status rpcHandler::DumpConfig(::grpc::ServerContext*, const ::google::protobuf::Empty*,
                                      ctlwire::ctl::Response* resp) {
  // This is the run's context, not the request's, so a deadline set by the client does not reach
  // the build.
  Context ctx = runCtx_();
  auto fail = [&](const Error& err) {
    journal::Debug(ctx, err);
    return ::grpc::Status(::grpc::StatusCode::UNKNOWN, err.Text());
  };
  auto c = BuildConfig(ctx);
  if (!c) return fail(commerr::Trace(c.error()));
  auto r = ctlwire::tools::ToResponse(*c);
  if (!r) return fail(commerr::Trace(r.error()));
  *resp = std::move(*r);
  return ::grpc::Status::OK;
}

void StartRPC(const Context& runCtx) { StartRPCOn(runCtx, cfg::GetIni().CtlPort); }

void StartRPCOn(const Context& runCtx, int64_t port) {
  // Declared ahead of the server and so destroyed after it: gRPC keeps only a pointer to the
  // registered service.
  rpcHandler handler([runCtx] { return runCtx; });
  ::grpc::ServerBuilder b;
  b.SetMaxReceiveMessageSize(ctlwire::ctl::kMaxMessageSize);
  b.SetMaxSendMessageSize(ctlwire::ctl::kMaxMessageSize);
  // A port held by another process must fail to bind, not be shared.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  b.AddListeningPort(fmt::format("{}:{}", "127.0.0.1", port), ::grpc::InsecureServerCredentials(), &bound);
  b.RegisterService(&handler);
  std::unique_ptr<::grpc::Server> server;
  // A port outside 1 to 65535 skips the start and ends in the failure branch below. Port 0 would
  // otherwise let the system pick a port that the client does not know.
  if (port > 0 && port <= 65535) server = b.BuildAndStart();
  if (!server || bound == 0) {
    logutils::SystemError("rpc server listen port error");
    Error err = commerr::Trace(commerr::Errorf("listen tcp 127.0.0.1:{}: bind failed", port));
    logutils::SystemError(fmt::format("rpc server exited with error: {}", err.Text()));
    return;
  }
  logutils::SystemInfo(fmt::format("rpc server started at {}", port));

  // The serving task ends only when the server is shut down.
  std::thread serving([&] { server->Wait(); });
  runCtx.Wait();
  // The deadline of now cancels calls still running instead of waiting for them. Shutdown is also
  // what lets Wait return, so it must come before the join.
  server->Shutdown(std::chrono::system_clock::now());
  serving.join();
  logutils::SystemInfo("rpc server stopped successfully");
}

}  // namespace orvo::control
