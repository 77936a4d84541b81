// Test setting of the invitations and mail-borne replies: the SQL storage
// plug-in serving d.org and e.org over one test database, and the SQLite-files
// queue store of the run in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mailengine/queue/queue_testenv.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "testing/testctx.h"

namespace orvo::dav::caldav::test {

namespace ms = plugins::actions::mailstorage;
using plugins::modules::mailstorage::pgsql2::boxes::test::BoxSuite;
using plugins::modules::mailstorage::pgsql2::boxes::test::kDomain;
using plugins::modules::mailstorage::pgsql2::testutil::kOther;
using orvotypes::CalendarAttendee;
using Strings = std::vector<std::string>;

using mailengine::queue::testenv::Txt;

// One queued copy: its envelope and its body without the queue's header block.
using mailengine::queue::testenv::Queued;

struct InviteEnv : plugins::modules::mailstorage::pgsql2::testutil::TwoDomainEnv {
  ::orvo::testing::TempDir tmp;
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();

  explicit InviteEnv(std::shared_ptr<plugins::modules::mailstorage::pgsql2::testutil::TestDb> t) : TwoDomainEnv(t) {
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    EXPECT_TRUE(pool->Set(ctx, "sqliteFilesSmtpQueue", orvotypes::kSmtpQueue, queue));
    EXPECT_TRUE(settingsDb->SetString(ctx, "ServerName", "mx.d.org"));
    EXPECT_TRUE(settingsDb->SetString(
        ctx, plugins::modules::smtpqueue::sqlitefiles::SettingsRoot() + "|SMTPQueueDir", tmp.path() + "/queue"));
    EXPECT_TRUE(orvofuncs::SetSmtpQueue(ctx, {"sqliteFilesSmtpQueue"}));
    auto q = plugins::actions::smtpqueue::GetQueue(ctx);
    EXPECT_TRUE(q && *q) << (q ? "" : Txt(q.error()));
    cv->Queue = queue;
  }
  ~InviteEnv() { (void)queue->Close(ctx); }

  // The request context of a DAV user.
  Context As(const std::string& user) const { return WithValue(ctx, "user", user); }

  // Every queued copy, by recipient.
  std::vector<Queued> Items() { return mailengine::queue::testenv::QueuedItems(ctx, *queue); }

  // A new calendar of user in domain, by its id.
  int64_t NewCalendar(const std::string& user, const std::string& domain = kDomain) {
    auto st = ms::AddUserCalendar(ctx, domain, user, "Cal", 0, 0, true, "#aabbcc");
    EXPECT_TRUE(st) << Txt(st.error());
    return Count("select max(cal_id) from cals_calendars_access where is_owner and access_to = $1 and domain = $2",
                 {user, domain});
  }
  // Stores an event uid with its attendees into calendar cal of organizer.
  void AddEvent(int64_t cal, const std::string& uid, const std::string& organizer,
                const std::vector<CalendarAttendee>& attendees, const std::string& domain = kDomain) {
    orvotypes::CalendarObjectWithData o;
    o.CalId = cal;
    o.Uid = uid;
    o.Organizer = organizer;
    o.Attendees = attendees;
    o.Start = orvotypes::TimePoint(std::chrono::seconds(1700000000));
    o.End = o.Start + std::chrono::hours(1);
    o.UpdatedAt = orvotypes::TimePoint(std::chrono::seconds(1690000000));
    o.Data = R"({"Name":"VCALENDAR","Props":{},"Children":null})";
    auto st = ms::AddCalendarObjectData(ctx, organizer, domain, o);
    EXPECT_TRUE(st) << Txt(st.error());
  }
  // "address=status" of the stored object, in address order, and its update time.
  std::pair<Strings, int64_t> Event(int64_t cal, const std::string& uid, const std::string& domain = kDomain) {
    auto got = ms::GetCalendarObjectData(ctx, domain, cal, uid);
    EXPECT_TRUE(got && *got) << uid;
    if (!got || !*got) return {};
    Strings rows;
    for (const auto& a : (*got)->Attendees) rows.push_back(a.Attendee + "=" + a.Partstat);
    std::sort(rows.begin(), rows.end());
    return {rows, std::chrono::duration_cast<std::chrono::seconds>((*got)->UpdatedAt.time_since_epoch()).count()};
  }
};

}  // namespace orvo::dav::caldav::test
