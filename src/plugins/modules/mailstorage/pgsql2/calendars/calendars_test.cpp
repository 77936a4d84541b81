// Tests of the calendar and grant actions through the plug-in and the
// mail-storage facades.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "plugins/modules/mailstorage/pgsql2/calendars/cal_testenv.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::test {
namespace {

using orvotypes::Calendar;
using orvotypes::CalendarAccess;
using orvotypes::SharedCalendar;

class Calendars : public CalSuite {};

// Sorted, so that the checks do not depend on the order in which the store lists calendars.
Strings Names(const std::vector<Calendar>& l) {
  Strings out;
  for (const auto& c : l) out.push_back(c.Name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Calendars, AddListGetUpdateDelete) {
  Env env(db());
  const std::string u = env.User();
  ASSERT_TRUE(ms::AddUserCalendar(env.ctx, kDomain, u, "Work", 2, 52, false, ""));
  const int64_t home = env.NewCalendar(u, "Home");

  auto all = ms::GetUserCalendars(env.ctx, kDomain, u, "", 0, 0);
  ASSERT_TRUE(all) << Txt(all.error());
  ASSERT_EQ(Names(all->List), (Strings{"Home", "Work"}));
  EXPECT_EQ(all->Total, 2);
  // Picked by name for the same reason: the list may come in either order.
  const Calendar work = all->List[0].Name == "Work" ? all->List[0] : all->List[1];
  EXPECT_EQ(work.ShowFromNWeeks, 2);
  EXPECT_EQ(work.ShowToNWeeks, 52);
  EXPECT_FALSE(work.AllowFreebusy);
  EXPECT_EQ(work.Color, "") << "an empty colour is stored as given";

  // Pages: the second of size 1, one past the end, size 0 (everything).
  struct PageCase {
    int64_t num, size;
    size_t rows;
    int64_t total;
  };
  // Each case gives page number, size, expected rows and expected total. Page 3 of size 1 lies
  // past the two calendars and reports a total of 0, not 2, so a total is only usable from a page
  // that has rows. Page -1 answers like the first page.
  for (const auto& c : {PageCase{2, 1, 1, 2}, PageCase{3, 1, 0, 0}, PageCase{1, 0, 2, 2}, PageCase{-1, 5, 2, 2}}) {
    auto p = ms::GetUserCalendars(env.ctx, kDomain, u, "", c.num, c.size);
    ASSERT_TRUE(p) << Txt(p.error());
    EXPECT_EQ(p->List.size(), c.rows) << c.num << "/" << c.size;
    EXPECT_EQ(p->Total, c.total) << c.num << "/" << c.size;
  }

  auto one = ms::GetUserCalendar(env.ctx, kDomain, u, home);
  // The first test is for a call that worked, the second for a calendar that was found; below, the
  // call works and finds nothing.
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->Name, "Home");
  auto none = ms::GetUserCalendar(env.ctx, kDomain, env.User(), home);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "another user owns no calendar of that id";

  // An update keeps the change time; only the change-tag action moves it.
  env.Exec("update cals_calendars set updated_at = to_timestamp(1000) where id = $1", {home});
  // The record read before serves as the base, so fields not set here are sent back as they were.
  Calendar c = **one;
  c.Name = "Home 2";
  c.ShowFromNWeeks = 1;
  c.AllowFreebusy = false;
  c.Color = "#000000";
  ASSERT_TRUE(ms::UpdateUserCalendar(env.ctx, kDomain, u, c));
  // One count checks all fields at once. The time was set to second 1000 beforehand, so an update
  // that touched it would show.
  EXPECT_EQ(env.Count("select count(*) from cals_calendars where id = $1 and name = 'Home 2' and "
                      "show_from_n_weeks = 1 and not allow_freebusy and color = '#000000' and "
                      "updated_at = to_timestamp(1000)",
                      {home}),
            1);
  ASSERT_TRUE(ms::UpdateCalendarCtag(env.ctx, kDomain, home));
  // The margin of a minute is there because the new time is compared with the database's own
  // clock.
  EXPECT_EQ(env.Count("select count(*) from cals_calendars where id = $1 and updated_at > now() - interval '1 minute'",
                      {home}),
            1);

  // Deleting takes the grants and the objects with their data and attendees.
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, home, "x@d.org", "read", false));
  // The event gives the delete something in each table: an object, its data and one attendee row.
  env.Add(u, Env::Object(home, "ev1", u, {{"x@d.org", "ACCEPTED"}}));
  ASSERT_TRUE(ms::DeleteUserCalendar(env.ctx, kDomain, u, home, "", 0, 0));
  EXPECT_EQ(env.Count("select count(*) from cals_calendars where id = $1", {home}), 0);
  EXPECT_EQ(env.Count("select count(*) from cals_calendars_access where cal_id = $1", {home}), 0);
  EXPECT_EQ(env.Count("select count(*) from cals_objects where cal_id = $1", {home}), 0);
  // Data rows carry no calendar id, and the objects they belonged to are gone by now, so the check
  // looks for data without any object across the whole table.
  EXPECT_EQ(env.Count("select count(*) from cals_objects_data d where not exists "
                      "(select 1 from cals_objects o where o.id = d.object_id)"),
            0);
  EXPECT_EQ(env.Count("select count(*) from cals_objects_attendees where attendee = 'x@d.org'"), 0);
}

