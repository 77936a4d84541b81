// Tests of CalDAV dispatch: the well-known redirect, the outbox POST, GET/HEAD, PUT, DELETE, OPTIONS, levels.
#include "davcore/caldav/caldav_testenv.h"

namespace orvo::davcore::caldav {
namespace {

using namespace testenv;
namespace http = boost::beast::http;

// Tests that need more headers copy this map and add to the copy.
const std::map<std::string, std::string> kCalendarType{{"Content-Type", "text/calendar"}};

// A free/busy request that parses, so a POST with it gets as far as the back end. The replies come
// from the fake's outboxReplies and not from the attendees listed here.
constexpr char kFreeBusy[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VFREEBUSY\r\nUID:fb\r\n"
    "ORGANIZER:mailto:alice@example.com\r\nATTENDEE:mailto:bob@example.com\r\n"
    "ATTENDEE:mailto:carol@example.com\r\nATTENDEE:mailto:dave@example.com\r\n"
    "DTSTART:20240101T000000Z\r\nDTEND:20240108T000000Z\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n";

TEST(Dispatch, WellKnownRedirectsEveryMethodToThePrincipal) {
  // POST and REPORT matter most in this list, because the handler has branches of its own for
  // them. The body is a valid outbox request, so a POST dispatched ahead of the redirect would
  // show up as a PostOutboxObject call.
  for (const char* method : {"GET", "PROPFIND", "POST", "REPORT", "OPTIONS", "DELETE"}) {
    // A new Env for each method keeps the recorded calls of one round out of the next.
    Env env;
    auto w = env.Serve(method, "/.well-known/caldav", kCalendarType, kFreeBusy);
    EXPECT_EQ(w.result_int(), 301) << method;
    EXPECT_EQ(w[http::field::location], kPrincipal) << method;
    EXPECT_EQ(env.fake->CallsOf("PostOutboxObject").size(), 0u) << method;
  }
  Env env;
  env.fake->fail["CurrentUserPrincipal"] = commerr::New("no user");
  auto w = env.Serve("GET", "/.well-known/caldav");
  EXPECT_EQ(w.result_int(), 500);
  // The whole body is compared, which also proves that the back end's "no user" does not get out.
  EXPECT_EQ(w.body(), "caldav: failed to determine current user principal\n");
}

TEST(Dispatch, NoBackendAnswers500) {
  // Built by hand because the case needs a null back end. The local variable http hides the
  // namespace alias of the same name within this test.
  Handler h{nullptr, "/caldav"};
  internal::HttpRequest http;
  http.method_string("GET");
  Context ctx = Context::Background();
  internal::Response w;
  h.ServeHTTP(w, internal::Request{ctx, http, "/caldav/"});
  EXPECT_EQ(w.result_int(), 500);
  EXPECT_EQ(w.body(), "caldav: no backend available\n");
}

TEST(OutboxPost, ContentTypeBodyAndBackendFailures) {
  // The rows up to "empty body" without a backendErr exercise the checks ahead of the back end,
  // and the last two let the back end refuse. A 403 from it must still come out as 400, with the
  // 403 only in the text.
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<Error> backendErr;
    int code;
    // Compared as a prefix, so that the wording of the parsers after the fixed part may change.
    std::string bodyPrefix;  // of the reply
  } cases[] = {
      {"charset parameter", {{"Content-Type", "text/calendar; charset=utf-8"}}, kFreeBusy, {}, 200, "<?xml"},
      {"mixed case", {{"Content-Type", "Text/Calendar"}}, kFreeBusy, {}, 200, "<?xml"},
      {"no Content-Type", {}, kFreeBusy, {}, 400, "400 Bad Request: caldav: malformed Content-Type: "},
      {"bad Content-Type",
       {{"Content-Type", "text/"}},
       kFreeBusy,
       {},
       400,
       "400 Bad Request: caldav: malformed Content-Type: "},
      {"other type",
       {{"Content-Type", "application/ics"}},
       kFreeBusy,
       {},
       400,
       "400 Bad Request: caldav: expected ical type\n"},
      {"not iCalendar", kCalendarType, "hello", {}, 400, "400 Bad Request: caldav: failed to parse iCalendar: "},
      {"empty body", kCalendarType, "", {}, 400, "400 Bad Request: caldav: failed to parse iCalendar: "},
      {"backend refuses", kCalendarType, kFreeBusy, commerr::New("no free-busy for you"), 400,
       "400 Bad Request: caldav: no free-busy for you\n"},
      {"backend status not used", kCalendarType, kFreeBusy, internal::HTTPErrorf(403, "denied"), 400,
       "400 Bad Request: caldav: 403 Forbidden: denied\n"},
  };
  for (const auto& c : cases) {
    Env env;
    // The error is wrapped in a trace on purpose: the search for "TRACE" below would prove nothing
    // otherwise.
    if (c.backendErr) env.fake->fail["PostOutboxObject"] = commerr::Trace(*c.backendErr);
    auto w = env.Serve("POST", kOutbox, c.headers, c.body);
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    EXPECT_TRUE(w.body().starts_with(c.bodyPrefix)) << c.name << ": " << w.body();
    EXPECT_EQ(w.body().find("TRACE"), std::string::npos) << c.name;
    // When the back end refuses, the calendar has already been parsed and handed over, so those
    // rows expect it recorded despite their 400.
    bool parsed = c.code == 200 || c.backendErr;
    EXPECT_EQ(env.fake->postCalendar.has_value(), parsed) << c.name;
  }
}

TEST(OutboxPost, OneScheduleResponsePerRecipientOfTheBackendAnywhereInTheTree) {
  // The outbox, a calendar and the root must all behave alike, since the POST branch does not look
  // at the path.
  for (const std::string& path : {kOutbox, kHome + "1/", std::string("/caldav/")}) {
    Env env;
    env.fake->outboxReplies[0].Recipient = "bob&<co>@example.com";  // must come back escaped as XML
    // No status is given here, so the default applies, which the loop below expects to be
    // "2.0;Success".
    env.fake->outboxReplies.push_back({"carol@example.com", EventCalendar("second")});
    // The recipient is refused by its status class 3, and its empty calendar must not be written.
    env.fake->outboxReplies.push_back({"dave@elsewhere.org", {}, "3.7;Invalid calendar user"});
    auto w = env.Serve("POST", path, kCalendarType, kFreeBusy);
    ASSERT_EQ(w.result_int(), 200) << path;
    EXPECT_EQ(w[http::field::content_type], "text/xml; charset=\"utf-8\"");
    ASSERT_TRUE(env.fake->postCalendar);
    EXPECT_EQ(env.fake->postCalendar->children.at(0).name, "VFREEBUSY");
    // The answer is parsed again, so the checks concern names, order and text and not the way the
    // XML is laid out.
    auto root = internal::ReadXML(w.body());
    ASSERT_TRUE(root) << w.body();
    EXPECT_EQ(root->name, (XMLName{kCalDAVNamespace, "schedule-response"}));
    auto responses = root->ChildElements();
    // Has to be an ASSERT, because the code below indexes three responses.
    ASSERT_EQ(responses.size(), 3u) << w.body();
    // Only the two successful replies, since the third has a different shape and is checked after
    // the loop.
    for (size_t i = 0; i < 2; ++i) {
      const RawXMLValue& r = *responses[i];
      const auto& want = env.fake->outboxReplies[i];
      EXPECT_EQ(ChildNames(r), (std::vector<XMLName>{{kCalDAVNamespace, "recipient"},
                                                     {kCalDAVNamespace, "request-status"},
                                                     {kCalDAVNamespace, "calendar-data"}}));
      // For the first recipient the text holds & and <, so equality after parsing shows that they
      // were escaped on the way out.
      EXPECT_EQ(HrefTexts(*r.ChildElements()[0]), std::vector<std::string>{"mailto:" + want.Recipient});
      EXPECT_EQ(r.ChildElements()[1]->CharDataText(), "2.0;Success");
      // The calendar must survive the trip through XML character for character.
      EXPECT_EQ(r.ChildElements()[2]->CharDataText(), ical::WriteCalendar(want.Reply));
    }
    // A recipient refused has its status and no calendar.
    const RawXMLValue& refused = *responses[2];
    EXPECT_EQ(ChildNames(refused),
              (std::vector<XMLName>{{kCalDAVNamespace, "recipient"}, {kCalDAVNamespace, "request-status"}}));
    EXPECT_EQ(refused.ChildElements()[1]->CharDataText(), "3.7;Invalid calendar user");
  }
}

TEST(Options, CapabilitiesAndMethodsByLevel) {
  // getErr replaces the fake's own answer to GetCalendarObject. Without it, a.ics exists and
  // new.ics does not. A traced 404 counts as a free name just like the fake's own, whereas 403 and
  // a plain error keep their codes 403 and 500.
  struct Case {
    std::string path;
    std::optional<Error> getErr;
    int code;
    std::string allow;
  } cases[] = {
      {kHome + "1/a.ics", {}, 204, "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND"},
      {kHome + "1/new.ics", {}, 204, "OPTIONS, PUT"},
      {kOutbox, {}, 204, "OPTIONS, PROPFIND, REPORT"},
      {"/caldav/", {}, 204, "OPTIONS, PROPFIND, REPORT"},
      {kHome + "1/", {}, 204, "OPTIONS, PROPFIND, REPORT"},
      {kHome + "1/a.ics/deeper", {}, 204, "OPTIONS, PROPFIND, REPORT"},
      {kHome + "1/a.ics", commerr::Trace(internal::HTTPErrorf(404, "gone")), 204, "OPTIONS, PUT"},
      {kHome + "1/a.ics", internal::HTTPErrorf(403, "not yours"), 403, ""},
      {kHome + "1/a.ics", commerr::New("database down"), 500, ""},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.getErr) env.fake->fail["GetCalendarObject"] = *c.getErr;
    auto w = env.Serve("OPTIONS", c.path);
    EXPECT_EQ(w.result_int(), c.code) << c.path;
    EXPECT_EQ(w[http::field::allow], c.allow) << c.path;
    // An error answer is not checked for the capabilities. The leading "1, 3" does not come from
    // the adapter's Options, which supplies just the three calendar names.
    if (c.code == 204) {
      EXPECT_EQ(w["DAV"], "1, 3, calendar-access, calendar-schedule, calendar-auto-schedule");
    }
    // Uses the same level rule as Options itself, so this checks that the lookup happens just for
    // objects. The rule has its own test in Paths.
    bool asked = backend(*env.fake, "/caldav").resourceTypeAtPath(c.path) == 4;
    // A lookup that fails is counted too, so the rows with getErr also expect one call.
    EXPECT_EQ(env.fake->CallsOf("GetCalendarObject").size(), asked ? 1u : 0u) << c.path;
  }
}

TEST(Put, ContentTypeBodyAndOutcomes) {
  const std::string path = kHome + "1/new.ics";
  // Each 400 must arise before the back end is called. The last three rows fail inside it, and
  // there, unlike with the outbox POST, the status is kept: 412, 403, and 500 for a plain error.
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<Error> backendErr;
    int code;
    // An empty prefix matches any body, so those rows check the code alone.
    std::string replyBody;  // prefix
  } cases[] = {
      {"stored", kCalendarType, kEvent, {}, 201, ""},
      {"charset", {{"Content-Type", "text/calendar; charset=UTF-8"}}, kEvent, {}, 201, ""},
      {"plain text",
       {{"Content-Type", "text/plain"}},
       kEvent,
       {},
       400,
       "400 Bad Request: caldav: unsupported Content-Type \"text/plain\"\n"},
      {"no Content-Type", {}, kEvent, {}, 400, "400 Bad Request: caldav: malformed Content-Type: "},
      {"empty body", kCalendarType, "", {}, 400, "400 Bad Request: caldav: failed to parse iCalendar: "},
      {"garbage", kCalendarType, "not a calendar", {}, 400, "400 Bad Request: caldav: failed to parse iCalendar: "},
      {"truncated",
       kCalendarType,
       std::string(kEvent).substr(0, 60),
       {},
       400,
       "400 Bad Request: caldav: failed to parse iCalendar: "},
      {"precondition", kCalendarType, kEvent, commerr::Trace(orvotypes::EtagError()), 412, ""},
      {"status of backend", kCalendarType, kEvent, internal::HTTPErrorf(403, "read-only calendar"), 403,
       "403 Forbidden: read-only calendar\n"},
      {"other failure", kCalendarType, kEvent, commerr::New("disk full"), 500, "disk full\n"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.backendErr) env.fake->fail["PutCalendarObject"] = *c.backendErr;
    auto w = env.Serve("PUT", path, c.headers, c.body);
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    EXPECT_TRUE(w.body().starts_with(c.replyBody)) << c.name << ": " << w.body();
    if (c.code == 201) {
      // The Location is the one the back end returned, which need not be the path of the request.
      EXPECT_EQ(w[http::field::location], env.fake->putLocation) << c.name;
    }
    // A body that is no calendar never reaches the back end.
    bool parsed = c.code == 201 || c.backendErr;
    EXPECT_EQ(env.fake->CallsOf("PutCalendarObject").size(), parsed ? 1u : 0u) << c.name;
  }
}

