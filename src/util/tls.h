// The TLS server configuration of the listeners and of STARTTLS.
#pragma once

#include <memory>

#include "qaxlibs/ctx_funcs/context.h"

namespace boost::asio::ssl {
class context;
}

namespace orvo::util {

// A server context over the certificate chain and key of the SslCert and
// SslKey files, read anew on every call: TLS 1.2 and 1.3 only, ECDHE key
// exchange for TLS 1.2, no client certificate asked for. A missing or
// unreadable file, a file without PEM block or a key that does not match the
// certificate is an error with the TLS library's text.
Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfig(const Context& ctx);

}  // namespace orvo::util
