// The ban list and the failed-login list of the SQLite settings store,
// kept in the tables `banned` and `failed_auth` of the settings file.
#pragma once

#include <memory>

#include "qaxlibs/orvotypes/security.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"

namespace orvo::plugins::modules::settingsdb::sqlite {

// Both hold the store's database as it was when they were made; after the
// store's Close every operation fails with "pool is empty".
class BanList : public orvotypes::BanList {
 public:
  explicit BanList(std::shared_ptr<StoreDb> db) : db_(std::move(db)) {}
  Status BanOrUpdateBanTime(const Context& ctx, const std::string& ip) override;
  // At most once a minute per database (key
  // "security|clean_expired_banned_last_job_time" of the context's
  // settings store); returns at once while another task of the process runs it.
  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override;
  Result<orvotypes::BannedPage> GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                              int64_t pageSize) override;
  Result<bool> IsBanned(const Context& ctx, const std::string& ip) override;
  Status UnBan(const Context& ctx, const std::string& ip) override;
  Status UnBanContains(const Context& ctx, const std::string& substring, int64_t pageNum,
                       int64_t pageSize) override;

 private:
  std::shared_ptr<StoreDb> db_;
};

class FailedAuthList : public orvotypes::FailedAuthList {
 public:
  explicit FailedAuthList(std::shared_ptr<StoreDb> db) : db_(std::move(db)) {}
  // As BanList::CleanExpired, with "security|clean_expired_failed_auth_last_job_time".
  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override;
  Result<int64_t> IncreaseCount(const Context& ctx, const std::string& ip) override;
  Status Remove(const Context& ctx, const std::string& ip) override;

 private:
  std::shared_ptr<StoreDb> db_;
};

}  // namespace orvo::plugins::modules::settingsdb::sqlite
