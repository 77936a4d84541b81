// The PostgreSQL SMTP queue store "pgsqlSmtpQueue" (plug-in kind 3): its
// settings, the connection pool with a connection check that reconnects at
// most once every 5 seconds after a failed attempt, and the schema
// migrations at open and after every reconnection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/modules/smtpqueue/pages/pages.h"
#include "plugins/modules/smtpqueue/pgsql/items.h"
#include "plugins/modules/smtpqueue/pgsql/structs/structs.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql {

inline constexpr const char* kName = "pgsqlSmtpQueue";
// "plugins|3|pgsqlSmtpQueue"
const std::string& SdbPluginRoot();

class pgsqlQ : public virtual orvotypes::SmtpQueuePlugin {
 public:
  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  // Adds "sdb_plugin_root" to a copy of args and runs the action of that name.
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int64_t> GetPType(const Context& ctx) override;
  // The stored values; the password row is always empty.
  Result<orvotypes::ParamRows> GetSettings(const Context& ctx, const std::string& id) override;
  Result<std::string> GetVersion(const Context& ctx) override;
  bool Init(const Context& ctx) override;
  bool IsShared(const Context& ctx) override;
  // An empty password keeps the stored one.
  Status SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) override;
  // The shared queue pages (pages::Web) after the connection check.
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // SmtpQueuePlugin. Every method that reaches the database runs the
  // connection check first and answers its error. The item operations are
  // those of items.h: GetQueueItems reads SMTPRetryStrategy and
  // MaxQueueItems (0 or never stored: 20) from the settings database anew on
  // every call; UpdateQueueRetry stores NodeId() into the item.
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
  // Both in one transaction: the record never stays without the deletion.
  Status MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                             const std::string& qId) override;
  // Reads the settings, makes the pool and migrates the schema; a failed
  // migration leaves the new pool in place.
  Status Open(const Context& ctx) override;
  Status UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount,
                          int64_t lastTryTime) override;

  // The connection check: the pool when it can give a connection. Otherwise,
  // unless the context ended or the connection attempt timed out, one
  // reconnection under a lock: a new pool, swapped in only after it answered
  // a ping and was migrated (a failed one is closed and the current pool
  // stays); within 5 s after a failed one it fails at once. Connection
  // failures come back wrapping ErrUnavailable. Tasks that hold the previous
  // pool finish their work on it; it closes with its last holder.
  Result<std::shared_ptr<util::pg::Pool>> Guard(const Context& ctx);
  // The current pool (null before the first Open).
  std::shared_ptr<util::pg::Pool> CurrentPool() const;
  // This server's node id, as Init took it.
  std::string NodeId() const;

 protected:
  // What a store on another PostgreSQL-speaking server changes.
  virtual const std::string& root() const;  // the settings root
  virtual util::pg::ConnParams keywords(const structs::ConnParams& p) const;
  // A connection check failure that is a network time-out (no reconnection).
  virtual bool isNetTimeout(const Error& err) const;
  // Brings the schema of the pool's database up to date.
  virtual Status migrateSchema(const Context& ctx, const util::pg::Pool& pool) const;
  // Runs one write unit (see actions::Store::write).
  virtual Status runWrite(const Context& ctx, util::pg::Pool& pool,
                          const std::function<Status(util::pg::Tx&)>& fn) const;
  // runWrite as the item operations and the console back ends take it.
  items::WriteFn writer() const;
  // The console back ends of this store on pool.
  virtual std::unique_ptr<pages::Backend> consoleBackend(std::shared_ptr<util::pg::Pool> pool) const;

 private:
  bool waitingReconnectTimeout() const;
  void setPool(std::shared_ptr<util::pg::Pool> p);

  mutable std::mutex stateMu_;  // pool_, conn_, poolCfg_, nodeId_
  std::shared_ptr<util::pg::Pool> pool_;
  util::pg::ConnParams conn_;  // as the last Open made them; reconnections reuse them
  util::pg::PoolConfig poolCfg_;
  bool opened_ = false;
  std::string nodeId_;

  std::mutex reconnectMutex_;  // serialises pool creation; guards the three below
  bool badConnection_ = false;
  std::chrono::steady_clock::time_point badConnectionLastTime_{};
  std::chrono::milliseconds reconnectAfter_{5000};
};

std::shared_ptr<pgsqlQ> New();

}  // namespace orvo::plugins::modules::smtpqueue::pgsql
