/*
 * Runs the control client against a control service started on a loopback port in the same
 * process, and checks exit codes, both output streams and error texts. Service owns the server
 * side: settings in memory, a cancellable context and the thread that serves. ClientCtx carries
 * the port to the client, and Out catches what Run prints in temporary files. The command line
 * cases need no server, as help and unknown commands end before a connection is made.
 */
#include "cmd/orvoctl/app/app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/ranges.h>

#include "cmd/orvoctl/common/common.h"
#include "cmd/orvoctl/conn/conn.h"
#include "control/control.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::cmd::orvoctl::app {
namespace {

// In-memory settings that answer "get_config" like a store with a directory.
class Settings : public testing::memsettings::MemSettings {
 public:
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override {
    if (cmd == "get_config") return std::any(nlohmann::json{{"DatabaseDir", "/var/lib/orvo"}});
    return MemSettings::Do(ctx, cmd, args);
  }
};

int FreePort() { return testing::FreeTcpPort(); }

// The server's control service on a loopback port over in-memory settings.
struct Service {
  // Declared ahead of the thread, so the sink is there before the service starts.
  journal::CaptureSink sink;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  std::shared_ptr<Settings> db = std::make_shared<Settings>();
  std::function<void()> cancel;
  int port = FreePort();
  std::thread th;
  Service() {
    Context base = testing::CtxWithValues(&cv, false);
    cv->Settings = db;
    base = ctx_funcs::SetCtxParams(base, orvosettings::New(cv));
    auto [ctx, c] = WithCancel(base);
    cancel = c;
    // Written before the thread starts, so the first dump already shows both values.
    EXPECT_TRUE(db->SetString(ctx, "ServerName", "mx.example.org"));
    EXPECT_TRUE(db->SetIntList(ctx, "SMTPRetryStrategy", {60, 300}));
    th = std::thread([this, ctx] { control::StartRPCOn(ctx, port); });
    // Polls up to 500 times with 10 ms between, about 5 s, for the start message before a test
    // connects.
    for (int i = 0; i < 500 && !sink.Contains("rpc server started at"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Service() {
    // join waits for StartRPCOn to return, so the context it runs with is ended first.
    cancel();
    th.join();
  }
};

// Builds a fresh Global with an otherwise default INI record, so client and server share nothing
// but the port number. A parent with a deadline passes it on to the command.
Context ClientCtx(int64_t port, const Context& parent = Context::Background()) {
  auto g = std::make_shared<common::Global>();
  g->Ini = std::make_shared<structs::IniStruct>();
  g->Ini->WEB.CtlPort = port;
  return common::WithGlobal(parent, g);
}

// Runs the application with its output in memory.
struct Out {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~Out() {
    std::fclose(out);
    std::fclose(err);
  }
  // Works on the stream that was just written: the flush pushes out buffered text and the rewind
  // goes back to the start, so the whole output is read.
  static std::string Read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(OrvoctlDump, PrintsTheServersDumpAsYaml) {
  Service svc;
  // The second form shows that words after the command, even one that looks like an option, change
  // nothing.
  for (auto args : {std::vector<std::string>{"dump"}, std::vector<std::string>{"dump", "extra", "--words"}}) {
    Out o;
    auto code = New(ClientCtx(svc.port))->Run(args, o.out, o.err);
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, 0);
    std::string y = Out::Read(o.out);
    // rfind with position 0 matches only at the start, so this pins the first lines and their
    // order.
    EXPECT_EQ(y.rfind("ServerVersion: v1.42.0\nServerEdition: \"\"\nGeneral:\n    ServerName: mx.example.org\n", 0),
              0u)
        << y;
    EXPECT_NE(y.find("    SMTPRetryStrategy:\n        - 60\n        - 300\n"), std::string::npos);
    EXPECT_NE(y.find("    CheckWhitelist: false\n"), std::string::npos);
    EXPECT_NE(y.find("SettingsDb:\n    Name: memSettingsDB\n"), std::string::npos);
    EXPECT_NE(y.find("MailStorages: []\nUserDatabases: []\nSMTPQueue: null\n"), std::string::npos);
    ASSERT_GE(y.size(), 2u);
    EXPECT_EQ(y.substr(y.size() - 2), "\n\n");  // the YAML's line end, then "%s\n"
  }
}

TEST(OrvoctlDump, ServerErrorComesBackTraced) {
  Service svc;
  // Makes a settings read fail inside the server, so the error has to cross the RPC to reach the
  // client.
  svc.db->FailRead("LMTPHost", commerr::New("settings database gone"));
  Out o;
  auto code = New(ClientCtx(svc.port))->Run({"dump"}, o.out, o.err);
  ASSERT_FALSE(code);
  std::string t = code.error().Text();
  EXPECT_EQ(t.rfind("rpc error: code = Unknown desc = settings database gone", 0), 0u) << t;
  EXPECT_NE(t.find("dump::Dump"), std::string::npos) << t;
  EXPECT_EQ(Out::Read(o.out), "");
}

// The dial gives up when its context ends; with nobody listening it keeps
// trying until then.
TEST(OrvoctlDump, DialFailsAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(400));
  auto start = std::chrono::steady_clock::now();
  Out o;
  auto code = New(ClientCtx(FreePort(), ctx))->Run({"dump"}, o.out, o.err);
  cancel();
  ASSERT_FALSE(code);
  // The bound is 50 ms under the 400 ms timeout, so a slightly early wake-up passes but giving up
  // at once does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  std::string t = code.error().Text();
  EXPECT_EQ(t.rfind("context deadline exceeded", 0), 0u) << t;
  // The trace lists the innermost call first, so Connect stands before Dump.
  EXPECT_LT(t.find("conn::Connect"), t.find("dump::Dump")) << t;
}

TEST(OrvoctlCommandLine, HelpAndUnknownCommands) {
  // Port 1: a command that dialled would fail instead of printing help.
  auto run = [](const std::vector<std::string>& args, std::string* err = nullptr) -> std::pair<int, std::string> {
    Out o;
    auto code = New(ClientCtx(1))->Run(args, o.out, o.err);
    // -1 is no exit code of Run; it marks an error result and brings the error text along in place
    // of the output.
    if (!code) return {-1, code.error().Text()};
    if (err) *err = Out::Read(o.err);
    return {*code, Out::Read(o.out)};
  };
  // These two texts are the yardstick for the table below, so the checks after them make sure that
  // they are real and differ.
  const std::string mainHelp = run({"--help"}).second, dumpHelp = run({"dump", "--help"}).second;
  ASSERT_NE(mainHelp.find("dump server configuration"), std::string::npos) << mainHelp;
  ASSERT_NE(dumpHelp, mainHelp);
  struct Case {
    std::vector<std::string> args;
    int code;
    const std::string* help;  // null: nothing on out
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 0, &mainHelp, ""},
      {{"help"}, 0, &mainHelp, ""},
      {{"h"}, 0, &mainHelp, ""},
      {{"-h"}, 0, &mainHelp, ""},
      {{"help", "help"}, 0, &mainHelp, ""},
      {{"help", "dump"}, 0, &dumpHelp, ""},
      {{"h", "dump", "more"}, 0, &dumpHelp, ""},
      {{"dump", "-h"}, 0, &dumpHelp, ""},
      {{"frobnicate"}, 3, nullptr, "No help topic for 'frobnicate'\n"},
      {{"help", "frobnicate"}, 3, nullptr, "No help topic for 'frobnicate'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::string err;
    auto [code, out] = run(c.args, &err);
    ASSERT_EQ(code, c.code) << out;
    EXPECT_EQ(out, c.help ? *c.help : "");
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace orvo::cmd::orvoctl::app
