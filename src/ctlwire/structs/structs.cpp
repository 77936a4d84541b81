/*
 * Maps the dump records to and from JSON through the to_json and from_json overloads that nlohmann
 * finds by argument type. A Config hands its nested settings and stores to their own overloads.
 * Writing uses ordered_json, so keys keep the order of the assignments here; reading uses plain
 * json, where order does not matter.
 */
#include "ctlwire/structs/structs.h"

namespace orvo::ctlwire::structs {

namespace {

using ojson = nlohmann::ordered_json;

// Reads member key of j into v when present and not null.
template <typename T>
void Member(const nlohmann::json& j, const char* key, T& v) {
  // A missing or null key leaves v as it was, so zero values come from the caller passing a fresh
  // record.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(v);
}

void CheckObject(const nlohmann::json& j, const char* what) {
  // find() on a non-object simply finds nothing, so without this check "[]" would decode as a
  // record of defaults.
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, std::string("cannot decode ") + what + " from JSON " + j.type_name(),
                                             &j);
}

ojson Entries(const std::optional<std::vector<PluginConfig>>& l) {
  // No list becomes null, while an empty list becomes [], and decoding keeps the two apart.
  if (!l) return nullptr;
  ojson a = ojson::array();
  for (const auto& p : *l) a.push_back(ojson(p));
  return a;
}

}  // namespace

void to_json(ojson& j, const GeneralSettings& g) {
  j = ojson::object();
// X(Int, SMTPListenPort) becomes j["SMTPListenPort"] = g.SMTPListenPort; the kind is not used
// here.
#define ORVO_CTL_PUT(kind, name) j[#name] = g.name;
  ORVO_CTL_GENERAL_SETTINGS(ORVO_CTL_PUT)
#undef ORVO_CTL_PUT
}

void from_json(const nlohmann::json& j, GeneralSettings& g) {
  CheckObject(j, "GeneralSettings");
#define ORVO_CTL_GET(kind, name) Member(j, #name, g.name);
  ORVO_CTL_GENERAL_SETTINGS(ORVO_CTL_GET)
#undef ORVO_CTL_GET
}

void to_json(ojson& j, const PluginConfig& p) {
  j = ojson::object();
  j["Name"] = p.Name;
  if (!p.PluginName.empty()) j["PluginName"] = p.PluginName;
  j["Description"] = p.Description;
  if (!p.MailDomain.empty()) j["MailDomain"] = p.MailDomain;
  // Going through text turns the plain json into an ordered one. Its object keys come out sorted,
  // and text that is not UTF-8 throws already here.
  j["Config"] = ojson::parse(p.Config.dump());
}

void from_json(const nlohmann::json& j, PluginConfig& p) {
  CheckObject(j, "PluginConfig");
  Member(j, "Name", p.Name);
  Member(j, "PluginName", p.PluginName);
  Member(j, "Description", p.Description);
  Member(j, "MailDomain", p.MailDomain);
  // Null is a value like others for Config, so it is copied instead of being skipped as in Member.
  if (auto it = j.find("Config"); it != j.end()) p.Config = *it;
}

void to_json(ojson& j, const Config& c) {
  j = ojson::object();
  j["ServerVersion"] = c.ServerVersion;
  j["ServerEdition"] = c.ServerEdition;
  j["General"] = ojson(c.General);
  j["SettingsDb"] = c.SettingsDatabase ? ojson(*c.SettingsDatabase) : ojson(nullptr);
  j["MailStorages"] = Entries(c.MailStorages);
  j["UserDatabases"] = Entries(c.UserDatabases);
  j["SMTPQueue"] = c.SMTPQueue ? ojson(*c.SMTPQueue) : ojson(nullptr);
}

void from_json(const nlohmann::json& j, Config& c) {
  // A throw further down leaves the members read before it already set in c.
  CheckObject(j, "Config");
  Member(j, "ServerVersion", c.ServerVersion);
  Member(j, "ServerEdition", c.ServerEdition);
  Member(j, "General", c.General);
  auto one = [&](const char* key, std::optional<PluginConfig>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<PluginConfig>();
  };
  auto list = [&](const char* key, std::optional<std::vector<PluginConfig>>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    out = it->get<std::vector<PluginConfig>>();
  };
  one("SettingsDb", c.SettingsDatabase);
  list("MailStorages", c.MailStorages);
  list("UserDatabases", c.UserDatabases);
  one("SMTPQueue", c.SMTPQueue);
}

}  // namespace orvo::ctlwire::structs
