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

// Calls f(name, field) for every field in field order; P is
// LdapConnectionParams, const or not. The one list of the fields that the
// readers, the writers and the JSON form walk.
template <typename P, typename F>
void ForEachField(P& p, F&& f) {
  f("CacheTTL", p.CacheTTL);
  f("UserAddSearchFilter", p.UserAddSearchFilter);
  f("UserQuotaAttr", p.UserQuotaAttr);
  f("UserRDNAttr", p.UserRDNAttr);
  f("MemberofAttr", p.MemberofAttr);
  f("UserMailAttr", p.UserMailAttr);
  f("AliasObjectclass", p.AliasObjectclass);
  f("AliasMailAttr", p.AliasMailAttr);
  f("AliasRedirectAttr", p.AliasRedirectAttr);
  f("AlternateMailAttr", p.AlternateMailAttr);
  f("UserObjectclass", p.UserObjectclass);
  f("GroupAddSearchFilter", p.GroupAddSearchFilter);
  f("GroupObjectclass", p.GroupObjectclass);
  f("GroupMailAttr", p.GroupMailAttr);
  f("GroupMemberAttr", p.GroupMemberAttr);
  f("GroupMemberDn", p.GroupMemberDn);
  f("GroupNameAttr", p.GroupNameAttr);
  f("MasterUserGroup", p.MasterUserGroup);
  f("MasterUserGroupNameAttr", p.MasterUserGroupNameAttr);
  f("ConnectURIs", p.ConnectURIs);
  f("ConnectBindDN", p.ConnectBindDN);
  f("ConnectPassword", p.ConnectPassword);
  f("ConnectBaseDN", p.ConnectBaseDN);
  f("EmailAlternate", p.EmailAlternate);
  f("EmailRedirect", p.EmailRedirect);
  f("EmailGroups", p.EmailGroups);
  f("GALCacheTTL", p.GALCacheTTL);
  f("GALObjectsFilter", p.GALObjectsFilter);
  f("GALUserNameAttr", p.GALUserNameAttr);
  f("GALUserEmailAttr", p.GALUserEmailAttr);
  f("GALUserAltEmailAttr", p.GALUserAltEmailAttr);
  f("GALUserPhoneAttr", p.GALUserPhoneAttr);
  f("GALUserPhotoAttr", p.GALUserPhotoAttr);
  f("GALUserBirthdayAttr", p.GALUserBirthdayAttr);
  f("GALUserAddressAttr", p.GALUserAddressAttr);
  f("GALUserOrganizationAttr", p.GALUserOrganizationAttr);
  f("GALUserRoleAttr", p.GALUserRoleAttr);
  f("GALGroupNameAttr", p.GALGroupNameAttr);
  f("GALGroupEmailAttr", p.GALGroupEmailAttr);
  f("GALAliasNameAttr", p.GALAliasNameAttr);
  f("GALAliasEmailAttr", p.GALAliasEmailAttr);
}

// JSON object with the field names as keys, in field order.
void to_json(nlohmann::ordered_json& j, const LdapConnectionParams& p);

}  // namespace orvo::plugins::modules::userdb::ldap::structs
