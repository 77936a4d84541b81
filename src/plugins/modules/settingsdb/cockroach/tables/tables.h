// Descriptors of the settings database's tables, from which the CockroachDB
// store builds its statements: each table with its alias, each column
// qualified by that alias where a statement names the aliased table.
#pragma once

#include <string>

namespace orvo::plugins::modules::settingsdb::cockroach::tables {

struct Table {
  std::string name;
  std::string alias;
};

struct Column {
  std::string table;  // the table's name
  std::string alias;  // the table's alias
  std::string name;
};

struct SettingsTable {
  Table T{"settings", "s"};
  Column Name{"settings", "s", "name"};
  Column IntValue{"settings", "s", "int_value"};
  Column FloatValue{"settings", "s", "float_value"};
  Column StrValue{"settings", "s", "str_value"};
  Column BoolValue{"settings", "s", "bool_value"};
};

struct BannedTable {
  Table T{"banned", "b"};
  Column IP{"banned", "b", "ip"};
  Column BannedAt{"banned", "b", "banned_at"};
};

struct FailedAuthTable {
  Table T{"failed_auth", "fa"};
  Column IP{"failed_auth", "fa", "ip"};
  Column Attempts{"failed_auth", "fa", "attempts"};
  Column LastAttemptAt{"failed_auth", "fa", "last_attempt_at"};
};

inline const SettingsTable Settings;
inline const BannedTable Banned;
inline const FailedAuthTable FailedAuth;

}  // namespace orvo::plugins::modules::settingsdb::cockroach::tables
