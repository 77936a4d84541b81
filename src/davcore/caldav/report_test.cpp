// Tests of REPORT: body decoding and its refusals, calendar-query filters and answers, calendar-multiget.
#include "davcore/caldav/caldav_testenv.h"

namespace orvo::davcore::caldav {
namespace {

using namespace testenv;

// The trailing slash matters: the tests append object names directly, so kCal1 + "a.ics" is the
// path of an object in calendar 1.
const std::string kCal1 = kHome + "1/";

// Wraps inner in a calendar-query root that binds the prefixes D and C, so fragments can use both
// undeclared. Any further prefix must be declared inside inner. Nothing is escaped, so inner must
// already be XML markup, or deliberately broken markup.
std::string Query(const std::string& inner) {
  return "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" + inner +
         "</C:calendar-query>";
}

// The same wrapping for calendar-multiget. The hrefs go into inner after the property request,
// usually built with Href.
std::string Multiget(const std::string& inner) {
  return "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" + inner +
         "</C:calendar-multiget>";
}

// Inserts path as it stands. A caller that needs a space or a dot in percent-encoded form writes
// the encoding itself, as "a%20b.ics" does further down.
std::string Href(const std::string& path) { return "<D:href>" + path + "</D:href>"; }

// A char array, not a std::string: one operand of a + must already be a std::string, which is why
// one test below wraps it explicitly before adding it to a literal.
constexpr char kEventsInJanuary[] =
    "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
    "<C:time-range start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"
    "</C:comp-filter></C:comp-filter></C:filter>";

// The expected codes follow how each refusal is raised. Errors made with HTTPErrorf(400, ...) keep
// their status and get the "400 Bad Request: " prefix. The is-not-defined conflicts in
// decodeCompFilter, decodePropFilter and decodeParamFilter are plain failures without a status, so
// they come back as 500 with the bare message.
TEST(Report, RefusedBodies) {
  // The root cases show that both name space and local name must match: calendar-query in DAV: is
  // refused like a foreign element. The time cases each break the UTC basic form in one way:
  // separators in the value, no final Z, and 29 February in 2023, which is not a leap year.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int code;
    std::string text;  // the reply body
  } cases[] = {
      {"not XML", "text/plain", Query(kEventsInJanuary), 400,
       "400 Bad Request: webdav: expected application/xml request\n"},
      {"malformed", "text/xml", "<C:calendar-query", 400, "400 Bad Request: "},
      {"other root", "text/xml", "<D:sync-collection xmlns:D=\"DAV:\"/>", 400,
       "400 Bad Request: caldav: unsupported REPORT root \"DAV:\" \"sync-collection\"\n"},
      {"root in DAV:", "text/xml", "<D:calendar-query xmlns:D=\"DAV:\"/>", 400,
       "400 Bad Request: caldav: unsupported REPORT root \"DAV:\" \"calendar-query\"\n"},
      {"negate maybe", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"SUMMARY\">"
             "<C:text-match negate-condition=\"maybe\">x</C:text-match></C:prop-filter></C:comp-filter></C:filter>"),
       400, "400 Bad Request: caldav: invalid negate-condition value: \"maybe\"\n"},
      {"extended time", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:time-range start=\"2024-01-01T00:00:00Z\"/>"
             "</C:comp-filter></C:filter>"),
       400, "400 Bad Request: caldav: invalid date-time value: \"2024-01-01T00:00:00Z\"\n"},
      {"local time", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:time-range end=\"20240101T000000\"/>"
             "</C:comp-filter></C:filter>"),
       400, "400 Bad Request: caldav: invalid date-time value: \"20240101T000000\"\n"},
      {"no such day", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:time-range start=\"20230229T000000Z\"/>"
             "</C:comp-filter></C:filter>"),
       400, "400 Bad Request: caldav: invalid date-time value: \"20230229T000000Z\"\n"},
      {"filter outside CalDAV", "text/xml", Query("<D:filter><C:comp-filter name=\"VCALENDAR\"/></D:filter>"), 400,
       "400 Bad Request: expected element <filter> in name space urn:ietf:params:xml:ns:caldav but have DAV:\n"},
      {"is-not-defined with time-range", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:is-not-defined/>"
             "<C:time-range start=\"20240101T000000Z\"/></C:comp-filter></C:filter>"),
       500,
       "caldav: failed to parse comp-filter: if is-not-defined is provided, time-range, prop-filter, or comp-filter "
       "can't be provided\n"},
      {"prop-filter is-not-defined with text-match", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"X\"><C:is-not-defined/>"
             "<C:text-match>a</C:text-match></C:prop-filter></C:comp-filter></C:filter>"),
       500,
       "caldav: failed to parse prop-filter: if is-not-defined is provided, text-match, time-range, or "
       "param-filter can't be provided\n"},
      {"param-filter is-not-defined with text-match", "text/xml",
       Query("<C:filter><C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"X\"><C:param-filter name=\"P\">"
             "<C:is-not-defined/><C:text-match>a</C:text-match></C:param-filter></C:prop-filter></C:comp-filter>"
             "</C:filter>"),
       500, "caldav: failed to parse param-filter: if is-not-defined is provided, text-match can't be provided\n"},
      {"allprop with prop", "text/xml",
       Multiget("<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allprop/><C:prop name=\"VERSION\"/>"
                "</C:comp></C:calendar-data></D:prop>" +
                Href(kCal1 + "a.ics")),
       400, "400 Bad Request: caldav: only one of allprop or prop can be specified in calendar-data\n"},
      {"allcomp with comp", "text/xml",
       Multiget("<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allcomp/><C:comp name=\"VEVENT\"/>"
                "</C:comp></C:calendar-data></D:prop>" +
                Href(kCal1 + "a.ics")),
       400, "400 Bad Request: caldav: only one of allcomp or comp can be specified in calendar-data\n"},
  };
  for (const auto& c : cases) {
    // A new environment per case keeps the call log empty at the start, so the checks on it below
    // concern this body alone.
    Env env;
    auto w = env.Serve("REPORT", kCal1, {{"Content-Type", c.contentType}}, c.body);
    EXPECT_EQ(w.result_int(), c.code) << c.name;
    // A text ending in a newline is the whole reply and is compared exactly. Without one it is
    // only a prefix, used for the malformed body, where the rest of the message is left open.
    if (c.text.ends_with("\n"))
      EXPECT_EQ(w.body(), c.text) << c.name;
    else
      EXPECT_TRUE(w.body().starts_with(c.text)) << c.name << ": " << w.body();
    // Decoding must finish before the back end is asked for objects: handleQuery decodes the
    // filter ahead of the query, and handleMultiget decodes calendar-data ahead of its first
    // batch.
    EXPECT_TRUE(env.fake->CallsOf("QueryCalendarObjects").empty()) << c.name;
    EXPECT_TRUE(env.fake->CallsOf("GetCalendarObject").empty()) << c.name;
  }
}

