// An in-memory settings database for unit tests of the code above the store:
// typed values and lists, an ordered log of the operations, and injected
// failures so that tests can show what a partial write leaves behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::testing::memsettings {

// The error that injected failures return unless a test gives its own.
const Error& ErrInjected();

using Value = std::variant<bool, int64_t, double, std::string, std::vector<int64_t>, std::vector<double>,
                           std::vector<std::string>>;

// One store call as the log records it.
struct Op {
  std::string op;     // the interface method, e.g. "SetString", "StrListAppend", "Del", "Has"
  std::string key;
  std::string value;  // the written value as text ("a,b" for lists); empty for reads
  bool write = false;
  bool failed = false;  // answered with an injected failure
  // A read's orvotypes::SettingsReadScope (FindSettingsReadScope of its
  // context), null without one; left out of the comparison.
  const void* scope = nullptr;
  bool operator==(const Op& o) const {
    return op == o.op && key == o.key && value == o.value && write == o.write && failed == o.failed;
  }
};

class MemSettings : public virtual orvotypes::SettingsDbPlugin {
 public:
  MemSettings();

  // Failure injection. Reads are Get*, Has and the list contains calls
  // (which then answer false); writes are Set*, list append/exclude and Del.
  void FailWrite(const std::string& key, Error err = {});  // every write to key
  void FailRead(const std::string& key, Error err = {});   // every read of key
  void FailNthWrite(int n, Error err = {});  // the n-th write from now (1 = the next), once
  void ClearFailures();

  // The log, oldest first; the keys of the writes that succeeded, in order.
  std::vector<Op> Ops() const;
  std::vector<std::string> WrittenKeys() const;
  void ClearOps();

  // The keys that Has reports, sorted, and the raw value of one (null when never set or deleted).
  std::vector<std::string> Keys() const;
  std::shared_ptr<const Value> Peek(const std::string& key) const;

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
  Status Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  Status SetBool(const Context& ctx, const std::string& name, bool value) override;
  Status SetFloat(const Context& ctx, const std::string& name, double value) override;
  Status SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) override;
  Status SetInt(const Context& ctx, const std::string& name, int64_t value) override;
  Status SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) override;
  Status SetString(const Context& ctx, const std::string& name, const std::string& value) override;
  Status SetStringList(const Context& ctx, const std::string& name,
                       const std::vector<std::string>& values) override;
  Status StrListAppend(const Context& ctx, const std::string& name, const std::string& value) override;
  bool StrListContains(const Context& ctx, const std::string& name, const std::string& value) override;
  Status StrListExclude(const Context& ctx, const std::string& name, const std::string& value) override;
  // A key holding an empty list counts as absent, as in a store that keeps one row per element.
  Result<bool> Has(const Context& ctx, const std::string& name) override;

 private:
  template <typename T>
  Result<T> Read(const char* op, const std::string& name, const void* scope = nullptr);
  template <typename T>
  Status Write(const char* op, const std::string& name, T value, std::string shown);
  template <typename T>
  Status ListAppend(const char* op, const std::string& name, T value, std::string shown);
  template <typename T>
  Status ListExclude(const char* op, const std::string& name, T value, std::string shown);
  template <typename T>
  bool ListContains(const char* op, const std::string& name, const T& value);
  // Logs the call and answers the injected failure, if any; mu_ held.
  Error Check(const char* op, const std::string& name, bool write, std::string shown, const void* scope = nullptr);

  mutable std::mutex mu_;
  std::map<std::string, Value> values_;
  std::vector<Op> ops_;
  std::map<std::string, Error> failWrite_;
  std::map<std::string, Error> failRead_;
  int failNth_ = 0;  // writes left until the injected one; 0: none
  Error failNthErr_;
  std::shared_ptr<orvotypes::BanList> bans_;
  std::shared_ptr<orvotypes::FailedAuthList> failed_;
};

}  // namespace orvo::testing::memsettings
