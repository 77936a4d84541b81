// The failed-login counters of the CockroachDB settings store (table
// `failed_auth`); its writes are retried writes.
#pragma once

#include <memory>

#include "qaxlibs/orvotypes/security.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

class failedAuthList : public orvotypes::FailedAuthList {
 public:
  explicit failedAuthList(std::shared_ptr<util::pg::Pool> pool) : pool_(std::move(pool)) {}
  // As banList::CleanExpired, with "security|clean_expired_failed_auth_last_job_time".
  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override;
  // The count of the run that committed.
  Result<int64_t> IncreaseCount(const Context& ctx, const std::string& ip) override;
  Status Remove(const Context& ctx, const std::string& ip) override;

 private:
  Result<util::pg::Pool*> pool();
  std::shared_ptr<util::pg::Pool> pool_;
};

}  // namespace orvo::plugins::modules::settingsdb::cockroach