// One body holds nested component filters, both forms of text-match, half-open and full time
// ranges, and is-not-defined at property, parameter and component level. The checks then walk the
// CalendarQuery that the fake back end recorded.
TEST(CalendarQuery, PassesTheDecodedFilterAndThePath) {
  Env env;
  auto w = env.ServeXML(
      "REPORT", kCal1,
      Query("<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
            "<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240101T000000Z\" end=\"20240201T120000Z\"/>"
            "<C:prop-filter name=\"SUMMARY\"><C:text-match collation=\"i;ascii-casemap\" negate-condition=\"yes\">"
            "stand&amp;up</C:text-match></C:prop-filter>"
            "<C:prop-filter name=\"DTSTART\"><C:time-range end=\"20240102T000000Z\"/></C:prop-filter>"
            "<C:prop-filter name=\"ATTENDEE\"><C:param-filter name=\"PARTSTAT\"><C:text-match negate-condition=\"no\">"
            "ACCEPTED</C:text-match></C:param-filter><C:param-filter name=\"ROLE\"><C:is-not-defined/>"
            "</C:param-filter></C:prop-filter>"
            "<C:prop-filter name=\"LOCATION\"><C:is-not-defined/></C:prop-filter>"
            "<C:comp-filter name=\"VALARM\"><C:is-not-defined/></C:comp-filter>"
            "</C:comp-filter><X:unknown xmlns:X=\"urn:x\"/></C:comp-filter></C:filter>"));
  EXPECT_EQ(w.result_int(), 207) << w.body();
  EXPECT_EQ(env.fake->CallsOf("QueryCalendarObjects"), std::vector<std::string>{"QueryCalendarObjects " + kCal1});
  // Fatal on purpose, since the next line dereferences the recorded query.
  ASSERT_TRUE(env.fake->query);
  const CalendarQuery& q = *env.fake->query;
  // Only getetag is asked for, so WantsData is false and CompRequestOf is not called. The
  // component request stays default: no name and no all-flags, rather than the request for
  // everything.
  EXPECT_EQ(q.CompRequest.Name, "");
  EXPECT_FALSE(q.CompRequest.AllProps);
  const CompFilter& top = q.Filter;
  EXPECT_EQ(top.Name, "VCALENDAR");
  // The time range sits on VEVENT. The enclosing VCALENDAR filter keeps the zero TimePoint,
  // because a range is not passed up to its parent.
  EXPECT_EQ(top.Start, TimePoint{});
  EXPECT_TRUE(top.Props.empty());
  // One child, not two: the element from the unknown name space beside VEVENT is skipped without
  // an error.
  ASSERT_EQ(top.Comps.size(), 1u);
  const CompFilter& ev = top.Comps[0];
  EXPECT_EQ(ev.Name, "VEVENT");
  // 1704067200 is 2024-01-01T00:00:00Z. The end adds 31 days and 12 hours, 2678400 + 43200
  // seconds, which gives 1706788800, or 2024-02-01T12:00:00Z.
  EXPECT_EQ(ev.Start, At(1704067200));
  EXPECT_EQ(ev.End, At(1706788800));
  ASSERT_EQ(ev.Props.size(), 4u);
  EXPECT_EQ(ev.Props[0].Name, "SUMMARY");
  ASSERT_TRUE(ev.Props[0].Match);
  // The entity is resolved by the XML reader, so the filter carries a plain ampersand. The
  // collation attribute has no counterpart in the decoded TextMatch, which is built from text and
  // negation only.
  EXPECT_EQ(ev.Props[0].Match->Text, "stand&up");
  EXPECT_TRUE(ev.Props[0].Match->NegateCondition);
  // Only an end was given, so the start stays "none" while the end is one day after 1704067200.
  EXPECT_EQ(ev.Props[1].Start, TimePoint{});
  EXPECT_EQ(ev.Props[1].End, At(1704153600));
  ASSERT_EQ(ev.Props[2].ParamFilters.size(), 2u);
  EXPECT_EQ(ev.Props[2].ParamFilters[0].Name, "PARTSTAT");
  EXPECT_EQ(ev.Props[2].ParamFilters[0].Match->Text, "ACCEPTED");
  EXPECT_FALSE(ev.Props[2].ParamFilters[0].Match->NegateCondition);
  EXPECT_TRUE(ev.Props[2].ParamFilters[1].IsNotDefined);
  // is-not-defined excludes a text match; decodeParamFilter would have refused a filter with both.
  EXPECT_FALSE(ev.Props[2].ParamFilters[1].Match);
  EXPECT_TRUE(ev.Props[3].IsNotDefined);
  ASSERT_EQ(ev.Comps.size(), 1u);
  EXPECT_EQ(ev.Comps[0].Name, "VALARM");
  EXPECT_TRUE(ev.Comps[0].IsNotDefined);
}

