// The ban list of the PostgreSQL settings store (table `banned`).
#pragma once

#include <functional>
#include <memory>

#include "qaxlibs/orvotypes/security.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

class banList : public orvotypes::BanList {
 public:
  explicit banList(std::shared_ptr<util::pg::Pool> pool) : pool_(std::move(pool)) {}
  Status BanOrUpdateBanTime(const Context& ctx, const std::string& ip) override;
  // At most once a minute across the nodes (the last run is kept under
  // "security|clean_expired_banned_last_job_time"); skipped at once while
  // another task of this process runs it.
  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override;
  Result<orvotypes::BannedPage> GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                              int64_t pageSize) override;
  Result<bool> IsBanned(const Context& ctx, const std::string& ip) override;
  Status UnBan(const Context& ctx, const std::string& ip) override;
  Status UnBanContains(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize) override;

 private:
  Result<util::pg::Pool*> pool();
  std::shared_ptr<util::pg::Pool> pool_;
};

// The expiry of the lists (also the CockroachDB store's): runs `del` unless
// it ran less than 60 s ago by the time stored under `key` in the context's
// settings store; that time moves to now whatever `del` gave.
Status cleanExpiredOnceAMinute(const Context& ctx, const std::string& key, const std::function<Status()>& del);

}  // namespace orvo::plugins::modules::settingsdb::pgsql
