// The connection to the server's control service.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::cmd::orvoctl::conn {

// How long the dial waits for the connection to become ready.
inline constexpr std::chrono::seconds kDialTimeout{10};

// Dials 127.0.0.1 at the INI ctlPort of the run's Global record (read
// through its ReadIni when still empty) without transport security and
// waits until the connection is ready, at most kDialTimeout or until ctx
// ends; fails with "context deadline exceeded" when the time runs out.
Result<std::shared_ptr<grpc::Channel>> Connect(const Context& ctx);

}  // namespace orvo::cmd::orvoctl::conn