TEST(Put, PassesPathCalendarAndRawConditions) {
  Env env;
  // A copy, because kCalendarType is const and shared with other tests.
  auto headers = kCalendarType;
  headers["If-Match"] = "\"etag-a\"";
  headers["If-None-Match"] = "*";
  auto w = env.Serve("PUT", kHome + "1/a.ics", headers, kEvent);
  EXPECT_EQ(w.result_int(), 201);
  EXPECT_EQ(env.fake->CallsOf("PutCalendarObject"), std::vector<std::string>{"PutCalendarObject " + kHome + "1/a.ics"});
  // Compared as parsed components, so the test does not depend on line folding in the text.
  EXPECT_EQ(env.fake->putCalendar, ical::ReadCalendar(kEvent).value());
  // The quotes are still there: Put hands the header on without parsing it.
  EXPECT_EQ(env.fake->putOptions->IfMatch.value, "\"etag-a\"");
  EXPECT_EQ(env.fake->putOptions->IfNoneMatch.value, "*");
  // A replacement answers 201 again, with the back end's location, empty or not.
  EXPECT_EQ(env.Serve("PUT", kHome + "1/a.ics", kCalendarType, kEvent).result_int(), 201);
  // With an empty location Put also skips reading the object back, so no ETag can be recorded.
  env.fake->putLocation = "";
  w = env.Serve("PUT", kHome + "1/a.ics", kCalendarType, kEvent);
  EXPECT_EQ(w.result_int(), 201);
  // Reading a missing header gives an empty text too, so this holds whether the header is empty or
  // left out.
  EXPECT_EQ(w[http::field::location], "");
}

