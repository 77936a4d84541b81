/*
 * Builds a TLS server context from the certificate and key files that the settings name. The paths
 * are read first, then the protocol limits, suites and options are set, then the certificate and
 * the key are loaded. The first step that reports a failure ends the call with an error.
 */
#include "util/tls.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::util {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites: ECDHE key exchange with AEAD ciphers first, CBC for older clients.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

Error TlsError(const std::string& what, const boost::system::error_code& ec) {
  return commerr::Errorf("tls: {}: {}", what, ec.message());
}

}  // namespace

Result<std::shared_ptr<ssl::context>> GetTLSConfig(const Context& ctx) {
  std::string certFile, keyFile;
  // A failed MustGet of either setting arrives here as err, so no file is opened unless both paths
  // were read.
  Error err = noerrors::PanicToError([&] {
    auto st = ctx_funcs::GetCtxParams(ctx);
    certFile = st->TransportEnc->SslCert->MustGet(ctx);
    keyFile = st->TransportEnc->SslKey->MustGet(ctx);
  });
  if (err) return commerr::Fail(err);

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    return commerr::Fail("tls: cannot set the protocol versions and cipher suites");
  // With server preference the order of kTls12Ciphers decides: a client that puts a CBC suite
  // before a GCM one still gets GCM.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  tls->set_verify_mode(ssl::verify_none);

  boost::system::error_code ec;
  tls->use_certificate_chain_file(certFile, ec);
  if (ec) return commerr::Fail(TlsError(certFile, ec));
  // The certificate has to be in the context first: OpenSSL compares the key with it while
  // loading, so a key of another pair can already fail here.
  tls->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return commerr::Fail(TlsError(keyFile, ec));
  if (SSL_CTX_check_private_key(native) != 1)
    return commerr::Fail(commerr::Errorf("tls: {}: private key does not match the certificate", keyFile));
  return tls;
}

}  // namespace orvo::util
