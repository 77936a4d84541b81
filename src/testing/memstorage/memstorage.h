// An in-memory mail-storage plug-in for tests of the code above the storage:
// Do dispatches to handlers that a test registers per action name, every call
// is recorded with its arguments, settings are kept per id in a map, and the
// typed methods answer values (or errors) the test sets.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::testing::memstorage {

// One recorded call.
struct Call {
  std::string method;             // interface method: "Do", "GetInbox", "SetSettings", "Web", ...
  std::string id;                 // the mail domain or settings id ("" for methods without one)
  std::string action;             // Do: the action; Web: the page action; GetInbox: the local part
  orvotypes::DoArgs args;         // Do: a copy of the arguments as passed
  orvotypes::FormParams options;  // SetSettings: the options; Web: the form parameters
};

// Answers one Do action; args is the map the caller passed.
using Handler = std::function<Result<std::any>(const Context& ctx, const orvotypes::DoArgs& args)>;
using WebHandler = std::function<Result<std::any>(const Context& ctx, const std::string& id, const std::string& action,
                                                  const orvotypes::FormParams& params)>;

// Reads a Do argument of type T; std::nullopt when absent or of another type.
template <typename T>
std::optional<T> Arg(const orvotypes::DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (auto* v = std::any_cast<T>(&it->second)) return *v;
  return std::nullopt;
}

class MemStorage : public virtual orvotypes::MailstoragePlugin {
 public:
  explicit MemStorage(std::string name = "memStorage", std::string desc = "");

  // Do dispatch. An action without a handler answers ErrDoActionNotFound() untraced.
  void On(const std::string& action, Handler h);
  // Shortcuts: always answer value / always fail with err.
  void Answer(const std::string& action, std::any value);
  void FailAction(const std::string& action, Error err);
  void Off(const std::string& action);

  // Makes every call of the interface method (e.g. "SetSettings", "GetInbox",
  // "GetDesc") fail with err; an empty err clears it.
  void FailMethod(const std::string& method, Error err);

  // Typed answers (defaults: 0, null, false, empty).
  void SetDefaultQuota(int64_t mb);
  void SetTrashAdditionalQuota(int64_t mb);
  void SetMboxCount(uint64_t n);
  void SetSmartHost(std::shared_ptr<orvotypes::SmartHost> sh);
  void SetInbox(std::shared_ptr<orvotypes::ImapFolder> f);
  void SetEmptySettings(orvotypes::ParamRows rows);
  void SetWebExists(bool v);
  void SetWeb(WebHandler h);

  // The recorded calls, oldest first; those of one method; those of one Do action.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(const std::string& method) const;
  std::vector<Call> DoCalls(const std::string& action) const;
  void ClearCalls();

  // Settings kept per id (SetSettings replaces, DelSettings removes).
  std::map<std::string, orvotypes::FormParams> AllSettings() const;
  std::optional<orvotypes::FormParams> SettingsOf(const std::string& id) const;
  void PutSettings(const std::string& id, orvotypes::FormParams options);

  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int64_t> GetPType(const Context& ctx) override;
  // The stored options as rows [1, key, key, value], sorted by key; an unknown id gives no rows.
  Result<orvotypes::ParamRows> GetSettings(const Context& ctx, const std::string& id) override;
  Result<std::string> GetVersion(const Context& ctx) override;
  bool Init(const Context& ctx) override;
  bool IsShared(const Context& ctx) override;
  Status SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) override;
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // MailstoragePlugin
  Result<int64_t> GetDefaultQuota(const Context& ctx, const std::string& mailDomain) override;
  Result<std::shared_ptr<orvotypes::ImapFolder>> GetInbox(const Context& ctx, const std::string& mailDomain,
                                                          const std::string& lp) override;
  Result<uint64_t> GetMboxCount(const Context& ctx, const std::string& mailDomain) override;
  Result<std::shared_ptr<orvotypes::SmartHost>> GetSmartHost(const Context& ctx,
                                                             const std::string& mailDomain) override;
  Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, const std::string& mailDomain) override;

 private:
  // Records the call; returns the method's injected error, if any.
  Error record(std::string method, std::string id = {}, std::string action = {}, orvotypes::DoArgs args = {},
               orvotypes::FormParams options = {});

  mutable std::mutex mu_;
  std::string name_, desc_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Error> methodErrs_;
  std::vector<Call> calls_;
  std::map<std::string, orvotypes::FormParams> settings_;
  int64_t defaultQuota_ = 0, trashQuota_ = 0;
  uint64_t mboxCount_ = 0;
  std::shared_ptr<orvotypes::SmartHost> smartHost_;
  std::shared_ptr<orvotypes::ImapFolder> inbox_;
  orvotypes::ParamRows emptySettings_;
  bool webExists_ = false;
  WebHandler web_;
};

}  // namespace orvo::testing::memstorage
