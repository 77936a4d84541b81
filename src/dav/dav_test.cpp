// The DAV listeners end to end: Start on loopback ports, HTTP Basic logins
// against a JSON-file user database, failed-login counting and bans in a
// SQLite settings file, the user-path check, body limit, TLS and shutdown.
#include "dav/dav.h"

#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfg/defaults/defaults.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "security/security.h"
#include "testing/fakes/fakes.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"
#include "util/netconn/testcert_test.h"

namespace orvo::dav {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace mw = web::middlewares;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A port that every address of the host can listen on, below the range of
// ephemeral ports (so no client connection of a parallel test holds it), and
// never handed out twice in this process.
int64_t ListenPort() {
  // The mutex guards both the set and the generator, which tests may use from several threads.
  static std::mutex mu;
  static std::set<int64_t> given;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  for (;;) {
    const int64_t p = std::uniform_int_distribution<int64_t>(20000, 32000)(rng);
    if (given.contains(p)) continue;
    // The probe socket is closed at the end of each round, so the port is free again for the
    // listener under test.
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v6(), ec);
    // With v6_only off, the bind takes the IPv4 side as well, so a port held there by another
    // program is noticed.
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind({asio::ip::address_v6::any(), static_cast<unsigned short>(p)}, ec);
    // Hosts without IPv6 fail above; the probe is then repeated with an IPv4 socket. The close and
    // open calls reuse ec, so what counts afterwards is the outcome of the second attempt.
    if (ec) {
      a.close(ec);
      a.open(tcp::v4(), ec);
      if (!ec) a.bind({tcp::v4(), static_cast<unsigned short>(p)}, ec);
    }
    if (ec) continue;
    given.insert(p);
    return p;
  }
}

// A user database that cannot be asked now, as a directory that is down.
class DownUserDB : public testing::FakeUserDB {
 public:
  // Auth gives an error here instead of false. The login tests depend on that difference: an error
  // leads to 503 and is not counted, false would be a wrong password.
  DownUserDB() : FakeUserDB("downUserDB") {}
  Result<bool> Auth(const Context&, const std::string&, const std::string&, const std::string&, bool) override {
    return commerr::Fail(commerr::Wrap(ErrUnavailable(), "directory down now"));
  }
};

// A user database that accepts anyone and answers a mailbox without a domain.
class NoDomainUserDB : public testing::FakeUserDB {
 public:
  // Auth accepts any password, so a login gets as far as UserByEmail, whose "carol" has no
  // "@domain" part.
  NoDomainUserDB() : FakeUserDB("noDomainUserDB") {}
  Result<bool> Auth(const Context&, const std::string&, const std::string&, const std::string&, bool) override {
    return true;
  }
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string&) override {
    return std::string("carol");
  }
};

