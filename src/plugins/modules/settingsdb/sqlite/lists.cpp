/*
 * Keeps banned addresses and failed login counts in two tables of the settings file. Most
 * operations are one cached statement on a connection leased through Conn; the failed login
 * counter adds a transaction. Both CleanExpired methods go through CleanExpiredOnce, which uses a
 * mutex per list and a last-run time kept in the context's settings store, so that store must be
 * present for expiry to work.
 */
#include "plugins/modules/settingsdb/sqlite/lists.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"

namespace orvo::plugins::modules::settingsdb::sqlite {

namespace sq = orvo::util::sqlite;

namespace {

// One expiry run of each list kind at a time in the process.
std::mutex clean_banned_mx;
// Separate from the ban list's mutex, so that one list's cleaning does not make the other's be
// skipped.
std::mutex clean_fa_mx;

// Settings keys holding Unix seconds; they are read and written through the context's settings
// store, not through the lists' own db_.
constexpr const char* kBannedLastRun = "security|clean_expired_banned_last_job_time";
constexpr const char* kFailedAuthLastRun = "security|clean_expired_failed_auth_last_job_time";

// Runs one statement with the arguments bound in order.
template <typename... A>
Status Exec(const std::shared_ptr<StoreDb>& db, const Context& ctx, const char* sql, const A&... args) {
  auto lease = ORVO_TRY(Conn(db, ctx));
  sq::Stmt* s = ORVO_TRY(lease->Cached(sql));
  // The statement is cached on the connection and outlives this call, so the guard has to leave it
  // reset for its next user.
  sq::ResetGuard g(*s);
  s->BindAll(args...);
  ORVO_TRY(s->Run());
  return Ok();
}

// The pattern of a search: its own '%' and '_' keep their meaning.
std::string Like(const std::string& search) { return "%" + search + "%"; }

// The shared expiry frame: skip while another task runs it, run at most
// once a minute by the last-run key, record the run whatever the delete gave.
Status CleanExpiredOnce(std::mutex& mx, const char* key, const std::shared_ptr<StoreDb>& db, const Context& ctx,
                        const char* del, int64_t ttl) {
  // Does not wait: a second caller returns Ok at once, since the run in progress does the same
  // work.
  std::unique_lock lk(mx, std::try_to_lock);
  if (!lk.owns_lock()) return Ok();
  auto cv = ctx_funcs::FindCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database in the context");
  const int64_t last = ORVO_TRY(cv->Settings->GetInt(ctx, key));
  // With a last run at 1000, a call at 1059 is skipped and one at 1060 goes on. A store that gives
  // 0 for a missing key, as the SQLite one does, makes the first run due.
  if (int64_t(std::time(nullptr)) - last < 60) return Ok();
  // A ttl of 3600 becomes the datetime modifier "-3600 seconds". The status is kept, not returned
  // yet, so the run time is recorded after a failed delete too and the next try waits its minute.
  Status st = Exec(db, ctx, del, fmt::format("-{} seconds", ttl));
  if (auto w = cv->Settings->SetInt(ctx, key, int64_t(std::time(nullptr))); !w) DebugErr(ctx, commerr::Trace(w.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace

// The insert gives only the ip, so the other columns take their schema defaults; a repeated ban
// keeps the single row and just renews its time.
Status BanList::BanOrUpdateBanTime(const Context& ctx, const std::string& ip) {
  ORVO_TRY(Exec(db_, ctx,
                "insert into banned(ip) values(?) on conflict(ip) do update set banned_at = current_timestamp", ip));
  return Ok();
}

Status BanList::UnBan(const Context& ctx, const std::string& ip) {
  ORVO_TRY(Exec(db_, ctx, "delete from banned where ip = ?", ip));
  return Ok();
}

// With a positive pageNum only that page of the matches is removed, cut in the same order as
// GetBannedPage shows it: page 3 of 20 skips 40 rows. With 0 or less all matches go, and an empty
// substring matches any ip.
Status BanList::UnBanContains(const Context& ctx, const std::string& substring, int64_t pageNum, int64_t pageSize) {
  if (pageNum > 0) {
    ORVO_TRY(Exec(db_, ctx,
                  "delete from banned where ip in "
                  "(select ip from banned where ip like ? order by banned_at desc limit ? offset ?)",
                  Like(substring), pageSize, pageSize * (pageNum - 1)));
  } else {
    ORVO_TRY(Exec(db_, ctx, "delete from banned where ip like ?", Like(substring)));
  }
  return Ok();
}

Status BanList::CleanExpired(const Context& ctx, int64_t ttlSeconds) {
  ORVO_TRY(CleanExpiredOnce(clean_banned_mx, kBannedLastRun, db_, ctx,
                            "delete from banned where banned_at < datetime(current_timestamp, ?)", ttlSeconds));
  return Ok();
}

Result<bool> BanList::IsBanned(const Context& ctx, const std::string& ip) {
  auto lease = ORVO_TRY(Conn(db_, ctx));
  sq::Stmt* s = ORVO_TRY(lease->Cached("select count() from banned where ip = ?"));
  sq::ResetGuard g(*s);
  s->Bind(1, ip);
  if (!ORVO_TRY(s->Step())) return false;
  return s->Int(0) > 0;
}

Result<orvotypes::BannedPage> BanList::GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                                     int64_t pageSize) {
  // Pages count from 1, and 0 gives the first page as well: page 3 of 20 starts at 40, page 0 at
  // 0. A negative page gives a negative offset, which SQLite takes as 0.
  const int64_t offset = pageNum > 0 ? pageSize * (pageNum - 1) : pageSize * pageNum;
  auto lease = ORVO_TRY(Conn(db_, ctx));
  orvotypes::BannedPage page;
  {
    // The text and the number of bound arguments depend on the search, so the same test has to
    // choose both here and below.
    sq::Stmt* s = ORVO_TRY(lease->Cached(
        search.empty() ? "select ip from banned order by banned_at desc limit ? offset ?"
                       : "select ip from banned where ip like ? order by banned_at desc limit ? offset ?"));
    sq::ResetGuard g(*s);
    if (search.empty()) {
      s->BindAll(pageSize, offset);
    } else {
      s->BindAll(Like(search), pageSize, offset);
    }
    while (ORVO_TRY(s->Step())) page.ips.push_back(s->Text(0));
  }
  {
    // Counts all matches regardless of the page, so the caller can work out the number of pages.
    sq::Stmt* s = ORVO_TRY(lease->Cached(search.empty() ? "select count() from banned"
                                                        : "select count() from banned where ip like ?"));
    sq::ResetGuard g(*s);
    if (!search.empty()) s->Bind(1, Like(search));
    if (ORVO_TRY(s->Step())) page.total = s->Int(0);
  }
  return page;
}

Status FailedAuthList::CleanExpired(const Context& ctx, int64_t ttlSeconds) {
  ORVO_TRY(CleanExpiredOnce(clean_fa_mx, kFailedAuthLastRun, db_, ctx,
                            "delete from failed_auth where last_attempt_at < datetime(current_timestamp, ?)",
                            ttlSeconds));
  return Ok();
}

Result<int64_t> FailedAuthList::IncreaseCount(const Context& ctx, const std::string& ip) {
  auto lease = ORVO_TRY(Conn(db_, ctx));
  auto tx = ORVO_TRY(sq::Tx::Begin(lease.db()));
  int64_t attempts = 0;
  {
    // Insert and increment are one statement, so no separate read of the old count is needed;
    // `returning` hands back the new one.
    sq::Stmt* s = ORVO_TRY(lease->Cached(
        "insert into failed_auth(ip) values(?) on conflict(ip) do update "
        "set attempts = attempts + 1, last_attempt_at = current_timestamp returning attempts"));
    sq::ResetGuard g(*s);
    s->Bind(1, ip);
    if (!ORVO_TRY(s->Step())) return commerr::Fail("failed_auth upsert returned no row");
    attempts = s->Int(0);
    // The count is taken from the row before Run completes the statement, and the block ends
    // before Commit so that no open statement is left in the transaction.
    ORVO_TRY(s->Run());
  }
  ORVO_TRY(tx.Commit());
  return attempts;
}

// Forgets the address together with its count; an unknown address is a success.
Status FailedAuthList::Remove(const Context& ctx, const std::string& ip) {
  ORVO_TRY(Exec(db_, ctx, "delete from failed_auth where ip = ?", ip));
  return Ok();
}

}  // namespace orvo::plugins::modules::settingsdb::sqlite
