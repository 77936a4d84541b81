// Records of the JSON-file user database and their JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::plugins::modules::userdb::jsonfile::structs {

struct JsonFileParams {
  std::string Dir;
  std::string MasterUsersGroup;
  bool operator==(const JsonFileParams&) const = default;
};

// JSON keys are the field names.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(JsonFileParams, Dir, MasterUsersGroup)

struct JsonUser {
  std::string Uid;
  std::string Email;
  std::string Password;
  std::string DisplayName;
  std::vector<std::string> AlternateEmails;
  int64_t Quota = 0;
};

struct JsonGroup {
  std::string Gid;
  std::string Name;
  std::string Email;
  std::vector<std::string> AlternateEmails;
  std::vector<std::string> MemberGroups;
  std::vector<std::string> MemberUsers;
};

struct JsonRedirect {
  std::string Rid;
  std::string Email;
  std::vector<std::string> Destinations;
  std::string Name;
};

struct JsonDB {
  std::vector<JsonUser> Users;
  std::vector<JsonGroup> Groups;
  std::vector<JsonRedirect> Redirects;
};

// The file text: ordered keys, tab indentation, <, > and & escaped; empty
// top-level lists are written as null, empty record lists as [].
std::string Encode(const JsonDB& db);
// Tolerant reading: keys matched exactly, else case-insensitively; unknown keys
// ignored; null or missing leaves the field empty; text after the value ignored.
// A top-level null reads as an empty document. Throws nlohmann::json::exception.
JsonDB Decode(const std::string& text);

}  // namespace orvo::plugins::modules::userdb::jsonfile::structs
