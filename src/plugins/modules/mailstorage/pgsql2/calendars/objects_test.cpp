// Tests of the calendar-object, attendee and free-busy actions through the
// plug-in and the mail-storage facades.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "plugins/modules/mailstorage/pgsql2/calendars/cal_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/sql/grants.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::test {
namespace {

using orvotypes::Calendar;

class CalObjects : public CalSuite {};

// Cuts a time point down to whole seconds, so it suits fixture times built from whole seconds but
// not tags, which carry microseconds and are compared as TimePoints instead.
int64_t Secs(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Takes its list by value, so a temporary can be passed and the caller's list keeps its order.
// Used where generated user addresses make the alphabetical order of the rows unknown beforehand.
Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// Builds the upper-case form of an address for checks that matching ignores case. The cast is
// needed because std::toupper is undefined for a negative char.
std::string Upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Checks how the week limits stored in the calendar record cut its object list. Zero on a side
// means no limit on that side, and an object with Scheduled set is listed however old its start
// is.
TEST_F(CalObjects, ListWithinShownWeeks) {
  Env env(db());
  const std::string u = env.User();
  const int64_t cal = env.NewCalendar(u);
  // The limits count from the current clock, so the starts are offsets from now and not fixed
  // dates.
  const int64_t now = Secs(std::chrono::system_clock::now()), day = 86400;
  // The offsets straddle the limits used below. Two weeks are 14 days, so past13 is inside and
  // past21 outside; 52 weeks are 364 days, so next300 is inside and next400 outside.
  struct Obj {
    const char* uid;
    int64_t start;
    bool scheduled;
  } objs[] = {{"past21", now - 21 * day, false}, {"past13", now - 13 * day, false}, {"next300", now + 300 * day, false},
              {"next400", now + 400 * day, false}, {"old-rule", now - 400 * day, true}};
  for (const auto& o : objs) {
    auto rec = Env::Object(cal, o.uid, u, {}, At(o.start), At(o.start + 3600));
    // This flag is what keeps old-rule in the lists: it starts 400 days ago, far beyond the
    // two-week limit, yet every case below expects it.
    rec.Scheduled = o.scheduled;
    env.Add(u, rec);
  }
  // Each want list is in alphabetical order, because the UIDs found are sorted before the
  // comparison. The order in which the call returns them is not checked.
  struct Case {
    int64_t from, to;
    Strings want;
  } cases[] = {{0, 0, {"next300", "next400", "old-rule", "past13", "past21"}},
               {2, 52, {"next300", "old-rule", "past13"}},
               {2, 0, {"next300", "next400", "old-rule", "past13"}},
               {0, 52, {"next300", "old-rule", "past13", "past21"}}};
  for (const auto& c : cases) {
    Calendar rec;
    rec.Id = cal;
    rec.ShowFromNWeeks = c.from;
    rec.ShowToNWeeks = c.to;
    auto got = ms::GetCalendarObjects(env.ctx, kDomain, rec);
    ASSERT_TRUE(got) << Txt(got.error());
    Strings uids;
    for (const auto& o : *got) uids.push_back(o.Uid);
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, c.want) << c.from << "/" << c.to;
  }
}

// Follows one object through add, read, update and delete, and checks that a refused write leaves
// no part of itself in the object or attendee tables.
TEST_F(CalObjects, DataStoredAndRefusedWhole) {
  Env env(db());
  const std::string u = env.User();
  const int64_t cal = env.NewCalendar(u), other = env.NewCalendar(u, "Other");
  auto o = Env::Object(cal, "ev", u, {{"b@d.org", "NEEDS-ACTION"}});
  // An empty array and a null are included because both must survive storage. The comparison is
  // made on parsed JSON, since spacing and key order may change in the database.
  o.Data = "{\"Name\":\"VCALENDAR\",\"Props\":{\"VERSION\":[]},\"Children\":null}";
  o.Transparent = true;
  o.Scheduled = true;
  env.Add(u, o);
  auto got = env.Get(cal, "ev");
  ASSERT_NE(got.Id, 0);
  // The document comes back in the database's normal form of it.
  EXPECT_EQ(nlohmann::json::parse(got.Data), nlohmann::json::parse(o.Data));
  // Compared at full resolution: a tag rounded to seconds would no longer equal the one the caller
  // wrote.
  EXPECT_EQ(got.UpdatedAt, o.UpdatedAt) << "microseconds kept";
  EXPECT_EQ(got.Start, o.Start);
  EXPECT_EQ(got.End, o.End);
  EXPECT_TRUE(got.Transparent && got.Scheduled);
  EXPECT_EQ(got.Organizer, u);
  EXPECT_EQ(got.CalId, cal);
  EXPECT_EQ(Texts(got.Attendees), (Strings{"b@d.org=NEEDS-ACTION"}));

  // Differs from the first document in content as well as spacing (Children is now an empty array,
  // Props is gone), so the read below can't pass on the old data.
  got.Data = "{\"Name\":  \"VCALENDAR\", \"Children\": []}";
  got.Start = At(1700100000);
  ASSERT_TRUE(ms::UpdateCalendarObjectData(env.ctx, u, kDomain, got));
  auto again = env.Get(cal, "ev");
  EXPECT_EQ(nlohmann::json::parse(again.Data), nlohmann::json::parse(got.Data));
  EXPECT_EQ(again.Start, got.Start);

  // The same user owns both calendars, so only the calendar id can keep the object out of this
  // read. A miss is seen as an object with Id 0.
  EXPECT_EQ(env.Get(other, "ev").Id, 0) << "not an object of that calendar";
  EXPECT_EQ(env.Get(cal, "missing").Id, 0);

  // A second object of the UID in the calendar, data that is no JSON, an
  // attendee named twice: refused, nothing of it stored.
  auto dup = Env::Object(cal, "ev", u, {});
  auto bad = Env::Object(cal, "bad", u, {});
  bad.Data = "BEGIN:VCALENDAR";
  auto twice = Env::Object(cal, "twice", u, {{"c@d.org", "ACCEPTED"}, {"c@d.org", "DECLINED"}});
  for (const auto* r : {&dup, &bad, &twice}) {
    EXPECT_FALSE(ms::AddCalendarObjectData(env.ctx, u, kDomain, *r)) << r->Uid;
  }
  // The one row left is the first "ev": neither "bad" nor "twice" may leave an object behind when
  // its data or attendees are refused.
  EXPECT_EQ(env.Count("select count(*) from cals_objects where cal_id = $1", {cal}), 1);
  // Counts over the whole table, so it holds only while no other object in the database has an
  // attendee of this address.
  EXPECT_EQ(env.Count("select count(*) from cals_objects_attendees where attendee = 'c@d.org'"), 0);
  env.Add(u, Env::Object(other, "ev", u, {}));
  EXPECT_NE(env.Get(other, "ev").Id, 0) << "the same UID in another calendar";

  // Deleting a UID that isn't there succeeds, so a repeated delete is no error. The object "ev"
  // must still be there for the next line to remove.
  ASSERT_TRUE(ms::DeleteCalendarObject(env.ctx, kDomain, cal, "missing"));
  ASSERT_TRUE(ms::DeleteCalendarObject(env.ctx, kDomain, cal, "ev"));
  EXPECT_EQ(env.Get(cal, "ev").Id, 0);
  EXPECT_TRUE(env.Rows(got.Id).empty()) << "attendee rows go with their object";
  EXPECT_NE(env.Get(other, "ev").Id, 0);

  // An update of the object read before its deletion: no success, nothing written.
  auto late = ms::UpdateCalendarObjectData(env.ctx, u, kDomain, got);
  // got still holds the Id of the deleted row. The update must report a tag mismatch and not
  // recreate anything, and the counts below look for data and attendee rows left under that Id
  // without an object.
  ASSERT_FALSE(late);
  EXPECT_TRUE(commerr::Is(late.error(), orvotypes::EtagError())) << commerr::UnTrace(late.error()).Text();
  EXPECT_EQ(env.Count("select count(*) from cals_objects_data where object_id = $1", {got.Id}), 0);
  EXPECT_TRUE(env.Rows(got.Id).empty());
}

// The organizer's list governs the rows of his object; replies stay.
TEST_F(CalObjects, OrganizerWriteMergesReplies) {
  // Each person in this test stands for one rule of the merge: a is the organizer, b is dropped
  // from the list, c has replied, and d is newly invited.
  Env env(db());
  const std::string ev = env.NewUser() + "-ev";  // UIDs meet across the suite's database
  const std::string a = env.User(), b = env.User(), c = env.User(), d = env.User();
  const int64_t cal = env.NewCalendar(a);
  env.Add(a, Env::Object(cal, ev, a, {{a, "ACCEPTED"}, {b, "NEEDS-ACTION"}, {c, "NEEDS-ACTION"}}));
  const CalendarAttendee reply{c, "ACCEPTED"};
  // Stores c's answer before the organizer's next write, so the row and the list sent by the
  // organizer disagree about c.
  ASSERT_TRUE(ms::UpdateAttendee(env.ctx, kDomain, ev, a, reply));

  auto o = env.Get(cal, ev);
  // The list leaves out b, whose row goes, and adds d, whose row is created. The organizer's own
  // status becomes TENTATIVE, but his DECLINED for c is ignored and the ACCEPTED from the reply
  // stays.
  o.Attendees = {{a, "TENTATIVE"}, {c, "DECLINED"}, {d, "NEEDS-ACTION"}};
  ASSERT_TRUE(ms::UpdateCalendarObjectData(env.ctx, a, kDomain, o));
  Strings want = {a + "=TENTATIVE", c + "=ACCEPTED", d + "=NEEDS-ACTION"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env.Rows(o.Id), want);

  // An empty list from the organizer is a real list, not "unchanged": it removes every row,
  // including the one c had answered.
  o.Attendees.clear();
  ASSERT_TRUE(ms::UpdateCalendarObjectData(env.ctx, a, kDomain, o));
  EXPECT_TRUE(env.Rows(o.Id).empty());
}

// Attendee rows are those of one object: copies of an event UID in the
// domain's calendars share an attendee's own status; copies elsewhere in the
// database are apart.
TEST_F(CalObjects, AttendeeRowsBelongToTheObject) {
  Env env(db());
  const std::string ev = env.NewUser() + "-ev";  // UIDs meet across the suite's database
  const std::string a = env.User(), b = env.User(), far = env.User(kOther);
  // The far calendar lies in the same database under another domain and gets an event with the
  // same UID and the same attendee b. Only the domain and organizer tell the two events apart.
  const int64_t calA = env.NewCalendar(a), calB = env.NewCalendar(b), calFar = env.NewCalendar(far, "Far", kOther);
  env.Add(a, Env::Object(calA, ev, a, {{a, "ACCEPTED"}, {b, "NEEDS-ACTION"}}));
  env.Add(far, Env::Object(calFar, ev, far, {{far, "ACCEPTED"}, {b, "NEEDS-ACTION"}}), kOther);
  const int64_t idA = env.Get(calA, ev).Id, idFar = env.Get(calFar, ev, kOther).Id;
  // A snapshot of the far rows, compared after the writes in the first domain to catch a status
  // that crosses over.
  const Strings farRows = env.Rows(idFar);

  // b stores his copy of the invitation with his answer.
  auto copy = Env::Object(calB, ev, a, {{a, "ACCEPTED"}, {b, "ACCEPTED"}});
  // A fixed tag, so that the organizer's copy can be checked for taking over exactly this value
  // and not merely some newer one.
  copy.UpdatedAt = At(1710000000);
  env.Add(b, copy);
  const auto mineB = env.Get(calB, ev);
  EXPECT_EQ(Texts(mineB.Attendees), Texts(copy.Attendees));
  const auto orgCopy = env.Get(calA, ev);
  EXPECT_EQ(Texts(orgCopy.Attendees), (Strings{a + "=ACCEPTED", b + "=ACCEPTED"}));
  EXPECT_EQ(orgCopy.UpdatedAt, copy.UpdatedAt) << "every copy of the domain changes its tag";
  EXPECT_EQ(env.Rows(idFar), farRows) << "another domain's event of that UID is untouched";
  EXPECT_NE(env.Get(calFar, ev, kOther).UpdatedAt, copy.UpdatedAt);

  // A reply by mail, and the organizer's own copy answering for the UID.
  const CalendarAttendee no{b, "DECLINED"};
  // The reply names the organizer, not a calendar, and so reaches both copies: a's, where the
  // event began, and b's, which is read back here.
  ASSERT_TRUE(ms::UpdateAttendee(env.ctx, kDomain, ev, a, no));
  EXPECT_EQ(Texts(env.Get(calB, ev).Attendees), (Strings{a + "=ACCEPTED", b + "=DECLINED"}));
  EXPECT_EQ(env.Rows(idFar), farRows);
  auto listed = ms::GetAttendees(env.ctx, kDomain, ev, a);
  ASSERT_TRUE(listed) << Txt(listed.error());
  EXPECT_EQ(Texts(*listed), (Strings{a + "=ACCEPTED", b + "=DECLINED"}));
  auto farList = ms::GetAttendees(env.ctx, kOther, ev, far);
  ASSERT_TRUE(farList);
  EXPECT_EQ(Texts(*farList), farRows);

  // An attendee's later write changes only his own status.
  auto mine = env.Get(calB, ev);
  // b claims a new status for a as well as for himself. Only the part about b counts: his
  // TENTATIVE reaches a's copy, while a stays ACCEPTED.
  mine.Attendees = {{a, "DECLINED"}, {b, "TENTATIVE"}};
  ASSERT_TRUE(ms::UpdateCalendarObjectData(env.ctx, b, kDomain, mine));
  EXPECT_EQ(env.Rows(idA), (Strings{a + "=ACCEPTED", b + "=TENTATIVE"}));

  // A reply for an address without a row stores nothing and moves no tag.
  env.Exec("update cals_objects set updated_at = to_timestamp(1000) where uid = $1", {ev});
  const CalendarAttendee stranger{"nobody@d.org", "ACCEPTED"};
  ASSERT_TRUE(ms::UpdateAttendee(env.ctx, kDomain, ev, a, stranger));
  EXPECT_EQ(env.Count("select count(*) from cals_objects_attendees where attendee = 'nobody@d.org'"), 0);
  EXPECT_EQ(env.Count("select count(*) from cals_objects where uid = $1 and updated_at > to_timestamp(1000)", {ev}), 0);

  // Deletes the organizer's copy, not b's. Rows hang on the object id and not on the shared UID,
  // so b's copy must keep both of its rows.
  ASSERT_TRUE(ms::DeleteCalendarObject(env.ctx, kDomain, calA, ev));
  EXPECT_TRUE(env.Rows(idA).empty());
  EXPECT_EQ(env.Rows(mineB.Id).size(), 2u) << "the other copy keeps its rows";
}

// Whose copy answers for an event, and what a status moves: only the copies
// of the same organizer's event whose row it changes, and their calendars.
TEST_F(CalObjects, AStatusMovesOnlyTheCopiesItChanges) {
  Env env(db());
  const std::string ev = env.NewUser() + "-ev";  // UIDs meet across the suite's database
  const std::string a = env.User(), b = env.User(), c = env.User(), m = env.User();
  // b has two calendars: calB takes his copy of the event later, and calOther holds an unrelated
  // object throughout, to show that a status doesn't move everything its attendee owns.
  const int64_t calA = env.NewCalendar(a), calB = env.NewCalendar(b), calC = env.NewCalendar(c),
                calM = env.NewCalendar(m), calOther = env.NewCalendar(b, "Other");
  env.Add(a, Env::Object(calA, ev, a, {{a, "ACCEPTED"}, {b, "NEEDS-ACTION"}, {c, "NEEDS-ACTION"}}));
  env.Add(c, Env::Object(calC, ev, a, {{a, "ACCEPTED"}, {b, "NEEDS-ACTION"}, {c, "NEEDS-ACTION"}}));
  // m files an event of that UID as its organizer, listing b and a forged list.
  env.Add(m, Env::Object(calM, ev, m, {{m, "ACCEPTED"}, {b, "NEEDS-ACTION"}, {c, "DECLINED"}}));
  env.Add(b, Env::Object(calOther, "unrelated-" + ev, b, {}));

  // The organizer's own copy answers, whoever wrote last.
  struct Ask {
    std::string organizer;
    Strings want;
  } asks[] = {
      {a, Texts({{a, "ACCEPTED"}, {b, "NEEDS-ACTION"}, {c, "NEEDS-ACTION"}})},
      {Upper(a), Texts({{a, "ACCEPTED"}, {b, "NEEDS-ACTION"}, {c, "NEEDS-ACTION"}})},
      {m, Texts({{b, "NEEDS-ACTION"}, {c, "DECLINED"}, {m, "ACCEPTED"}})},
      {c, {}},  // c keeps a copy, but organizes nothing
      {b, {}},
  };
  for (const auto& q : asks) {
    auto got = ms::GetAttendees(env.ctx, kDomain, ev, q.organizer);
    ASSERT_TRUE(got) << Txt(got.error());
    EXPECT_EQ(Sorted(Texts(*got)), Sorted(q.want)) << q.organizer;
  }

  const std::vector<int64_t> cals = {calA, calB, calC, calM, calOther};
  // Puts all objects and calendars back to the same old tag. It must run before each step that is
  // measured, or changes from the step before would be counted again.
  auto reset = [&] {
    env.Exec("update cals_objects set updated_at = to_timestamp(1000) where cal_id = any($1)", {cals});
    env.Exec("update cals_calendars set updated_at = to_timestamp(1000) where id = any($1)", {cals});
  };
  // The calendars whose object, and whose ctag, moved: "cal:oc" letters.
  auto moved = [&] {
    Strings out;
    const std::pair<const char*, int64_t> named[] = {{"A", calA}, {"B", calB}, {"C", calC}, {"M", calM},
                                                     {"O", calOther}};
    for (const auto& [name, id] : named) {
      const bool obj = env.Count("select count(*) from cals_objects where cal_id = $1 and updated_at > "
                                 "to_timestamp(1000)",
                                 {id}) > 0;
      const bool ctag = env.Count("select count(*) from cals_calendars where id = $1 and updated_at > "
                                  "to_timestamp(1000)",
                                  {id}) > 0;
      if (obj || ctag) out.push_back(std::string(name) + ":" + (obj ? "o" : "") + (ctag ? "c" : ""));
    }
    return out;
  };

  // b files his copy with his answer: the other copies of a's event take it.
  reset();
  // Adding a copy also spreads its owner's answer. b's row in A and C goes from NEEDS-ACTION to
  // ACCEPTED, so both move, while m's event with that UID keeps b at NEEDS-ACTION.
  env.Add(b, Env::Object(calB, ev, a, {{a, "ACCEPTED"}, {b, "ACCEPTED"}, {c, "NEEDS-ACTION"}}));
  EXPECT_EQ(moved(), (Strings{"A:oc", "B:o", "C:oc"})) << "b's new object; his ctag is the back end's to move";
  EXPECT_EQ(Sorted(Texts(env.Get(calM, ev).Attendees)),
            Sorted({b + "=NEEDS-ACTION", c + "=DECLINED", m + "=ACCEPTED"}));

  // The cases build on each other and their order matters. The first changes b from ACCEPTED to
  // DECLINED in three copies; the second sends the same reply and must move nothing. In the last,
  // b organizes only the unrelated object, so no copy matches.
  struct Case {
    std::string name;
    std::string organizer;
    CalendarAttendee reply;
    Strings moved;
  } cases[] = {
      {"a new status", a, {b, "DECLINED"}, {"A:oc", "B:oc", "C:oc"}},
      {"the same status again", a, {b, "DECLINED"}, {}},
      {"an address with no row", a, {"nobody@d.org", "ACCEPTED"}, {}},
      {"another organizer's event", m, {b, "TENTATIVE"}, {"M:oc"}},
      {"an organizer of no copy", b, {c, "ACCEPTED"}, {}},
  };
  for (const auto& k : cases) {
    // Only the tags are reset here. The statuses stay as the previous case left them, which is
    // what makes the repeated reply a real repeat.
    reset();
    ASSERT_TRUE(ms::UpdateAttendee(env.ctx, kDomain, ev, k.organizer, k.reply)) << k.name;
    EXPECT_EQ(moved(), k.moved) << k.name;
  }
  // The end state shows the replies kept apart: DECLINED reached only a's event and TENTATIVE only
  // m's, and the reply naming b as organizer left c unchanged.
  EXPECT_EQ(Sorted(Texts(env.Get(calA, ev).Attendees)),
            Sorted({a + "=ACCEPTED", b + "=DECLINED", c + "=NEEDS-ACTION"}));
  EXPECT_EQ(Sorted(Texts(env.Get(calM, ev).Attendees)), Sorted({b + "=TENTATIVE", c + "=DECLINED", m + "=ACCEPTED"}));
}

// Each object read with its data (alone, several at once, by a query with
// and without a time range) carries its own attendee rows and no other's:
// not those of the same UID in another calendar, nor of its neighbours; an
// object without rows has none.
TEST_F(CalObjects, ReadsWithDataCarryEachObjectsOwnAttendees) {
  Env env(db());
  const std::string u = env.User(), a = env.User(), b = env.User();
  const int64_t cal = env.NewCalendar(u), other = env.NewCalendar(u, "Other");
  const std::string ev = env.NewUser() + "-ev";  // UIDs meet across the suite's database
  // Stored with b first, while the expected list has a first. The next two objects have no rows
  // and one row, so rows handed to the wrong neighbour would change some list.
  env.Add(u, Env::Object(cal, ev + "1", u, {{b, "DECLINED"}, {a, "ACCEPTED"}}, At(1800000000), At(1800003600)));
  env.Add(u, Env::Object(cal, ev + "2", u, {}, At(1800100000), At(1800103600)));
  env.Add(u, Env::Object(cal, ev + "3", u, {{a, "TENTATIVE"}}, At(1800200000), At(1800203600)));
  // Same UID and times as the first object but another calendar and status, so rows matched by UID
  // instead of object would bring in b's NEEDS-ACTION.
  env.Add(u, Env::Object(other, ev + "1", u, {{b, "NEEDS-ACTION"}}, At(1800000000), At(1800003600)));
  const std::map<std::string, Strings> want{{ev + "1", {a + "=ACCEPTED", b + "=DECLINED"}},
                                            {ev + "2", {}},
                                            {ev + "3", {a + "=TENTATIVE"}}};
  // Compares a result of any order with the expected rows by UID. The contains check comes first
  // because at() would throw for an unknown UID; a failed ASSERT leaves only this lambda, and the
  // test goes on.
  auto expectOwn = [&](const char* what, const std::vector<CalendarObjectWithData>& got, size_t count) {
    EXPECT_EQ(got.size(), count) << what;
    for (const auto& o : got) {
      ASSERT_TRUE(want.contains(o.Uid)) << what << ": " << o.Uid;
      EXPECT_EQ(Texts(o.Attendees), want.at(o.Uid)) << what << ": " << o.Uid;
      EXPECT_EQ(o.CalId, cal) << what;
    }
  };
  for (const auto& [uid, list] : want) EXPECT_EQ(Texts(env.Get(cal, uid).Attendees), list) << "alone: " << uid;
  // Asks in a mixed order and includes a UID that doesn't exist. The unknown one is left out of
  // the result without failing the call, so three objects come back.
  auto several = ms::GetCalendarObjectsData(env.ctx, kDomain, cal, {ev + "3", ev + "1", ev + "2", "missing"});
  ASSERT_TRUE(several) << Txt(several.error());
  expectOwn("several", *several, 3);
  auto two = ms::GetCalendarObjectsData(env.ctx, kDomain, cal, {ev + "3", ev + "2"});
  ASSERT_TRUE(two) << Txt(two.error());
  expectOwn("two", *two, 2);
  // Empty bounds mean no time limit, so all three objects of the calendar are expected.
  auto all = ms::QueryCalendarObjects(env.ctx, kDomain, cal, {}, {}, true);
  ASSERT_TRUE(all) << Txt(all.error());
  expectOwn("query", *all, 3);
  // The window opens at 1800050000, after the first object has ended at 1800003600, and closes at
  // 1800250000, after the third has started at 1800200000. That leaves the second and third.
  auto window = ms::QueryCalendarObjects(env.ctx, kDomain, cal, At(1800050000), At(1800250000), true);
  ASSERT_TRUE(window) << Txt(window.error());
  expectOwn("query of a window", *window, 2);
  // The last argument turns off loading of data and attendees. The same two objects must be found,
  // so the flag may change what they carry but not which are chosen.
  auto bare = ms::QueryCalendarObjects(env.ctx, kDomain, cal, At(1800050000), At(1800250000), false);
  ASSERT_TRUE(bare && bare->size() == 2u);
  for (const auto& o : *bare) EXPECT_TRUE(o.Attendees.empty() && o.Data.empty()) << "without data: " << o.Uid;
}

// Nothing of a calendar is reached through a domain that shares the database
// but does not own the calendar.
TEST_F(CalObjects, OtherDomainReachesNothing) {
  Env env(db());
  const std::string ev = env.NewUser() + "-ev";  // UIDs meet across the suite's database
  const std::string u = env.User(), b = env.User();
  const int64_t cal = env.NewCalendar(u, "Cal");
  // The grant gives the other domain's calls an access row to find, and makes the calendar count
  // for b's free-busy check at the end.
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, cal, b, "read", false));
  env.Add(u, Env::Object(cal, ev, u, {{b, "ACCEPTED"}}, At(1800000000), At(1800003600)));
  const auto obj = env.Get(cal, ev);
  // Packs what the four tables hold for this calendar into one sorted string, so any change shows
  // in a single comparison. The letter in front tells the tables apart. The inner coalesce keeps
  // an object without a data row in the string, since a null would be skipped by string_agg.
  auto state = [&] {
    auto rows = env.tdb->pool().Query(
        env.ctx,
        "select coalesce(string_agg(x, '|' order by x), '') from ("
        " select 'c' || name || show_from_n_weeks || color || updated_at::text as x from cals_calendars where id = $1"
        " union all select 'a' || access_to || permissions || is_group::text from cals_calendars_access where cal_id = $1"
        " union all select 'o' || o.uid || o.updated_at::text || o.start::text || coalesce(d.data::text, '')"
        "   from cals_objects o left join cals_objects_data d on d.object_id = o.id where o.cal_id = $1"
        " union all select 't' || t.attendee || t.partstat from cals_objects_attendees t"
        "   join cals_objects o on o.id = t.object_id where o.cal_id = $1) s",
        {cal});
    EXPECT_TRUE(rows) << Txt(rows.error());
    return rows ? std::string(rows->Text(0, 0)) : std::string();
  };
  const std::string before = state();
  const std::string& E = kOther;
  Calendar renamed;
  renamed.Id = cal;
  renamed.Name = "Renamed";
  // Copied from the stored object, so its Id and CalId are real and the domain is the only thing
  // that doesn't fit. The empty attendee list would remove b's row if the write got through.
  auto changed = obj;
  changed.Data = "{\"changed\": true}";
  changed.Attendees = {};
  const CalendarAttendee no{b, "DECLINED"};
  auto intruder = Env::Object(cal, "new", u, {});

  // Each answers as if there were no such calendar: success with nothing
  // found or changed, or (an add) "calendar not found".
  struct Case {
    const char* what;
    std::function<bool()> nothing;
  } cases[] = {
      {"get calendar", [&] { auto r = ms::GetUserCalendar(env.ctx, E, u, cal); return r && !r->has_value(); }},
      {"update calendar", [&] { return bool(ms::UpdateUserCalendar(env.ctx, E, u, renamed)); }},
      {"change tag", [&] { return bool(ms::UpdateCalendarCtag(env.ctx, E, cal)); }},
      {"delete calendar", [&] { return bool(ms::DeleteUserCalendar(env.ctx, E, u, cal, "", 0, 0)); }},
      {"add grant",
       [&] {
         // The text is compared too, so that a refusal for some unrelated reason, such as a bad
         // grant, doesn't pass as "calendar not found".
         auto st = ms::AddCalendarAccess(env.ctx, E, cal, "z@e.org", "all", false);
         return !st && testutil::ErrText(st.error()) == std::string(sql::kCalendars.notFound);
       }},
      {"list grants", [&] { auto r = ms::GetCalendarAccess(env.ctx, E, cal, false, "", 0, 0); return r && r->List.empty(); }},
      {"update grant", [&] { return bool(ms::UpdateCalendarAccess(env.ctx, E, cal, b, false, "all")); }},
      {"delete grant", [&] { return bool(ms::DeleteCalendarAccess(env.ctx, E, cal, b, false, "", 0, 0)); }},
      {"shared list", [&] { auto r = ms::GetSharedCalendars(env.ctx, E, b, {}, cal, "", 0, 0); return r && r->List.empty(); }},
      {"objects", [&] {
         Calendar rec;
         rec.Id = cal;
         auto r = ms::GetCalendarObjects(env.ctx, E, rec);
         return r && r->empty();
       }},
      {"query", [&] { auto r = ms::QueryCalendarObjects(env.ctx, E, cal, {}, {}, true); return r && r->empty(); }},
      {"object data", [&] { auto r = ms::GetCalendarObjectData(env.ctx, E, cal, ev); return r && !*r; }},
      {"objects data", [&] { auto r = ms::GetCalendarObjectsData(env.ctx, E, cal, {ev}); return r && r->empty(); }},
      {"update object", [&] {
         // Same answer as for an object deleted meanwhile: no row matches in this domain, and the
         // caller gets a tag mismatch.
         auto st = ms::UpdateCalendarObjectData(env.ctx, u, E, changed);
         return !st && commerr::Is(st.error(), orvotypes::EtagError());
       }},
      {"delete object", [&] { return bool(ms::DeleteCalendarObject(env.ctx, E, cal, ev)); }},
      {"attendees", [&] { auto r = ms::GetAttendees(env.ctx, E, ev, u); return r && r->empty(); }},
      {"reply", [&] { return bool(ms::UpdateAttendee(env.ctx, E, ev, u, no)); }},
      {"free-busy", [&] {
         // The window surrounds the object's start at 1800000000 and b has accepted it, so the
         // domain is the only reason for the empty result.
         auto r = ms::GetBusyObjects(env.ctx, E, b, {}, At(1790000000), At(1810000000));
         return r && r->empty();
       }},
      {"add object", [&] { return !ms::AddCalendarObjectData(env.ctx, u, E, intruder); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.nothing()) << c.what;
    // Checked after each call and not once at the end, so a change is reported under the name of
    // the first call that made it.
    EXPECT_EQ(state(), before) << c.what;
  }
  // Without these last checks a fixture that nobody could reach would pass every case above.
  auto fb = ms::GetBusyObjects(env.ctx, kDomain, b, {}, At(1790000000), At(1810000000));
  ASSERT_TRUE(fb && fb->size() == 1u) << "the fixture is reachable from its own domain";
  auto own = ms::QueryCalendarObjects(env.ctx, kDomain, cal, {}, {}, true);
  ASSERT_TRUE(own && own->size() == 1u && own->front().Attendees.size() == 1u) << "and so is its query";
}

