// The SMTP queue store on one local SQLite metadata database and one spool
// file per queue item. One connection serves every operation, one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qaxlibs/orvotypes/plugin.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {

inline constexpr std::string_view kName = "sqliteFilesSmtpQueue";
// "plugins|3|sqliteFilesSmtpQueue"
std::string SettingsRoot();

class SqliteFilesQueue : public virtual orvotypes::SmtpQueuePlugin {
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

  // SmtpQueuePlugin
  Status Close(const Context& ctx) override;
  Status DeleteQueueItem(const Context& ctx, const std::string& qId) override;
  Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetNewMsgReaderWriter(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetQueueItemReaderWriter(const Context& ctx,
                                                                                  const std::string& qId) override;
  Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> GetQueueItems(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetTempReaderWriter(const Context& ctx) override;
  Result<bool> IsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) override;
  Status MarkAsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) override;
  Status Open(const Context& ctx) override;
  Status UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount,
                          int64_t lastTryTime) override;

 private:
  // Requires mu_ held.
  Result<util::sqlite::Db*> Handle();
  Status VacuumCheck(util::sqlite::Db& db);
  Status ExpireSeen(util::sqlite::Db& db);
  // The spool file name of an item; empty when the item has no row.
  Result<std::string> SpoolName(util::sqlite::Db& db, const std::string& qId);
  Status SweepSpool(util::sqlite::Db& db, const std::string& dir);
  Result<std::any> AddMessageForRcpt(const Context& ctx, const orvotypes::DoArgs& args);
  Result<std::any> ModeratedMsg(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args);

  std::mutex mu_;
  std::optional<util::sqlite::Db> db_;
};

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
