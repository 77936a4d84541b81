// The CockroachDB SMTP queue store "cockroachSmtpQueue" (plug-in kind 3): the
// PostgreSQL store's object, settings, actions and connection check, with its
// own identity and settings root, schema files, time-out test, statements
// built at run time, and every write run through ExecWithRetry.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/smtpqueue/pgsql/pgsql.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {

inline constexpr const char* kName = "cockroachSmtpQueue";
// "plugins|3|cockroachSmtpQueue"
const std::string& SdbPluginRoot();

class cockroachQ : public pgsql::pgsqlQ {
 public:
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;

  // The item operations (items.h), each after the connection check.
  Status DeleteQueueItem(const Context& ctx, const std::string& qId) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetQueueItemReaderWriter(const Context& ctx,
                                                                                   const std::string& qId) override;
  Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> GetQueueItems(const Context& ctx) override;
  Result<bool> IsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) override;
  Status MarkAsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) override;
  // The record and the deletion in one unit, after the expiry.
  Status MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                             const std::string& qId) override;
  Status UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount, int64_t lastTryTime) override;

 protected:
  const std::string& root() const override;
  bool isNetTimeout(const Error& err) const override;
  Status migrateSchema(const Context& ctx, const util::pg::Pool& pool) const override;
  std::unique_ptr<pages::Backend> consoleBackend(std::shared_ptr<util::pg::Pool> pool) const override;
  // ExecWithRetry: the shared actions' writes are retried too.
  Status runWrite(const Context& ctx, util::pg::Pool& pool,
                  const std::function<Status(util::pg::Tx&)>& fn) const override;
};

std::shared_ptr<cockroachQ> New();

}  // namespace orvo::plugins::modules::smtpqueue::cockroach