// The migration to attendee rows per object keeps the rows of every UID that
// has objects, once per object, and drops the others.
TEST_F(CalObjects, MigrationMovesAttendeeRowsToObjects) {
  // Runs the real migration script on small tables of the old form, where attendee rows hang on a
  // UID, and then checks the result by object id.
  Env env(db());
  std::ifstream in(env.tdb->Cockroach() ? CALS_CR_MIGRATION : CALS_PG_MIGRATION);
  ASSERT_TRUE(in);
  std::stringstream migration;
  migration << in.rdbuf();
  std::string schema = "premig_" + env.NewUser();
  // The name goes into the SQL without quotes, where a hyphen isn't allowed in an identifier.
  std::replace(schema.begin(), schema.end(), '-', '_');
  // Uses a connection of its own because search_path belongs to the session: every later script
  // must run on this same connection to reach the new schema and not the suite's tables.
  auto conn = util::pg::Conn::Open(env.ctx, env.tdb->params());
  ASSERT_TRUE(conn) << Txt(conn.error());
  // The tables as the migration finds them, in a schema of their own.
  auto st = (*conn)->ExecScript(
      env.ctx, "create schema " + schema + "; set search_path to " + schema +
                   ";"
                   "create table cals_objects (id bigint primary key, uid text not null, cal_id bigint not null);"
                   "create table cals_objects_data (object_id bigint primary key, data jsonb not null default '{}');"
                   "create table cals_objects_attendees (attendee text not null, object_uid text not null,"
                   "  partstat text not null, unique (object_uid, attendee));"
                   "insert into cals_objects values (1, 'shared', 10), (2, 'shared', 20), (3, 'alone', 10);"
                   "insert into cals_objects_attendees values ('a@d.org', 'shared', 'ACCEPTED'),"
                   "  ('b@d.org', 'shared', ''), ('c@d.org', 'alone', 'DECLINED'), ('d@d.org', 'gone', 'ACCEPTED');");
  ASSERT_TRUE(st) << Txt(st.error());
  st = (*conn)->ExecScript(env.ctx, migration.str());
  ASSERT_TRUE(st) << Txt(st.error());
  // The fixed order by object and attendee makes the whole table comparable as one string.
  auto rows = [&] {
    auto r = (*conn)->Query(env.ctx, "select string_agg(object_id || ':' || attendee || '=' || partstat, ' ' order by "
                                     "object_id, attendee) from cals_objects_attendees");
    EXPECT_TRUE(r) << Txt(r.error());
    return r ? std::string(r->Text(0, 0)) : std::string();
  };
  // The two rows of "shared" appear once for object 1 and once for object 2, the row of "alone"
  // goes to object 3, and the row of "gone" has no object and is dropped. An empty status is
  // carried over as it is.
  EXPECT_EQ(rows(), "1:a@d.org=ACCEPTED 1:b@d.org= 2:a@d.org=ACCEPTED 2:b@d.org= 3:c@d.org=DECLINED");
  // Deletes from the object table only, so the migrated attendee table must let go of object 1's
  // rows by itself and keep those of object 2 with the same UID.
  st = (*conn)->ExecScript(env.ctx, "delete from cals_objects where id = 1");
  ASSERT_TRUE(st) << Txt(st.error());
  EXPECT_EQ(rows(), "2:a@d.org=ACCEPTED 2:b@d.org= 3:c@d.org=DECLINED");
  // Leaves the schema before dropping it, and cascade takes its tables along.
  EXPECT_TRUE((*conn)->ExecScript(env.ctx, "set search_path to default; drop schema " + schema + " cascade"));
}

