/*
 * Keeps a grey list and a white list of sender pairs in the settings database, with one timestamp
 * key per entry. NewGreylist first runs the clean-up if it is due, and the methods then test, add,
 * refresh or move entries. The must-style store calls abort on failure; Run and Contains catch
 * that at the public boundary and turn it into an error status or false. Timestamps are written
 * before list entries, since a clean-up may run at the same time on another node.
 */
#include "greylist/greylist.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::greylist {

namespace of = orvofuncs;

namespace {

// Guards clock_fn, which tests replace while other threads may read the time.
std::mutex clock_mu;
std::function<int64_t()> clock_fn;

int64_t Now() {
  // The lock is held while clock_fn runs, so a replacement clock must not call SetClock or Now
  // itself.
  std::lock_guard lk(clock_mu);
  return clock_fn ? clock_fn() : int64_t(std::time(nullptr));
}

const orvosettings::smtp::GreyList& Settings(const Context& ctx) {
  return *ctx_funcs::GetCtxParams(ctx)->SMTP->GreyList;
}

// Drops every entry of the list at listKey whose timestamp is at or before
// now - lifetimeHours.
void ExpirePass(const Context& ctx, const std::string& listKey, int64_t lifetimeHours,
                std::string (*tsKey)(const std::string&)) {
  const int64_t now = Now();
  for (const auto& e : of::MustGetStringList(ctx, listKey)) {
    const std::string key = tsKey(e);
    // With a lifetime of 24 hours the limit is now - 86400: an entry exactly that old goes, one a
    // second younger stays. A missing timestamp reads as 0 and so counts as expired.
    if (of::MustGetInt(ctx, key) <= now - lifetimeHours * 3600) {
      of::StringListMustExclude(ctx, listKey, e);
      of::MustDel(ctx, key);
    }
  }
}

// Runs the clean-up when no other one holds the lock and the last one
// finished at least one interval ago. Aborts on the first store failure.
void CleanUp(const Context& ctx) {
  const auto& gs = Settings(ctx);
  const int64_t lock = of::MustGetInt(ctx, kCleanLockKey);
  const int64_t interval = gs.CleanExpiredGreyRecordsIntervalSec->MustGet(ctx);
  const int64_t now = Now();
  // The lock's value is the time it was taken, and 0 means free. With an interval of 300 seconds a
  // lock 299 seconds old blocks, while one 300 seconds old is stale and is taken over.
  if (lock > 0 && now - lock < interval) return;
  of::MustSetInt(ctx, kCleanLockKey, now);
  // Failures are held back here so that the lock is released before the error travels on.
  Error err = noerrors::PanicToError([&] {
    const int64_t last = of::MustGetInt(ctx, kLastCleanKey);
    // Leaves just the lambda, so the lock is still released. A last run in the future gives a
    // negative difference and also skips.
    if (last > 0 && Now() - last < interval) return;
    ExpirePass(ctx, kGreyListKey, gs.RecordLifetimeHours->MustGet(ctx), GreyTimestampKey);
    ExpirePass(ctx, kWhiteListKey, gs.WhitelistRecordLifetimeHours->MustGet(ctx), WhiteTimestampKey);
    // Reached when both passes succeeded; after a failure the old mark stays and the next call
    // tries again. The time is read anew to record the finish, not the start.
    of::MustSetInt(ctx, kLastCleanKey, Now());
  });
  // A failed release is logged and not returned, because the lock goes stale by itself after one
  // interval.
  if (Error rel = noerrors::PanicToError([&] { of::MustSetInt(ctx, kCleanLockKey, 0); }); rel)
    journal::Debug(ctx, commerr::Trace(rel));
  if (err) noerrors::Abort(err);
}

// Runs f, turning an abort of the must-style shortcuts into the returned error.
Status Run(const std::function<void()>& f) {
  if (Error err = noerrors::PanicToError(f); err) return std::unexpected(err);
  return Ok();
}

}  // namespace

std::string Entry(const std::string& ip, const std::string& sender) {
  return fmt::format("{},{}", ip, helpers::StringSliceToLower({sender})[0]);
}
std::string GreyTimestampKey(const std::string& entry) { return fmt::format("greylist|greylisted|{}|timestamp", entry); }
std::string WhiteTimestampKey(const std::string& entry) {
  return fmt::format("greylist|whitelisted|{}|timestamp", entry);
}

void SetClock(std::function<int64_t()> now) {
  std::lock_guard lk(clock_mu);
  clock_fn = std::move(now);
}

Result<Greylist> NewGreylist(const Context& ctx) {
  ORVO_TRY(Run([&] { CleanUp(ctx); }));
  return Greylist{};
}

namespace {

// The store's list test; false also when no settings database is open.
bool Contains(const Context& ctx, const char* key, const std::string& entry) {
  bool in = false;
  if (Error err = noerrors::PanicToError([&] { in = of::StrListContains(ctx, key, entry); }); err) {
    journal::Debug(ctx, commerr::Trace(err));
    return false;
  }
  return in;
}

}  // namespace

bool Greylist::Whitelisted(const Context& ctx, const std::string& ip, const std::string& sender) const {
  return Contains(ctx, kWhiteListKey, Entry(ip, sender));
}

bool Greylist::Greylisted(const Context& ctx, const std::string& ip, const std::string& sender) const {
  return Contains(ctx, kGreyListKey, Entry(ip, sender));
}

Status Greylist::AddInGrey(const Context& ctx, const std::string& ip, const std::string& sender) const {
  const std::string e = Entry(ip, sender);
  ORVO_TRY(Run([&] {
    // The timestamp goes first: a clean-up reads an entry without one as expired.
    of::MustSetInt(ctx, GreyTimestampKey(e), Now());
    // Adding a listed pair again renews its time without making a second entry.
    if (!of::StrListContains(ctx, kGreyListKey, e)) of::StringListMustAppend(ctx, kGreyListKey, e);
  }));
  return Ok();
}

Status Greylist::RefreshWhitelist(const Context& ctx, const std::string& ip, const std::string& sender) const {
  const std::string e = Entry(ip, sender);
  ORVO_TRY(Run([&] {
    // The list test keeps a timestamp from being written for a pair that is not white-listed.
    if (of::StrListContains(ctx, kWhiteListKey, e)) of::MustSetInt(ctx, WhiteTimestampKey(e), Now());
  }));
  return Ok();
}

Status Greylist::MoveToWhitelist(const Context& ctx, const std::string& ip, const std::string& sender) const {
  const std::string e = Entry(ip, sender);
  ORVO_TRY(Run([&] {
    if (of::StrListContains(ctx, kWhiteListKey, e) || !of::StrListContains(ctx, kGreyListKey, e)) return;
    // The white time precedes the white entry for the same reason as in AddInGrey. The grey entry
    // goes last, so a failure part-way leaves the pair on at least one list.
    of::MustSetInt(ctx, WhiteTimestampKey(e), Now());
    of::StringListMustAppend(ctx, kWhiteListKey, e);
    of::StringListMustExclude(ctx, kGreyListKey, e);
    of::MustDel(ctx, GreyTimestampKey(e));
  }));
  return Ok();
}

}  // namespace orvo::greylist
