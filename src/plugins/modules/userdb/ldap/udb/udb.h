// Directory questions of the LDAP user database, on one bound connection of
// one source: users, passwords, quotas (udb.cpp), groups and aliases
// (groups.cpp), the global address list (gal.cpp).
//
// A search that fails is an error that wraps ErrUnavailable() (the directory
// could not answer now), never "nothing found": no caller may take it for
// an unknown user or an empty list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/userdb/ldap/structs/structs.h"
#include "plugins/modules/userdb/ldap/udb/conn.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::userdb::ldap::udb {

// Depth limit of alias and group expansion (levels of nesting followed).
inline constexpr int kMaxExpandDepth = 16;

class activeConn {
 public:
  std::unique_ptr<Conn> conn;
  structs::LdapConnectionParams Params;

  // Reads the source's settings once (tools::GetSettings), then dials the
  // URIs in order and binds with the service credentials (both set) or
  // anonymously (both empty); the first bound connection wins. Exactly one
  // of bind DN and password set: plugin_errors::ErrHalfBindCredentials().
  // No URI bound (or none configured): plugin_errors::ErrNotConnected().
  // Each failed URI goes to the debug journal.
  static Result<std::unique_ptr<activeConn>> OpenConnection(const Context& ctx, const std::string& sdbPluginRoot,
                                                            const std::string& sourceID);
  void CloseConn() { conn.reset(); }

  // base empty: Params.ConnectBaseDN. Errors are traced and go to the debug journal too.
  Result<std::vector<Entry>> Search(const Context& ctx, const std::string& baseDN, const std::string& filter,
                                    Scope scope, const std::vector<std::string>& attrs);

  // The user's address as stored (first value of the first attribute);
  // not trimmed. No "@": ErrInvalidEmail; no entry: ErrNoSuchUserEmail.
  Result<std::string> NormalizeEmail(const Context& ctx, const std::string& email);
  // Trimmed; the first UserMailAttr value ("" when the entry lacks it).
  Result<std::string> UserByEmail(const Context& ctx, const std::string& email);
  // -1 when UserQuotaAttr is empty, no such user or no value; a value that
  // is not an integer: -1 and an error.
  Result<int64_t> UserQuotaMB(const Context& ctx, const std::string& email);
  // Binds as the user found by address on the configured URIs in turn and
  // stops at the first server that answers (accepts or refuses); unreachable
  // servers are skipped. An empty password is never sent. master: the user
  // must also be in MasterUserGroup (member value, RDN value or memberOf).
  // Unknown user or refused password: false. No server answering: an error
  // wrapping ErrUnavailable.
  Result<bool> CheckAuth(const Context& ctx, const std::string& email, const std::string& password, bool master);

  // groups.cpp. The addresses mail to email must reach: group members
  // (nested), owners of it as an alternate address, alias destinations
  // (followed); a destination that expands to nothing is kept as written
  // (trimmed, lower-cased). Loops end through a visited set; nesting past
  // kMaxExpandDepth is not followed (the destination is kept). Empty: email
  // is nobody's alias.
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& email);
  // Group names of the user in first-found order: through MemberofAttr
  // (nested) when set, else groups listing the user in GroupMemberAttr.
  Result<std::vector<std::string>> UserGroups(const Context& ctx, const std::string& email);
  // Names / addresses of all groups (EmailGroups on and GroupObjectclass set), no fixed order.
  Result<std::vector<std::string>> GroupList(const Context& ctx);
  Result<std::vector<std::string>> GroupEmailList(const Context& ctx);

  // gal.cpp. Entries of one kind with that address (trimmed; no "@":
  // ErrInvalidEmail), or of every object of the kind when email is empty.
  using GalList = std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>;
  Result<GalList> GALFindUser(const Context& ctx, const std::string& email);
  Result<GalList> GALFindGroup(const Context& ctx, const std::string& email);
  Result<GalList> GALFindAlias(const Context& ctx, const std::string& email);
  // User, else group, else alias; null when none.
  Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetGALObjectInfo(const Context& ctx, const std::string& email);
  // Users, then groups, then aliases.
  Result<GalList> GetGALAllUsersInfos(const Context& ctx);
};

// The value of a DN's first RDN: the text before the first ",", after its
// first "=" up to the next "=" or the end; "" when the RDN holds no "=".
std::string FirstRDNValue(const std::string& dn);

}  // namespace orvo::plugins::modules::userdb::ldap::udb