// Gives one property in the list form the calendar documents use. The explicit array call matters,
// because nlohmann may read nested braces as an object instead of a list.
nlohmann::json Prop(const std::string& name, const std::string& value) {
  return nlohmann::json::array({{{"Name", name}, {"Params", nlohmann::json::object()}, {"Value", value}}});
}

// Checks which objects make x busy: the calendar must be his or granted to him, count for
// free-busy and lie in the domain; he must organize the event or have accepted it; it must not be
// transparent and must overlap the window.
TEST_F(CalObjects, FreeBusy) {
  Env env(db());
  const std::string x = env.User(), o = env.User(), other = env.User();
  const int64_t T = 1800000000, H = 3600, D = 86400;  // 2027-01-15T08:00:00Z
  const int64_t own = env.NewCalendar(x, "Own"), direct = env.NewCalendar(o, "Direct"),
                group = env.NewCalendar(o, "Group"), twice = env.NewCalendar(o, "Twice"),
                noFb = env.NewCalendar(o, "NoFb", kDomain, false), elsewhere = env.NewCalendar(o, "Elsewhere"),
                far = env.NewCalendar(o, "Far", kOther);
  // The grants cover each way in: direct, by group, and both at once for the calendar "Twice". The
  // others fail for one reason each: free-busy is off, the grant is for someone else, or the
  // calendar is in another domain.
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, direct, x, "read", false));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, group, "fb1", "read", true));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, twice, x, "read", false));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, twice, "fb2", "read", true));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, noFb, x, "read", false));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kDomain, elsewhere, other, "read", false));
  ASSERT_TRUE(ms::AddCalendarAccess(env.ctx, kOther, far, x, "read", false));

  auto add = [&](int64_t cal, const std::string& uid, const std::string& organizer, Attendees att, int64_t s,
                 int64_t e, const std::string& domain = kDomain) {
    env.Add(organizer, Env::Object(cal, uid, organizer, std::move(att), At(s), At(e)), domain);
  };
  // There is no attendee row here, so x is busy as the organizer alone, and the upper-case address
  // must still match him.
  add(own, "organizer", Upper(x), {}, T + H, T + 2 * H);
  add(direct, "accepted", o, {{x, "ACCEPTED"}}, T + 3 * H, T + 4 * H);
  add(direct, "tentative", o, {{x, "TENTATIVE"}}, T + 3 * H, T + 4 * H);
  // Runs from two hours before the window to one hour into it. It is reported with its full three
  // hours, not cut at the window's start.
  add(direct, "started-before", o, {{x, "ACCEPTED"}}, T - 2 * H, T + H);
  // This event and the next only touch the window, one ending exactly at T and the other starting
  // exactly at T + 3 * D. Neither is expected, so touching an edge is no overlap.
  add(direct, "ends-at-start", o, {{x, "ACCEPTED"}}, T - H, T);
  add(direct, "starts-at-end", o, {{x, "ACCEPTED"}}, T + 3 * D, T + 3 * D + H);
  add(group, "by-group", o, {{x, "ACCEPTED"}}, T + 5 * H, T + 6 * H);
  // Reachable directly and through fb2, but expected once: two ways to a calendar must not double
  // its busy times.
  add(twice, "two-ways", o, {{x, "ACCEPTED"}}, T + 7 * H, T + 8 * H);
  add(noFb, "no-freebusy", o, {{x, "ACCEPTED"}}, T + H, T + 2 * H);
  add(elsewhere, "not-his", o, {{x, "ACCEPTED"}}, T + H, T + 2 * H);
  add(far, "far", o, {{x, "ACCEPTED"}}, T + H, T + 2 * H, kOther);
  auto clear = Env::Object(direct, "transparent", o, {{x, "ACCEPTED"}}, At(T + H), At(T + 2 * H));
  clear.Transparent = true;
  env.Add(o, clear);
  // Daily at 10:00Z since New Year, one day left out: two instances in the window.
  auto daily = Env::Object(own, "daily", x, {}, At(1798797600), At(1798801200));
  // The stored start and end are those of the first instance, two weeks before the window, so
  // without this mark the times alone would not place the object in it.
  daily.Scheduled = true;
  nlohmann::json ev = {{"Name", "VEVENT"},
                       {"Props",
                        {{"DTSTART", Prop("DTSTART", "20270101T100000Z")},
                         {"DTEND", Prop("DTEND", "20270101T110000Z")},
                         {"RRULE", Prop("RRULE", "FREQ=DAILY")},
                         {"EXDATE", Prop("EXDATE", "20270116T100000Z")}}},
                       {"Children", nullptr}};
  daily.Data = nlohmann::json{{"Name", "VCALENDAR"}, {"Props", nlohmann::json::object()}, {"Children", {ev}}}.dump();
  env.Add(x, daily);

  // The window runs from 15 January 08:00Z to 18 January 08:00Z, so the rule gives 10:00 on the
  // 15th, 16th and 17th. The excluded 16th drops out, leaving T + 2 * H and T + 2 * D + 2 * H.
  auto fb = ms::GetBusyObjects(env.ctx, kDomain, Upper(x), {"fb1", "fb2"}, At(T), At(T + 3 * D));
  ASSERT_TRUE(fb) << Txt(fb.error());
  // Collects the starts per UID in a list and not a single value, so an object returned twice
  // shows up as an extra entry.
  std::map<std::string, std::vector<int64_t>> got;
  for (const auto& b : *fb) {
    got[b.Uid].push_back(Secs(b.Start));
    EXPECT_EQ(Secs(b.End) - Secs(b.Start), b.Uid == "started-before" ? 3 * H : H) << b.Uid;
    // The organizer is left empty in a busy time, even for events x organizes himself.
    EXPECT_EQ(b.Organizer, "");
  }
  const std::map<std::string, std::vector<int64_t>> want = {
      {"organizer", {T + H}},           {"accepted", {T + 3 * H}}, {"started-before", {T - 2 * H}},
      {"by-group", {T + 5 * H}},        {"two-ways", {T + 7 * H}},
      {"daily", {T + 2 * H, T + 2 * D + 2 * H}}};
  EXPECT_EQ(got, want);

  // The same question without groups: a calendar granted only to fb1 must drop out, which shows
  // that group access comes from the list passed in.
  auto noGroups = ms::GetBusyObjects(env.ctx, kDomain, x, {}, At(T), At(T + 3 * D));
  ASSERT_TRUE(noGroups);
  for (const auto& b : *noGroups) EXPECT_NE(b.Uid, "by-group");
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::calendars::test
