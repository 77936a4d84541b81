// The plug-in object shared by the settings stores that speak the PostgreSQL
// protocol (PostgreSQL, CockroachDB): Open with its parameter checks, the
// connection check with reconnection and back-off, the node keep-alive,
// Close, the form, Do, and the frame of every typed operation. A member
// supplies its identity, its schema migration and the value functions that
// run its SQL.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Pool;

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

// The SQL behind the typed operations, on the pool the frame hands over.
struct ValueFuncs {
  Status (*setStringValues)(const Context&, Pool&, const std::string&, const std::vector<std::string>&);
  Status (*setIntValues)(const Context&, Pool&, const std::string&, const std::vector<int64_t>&);
  Status (*setFloatValues)(const Context&, Pool&, const std::string&, const std::vector<double>&);
  Status (*setBoolValue)(const Context&, Pool&, const std::string&, bool);
  Result<std::vector<std::string>> (*getStringValues)(const Context&, Pool&, const std::string&);
  Result<std::vector<int64_t>> (*getIntValues)(const Context&, Pool&, const std::string&);
  Result<std::vector<double>> (*getFloatValues)(const Context&, Pool&, const std::string&);
  Result<bool> (*getBoolValues)(const Context&, Pool&, const std::string&);
  Status (*appendStringValue)(const Context&, Pool&, const std::string&, const std::string&);
  Status (*appendIntValue)(const Context&, Pool&, const std::string&, int64_t);
  Status (*appendFloatValue)(const Context&, Pool&, const std::string&, double);
  Status (*excludeStringValue)(const Context&, Pool&, const std::string&, const std::string&);
  Status (*excludeIntValue)(const Context&, Pool&, const std::string&, int64_t);
  Status (*excludeFloatValue)(const Context&, Pool&, const std::string&, double);
  bool (*stringListContains)(const Context&, Pool&, const std::string&, const std::string&);
  bool (*intListContains)(const Context&, Pool&, const std::string&, int64_t);
  bool (*floatListContains)(const Context&, Pool&, const std::string&, double);
  Status (*del)(const Context&, Pool&, const std::string&);
  Result<bool> (*hasValue)(const Context&, Pool&, const std::string&);
  std::shared_ptr<orvotypes::BanList> (*banList)(std::shared_ptr<Pool>);
  std::shared_ptr<orvotypes::FailedAuthList> (*failedAuthList)(std::shared_ptr<Pool>);
};

// What tells one member from another.
struct Member {
  const char* name;
  const char* desc;
  const char* version;
  int64_t defaultPort;
  // Brings the schema of the pool's database up to date.
  Status (*migrate)(const Context&, const Pool&);
  const ValueFuncs* values;
};

class StoreCore : public virtual orvotypes::SettingsDbPlugin {
 public:
  explicit StoreCore(const Member& m) : m_(m) {}
  ~StoreCore() override;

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

  // The current pool (null before Open and after Close). A reconnection
  // swaps in a new pool only once it answered and was migrated; the old one
  // is not closed: it closes when its last holder lets it go.
  std::shared_ptr<Pool> CurrentPool() const;

 private:
  // The connection check before every typed operation, reconnecting when
  // the pool cannot give a connection.
  Status ping(const Context& ctx);
  // The context check, then ping: the frame of every typed operation.
  Result<std::shared_ptr<Pool>> frame(const Context& ctx);
  void setConnBad();
  void setConnGood();
  bool waitingReconnectTimeout() const;
  void setPool(std::shared_ptr<Pool> p);
  void keepAliveLoop(Context ctx);
  Status setLastSeen(const Context& ctx);
  void stopRun();
  util::pg::PoolConfig poolConfig() const;

  const Member& m_;
  const ValueFuncs& v() const { return *m_.values; }

  mutable std::mutex stateMu_;  // pool_, cfg_, conn_
  std::shared_ptr<Pool> pool_;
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

// Whether err, or an error it wraps, is a network time-out.
bool IsNetTimeout(const Error& err);

}  // namespace orvo::plugins::modules::settingsdb::pgsql
