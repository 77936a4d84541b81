// A thin client over libldap: one connection to one directory server URI.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::plugins::modules::userdb::ldap::udb {

// One attribute of an entry as the server sent it.
struct Attr {
  std::string Name;
  std::vector<std::string> Values;  // raw bytes (binary values such as photos unchanged)
};

// One entry found by a search: its DN and its attributes in the server's order.
struct Entry {
  std::string DN;
  std::vector<Attr> Attrs;
  // The values of the first attribute named exactly `name` (case counts); null when absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  // Its first value, or the empty text.
  std::string First(std::string_view name) const;
};

enum class Scope { Base, Subtree };

// Process-wide limits, set by the plug-in's Init (tests lower them):
// dialling one URI including the TLS handshake, and waiting for the answer
// of one operation (bind, one page of a search).
void SetDialLimit(std::chrono::milliseconds d);
std::chrono::milliseconds DialLimit();
void SetOpLimit(std::chrono::milliseconds d);
std::chrono::milliseconds OpLimit();

// The server answered a bind with a refusal (wrong password, unknown DN, an
// account it will not let in). Not wrapped with ErrUnavailable.
const Error& ErrBindRefused();
// A bind with an empty password: refused here, nothing is sent.
const Error& ErrEmptyPassword();

// Errors other than the two above (cannot dial, TLS refused, time-out,
// connection lost, the server busy or unavailable, a search refused) wrap
// ErrUnavailable(): the directory could not answer now. Their texts name the
// URI and libldap's reason and never carry a password.
class Conn {
 public:
  // Dials uri: "ldap://host[:port]" plain (389), "ldaps://host[:port]" TLS
  // from the first byte (636) with the certificate chain checked against the
  // trusted roots and the host name checked. LDAPv3. Within DialLimit().
  static Result<std::unique_ptr<Conn>> Dial(const std::string& uri);

  // Simple bind; an empty dn with an empty password binds anonymously. An
  // empty password with a non-empty dn: ErrEmptyPassword(), nothing sent.
  Status Bind(const std::string& dn, const std::string& password);

  // A search with the simple paged results control (pageSize entries a
  // page), aliases never dereferenced, no size or time limit asked; all
  // pages gathered in the server's order. attrs empty: all attributes; the
  // name "dn" alone asks for no attribute (1.1). A filter that does not
  // compile, a server error or a lost connection is an error.
  Result<std::vector<Entry>> Search(const std::string& base, Scope scope, const std::string& filter,
                                    const std::vector<std::string>& attrs, int pageSize = 400);

  const std::string& URI() const { return uri_; }
  ~Conn();  // unbinds and closes
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

 private:
  Conn() = default;
  void* ld_ = nullptr;  // LDAP*
  std::string uri_;
};

}  // namespace orvo::plugins::modules::userdb::ldap::udb
