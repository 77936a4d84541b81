/*
 * Builds an in-memory mail setup for mailbox tests: settings, storage and a user database are
 * wired into one context, through which Env::Open then creates an MBox. The fakes stay reachable
 * as Env members, so a test can change quotas, failures or stored answers after construction.
 */
#include "mailengine/mbox/env_test.h"

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::mailengine::mbox::memtest {

// A set fail takes precedence over the map, so an outage can be simulated even for a listed
// address.
Result<std::string> QuotaUserDB::UserByEmail(const Context&, const std::string&, const std::string& email) {
  if (fail) return std::unexpected(fail);
  if (!quotas.contains(email)) return commerr::Fail("no user with this email");
  return email;
}

Result<int64_t> QuotaUserDB::UserQuotaMB(const Context&, const std::string&, const std::string& email) {
  if (fail) return std::unexpected(fail);
  // Throws for an address missing from quotas instead of returning an Error, so add the entry
  // first.
  return quotas.at(email);
}

Env::Env()
    : ctx(::orvo::testing::CtxWithValues(&cv)),
      db(std::make_shared<::orvo::testing::memsettings::MemSettings>()),
      storage(std::make_shared<::orvo::testing::memstorage::MemStorage>("memStorage")),
      udb(std::make_shared<QuotaUserDB>()),
      box(MemMailbox::New()) {
  cv->Settings = db;
  ctx = ctx_funcs::SetCtxParams(ctx, orvosettings::New(cv));
  auto pool = std::make_shared<types::PluginPool>();
  EXPECT_TRUE(pool->Set(ctx, "memStorage", orvotypes::kMailstorage, storage));
  EXPECT_TRUE(pool->Set(ctx, "quotaUserDB", orvotypes::kUserDB, udb));
  cv->Plugins = pool;
  // PluginName must repeat the name used in pool->Set above, since that string ties the domain's
  // configuration to the registered object.
  EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {.MailDomain = "example.com", .PluginName = "memStorage",
                                              .PluginDesc = "mem"}));
  EXPECT_TRUE(orvofuncs::SetUserDBProvider(
      ctx, {.Name = "users", .MailDomain = "example.com", .PluginName = "quotaUserDB", .PluginDesc = "users", .SourceID = "s1"}));
  EXPECT_TRUE(db->SetString(ctx, "IMAPPathSep", "."));
  storage->SetInbox(box->Open("INBOX"));
  storage->Answer("get_quota_threshold_percents", int64_t{90});
  storage->Answer("have_shared_folders", false);
  storage->Answer("get_deleted_msg_count", uint64_t{0});
  udb->quotas["bob@example.com"] = 0;
}

// EXPECT_TRUE records a failure without stopping the test, so callers can receive nullptr.
std::shared_ptr<MBox> Env::Open(const std::string& address) {
  auto mb = MBox::NewMBox(ctx, address);
  EXPECT_TRUE(mb) << (mb ? "" : mb.error().Text());
  return mb ? *mb : nullptr;
}

std::string Txt(const Error& e) { return commerr::UnTrace(e).Text(); }

}  // namespace orvo::mailengine::mbox::memtest