TEST(HeadGet, HeadersBodyAndFailures) {
  Env env;
  // A reference into the fake, so the changes made to obj further down are seen by the next
  // requests.
  auto& obj = env.fake->objects[kHome + "1/"][0];
  // A quote inside the tag shows the escaping: v"1 has to go out as "v\"1" with its own outer
  // quotes.
  obj.ETag = "v\"1";
  auto get = env.Serve("GET", obj.Path);
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(get[http::field::content_type], "text/calendar");
  EXPECT_EQ(get[http::field::content_length], "180");
  EXPECT_EQ(get[http::field::etag], "\"v\\\"1\"");
  // This is Unix time 1700000000 written as an HTTP date.
  EXPECT_EQ(get[http::field::last_modified], "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(get.body(), ical::WriteCalendar(*obj.Data));
  auto head = env.Serve("HEAD", obj.Path);
  EXPECT_EQ(head.result_int(), 200);
  // HEAD has to announce the same headers as GET, even though it asks the back end for less.
  for (auto f : {http::field::content_type, http::field::content_length, http::field::etag, http::field::last_modified})
    EXPECT_EQ(head[f], get[f]);
  EXPECT_EQ(head.body(), "");
  // Guards the indexing below. The entries follow the order of the requests, GET first and HEAD
  // second.
  ASSERT_EQ(env.fake->compRequests.size(), 2u);
  EXPECT_TRUE(env.fake->compRequests[0].AllProps);   // GET
  EXPECT_FALSE(env.fake->compRequests[1].AllProps);  // HEAD

  // What the back end does not know is not announced.
  obj.ContentLength = 0, obj.ETag = "", obj.ModTime = TimePoint{};
  // Both methods are tried because they share the header code but differ in the request they send
  // and in the body.
  for (const char* method : {"GET", "HEAD"}) {
    auto w = env.Serve(method, obj.Path);
    EXPECT_EQ(w.result_int(), 200);
    // count is used because operator[] could not tell a missing header from an empty one.
    for (auto f : {http::field::content_length, http::field::etag, http::field::last_modified})
      EXPECT_EQ(w.count(f), 0u) << method << " " << f;
  }
  auto missing = env.Serve("GET", kHome + "1/none.ics");
  EXPECT_EQ(missing.result_int(), 404);
  // The back end's 404 passes through HeadGet unchanged, with its message after the status text.
  EXPECT_EQ(missing.body(), "404 Not Found: caldav: no calendar object at " + kHome + "1/none.ics\n");
}

TEST(Delete, PathAndOutcome) {
  Env env;
  EXPECT_EQ(env.Serve("DELETE", kHome + "1/a.ics").result_int(), 204);
  EXPECT_EQ(env.fake->CallsOf("DeleteCalendarObject"),
            std::vector<std::string>{"DeleteCalendarObject " + kHome + "1/a.ics"});
  // From here on the fake fails, and the status in its error must become the status of the answer.
  env.fake->fail["DeleteCalendarObject"] = internal::HTTPErrorf(404, "none");
  EXPECT_EQ(env.Serve("DELETE", kHome + "1/a.ics").result_int(), 404);
}

TEST(Unsupported, PropPatchAndCollectionMethodsFailWithoutTouchingTheBackend) {
  // Well-formed, so the request gets as far as PropPatch and its 403. The malformed "<nope" must
  // stop earlier, with 400.
  constexpr char kUpdate[] =
      "<propertyupdate xmlns=\"DAV:\"><set><prop><displayname>x</displayname></prop></set></propertyupdate>";
  // The three 500 rows are the adapter's plain errors. LOCK has no counterpart in the adapter and
  // is answered with 405 by the shared handler.
  struct Case {
    const char* method;
    std::string body;
    std::map<std::string, std::string> headers;
    int code;
  } cases[] = {
      {"PROPPATCH", kUpdate, {{"Content-Type", "text/xml"}}, 403},
      {"PROPPATCH", "<nope", {{"Content-Type", "text/xml"}}, 400},
      {"MKCOL", "", {}, 500},
      {"COPY", "", {{"Destination", "/caldav/x/"}}, 500},
      {"MOVE", "", {{"Destination", "/caldav/x/"}}, 500},
      {"LOCK", "", {}, 405},
  };
  for (const auto& c : cases) {
    Env env;
    auto w = env.Serve(c.method, kHome + "1/", c.headers, c.body);
    EXPECT_EQ(w.result_int(), c.code) << c.method;
    // Checks the whole call record and not one method, so a mere lookup would fail the test as
    // well.
    EXPECT_TRUE(env.fake->calls.empty()) << c.method;
  }
}

TEST(Paths, LevelsAndCleaning) {
  // Besides the plain levels, the table covers doubled slashes, dot segments and paths outside the
  // prefix. "/caldav/../../x" cleans to "/x", does not start with the prefix and counts as level
  // 1.
  struct Case {
    std::string path;
    int level;
  } cases[] = {
      {"/caldav/", 0},
      {"/caldav", 0},
      {"/", 0},
      {"/caldav/alice", 1},
      {"/caldav/alice/", 1},
      {"/caldav/alice/calendars", 2},
      {"/caldav/alice/outbox/", 2},
      {"/caldav/alice/calendars/7/", 3},
      {"/caldav/alice/calendars/7/x.ics", 4},
      {"/caldav/alice/calendars/7/x.ics/y", 5},
      {"/caldav//alice///calendars/7/", 3},
      {"/caldav/alice/calendars/7/../8/x.ics", 4},
      {"/caldav/alice/./calendars/", 2},
      {"/caldav/../../x", 1},
  };
  // The constructor drops a trailing slash, so both spellings have to give the same levels.
  for (const auto& prefix : {"/caldav", "/caldav/"}) {
    FakeBackend fake;
    backend b(fake, prefix);
    for (const auto& c : cases) EXPECT_EQ(b.resourceTypeAtPath(c.path), c.level) << prefix << " " << c.path;
  }
  // In an absolute path the surplus ".." is dropped at the root.
  EXPECT_EQ(CleanPath("/a/b/../../../c/"), "/c");
  // A relative path has no root to stop at, so the ".." that is left over stays in front.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(Ctag, MicrosecondsSinceTheEpoch) {
  // The tag is the time in seconds with six decimals. One microsecond checks the zero padding. The
  // negative rows check the sign: -0.5 has a whole part of 0, which cannot carry the minus itself,
  // and 500 ms after -2 s must read -1.500000.
  struct Case {
    TimePoint t;
    const char* ctag;
  } cases[] = {
      {At(0), "0.000000"},
      {At(1700000000) + 123456us, "1700000000.123456"},
      {At(1700000000) + 1us, "1700000000.000001"},
      {At(0) - 500ms, "-0.500000"},
      {At(-2) + 500ms, "-1.500000"},
  };
  for (const auto& c : cases) EXPECT_EQ(CtagString(c.t), c.ctag);
}

}  // namespace
}  // namespace orvo::davcore::caldav
