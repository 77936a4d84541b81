/*
 * Fetches the server's configuration over gRPC and prints it. Dump opens the channel, makes one
 * blocking call, decodes the reply into a Config and hands that to the printer; the first step
 * that fails ends it, so nothing is printed after an error from the call or the decoding.
 */
#include "cmd/orvoctl/app/dump/dump.h"

#include "cmd/orvoctl/common/common.h"
#include "cmd/orvoctl/conn/conn.h"
#include "ctlwire/ctl/ctl.h"
#include "ctlwire/structs/structs.h"
#include "ctlwire/tools/tools.h"

namespace orvo::cmd::orvoctl::app::dump {

namespace {

// The table is indexed by the numeric gRPC code, 0 for OK to 16 for Unauthenticated, so its order
// must stay; a number outside it gives "Unknown".
const char* CodeName(grpc::StatusCode c) {
  static const char* names[] = {"OK",        "Canceled",          "Unknown",           "InvalidArgument",
                                "DeadlineExceeded", "NotFound",   "AlreadyExists",     "PermissionDenied",
                                "ResourceExhausted", "FailedPrecondition", "Aborted",  "OutOfRange",
                                "Unimplemented", "Internal",      "Unavailable",       "DataLoss",
                                "Unauthenticated"};
  int i = int(c);
  return i >= 0 && i < int(std::size(names)) ? names[i] : "Unknown";
}

// The call's status with its code and the server's message.
Error StatusError(const grpc::Status& st) {
  return commerr::Errorf("rpc error: code = {} desc = {}", CodeName(st.error_code()), st.error_message());
}

}  // namespace

Status Dump(const Context& ctx, const CLI::App*, std::FILE* out) {
  auto ch = ORVO_TRY(conn::Connect(ctx));
  auto stub = ctlwire::ctl::CTL::NewStub(ch);
  grpc::ClientContext cctx;
  // The run context has no time limit; its end cancels the call.
  uint64_t hook = ctx.OnDone([&cctx] { cctx.TryCancel(); });
  google::protobuf::Empty req;
  ctlwire::ctl::Response resp;
  grpc::Status st = stub->DumpConfig(&cctx, req, &resp);
  // The hook refers to cctx, so it has to go before cctx leaves scope.
  ctx.RemoveOnDone(hook);
  if (!st.ok()) return commerr::Fail(StatusError(st));
  ctlwire::structs::Config c;
  ORVO_TRY(ctlwire::tools::FromResponse(resp, c));
  ORVO_TRY(common::Object2StdOut(c, out));
  return Ok();
}

}  // namespace orvo::cmd::orvoctl::app::dump
