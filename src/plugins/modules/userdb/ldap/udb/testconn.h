// Test helpers of the directory questions: a bound connection to the test
// slapd with chosen settings, and the server stopped for a while.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/modules/userdb/ldap/udb/udb.h"
#include "testing/ldaptest/ldaptest.h"

namespace orvo::plugins::modules::userdb::ldap::udb::testconn {

using ::orvo::testing::ldaptest::Server;

// A connection to srv bound as the service account, searching under base
// with the settings p; null (and a test failure) when it cannot be made.
inline std::unique_ptr<activeConn> Bound(Server* srv, const std::string& base, structs::LdapConnectionParams p) {
  auto c = Conn::Dial(srv->Uri());
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return nullptr;
  }
  if (auto b = (*c)->Bind(Server::kServiceDN, Server::kServicePassword); !b) {
    ADD_FAILURE() << b.error().Text();
    return nullptr;
  }
  auto ac = std::make_unique<activeConn>();
  ac->conn = std::move(*c);
  p.ConnectURIs = {srv->Uri()};
  p.ConnectBaseDN = base;
  ac->Params = std::move(p);
  return ac;
}

// While alive, the server is stopped.
class Stopped {
 public:
  explicit Stopped(Server* srv) : srv_(srv) {
    auto s = srv_->Stop();
    EXPECT_TRUE(s) << s.error().Text();
  }
  ~Stopped() {
    auto s = srv_->Start();
    EXPECT_TRUE(s) << s.error().Text();
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  Server* srv_;
};

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace orvo::plugins::modules::userdb::ldap::udb::testconn
