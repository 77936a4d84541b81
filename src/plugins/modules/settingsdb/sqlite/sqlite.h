// The SQLite settings store "sqliteSettingsDB": every setting, the ban list
// and the failed-login list in one file, DatabaseDir/settingsdb.sqlite3.
// A key is one `names` row; each element of its one mixed list is one
// `param_values` row, ordered by `seq`.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qaxlibs/orvotypes/plugin.h"
#include "util/sqlite/sqlite.h"
#include "util/sqlite/walmark.h"

namespace orvo::plugins::modules::settingsdb::sqlite {

inline constexpr const char* kName = "sqliteSettingsDB";
inline constexpr const char* kDesc = "SQLite settings database";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr int64_t kPType = 4;
inline constexpr const char* kDbFile = "settingsdb.sqlite3";
inline constexpr const char* kCheckFile = "temp.sqlite3";
inline constexpr int kPoolSize = 5;
// How long one statement waits for a lock that another process holds before
// it fails as unavailable (ErrUnavailable): clients' commands wait on these
// reads and writes, so the wait is short.
inline constexpr std::chrono::milliseconds kBusyWait{3000};

// "pool is empty": no connection before the caller's context ended, or the
// store is closed.
const Error& EmptyPoolErr();

// The parameters of the last Open; also what "get_config" answers.
struct SqliteSettingsDbParams {
  std::string DatabaseDir;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SqliteSettingsDbParams, DatabaseDir)

// The database file of a directory: dir joined with name, cleaned.
std::string DbPath(const std::string& dir, const std::string& name = kDbFile);

// Opens a pool of kPoolSize connections on the file at path (created with
// owner-only access when missing; WAL; foreign keys on every connection).
Result<std::shared_ptr<util::sqlite::Pool>> OpenPool(const std::string& path, unsigned create_mode = 0600);

// One key as stored: its `param_values` rows in seq order, each column as
// the typed reads decode it (NULL reads as "", 0 or 0.0 and never matches).
struct StoredKey {
  struct Row {
    std::string str;
    int64_t int_value = 0;
    double float_value = 0;
    int64_t bool_value = 0;
    bool str_null = true, int_null = true, float_null = true, bool_null = true;
  };
  std::vector<Row> rows;  // empty: the key holds no value (or does not exist)
};

struct StoreDb;

// Reads the rows of name on db, without any cache.
Result<std::shared_ptr<const StoredKey>> ReadKey(util::sqlite::Db& db, const std::string& name);

// The decoded keys of one settings file, served from memory while no other
// connection has committed to the file. Every lookup takes one of the
// cache's own kConnections connections and asks it for PRAGMA data_version,
// which changes only on commits by other connections (the store's pool and
// other processes included); when it moved since that connection last
// asked, everything is forgotten. Misses are read on the same connection and
// kept only when nothing was forgotten meanwhile. At most kMaxEntries keys.
// Before asking, the cache reads the file's WAL change mark (util::sqlite::
// WalMark): while it stands where it stood before the last check, nothing
// was committed since, and a cached key is answered with no connection and no
// statement. Under a context with an orvotypes::SettingsReadScope the check
// is made once per scope (see there).
class ValueCache {
 public:
  static constexpr size_t kMaxEntries = 10000;
  static constexpr int kConnections = 4;