// A SQLite settings file with the defaults and DAVPortHTTP on a free port,
// the maildir domain local.test and its JSON-file users: alice, bob, and
// admin of the master group "masters"; the domain down.test, whose user
// database is down, and odd.test, whose user database answers mailboxes
// without a domain. Loopback is not whitelisted.
struct Env {
  // The order of the members matters: ctx is initialised through the address of cv, so cv must
  // exist before it. The directory comes first and is therefore removed last, after the database
  // file in it has been let go.
  testing::TempDir dir;
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv, false);
  std::shared_ptr<plugins::modules::settingsdb::sqlite::SqliteSettingsDb> sdb =
      std::make_shared<plugins::modules::settingsdb::sqlite::SqliteSettingsDb>();
  int64_t port = ListenPort();

  Env() {
    // The steps build on each other: the settings store is opened and installed first, the plugins
    // are registered next, and only then can the storage and the providers refer to them by their
    // pool names.
    cv->DataDir = dir.path();
    EXPECT_TRUE(sdb->Open(ctx, {{"DatabaseDir", dir.path()}}));
    cv->Settings = sdb;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB,
                          std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>()));
    EXPECT_TRUE(pool->Set(ctx, "downUserDB", orvotypes::kUserDB, std::make_shared<DownUserDB>()));
    EXPECT_TRUE(pool->Set(ctx, "noDomainUserDB", orvotypes::kUserDB, std::make_shared<NoDomainUserDB>()));
    cv->Plugins = pool;
    auto init = cfg::InitSettings(ctx);
    EXPECT_TRUE(init) << init.error().Text();
    // Replaces the default whitelist by an address no test connects from; failed logins from
    // loopback would otherwise not be counted.
    EXPECT_TRUE(sdb->SetStringList(ctx, "FailedAuthWhitelist", {"10.9.9.9"}));
    // Written after InitSettings, so the free port is the value that stays.
    EXPECT_TRUE(sdb->SetInt(ctx, "DAVPortHTTP", port));
    auto st = plugins::actions::mailstorage::CreateStorage(
        ctx, "local.test", "maildirStorage",
        {{"MailDirRoot", dir.path() + "/mail"}, {"smart_host", ""}, {"DefaultUserQuota", "0"},
         {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(st) << st.error().Text();
    // The group name given here must equal the group in the user file below, or admin could not
    // log in for others.
    auto pr = plugins::actions::userdb::CreateProvider(ctx, "users", "local.test", true, "jsonFileUserDB",
                                                       {{"Dir", dir.path()}, {"MasterUsersGroup", "masters"}});
    EXPECT_TRUE(pr) << pr.error().Text();
    auto down = plugins::actions::userdb::CreateProvider(ctx, "down", "down.test", true, "downUserDB", {});
    EXPECT_TRUE(down) << down.error().Text();
    auto odd = plugins::actions::userdb::CreateProvider(ctx, "odd", "odd.test", true, "noDomainUserDB", {});
    EXPECT_TRUE(odd) << odd.error().Text();
    // The user file is named after the provider's SourceID, which is known only once the provider
    // exists, so it is looked up here.
    auto providers = orvofuncs::GetUserProviders(ctx);
    EXPECT_TRUE(providers && providers->size() == 3);
    // EXPECT does not stop the constructor, and ASSERT cannot be used in one, so the missing list
    // is guarded by hand before it is read.
    if (!providers) return;
    std::string source;
    for (const auto& p : *providers)
      if (p->MailDomain == "local.test") source = p->SourceID;
    namespace udb = plugins::modules::userdb::jsonfile::udb;
    // The passwords are stored as SHA-512 hex texts. Group members are given by Uid, so "m1" makes
    // admin a master. Bob's password contains a colon to test how the credentials are split.
    std::ofstream(dir.path() + "/" + udb::FileName(source), std::ios::trunc)
        << R"({"Users":[)"
        << R"({"Uid":"u1","Email":"alice@local.test","Password":")" << udb::Sha512Hex("pw-alice") << R"("},)"
        << R"({"Uid":"u2","Email":"bob@local.test","Password":")" << udb::Sha512Hex("pw:bob") << R"("},)"
        << R"({"Uid":"m1","Email":"admin@local.test","Password":")" << udb::Sha512Hex("pw-admin") << R"("}],)"
        << R"("Groups":[{"Gid":"g1","Name":"masters","MemberUsers":["m1"]}]})";
  }
};

// Handlers that show what reached them: kind, path and the login's values.
Handlers Echo() {
  // The reply repeats the decoded path and the values the login put in the context, so a test can
  // compare one string to see both the routing and the user.
  auto echo = [](const char* kind) {
    return [kind](Response& w, const Request& r) {
      // Any path that ends in "/throw" fails on purpose, for the test of Recovery.
      if (r.path.ends_with("/throw")) throw std::runtime_error("handler failed");
      w.body() = fmt::format("{} {} user={} master={} domain={}", kind, r.path, mw::CtxString(r.ctx, mw::kCtxUser),
                             mw::CtxString(r.ctx, mw::kCtxMasterUser), mw::CtxString(r.ctx, mw::kCtxDomain));
    };
  };
  return Handlers{echo("cal"), echo("card")};
}

// Start on its own thread until Stop.
struct DavRun {
  // The context the server runs under and the function that cancels it.
  std::pair<Context, CancelFunc> run;
  std::shared_ptr<web::DoneSignal> done = std::make_shared<web::DoneSignal>();
  std::future<void> task;
  DavRun(const Context& base, bool ssl, HandlersMaker make = Echo) : run(WithCancel(base)) {
    // The async policy forces a thread of its own; a deferred task would not run until someone
    // waited for it. The lambda uses this, so the object must stay where it is until the task has
    // ended.
    task = std::async(std::launch::async, [this, ssl, make] {
      Start(run.first, ctx_funcs::GetCtxParams(run.first), ssl, done, make);
    });
  }
  // Stopping here keeps the members alive for as long as Start uses them. A test that declares its
  // environment first also has the server stopped before that environment goes.
  ~DavRun() { Stop(); }
  // May be called again: tests stop the server themselves and the destructor does it once more.
  // Unlike get, wait leaves the future valid, so the second call returns at once.
  void Stop() {
    run.second();
    if (task.valid()) task.wait();
  }
};

struct Reply {
  // Status 0 also stands for a failed handshake or an answer that could not be read.
  int status = 0;  // 0: no connection
  std::string body, challenge, location;
};

std::string Basic(const std::string& user, const std::string& pw) {
  return "Basic " + helpers::Base64Encode(user + ":" + pw);
}

// Works on a plain socket and on a TLS stream alike, so both listeners are tested with the same
// request code.
template <class Stream>
Reply Exchange(Stream& s, http::verb verb, const std::string& target, const std::string& authz,
               std::string body) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "localhost");
  if (!authz.empty()) req.set(http::field::authorization, authz);
  req.body() = std::move(body);
  // Sets Content-Length from the body, without which the server could not tell where the body
  // ends.
  req.prepare_payload();
  boost::system::error_code ec;
  // A write error is not treated as final. The server may answer from the head and close before it
  // has taken the whole body, and that answer is still worth reading; the read below sets ec anew.
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return {};
  return Reply{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::www_authenticate]),
               std::string(res[http::field::location])};
}