// Object data is read only when WantsData holds, that is for allprop or a prop naming
// calendar-data. The query results carry no data here, so handleQuery gathers their paths and
// reads them in a second step.
TEST(CalendarQuery, AnswersEachResultWithDataWhenAsked) {
  struct Case {
    const char* name;
    std::string prop;
    bool fetched;  // data read through GetCalendarObject
  } cases[] = {
      {"calendar-data asked", "<D:prop><D:getetag/><C:calendar-data/></D:prop>", true},
      {"allprop", "<D:allprop/>", true},
      {"etag only", "<D:prop><D:getetag/></D:prop>", false},
      {"propname", "<D:propname/>", false},
  };
  for (const auto& c : cases) {
    // The calendar is changed on the next line, so each case needs its own environment.
    Env env;
    env.fake->objects[kCal1].push_back(FakeBackend::Object(kCal1 + "z.ics", "z"));  // three events
    auto ms = ReadMultiStatus(env.ServeXML("REPORT", kCal1, Query(c.prop + kEventsInJanuary)));
    EXPECT_EQ(Hrefs(ms), (std::vector<std::string>{kCal1 + "a.ics", kCal1 + "b.ics", kCal1 + "z.ics"})) << c.name;
    // Three results without data mean three reads, one per path; when the answer needs no data
    // there must be none.
    EXPECT_EQ(env.fake->CallsOf("GetCalendarObject").size(), c.fetched ? 3u : 0u) << c.name;
    if (!c.fetched) continue;
    for (size_t i = 0; i < ms.Responses.size(); ++i) {
      const RawXMLValue* data = PropIn(ms.Responses[i], calendarDataName);
      ASSERT_TRUE(data) << c.name;
      // Responses keep the order of the query results, so index i names the same object on both
      // sides. An empty calendar-data asks for everything, hence the comparison with the full
      // serialized calendar.
      EXPECT_EQ(data->CharDataText(), ical::WriteCalendar(*env.fake->objects[kCal1][i].Data)) << c.name;
      // The back end's ETag is stored without quotes; the property value has them added.
      EXPECT_EQ(PropIn(ms.Responses[i], internal::GetETagName)->CharDataText(),
                "\"" + env.fake->objects[kCal1][i].ETag + "\"");
    }
  }
}

