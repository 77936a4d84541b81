// The JSON-file user database plug-in: one JSON file per source.
#pragma once

#include <string>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::jsonfile {

inline constexpr const char* kName = "jsonFileUserDB";
inline constexpr const char* kDesc = "JSON File User DB";
inline constexpr const char* kVersion = "1.0.1";
inline constexpr int64_t kPType = 1;

// "plugins|1|jsonFileUserDB": the root of every settings key of the plug-in.
const std::string& SdbPluginRoot();

class JsonUserDB : public virtual orvotypes::UserDBPlugin {
 public:
  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  // Runs the action of actions::DoActions() named cmd (exact match) with a copy
  // of args that also holds "sdb_plugin_root"; others: "action not found".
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
  // Loads the source and runs the page of web::Actions() named action under
  // the source's write lock: a pagekit::tk::Result. Others: "action not found".
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // UserDBPlugin
  Result<bool> Auth(const Context& ctx, const std::string& sourceID, const std::string& username,
                    const std::string& password, bool master) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& sourceID,
                                               const std::string& alias) override;
  // Groups, then users (without alternate addresses), then redirects, in document order.
  Result<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context& ctx, const std::string& sourceID) override;
  // The user, else the group, else the redirect with that primary address;
  // none or a blank address: "no user with this email".
  Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetGALObjectInfo(const Context& ctx, const std::string& sourceID,
                                                                     const std::string& email) override;
  Result<std::string> NormalEmail(const Context& ctx, const std::string& sourceID, const std::string& email) override;
  Result<std::string> UserByEmail(const Context& ctx, const std::string& sourceID, const std::string& email) override;
  Result<int64_t> UserQuotaMB(const Context& ctx, const std::string& sourceID, const std::string& email) override;
  // The user's address and the stored digest of his password.
  Result<std::string> PasswordStamp(const Context& ctx, const std::string& sourceID,
                                    const std::string& email) override;
};

}  // namespace orvo::plugins::modules::userdb::jsonfile
