/*
 * Checks GetTLSConfig with real files and real handshakes. Pems makes two certificate and key
 * pairs in a temporary directory, and Env puts the chosen paths into in-memory settings behind a
 * context. Handshake then runs a server with the resulting configuration against a client
 * restricted by Versions and reports what the client saw in an Outcome. The tests cover the
 * accepted protocol versions, the reading of changed files and the errors for bad input.
 */
#include "util/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::util {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using orvo::testing::memsettings::ErrInjected;
using orvo::testing::memsettings::MemSettings;

// Throw-away RSA certificates and keys made with the openssl tool.
class Pems {
 public:
  // Each name gets a self-signed certificate with a key of its own, so first.crt with second.key
  // is a mismatched pair whose files are both readable.
  Pems() {
    for (const char* cn : {"first", "second"})
      Run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN={0} -keyout {1}/{0}.key "
                      "-out {1}/{0}.crt",
                      cn, dir_.path()));
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
  void Copy(const std::string& from, const std::string& to) const {
    std::filesystem::copy_file(Path(from), Path(to), std::filesystem::copy_options::overwrite_existing);
  }

 private:
  // ASSERT_EQ may stand only in a function that returns void, and not in a constructor. A failure
  // leaves Run alone: the constructor goes on and the test is marked as failed.
  static void Run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  orvo::testing::TempDir dir_;
};

struct Env {
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  // The call fills cv, so cv has to be declared before ctx; members are initialised in the order
  // of their declaration.
  Context ctx = orvo::testing::CtxWithValues(&cv);
  std::shared_ptr<MemSettings> db = std::make_shared<MemSettings>();
  Env(const std::string& cert, const std::string& key) {
    // The in-memory settings go into cv before the parameters are made from it, and ctx is
    // replaced before the first SetString uses it.
    cv->Settings = db;
    ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
    EXPECT_TRUE(db->SetString(ctx, "SslCert", cert));
    EXPECT_TRUE(db->SetString(ctx, "SslKey", key));
  }
};

void SetTimeouts(tcp::socket& s) {
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The defaults describe a failed handshake; the fields are filled only after the client's side has
// succeeded.
struct Outcome {
  bool ok = false;
  int version = 0;
  int kx = 0;  // key exchange NID (NID_kx_any for TLS 1.3)
  std::string peerCN;
};

// One handshake on loopback: the server side with `server`, a client whose
// context `setup` restricts.
Outcome Handshake(ssl::context& server, const std::function<void(SSL_CTX*)>& setup) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client reads back from local_endpoint. The
  // acceptor listens from here on, so the client may connect before the thread has reached accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Both handshakes are blocking calls that wait for each other's bytes, so the server needs a
  // thread of its own. Its result is dropped: the Outcome is judged from the client's side.
  std::thread srv([&] {
    boost::system::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) return;
    SetTimeouts(s);
    ssl::stream<tcp::socket&> tls(s, server);
    tls.handshake(ssl::stream_base::server, ec);
  });

  // OpenSSL clients do not verify the peer unless told to, so the self-signed certificate is no
  // obstacle to the handshake.
  ssl::context client(ssl::context::tls_client);
  setup(client.native_handle());
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(acceptor.local_endpoint(), ec);
  Outcome out;
  if (!ec) {
    SetTimeouts(s);
    ssl::stream<tcp::socket&> tls(s, client);
    tls.handshake(ssl::stream_base::client, ec);
    if (!ec) {
      SSL* h = tls.native_handle();
      out.ok = true;
      out.version = SSL_version(h);
      out.kx = SSL_CIPHER_get_kx_nid(SSL_get_current_cipher(h));
      // SSL_get1_peer_certificate hands over a reference that has to be freed here. The subject
      // name still belongs to the certificate, so the text is copied out before that.
      if (X509* peer = SSL_get1_peer_certificate(h)) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        out.peerCN = cn;
        X509_free(peer);
      }
    }
  }
  // Closing the client's socket comes before the join: a server still waiting for handshake bytes
  // then sees the end of the connection, and the thread can finish.
  s.close();
  srv.join();
  return out;
}

