// A test server: the SMTP engine on a loopback port over in-memory settings
// with one local domain (local.test, user alice, password "alice-pw"). Usage:
//   smtp_serve CERT KEY
// prints "PORT <n>" once listening and serves until its input closes.
#include <iostream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "mailengine/smtp/engine.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/fakes/fakes.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/memstorage/memstorage.h"
#include "types/plugin_pool.h"

namespace {

using namespace orvo;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class UserDB : public testing::FakeUserDB {
 public:
  UserDB() : FakeUserDB("testUserDB") {}
  Result<std::string> NormalEmail(const Context&, const std::string&, const std::string& e) override {
    if (e == "alice@local.test") return e;
    return commerr::Fail("no user with this email");
  }
  // AUTH: alice logs in with "alice-pw".
  Result<bool> Auth(const Context&, const std::string&, const std::string& user, const std::string& password,
                    bool master) override {
    return !master && user == "alice@local.test" && password == "alice-pw";
  }
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string& e) override {
    if (e == "alice@local.test") return e;
    return commerr::Fail("no user with this email");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: smtp_serve CERT KEY\n";
    return 2;
  }
  struct {
    std::shared_ptr<orvotypes::CtxValuesStruct> cv = std::make_shared<orvotypes::CtxValuesStruct>();
  } env;
  auto db = std::make_shared<testing::memsettings::MemSettings>();
  env.cv->NodeID = "0123456789abcdef0123456789abcdef";
  env.cv->Restart = std::make_shared<orvotypes::RestartSignal>();
  env.cv->Settings = db;
  // ctx is built while Plugins and Queue are still unset in env.cv. They are filled in below, and
  // all of it has to be in place before the accept loop hands ctx to session threads.
  Context ctx = ctx_funcs::SetCtxValues(Context::Background(), env.cv);
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(env.cv));
  // Each setup step is chained with &&, so the first failure skips the later ones, and ok carries
  // the result down to a single check before the port is opened.
  bool ok = db->SetString(ctx, "ServerName", "mx.local.test") && db->SetInt(ctx, "MsgSizeLimit", 30) &&
            db->SetStringList(ctx, "FullallowedHosts", {"10.9.9.9"}) && db->SetBool(ctx, "AuthNeedTLS", true) &&
            db->SetBool(ctx, "LogConnOpenClose", false) && db->SetBool(ctx, "MigrationMode", false) &&
            db->SetString(ctx, "CalSenderLP", "") && db->SetString(ctx, "SslCert", argv[1]) &&
            db->SetString(ctx, "SslKey", argv[2]);
  env.cv->Plugins = std::make_shared<types::PluginPool>();
  auto store = std::make_shared<testing::memstorage::MemStorage>("memStorage");
  store->Answer("supports_cals_features", false);
  // The store is registered under "memStorage" before the domain is bound to that name. The pool
  // itself has to exist first, since Set is called through it.
  ok = ok && env.cv->Plugins->Set(ctx, "memStorage", orvotypes::kMailstorage, store) &&
       orvofuncs::SetMailStorage(ctx, {"local.test", "memStorage", ""}) &&
       env.cv->Plugins->Set(ctx, "testUserDB", orvotypes::kUserDB, std::make_shared<UserDB>());
  // PluginName repeats the name the user database was registered under, and MailDomain is the
  // domain bound to the mail store above.
  orvotypes::UserDBProvider p;
  p.Name = "users";
  p.MailDomain = "local.test";
  p.PluginName = "testUserDB";
  p.SourceID = "src1";
  ok = ok && orvofuncs::SetUserDBProvider(ctx, p);
  // DATA: the SQLite queue store in a fresh directory (printed as "QUEUE
  // <dir>" after the port), the network sender checks and the milter off.
  char queueDir[] = "/tmp/smtp_serve_queue_XXXXXX";
  auto queue = std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  // mkdtemp replaces the X characters in queueDir in place, which is why it is a writable array.
  // The directory setting is written after that and before Open, and && guarantees this order.
  ok = ok && ::mkdtemp(queueDir) != nullptr && db->SetString(ctx, "AddressRules", "") &&
       db->SetBool(ctx, "SmtpAcl", false) && db->SetBool(ctx, "BlockSpfFailedSenders", false) &&
       db->SetBool(ctx, "CheckGreylist", false) && db->SetBool(ctx, "CheckDnsbl", false) &&
       db->SetBool(ctx, "MilterScan", false) && db->SetBool(ctx, "AllowEmptySenderForFullallowedHosts", false) &&
       db->SetString(ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir", queueDir) &&
       queue->Open(ctx);
  env.cv->Queue = queue;
  if (!ok) {
    std::cerr << "setup failed\n";
    return 1;
  }

  asio::io_context io;
  // Port 0 lets the system choose a free port. The constructor already binds and listens, so a
  // client can connect as soon as it reads the printed number, and std::endl flushes it even into
  // a pipe.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "PORT " << acc.local_endpoint().port() << std::endl;
  std::cout << "QUEUE " << queueDir << std::endl;
  // Input is read and dropped until it ends. _Exit then stops the process without running
  // destructors, which detached session threads could still be depending on.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = acc.accept(ec);
    if (ec) continue;
    // Each connection gets its own detached thread, which owns the socket. ctx can be captured by
    // reference because main stays in this loop until the process ends. The lambda is mutable so
    // that the socket can be moved out of it.
    std::thread([&ctx, s = std::move(s)]() mutable {
      auto st = mailengine::smtp::Engine(ctx, util::netconn::Connection::New(std::move(s)), false);
      if (!st) std::cerr << "session: " << st.error().Text() << "\n";
    }).detach();
  }
}
