// The control service: the gRPC service CTL on the loopback address, whose
// one call DumpConfig answers with the configuration dump of the running server.
#pragma once

#include <cstdint>
#include <functional>

#include "ctlwire/ctl/ctl.h"
#include "ctlwire/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::control {

// Builds the configuration dump of the run: version, general settings and
// every configured store, with every secret blanked.
Result<ctlwire::structs::Config> BuildConfig(const Context& runCtx);

// The service implementation; every call works with the run context.
class rpcHandler : public ctlwire::ctl::UnimplementedCTLServer {
 public:
  explicit rpcHandler(std::function<Context()> runCtx) : runCtx_(std::move(runCtx)) {}
  // A failure answers status 2 (unknown) with the traced error's text,
  // written as a debug line first when the run's debug flag is set.
  ::grpc::Status DumpConfig(::grpc::ServerContext* reqCtx, const ::google::protobuf::Empty* req,
                            ctlwire::ctl::Response* resp) override;

 private:
  std::function<Context()> runCtx_;
};

// Runs the control service on 127.0.0.1 at the INI ctlPort until the run
// context ends or the service fails; failures are written to the journal.
void StartRPC(const Context& runCtx);
// The same on the given port.
void StartRPCOn(const Context& runCtx, int64_t port);

}  // namespace orvo::control
