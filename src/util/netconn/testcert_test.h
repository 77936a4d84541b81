// Test support: a self-signed certificate and key for localhost made by the
// openssl command in a directory of the test.
#pragma once

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace orvo::util::netconn::testing {

struct CertFiles {
  std::string cert, key;
};

// Empty paths when the openssl command fails.
inline CertFiles MakeTestCert(const std::string& dir) {
  CertFiles f{dir + "/cert.pem", dir + "/key.pem"};
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1",
      f.key, f.cert);
  if (std::system(cmd.c_str()) != 0) return {};
  return f;
}

}  // namespace orvo::util::netconn::testing
