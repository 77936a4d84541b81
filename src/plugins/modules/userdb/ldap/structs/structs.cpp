// The JSON form of a source's parameters.
#include "plugins/modules/userdb/ldap/structs/structs.h"

namespace orvo::plugins::modules::userdb::ldap::structs {

void to_json(nlohmann::ordered_json& j, const LdapConnectionParams& p) {
  j = nlohmann::ordered_json::object();
  ForEachField(p, [&j](const char* name, const auto& v) { j[name] = v; });
}

}  // namespace orvo::plugins::modules::userdb::ldap::structs
