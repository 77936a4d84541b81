// The records of the configuration dump and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::ctlwire::structs {

// The general settings in member order: X(type kind, member). Each member's
// name, JSON key and settings key are the same word. Kinds: Int, Bool,
// IntList, StringList, String.
#define ORVO_CTL_GENERAL_SETTINGS(X)          \
  X(String, ServerName)                       \
  X(String, SMTPListenIP)                     \
  X(Int, SMTPListenPort)                      \
  X(Int, SMTPSListenPort)                     \
  X(IntList, SMTPRetryStrategy)               \
  X(Int, SMTPMaxClients)                      \
  X(Int, QueueConcurrentJobs)                 \
  X(Bool, LMTPDelivery)                       \
  X(String, LMTPHost)                         \
  X(Int, LMTPPort)                            \
  X(String, IMAPListenIP)                     \
  X(Int, IMAPListenPort)                      \
  X(Int, IMAPSListenPort)                     \
  X(Int, IMAPMaxClients)                      \
  X(String, IMAPPathSep)                      \
  X(String, WebInboxCn)                       \
  X(Int, MsgSizeLimit)                        \
  X(Bool, MilterScan)                         \
  X(String, MilterHostPort)                   \
  X(Int, MilterNetTimeout)                    \
  X(String, LocalhostIP)                      \
  X(StringList, FullallowedHosts)             \
  X(Bool, AllowEmptySenderForFullallowedHosts) \
  X(String, Vardir)                           \
  X(String, SslCert)                          \
  X(String, SslKey)                           \
  X(String, RemoteTLSMinVer)                  \
  X(String, MasterUserSep)                    \
  X(Int, GreylistRecordLifetimeHours)         \
  X(Int, WhitelistRecordLifetimeHours)        \
  X(Int, CleanExpiredGreyrecordsIntervalSec)  \
  X(Int, DnsblListedAtThreshold)              \
  X(StringList, GreylistSkipDomains)          \
  X(Bool, BlockSpfFailedSenders)              \
  X(Bool, AllowSPFNoneOrNeutral)              \
  X(Bool, AuthNeedTLS)                        \
  X(Bool, AuthSecurity)                       \
  X(Int, MaxFailedAuthAttempts)               \
  X(Int, FailedAuthLookupMinutes)             \
  X(Int, BanTimeMinutes)                      \
  X(StringList, FailedAuthWhitelist)          \
  X(Bool, CheckGreylist)                      \
  X(Bool, CheckWhitelist)                     \
  X(Bool, CheckDnsbl)                         \
  X(Bool, LogConnOpenClose)                   \
  X(Bool, SmtpAcl)                            \
  X(Bool, AllowNotifyExternalUsers)           \
  X(Int, RetryBeforeNotify)                   \
  X(Bool, MigrationMode)

namespace detail {
using Int = int64_t;
using Bool = bool;
using IntList = std::vector<int64_t>;
using StringList = std::vector<std::string>;
using String = std::string;
}  // namespace detail

struct GeneralSettings {
#define ORVO_CTL_MEMBER(kind, name) detail::kind name{};
  ORVO_CTL_GENERAL_SETTINGS(ORVO_CTL_MEMBER)
#undef ORVO_CTL_MEMBER
  bool operator==(const GeneralSettings&) const = default;
};

// One store in the dump.
struct PluginConfig {
  std::string Name;
  std::string PluginName;  // left out of the JSON when empty
  std::string Description;
  std::string MailDomain;  // left out of the JSON when empty
  nlohmann::json Config;   // any value; null when absent
  bool operator==(const PluginConfig&) const = default;
};

// The dump. Absent stores and lists are null in the JSON.
struct Config {
  std::string ServerVersion;
  std::string ServerEdition;
  GeneralSettings General;
  std::optional<PluginConfig> SettingsDatabase;              // "SettingsDb"
  std::optional<std::vector<PluginConfig>> MailStorages;     // "MailStorages"
  std::optional<std::vector<PluginConfig>> UserDatabases;    // "UserDatabases"
  std::optional<PluginConfig> SMTPQueue;                     // "SMTPQueue"
  bool operator==(const Config&) const = default;
};

// JSON with members in record order. Decoding leaves missing members at
// their zero value, ignores unknown ones and throws nlohmann::json::exception
// on a value of the wrong type.
void to_json(nlohmann::ordered_json& j, const GeneralSettings& g);
void from_json(const nlohmann::json& j, GeneralSettings& g);
void to_json(nlohmann::ordered_json& j, const PluginConfig& p);
void from_json(const nlohmann::json& j, PluginConfig& p);
void to_json(nlohmann::ordered_json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

}  // namespace orvo::ctlwire::structs
