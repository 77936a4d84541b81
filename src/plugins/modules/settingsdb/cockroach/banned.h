// The ban list of the CockroachDB settings store (table `banned`); its
// writes are retried writes.
#pragma once

#include <memory>

#include "qaxlibs/orvotypes/security.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

class banList : public orvotypes::BanList {
 public:
  explicit banList(std::shared_ptr<util::pg::Pool> pool) : pool_(std::move(pool)) {}
  Status BanOrUpdateBanTime(const Context& ctx, const std::string& ip) override;
  // At most once a minute across the nodes (the last run is kept under
  // "security|clean_expired_banned_last_job_time"); skipped at once while
  // another task of this process runs it.
  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override;
  // Newest ban first; a page size of 0 gives every match.
  Result<orvotypes::BannedPage> GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                              int64_t pageSize) override;
  Result<bool> IsBanned(const Context& ctx, const std::string& ip) override;
  Status UnBan(const Context& ctx, const std::string& ip) override;
  // The addresses GetBannedPage shows on that page, or with a page number of
  // 0 or below every match.
  Status UnBanContains(const Context& ctx, const std::string& search, int64_t pageNum, int64_t pageSize) override;

 private:
  Result<util::pg::Pool*> pool();
  std::shared_ptr<util::pg::Pool> pool_;
};

}  // namespace orvo::plugins::modules::settingsdb::cockroach
