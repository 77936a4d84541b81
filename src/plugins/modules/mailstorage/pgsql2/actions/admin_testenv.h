// Test fixture of the administration actions: the plug-in over the suite's
// test database, with fresh mail domains (all in that one database) so that
// each test sees only its own folders, rules and mailboxes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::testutil {

struct AdminEnv : PluginEnv {
  using PluginEnv::PluginEnv;

  // A new domain of the plug-in over the test database.
  std::string NewDomain() {
    static std::atomic<int> n{0};
    std::string d = fmt::format("adm{}-{}.org", ::getpid(), ++n);
    AddDomain(d);
    return d;
  }

  // The action's answer of type T; a failure or another type fails the test.
  template <typename T>
  T Get(const std::string& domain, const std::string& action, orvotypes::DoArgs args = {}) {
    auto r = DoIn(domain, action, std::move(args));
    EXPECT_TRUE(r) << action << ": " << Txt(r.error());
    if (!r) return T{};
    auto* v = std::any_cast<T>(&*r);
    EXPECT_NE(v, nullptr) << action << " answered another type";
    return v ? *v : T{};
  }

  // The error text of a failing action ("" when it succeeded).
  std::string ErrorOf(const std::string& domain, const std::string& action, orvotypes::DoArgs args = {}) {
    auto r = DoIn(domain, action, std::move(args));
    EXPECT_FALSE(r) << action << " succeeded";
    return r ? std::string() : ErrText(r.error());
  }

  // Opens lp@domain through the plug-in (its tables and registration).
  void Open(const std::string& domain, const std::string& lp) {
    auto f = plugin->GetInbox(ctx, domain, lp);
    EXPECT_TRUE(f) << Txt(f.error());
  }
};

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::testutil
