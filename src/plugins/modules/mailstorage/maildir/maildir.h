// The maildir mail storage plug-in "maildirStorage" (kind 2): per-domain
// settings, the INBOX opener, quotas, smart host, mailbox count, and the
// Do and Web dispatchers. Every call reads the settings; the only state is the
// mailbox exporter that Init makes for the console's export pages.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qaxlibs/maildirexport/maildirexport.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::maildir {

class MaildirStorage : public virtual orvotypes::MailstoragePlugin {
 public:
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

  // MailstoragePlugin
  Result<int64_t> GetDefaultQuota(const Context& ctx, const std::string& mailDomain) override;
  // lp and mailDomain are used as given (not lower-cased).
  Result<std::shared_ptr<orvotypes::ImapFolder>> GetInbox(const Context& ctx, const std::string& mailDomain,
                                                          const std::string& lp) override;
  Result<uint64_t> GetMboxCount(const Context& ctx, const std::string& mailDomain) override;
  Result<std::shared_ptr<orvotypes::SmartHost>> GetSmartHost(const Context& ctx,
                                                             const std::string& mailDomain) override;
  Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, const std::string& mailDomain) override;

 private:
  std::mutex mu_;
  std::shared_ptr<maildirexport::Exporter> exporter_;  // made by Init; null before
};

}  // namespace orvo::plugins::modules::mailstorage::maildir
