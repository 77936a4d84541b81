/*
 * Opens the client's gRPC channel and hands it out only once it is ready. The port comes from the
 * run's Global record, so the INI record is filled in first; then the channel state is watched in
 * short waits until it is ready or the dial context ends. Each return after the context is made
 * cancels it first.
 */
#include "cmd/orvoctl/conn/conn.h"

#include "cmd/orvoctl/common/common.h"
#include "ctlwire/ctl/ctl.h"

namespace orvo::cmd::orvoctl::conn {

Result<std::shared_ptr<grpc::Channel>> Connect(const Context& ctx) {
  auto [dialCtx, cancel] = WithTimeout(ctx, kDialTimeout);
  auto g = common::GetGlobal(ctx);
  // The record is stored back in Global, so later users of the same run find it filled.
  if (g && !g->Ini && g->ReadIni) g->Ini = std::make_shared<structs::IniStruct>(g->ReadIni());
  if (!g || !g->Ini) {
    cancel();
    return commerr::Fail("no INI record in the run context");
  }
  std::string target = fmt::format("{}:{}", "127.0.0.1", g->Ini->WEB.CtlPort);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(ctlwire::ctl::kMaxMessageSize);
  args.SetMaxSendMessageSize(ctlwire::ctl::kMaxMessageSize);
  auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);

  // Blocking dial: keep trying until ready or the dial context ends.
  Context::Clock::time_point deadline;
  bool haveDeadline = dialCtx.Deadline(&deadline);
  for (;;) {
    // The argument true makes an idle channel start connecting; without it the loop would only
    // watch.
    grpc_connectivity_state st = ch->GetState(true);
    if (st == GRPC_CHANNEL_READY) break;
    if (dialCtx.Done()) {
      Error err = dialCtx.Err();
      cancel();
      return commerr::Fail(err ? err : commerr::New("context deadline exceeded"));
    }
    // Waits at most 100 ms at a time, so that a cancelled ctx is noticed soon. With 30 ms left
    // before the deadline, the wait is 30 ms.
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
    if (haveDeadline) {
      auto left = deadline - Context::Clock::now();
      if (left < std::chrono::milliseconds(100)) {
        auto rest = std::max(left, Context::Clock::duration{});
        until = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(rest);
      }
    }
    ch->WaitForStateChange(st, until);
  }
  cancel();
  return ch;
}

}  // namespace orvo::cmd::orvoctl::conn