// Separates failures that concern one result from those that end the whole request.
TEST(CalendarQuery, ResultGoneBeforeItsDataIsReadAndOtherOutcomes) {
  Env env;
  // Applies to each read of an object, and stays set for the requests below. Those do not ask for
  // calendar-data, so they never reach it.
  env.fake->fail["GetCalendarObject"] = internal::HTTPErrorf(404, "gone");
  auto ms = ReadMultiStatus(
      env.ServeXML("REPORT", kCal1, Query("<D:prop><C:calendar-data/></D:prop>" + std::string(kEventsInJanuary))));
  // The query itself succeeds with two results. Each failed read becomes an error response for its
  // own href, and the multistatus is still sent.
  ASSERT_EQ(ms.Responses.size(), 2u);
  EXPECT_EQ(ms.Responses[0].Status->Code, 404);
  EXPECT_EQ(ms.Responses[0].ResponseDescription, "404 Not Found: gone");

  // An empty calendar answers nothing, even for a body that names no properties.
  EXPECT_TRUE(ReadMultiStatus(env.ServeXML("REPORT", kHome + "5/", Query(kEventsInJanuary))).Responses.empty());
  // With results, such a body is refused.
  EXPECT_EQ(env.ServeXML("REPORT", kCal1, Query(kEventsInJanuary)).result_int(), 400);
  // A failing query ends the request with its own status. The same body gave 400 just before, but
  // that refusal comes from building a result's response, which is no longer reached.
  env.fake->fail["QueryCalendarObjects"] = internal::HTTPErrorf(403, "not your calendar");
  EXPECT_EQ(env.ServeXML("REPORT", kCal1, Query(kEventsInJanuary)).result_int(), 403);
}

