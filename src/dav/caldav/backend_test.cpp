// Tests of the calendar back end's reads, listings, queries, deletes and free-busy answers on the SQL stores.
#include "dav/caldav/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <regex>
#include <thread>

#include "dav/caldav/caldav_testenv.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::dav::caldav::test {
namespace {

using davcore::caldav::CompFilter;
using davcore::caldav::CalendarQuery;

// Runs the calendar back end against a database and checks what a CalDAV client would get from it.
// Every test builds a DavEnv, or the Listed calendar derived from it, on the suite's db(), stores
// iCalendar text through it and calls env.be with a context from env.As, which names the acting
// user. Answers are checked as returned, and several tests also look at the stored row or the ctag
// to see what changed. Free-busy tests build a request as text, pass it through Parse and compare
// the replies flattened by BusyOf.
class BackendTest : public CalSuite {};

// No calendar is created here: the expected paths hold nothing but the address in the context, so
// they must come from the user alone.
TEST_F(BackendTest, PathOperationsFollowTheUser) {
  DavEnv env(db());
  const auto ctx = env.As("u@d.org");
  EXPECT_EQ(*env.be.CurrentUserPrincipal(ctx), "/caldav/u@d.org/");
  EXPECT_EQ(*env.be.CalendarHomeSetPath(ctx), "/caldav/u@d.org/calendars/");
  EXPECT_EQ(*env.be.UserAddressSetPath(ctx), "mailto:u@d.org");
  const auto boxes = std::pair<std::string, std::string>("/caldav/u@d.org/outbox/", "/caldav/u@d.org/inbox/");
  EXPECT_EQ(*env.be.UserOutboxInboxPath(ctx), boxes);
}

TEST_F(BackendTest, CalendarsOwnFirstWithTheBestPermission) {
  DavEnv env(db());
  const std::string other = env.User();
  const int64_t mine = env.NewCalendar(env.org, "Mine");
  const int64_t shared = env.NewCalendar(other, "Theirs");
  const int64_t unseen = env.NewCalendar(other, "Private");
  // The group membership must be known before the listing runs, because the grant to "team"
  // further down reaches env.org through it.
  env.groups->byEmail[env.org] = {"team"};
  env.Grant(shared, env.org, "read");
  // Two rows now reach the same calendar, "read" by address and "all" by group. The listing must
  // fold them into one entry, which is why the size expected below is 2 and not 3. The calendar
  // named Private has no row for this user and must stay out.
  env.Grant(shared, "team", "all", true);
  auto cals = env.be.Calendars(env.As(env.org));
  ASSERT_TRUE(cals) << Text(cals.error());
  ASSERT_EQ(cals->size(), 2u);
  EXPECT_EQ((*cals)[0].Path, CalendarPath(env.org, mine));
  EXPECT_EQ((*cals)[0].Name, "Mine");
  EXPECT_EQ((*cals)[0].Internal.Permissions, "all");
  EXPECT_EQ((*cals)[0].Internal.Owner, env.org);
  EXPECT_EQ((*cals)[0].SupportedComponentSet, (std::vector<std::string>{"VEVENT", "VTODO"}));
  for (const auto& c : *cals) EXPECT_EQ(c.MaxResourceSize, 10 << 20) << c.Path << ": the listeners' request limit";
  // A shared calendar is addressed under the reader's own path, not the owner's; the owner appears
  // in Internal.Owner alone.
  EXPECT_EQ((*cals)[1].Path, CalendarPath(env.org, shared));
  EXPECT_EQ((*cals)[1].Internal.Permissions, "all");  // the group row beats the address row
  EXPECT_EQ((*cals)[1].Internal.Owner, other);
  (void)unseen;
}

// Reads and deletes by the permission that reaches the user.
TEST_F(BackendTest, PermissionsOfReadsAndDeletes) {
  DavEnv env(db());
  // A missing object is 404 for a user who can read the calendar, but 403 for one without access,
  // the same answer he gets for an object that exists. So the status does not tell an outsider
  // which names are taken. Read permission is enough for the get and not for the delete.
  struct Case {
    std::string perm;  // "" : no access row
    int get, getMissing, del;  // 0: success, else the status
  } cases[] = {
      {"all", 0, 404, 0},
      {"read", 0, 404, 403},
      {"", 403, 403, 403},
  };
  for (const auto& c : cases) {
    // Every case takes its own reader and calendar, so a grant or a delete of one case cannot
    // change the outcome of the next.
    const std::string reader = env.User();
    const int64_t cal = env.NewCalendar(env.org);
    env.MustPut(env.org, cal, env.ev, Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
    if (!c.perm.empty()) env.Grant(cal, reader, c.perm);
    auto get = env.be.GetCalendarObject(env.As(reader), ObjectPath(reader, cal, env.ev), {});
    EXPECT_EQ(get ? 0 : StatusOf(get.error()), c.get) << c.perm;
    auto missing = env.be.GetCalendarObject(env.As(reader), ObjectPath(reader, cal, "nope"), {});
    ASSERT_FALSE(missing) << c.perm;
    EXPECT_EQ(StatusOf(missing.error()), c.getMissing) << c.perm;
    if (c.getMissing == 404) {
      // The handler tells a missing object by a bare 404.
      EXPECT_FALSE(commerr::IsTracedError(missing.error())) << c.perm;
      EXPECT_EQ(Text(missing.error()), "404 Not Found: Not found") << c.perm;
    }
    auto del = env.be.DeleteCalendarObject(env.As(reader), ObjectPath(reader, cal, env.ev), {});
    EXPECT_EQ(del ? 0 : StatusOf(del.error()), c.del) << c.perm;
    // Id is 0 when no row is found. The comparison ties both sides together: the row must be gone
    // if the delete was to succeed, and must still be there if it was to be refused.
    EXPECT_EQ(env.Get(cal, env.ev).Id == 0, c.del == 0) << c.perm;  // deleted exactly when allowed
  }
}

// The attendees come back in a normal form and not as they were written: amy is listed before zed
// though stored after, CN and X-FOO are gone, and role, type and RSVP are filled in. PARTSTAT
// keeps DECLINED for zed and is left empty for amy, who gave none.
TEST_F(BackendTest, GetAnswersTheObjectWithItsAttendees) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  env.MustPut(env.org, cal, env.ev,
              Ics({"UID:ev", "DTSTART:20240102T100000Z", "DTEND:20240102T110000Z", "SUMMARY:Plan",
                   "ATTENDEE;CN=Zed;PARTSTAT=DECLINED;X-FOO=1:mailto:zed@d.org", "ATTENDEE:mailto:amy@d.org"}));
  auto got = env.GetObj(env.org, cal, env.ev);
  ASSERT_TRUE(got) << Text(got.error());
  EXPECT_EQ(got->Path, ObjectPath(env.org, cal, env.ev));
  const auto row = env.Get(cal, env.ev);
  // ModTime and ETag both derive from the row's UpdatedAt, so a write that moves UpdatedAt also
  // changes the ETag a client compares.
  EXPECT_EQ(got->ModTime, row.UpdatedAt);
  EXPECT_EQ(got->ETag, ETagText(row.UpdatedAt));
  EXPECT_EQ(got->ContentLength, 0);
  ASSERT_TRUE(got->Data);
  EXPECT_EQ(EventLines(*got->Data, "ATTENDEE"),
            (Strings{";ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=:mailto:amy@d.org",
                     ";ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=DECLINED:mailto:zed@d.org"}));
  EXPECT_EQ(EventLines(*got->Data, "SUMMARY"), Strings{":Plan"});
}

// Many paths read at once: each answer in its path's place, as one read would give it.
TEST_F(BackendTest, ManyObjectsReadAtOnceAnswerInOrder) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  const int64_t unseen = env.NewCalendar(env.User());
  std::vector<std::string> paths;
  std::vector<int> want;  // 0: found, else the status
  for (int i = 0; i < 30; ++i) {
    const std::string uid = "ev" + std::to_string(i);
    // Failures are mixed in among the hits: 3, 10, 17 and 24 name missing objects, and 5, 16 and
    // 27 lie in a calendar the user cannot reach. The two sets do not overlap, so 23 of the 30
    // paths are found. An answer that slipped by one place would meet the wrong status.
    if (i % 7 == 3) {
      paths.push_back(ObjectPath(env.org, cal, "missing" + std::to_string(i)));
      want.push_back(404);
      continue;
    }
    if (i % 11 == 5) {
      paths.push_back(ObjectPath(env.org, unseen, uid));
      want.push_back(403);
      continue;
    }
    env.MustPut(env.org, cal, uid, Ics({"UID:" + uid, "DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
    paths.push_back(ObjectPath(env.org, cal, uid));
    want.push_back(0);
  }
  const auto ctx = WithRequestMemo(env.As(env.org));
  auto got = env.be.GetCalendarObjects(ctx, paths, {});
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // One failed path must not spoil the batch: every entry carries its own result, and the vector
    // is as long as the list of paths.
    EXPECT_EQ(got[i] ? 0 : StatusOf(got[i].error()), want[i]) << paths[i];
    if (!got[i]) continue;
    // The single read uses a fresh context without the request memo, so it is compared with an
    // answer worked out separately from the batch.
    auto one = env.be.GetCalendarObject(env.As(env.org), paths[i], {});
    ASSERT_TRUE(one) << paths[i];
    EXPECT_EQ(got[i]->Path, one->Path);
    EXPECT_EQ(got[i]->ETag, one->ETag);
    ASSERT_TRUE(got[i]->Data && one->Data);
    EXPECT_EQ(*got[i]->Data, *one->Data);
  }
}

// The threads of the process now, from /proc.
int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  // "Threads:" is eight characters long, so substr(8) starts right after the colon, and stoi skips
  // the blanks before the number.
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  // Reached when the file cannot be opened or lacks the line. The caller checks that its first
  // count is above 0, so a platform without /proc fails the test instead of passing it on
  // meaningless numbers.
  return -1;
}

// Multigets running together read each calendar's objects in one statement
// on their own threads: however many requests read at once, no thread is
// started beyond theirs, and every request still gets all its answers.
TEST_F(BackendTest, ConcurrentMultigetsReadOnTheirOwnThreads) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    const std::string uid = "sh" + std::to_string(i);
    env.MustPut(env.org, cal, uid, Ics({"UID:" + uid, "DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
    paths.push_back(ObjectPath(env.org, cal, uid));
  }
  constexpr int kRequests = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> peak{0};
  // Counted before the sampler and the request threads start, so the later difference contains
  // exactly what was started after this point.
  const int before = ProcessThreads();
  // The sampler is the one writer of peak, so the separate load and store lose no update. It looks
  // about every 200 microseconds, so a thread living for less than that can go unseen.
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), ProcessThreads());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The latch holds the request threads until all twelve have built their contexts, so that their
  // reads overlap. Without it the first could be done before the last has started.
  std::latch go(kRequests);
  std::vector<std::thread> requests;
  std::atomic<int> answered{0};
  for (int k = 0; k < kRequests; ++k)
    requests.emplace_back([&] {
      // Each thread makes its own memo, as separate requests would, so none of them can be
      // answered from what another has read.
      const auto ctx = WithRequestMemo(env.As(env.org));
      go.arrive_and_wait();
      for (const auto& r : env.be.GetCalendarObjects(ctx, paths, {})) answered += r.has_value();
    });
  for (auto& t : requests) t.join();
  // The order matters: the requests are joined first so that the sampler covers their whole run,
  // and stop is set before the sampler is joined, since its loop ends on nothing else.
  stop = true;
  sampler.join();
  EXPECT_EQ(answered.load(), kRequests * static_cast<int>(paths.size()));
  // This check stands after the joins because a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the process.
  ASSERT_GT(before, 0);
  // The sampler and the requests' own threads.
  EXPECT_LE(peak.load() - before, 1 + kRequests);
}