// The returned function keeps the ciphers pointer and not a copy of the text, so the text must
// outlive it, as string literals do. A list passed in replaces the default one together with its
// security level.
std::function<void(SSL_CTX*)> Versions(int min, int max, const char* ciphers = nullptr) {
  return [=](SSL_CTX* c) {
    SSL_CTX_set_min_proto_version(c, min);
    SSL_CTX_set_max_proto_version(c, max);
    // Security level 0 lets the client offer what the server has to refuse.
    SSL_CTX_set_cipher_list(c, ciphers ? ciphers : "DEFAULT:@SECLEVEL=0");
  };
}

// The refused cases carry version 0, which is not compared. The last case speaks an accepted
// version but offers just RSA and DHE key exchange, so it shares no suite with the server and must
// fail.
TEST(GetTLSConfig, ServesTls12And13Only) {
  Pems pems;
  Env env(pems.Path("first.crt"), pems.Path("first.key"));
  auto cfg = GetTLSConfig(env.ctx);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  SSL_CTX* native = (*cfg)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);

  struct Case {
    const char* name;
    std::function<void(SSL_CTX*)> client;
    bool ok;
    int version;
  } cases[] = {
      {"TLS 1.2", Versions(TLS1_2_VERSION, TLS1_2_VERSION), true, TLS1_2_VERSION},
      {"TLS 1.3", Versions(TLS1_3_VERSION, TLS1_3_VERSION), true, TLS1_3_VERSION},
      {"any version takes 1.3", Versions(TLS1_VERSION, TLS1_3_VERSION), true, TLS1_3_VERSION},
      {"TLS 1.1", Versions(TLS1_1_VERSION, TLS1_1_VERSION), false, 0},
      {"TLS 1.0", Versions(TLS1_VERSION, TLS1_VERSION), false, 0},
      {"TLS 1.2 without ECDHE",
       Versions(TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA:DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"),
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Handshake(**cfg, c.client);
    EXPECT_EQ(out.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.peerCN, "first");
    // The client's default list also holds suites without ECDHE, so this shows what the server
    // picks from a mixed offer.
    if (c.version == TLS1_2_VERSION) {
      EXPECT_EQ(out.kx, NID_kx_ecdhe);
    }
  }
}

// The settings keep naming live.crt and live.key while the contents are replaced between the two
// calls, so a different certificate can only come from a new read.
TEST(GetTLSConfig, ReadsTheFilesOnEveryCall) {
  Pems pems;
  pems.Copy("first.crt", "live.crt");
  pems.Copy("first.key", "live.key");
  Env env(pems.Path("live.crt"), pems.Path("live.key"));
  auto before = GetTLSConfig(env.ctx);
  ASSERT_TRUE(before) << before.error().Text();

  pems.Copy("second.crt", "live.crt");
  pems.Copy("second.key", "live.key");
  auto after = GetTLSConfig(env.ctx);
  ASSERT_TRUE(after) << after.error().Text();

  auto any = Versions(TLS1_2_VERSION, TLS1_3_VERSION);
  EXPECT_EQ(Handshake(**after, any).peerCN, "second");
  EXPECT_EQ(Handshake(**before, any).peerCN, "first");  // a context once made keeps its certificate
}

// A file error must name the file at fault. The certificate is loaded first, so with junk.pem as
// the certificate the good key is not reached; the mismatched pair is recognised by OpenSSL's own
// wording.
TEST(GetTLSConfig, Failures) {
  Pems pems;
  pems.Write("junk.pem", "no PEM block here\n");
  struct Case {
    const char* name;
    std::string cert, key;
    const char* textHas;
  } cases[] = {
      {"missing certificate", pems.Path("none.crt"), pems.Path("first.key"), "none.crt"},
      {"missing key", pems.Path("first.crt"), pems.Path("none.key"), "none.key"},
      {"certificate without PEM block", pems.Path("junk.pem"), pems.Path("first.key"), "junk.pem"},
      {"key without PEM block", pems.Path("first.crt"), pems.Path("junk.pem"), "junk.pem"},
      {"key of another certificate", pems.Path("first.crt"), pems.Path("second.key"), "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.cert, c.key);
    auto r = GetTLSConfig(env.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::IsTracedError(r.error()));
    EXPECT_NE(commerr::UnTrace(r.error()).Text().find(c.textHas), std::string::npos) << r.error().Text();
  }

  Env env(pems.Path("first.crt"), pems.Path("first.key"));
  // Both paths are good here, so the error can only come from reading the setting. It must still
  // be recognisable as the injected one after passing through PanicToError.
  env.db->FailRead("SslKey");
  auto r = GetTLSConfig(env.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
}

}  // namespace
}  // namespace orvo::util
