#include "control/control.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::control {
namespace {

// In-memory settings that answer "get_config" like a store with a directory.
class Settings : public testing::memsettings::MemSettings {
 public:
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override {
    if (cmd == "get_config") return std::any(nlohmann::json{{"DatabaseDir", "/var/lib/orvo"}});
    return MemSettings::Do(ctx, cmd, args);
  }
};

// A bound, listening loopback socket; its port is taken while it lives.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The local addresses (hex, as the kernel lists them) of listening IPv4 and
// IPv6 TCP sockets on port.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st;
      ls >> sl >> local >> remote >> st;
      size_t colon = local.find(':');
      if (st == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

int FreePort() {
  Listener l;
  return l.port;
}

// A run over in-memory settings with the control service on a loopback port.
struct CtlRun {
  journal::CaptureSink sink;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  std::shared_ptr<Settings> db = std::make_shared<Settings>();
  Context base;
  Context ctx = Context::Background();
  std::function<void()> cancel;
  int port = FreePort();
  std::thread service;

  explicit CtlRun(bool debug = true) : base(testing::CtxWithValues(&cv, debug)) {
    cv->Settings = db;
    base = ctx_funcs::SetCtxParams(base, orvosettings::New(cv));
    auto [c, cancelFn] = WithCancel(base);
    ctx = c;
    cancel = cancelFn;
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.test"));
  }
  void Start() {
    service = std::thread([this] { StartRPCOn(ctx, port); });
    for (int i = 0; i < 500 && !sink.Contains("rpc server started at"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~CtlRun() {
    cancel();
    if (service.joinable()) service.join();
  }
  std::unique_ptr<ctlwire::ctl::CTL::Stub> Stub() {
    return ctlwire::ctl::CTL::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  grpc::Status Call(ctlwire::ctl::Response* resp) {
    grpc::ClientContext cctx;
    cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    google::protobuf::Empty req;
    return Stub()->DumpConfig(&cctx, req, resp);
  }
};

TEST(ControlService, ServesDumpsUntilTheRunEnds) {
  CtlRun run;
  run.Start();
  ASSERT_TRUE(run.sink.Has(6, fmt::format("[System] rpc server started at {}", run.port)));
  // 127.0.0.1 only (IPv4, or IPv4-mapped on a dual-stack socket).
  for (const auto& a : ListeningAddresses(run.port))
    EXPECT_TRUE(a == "0100007F" || a == "0000000000000000FFFF00000100007F") << a;
  EXPECT_FALSE(ListeningAddresses(run.port).empty());

  // Two calls at the same time both get a whole dump.
  ctlwire::ctl::Response r1, r2;
  grpc::Status s1, s2;
  std::thread t([&] { s1 = run.Call(&r1); });
  s2 = run.Call(&r2);
  t.join();
  ASSERT_TRUE(s1.ok()) << s1.error_message();
  ASSERT_TRUE(s2.ok()) << s2.error_message();
  EXPECT_EQ(r1.data(), r2.data());
  auto j = nlohmann::json::parse(r1.data());
  EXPECT_EQ(j["General"]["ServerName"], "mx.test");
  EXPECT_EQ(j["General"].size(), 49u);
  EXPECT_EQ(j["SettingsDb"]["Name"], "memSettingsDB");
  EXPECT_TRUE(j["MailStorages"].is_null());
  EXPECT_TRUE(j["SMTPQueue"].is_null());

  run.cancel();
  run.service.join();
  EXPECT_TRUE(run.sink.Has(6, "[System] rpc server stopped successfully"));
  ctlwire::ctl::Response r3;
  EXPECT_FALSE(run.Call(&r3).ok());
}

// Connections that come while no thread can start do not take the service
// down: it answers the next call once threads can start again.
TEST(ControlService, SurvivesConnectionsWhileNoThreadCanStart) {
  CtlRun run;
  run.Start();
  ctlwire::ctl::Response r;
  ASSERT_TRUE(run.Call(&r).ok());
  {
    testing::NoNewThreads noThreads;
    for (int i = 0; i < 3; ++i) {
      int fd = testing::DialLoopback(run.port);
      ASSERT_GE(fd, 0);
      const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      EXPECT_EQ(::write(fd, preface.data(), preface.size()), ssize_t(preface.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::close(fd);
    }
  }
  auto st = run.Call(&r);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// A failing step answers status 2 with the traced text; the debug line
// appears only when the run's debug flag is set.
TEST(ControlService, FailureIsStatus2WithDebugLine) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    CtlRun run(debug);
    run.db->FailRead("MsgSizeLimit", commerr::New("settings database gone"));
    run.Start();
    ctlwire::ctl::Response r;
    auto st = run.Call(&r);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message().rfind("settings database gone", 0), 0u) << st.error_message();
    EXPECT_NE(st.error_message().find("TRACE"), std::string::npos);
    EXPECT_TRUE(r.data().empty());
    bool logged = false;
    for (const auto& l : run.sink.Lines())
      if (l.priority == 4 && l.msg.rfind("[DEBUG] settings database gone", 0) == 0) logged = true;
    EXPECT_EQ(logged, debug);
  }
}

TEST(ControlService, PortInUseEndsTheServiceWithJournalLines) {
  Listener taken;
  CtlRun run;
  run.port = taken.port;
  StartRPCOn(run.ctx, run.port);  // returns at once
  EXPECT_TRUE(run.sink.Has(3, "[System error] rpc server listen port error"));
  EXPECT_TRUE(run.sink.Contains("[System error] rpc server exited with error: "));
  EXPECT_FALSE(run.sink.Contains("rpc server started"));
}

// Requests over 100 MiB are refused by the gRPC layer; one just under passes
// the size check (and reaches the call, which ignores the request's content).
TEST(ControlService, MessageSizeLimit) {
  CtlRun run;
  run.Start();
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(run.port), grpc::InsecureChannelCredentials(),
                                      [] {
                                        grpc::ChannelArguments a;
                                        a.SetMaxSendMessageSize(-1);
                                        a.SetMaxReceiveMessageSize(-1);
                                        return a;
                                      }());
  grpc::GenericStub stub(ch);
  for (auto [content, code] : {std::pair{size_t(ctlwire::ctl::kMaxMessageSize), grpc::StatusCode::RESOURCE_EXHAUSTED},
                               std::pair{size_t(1000), grpc::StatusCode::OK}}) {
    SCOPED_TRACE(content);
    // An Empty message carrying an unknown bytes field (number 15).
    std::string payload(1, char(0x7a));
    for (size_t n = content; ; ) {
      uint8_t b = n & 0x7f;
      n >>= 7;
      payload.push_back(char(b | (n ? 0x80 : 0)));
      if (!n) break;
    }
    payload.append(content, 'x');
    grpc::Slice slice(payload);
    grpc::ByteBuffer req(&slice, 1);
    grpc::ByteBuffer resp;
    grpc::ClientContext cctx;
    cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    std::mutex mu;
    std::condition_variable cvar;
    bool done = false;
    grpc::Status got;
    stub.UnaryCall(&cctx, ctlwire::ctl::kDumpConfigMethod, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
      std::lock_guard lk(mu);
      got = s;
      done = true;
      cvar.notify_all();
    });
    std::unique_lock lk(mu);
    cvar.wait(lk, [&] { return done; });
    EXPECT_EQ(got.error_code(), code) << got.error_message();
  }
}

}  // namespace
}  // namespace orvo::control
