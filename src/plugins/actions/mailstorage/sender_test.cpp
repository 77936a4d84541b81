/*
 * Checks the calendar sender and delivery daemon tests against in-memory settings and storages.
 * Tables of addresses cover the plain yes and no answers. Injected read failures and a plug-in
 * taken out of the pool cover the lookups that can fail. Journal sinks show whether a failure left
 * a debug line.
 */
#include "plugins/actions/mailstorage/sender.h"

#include <gtest/gtest.h>

#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/memsettings/memsettings.h"
#include "testing/memstorage/memstorage.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::plugins::actions::mailstorage {
namespace {

using orvo::testing::memsettings::ErrInjected;
using orvo::testing::memsettings::MemSettings;
using orvo::testing::memstorage::MemStorage;

// Two local domains: "cal.example" on a storage with calendar features and
// "plain.example" on one without.
struct Env : orvo::testing::memsettings::SettingsEnv {
  // Puts both storages into the pool and then maps one domain to each by the storage's name. The
  // canned answers to "supports_cals_features" are what set the two domains apart.
  Env() {
    cv->Plugins = std::make_shared<types::PluginPool>();
    auto cal = std::make_shared<MemStorage>("calStore");
    cal->Answer("supports_cals_features", true);
    auto plain = std::make_shared<MemStorage>("plainStore");
    plain->Answer("supports_cals_features", false);
    EXPECT_TRUE(cv->Plugins->Set(ctx, "calStore", orvotypes::kMailstorage, cal));
    EXPECT_TRUE(cv->Plugins->Set(ctx, "plainStore", orvotypes::kMailstorage, plain));
    EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {"cal.example", "calStore", ""}));
    EXPECT_TRUE(orvofuncs::SetMailStorage(ctx, {"plain.example", "plainStore", ""}));
  }
};

TEST(IsCalendarSender, Addresses) {
  struct Case {
    const char* lpSetting;
    const char* address;
    bool want;
  } cases[] = {
      {"", "calendars@cal.example", true},  // an empty setting means "calendars"
      {"", "calendars@plain.example", false},  // the storage lacks calendar features
      {"", "calendars@elsewhere.example", false},
      {"", "Calendars@cal.example", false},  // exact comparisons
      {"", "calendars@CAL.example", false},
      {"", " calendars@cal.example", false},
      {"", "calendars@cal.example@x", true},  // the domain is the second piece
      {"", "no-at-sign", false},
      {"cal-bot", "cal-bot@cal.example", true},
      {"cal-bot", "calendars@cal.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A new environment for each case keeps one case's CalSenderLP from reaching the next.
    Env env;
    ASSERT_TRUE(env.db->SetString(env.ctx, "CalSenderLP", c.lpSetting));
    auto r = IsCalendarSender(env.ctx, c.address);
    // Tests that the call succeeded, not what it answered: a false answer is still a successful
    // Result, so the value is compared separately.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(IsCalendarSender, Failures) {
  {
    SCOPED_TRACE("no at sign: nothing is read");
    Env env;
    // This read would fail if it were made, so a successful false proves that the missing '@' is
    // noticed first.
    env.db->FailRead("MailStorages");
    auto r = IsCalendarSender(env.ctx, "calendars");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    SCOPED_TRACE("local domains");
    Env env;
    env.db->FailRead("MailStorages");
    journal::CaptureSink sink;
    auto r = IsCalendarSender(env.ctx, "calendars@cal.example");
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
    EXPECT_TRUE(sink.Contains("[DEBUG] "));
  }
  {
    SCOPED_TRACE("calendar domains");
    Env env;
    // The domain stays mapped to "calStore" while the pool no longer holds that plug-in. The
    // error's identity is left open; only the failure and its debug line are checked.
    env.cv->Plugins->Unset("calStore", orvotypes::kMailstorage);
    journal::CaptureSink sink;
    auto r = IsCalendarSender(env.ctx, "calendars@cal.example");
    ASSERT_FALSE(r);
    EXPECT_TRUE(sink.Contains("[DEBUG] "));
  }
  {
    SCOPED_TRACE("calendar sender setting");
    Env env;
    // This setting is read after both domain lists, so they must succeed for the failure to show.
    // The same fault appears in two forms: a failed Result from IsCalendarSender, and a thrown
    // panic when CalendarSenderLP is called directly.
    env.db->FailRead("CalSenderLP");
    auto r = IsCalendarSender(env.ctx, "calendars@cal.example");
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
    EXPECT_THROW(CalendarSenderLP(env.ctx), noerrors::Panic);
  }
}

TEST(IsDeliveryDaemon, Senders) {
  struct Case {
    const char* sender;
    bool want;
    bool debugLine;
  } cases[] = {
      {"delivery-daemon@cal.example", true, false},
      {"Mail System <Delivery-Daemon@PLAIN.Example>", true, false},
      {"delivery-daemon@elsewhere.example", false, false},
      {"postmaster@cal.example", false, false},
      {"not an address", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    Env env;
    // A sink for each case, so that a debug line from one sender is not counted for another.
    journal::CaptureSink sink;
    EXPECT_EQ(IsDeliveryDaemon(env.ctx, c.sender), c.want);
    EXPECT_EQ(sink.Contains("[DEBUG] "), c.debugLine);
  }
  Env env;
  // This sender matches when the domains can be read, as the first case shows, so false here comes
  // from the failed read.
  env.db->FailRead("MailStorages");
  journal::CaptureSink sink;
  EXPECT_FALSE(IsDeliveryDaemon(env.ctx, "delivery-daemon@cal.example"));
  EXPECT_TRUE(sink.Contains("[DEBUG] "));
}

}  // namespace
}  // namespace orvo::plugins::actions::mailstorage