// Connects from the loopback address `from`, retried while nothing listens yet.
bool Dial(tcp::socket& s, int64_t port, const std::string& from, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    boost::system::error_code ec;
    // A socket whose connect failed is closed and opened afresh, because it cannot be relied on
    // for another attempt.
    if (s.is_open()) s.close(ec);
    s.open(tcp::v4(), ec);
    // Port 0 lets the system choose the source port. The source address matters, as failed logins
    // are counted for each address separately.
    if (!from.empty()) s.bind({asio::ip::make_address(from), 0}, ec);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One request on a fresh connection.
Reply Call(int64_t port, http::verb verb, const std::string& target, const std::string& authz = "",
           const std::string& from = "127.0.0.1", std::string body = "") {
  // The socket lives for this call alone, so no state of one connection can reach the next
  // request.
  asio::io_context io;
  tcp::socket s(io);
  if (!Dial(s, port, from)) return {};
  return Exchange(s, verb, target, authz, std::move(body));
}

Reply CallTls(int64_t port, const std::string& target, const std::string& authz) {
  asio::io_context io;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  // The certificate is made by the test itself and no authority vouches for it, so checking it
  // would fail.
  cctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<tcp::socket> s(io, cctx);
  // The TCP connection is made on the socket below the TLS layer; the handshake needs it in place.
  if (!Dial(s.next_layer(), port, "")) return {};
  boost::system::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return {};
  return Exchange(s, http::verb::get, target, authz, "");
}

const std::string kAlice = Basic("alice@local.test", "pw-alice");
const std::string kWrong = Basic("alice@local.test", "nope");
constexpr const char* kChallenge = "Basic realm=OrvoWebServices";

// Every login outcome, and whether it counted as a failed login: with
// MaxFailedAuthAttempts 2, one wrong password from the same address right
// after a counted failure bans it (403), after an uncounted one it does not.
TEST(DavAuth, LoginOutcomesAndWhatCounts) {
  // The first request of a case shows the status; a second one, from the same address and with a
  // wrong password, shows whether the first was counted.
  Env env;
  // Two is the smallest limit that tells the outcomes apart: one counted failure leaves the
  // address open, the next one bans it.
  ASSERT_TRUE(env.sdb->SetInt(env.ctx, "MaxFailedAuthAttempts", 2));
  DavRun dav(env.ctx, false);
  const std::string ok = "cal /caldav/ user=alice@local.test master= domain=local.test";
  // After a master login the handlers see the mailbox owner as the user and the master's address
  // beside it.
  const std::string okMaster = "cal /caldav/ user=alice@local.test master=admin@local.test domain=local.test";
  struct Case {
    const char* name;
    std::string authz;
    int status;
    std::string body;
    bool counted;
  };
  // The table runs from headers without usable credentials, which are refused but not counted,
  // through good and bad passwords, to master logins written as "mailbox*master". There the
  // password must be the master's, and neither part may be blank.
  const std::vector<Case> cases = {
      {"no header", "", 401, "", false},
      {"bearer", "Bearer abc.def", 401, "", false},
      {"not base64", "Basic !!!!", 401, "", false},
      {"bad base64 length", "Basic YWxpY2U", 401, "", false},
      {"no colon", "Basic " + helpers::Base64Encode("alice@local.test"), 401, "", false},
      {"scheme only", "Basic", 401, "", false},
      {"right password", kAlice, 200, ok, false},
      {"scheme in lower case", "basic " + helpers::Base64Encode("alice@local.test:pw-alice"), 200, ok, false},
      {"capitals", Basic("ALICE@Local.Test", "pw-alice"), 200, ok, false},
      {"password with a colon", Basic("bob@local.test", "pw:bob"), 200,
       "cal /caldav/ user=bob@local.test master= domain=local.test", false},
      {"wrong password", kWrong, 401, "", true},
      {"other user's password", Basic("alice@local.test", "pw:bob"), 401, "", true},
      {"unknown user", Basic("nobody@local.test", "x"), 401, "", true},
      {"unknown domain", Basic("alice@else.test", "pw-alice"), 401, "", true},
      {"no domain", Basic("alice", "pw-alice"), 401, "", true},
      {"empty user", Basic("", ""), 401, "", true},
      // Not a failed login: the user database could not answer.
      {"user database down", Basic("carol@down.test", "pw"), 503, "", false},
      // The user database's answer has no domain to serve: no login, nothing counted.
      {"mailbox without a domain", Basic("carol@odd.test", "pw"), 500, "", false},
      {"master login", Basic("alice@local.test*admin@local.test", "pw-admin"), 200, okMaster, false},
      {"master login with blanks", Basic(" alice@local.test * admin@local.test ", "pw-admin"), 200, okMaster, false},
      {"master login, user's password", Basic("alice@local.test*admin@local.test", "pw-alice"), 401, "", true},
      {"master login, non-master", Basic("alice@local.test*bob@local.test", "pw:bob"), 401, "", true},
      {"master login, empty mailbox", Basic("*admin@local.test", "pw-admin"), 401, "", true},
      {"master login, blank mailbox", Basic("  *admin@local.test", "pw-admin"), 401, "", true},
      {"master login, empty master", Basic("alice@local.test*", "pw-admin"), 401, "", true},
      {"master login, blank master", Basic("alice@local.test*  ", "pw-admin"), 401, "", true},
  };
  int n = 10;
  for (const auto& c : cases) {
    const std::string from = fmt::format("127.0.0.{}", n++);
    auto r = Call(env.port, http::verb::get, "/caldav/", c.authz, from);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The challenge belongs to a 401 only; a 503 or 500 must not make the client ask for another
    // password.
    EXPECT_EQ(r.challenge, c.status == 401 ? kChallenge : "") << c.name;
    // For "wrong password" this is the second failure and gives 403. After "no header" or a good
    // login it is the first one and gives 401.
    auto probe = Call(env.port, http::verb::get, "/caldav/", kWrong, from);
    EXPECT_EQ(probe.status, c.counted ? 403 : 401) << c.name << ": counted";
    EXPECT_EQ(probe.body, "") << c.name;
  }
}

// Three wrong passwords ban the address; a banned address is refused even
// with the right password, other addresses are not affected, and lifting the
// ban lets it in again.
TEST(DavAuth, BanAfterMaxFailedAttempts) {
  Env env;
  ASSERT_TRUE(env.sdb->SetInt(env.ctx, "MaxFailedAuthAttempts", 3));
  DavRun dav(env.ctx, false);
  const std::string a = "127.0.0.3", b = "127.0.0.4";
  // A good login first: it must not use up any of the three attempts.
  EXPECT_EQ(Call(env.port, http::verb::get, "/caldav/", kAlice, a).status, 200);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(Call(env.port, http::verb::propfind, "/caldav/", kWrong, a).status);
  // The attempt that reaches the limit is itself answered 403, not just the ones after it.
  EXPECT_THAT(got, ::testing::ElementsAre(401, 401, 403));
  struct Case {
    const char* name;
    std::string authz, from;
    int status;
  };
  // The ban is tied to the address and checked before the credentials, so even a request without
  // any gets 403 instead of 401.
  const std::vector<Case> cases = {
      {"banned, wrong password", kWrong, a, 403},
      {"banned, right password", kAlice, a, 403},
      {"banned, no credentials", "", a, 403},
      {"another address", kAlice, b, 200},
  };
  for (const auto& c : cases) {
    auto r = Call(env.port, http::verb::get, "/caldav/", c.authz, c.from);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.name;
      // A banned client is not asked to log in again.
      EXPECT_EQ(r.challenge, "") << c.name;
    }
  }
  ASSERT_TRUE(security::UnBanIP(env.ctx, a, "", 0, 0));
  EXPECT_EQ(Call(env.port, http::verb::get, "/caldav/", kAlice, a).status, 200);
  // With the old count still in place, this single wrong password would have banned the address
  // again and given 403.
  EXPECT_EQ(Call(env.port, http::verb::get, "/caldav/", kWrong, a).status, 401) << "counting starts anew";
}

