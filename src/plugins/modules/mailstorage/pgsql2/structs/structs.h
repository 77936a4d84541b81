// The settings record of one mail domain of the PostgreSQL mail storage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::structs {

struct StorageParams {
  std::string Host;
  int64_t Port = 0;
  std::string MboxesDb;
  std::string User;
  std::string Pass;  // secret: never logged, never sent back to a form
  int64_t MaxConn = 0;
  // "Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery", "SharedRoot"
  // -> the folder name as stored (plain text).
  std::map<std::string, std::string> IMAPDefaultFolders;
  bool RecoveryEnabled = false;
  std::shared_ptr<orvotypes::SmartHost> SmartHost;  // null: no smart host
  int64_t DefaultUserQuota = 0;                     // MB
  int64_t TrashAdditionalQuota = 0;                 // MB
  int64_t QuotaNotifyThreshold = 0;                 // percent
  std::string SslMode;      // empty: the connection's default (util::pg::DefaultSslMode)
  std::string SslRootCert;  // CA file for verify-ca and verify-full; empty: libpq's default
};

// Field names as keys, in field order; a missing smart host is null.
inline void to_json(nlohmann::json& j, const StorageParams& p) {
  j = nlohmann::json::object();
  j["Host"] = p.Host;
  j["Port"] = p.Port;
  j["MboxesDb"] = p.MboxesDb;
  j["User"] = p.User;
  j["Pass"] = p.Pass;
  j["MaxConn"] = p.MaxConn;
  j["IMAPDefaultFolders"] = p.IMAPDefaultFolders;
  j["RecoveryEnabled"] = p.RecoveryEnabled;
  j["SmartHost"] = p.SmartHost ? nlohmann::json(*p.SmartHost) : nlohmann::json(nullptr);
  j["DefaultUserQuota"] = p.DefaultUserQuota;
  j["TrashAdditionalQuota"] = p.TrashAdditionalQuota;
  j["QuotaNotifyThreshold"] = p.QuotaNotifyThreshold;
  j["SslMode"] = p.SslMode;
  j["SslRootCert"] = p.SslRootCert;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::structs
