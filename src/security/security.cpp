/*
 * Decides whether a client address is counted, banned or let through, using settings and two lists
 * from the context's settings database. A failed login passes the switch and whitelist check,
 * raises the address's counter and, at the limit, swaps the counter for a ban. Ban checks go
 * through the same switch and whitelist, while listing and lifting bans do not. A failing step
 * ends the call with its error, and steps already done stay done.
 */
#include "security/security.h"

#include <memory>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/lists.h"

namespace orvo::security {

namespace {

const orvosettings::auth::Security& Sec(const Context& ctx) { return *ctx_funcs::GetCtxParams(ctx)->Auth->Security; }

// Null when no settings database is open; the callers below turn that into an error.
orvotypes::SettingsDbPlugin* Db(const Context& ctx) { return ctx_funcs::GetCtxValues(ctx)->Settings.get(); }

Result<std::shared_ptr<orvotypes::FailedAuthList>> FailedList(const Context& ctx) {
  auto* db = Db(ctx);
  if (!db) return commerr::Fail("settings database is not open");
  auto l = db->GetFailedAuthList(ctx);
  if (!l) return commerr::Fail("settings database has no failed-login list");
  return l;
}

Result<std::shared_ptr<orvotypes::BanList>> Bans(const Context& ctx) {
  auto* db = Db(ctx);
  if (!db) return commerr::Fail("settings database is not open");
  auto l = db->GetBanList(ctx);
  if (!l) return commerr::Fail("settings database has no ban list");
  return l;
}

// Whether the switch is on and ip is not whitelisted: the address is subject
// to counting and bans.
Result<bool> Applies(const Context& ctx, const std::string& ip) {
  if (!Db(ctx)) return commerr::Fail("settings database is not open");
  const auto& sec = Sec(ctx);
  const bool on = ORVO_TRY(sec.Enable->Get(ctx));
  // The whitelist is read even when the switch is off, so a failure to read it is returned in that
  // case too.
  const bool white = ORVO_TRY(util::IPinCIDRlist(ctx, sec.FailedAuthWhitelist->Name, ip));
  return on && !white;
}

// Drops the bans older than BanTimeMinutes.
Result<std::shared_ptr<orvotypes::BanList>> ExpiredBansDropped(const Context& ctx) {
  if (!Db(ctx)) return commerr::Fail("settings database is not open");
  const int64_t minutes = ORVO_TRY(Sec(ctx).BanTimeMinutes->Get(ctx));
  auto bans = ORVO_TRY(Bans(ctx));
  // The setting is in minutes, CleanExpired takes seconds: 60 minutes become 3600.
  ORVO_TRY(bans->CleanExpired(ctx, minutes * 60));
  return bans;
}

}  // namespace

Result<bool> AuthFailed(const Context& ctx, const std::string& ip) {
  if (!ORVO_TRY(Applies(ctx, ip))) return false;
  const auto& sec = Sec(ctx);
  const int64_t lookup = ORVO_TRY(sec.FailedAuthLookupMinutes->Get(ctx));
  auto failed = ORVO_TRY(FailedList(ctx));
  // Expiry runs before the increase, so that a counter past the lookup window is dropped rather
  // than raised.
  ORVO_TRY(failed->CleanExpired(ctx, lookup * 60));
  const int64_t count = ORVO_TRY(failed->IncreaseCount(ctx, ip));
  const int64_t max = ORVO_TRY(sec.MaxFailedAuthAttempts->Get(ctx));
  // With a limit of 3, counts 1 and 2 return here and the third failure bans. A limit of 1 or less
  // bans at the first failure, as the count is then already 1.
  if (count < max) return false;
  // With the counter gone, the next failure after the ban starts again at 1.
  ORVO_TRY(failed->Remove(ctx, ip));
  auto bans = ORVO_TRY(Bans(ctx));
  ORVO_TRY(bans->BanOrUpdateBanTime(ctx, ip));
  logutils::SecurityWarn(fmt::format("Client IP {} banned.", ip));
  return true;
}

Result<bool> IsBanned(const Context& ctx, const std::string& ip) {
  // Returning here also skips the expiry run, so the ban list is not touched for an exempt
  // address.
  if (!ORVO_TRY(Applies(ctx, ip))) return false;
  auto bans = ORVO_TRY(ExpiredBansDropped(ctx));
  return ORVO_TRY(bans->IsBanned(ctx, ip));
}

Result<orvotypes::BannedPage> GetBannedIPs(const Context& ctx, const std::string& search, int64_t pageNum,
                                           int64_t pageSize) {
  auto bans = ORVO_TRY(ExpiredBansDropped(ctx));
  return ORVO_TRY(bans->GetBannedPage(ctx, search, pageNum, pageSize));
}

Status UnBanIP(const Context& ctx, const std::string& ip, const std::string& search, int64_t pageNum,
               int64_t pageSize) {
  // Takes the list without an expiry run, so lifting a ban does not depend on reading
  // BanTimeMinutes.
  auto bans = ORVO_TRY(Bans(ctx));
  if (!ip.empty()) {
    ORVO_TRY(bans->UnBan(ctx, ip));
  } else {
    ORVO_TRY(bans->UnBanContains(ctx, search, pageNum, pageSize));
  }
  return Ok();
}

}  // namespace orvo::security