TEST(DavAuth, NoBanWhenSecurityOffOrWhitelisted) {
  struct Case {
    const char* name;
    bool security;
    std::vector<std::string> whitelist;
  };
  const std::vector<Case> cases = {
      {"AuthSecurity off", false, {"10.9.9.9"}},
      {"whitelisted", true, {"10.9.9.9", "127.0.0.5"}},
  };
  for (const auto& c : cases) {
    // A new environment for each case, so bans and settings of one cannot reach the other.
    Env env;
    ASSERT_TRUE(env.sdb->SetInt(env.ctx, "MaxFailedAuthAttempts", 2));
    ASSERT_TRUE(env.sdb->SetBool(env.ctx, "AuthSecurity", c.security));
    ASSERT_TRUE(env.sdb->SetStringList(env.ctx, "FailedAuthWhitelist", c.whitelist));
    DavRun dav(env.ctx, false);
    // Four failures against a limit of two: without the exemption the second would already be
    // answered 403.
    for (int i = 0; i < 4; ++i) {
      auto r = Call(env.port, http::verb::get, "/caldav/", kWrong, "127.0.0.5");
      EXPECT_EQ(r.status, 401) << c.name << " #" << i;
      EXPECT_EQ(r.challenge, kChallenge) << c.name;
    }
    // The right password still works after the failures, which shows that no ban was stored
    // silently.
    EXPECT_EQ(Call(env.port, http::verb::get, "/caldav/", kAlice, "127.0.0.5").status, 200) << c.name;
  }
}

