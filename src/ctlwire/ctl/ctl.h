// The control protocol: generated messages and service binding, the message
// size limit both sides use, and the service base every implementation
// derives from.
#pragma once

#include <cstddef>

#include <grpcpp/grpcpp.h>

#include "ctlwire/ctl/ctl.grpc.pb.h"
#include "ctlwire/ctl/ctl.pb.h"

namespace orvo::ctlwire::ctl {

using Request = ::ctl::Request;
using Response = ::ctl::Response;
using CTL = ::ctl::CTL;

// The largest message accepted and sent, each way (100 MiB).
inline constexpr int kMaxMessageSize = 104857600;

// The full method name of DumpConfig on the wire.
inline constexpr const char* kDumpConfigMethod = "/ctl.CTL/DumpConfig";

// Service base: a call that the implementation does not provide answers
// UNIMPLEMENTED with "method <name> not implemented".
class UnimplementedCTLServer : public CTL::Service {
 public:
  ::grpc::Status DumpConfig(::grpc::ServerContext*, const ::google::protobuf::Empty*, Response*) override {
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method DumpConfig not implemented");
  }
};

}  // namespace orvo::ctlwire::ctl
