// The SQL mail storage plug-ins (kind 2): all mailboxes of a mail domain in
// one database, each in its own table set. The object holds the registry of
// per-domain pools (replaced by every Init) and hands it to every folder and
// action. PgStorage is the PostgreSQL one, "pgStorage", with its settings
// under "plugins|2|pgStorage"; another server's storage is a SqlStorage of
// its own flavour.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"
#include "qaxlibs/maildirexport/maildirexport.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {

// What tells one SQL storage from another.
struct Flavour {
  std::string name, desc, version;
  std::string root;  // the settings root, "plugins|2|<name>"
  // A new, empty pool registry over the root.
  std::function<std::shared_ptr<ifaces::Dialect>()> makePools;
  // The defaults of a new domain (its settings form).
  std::function<structs::StorageParams()> emptyParams;
};

class SqlStorage : public virtual orvotypes::MailstoragePlugin {
 public:
  explicit SqlStorage(Flavour flavour);

  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  // Names outside the action table answer ErrDoActionNotFound, untraced.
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
  // The console page action of the mail domain id (web/web.h); an unknown
  // page name answers ErrDoActionNotFound.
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

  // The pool registry of the last Init (made on first use before any Init).
  std::shared_ptr<ifaces::Dialect> Pools();

 private:
  const Flavour flavour_;
  std::mutex mu_;
  std::shared_ptr<ifaces::Dialect> pools_;
  std::shared_ptr<maildirexport::Exporter> exporter_;  // made by Init; null before
};

class PgStorage final : public SqlStorage {
 public:
  PgStorage();
};

std::shared_ptr<orvotypes::MailstoragePlugin> New();

}  // namespace orvo::plugins::modules::mailstorage::pgsql2
