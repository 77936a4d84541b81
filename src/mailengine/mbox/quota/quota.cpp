/*
 * Turns the megabyte figures of the user databases and the mail storage into KiB; a failed look-up
 * goes straight back to the caller through ORVO_TRY.
 */
#include "mailengine/mbox/quota/quota.h"

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"

namespace orvo::mailengine::mbox::quota {

Result<int64_t> GetUserQuota(const Context& ctx, const std::string& email) {
  int64_t mb = ORVO_TRY(plugins::actions::userdb::UserQuotaMB(ctx, email));
  if (mb >= 0) return mb * 1024;
  int64_t def = ORVO_TRY(plugins::actions::mailstorage::GetDefaultQuota(ctx, email));
  return def * 1024;
}

Result<int64_t> GetUserTrashQuota(const Context& ctx, const std::string& email) {
  int64_t q = ORVO_TRY(GetUserQuota(ctx, email));
  int64_t add = ORVO_TRY(plugins::actions::mailstorage::GetTrashAdditionalQuota(ctx, email));
  // With 2 MB of quota and 50 MB extra this is 2048 + 51200 = 53248.
  return q + add * 1024;
}

}  // namespace orvo::mailengine::mbox::quota
