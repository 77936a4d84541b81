// Tests of replies by mail: only an existing attendee's own status of a stored event of the domain changes.
#include <gtest/gtest.h>

#include <algorithm>

#include "dav/caldav/invite_testenv.h"
#include "plugins/actions/mailstorage/calendar_replies.h"

namespace orvo::dav::caldav::test {
namespace {

// Each test builds its own InviteEnv on the db() this suite gives it.
class MailReplies : public BoxSuite {};

// Takes its list by value, so a braced list can be passed and sorted in place; the rows that Event
// returns are compared in sorted order.
Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// A calendar file with the given METHOD line (none when empty), UID, ORGANIZER (none when empty) and ATTENDEE lines.
std::string Ics(const std::string& method, const std::string& uid, const Strings& attendees,
                const std::string& organizer) {
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//remote//EN\r\n";
  if (!method.empty()) s += "METHOD:" + method + "\r\n";
  s += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\n";
  if (!organizer.empty()) s += "ORGANIZER:" + organizer + "\r\n";
  // An entry brings its own parameters and the colon before the value:
  // "PARTSTAT=ACCEPTED:mailto:a@b" becomes "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@b".
  for (const auto& a : attendees) s += "ATTENDEE;" + a + "\r\n";
  return s + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Sends one reply per case against the same stored events. The state is reset before each case, so
// the cases do not depend on their order, and everything a reply must leave alone is checked after
// each one.
TEST_F(MailReplies, OnlyAnExistingAttendeesOwnStatus) {
  InviteEnv env(db());
  const std::string org = env.User(), ext = env.NewUser() + "@remote.test", farOrg = env.User(kOther);
  const int64_t cal = env.NewCalendar(org), farCal = env.NewCalendar(farOrg, kOther);
  const std::string base = env.NewUser();
  const std::string ev = base + "-ev", farEv = base + "-far";
  // Stored events whose UIDs no reply may name.
  const std::string slash = base + "/x", control = base + "-\x01", longUid = base + std::string(1025, 'u');
  auto rows = [&](const std::string& extStatus) {
    Strings r = {"c@d.org=NEEDS-ACTION", ext + "=" + extStatus, org + "=ACCEPTED"};
    std::sort(r.begin(), r.end());
    return r;
  };
  const Strings before = rows("NEEDS-ACTION");
  // All four events get the same attendees, so the one list in before serves as the expected value
  // whichever UID a case looks at.
  for (const auto& uid : {ev, slash, control, longUid})
    env.AddEvent(cal, uid, org, {{org, "ACCEPTED"}, {ext, "NEEDS-ACTION"}, {"c@d.org", "NEEDS-ACTION"}});
  // Lists ext as well, so in the case that names this UID the domain is what keeps the reply from
  // taking effect.
  env.AddEvent(farCal, farEv, farOrg, {{farOrg, "ACCEPTED"}, {ext, "NEEDS-ACTION"}}, kOther);
  // An attendee's own copy of org's ev, and mal's event of that UID that lists ext too.
  const std::string att = env.User(), mal = env.User();
  const int64_t attCal = env.NewCalendar(att), malCal = env.NewCalendar(mal);
  // The two events share ev's UID but differ in organizer: att's copy names org and must follow a
  // reply to org, mal's names mal and must stay as it is.
  env.AddEvent(attCal, ev, org, {{att, "ACCEPTED"}, {ext, "NEEDS-ACTION"}});
  env.AddEvent(malCal, ev, mal, {{mal, "ACCEPTED"}, {ext, "NEEDS-ACTION"}});
  // Checks the starting state first; otherwise a case that expects no change would be compared
  // with a list that was never stored.
  ASSERT_EQ(env.Event(cal, ev).first, before);
  const std::string upperExt = plugins::modules::mailstorage::pgsql2::boxes::test::Upper(ext);

  // One mail and its expected effect. An empty extStatus also means that the result must be
  // reported as not applied.
  struct Case {
    std::string name;
    std::string sender, ics;
    std::string extStatus;  // ext's status afterwards; empty: nothing changed at all
    std::string uid;        // the event looked at; empty: ev
  };
  const std::string declined = "PARTSTAT=DECLINED:mailto:" + ext;
  const std::string o = "mailto:" + org;
  const std::string upperOrg = plugins::modules::mailstorage::pgsql2::boxes::test::Upper(org);
  // The refused cases mostly differ from an accepted reply in one point, so a failure shows which
  // check is gone. They use DECLINED where ext is NEEDS-ACTION, so a wrongly applied reply shows
  // in the rows.
  const Case cases[] = {
      {"his acceptance", ext, Ics("REPLY", ev, {"PARTSTAT=ACCEPTED:mailto:" + ext}, o), "ACCEPTED", ""},
      {"letter case of mailto, address and status", upperExt,
       Ics("reply", ev, {"PARTSTAT=ACCEPTED:mailto:c@d.org", "PARTSTAT=declined:MAILTO:" + upperExt}, o), "DECLINED",
       ""},
      {"no ATTENDEE for him", ext, Ics("REPLY", ev, {"PARTSTAT=DECLINED:mailto:c@d.org"}, o), "", ""},
      {"not an attendee of the event", "stranger@remote.test",
       Ics("REPLY", ev, {"PARTSTAT=ACCEPTED:mailto:stranger@remote.test"}, o), "", ""},
      {"a request", ext, Ics("REQUEST", ev, {declined}, o), "", ""},
      {"no METHOD", ext, Ics("", ev, {declined}, o), "", ""},
      {"no PARTSTAT", ext, Ics("REPLY", ev, {"CN=Ext:mailto:" + ext}, o), "", ""},
      {"another domain's event", ext, Ics("REPLY", farEv, {declined}, o), "", ""},
      {"UID with a slash", ext, Ics("REPLY", slash, {declined}, o), "", slash},
      {"UID with a control character", ext, Ics("REPLY", control, {declined}, o), "", control},
      {"long UID", ext, Ics("REPLY", longUid, {declined}, o), "", longUid},
      {"empty UID", ext, Ics("REPLY", "", {declined}, o), "", ""},
      {"unknown UID", ext, Ics("REPLY", base + "-new", {"PARTSTAT=ACCEPTED:mailto:" + ext}, o), "", ""},
      {"ORGANIZER in capitals", ext, Ics("REPLY", ev, {"PARTSTAT=TENTATIVE:mailto:" + ext}, "MAILTO:" + upperOrg),
       "TENTATIVE", ""},
      {"no ORGANIZER", ext, Ics("REPLY", ev, {declined}, ""), "", ""},
      {"another ORGANIZER than the event's", ext, Ics("REPLY", ev, {declined}, "mailto:stranger@remote.test"), "", ""},
      {"an attendee's copy is no organizer's", ext, Ics("REPLY", ev, {declined}, "mailto:" + att), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = c.uid.empty() ? ev : c.uid;
    // Puts the update times far in the past, at second 1000, so that a write during the case shows
    // as a later time. The prefix covers all the events made above, since their UIDs start with
    // base.
    env.Exec("update cals_objects set updated_at = to_timestamp(1000) where uid like $1", {base + "%"});
    env.Exec("update cals_calendars set updated_at = to_timestamp(1000) where id = any($1)",
             {std::vector<int64_t>{cal, attCal, malCal}});
    // Undoes the status an earlier case may have stored, which makes before the right list again.
    env.Exec("update cals_objects_attendees set partstat = 'NEEDS-ACTION' where attendee = $1", {ext});
    // Must be read after the resets, since the comparison below covers the update time as well as
    // the attendees.
    const auto farBefore = env.Event(farCal, farEv, kOther);

    // An ignored reply is a success too: the call returns a value with applied false and a reason
    // in ignored. Only a file that does not read is an error.
    auto st = ms::PutIcsFromEmail(env.ctx, kDomain, c.sender, c.ics);
    ASSERT_TRUE(st) << Txt(st.error());
    EXPECT_EQ(st->applied, !c.extStatus.empty()) << st->ignored;
    // Exactly one of the two is set: either the reply was applied or there is a text saying why
    // not.
    EXPECT_EQ(st->ignored.empty(), st->applied);

    const auto [got, updated] = env.Event(cal, uid);
    // The query names a single calendar, so the count is 1 when its time moved and 0 when not.
    const int64_t ctagMoved =
        env.Count("select count(*) from cals_calendars where id = $1 and updated_at > to_timestamp(1000)", {cal});
    if (c.extStatus.empty()) {
      EXPECT_EQ(got, before);
      EXPECT_EQ(updated, 1000) << "the event is not touched";
      EXPECT_EQ(ctagMoved, 0);
    } else {
      EXPECT_EQ(got, rows(c.extStatus));
      EXPECT_GT(updated, 1000);
      EXPECT_EQ(ctagMoved, 1) << "the calendar of a changed event has a new ctag";
    }
    // The attendee's copy of org's event follows it; mal's event is not org's.
    EXPECT_EQ(env.Event(attCal, ev).second > 1000, !c.extStatus.empty());
    EXPECT_EQ(env.Count("select count(*) from cals_calendars where id = $1 and updated_at > to_timestamp(1000)",
                        {attCal}),
              c.extStatus.empty() ? 0 : 1);
    EXPECT_EQ(env.Event(malCal, ev).second, 1000) << "another organizer's event is not touched";
    EXPECT_EQ(env.Event(malCal, ev).first, Sorted({mal + "=ACCEPTED", ext + "=NEEDS-ACTION"}));
    EXPECT_EQ(env.Event(farCal, farEv, kOther), farBefore);
    // Seven are four events in cal, the far one, att's copy and mal's. The unknown UID starts with
    // base too, so an event created for it would make this eight.
    EXPECT_EQ(env.Count("select count(*) from cals_objects where uid like $1", {base + "%"}), 7) << "nothing created";
    EXPECT_TRUE(env.Items().empty()) << "no mail";
  }
}

// Unlike a reply that is merely ignored, these return an error: empty text, plain text, a calendar
// without its END line, and a complete object that is a VCARD instead of a VCALENDAR.
TEST_F(MailReplies, MalformedFileIsAnError) {
  InviteEnv env(db());
  const std::string files[] = {"", "not a calendar", "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\n",
                               "BEGIN:VCARD\r\nVERSION:4.0\r\nEND:VCARD\r\n"};
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(ms::PutIcsFromEmail(env.ctx, kDomain, "ext@remote.test", f));
  }
}

}  // namespace
}  // namespace orvo::dav::caldav::test