// Routes behind Auth: what reaches the handlers, the user-path check, the
// unrouted methods and the redirects that come before any login.
TEST(DavAuth, RoutesAndUserPathCheck) {
  Env env;
  ASSERT_TRUE(env.sdb->SetInt(env.ctx, "MaxFailedAuthAttempts", 1000));
  DavRun dav(env.ctx, false);
  const std::string capitals = Basic("ALICE@local.test", "pw-alice");
  const std::string who = " user=alice@local.test master= domain=local.test";
  struct Case {
    http::verb verb;
    std::string target, authz;
    int status;
    std::string body, location = "";
  };
  const std::vector<Case> cases = {
      {http::verb::propfind, "/caldav/alice@local.test/cal/", kAlice, 200, "cal /caldav/alice@local.test/cal/" + who},
      {http::verb::report, "/caldav/alice%40local.test/cal/", kAlice, 200, "cal /caldav/alice@local.test/cal/" + who},
      {http::verb::get, "/carddav/alice@local.test/book/x.vcf", kAlice, 200,
       "card /carddav/alice@local.test/book/x.vcf" + who},
      {http::verb::get, "/caldav/", kAlice, 200, "cal /caldav/" + who},
      {http::verb::propfind, "/carddav/", kAlice, 200, "card /carddav/" + who},
      // An empty, "." or ".." step is no address the server hands out: 403
      // where it would lead into another user's space, else 404.
      {http::verb::get, "/caldav//x", kAlice, 403, "not your calendar space\n", ""},
      {http::verb::get, "/caldav/alice@local.test/../bob@local.test/", kAlice, 403, "not your calendar space\n", ""},
      {http::verb::get, "/caldav/alice@local.test/./b/", kAlice, 404, "no such path\n", ""},
      {http::verb::get, "/caldav/alice@local.test/b//c", kAlice, 404, "no such path\n", ""},
      {http::verb::propfind, "/.well-known/caldav", kAlice, 200, "cal /.well-known/caldav" + who},
      {http::verb::get, "/.well-known/carddav", kAlice, 200, "card /.well-known/carddav" + who},
      {http::verb::get, "/caldav/bob@local.test/", kAlice, 403, "", ""},
      {http::verb::put, "/carddav/bob%40local.test/book/x.vcf", kAlice, 403, "", ""},
      {http::verb::get, "/caldav/alice@local.test.evil/", kAlice, 403, "", ""},
      {http::verb::get, "/caldav/ALICE@local.test/", capitals, 403, "", ""},
      {http::verb::get, "/caldav/alice@local.test/", capitals, 200, "cal /caldav/alice@local.test/" + who},
      {http::verb::get, "/caldav/bob@local.test/", "", 401, "", ""},
      {http::verb::mkcol, "/caldav/alice@local.test/new/", kAlice, 404, "404 page not found", ""},
      {http::verb::mkcalendar, "/caldav/alice@local.test/new/", kAlice, 404, "404 page not found", ""},
      {http::verb::copy, "/carddav/alice@local.test/b/x.vcf", kAlice, 404, "404 page not found", ""},
      {http::verb::move, "/carddav/alice@local.test/b/x.vcf", kAlice, 404, "404 page not found", ""},
      {http::verb::lock, "/caldav/", kAlice, 404, "404 page not found", ""},
      {http::verb::mkcol, "/caldav/alice@local.test/new/", "", 401, "", ""},
      {http::verb::mkcalendar, "/caldav/alice@local.test/new/", "", 401, "", ""},
      {http::verb::copy, "/carddav/alice@local.test/b/x.vcf", "", 401, "", ""},
      {http::verb::move, "/carddav/alice@local.test/b/x.vcf", "", 401, "", ""},
      {http::verb::get, "/elsewhere", kAlice, 404, "404 page not found", ""},
      {http::verb::get, "/elsewhere", "", 401, "", ""},
      {http::verb::get, "/caldav", "", 301, "", "/caldav/"},
      {http::verb::propfind, "/caldav", "", 307, "", "/caldav/"},
      {http::verb::propfind, "/carddav", kWrong, 307, "", "/carddav/"},
      {http::verb::get, "/.well-known/carddav/", "", 301, "", "/.well-known/carddav"},
  };
  for (const auto& c : cases) {
    // Names the case by method and target, as several rows share the same target.
    const std::string what = std::string(http::to_string(c.verb)) + " " + c.target;
    auto r = Call(env.port, c.verb, c.target, c.authz);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.location, c.location) << what;
    EXPECT_EQ(r.challenge, c.status == 401 ? kChallenge : "") << what;
  }
}

