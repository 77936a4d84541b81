// Test fixtures of the actions: the storage plug-in of the flavour under test
// (ORVO_TEST_MAILSTORAGE=cockroach: the CockroachDB one) registered as the
// storage of "d.org" (and, for TwoDomainEnv, of "e.org") over the test
// database, reached through Do or the mail-storage facades.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/modules/mailstorage/cockroach/cockroach.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/pgsql2.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::testutil {

using boxes::test::BoxEnv;
using boxes::test::kDomain;
using boxes::test::Txt;

// The suite runs once per SQL storage: ORVO_TEST_MAILSTORAGE=cockroach
// makes the test database and the plug-in the CockroachDB ones.
inline bool OnCockroach() {
  const char* v = std::getenv("ORVO_TEST_MAILSTORAGE");
  return v && std::string_view(v) == "cockroach";
}

// The plug-in registered as the storage of d.org over the test database.
struct PluginEnv : BoxEnv {
  std::shared_ptr<SqlStorage> plugin = OnCockroach() ? std::shared_ptr<SqlStorage>(std::make_shared<cockroach::CockroachStorage>())
                                                     : std::shared_ptr<SqlStorage>(std::make_shared<PgStorage>());
  const std::string name = OnCockroach() ? "cockroachDbStorage" : "pgStorage";
  explicit PluginEnv(std::shared_ptr<testutil::TestDb> t) : BoxEnv(t) {
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    EXPECT_TRUE(pool->Set(ctx, name, orvotypes::kMailstorage, plugin));
    EXPECT_TRUE(plugin->Init(ctx));
    AddDomain(kDomain);
  }
  // Registers the plug-in as the storage of domain, over the same database.
  void AddDomain(const std::string& domain) {
    auto st = orvo::plugins::actions::mailstorage::CreateStorage(ctx, domain, name, Form(tdb->params(), false));
    EXPECT_TRUE(st) << Txt(st.error());
  }
  // The action with "mail_domain" set to domain (Do: to d.org).
  Result<std::any> DoIn(const std::string& domain, const std::string& action, orvotypes::DoArgs args = {}) {
    args["mail_domain"] = domain;
    return plugin->Do(ctx, action, args);
  }
  Result<std::any> Do(const std::string& action, orvotypes::DoArgs args) { return DoIn(kDomain, action, std::move(args)); }
  // The action with the arguments as given.
  Result<std::any> Call(const std::string& action, orvotypes::DoArgs args) { return plugin->Do(ctx, action, args); }
};

// The text of an error without its trace.
inline std::string ErrText(const Error& e) { return commerr::UnTrace(e).Text(); }

inline const std::string kOther = "e.org";  // a second domain in the same database

// The plug-in registered as the storage of d.org and of e.org, both over the
// test database.
struct TwoDomainEnv : PluginEnv {
  explicit TwoDomainEnv(std::shared_ptr<testutil::TestDb> t) : PluginEnv(t) { AddDomain(kOther); }
  // A new address in domain.
  std::string User(const std::string& domain = kDomain) { return NewUser() + "@" + domain; }
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::testutil
