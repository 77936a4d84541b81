// Tests of calendar object writes: stored form, attendees, preconditions, ctag, permissions, invitations.
#include <gtest/gtest.h>

#include <functional>

#include "dav/caldav/caldav_testenv.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::dav::caldav::test {
namespace {

class WritesTest : public CalSuite {};

// The times are in UTC, so the stored start and end don't depend on the zone of the machine. Tests
// that aren't about times put these two lines first, because an event without DTSTART is refused
// with 400.
const Strings kTimes = {"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"};

// Needed where an expected list holds addresses from env.User(), whose order the test can't write
// down beforehand.
Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// Takes the first list by value, so kTimes and the other shared lists stay as they are, and keeps
// the order of the lines, which BEGIN and END pairs depend on.
Strings With(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Follows one new object through the store: the event goes into JSON without its attendees, these
// go into rows, and reading puts the two together again. The same write sends one mail to the
// others.
TEST_F(WritesTest, CreateStoresTheEventApartFromItsAttendees) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  const std::string zed = env.User();
  std::string orgMixed = env.org;
  // The first letter is raised so that the test can tell the two uses of the address apart: the
  // Organizer column holds it in lower case, the stored ORGANIZER line keeps the client's
  // spelling.
  orgMixed[0] = char(std::toupper(orgMixed[0]));
  const std::string zedUpper = plugins::modules::mailstorage::pgsql2::boxes::test::Upper(zed);
  // zed is listed twice, the second time in upper case and with another status, to check that the
  // first line wins. X-MOZ properties stand in the event, in its alarm and at calendar level,
  // since only those directly in the event are to be removed.
  const std::string ics =
      Ics(With(kTimes, {"SUMMARY:Plan", "ORGANIZER;SCHEDULE-AGENT=CLIENT;PARTSTAT=NEEDS-ACTION:mailto:" + orgMixed,
                        "X-MOZ-SEND-INVITATIONS:TRUE", "ATTENDEE;CN=Zed;PARTSTAT=NEEDS-ACTION:mailto:" + zed,
                        "ATTENDEE;PARTSTAT=TENTATIVE:MAILTO:Amy@E.org", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:" + zedUpper,
                        "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + env.org, "BEGIN:VALARM", "X-MOZ-LASTACK:1",
                        "ACTION:DISPLAY", "END:VALARM"}),
          {"X-MOZ-TOP:1"});
  auto loc = env.Put(env.org, cal, env.ev, ics);
  ASSERT_TRUE(loc) << Text(loc.error());
  EXPECT_EQ(*loc, ObjectPath(env.org, cal, env.ev));

  const auto row = env.Get(cal, env.ev);
  EXPECT_EQ(row.Organizer, env.org);
  EXPECT_EQ(row.Start, *ParseETagText("2024-01-02 10:00:00 +0000 UTC"));
  EXPECT_EQ(row.End, *ParseETagText("2024-01-02 11:00:00 +0000 UTC"));
  // Four ATTENDEE lines become three rows: zed's second line is dropped together with its
  // ACCEPTED, and the organizer's NEEDS-ACTION has been raised to ACCEPTED.
  EXPECT_EQ(env.Rows(row.Id), (Strings{"amy@e.org=TENTATIVE", env.org + "=ACCEPTED", zed + "=NEEDS-ACTION"}));
  auto stored = davcore::ical::CalendarFromJSON(row.Data);
  ASSERT_TRUE(stored) << Text(stored.error());
  EXPECT_TRUE(EventLines(*stored, "ATTENDEE").empty());
  EXPECT_TRUE(EventLines(*stored, "X-MOZ-SEND-INVITATIONS").empty());
  EXPECT_NE(stored->Prop("X-MOZ-TOP"), nullptr);                                   // not in the VEVENT: kept
  // The alarm is a child component, and the clean-up goes through the event's own properties
  // without descending into children.
  EXPECT_NE(stored->FirstEvent()->Child("VALARM")->Prop("X-MOZ-LASTACK"), nullptr);  // likewise
  EXPECT_EQ(EventLines(*stored, "ORGANIZER"), Strings{";PARTSTAT=ACCEPTED:mailto:" + orgMixed});

  auto got = env.GetObj(env.org, cal, env.ev);
  ASSERT_TRUE(got) << Text(got.error());
  const std::string four = ";ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=";
  // The lines are built anew from the rows, so zed's CN is not among them and amy's address is in
  // lower case.
  EXPECT_EQ(EventLines(*got->Data, "ATTENDEE"), (Strings{four + "TENTATIVE:mailto:amy@e.org",
                                                         four + "ACCEPTED:mailto:" + env.org,
                                                         four + "NEEDS-ACTION:mailto:" + zed}));

  // Three attendees, one of them the writer: one invitation to the two others.
  ASSERT_EQ(env.invites.calls.size(), 1u);
  const auto& inv = env.invites.calls[0];
  EXPECT_EQ(inv.domain, kDomain);
  EXPECT_EQ(inv.title, "Приглашение: \"Plan\"");
  // put() takes the recipients from the rows it has just stored and leaves out the address equal
  // to the Organizer, here the writer himself.
  EXPECT_EQ(inv.to, (Strings{"amy@e.org", zed}));
  // The event is mailed after its attendees were taken out; the recipients travel beside it in
  // their own list.
  EXPECT_EQ(inv.ics.find("ATTENDEE"), std::string::npos);
  EXPECT_EQ(inv.ics.find("X-MOZ-SEND"), std::string::npos);
}

// Who is mailed for a write: the organizer's changes go to his attendees as
// invitations; an attendee's write goes to nobody but the organizer, as a
// reply when his own status changed; nobody writes for another organizer.
TEST_F(WritesTest, RecipientsOfWrites) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  const std::string bob = env.User(), carl = env.User(), mal = env.User();
  const int64_t bobCal = env.NewCalendar(bob), malCal = env.NewCalendar(mal);
  // The ORGANIZER is env.org whoever does the writing, so a write by mal speaks for somebody else
  // and a write by bob is an attendee's own copy.
  auto event = [&](const std::string& bobStatus, const std::string& description, const Strings& more = {}) {
    return Ics(With(With(kTimes, {"SUMMARY:Plan", "DESCRIPTION:" + description, "ORGANIZER:mailto:" + env.org,
                                  "ATTENDEE;PARTSTAT=" + bobStatus + ":mailto:" + bob}),
                    more));
  };
  const Strings amy = {"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:amy@e.org"};
  const std::string dan = env.User();  // holds "all" on the organizer's calendar
  // This grant lets dan past the permission check. He counts as organizing because the event's
  // ORGANIZER is the owner of the calendar he writes to, so his change is mailed just as the
  // owner's would be.
  env.Grant(cal, dan, "all");
  // kBobFiled: bob writes after filing his copy as invited; kDan: dan writes
  // the organizer's copy in the organizer's calendar.
  enum Writer { kOrg, kBob, kBobFiled, kMal, kDan };
  // A mail depends on the role and on what changed. bob's first copy with NEEDS-ACTION is silent,
  // because no status before and NEEDS-ACTION now both mean "no answer yet"; with ACCEPTED it
  // sends a reply. mal is refused while the list lacks him. Once he lists himself he passes as an
  // attendee, and his copy is stored without a mail, since he too has given no answer.
  struct Case {
    std::string name;
    Writer writer;
    std::string update;
    Strings want;        // recipients of the one mail; none: no mail
    std::string method;  // of that mail
    // 0 expects the write to succeed, also in the rows that send no mail.
    int refused = 0;     // the write's HTTP status when it is refused
  } cases[] = {
      {"organizer, same event", kOrg, event("NEEDS-ACTION", "one", amy), {}, ""},
      {"organizer, only X-MOZ differs", kOrg, event("NEEDS-ACTION", "one", With(amy, {"X-MOZ-GENERATION:9"})), {}, ""},
      {"organizer, new description", kOrg, event("NEEDS-ACTION", "two", amy), {"amy@e.org", bob}, "REQUEST"},
      {"organizer adds an attendee", kOrg, event("NEEDS-ACTION", "one", With(amy, {"ATTENDEE:mailto:" + carl})),
       Strings{"amy@e.org", bob, carl}, "REQUEST"},
      {"organizer drops an attendee", kOrg, event("NEEDS-ACTION", "one"), {bob}, "REQUEST"},
      {"attendee files his copy as invited", kBob, event("NEEDS-ACTION", "one", amy), {}, ""},
      {"attendee files his copy accepted", kBob, event("ACCEPTED", "one", amy), {env.org}, "REPLY"},
      {"attendee accepts", kBobFiled, event("ACCEPTED", "one", amy), {env.org}, "REPLY"},
      {"attendee keeps his status, edits his copy", kBobFiled, event("NEEDS-ACTION", "his own notes", amy), {}, ""},
      {"attendee drops the others from his copy", kBobFiled, event("DECLINED", "one"), {env.org}, "REPLY"},
      {"a stranger lists himself among the attendees", kMal,
       event("NEEDS-ACTION", "forged", With(amy, {"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + mal})), {}, ""},
      {"a stranger writes the organizer's event", kMal, event("NEEDS-ACTION", "forged", amy), {}, "", 403},
      {"a delegate changes the organizer's event", kDan, event("NEEDS-ACTION", "two", amy), {"amy@e.org", bob},
       "REQUEST"},
  };
  int n = 0;
  // One case: its failed assertions end it, not the others.
  auto check = [&](const Case& c) {
    // A UID of its own for each case, so that the copies of one case are not the stored state of
    // the next.
    const std::string uid = env.ev + std::to_string(++n);
    env.invites.calls.clear();
    // The organizer's first write is the state that the case's update is compared with:
    // description "one", bob and amy invited. It mails an invitation itself, which is checked and
    // then cleared so that only the update's mail is counted.
    env.MustPut(env.org, cal, uid, event("NEEDS-ACTION", "one", amy));
    ASSERT_EQ(env.invites.calls.size(), 1u);
    env.invites.calls.clear();
    // With a filed copy the writer's earlier status is NEEDS-ACTION; without one it is empty. The
    // kBob rows cover the second way.
    if (c.writer == kBobFiled) {
      env.MustPut(bob, bobCal, uid, event("NEEDS-ACTION", "one", amy));
      EXPECT_TRUE(env.invites.calls.empty()) << "filing his copy mails nobody";
      env.invites.calls.clear();
    }
    const std::string writer = c.writer == kOrg ? env.org : c.writer == kMal ? mal : c.writer == kDan ? dan : bob;
    // dan writes into the organizer's calendar, while bob and mal write into calendars of their
    // own. A refusal of mal is thus about the ORGANIZER and not about access to the calendar.
    const int64_t writerCal = c.writer == kOrg || c.writer == kDan ? cal : c.writer == kMal ? malCal : bobCal;
    auto r = env.Put(writer, writerCal, uid, c.update);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(StatusOf(r.error()), c.refused);
      // The condition's name tells this 403 from the plain "Forbidden" of a missing permission.
      EXPECT_NE(Text(r.error()).find("valid-organizer"), std::string::npos) << Text(r.error());
      // env.Get() gives Id 0 when there is no such object.
      EXPECT_EQ(env.Get(writerCal, uid).Id, 0) << "nothing stored";
    } else {
      ASSERT_TRUE(r) << Text(r.error());
    }
    if (c.want.empty()) {
      EXPECT_TRUE(env.invites.calls.empty());
      // Leaves the lambda and so ends this case only.
      return;
    }
    ASSERT_EQ(env.invites.calls.size(), 1u);
    const auto& call = env.invites.calls[0];
    Strings want = c.want;
    // The rows list the recipients in reading order, while bob's and carl's addresses are known
    // only at run time.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(call.to, want);
    if (c.method == "REPLY") {
      const auto mail = Parse(call.ics);
      ASSERT_NE(mail.Prop("METHOD"), nullptr);
      EXPECT_EQ(mail.Prop("METHOD")->value, "REPLY");
      // The expected status is read from the update itself: one row declines, and the other
      // replies accept.
      const std::string status = c.update.find("DECLINED") != std::string::npos ? "DECLINED" : "ACCEPTED";
      // The reply names bob alone, though amy was in most of the updates: put() removes the
      // attendee list and replyOf() adds the writer's line with nothing but PARTSTAT.
      EXPECT_EQ(EventLines(mail, "ATTENDEE"), Strings{";PARTSTAT=" + status + ":mailto:" + bob});
      EXPECT_EQ(EventLines(mail, "ORGANIZER"), Strings{";PARTSTAT=ACCEPTED:mailto:" + env.org});
    } else {
      // An organizer's mail is checked here just for not being a reply.
      EXPECT_EQ(call.ics.find("METHOD:REPLY"), std::string::npos);
    }
  };
  for (const auto& c : cases) {
    // Puts the case's name on each failure inside check(), so the assertions there needn't repeat
    // it.
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// An attendee's answer reaches the other copies of the organizer's event:
// each copy it changes gets a new ETag and its calendar a new ctag; other
// calendars and copies that it does not change keep theirs.
TEST_F(WritesTest, AnAnswerMovesTheTagsOfWhatItChanges) {
  DavEnv env(db());
  const std::string bob = env.User(), carl = env.User(), mal = env.User();
  // spare belongs to the organizer but never holds the event. It shows that an answer moves the
  // ctag of the calendar with the changed copy and not of each calendar its owner has.
  const int64_t cal = env.NewCalendar(env.org), spare = env.NewCalendar(env.org), bobCal = env.NewCalendar(bob),
                carlCal = env.NewCalendar(carl), malCal = env.NewCalendar(mal);
  // The organizer is a parameter so that mal can store an event of the same UID that he organizes
  // himself, with bob in its list too.
  auto event = [&](const std::string& organizer, const std::string& bobStatus) {
    return Ics(With(kTimes, {"SUMMARY:Plan", "ORGANIZER:mailto:" + organizer,
                             "ATTENDEE;PARTSTAT=" + bobStatus + ":mailto:" + bob,
                             "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + carl}));
  };
  env.MustPut(env.org, cal, env.ev, event(env.org, "NEEDS-ACTION"));
  env.MustPut(carl, carlCal, env.ev, event(env.org, "NEEDS-ACTION"));
  env.MustPut(mal, malCal, env.ev, event(mal, "NEEDS-ACTION"));  // mal's own event of that UID
  env.MustPut(bob, bobCal, env.ev, event(env.org, "NEEDS-ACTION"));
  struct Seen {
    std::string etag;
    orvotypes::TimePoint ctag;
  };
  // Reads both tags through the backend, as a client would see them.
  auto seen = [&](const std::string& owner, int64_t c) {
    auto got = env.GetObj(owner, c, env.ev);
    return Seen{got ? got->ETag : "", env.Ctag(owner, c)};
  };
  // Taken after all four copies are filed, since each of those writes moves tags on its own.
  const Seen org0 = seen(env.org, cal), carl0 = seen(carl, carlCal), mal0 = seen(mal, malCal);
  const auto spare0 = env.Ctag(env.org, spare);

  // bob writes to his own calendar alone; what changes in the copies of env.org and carl comes
  // from his status being carried over to them.
  env.MustPut(bob, bobCal, env.ev, event(env.org, "ACCEPTED"));
  const Seen org1 = seen(env.org, cal), carl1 = seen(carl, carlCal), mal1 = seen(mal, malCal);
  EXPECT_NE(org1.etag, org0.etag);
  EXPECT_NE(org1.ctag, org0.ctag);
  EXPECT_NE(carl1.etag, carl0.etag);
  EXPECT_NE(carl1.ctag, carl0.ctag);
  EXPECT_EQ(mal1.etag, mal0.etag) << "another organizer's event is not his to answer";
  EXPECT_EQ(mal1.ctag, mal0.ctag);
  EXPECT_EQ(env.Ctag(env.org, spare), spare0);
  // In the organizer's rows bob's status alone has changed. The list is sorted because the order
  // of the two made-up addresses isn't known here.
  EXPECT_EQ(env.Rows(env.Get(cal, env.ev).Id), Sorted({bob + "=ACCEPTED", carl + "=NEEDS-ACTION"}));

  // The same answer again changes no other copy.
  env.MustPut(bob, bobCal, env.ev, event(env.org, "ACCEPTED"));
  const Seen org2 = seen(env.org, cal), carl2 = seen(carl, carlCal);
  EXPECT_EQ(org2.etag, org1.etag);
  EXPECT_EQ(org2.ctag, org1.ctag);
  EXPECT_EQ(carl2.etag, carl1.etag);
}

// ETagText gives the bare text, while If-Match and If-None-Match carry a tag in double quotes.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A tag is compared as a time and not as text, so the current time written in UTC matches too. A
// weak tag never satisfies If-Match but does count for If-None-Match. With both headers given,
// passing If-Match is not enough: a failing If-None-Match still stops the write.
TEST_F(WritesTest, PreconditionsOnAnExistingObject) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  enum Want { kOk, kEtag };
  struct Case {
    std::string name, ifNoneMatch, ifMatch;  // "cur"/"utc"/"old"/"weak"/"list..." stand for ETags of the stored time
    Want want;
  } cases[] = {
      {"If-None-Match *", "*", "", kEtag},
      {"If-Match current", "", "cur", kOk},
      {"If-Match current, written in UTC", "", "utc", kOk},
      {"If-Match *", "", "*", kOk},
      {"If-Match a list holding the current", "", "list old, cur", kOk},
      {"If-Match another time", "", "old", kEtag},
      {"If-Match a list without the current", "", "list old, weak", kEtag},
      {"If-Match not a time", "", Quoted("abc"), kEtag},
      {"If-Match the current marked weak", "", "weak", kEtag},
      {"If-Match no quoted tag", "", "abc", kEtag},
      {"If-None-Match current", "cur", "", kEtag},
      {"If-None-Match the current marked weak", "weak", "", kEtag},
      {"If-None-Match another time", "old", "", kOk},
      {"If-None-Match not a time", Quoted("abc"), "", kOk},
      {"If-Match passes, If-None-Match fails", "cur", "cur", kEtag},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = "p" + std::to_string(++n);
    // Each row gets a fresh object, because a write that passes changes the time that the tags are
    // made from.
    env.MustPut(env.org, cal, uid, Ics(With(kTimes, {"SUMMARY:first"})));
    const auto before = env.Get(cal, uid);
    // Turns a row's word into a header value. It is a std::function and not an auto lambda because
    // it calls itself for list items and for the weak form.
    std::function<std::string(const std::string&)> tag = [&](const std::string& v) -> std::string {
      if (v.starts_with("list ")) {
        std::string out;
        // In "list old, cur" the comma is at index 8: three characters from index 5 give "old",
        // and the text from index 10 gives "cur".
        for (const auto& t : {v.substr(5, v.find(',') - 5), v.substr(v.find(',') + 2)})
          out += (out.empty() ? "" : ", ") + tag(t);
        return out;
      }
      if (v == "weak") return "W/" + tag("cur");
      if (v == "cur") return Quoted(ETagText(before.UpdatedAt));
      // One microsecond is the smallest step the store keeps, so a comparison that rounded the
      // times would wrongly accept this tag.
      if (v == "old") return Quoted(ETagText(before.UpdatedAt - std::chrono::microseconds(1)));
      if (v == "utc") {
        // The time is split into whole seconds, which UTCForm writes, and the microseconds left
        // over.
        const auto secs = std::chrono::floor<std::chrono::seconds>(before.UpdatedAt);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(before.UpdatedAt - secs).count();
        std::string t = UTCForm(secs);  // 20240102T100000Z
        // The pieces are cut out by position, skipping the "T" at index 8. {:06} pads the fraction
        // with zeros on the left: 123 microseconds must read .000123, as .123 would be another
        // time.
        return Quoted(fmt::format("{}-{}-{} {}:{}:{}.{:06} +0000 UTC", t.substr(0, 4), t.substr(4, 2),
                                  t.substr(6, 2), t.substr(9, 2), t.substr(11, 2), t.substr(13, 2), us));
      }
      return v;
    };
    // The first member is If-None-Match and the second If-Match, the same order as in the rows.
    PutCalendarObjectOptions opts{{tag(c.ifNoneMatch)}, {tag(c.ifMatch)}};
    auto r = env.Put(env.org, cal, uid, Ics(With(kTimes, {"SUMMARY:second"})), opts);
    const auto after = env.Get(cal, uid);
    if (c.want == kOk) {
      ASSERT_TRUE(r) << c.name << ": " << Text(r.error());
      // writeTime() always goes past the stored time, even if the clock hasn't moved on, so a
      // strict comparison holds here.
      EXPECT_GT(after.UpdatedAt, before.UpdatedAt) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(commerr::Is(r.error(), orvotypes::EtagError()), c.want == kEtag) << c.name << ": " << Text(r.error());
    // The error carries no HTTP status of its own at this level; it is recognised as the EtagError
    // instead.
    EXPECT_EQ(StatusOf(r.error()), 0) << c.name;
    // put() checks the preconditions before it writes, so a refused write leaves both the time and
    // the data alone.
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt) << c.name;
    EXPECT_EQ(after.Data, before.Data) << c.name;
  }
}

// Without a stored object If-Match fails for a tag and for "*" alike, since there is nothing to
// match, while If-None-Match passes in both forms. "*" there is how a client asks to create and
// never to overwrite.
TEST_F(WritesTest, PreconditionsOnAMissingObject) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  struct Case {
    std::string name, ifNoneMatch, ifMatch;
    bool created;
  } cases[] = {
      {"If-Match a tag", "", Quoted("2024-01-02 10:00:00 +0000 UTC"), false},
      {"If-Match *", "", "*", false},
      {"If-None-Match *", "*", "", true},
      {"If-None-Match a tag", Quoted("2024-01-02 10:00:00 +0000 UTC"), "", true},
      {"no precondition", "", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = "m" + std::to_string(++n);
    auto r = env.Put(env.org, cal, uid, Ics(kTimes), PutCalendarObjectOptions{{c.ifNoneMatch}, {c.ifMatch}});
    EXPECT_EQ(bool(r), c.created) << c.name;
    // The error may be read only when the write failed, hence the condition around the check.
    if (!r) {
      EXPECT_TRUE(commerr::Is(r.error(), orvotypes::EtagError())) << c.name << ": " << Text(r.error());
    }
    EXPECT_EQ(env.Get(cal, uid).Id != 0, c.created) << c.name;
  }
}

// The writes follow each other closely, possibly within one tick of the clock. The stored time
// still moves, because writeTime() adds a microsecond to the previous one when the clock is not
// ahead of it; otherwise a client would take the old and the new object for the same.
TEST_F(WritesTest, EveryWriteGivesANewETagAndCtag) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  const auto ctag0 = env.Ctag(env.org, cal);
  std::vector<std::string> etags;
  std::vector<orvotypes::TimePoint> ctags;
  for (int i = 0; i < 3; ++i) {
    // The summary differs each time, so that each write is a real change of the event.
    env.MustPut(env.org, cal, env.ev, Ics(With(kTimes, {"SUMMARY:v" + std::to_string(i)})));
    auto got = env.GetObj(env.org, cal, env.ev);
    ASSERT_TRUE(got) << Text(got.error());
    etags.push_back(got->ETag);
    ctags.push_back(env.Ctag(env.org, cal));
  }
  EXPECT_NE(ctags[0], ctag0);
  EXPECT_NE(etags[0], etags[1]);
  EXPECT_NE(etags[1], etags[2]);
  EXPECT_NE(ctags[0], ctags[1]);
  EXPECT_NE(ctags[1], ctags[2]);
}

// Writing needs exactly "all". "read", no grant, and a word such as "write" that the check doesn't
// know are all turned down with the same 403.
TEST_F(WritesTest, PermissionsOfWrites) {
  DavEnv env(db());
  struct Case {
    std::string name, perm;
    bool group;
    bool allowed;
  } cases[] = {
      {"all", "all", false, true},
      {"all by a group", "all", true, true},
      {"read", "read", false, false},
      {"no access", "", false, false},
      {"unknown permission", "write", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = env.ev + "-" + std::to_string(++n);
    // A new writer and a new calendar for each row, so that a grant of one row can't let the
    // writer of another in.
    const std::string writer = env.User();
    const int64_t cal = env.NewCalendar(env.org);
    // For a group row the grant goes to the group, and the writer gets in only by being its
    // member; he holds nothing under his own address.
    if (c.group) env.groups->byEmail[writer] = {"g-" + writer};
    if (!c.perm.empty()) env.Grant(cal, c.group ? "g-" + writer : writer, c.perm, c.group);
    const auto ctag = env.Ctag(env.org, cal);
    auto r = env.Put(writer, cal, uid, Ics(With(kTimes, {"ATTENDEE:mailto:x@e.org"})));
    EXPECT_EQ(bool(r), c.allowed) << c.name;
    if (!r) {
      EXPECT_EQ(StatusOf(r.error()), 403) << c.name;
      EXPECT_EQ(Text(r.error()), "403 Forbidden: Forbidden") << c.name;
      // The permission is checked before anything is stored, so a refused write must not make
      // clients read the calendar again.
      EXPECT_EQ(env.Ctag(env.org, cal), ctag) << c.name;
    }
    EXPECT_EQ(env.Get(cal, uid).Id != 0, c.allowed) << c.name;
  }
  EXPECT_EQ(env.invites.calls.size(), 2u);  // the two allowed writes
}

// When the user's domain has no calendar features, put() hands over to writeOwnStatus() before it
// looks at permissions or preconditions. The stored event of the organizer is left as it is, and
// one status in its rows changes.
TEST_F(WritesTest, UsersOfOtherDomainsWriteOnlyTheirOwnStatus) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  env.MustPut(env.org, cal, env.ev,
              Ics(With(kTimes, {"SUMMARY:Plan", "ORGANIZER:mailto:" + env.org,
                                "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:ext@other.net",
                                "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:amy@e.org"})));
  env.invites.calls.clear();
  const auto ctx = env.As("ext@other.net");
  // Calendar 0 need not exist: on this way the event is found by its object name and the
  // organizer's address, and the calendar id is not used.
  const std::string path = "/caldav/ext@other.net/calendars/0/" + env.ev + ".ics";
  // The changed SUMMARY is there to show that nothing but the writer's status gets through.
  auto reply = [&](const Strings& attendees) {
    return Parse(Ics(With(With(kTimes, {"SUMMARY:Changed", "ORGANIZER:mailto:" + env.org}), attendees)));
  };
  // The file also tries to decline for amy, which must be ignored, and spells the writer's own
  // address in another letter case, which must still be recognised.
  auto r = env.be.PutCalendarObject(
      ctx, path,
      reply({"ATTENDEE;PARTSTAT=DECLINED:mailto:amy@e.org", "ATTENDEE;PARTSTAT=ACCEPTED:MAILTO:Ext@Other.net"}), {});
  ASSERT_TRUE(r) << Text(r.error());
  // No object of his own was written, so the location that comes back is empty.
  EXPECT_EQ(*r, "");
  const auto row = env.Get(cal, env.ev);
  EXPECT_EQ(env.Rows(row.Id), (Strings{"amy@e.org=NEEDS-ACTION", "ext@other.net=ACCEPTED"}));
  EXPECT_EQ(EventLines(*davcore::ical::CalendarFromJSON(row.Data), "SUMMARY"), Strings{":Plan"});
  EXPECT_TRUE(env.invites.calls.empty());

  // Nothing to store: the file does not name him, or the event does not list him.
  auto notNamed = env.be.PutCalendarObject(ctx, path, reply({"ATTENDEE;PARTSTAT=DECLINED:mailto:amy@e.org"}), {});
  // The refusal comes from the file: its attendee list doesn't hold the writer, so there is no
  // status to take from it.
  ASSERT_FALSE(notNamed);
  EXPECT_EQ(StatusOf(notNamed.error()), 403);
  auto unknown = env.be.PutCalendarObject(ctx, "/caldav/ext@other.net/calendars/0/other.ics",
                                          reply({"ATTENDEE;PARTSTAT=ACCEPTED:mailto:ext@other.net"}), {});
  // Here the file does name him, but no stored event of that UID lists him, so an update would
  // change nothing. He gets a 403 instead of a success that stored nothing.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(StatusOf(unknown.error()), 403);
  EXPECT_EQ(env.Rows(row.Id), (Strings{"amy@e.org=NEEDS-ACTION", "ext@other.net=ACCEPTED"}));
}

// The object is stored before the mail is handed over, so a failing queue ends in a warning in the
// journal and the client still gets its success.
TEST_F(WritesTest, AnInvitationThatCannotBeQueuedDoesNotFailThePut) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  env.invites.fail = true;
  // The sink has to exist before the write, or the warning would be logged without being captured.
  journal::CaptureSink sink;
  auto r = env.Put(env.org, cal, env.ev, Ics(With(kTimes, {"ATTENDEE:mailto:amy@e.org"})));
  ASSERT_TRUE(r) << Text(r.error());
  // One call was made and failed; it is not tried again within the write.
  EXPECT_EQ(env.invites.calls.size(), 1u);
  EXPECT_NE(env.Get(cal, env.ev).Id, 0);
  EXPECT_TRUE(sink.Has(journal::kWarning, "[CalDAV] invitation for " + ObjectPath(env.org, cal, env.ev) +
                                              " not queued: queue is down"));
}

// The columns are worked out from the event on each write. An event without TRANSP or with OPAQUE
// is not transparent. A rule counts as recurring when one of its parts begins with "FREQ=" in any
// letter case: "INTERVAL=2;freq=WEEKLY" does in its second part, "XFREQ=DAILY" doesn't.
TEST_F(WritesTest, StoredTimesAndFlags) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  const auto t10 = *ParseETagText("2024-01-02 10:00:00 +0000 UTC");
  using std::chrono::hours;
  struct Case {
    std::string name;
    Strings lines;
    // For a recurring event this is the end of the first occurrence and not of the series: a daily
    // rule with COUNT=3 still ends at 11:00 on the first day.
    orvotypes::TimePoint end;
    bool transparent, scheduled;
  } cases[] = {
      {"plain", kTimes, t10 + hours(1), false, false},
      {"transparent", With(kTimes, {"TRANSP:TRANSPARENT"}), t10 + hours(1), true, false},
      {"opaque", With(kTimes, {"TRANSP:OPAQUE"}), t10 + hours(1), false, false},
      {"recurring", With(kTimes, {"RRULE:FREQ=DAILY;COUNT=3"}), t10 + hours(1), false, true},
      {"rule parts in another order", With(kTimes, {"RRULE:INTERVAL=2;freq=WEEKLY"}), t10 + hours(1), false, true},
      {"added dates only", With(kTimes, {"RDATE:20240110T100000Z"}), t10 + hours(1), false, true},
      {"rule without a frequency", With(kTimes, {"RRULE:INTERVAL=2;XFREQ=DAILY"}), t10 + hours(1), false, false},
      {"duration", {"DTSTART:20240102T100000Z", "DURATION:PT2H"}, t10 + hours(2), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = "f" + std::to_string(++n);
    env.MustPut(env.org, cal, uid, Ics(c.lines));
    const auto row = env.Get(cal, uid);
    EXPECT_EQ(row.Start, t10) << c.name;
    EXPECT_EQ(row.End, c.end) << c.name;
    EXPECT_EQ(row.Transparent, c.transparent) << c.name;
    EXPECT_EQ(row.Scheduled, c.scheduled) << c.name;
  }
  // The times are worked out before the store is touched, so the 400 leaves no half-written
  // object, as the last check confirms.
  auto noStart = env.Put(env.org, cal, "nostart", Ics({"DTEND:20240102T100000Z"}));
  ASSERT_FALSE(noStart);
  EXPECT_EQ(StatusOf(noStart.error()), 400);
  EXPECT_EQ(env.Get(cal, "nostart").Id, 0);
}

}  // namespace
}  // namespace orvo::dav::caldav::test
