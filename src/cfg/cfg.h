// The system configuration file "cfg.gob" in the data directory: the node id
// and the choice of settings database. Also the build's version text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cfg/ini.h"
#include "qaxlibs/commerr/commerr.h"

namespace orvo::cfg {

inline constexpr std::string_view VERSION = "v1.42.0";

// The chosen settings database and its connection parameters.
struct SettingsDBCfg {
  std::string PluginName;
  std::map<std::string, std::string> Params;
  bool operator==(const SettingsDBCfg&) const = default;
};

// The system configuration record.
struct Cfg {
  std::string NodeID;
  std::optional<SettingsDBCfg> SettingsDB;  // none: first-run mode
  bool operator==(const Cfg&) const = default;
};

// The file's JSON: tab-indented, members in record order, Params sorted,
// no newline at the end.
std::string EncodeCfg(const Cfg& c);
// Member names match in any letter case; unknown members are ignored.
Result<Cfg> DecodeCfg(std::string_view json);

// Reads and decodes the file at path.
Result<Cfg> ReadCfgFile(const std::string& path);
// Replaces the file at path atomically with mode 0600; fails with
// "%s is a directory" when path is a directory.
Status WriteCfgFile(const std::string& path, const Cfg& c);
// Loads the file at path: creates it when missing and gives it a new node id
// when its id is empty.
Result<Cfg> LoadCfgFile(const std::string& path);

// 32 lower-case hex digits of a new random version-4 UUID.
Result<std::string> NewNodeID();

// "cfg.gob" in the INI data directory.
std::string CfgPath();

// Loads the process's record from CfgPath(); does nothing after the first
// success. An error means that start-up must stop.
Status LoadCfg();
// Writes the process's record to CfgPath().
Status SaveCfg();

// The process's record (copies; safe from any thread).
Cfg GetCfg();
std::string NodeID();
std::optional<SettingsDBCfg> GetSettingsDB();
// Replaces the settings-database choice in memory; SaveCfg writes it.
void SetSettingsDB(std::optional<SettingsDBCfg> db);

}  // namespace orvo::cfg