TEST_F(BackendTest, BadPathsAreRefused) {
  DavEnv env(db());
  const auto ctx = env.As(env.org);
  // The path stops at the calendar id without a closing slash, so it has the form of neither a
  // calendar nor an object. The next path is well formed but has x where a number belongs, and so
  // meets a different message under the same 404.
  const std::string noSlash = "/caldav/" + env.org + "/calendars/3";
  auto get = env.be.GetCalendarObject(ctx, noSlash, {});
  ASSERT_FALSE(get);
  EXPECT_EQ(Text(get.error()), "404 Not Found: bad path format: " + noSlash);
  auto del = env.be.DeleteCalendarObject(ctx, "/caldav/" + env.org + "/calendars/x/" + env.ev + ".ics", {});
  ASSERT_FALSE(del);
  EXPECT_TRUE(Text(del.error()).starts_with("404 Not Found: invalid calendar id")) << Text(del.error());
  auto q = env.be.QueryCalendarObjects(ctx, noSlash, {});
  EXPECT_FALSE(q);
}

// Listings and queries see every object, whatever the calendar's display weeks.
struct Listed : DavEnv {
  // The base class is constructed before this member, so org and NewCalendar can already be used
  // in its initializer, and the calendar exists when the constructor body stores objects in it.
  int64_t cal = NewCalendar(org, "Weeks", kDomain, true, 2, 2);
  // The objects are placed relative to the current time, with margins of a day or more against the
  // ranges the queries use. The small difference between this Now() and the one a test takes later
  // therefore does not change which objects match.
  Listed(std::shared_ptr<plugins::modules::mailstorage::pgsql2::testutil::TestDb> t) : DavEnv(t) {
    const auto now = Now();
    MustPut(org, cal, "past", Ics({"DTSTART:" + UTC(Days(now, -21)), "DTEND:" + UTC(Days(now, -20))}));
    MustPut(org, cal, "soon", Ics({"DTSTART:" + UTC(Days(now, 3)), "DTEND:" + UTC(Days(now, 4))}));
    MustPut(org, cal, "later", Ics({"DTSTART:" + UTC(Days(now, 70)), "DTEND:" + UTC(Days(now, 71))}));
    MustPut(org, cal, "weekly",
            Ics({"DTSTART:" + UTC(Days(now, -400)), "DTEND:" + UTC(Days(now, -400) + std::chrono::hours(1)),
                 "RRULE:FREQ=WEEKLY"}));
    // A to-do with no date at all: it shows that listings keep objects without a time, and gives
    // the component filters something that is not an event.
    MustPut(org, cal, "todo",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:Do\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  }
  // Reduces a listing to sorted file names, so the tests do not depend on the order of the answer.
  // It also checks that entries carry an ETag but no data. The checks are EXPECT and not ASSERT
  // because a fatal check may stand only in a function returning void.
  static Strings Names(const std::vector<davcore::caldav::CalendarObject>& l) {
    Strings out;
    for (const auto& o : l) {
      out.push_back(o.Path.substr(o.Path.rfind('/') + 1));
      EXPECT_FALSE(o.Data.has_value());
      EXPECT_FALSE(o.ETag.empty());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BackendTest, ListingIgnoresDisplayWeeks) {
  Listed env(db());
  auto cals = env.be.Calendars(env.As(env.org));
  ASSERT_TRUE(cals) << Text(cals.error());
  ASSERT_EQ(cals->size(), 1u);
  auto l = env.be.ListCalendarObjects(env.As(env.org), {}, cals->front());
  ASSERT_TRUE(l) << Text(l.error());
  EXPECT_EQ(Listed::Names(*l), (Strings{"later.ics", "past.ics", "soon.ics", "todo.ics", "weekly.ics"}));
}

TEST_F(BackendTest, QueryHonoursComponentsAndTimeRanges) {
  Listed env(db());
  const auto now = Now();
  // An empty comp leaves the filter at VCALENDAR alone, which matches every object. Default time
  // points mean no time range, and nd turns the test round: with VEVENT it selects the objects
  // that have no event.
  auto filter = [](std::string comp, orvotypes::TimePoint s = {}, orvotypes::TimePoint e = {}, bool nd = false) {
    CalendarQuery q;
    q.Filter.Name = "VCALENDAR";
    if (!comp.empty()) q.Filter.Comps.push_back({std::move(comp), nd, s, e, {}, {}});
    return q;
  };
  // The weekly series began 400 days ago, so its occurrences fall 1, 8, 15 and 22 days back and 6,
  // 13, 20 and 27 days ahead. That puts it in next month's range and, by the one 22 days back, in
  // the range from 25 to 15 days ago. The range from 900 to 800 days ago ends before the series
  // starts, so it must be empty.
  struct Case {
    std::string name;
    CalendarQuery q;
    Strings want;
  } cases[] = {
      {"everything", filter(""), {"later.ics", "past.ics", "soon.ics", "todo.ics", "weekly.ics"}},
      {"events", filter("VEVENT"), {"later.ics", "past.ics", "soon.ics", "weekly.ics"}},
      {"todos", filter("VTODO"), {"todo.ics"}},
      {"no event", filter("VEVENT", {}, {}, true), {"todo.ics"}},
      {"next month", filter("VEVENT", now, Days(now, 30)), {"soon.ics", "weekly.ics"}},
      {"a month ago", filter("VEVENT", Days(now, -25), Days(now, -15)), {"past.ics", "weekly.ics"}},
      {"before all", filter("VEVENT", Days(now, -900), Days(now, -800)), {}},
  };
  const std::string path = CalendarPath(env.org, env.cal);
  for (const auto& c : cases) {
    auto r = env.be.QueryCalendarObjects(env.As(env.org), path, c.q);
    ASSERT_TRUE(r) << c.name << ": " << Text(r.error());
    EXPECT_EQ(Listed::Names(*r), c.want) << c.name;
  }
  const std::string user = env.User();  // reaches no calendar
  auto none = env.be.QueryCalendarObjects(env.As(user), path, filter(""));
  ASSERT_FALSE(none);
  // Unlike the read of a single object, which answers 403 without access, a query on an
  // unreachable calendar answers 404, as if the calendar did not exist.
  EXPECT_EQ(StatusOf(none.error()), 404);
  EXPECT_EQ(Text(none.error()), "404 Not Found: Not found");
}

// Clients compare the ctag to learn whether a calendar changed, so a delete has to move it just as
// a write does. The event has no attendees, and the delete must send no invitation mail or
// cancellation for it.
TEST_F(BackendTest, DeleteMovesTheCtag) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  env.MustPut(env.org, cal, env.ev, Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
  const auto before = env.Ctag(env.org, cal);
  ASSERT_TRUE(env.be.DeleteCalendarObject(env.As(env.org), ObjectPath(env.org, cal, env.ev), {}));
  EXPECT_NE(env.Ctag(env.org, cal), before);
  auto gone = env.GetObj(env.org, cal, env.ev);
  ASSERT_FALSE(gone);
  EXPECT_EQ(StatusOf(gone.error()), 404);
  EXPECT_TRUE(env.invites.calls.empty());
}

// If-Match (strong comparison) and If-None-Match on a delete; a missing
// object and the calendar's own path are 404. What is refused deletes
// nothing and leaves the ctag.
TEST_F(BackendTest, DeleteConditionsAndMissingObjects) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  struct Case {
    std::string name, object, ifMatch, ifNoneMatch;  // CUR, OLD, WEAK: ETags of the stored object
    int want;                                        // 0: deleted, 412: EtagError, else the status
  } cases[] = {
      {"no condition", "ev", "", "", 0},
      {"If-Match its ETag", "ev", "CUR", "", 0},
      {"If-Match a list with its ETag", "ev", "OLD, CUR", "", 0},
      {"If-Match *", "ev", "*", "", 0},
      {"If-None-Match another ETag", "ev", "", "OLD", 0},
      {"If-Match an older ETag", "ev", "OLD", "", 412},
      {"If-Match its ETag marked weak", "ev", "WEAK", "", 412},
      {"If-Match a tag that is no time", "ev", "\"abc\"", "", 412},
      {"If-None-Match *", "ev", "", "*", 412},
      {"If-None-Match its ETag", "ev", "", "CUR", 412},
      {"missing object", "nope", "", "", 404},
      {"missing object, If-Match *", "nope", "*", "", 404},
      {"the calendar's path", "", "", "", 404},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores an object under its own name, d1, d2 and so on, so the deletes that succeed
    // do not affect the cases after them.
    const std::string uid = "d" + std::to_string(++n);
    env.MustPut(env.org, cal, uid, Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
    const auto stored = env.Get(cal, uid);
    const std::string cur = "\"" + ETagText(stored.UpdatedAt) + "\"";
    // One microsecond earlier is enough for a different ETag. If ETagText dropped the
    // microseconds, CUR and OLD would be equal and the cases with an older tag would fail.
    const std::string old = "\"" + ETagText(stored.UpdatedAt - std::chrono::microseconds(1)) + "\"";
    // Turns the placeholders into real tags, which are known only once the object is stored. "OLD,
    // CUR" becomes a list of two quoted tags; "*", the empty string and "\"abc\"" pass through as
    // they are.
    auto tag = [&](std::string v) {
      if (v == "WEAK") return "W/" + cur;
      for (auto [from, to] : {std::pair<std::string, std::string>{"CUR", cur}, {"OLD", old}})
        if (auto at = v.find(from); at != std::string::npos) v.replace(at, from.size(), to);
      return v;
    };
    const std::string object = c.object == "ev" ? uid : c.object;
    const std::string path = object.empty() ? CalendarPath(env.org, cal) : ObjectPath(env.org, cal, object);
    // Read after the put, since storing the object may itself move the ctag; the comparison below
    // must see the delete alone.
    const auto ctag = env.Ctag(env.org, cal);
    // Mind the order: the conditions take If-None-Match first and If-Match second, the reverse of
    // the fields in Case.
    auto del = env.be.DeleteCalendarObject(env.As(env.org), path, {{tag(c.ifNoneMatch)}, {tag(c.ifMatch)}});
    if (c.want == 0) {
      ASSERT_TRUE(del) << Text(del.error());
      EXPECT_EQ(env.Get(cal, uid).Id, 0);
      EXPECT_NE(env.Ctag(env.org, cal), ctag);
      continue;
    }
    ASSERT_FALSE(del);
    // A failed condition is reported as EtagError and is recognised by that identity, whereas the
    // missing objects are told by their status.
    if (c.want == 412)
      EXPECT_TRUE(commerr::Is(del.error(), orvotypes::EtagError())) << Text(del.error());
    else
      EXPECT_EQ(StatusOf(del.error()), c.want) << Text(del.error());
    // For the missing names and the calendar's own path this looks at the object stored for the
    // case, which the refused delete must not have touched.
    EXPECT_NE(env.Get(cal, uid).Id, 0) << "kept";
    EXPECT_EQ(env.Ctag(env.org, cal), ctag);
  }
}

std::string FreeBusy(const std::string& attendee, const std::string& from, const std::string& to,
                     const std::string& extra = "METHOD:REQUEST\r\n") {
  // extra goes between the calendar's header and the VFREEBUSY, so it carries calendar properties
  // such as METHOD. Further attendees cannot be passed this way; tests that need them replace the
  // thirteen characters of END:VFREEBUSY with the new lines and the same end mark.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//c//EN\r\n" + extra +
         "BEGIN:VFREEBUSY\r\nORGANIZER:mailto:asker@d.org\r\nATTENDEE;CN=A:" + attendee + "\r\nDTSTART:" + from +
         "\r\nDTEND:" + to + "\r\nUID:q1\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n";
}

TEST_F(BackendTest, FreeBusyAnswersTheBusyTimes) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  env.MustPut(env.org, cal, "busy", Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
  // A transparent event lies inside the period asked for but does not count as busy, while the
  // event of 5 January counts but lies outside. Only the one from 10:00 to 11:00 may appear.
  env.MustPut(env.org, cal, "free",
              Ics({"DTSTART:20240102T120000Z", "DTEND:20240102T130000Z", "TRANSP:TRANSPARENT"}));
  env.MustPut(env.org, cal, "out", Ics({"DTSTART:20240105T120000Z", "DTEND:20240105T130000Z"}));
  // The address is asked with a capital first letter and an upper-case scheme. The calendar must
  // still be found, and the reply must name the recipient in the spelling of the request.
  std::string mixed = env.org;
  mixed[0] = char(std::toupper(mixed[0]));
  auto replies = env.be.PostOutboxObject(env.As("asker@d.org"),
                                         Parse(FreeBusy("MAILTO:" + mixed, "20240102T000000Z", "20240103T000000Z")));
  ASSERT_TRUE(replies) << Text(replies.error());
  ASSERT_EQ(replies->size(), 1u);
  const auto* r = &replies->front();
  EXPECT_EQ(r->Recipient, mixed);
  ASSERT_NE(r->Reply.Prop("METHOD"), nullptr);
  EXPECT_EQ(r->Reply.Prop("METHOD")->value, "REPLY");
  EXPECT_EQ(r->Reply.Prop("PRODID")->value, "-//c//EN");
  ASSERT_EQ(r->Reply.children.size(), 1u);
  const auto& fb = r->Reply.children[0];
  EXPECT_EQ(fb.name, "VFREEBUSY");
  Strings names;
  for (const auto& p : fb.props) names.push_back(p.name);
  EXPECT_EQ(names, (Strings{"ORGANIZER", "ATTENDEE", "DTSTART", "DTEND", "DTSTAMP", "UID", "FREEBUSY"}));
  EXPECT_EQ(fb.Prop("ATTENDEE")->params, (std::vector<davcore::ical::Param>{{"CN", {"A"}}}));
  EXPECT_TRUE(std::regex_match(fb.Prop("DTSTAMP")->value, std::regex(R"(\d{8}T\d{6}Z)")));
  // The reply gets a new UID in the form of a UUID; the q1 of the request would not match this
  // pattern.
  EXPECT_TRUE(std::regex_match(fb.Prop("UID")->value,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(fb.Prop("FREEBUSY")->value, "20240102T100000Z/20240102T110000Z");
  EXPECT_EQ(fb.Prop("FREEBUSY")->params, (std::vector<davcore::ical::Param>{{"FBTYPE", {"BUSY"}}}));

  auto idle = env.be.PostOutboxObject(env.As("asker@d.org"),
                                      Parse(FreeBusy("mailto:" + env.org, "20240110T000000Z", "20240111T000000Z")));
  ASSERT_TRUE(idle) << Text(idle.error());
  ASSERT_EQ(idle->size(), 1u);
  EXPECT_EQ(idle->front().Reply.Prop("METHOD")->value, "REPLY");
  // A period without busy time still gets a full reply, and freedom is told by the absence of
  // FREEBUSY, not by an empty value.
  EXPECT_EQ(idle->front().Reply.children.at(0).Prop("FREEBUSY"), nullptr);
}

// Each reply as its recipient, request status and FREEBUSY values.
Strings BusyOf(const std::vector<davcore::caldav::OutboxReply>& replies) {
  Strings out;
  for (const auto& r : replies) {
    std::string s = r.Recipient + " " + r.RequestStatus;
    // The values are appended in the order of the reply, so the tests also fix the order of the
    // busy periods. A recipient without any ends after the status.
    for (const auto& c : r.Reply.children)
      for (const auto& p : c.props)
        if (p.name == "FREEBUSY") s += " " + p.value;
    out.push_back(s);
  }
  return out;
}

TEST_F(BackendTest, FreeBusyAnswersEveryAttendee) {
  DavEnv env(db());
  const std::string other = env.User();
  const int64_t mine = env.NewCalendar(env.org), theirs = env.NewCalendar(other);
  env.MustPut(env.org, mine, "a", Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z"}));
  env.MustPut(other, theirs, "b", Ics({"DTSTART:20240102T140000Z", "DTEND:20240102T150000Z"}));
  // Two attendees, the first listed again in other letters, and one of a
  // domain the server does not know.
  const std::string extra = "ATTENDEE:mailto:" + other + "\r\nATTENDEE:MAILTO:" + env.org +
                            "\r\nATTENDEE:mailto:nobody@else.org\r\nEND:VFREEBUSY";
  std::string ics = FreeBusy("mailto:" + env.org, "20240102T000000Z", "20240103T000000Z");
  ics.replace(ics.find("END:VFREEBUSY"), 13, extra);
  auto r = env.be.PostOutboxObject(env.As("asker@d.org"), Parse(ics));
  ASSERT_TRUE(r) << Text(r.error());
  // Replies follow the order in which attendees are first listed. The repeat of env.org in other
  // letters adds no fourth reply, and the unknown address gets its own status without failing the
  // request for the other two.
  EXPECT_EQ(BusyOf(*r), (Strings{env.org + " 2.0;Success 20240102T100000Z/20240102T110000Z",
                                 other + " 2.0;Success 20240102T140000Z/20240102T150000Z",
                                 "nobody@else.org 3.7;Invalid calendar user"}));
  for (const auto& reply : *r) {
    if (reply.RequestStatus != "2.0;Success") continue;
    ASSERT_EQ(reply.Reply.children.size(), 1u);
    const auto& fb = reply.Reply.children.at(0);
    EXPECT_EQ(fb.Prop("ATTENDEE")->value, "mailto:" + reply.Recipient);
    EXPECT_EQ(fb.Prop("ORGANIZER")->value, "mailto:asker@d.org");
  }
}

// A series of a rule whose FREQ is not its first part, and one of added
// dates alone, are busy at their later occurrences.
TEST_F(BackendTest, FreeBusyOfLaterOccurrences) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  // Every second week from 2 January gives 16 January and skips the 9th, which also lies in the
  // period asked for. A reader that lost the INTERVAL standing before FREQ would show the 9th as
  // busy too.
  env.MustPut(env.org, cal, "fortnightly",
              Ics({"DTSTART:20240102T100000Z", "DTEND:20240102T110000Z", "RRULE:INTERVAL=2;FREQ=WEEKLY"}));
  env.MustPut(env.org, cal, "dates",
              Ics({"DTSTART:20240102T140000Z", "DTEND:20240102T150000Z", "RDATE:20240116T140000Z"}));
  auto r = env.be.PostOutboxObject(env.As("asker@d.org"),
                                   Parse(FreeBusy("mailto:" + env.org, "20240109T000000Z", "20240117T000000Z")));
  ASSERT_TRUE(r) << Text(r.error());
  // The added date has no end of its own; it takes the hour between DTSTART and DTEND, hence 14:00
  // to 15:00.
  EXPECT_EQ(BusyOf(*r), (Strings{env.org + " 2.0;Success 20240116T100000Z/20240116T110000Z "
                                           "20240116T140000Z/20240116T150000Z"}));
}

TEST_F(BackendTest, FreeBusyRefusals) {
  DavEnv env(db());
  const std::string ok = "BEGIN:VFREEBUSY\r\nORGANIZER:mailto:o@d.org\r\nATTENDEE:mailto:" + env.org +
                         "\r\nDTSTART:20240102T000000Z\r\nDTEND:20240103T000000Z\r\nEND:VFREEBUSY\r\n";
  // Cuts one property line out of the valid request. The name is searched with the line break
  // before it, so it matches at the start of a line only; it must be present and cannot be the
  // first line, because the result of find is used unchecked.
  auto without = [&](const std::string& name) {
    std::string body = ok;
    const auto at = body.find("\r\n" + name) + 2;
    body.erase(at, body.find("\r\n", at) + 2 - at);
    return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n" + body + "END:VCALENDAR\r\n";
  };
  // Each request after the first differs from a valid one in a single point, so the message must
  // name exactly that point. Only the beginning of the message is compared, which leaves room for
  // details after it.
  struct Case {
    std::string ics, error;
  } cases[] = {
      {Ics({"DTSTART:20240102T100000Z"}), "unsupported"},
      {without("ORGANIZER"), "no ORGANIZER prop"},
      {without("ATTENDEE"), "no ATTENDEE prop"},
      {without("DTSTART"), "no DTSTART prop"},
      {without("DTEND"), "no DTEND prop"},
      {"BEGIN:VCALENDAR\r\n" + ok + "END:VCALENDAR\r\n", "no METHOD prop"},
      {FreeBusy("mailto:" + env.org, "tomorrow", "20240103T000000Z"), "cannot parse DTSTART time"},
  };
  for (const auto& c : cases) {
    auto r = env.be.PostOutboxObject(env.As(env.org), Parse(c.ics));
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(Text(r.error()).starts_with(c.error)) << Text(r.error());
  }
}

// The lines of a VTIMEZONE of +05:30 all year under the name given.
Strings OwnZone(const std::string& tzid) {
  return {"BEGIN:VTIMEZONE", "TZID:" + tzid,      "BEGIN:STANDARD", "DTSTART:19700101T000000",
          "TZOFFSETFROM:+0530", "TZOFFSETTO:+0530", "END:STANDARD",  "END:VTIMEZONE"};
}

// Stored start and end, time-range queries and free-busy read a TZID the
// same way: the object's own VTIMEZONE, then the zone database by the name
// or its tail.
TEST_F(BackendTest, ZonesOfTheObjectPlaceItInQueriesAndFreeBusy) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  const std::string office = env.ev + "-office", berlin = env.ev + "-berlin", weekly = env.ev + "-weekly";
  // 09:00 local on 2024-07-02: 03:30Z at +05:30, 07:00Z in Berlin's summer.
  env.MustPut(env.org, cal, office,
              Ics({"DTSTART;TZID=Office Hours:20240702T090000", "DTEND;TZID=Office Hours:20240702T100000"},
                  OwnZone("Office Hours")));
  env.MustPut(env.org, cal, berlin,
              Ics({"DTSTART;TZID=/mozilla.org/20050126_1/Europe/Berlin:20240702T090000",
                   "DTEND;TZID=/mozilla.org/20050126_1/Europe/Berlin:20240702T100000"}));
  // A weekly series of 18:00 at +05:30 from a week before: 12:30Z on the day.
  env.MustPut(env.org, cal, weekly,
              Ics({"DTSTART;TZID=W. Europe Standard Time:20240625T180000",
                   "DTEND;TZID=W. Europe Standard Time:20240625T183000", "RRULE:FREQ=WEEKLY"},
                  OwnZone("W. Europe Standard Time")));
  EXPECT_EQ(UTC(env.Get(cal, office).Start), "20240702T033000Z");
  EXPECT_EQ(UTC(env.Get(cal, berlin).End), "20240702T080000Z");
  // The zone's name is also the Windows name for Berlin's zone, where 18:00 in summer would be
  // 16:00Z. 12:30Z shows that the VTIMEZONE in the object wins over the name.
  EXPECT_EQ(UTC(env.Get(cal, weekly).Start), "20240625T123000Z");

  // Asks for the events in a UTC range and leaves the weekly series out of the answer, so the
  // checks concern the two single events. The bounds are read by wrapping them in a dummy property
  // line. A failed query is recorded and yields an empty list, since a lambda that returns a value
  // cannot use ASSERT.
  auto between = [&](const std::string& from, const std::string& to) {
    CalendarQuery q;
    q.Filter.Name = "VCALENDAR";
    auto at = [](const std::string& t) { return *ConvertToTime(*davcore::ical::ParseContentLine("X:" + t)); };
    q.Filter.Comps.push_back({"VEVENT", false, at(from), at(to), {}, {}});
    auto r = env.be.QueryCalendarObjects(env.As(env.org), CalendarPath(env.org, cal), q);
    EXPECT_TRUE(r) << Text(r.error());
    Strings out;
    for (const auto& o : r ? *r : std::vector<davcore::caldav::CalendarObject>{})
      if (o.Path.find("weekly") == std::string::npos) out.push_back(o.Path.substr(o.Path.rfind('/') + 1));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(between("20240702T030000Z", "20240702T040000Z"), Strings{office + ".ics"});
  EXPECT_EQ(between("20240702T063000Z", "20240702T071500Z"), Strings{berlin + ".ics"});
  // 09:00 taken as UTC would fall into this range, so an empty answer shows that neither local
  // time was read without its zone.
  EXPECT_EQ(between("20240702T083000Z", "20240702T120000Z"), Strings{});

  auto r = env.be.PostOutboxObject(env.As("asker@d.org"),
                                   Parse(FreeBusy("mailto:" + env.org, "20240702T000000Z", "20240703T000000Z")));
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_EQ(BusyOf(*r), Strings{env.org + " 2.0;Success 20240702T033000Z/20240702T043000Z "
                                          "20240702T070000Z/20240702T080000Z 20240702T123000Z/20240702T130000Z"});
  // A period asked in a zone of the request's own: 09:00-10:00 at +05:30,
  // answered in UTC.
  std::string zoned = FreeBusy("mailto:" + env.org, "20240702T090000", "20240702T100000", "METHOD:REQUEST\r\n");
  // Puts the TZID before the colon, making DTSTART;TZID=Office Hours: out of DTSTART:. This has to
  // happen before the zone is inserted: the VTIMEZONE has a DTSTART: of its own that would then be
  // found first.
  for (const char* name : {"DTSTART:", "DTEND:"})
    zoned.replace(zoned.find(name), std::string(name).size(),
                  std::string(name).insert(std::string(name).size() - 1, ";TZID=Office Hours"));
  std::string zone;
  for (const auto& l : OwnZone("Office Hours")) zone += l + "\r\n";
  zoned.insert(zoned.find("BEGIN:VFREEBUSY"), zone);
  r = env.be.PostOutboxObject(env.As("asker@d.org"), Parse(zoned));
  ASSERT_TRUE(r) << Text(r.error());
  EXPECT_EQ(BusyOf(*r), Strings{env.org + " 2.0;Success 20240702T033000Z/20240702T043000Z"});
  const auto& period = r->at(0).Reply.children.at(0);
  EXPECT_EQ(period.Prop("DTSTART")->value + " " + period.Prop("DTEND")->value, "20240702T033000Z 20240702T043000Z");
}

// A series of a hundred rules of seconds: the free-busy answer of its
// owner says where its expansion stopped and gives the rest as busy, in a
// few lines; the other attendee of the same request is answered as ever.
TEST_F(BackendTest, FreeBusyOverASeriesPastTheInstanceLimit) {
  DavEnv env(db());
  const std::string other = env.User();
  const int64_t mine = env.NewCalendar(env.org), theirs = env.NewCalendar(other);
  Strings rules = {"DTSTART:20240102T080000Z", "DTEND:20240102T080001Z"};
  // A hundred rules with intervals from 2 to 101 seconds and neither COUNT nor UNTIL, so the
  // expansion cannot finish within any modest limit.
  for (int i = 0; i < 100; ++i) rules.push_back("RRULE:FREQ=SECONDLY;INTERVAL=" + std::to_string(i + 2));
  env.MustPut(env.org, mine, env.ev, Ics(rules));
  // This event lies before the point where the series is cut, so it must still be given exactly,
  // as a period of its own.
  env.MustPut(env.org, mine, env.ev + "-early", Ics({"DTSTART:20240102T060000Z", "DTEND:20240102T070000Z"}));
  env.MustPut(other, theirs, env.ev + "-b", Ics({"DTSTART:20240102T140000Z", "DTEND:20240102T150000Z"}));
  std::string ics = FreeBusy("mailto:" + env.org, "20240102T000000Z", "20240103T000000Z");
  ics.replace(ics.find("END:VFREEBUSY"), 13, "ATTENDEE:mailto:" + other + "\r\nEND:VFREEBUSY");
  auto r = env.be.PostOutboxObject(env.As("asker@d.org"), Parse(ics));
  ASSERT_TRUE(r) << Text(r.error());
  ASSERT_EQ(r->size(), 2u);
  // The first rule expands (every other second) until the object's share
  // is spent; the second rule's first instance after DTSTART is 08:00:03.
  const auto& fb = r->at(0).Reply.children.at(0);
  ASSERT_NE(fb.Prop("COMMENT"), nullptr);
  EXPECT_TRUE(fb.Prop("COMMENT")->value.starts_with("busy from 20240102T080003Z to the end of the period"))
      << fb.Prop("COMMENT")->value;
  Strings busy;
  for (const auto& p : fb.props)
    if (p.name == "FREEBUSY") busy.push_back(p.value);
  // The series' own second at 08:00:00 stands alone because 08:00:01 is free. The instance at
  // 08:00:02 ends at 08:00:03, where the rest given as busy begins, so the two join into one
  // period up to the end of the day.
  EXPECT_EQ(busy, (Strings{"20240102T060000Z/20240102T070000Z", "20240102T080000Z/20240102T080001Z",
                           "20240102T080002Z/20240103T000000Z"}));
  EXPECT_EQ(BusyOf({r->at(1)}), Strings{other + " 2.0;Success 20240102T140000Z/20240102T150000Z"});
  EXPECT_EQ(r->at(1).Reply.children.at(0).Prop("COMMENT"), nullptr);
}

// One request's attendees share one instance budget: three attendees of
// three series of 15,000 instances each leave the last of them 10,000, so
// his later series are cut from their start and his answer says so; the
// first two are whole.
TEST_F(BackendTest, FreeBusyAttendeesOfOneRequestShareTheBudget) {
  DavEnv env(db());
  const Strings users = {env.org, env.User(), env.User()};
  for (const auto& u : users) {
    const int64_t cal = env.NewCalendar(u);
    // The three series of a user cover the same seconds, so they cost 45,000 instances but merge
    // into one busy period. 15,000 seconds are 4 hours and 10 minutes, hence the end at 04:10:00.
    for (int i = 0; i < 3; ++i)
      env.MustPut(u, cal, env.ev + "-" + u + std::to_string(i),
                  Ics({"DTSTART:20240102T000000Z", "DTEND:20240102T000001Z", "RRULE:FREQ=SECONDLY;COUNT=15000"}));
  }
  std::string ics = FreeBusy("mailto:" + users[0], "20240102T000000Z", "20240103T000000Z");
  ics.replace(ics.find("END:VFREEBUSY"), 13,
              "ATTENDEE:mailto:" + users[1] + "\r\nATTENDEE:mailto:" + users[2] + "\r\nEND:VFREEBUSY");
  auto r = env.be.PostOutboxObject(env.As("asker@d.org"), Parse(ics));
  ASSERT_TRUE(r) << Text(r.error());
  Strings comments;
  for (const auto& reply : *r) {
    const auto* c = reply.Reply.children.at(0).Prop("COMMENT");
    // 26 characters are "busy from " and the UTC time after it, so the rest of the wording is not
    // fixed here. An empty string stands for a reply without a comment.
    comments.push_back(c ? c->value.substr(0, 26) : "");
  }
  EXPECT_EQ(comments, (Strings{"", "", "busy from 20240102T000000Z"}));
  EXPECT_EQ(BusyOf(*r), (Strings{users[0] + " 2.0;Success 20240102T000000Z/20240102T041000Z",
                                 users[1] + " 2.0;Success 20240102T000000Z/20240102T041000Z",
                                 users[2] + " 2.0;Success 20240102T000000Z/20240103T000000Z"}));
}

// A start, end or duration that cannot be read is the writer's fault: 400
// with a reason of our own, and nothing is stored.
TEST_F(BackendTest, UnreadableTimesAreRefused) {
  DavEnv env(db());
  const int64_t cal = env.NewCalendar(env.org);
  // The first start has month 13, day 45 and hour 25, and the second case ends on 30 February:
  // both have the right shape of digits, so the values themselves must be checked, not just the
  // format.
  struct Case {
    std::string name;
    Strings event;
    std::string error;
  } cases[] = {
      {"impossible DTSTART", {"DTSTART:20231345T250000"}, "cannot parse DTSTART time \"20231345T250000\""},
      {"impossible DTEND", {"DTSTART:20240102T100000Z", "DTEND:20240230T100000Z"}, "cannot parse DTEND time"},
      {"bad DURATION", {"DTSTART:20240102T100000Z", "DURATION:an hour"}, "cannot parse DURATION"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string uid = env.ev + "-" + std::to_string(++n);
    auto put = env.Put(env.org, cal, uid, Ics(c.event));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(StatusOf(put.error()), 400) << c.name << ": " << Text(put.error());
    // Searched anywhere in the text, since the message may have the status in front of it.
    EXPECT_NE(Text(put.error()).find(c.error), std::string::npos) << c.name << ": " << Text(put.error());
    EXPECT_EQ(env.Get(cal, uid).Id, 0) << c.name;
  }
}

}  // namespace
}  // namespace orvo::dav::caldav::test
