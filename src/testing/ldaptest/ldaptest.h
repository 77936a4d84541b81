// A real slapd for tests: one per test binary, started on first use in a
// temporary directory on free loopback ports, stopped at exit (also when the
// test process dies). It serves the suffix dc=orvo,dc=test with the memberof
// overlay (groupOfNames member -> memberOf), over plain LDAP and over LDAPS
// with a certificate of a test CA that the process trusts; a second slapd
// serves LDAPS with a certificate of a CA nobody trusts.
//
// The base data (a few hundred entries, see kUsers...) is loaded at start;
// suites add entries of their own under an OU of their own (SuiteOU).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qaxlibs/commerr/commerr.h"
#include "testing/testctx.h"

namespace orvo::testing::ldaptest {

class Server {
 public:
  static constexpr const char* kSuffix = "dc=orvo,dc=test";
  static constexpr const char* kAdminDN = "cn=admin,dc=orvo,dc=test";  // rootdn
  static constexpr const char* kAdminPassword = "adm1n pass";
  // The service account that the plug-in binds as (reads everything).
  static constexpr const char* kServiceDN = "cn=svc,dc=orvo,dc=test";
  static constexpr const char* kServicePassword = "svc-pa ss";

  // The binary-wide server; the error says why it could not be started.
  // Makes the test CA the trusted roots of libldap in this process: call it
  // before the first libldap use of the test.
  static Result<Server*> Shared();

  std::string Uri() const;            // ldap://127.0.0.1:<port>
  // ldaps://localhost:<port>, trusted certificate (libldap checks a URI
  // naming localhost against the machine's own name: the certificate names
  // both, and 127.0.0.1).
  std::string TlsUri() const;
  std::string TlsUriWrongName() const;  // ldaps://127.0.0.2:<port>: the certificate does not name it
  std::string UntrustedTlsUri() const;  // ldaps://localhost:<port2>, certificate of an untrusted CA
  // A loopback URI where nothing listens (connection refused at once).
  std::string RefusedUri() const;
  // A loopback URI whose listener accepts and never answers (a dial or
  // bind there waits until the client's limit).
  std::string SilentUri() const;

  // Adds / modifies entries as the rootdn (ldapadd / ldapmodify semantics).
  Status Add(const std::string& ldif);
  Status Modify(const std::string& ldif);
  Status Delete(const std::string& dn);
  // ou=<name>,dc=orvo,dc=test, made on first use for the running GoogleTest
  // suite (its name lower-cased), so suites do not meet.
  Result<std::string> SuiteOU();

  // Number of operations of each kind the server has answered since start
  // (from the monitor backend): lets a test show that a cached answer did
  // not reach the directory.
  Result<long> BindCount();
  Result<long> SearchCount();

  // Stops / starts the main slapd (same ports and data).
  Status Stop();
  Status Start();

  ~Server();

  struct State;  // ports, processes, counters (ldaptest.cpp)

 private:
  Server() = default;
  State* st_ = nullptr;
};

// Base data under ou=base,dc=orvo,dc=test, for broad tests and benchmarks:
// users u0000 .. u0299 (uid=uNNNN,ou=people,ou=base,...; inetOrgPerson plus
// the test schema's mail attributes), mail uNNNN@orvo.test, password
// "pw-uNNNN", quota NNNN MB on every user whose number is even, an alternate
// address uNNNN.alt@orvo.test on every tenth; groups, nested groups, aliases
// and photos as documented in ldaptest.cpp.
inline constexpr int kUsers = 300;
// uid=uNNNN,ou=people,ou=base,dc=orvo,dc=test and uNNNN@orvo.test of user i.
std::string BaseUserDN(int i);
std::string BaseUserMail(int i);
// The jpegPhoto value of user i (binary: NUL, 0xff, CR LF inside), or ""
// for a user without a photo.
std::string BasePhoto(int i);

}  // namespace orvo::testing::ldaptest

// Binds `srv` (Server*) to the shared server, or skips the test with the
// reason; under CI=true the test fails instead. For test bodies and SetUp.
#define ORVO_LDAPTEST_SERVER(srv)                                                            \
  ::orvo::testing::ldaptest::Server* srv = nullptr;                                          \
  if (auto orvo_ldaptest_r_ = ::orvo::testing::ldaptest::Server::Shared(); !orvo_ldaptest_r_) { \
    ORVO_SKIP_OR_FAIL("slapd could not be started: " << orvo_ldaptest_r_.error().Text());    \
  } else                                                                                     \
    srv = *orvo_ldaptest_r_