// The request goes to "/caldav/" and the hrefs lie in two calendars: handleMultiget receives the
// context but not the request path, so the hrefs alone decide what is read.
TEST(CalendarMultiget, OneResponsePerHrefMissingOnesAsErrors) {
  Env env;
  auto w = env.ServeXML("REPORT", "/caldav/",
                        Multiget("<D:prop><D:getetag/><C:calendar-data/></D:prop>" + Href(kCal1 + "a.ics") +
                                 Href(kCal1 + "missing.ics") + Href(kHome + "2/c.ics")),
                        {{"Depth", "0"}});
  auto ms = ReadMultiStatus(w);
  // A missing object keeps its place among the answers, since handleMultiget walks the hrefs in
  // request order and takes the read results in step.
  ASSERT_EQ(Hrefs(ms), (std::vector<std::string>{kCal1 + "a.ics", kCal1 + "missing.ics", kHome + "2/c.ics"}));
  EXPECT_EQ(PropIn(ms.Responses[0], calendarDataName)->CharDataText(), ical::WriteCalendar(EventCalendar("a")));
  EXPECT_EQ(PropIn(ms.Responses[0], internal::GetETagName)->CharDataText(), "\"etag-a\"");
  EXPECT_EQ(ms.Responses[1].Status->Code, 404);
  EXPECT_EQ(ms.Responses[1].ResponseDescription,
            "404 Not Found: caldav: no calendar object at " + kCal1 + "missing.ics");
  // An error response carries a status for the href as a whole, so it has no property groups.
  EXPECT_TRUE(ms.Responses[1].PropStats.empty());
  EXPECT_TRUE(PropIn(ms.Responses[2], calendarDataName));

  // Other failures of one href: their status, else 500, without traces.
  env.fake->fail["GetCalendarObject"] = commerr::Trace(commerr::New("db down"));
  ms =
      ReadMultiStatus(env.ServeXML("REPORT", kCal1, Multiget("<D:prop><D:getetag/></D:prop>" + Href(kCal1 + "a.ics"))));
  ASSERT_EQ(ms.Responses.size(), 1u);
  // An error without an HTTP status counts as 500. UnTrace removes the trace wrapper, leaving only
  // "db down" in the description.
  EXPECT_EQ(ms.Responses[0].Status->Code, 500);
  EXPECT_EQ(ms.Responses[0].ResponseDescription, "db down");
  // Tracing must not hide the status: the wrapped 410 still arrives as 410.
  env.fake->fail["GetCalendarObject"] = commerr::Trace(internal::HTTPErrorf(410, "purged"));
  ms =
      ReadMultiStatus(env.ServeXML("REPORT", kCal1, Multiget("<D:prop><D:getetag/></D:prop>" + Href(kCal1 + "a.ics"))));
  ASSERT_EQ(ms.Responses.size(), 1u);
  EXPECT_EQ(ms.Responses[0].Status->Code, 410);

  // No href: an empty multistatus.
  EXPECT_TRUE(
      ReadMultiStatus(env.ServeXML("REPORT", kCal1, Multiget("<D:prop><D:getetag/></D:prop>"))).Responses.empty());
}

// InHomeSet judges the decoded path. It demands the home set, ending in a slash, as a proper
// prefix, then rejects any "." or ".." segment after it. For 1/%2E%2E/... the segments are "1",
// which passes, and "..", which refuses the href. The home set itself fails for lack of a
// remainder, and calendarsX fails at the slash.
TEST(CalendarMultiget, HrefsOutsideTheUsersTreeAreNeverRead) {
  const std::string bobs = "/caldav/bob@example.com/calendars/1/x.ics";
  // The two absolute URLs show that the host is dropped and only the path counts: one is refused
  // because its path lies in another user's tree, the other is read because its path lies inside.
  struct Case {
    std::string href;
    std::string path;  // as answered
    bool read;
  } cases[] = {
      {bobs, bobs, false},
      {kHome + "../../bob@example.com/calendars/1/x.ics", kHome + "../../bob@example.com/calendars/1/x.ics", false},
      {kHome + "1/%2E%2E/%2e%2e/%2e%2e/bob@example.com/calendars/1/x.ics",
       kHome + "1/../../../bob@example.com/calendars/1/x.ics", false},
      {kHome, kHome, false},
      {kPrincipal + "calendarsX/1/a.ics", kPrincipal + "calendarsX/1/a.ics", false},
      {"https://elsewhere.example" + bobs, bobs, false},
      {"https://dav.example.com" + kCal1 + "a.ics", kCal1 + "a.ics", true},
      {kCal1 + "a%20b.ics", kCal1 + "a b.ics", true},
  };
  for (const auto& c : cases) {
    Env env;
    auto ms = ReadMultiStatus(env.ServeXML("REPORT", kCal1, Multiget("<D:prop><D:getetag/></D:prop>" + Href(c.href))));
    ASSERT_EQ(ms.Responses.size(), 1u) << c.href;
    EXPECT_EQ(ms.Responses[0].Hrefs.at(0).Path, c.path) << c.href;
    // A refused href must not reach the back end at all, not merely be answered with an error. For
    // the accepted ones only the attempt to read is checked, not its outcome.
    EXPECT_EQ(env.fake->CallsOf("GetCalendarObject").size(), c.read ? 1u : 0u) << c.href;
    if (!c.read) {
      EXPECT_EQ(ms.Responses[0].Status->Code, 403) << c.href;
      EXPECT_EQ(ms.Responses[0].ResponseDescription, "403 Forbidden: caldav: href outside the calendar home set");
    }
  }
}

