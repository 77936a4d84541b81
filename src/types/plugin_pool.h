// The plug-in registry of one run: one map per kind, filled before the run's
// services start and only read afterwards (no lock).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::types {

class PluginPool : public orvotypes::PluginEngine {
 public:
  Result<std::shared_ptr<orvotypes::Plugin>> Get(const Context& ctx, const std::string& name,
                                                 int64_t pType) override;
  Result<std::vector<std::shared_ptr<orvotypes::Plugin>>> GetAll(const Context& ctx, int64_t pType) override;
  Result<std::vector<std::pair<std::string, std::string>>> GetPluginNamesDesc(const Context& ctx,
                                                                               int64_t pType) override;
  void Init(const Context& ctx) override;
  int64_t MailstoragePluginCount(const Context& ctx) override;
  int64_t MiscPluginCount(const Context& ctx) override;
  // The plug-in must implement its kind's interface; anything else is a
  // programming fault and aborts (std::logic_error).
  Status Set(const Context& ctx, const std::string& name, int64_t pType,
             std::shared_ptr<orvotypes::Plugin> plugin) override;
  int64_t SettingsDbPluginCount(const Context& ctx) override;
  int64_t SmtpQueuePluginCount(const Context& ctx) override;
  void Unset(const std::string& name, int64_t pType) override;
  int64_t UserDBPluginCount(const Context& ctx) override;

 private:
  using Map = std::map<std::string, std::shared_ptr<orvotypes::Plugin>>;
  Map* kind(int64_t pType);
  Map UserDB, Mailstorage, SmtpQueue, SettingsDB, Misc;
};

}  // namespace orvo::types
