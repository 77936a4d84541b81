// The LDAP user database plug-in: users, groups and aliases of directory
// sources, every answer through the caches of its Holder.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/modules/userdb/ldap/cache/cache.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::ldap {

inline constexpr const char* kName = "ldapUserDB";
inline constexpr const char* kDesc = "LDAP User DB";
inline constexpr const char* kVersion = "vx-1.3.0";
inline constexpr int64_t kPType = 1;

// "plugins|1|ldapUserDB": the root of every settings key of the plug-in.
const std::string& SdbPluginRoot();

// The cache lifetimes of a source: CacheTTL seconds (10 at least; 10 when
// unreadable) and GALCacheTTL minutes as seconds (<= 0: 1440 minutes;
// unreadable: 86400 s). An unreadable setting writes a debug line.
std::chrono::seconds getCacheTTL(const Context& ctx, const std::string& sourceID);
std::chrono::seconds getGALCacheTTL(const Context& ctx, const std::string& sourceID);

class ldapUserDB : public virtual orvotypes::UserDBPlugin {
 public:
  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  // Runs the action of actions::DoActions() named cmd (exact match) with a
  // copy of args that also holds "sdb_plugin_root", "cache_ttl" and "cache".
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int64_t> GetPType(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetSettings(const Context& ctx, const std::string& id) override;
  Result<std::string> GetVersion(const Context& ctx) override;
  // Sets the directory limits and starts with empty caches.
  bool Init(const Context& ctx) override;
  bool IsShared(const Context& ctx) override;
  Status SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) override;
  // "not implemented": the plug-in has no pages of its own.
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // UserDBPlugin. Each looks in its cache, else asks the directory on a
  // connection of its own and caches a successful answer for the source's
  // cache time; errors (the directory down among them) are never cached.
  Result<bool> Auth(const Context& ctx, const std::string& sourceID, const std::string& username,
                    const std::string& password, bool master) override;
  Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& sourceID,
                                               const std::string& alias) override;
  Result<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context& ctx, const std::string& sourceID) override;
  // Null without an error when nothing has the address (an empty address
  // included, which is never looked up).
  Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetGALObjectInfo(const Context& ctx, const std::string& sourceID,
                                                                     const std::string& email) override;
  Result<std::string> NormalEmail(const Context& ctx, const std::string& sourceID, const std::string& email) override;
  Result<std::string> UserByEmail(const Context& ctx, const std::string& sourceID, const std::string& email) override;
  Result<int64_t> UserQuotaMB(const Context& ctx, const std::string& sourceID, const std::string& email) override;

  // The caches of this run (made by Init; never null after it).
  std::shared_ptr<cache::Holder> Caches() const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<cache::Holder> cache_;
};

}  // namespace orvo::plugins::modules::userdb::ldap
