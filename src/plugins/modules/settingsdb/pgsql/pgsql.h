// The PostgreSQL settings store "pgsqlSettingsDB" (plug-in kind 4): typed
// named values, the ban and failed-login lists, schema migrations,
// reconnection with a back-off, and a keep-alive record per node.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

// The parameters of the last Open (JSON keys equal the field names).
struct connParams {
  std::string Host;
  int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;
};
nlohmann::json ToJson(const connParams& c);

class pgsqlSetingsDb : public virtual orvotypes::SettingsDbPlugin {
 public:
  pgsqlSetingsDb() = default;
  ~pgsqlSetingsDb() override;

  // Plugin.
  Status DelSettings(const Context& ctx, const std::string& id) override;
  // "get_config": the connection parameters as a JSON object (nlohmann::json)
  // with "Pass" empty; "get_check_block", "check": actions::ActionMap.
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int64_t> GetPType(const Context& ctx) override;
  // The opened parameters; the password row is always empty.
  Result<orvotypes::ParamRows> GetSettings(const Context& ctx, const std::string& id) override;
  Result<std::string> GetVersion(const Context& ctx) override;
  bool Init(const Context& ctx) override;
  bool IsShared(const Context& ctx) override;
  Status SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) override;
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // SettingsDbPlugin.
  // ctx bounds the keep-alive task. Opening an open store closes it first.
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  // Ends the keep-alive task, waits for it and closes the pool.
  Status Close(const Context& ctx) override;
  Status Del(const Context& ctx, const std::string& name) override;
  Status FloatListAppend(const Context& ctx, const std::string& name, double value) override;
  bool FloatListContains(const Context& ctx, const std::string& name, double value) override;
  Status FloatListExclude(const Context& ctx, const std::string& name, double value) override;
  std::shared_ptr<orvotypes::BanList> GetBanList(const Context& ctx) override;
  Result<bool> GetBool(const Context& ctx, const std::string& name) override;
  std::shared_ptr<orvotypes::FailedAuthList> GetFailedAuthList(const Context& ctx) override;
  Result<double> GetFloat(const Context& ctx, const std::string& name) override;
  Result<std::vector<double>> GetFloatList(const Context& ctx, const std::string& name) override;
  Result<int64_t> GetInt(const Context& ctx, const std::string& name) override;
  Result<std::vector<int64_t>> GetIntList(const Context& ctx, const std::string& name) override;
  Result<std::string> GetString(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::string>> GetStringList(const Context& ctx, const std::string& name) override;
  Status IntListAppend(const Context& ctx, const std::string& name, int64_t value) override;
  bool IntListContains(const Context& ctx, const std::string& name, int64_t value) override;
  Status IntListExclude(const Context& ctx, const std::string& name, int64_t value) override;
  Status SetBool(const Context& ctx, const std::string& name, bool value) override;
  Status SetFloat(const Context& ctx, const std::string& name, double value) override;
  Status SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) override;
  Status SetInt(const Context& ctx, const std::string& name, int64_t value) override;
  Status SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) override;
  Status SetString(const Context& ctx, const std::string& name, const std::string& value) override;
  Status SetStringList(const Context& ctx, const std::string& name, const std::vector<std::string>& values) override;
  Status StrListAppend(const Context& ctx, const std::string& name, const std::string& value) override;
  bool StrListContains(const Context& ctx, const std::string& name, const std::string& value) override;
  Status StrListExclude(const Context& ctx, const std::string& name, const std::string& value) override;
  Result<bool> Has(const Context& ctx, const std::string& name) override;

  // The current pool (null before Open and after Close).
  std::shared_ptr<util::pg::Pool> CurrentPool() const;

 private:
  // The connection check before every typed operation, reconnecting when
  // the pool cannot give a connection.
  Status ping(const Context& ctx);
  // The context check, then ping: the frame of every typed operation.
  Result<std::shared_ptr<util::pg::Pool>> frame(const Context& ctx);
  void setConnBad();
  void setConnGood();
  bool waitingReconnectTimeout() const;
  void setPool(std::shared_ptr<util::pg::Pool> p);
  void keepAliveLoop(Context ctx);
  Status setLastSeen(const Context& ctx);
  void stopRun();
  util::pg::PoolConfig poolConfig() const;

  mutable std::mutex stateMu_;  // pool_, cfg_, conn_
  std::shared_ptr<util::pg::Pool> pool_;
  connParams cfg_;
  util::pg::ConnParams conn_;
  std::string nodeId_;

  std::mutex runMu_;  // the keep-alive task
  std::thread keepAlive_;
  CancelFunc stopKeepAlive_;

  std::mutex reconnectMutex_;  // serialises reconnections; guards the two below
  bool badConnection_ = false;
  std::chrono::steady_clock::time_point badConnectionLastTime_{};
  std::chrono::milliseconds reconnectAfter_{5000};
};

// The process's instance as the registry makes it.
std::shared_ptr<pgsqlSetingsDb> New();

}  // namespace orvo::plugins::modules::settingsdb::pgsql