// A handler that fails is answered 500; the listener serves on.
TEST(DavServer, FailingHandlerGets500) {
  Env env;
  DavRun dav(env.ctx, false);
  ::testing::internal::CaptureStderr();
  // The request is sent while stderr is captured, because the failure is reported there and not to
  // the client.
  auto r = Call(env.port, http::verb::get, "/caldav/alice@local.test/throw", kAlice);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("handler failed"));
  EXPECT_EQ(r.status, 500);
  // The same listener has to answer the next request: a failing handler must cost one reply and
  // not the service.
  EXPECT_EQ(Call(env.port, http::verb::get, "/caldav/", kAlice).status, 200);
}

// Checks both sides of the limit: 10485760 bytes are accepted, one more gives 413.
TEST(DavServer, BodyLimit) {
  Env env;
  DavRun dav(env.ctx, false);
  struct Case {
    uint64_t size;
    int status;
  };
  for (const auto& c : {Case{kMaxBodyBytes, 200}, Case{kMaxBodyBytes + 1, 413}}) {
    // The path is inside alice's own space, so the size of the body is the one thing that can
    // cause a refusal.
    auto r = Call(env.port, http::verb::put, "/caldav/alice@local.test/c/x.ics", kAlice, "127.0.0.1",
                  std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.size;
  }
}

// Start over an in-memory settings store with the listeners on free ports
// and a test certificate. No user database: a request without credentials
// gets 401 from whichever listener serves it.
struct StartEnv : testing::memsettings::SettingsEnv {
  // Declared before the certificate, which is written into this directory.
  testing::TempDir dir;
  util::netconn::testing::CertFiles tls = util::netconn::testing::MakeTestCert(dir.path());
  // ListenPort does not hand out a port twice, so the two listeners cannot collide.
  int64_t plain = ListenPort(), ssl = ListenPort();
  // The base class is built first, so its store and context are ready for the settings written
  // here.
  StartEnv() : SettingsEnv(false) {
    EXPECT_FALSE(tls.cert.empty()) << "openssl could not make a test certificate";
    EXPECT_TRUE(db->SetInt(ctx, "DAVPortHTTP", plain));
    EXPECT_TRUE(db->SetInt(ctx, "DAVPortHTTPS", ssl));
    EXPECT_TRUE(db->SetString(ctx, "SslCert", tls.cert));
    EXPECT_TRUE(db->SetString(ctx, "SslKey", tls.key));
  }
};

// Makes one attempt without retries: where nothing is expected to listen, waiting would only slow
// the test down.
bool Listening(int64_t port) {
  asio::io_context io;
  tcp::socket s(io);
  return Dial(s, port, "", 1);
}

TEST(DavStart, ListenersFollowTlsAndSettings) {
  struct Case {
    const char* name;
    bool tls;
    std::string failRead;
    bool tlsServed;
  };
  // A TLS setting that cannot be read costs the TLS listener alone; the plain one must serve in
  // every row.
  const std::vector<Case> cases = {
      {"TLS off", false, "", false},
      {"TLS on", true, "", true},
      {"TLS port unreadable", true, "DAVPortHTTPS", false},
      {"certificate path unreadable", true, "SslCert", false},
      {"key path unreadable", true, "SslKey", false},
  };
  for (const auto& c : cases) {
    StartEnv env;
    // Set before the server starts, since Start reads the ports and certificate paths once at the
    // beginning.
    if (!c.failRead.empty()) env.db->FailRead(c.failRead);
    DavRun dav(env.ctx, c.tls);
    // Call retries until the port is open, so this line also waits for the server to be up.
    auto r = Call(env.plain, http::verb::get, "/caldav/");
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.challenge, kChallenge) << c.name;
    if (c.tlsServed) {
      auto t = CallTls(env.ssl, "/carddav/", "");
      EXPECT_EQ(t.status, 401) << c.name;
    } else {
      EXPECT_FALSE(Listening(env.ssl)) << c.name;
    }
    // A wait of zero only asks: done must not be reported while the server runs, and must be once
    // Stop has returned.
    EXPECT_FALSE(dav.done->WaitFor(0ms)) << c.name;
    dav.Stop();
    EXPECT_TRUE(dav.done->WaitFor(0ms)) << c.name;
    // The port must be closed as well; done on its own would not show that.
    EXPECT_FALSE(Listening(env.plain)) << c.name;
  }
}