// "%", "_" and "\" in a search text are literal characters.
TEST_F(Calendars, SearchTakesWildcardsLiterally) {
  Env env(db());
  const std::string u = env.User();
  // The names come in pairs that only a literal search tells apart: as a pattern, "a_b" would also
  // find "axb", and "%" would find all six.
  for (const char* n : {"a_b", "axb", "50% off", "50 off", "back\\slash", "Big Plan"}) env.NewCalendar(u, n);
  struct Case {
    const char* search;
    // "big" shows that case is ignored, and "0 o" that the text may stand anywhere in the name: it
    // is in "50 off" but not in "50% off".
    Strings want;
  } cases[] = {{"a_b", {"a_b"}},        {"%", {"50% off"}},       {"\\", {"back\\slash"}},
               {"big", {"Big Plan"}},   {"0 o", {"50 off"}},      {"zzz", {}}};
  for (const auto& c : cases) {
    auto p = ms::GetUserCalendars(env.ctx, kDomain, u, c.search, 0, 0);
    ASSERT_TRUE(p) << Txt(p.error());
    EXPECT_EQ(Names(p->List), c.want) << c.search;
    // The total counts the matches, not all calendars of the user.
    EXPECT_EQ(p->Total, int64_t(c.want.size())) << c.search;
  }
  const int64_t cal = env.NewCalendar(u, "Shared");
  // The same pair as group names, for the search among grants.
  for (const char* g : {"a_b", "axb"}) ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, cal, g, "read", true));
  auto grants = ms::GetCalendarAccess(env.ctx, kDomain, cal, true, "a_b", 0, 0);
  ASSERT_TRUE(grants) << Txt(grants.error());
  ASSERT_EQ(grants->List.size(), 1u);
  EXPECT_EQ(grants->List[0].AccessTo, "a_b");
  // A user's own calendars are in this list as well, so "a_b" is found. The calendar "Shared" is
  // granted to a group of that name but stays out, since the search looks at calendar names.
  auto shared = ms::GetSharedCalendars(env.ctx, kDomain, u, {}, 0, "a_b", 0, 0);
  ASSERT_TRUE(shared) << Txt(shared.error());
  ASSERT_EQ(shared->List.size(), 1u);
  EXPECT_EQ(shared->List[0].Name, "a_b");
}

TEST_F(Calendars, GrantsAddListUpdateDelete) {
  Env env(db());
  const std::string u = env.User(), b = env.User();
  const int64_t cal = env.NewCalendar(u);
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, cal, b, "read", false));
  // A calendar has one grant for each address. The second add changes neither the permission nor
  // the group flag, and still succeeds.
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, cal, b, "all", true)) << "the slot is taken: nothing changes";
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, cal, "staff", "all", true));

  // The flag chooses between grants to users and grants to groups; each list leaves the other kind
  // out.
  auto users = ms::GetCalendarAccess(env.ctx, kDomain, cal, false, "", 0, 0);
  ASSERT_TRUE(users) << Txt(users.error());
  ASSERT_EQ(users->List.size(), 1u) << "the owner row is never listed";
  EXPECT_EQ(users->List[0].AccessTo, b);
  EXPECT_EQ(users->List[0].Permissions, "read");
  EXPECT_EQ(users->List[0].Domain, kDomain);
  EXPECT_FALSE(users->List[0].IsOwner);
  auto groups = ms::GetCalendarAccess(env.ctx, kDomain, cal, true, "", 0, 0);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->List.size(), 1u);
  EXPECT_EQ(groups->List[0].AccessTo, "staff");

  const std::string perm = "select permissions from cals_calendars_access where cal_id = $1 and access_to = $2";
  // Gives "-" unless exactly one row is found, so a failed query reads like a missing grant.
  auto permOf = [&](const std::string& to) {
    auto rows = env.tdb->pool().Query(env.ctx, perm, {cal, to});
    return rows && rows->Count() == 1 ? std::string(rows->Text(0, 0)) : std::string("-");
  };
  // The group flag is part of the grant's key. A mismatch is no error, so only the stored row
  // shows that nothing happened.
  ASSERT_TRUE(ms::UpdateCalendarAccess(env.ctx, kDomain, cal, b, true, "all"));
  EXPECT_EQ(permOf(b), "read") << "the wrong group flag touches nothing";
  ASSERT_TRUE(ms::UpdateCalendarAccess(env.ctx, kDomain, cal, b, false, "all"));
  EXPECT_EQ(permOf(b), "all");
  ASSERT_TRUE(ms::DeleteCalendarAccess(env.ctx, kDomain, cal, b, true, "", 0, 0));
  EXPECT_EQ(permOf(b), "all");
  ASSERT_TRUE(ms::DeleteCalendarAccess(env.ctx, kDomain, cal, b, false, "", 0, 0));
  EXPECT_EQ(permOf(b), "-");
}