// Builds an expected request tree in one expression. Leaving out comps makes a leaf.
CalendarCompRequest Req(std::string name, bool allProps, std::vector<std::string> props, bool allComps,
                        std::vector<CalendarCompRequest> comps = {}) {
  CalendarCompRequest r;
  r.Name = std::move(name);
  r.AllProps = allProps;
  r.Props = std::move(props);
  r.AllComps = allComps;
  r.Comps = std::move(comps);
  return r;
}

// With no prop at all, handleMultiget never calls CompRequestOf, so the request stays default with
// both flags false, even for allprop. A prop with no calendar-data, or an empty one, has no comp
// to decode, and decodeCalendarDataReq then sets both flags.
TEST(CalendarMultiget, ComponentRequestFromCalendarData) {
  struct Case {
    const char* name;
    std::string prop;
    CalendarCompRequest expected;
  } cases[] = {
      {"no prop", "<D:allprop/>", {}},
      {"prop without calendar-data", "<D:prop><D:getetag/></D:prop>", Req("", true, {}, true)},
      {"empty calendar-data", "<D:prop><C:calendar-data/></D:prop>", Req("", true, {}, true)},
      {"comp tree",
       "<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:prop name=\"VERSION\"/>"
       "<C:comp name=\"VEVENT\"><C:prop name=\"SUMMARY\"/><C:prop name=\"UID\"/></C:comp>"
       "<C:comp name=\"VTIMEZONE\"><C:allprop/><C:allcomp/></C:comp></C:comp></C:calendar-data></D:prop>",
       Req("VCALENDAR", false, {"VERSION"}, false,
           {Req("VEVENT", false, {"SUMMARY", "UID"}, false), Req("VTIMEZONE", true, {}, true)})},
  };
  for (const auto& c : cases) {
    Env env;
    auto ms = ReadMultiStatus(env.ServeXML("REPORT", kCal1, Multiget(c.prop + Href(kCal1 + "a.ics"))));
    // One href means one read, so exactly one component request is recorded.
    ASSERT_EQ(env.fake->compRequests.size(), 1u) << c.name;
    const CalendarCompRequest& got = env.fake->compRequests[0];
    // A std::function, because the lambda has to call itself by name through the captured
    // reference while it descends the tree.
    std::function<void(const CalendarCompRequest&, const CalendarCompRequest&)> same =
        [&](const CalendarCompRequest& a, const CalendarCompRequest& b) {
          EXPECT_EQ(a.Name, b.Name) << c.name;
          EXPECT_EQ(a.AllProps, b.AllProps) << c.name << " " << a.Name;
          EXPECT_EQ(a.Props, b.Props) << c.name << " " << a.Name;
          EXPECT_EQ(a.AllComps, b.AllComps) << c.name << " " << a.Name;
          // Fatal so that the loop cannot index past the shorter list. It leaves only the current
          // call of the lambda; the comparison of sibling nodes goes on.
          ASSERT_EQ(a.Comps.size(), b.Comps.size()) << c.name << " " << a.Name;
          for (size_t i = 0; i < a.Comps.size(); ++i) same(a.Comps[i], b.Comps[i]);
        };
    same(got, c.expected);
  }
}

}  // namespace
}  // namespace orvo::davcore::caldav
