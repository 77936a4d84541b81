/*
 * Keeps a mailbox's IMAP subscription list in SQL and merges it with the shared folders the user
 * can see. Subscribing and unsubscribing touch just the mailbox's own rows, while reading joins
 * both sources, drops duplicates and hides the shared root. The factory builds the object first,
 * then subscribes INBOX and the default folders that are missing through it. The methods share one
 * database handle, and once Close has released it the others fail.
 */
#include "plugins/modules/mailstorage/pgsql2/subscription/subscription.h"

#include <algorithm>
#include <set>

#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::subscription {

namespace {
const char* const kClosed = "subscription list closed";
}  // namespace

Subscription::Subscription(std::shared_ptr<ifaces::Dialect> db, std::string domain, std::string prefix,
                           std::string email)
    : db_(std::move(db)), domain_(std::move(domain)), prefix_(std::move(prefix)), email_(std::move(email)) {}

// Releases just this object's share of the handle; a second call does no harm, and the null
// pointer is what the other methods test.
Status Subscription::Close(const Context&) {
  db_.reset();
  return Ok();
}

Status Subscription::Subscribe(const Context& ctx, const std::string& name) {
  if (!db_) return commerr::Fail(kClosed);
  ORVO_TRY(sql::Subscribe(ctx, *db_, domain_, prefix_, name));
  return Ok();
}

Status Subscription::Unsubscribe(const Context& ctx, const std::string& name) {
  if (!db_) return commerr::Fail(kClosed);
  ORVO_TRY(sql::Unsubscribe(ctx, *db_, domain_, prefix_, name));
  return Ok();
}

static Result<std::vector<std::string>> Subscribed(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                            const std::string& prefix, const std::string& email) {
  auto own = ORVO_TRY(sql::Subscribed(ctx, db, domain, prefix));
  auto shared = ORVO_TRY(shared_folders::List(ctx, db, domain, email));
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Own folders go first and the set keeps the first sighting, so a name in both lists appears
  // once, at its own-folder place. Names are moved out only after the set has taken its copy.
  for (auto* list : {&own, &shared})
    for (auto& n : *list)
      if (seen.insert(n).second) out.push_back(std::move(n));
  // The root is compared in its modified UTF-7 form, the form in which the list holds names. One
  // erase is enough because duplicates are already gone.
  std::string root = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, db.SettingsRoot(), domain));
  if (auto it = std::find(out.begin(), out.end(), root); it != out.end()) out.erase(it);
  return out;
}

Result<std::vector<std::string>> Subscription::Subscribed(const Context& ctx) {
  if (!db_) return commerr::Fail(kClosed);
  // The namespace qualifier is needed: inside the class the plain name finds this method and hides
  // the free function.
  return ORVO_TRY(subscription::Subscribed(ctx, *db_, domain_, prefix_, email_));
}

Result<std::shared_ptr<Subscription>> NewSubscription(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                                      const std::string& domain, const std::string& prefix,
                                                      const std::string& email) {
  // The handle is copied, not moved, because it is still used below to read the list and the
  // settings.
  auto s = std::make_shared<Subscription>(db, domain, prefix, email);
  // INBOX and the default folders are own folders: the shared ones (a
  // statement of their own) are not looked at.
  auto have = ORVO_TRY(sql::Subscribed(ctx, *db, domain, prefix));
  std::vector<std::string> want{"INBOX"};
  // Default folder names come as plain text and are encoded before the comparison; unencoded, a
  // non-ASCII name would look missing at every open. A role with no name set is skipped.
  for (const auto& [role, name] : ORVO_TRY(tools::GetDefDirs(ctx, db->SettingsRoot(), domain)))
    if (!name.empty()) want.push_back(helpers::ToImap4Utf7(name));
  for (const auto& n : want)
    if (!helpers::StringSliceContains(have, n)) ORVO_TRY(s->Subscribe(ctx, n));
  return s;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::subscription
