// The parameters of one LDAP source and their JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::plugins::modules::userdb::ldap::structs {

// One source: one directory, its connection and how its entries are read.
// Field order is the order of the JSON form (and of the configuration dump).
struct LdapConnectionParams {
  int64_t CacheTTL = 0;                 // seconds, the readers raise it to 10 at least
  std::string UserAddSearchFilter;      // "(...)" ANDed with every user search; empty: none
  std::string UserQuotaAttr;
  std::string UserRDNAttr;
  std::string MemberofAttr;
  std::string UserMailAttr;
  std::string AliasObjectclass;
  std::string AliasMailAttr;
  std::string AliasRedirectAttr;
  std::string AlternateMailAttr;
  std::string UserObjectclass;
  std::string GroupAddSearchFilter;     // "(...)" ANDed with every group search; empty: none
  std::string GroupObjectclass;
  std::string GroupMailAttr;
  std::string GroupMemberAttr;
  bool GroupMemberDn = false;           // member values are DNs (else UserRDNAttr values)
  std::string GroupNameAttr;
  std::string MasterUserGroup;          // empty: no master logins
  std::string MasterUserGroupNameAttr;
  std::vector<std::string> ConnectURIs; // tried in order
  std::string ConnectBindDN;
  std::string ConnectPassword;          // secret: never logged, never sent back to a form
  std::string ConnectBaseDN;
  bool EmailAlternate = false;
  bool EmailRedirect = false;
  bool EmailGroups = false;
  int64_t GALCacheTTL = 0;              // minutes, the readers turn <= 0 into 1440
  std::string GALObjectsFilter;         // without outer parentheses
  std::string GALUserNameAttr;
  std::string GALUserEmailAttr;
  std::string GALUserAltEmailAttr;
  std::string GALUserPhoneAttr;
  std::string GALUserPhotoAttr;
  std::string GALUserBirthdayAttr;
  std::string GALUserAddressAttr;
  std::string GALUserOrganizationAttr;
  std::string GALUserRoleAttr;
  std::string GALGroupNameAttr;
  std::string GALGroupEmailAttr;
  std::string GALAliasNameAttr;
  std::string GALAliasEmailAttr;
  bool operator==(const LdapConnectionParams&) const = default;
};

// JSON object with the field names as keys, in field order.
void to_json(nlohmann::ordered_json& j, const LdapConnectionParams& p);

}  // namespace orvo::plugins::modules::userdb::ldap::structs