// The plain port is read first and its failure ends Start at once, so the TLS listener is not
// tried either, although TLS is on and its settings are readable.
TEST(DavStart, PlainPortUnreadableOpensNothing) {
  StartEnv env;
  env.db->FailRead("DAVPortHTTP");
  DavRun dav(env.ctx, true);
  // Done has to arrive without a call to Stop, or a program waiting for its services would hang.
  EXPECT_TRUE(dav.done->WaitFor(2s));
  EXPECT_EQ(dav.task.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(Listening(env.plain));
  EXPECT_FALSE(Listening(env.ssl));
}

// A ban list that cannot be read lets nobody in.
TEST(DavStart, UnreadableBanListRefuses) {
  // The refusal must come from the failed setting: the answer is 503 and not the 401 that other
  // requests get in this environment.
  StartEnv env;
  env.db->FailRead("AuthSecurity");
  DavRun dav(env.ctx, false);
  auto r = Call(env.plain, http::verb::get, "/caldav/", kAlice);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "");
}

// The TLS listener cannot listen: its failure is logged at once and the
// plain one serves on; done comes only when the plain one has ended too.
TEST(DavStart, TlsPortInUse) {
  StartEnv env;
  asio::io_context io;
  // Takes the TLS port before the server starts and keeps it for the whole test, so the listen
  // call there has to fail.
  tcp::acceptor holder(io, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(env.ssl)));
  // Must exist before the server starts, because the failure may be logged right away.
  journal::CaptureSink sink;
  DavRun dav(env.ctx, true);
  EXPECT_EQ(Call(env.plain, http::verb::get, "/caldav/").status, 401);
  // The message comes from another thread, so it is awaited for up to about a second.
  for (int i = 0; i < 100 && !sink.Contains("[HTTPS] listen failed: "); ++i) std::this_thread::sleep_for(10ms);
  // With the normal "listening on" lines left out, exactly one line may remain: the failure is
  // logged once and nothing else goes wrong.
  std::vector<journal::CaptureSink::Line> lines;
  for (auto& l : sink.Lines())
    if (!l.msg.starts_with("[DAV] listening on ")) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_THAT(lines[0].msg, ::testing::StartsWith("[HTTPS] listen failed: "));
  EXPECT_THAT(lines[0].msg, ::testing::HasSubstr("in use"));
  // The failed listener has reported its end, but Start waits for one report from each listener,
  // so done must hold back.
  EXPECT_FALSE(dav.done->WaitFor(300ms)) << "done while the plain listener still serves";
  EXPECT_EQ(Call(env.plain, http::verb::get, "/carddav/").status, 401);
  dav.Stop();
  EXPECT_TRUE(dav.done->WaitFor(0ms));
}