  ValueCache() = default;
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  Status Open(const std::string& path);
  void Close();
  // Fails with "pool is empty" once closed.
  Result<std::shared_ptr<const StoredKey>> Get(StoreDb& sdb, const Context& ctx, const std::string& name);
  // Forgets name; called by every write of the key through this process.
  void Drop(const std::string& name);
  // The data_version checks made so far (reads of the WAL mark not counted).
  uint64_t VersionChecks() const { return checks_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;  // guards everything below
  std::shared_ptr<util::sqlite::Pool> conns_;
  std::unordered_map<const util::sqlite::Db*, int64_t> seen_;  // each connection's last data_version
  uint64_t epoch_ = 0;  // counts the times everything was forgotten
  std::unordered_map<std::string, std::shared_ptr<const StoredKey>> keys_;
  std::optional<util::sqlite::WalMark> mark_;              // none: the file is not in WAL mode
  std::optional<util::sqlite::WalMark::Mark> checked_at_;  // the mark read before the last check
  std::atomic<uint64_t> checks_{0};
};

// An open settings file: its pool, its value cache and the last
// vacuum_time seen in it.
struct StoreDb {
  std::shared_ptr<util::sqlite::Pool> pool;
  ValueCache cache;
  std::atomic<int64_t> vacuum_time{0};
};

// The daily VACUUM check on connection db (see Conn).
Status VacuumCheck(StoreDb& sdb, util::sqlite::Db& db);

// A connection of the pool after the daily VACUUM check: once the known
// vacuum_time is more than a day old, the `system` row is read again and,
// when it is still more than a day old, VACUUM runs and the time is renewed.
// Within the day the check costs no statement.
Result<util::sqlite::Pool::Lease> Conn(const std::shared_ptr<StoreDb>& db, const Context& ctx);

class SqliteSettingsDb : public virtual orvotypes::SettingsDbPlugin {
 public:
  SqliteSettingsDb() = default;
  ~SqliteSettingsDb() override;

  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int64_t> GetPType(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetSettings(const Context& ctx, const std::string& id) override;
  Result<std::string> GetVersion(const Context& ctx) override;
  bool Init(const Context& ctx) override;
  bool IsShared(const Context& ctx) override;
  Status SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) override;
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // SettingsDbPlugin
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  Status Close(const Context& ctx) override;
  Status Del(const Context& ctx, const std::string& name) override;
  Result<bool> Has(const Context& ctx, const std::string& name) override;

  Result<std::string> GetString(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::string>> GetStringList(const Context& ctx, const std::string& name) override;
  Result<int64_t> GetInt(const Context& ctx, const std::string& name) override;
  Result<std::vector<int64_t>> GetIntList(const Context& ctx, const std::string& name) override;
  Result<double> GetFloat(const Context& ctx, const std::string& name) override;
  Result<std::vector<double>> GetFloatList(const Context& ctx, const std::string& name) override;
  Result<bool> GetBool(const Context& ctx, const std::string& name) override;

  Status SetString(const Context& ctx, const std::string& name, const std::string& value) override;
  Status SetStringList(const Context& ctx, const std::string& name, const std::vector<std::string>& values) override;
  Status SetInt(const Context& ctx, const std::string& name, int64_t value) override;
  Status SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) override;
  Status SetFloat(const Context& ctx, const std::string& name, double value) override;
  Status SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) override;
  Status SetBool(const Context& ctx, const std::string& name, bool value) override;

  Status StrListAppend(const Context& ctx, const std::string& name, const std::string& value) override;
  bool StrListContains(const Context& ctx, const std::string& name, const std::string& value) override;
  Status StrListExclude(const Context& ctx, const std::string& name, const std::string& value) override;
  Status IntListAppend(const Context& ctx, const std::string& name, int64_t value) override;
  bool IntListContains(const Context& ctx, const std::string& name, int64_t value) override;
  Status IntListExclude(const Context& ctx, const std::string& name, int64_t value) override;
  Status FloatListAppend(const Context& ctx, const std::string& name, double value) override;
  bool FloatListContains(const Context& ctx, const std::string& name, double value) override;
  Status FloatListExclude(const Context& ctx, const std::string& name, double value) override;

  std::shared_ptr<orvotypes::BanList> GetBanList(const Context& ctx) override;
  std::shared_ptr<orvotypes::FailedAuthList> GetFailedAuthList(const Context& ctx) override;

 private:
  std::shared_ptr<StoreDb> CurrentDb();
  // The cached rows of name.
  Result<std::shared_ptr<const StoredKey>> Stored(const Context& ctx, const std::string& name);
  template <typename T>
  Result<std::vector<T>> ReadList(const Context& ctx, const std::string& name);
  template <typename T>
  Status Replace(const Context& ctx, const std::string& name, const std::vector<T>& values);
  template <typename T>
  Status Append(const Context& ctx, const std::string& name, const T& value);
  template <typename T>
  Status Exclude(const Context& ctx, const std::string& name, const T& value);
  template <typename T>
  bool Contains(const Context& ctx, const std::string& name, const T& value);

  std::mutex mu_;  // guards db_ and cfg_
  std::shared_ptr<StoreDb> db_;
  std::optional<SqliteSettingsDbParams> cfg_;
};

// Writes err traced as a debug line when the context carries a run record.
void DebugErr(const Context& ctx, const Error& err);

}  // namespace orvo::plugins::modules::settingsdb::sqlite
