/*
 * Configures the SQL storage shared with PostgreSQL for CockroachDB: the constructor hands
 * SqlStorage the name, settings root, default parameters and a factory for this plug-in's own
 * pool.
 */
#include "plugins/modules/mailstorage/cockroach/cockroach.h"

#include <fmt/format.h>

#include "plugins/modules/mailstorage/cockroach/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

namespace orvo::plugins::modules::mailstorage::cockroach {

const std::string& SettingsRoot() {
  // Built once on first use; the static keeps the returned reference valid.
  static const std::string root = fmt::format("plugins|{}|{}", int64_t(orvotypes::kMailstorage), kName);
  return root;
}

pgsql2::structs::StorageParams EmptyParams() {
  auto p = pgsql2::settings::EmptyParams();
  p.Port = 26257;
  return p;
}

// makePools captures nothing, so it does not depend on this object when it is called.
CockroachStorage::CockroachStorage()
    : SqlStorage({.name = std::string(kName),
                  .desc = "CockroachDB mail storage",
                  .version = "1.0.0",
                  .root = SettingsRoot(),
                  .makePools = [] { return std::make_shared<pool::Pool>(SettingsRoot()); },
                  .emptyParams = EmptyParams}) {}

std::shared_ptr<orvotypes::MailstoragePlugin> New() { return std::make_shared<CockroachStorage>(); }

}  // namespace orvo::plugins::modules::mailstorage::cockroach