// A request still running on the TLS listener holds done back until that
// listener has ended, though the plain one ends at once.
TEST(DavStart, ShutdownWaitsForBothListeners) {
  // Uses the environment with the user database, because the slow request has to pass the login to
  // reach its handler.
  Env env;
  auto tls = util::netconn::testing::MakeTestCert(env.dir.path());
  ASSERT_FALSE(tls.cert.empty()) << "openssl could not make a test certificate";
  const int64_t ssl = ListenPort();
  ASSERT_TRUE(env.sdb->SetInt(env.ctx, "DAVPortHTTPS", ssl));
  ASSERT_TRUE(env.sdb->SetString(env.ctx, "SslCert", tls.cert));
  ASSERT_TRUE(env.sdb->SetString(env.ctx, "SslKey", tls.key));
  // Shared, since the handler is copied into the routers of both listeners and has to signal the
  // same promise.
  auto started = std::make_shared<std::promise<void>>();
  HandlersMaker slow = [started] {
    HandlerFunc h = [started](Response& w, const Request& r) {
      // A promise can be fulfilled once; the path check keeps other requests away from it, and the
      // test sends this one a single time.
      if (r.path == "/caldav/alice@local.test/slow") {
        started->set_value();
        std::this_thread::sleep_for(600ms);
      }
      w.body() = "finished";
    };
    return Handlers{h, h};
  };
  DavRun dav(env.ctx, true, slow);
  Reply got;
  // The request runs on its own thread so that the test can shut the server down in the middle of
  // it. The reply is read only after the join.
  std::thread client([&] { got = CallTls(ssl, "/caldav/alice@local.test/slow", kAlice); });
  if (started->get_future().wait_for(5s) != std::future_status::ready) {
    // Joined before the early exit, as destroying a running thread object would end the whole test
    // program.
    client.join();
    FAIL() << "the slow request did not arrive: " << got.status;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Cancels the context without Stop, which would wait for the task; here the time until done is
  // what gets measured.
  dav.run.second();
  dav.done->Wait();
  // The handler sleeps 600 ms. The lower bound of 400 leaves room for the time between its signal
  // and the start of the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms) << "done before the TLS listener ended";
  client.join();
  // Shutdown lets the running request finish: the client gets its full answer and not a cut
  // connection.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "finished");
}

// Ports 0 stand for 8808 and 8809; run only where both are free.
TEST(DavStart, ZeroPortsMeanDefaults) {
  // These two ports are fixed, so the test cannot move to others when a program holds one. The
  // probe sockets close at the end of each round and leave the ports free.
  for (int64_t p : {kDefaultPlainPort, kDefaultSslPort}) {
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.bind({tcp::v4(), static_cast<unsigned short>(p)}, ec);
    if (ec) GTEST_SKIP() << "port " << p << " is taken on this host";
  }
  StartEnv env;
  // Overwrites the free ports that StartEnv has chosen with zeros.
  ASSERT_TRUE(env.db->SetInt(env.ctx, "DAVPortHTTP", 0));
  ASSERT_TRUE(env.db->SetInt(env.ctx, "DAVPortHTTPS", 0));
  DavRun dav(env.ctx, true);
  // A 401 on both default ports shows that the plain and the TLS listener each fell back to their
  // own number.
  EXPECT_EQ(Call(kDefaultPlainPort, http::verb::get, "/caldav/").status, 401);
  EXPECT_EQ(CallTls(kDefaultSslPort, "/caldav/", "").status, 401);
}

}  // namespace
}  // namespace orvo::dav