// The owner row is the calendar's: grant changes pass it by, and actions that
// name the acting user act only on his own calendars.
TEST_F(Calendars, OwnerRowAndOwnershipHold) {
  Env env(db());
  const std::string u = env.User(), b = env.User();
  const int64_t cal = env.NewCalendar(u, "Mine");
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, cal, b, "all", false));

  // Both calls name the owner himself and succeed without effect; the count below proves that his
  // row is still there with "all".
  ASSERT_TRUE(ms::UpdateCalendarAccess(env.ctx, kDomain, cal, u, false, "read"));
  ASSERT_TRUE(ms::DeleteCalendarAccess(env.ctx, kDomain, cal, u, false, "", 0, 0));
  EXPECT_EQ(env.Count("select count(*) from cals_calendars_access where cal_id = $1 and is_owner and "
                      "permissions = 'all' and access_to = $2",
                      {cal, u}),
            1);
  auto mine = ms::GetUserCalendar(env.ctx, kDomain, u, cal);
  ASSERT_TRUE(mine && mine->has_value());

  // b holds "all" on it, but it is not his.
  Calendar c = **mine;
  c.Name = "Taken";
  // Neither call reports that it was refused, hence the look into the table afterwards.
  ASSERT_TRUE(ms::UpdateUserCalendar(env.ctx, kDomain, b, c));
  ASSERT_TRUE(ms::DeleteUserCalendar(env.ctx, kDomain, b, cal, "", 0, 0));
  EXPECT_EQ(env.Count("select count(*) from cals_calendars where id = $1 and name = 'Mine'", {cal}), 1);
  // The same record sent by the owner goes through, so it was the acting user that stopped it
  // before.
  ASSERT_TRUE(ms::UpdateUserCalendar(env.ctx, kDomain, u, c));
  EXPECT_EQ(env.Count("select count(*) from cals_calendars where id = $1 and name = 'Taken'", {cal}), 1);
}

TEST_F(Calendars, SharedCalendarsOncePerCalendarBestPermission) {
  Env env(db());
  const std::string owner = env.User(), u = env.User();
  // One calendar for each way to reach it: by a grant to the user, by user and group together, by
  // two groups, by a group he is not in, and by owning it.
  const int64_t direct = env.NewCalendar(owner, "Direct"), both = env.NewCalendar(owner, "Both"),
                twoGroups = env.NewCalendar(owner, "TwoGroups"), foreign = env.NewCalendar(owner, "Foreign"),
                own = env.NewCalendar(u, "Own");
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, direct, u, "read", false));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, both, u, "read", false));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, both, "g1", "all", true));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, twoGroups, "g1", "read", true));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, twoGroups, "g2", "read", true));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, foreign, "g3", "all", true));

  // Maps each calendar id to its permission and owner, with checks on the way that hold for every
  // call.
  auto perms = [&](const Strings& groups, int64_t id) {
    auto p = ms::GetSharedCalendars(env.ctx, kDomain, u, groups, id, "", 0, 0);
    EXPECT_TRUE(p) << Txt(p.error());
    std::map<int64_t, std::string> out;
    for (const auto& c : p ? p->List : std::vector<SharedCalendar>{}) {
      // A map would silently swallow a second entry of the same id, so the result of emplace is
      // tested.
      EXPECT_TRUE(out.emplace(c.Id, c.Permissions + " " + c.Owner).second) << "listed twice: " << c.Name;
      EXPECT_NE(c.UpdatedAt, TimePoint{});
    }
    // The total must count calendars, not grants. After a failed call -1 never equals the empty
    // map's 0.
    EXPECT_EQ(p ? p->Total : -1, int64_t(out.size()));
    return out;
  };
  // "Both" takes "all" from g1 over the user's own "read", "TwoGroups" appears once despite two
  // grants, and "Foreign" is missing because g3 is not among the groups.
  EXPECT_EQ(perms({"g1", "g2"}, 0), (std::map<int64_t, std::string>{{direct, "read " + owner},
                                                                   {both, "all " + owner},
                                                                   {twoGroups, "read " + owner},
                                                                   {own, "all " + u}}));
  // Without groups, "Both" falls back to the user's own "read" and "TwoGroups" disappears.
  EXPECT_EQ(perms({}, 0), (std::map<int64_t, std::string>{
                              {direct, "read " + owner}, {both, "read " + owner}, {own, "all " + u}}));
  // Narrowing to one id still weighs all grants of that calendar.
  EXPECT_EQ(perms({"g1"}, both), (std::map<int64_t, std::string>{{both, "all " + owner}}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::test
