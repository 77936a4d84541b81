// Tests of PROPFIND on the CalDAV tree: the resources per path and depth, and the property values.
#include "davcore/caldav/caldav_testenv.h"

namespace orvo::davcore::caldav {
namespace {

using namespace testenv;
using internal::XMLName;

const XMLName kHref{"DAV:", "href"};
// Asking for one property keeps requests small. The tests that use it look at hrefs and status
// codes, so it does not matter that collections have no such property.
constexpr char kETagProp[] = "<D:prop><D:getetag/></D:prop>";

// The trailing slash is part of a calendar's path: Cal(1) is kHome followed by "1/".
std::string Cal(int id) { return kHome + std::to_string(id) + "/"; }

TEST(PropFind, ResourcesByPathAndDepth) {
  // Depth-first order, each calendar directly followed by its objects. The comparison below is
  // between vectors, so a change of order fails the test as well as a missing resource.
  const std::vector<std::string> everything{kPrincipal,       kHome,  Cal(1),          Cal(1) + "a.ics",
                                            Cal(1) + "b.ics", Cal(2), Cal(2) + "c.ics"};
  // An empty href list means a multi-status without responses, not an error status. The rows with
  // an empty depth string expect the same as infinity.
  struct Case {
    std::string path;
    std::string depth;
    std::vector<std::string> hrefs;
  } cases[] = {
      {"/caldav/", "1", {kPrincipal}},
      {"/caldav/", "0", {kPrincipal}},
      {"/caldav/alice@example.com", "0", {}},  // the principal without its slash
      {kPrincipal, "0", {kPrincipal}},
      {kPrincipal, "1", {kPrincipal, kHome}},
      {kPrincipal, "infinity", everything},
      {kPrincipal, "", everything},
      {"/caldav/bob@example.com/", "1", {}},
      {kHome, "0", {kHome}},
      {kHome, "1", {kHome, Cal(1), Cal(2)}},
      {kHome, "infinity", {kHome, Cal(1), Cal(1) + "a.ics", Cal(1) + "b.ics", Cal(2), Cal(2) + "c.ics"}},
      {kOutbox, "1", {}},
      {kInbox, "0", {}},
      {Cal(1), "0", {Cal(1)}},
      {Cal(1), "1", {Cal(1), Cal(1) + "a.ics", Cal(1) + "b.ics"}},
      {Cal(2), "infinity", {Cal(2), Cal(2) + "c.ics"}},
      {Cal(9), "1", {}},       // a calendar the user does not see
      {kHome + "1", "0", {}},  // a calendar without its slash
      {Cal(1) + "b.ics", "0", {Cal(1) + "b.ics"}},
      {Cal(1) + "b.ics/x", "1", {}},
  };
  // Each row gets a fresh Env, so no state carries over from one request to the next.
  for (const auto& c : cases) {
    Env env;
    auto ms = ReadMultiStatus(env.PropFind(c.path, c.depth, kETagProp));
    EXPECT_EQ(Hrefs(ms), c.hrefs) << c.path << " depth " << c.depth;
  }
}

// Errors that carry an HTTP status keep it, also when wrapped by Trace as in the 403 row. Plain
// errors become 500.
TEST(PropFind, BackendFailuresEndTheRequestButOnlyOneProperty) {
  struct Case {
    const char* op;
    Error err;
    std::string path;
    int code;
  } cases[] = {
      {"Calendars", internal::HTTPErrorf(503, "busy"), kHome, 503},
      {"Calendars", commerr::New("db"), Cal(1), 500},
      {"ListCalendarObjects", commerr::Trace(internal::HTTPErrorf(403, "no")), Cal(1), 403},
      {"CurrentUserPrincipal", commerr::New("db"), "/caldav/", 500},
      {"UserOutboxInboxPath", commerr::New("db"), kPrincipal, 500},
      {"GetCalendarObject", internal::HTTPErrorf(404, "none"), Cal(1) + "a.ics", 404},
  };
  // Depth 1 is what makes the calendar rows reach ListCalendarObjects and the home row reach
  // Calendars. The UserOutboxInboxPath row fails although only the etag is asked for, because the
  // principal's paths are all fetched before its table is built.
  for (const auto& c : cases) {
    Env env;
    // The failure is keyed by the name of the backend call, so the other calls keep working.
    env.fake->fail[c.op] = c.err;
    auto w = env.PropFind(c.path, "1", kETagProp);
    EXPECT_EQ(w.result_int(), c.code) << c.op << " " << c.path << ": " << w.body();
    // The trace text of an error must not show up in the body sent to the client.
    EXPECT_EQ(w.body().find("TRACE"), std::string::npos);
  }
  // The object's current-user-principal is made on demand: its failure stays in its propstat.
  Env env;
  // A request on an object's path does not call CurrentUserPrincipal until that property is asked
  // for, so the response itself is still built.
  env.fake->fail["CurrentUserPrincipal"] = internal::HTTPErrorf(503, "busy");
  auto ms =
      ReadMultiStatus(env.PropFind(Cal(1) + "a.ics", "0", "<D:prop><D:current-user-principal/><D:getetag/></D:prop>"));
  // One response carries both outcomes: the principal with 503 and the etag with 200.
  ASSERT_EQ(ms.Responses.size(), 1u);
  EXPECT_TRUE(PropIn(ms.Responses[0], internal::CurrentUserPrincipalName, 503));
  EXPECT_TRUE(PropIn(ms.Responses[0], internal::GetETagName, 200));
  // A body without prop, allprop or propname is refused once a response is built.
  EXPECT_EQ(env.PropFind(Cal(1) + "a.ics", "0", "").result_int(), 400);
}

// Covers the tables of the root, the principal and the home set. Values are compared as hrefs or
// child names, so namespace prefixes and spacing in the XML do not matter.
TEST(PropFind, RootAndPrincipalProperties) {
  Env env;
  auto ms = ReadMultiStatus(env.PropFind("/caldav/", "1", "<D:allprop/>"));
  // Depth 1 on the root still gives one response, since the root does not descend.
  ASSERT_EQ(ms.Responses.size(), 1u);
  const auto& root = ms.Responses[0];
  // The assertion comes first because the next line dereferences the pointer.
  ASSERT_TRUE(PropIn(root, internal::CurrentUserPrincipalName));
  EXPECT_EQ(HrefTexts(*PropIn(root, internal::CurrentUserPrincipalName)), std::vector<std::string>{kPrincipal});
  ASSERT_TRUE(PropIn(root, internal::ResourceTypeName));
  EXPECT_EQ(ChildNames(*PropIn(root, internal::ResourceTypeName)),
            (std::vector<XMLName>{internal::CollectionName, internal::PrincipalName}));

  ms = ReadMultiStatus(env.PropFind(
      kPrincipal, "0",
      "<D:prop><D:current-user-principal/><C:calendar-home-set/><D:resourcetype/><C:calendar-user-address-set/>"
      "<C:schedule-inbox-URL/><C:schedule-outbox-URL/><D:displayname/></D:prop>"));
  ASSERT_EQ(ms.Responses.size(), 1u);
  const auto& p = ms.Responses[0];
  // The address set has two hrefs in a fixed order, the principal's path and then the mail
  // address. The inbox and outbox rows would catch a swap of the pair that the backend returns.
  struct Case {
    XMLName name;
    std::vector<std::string> hrefs;
  } cases[] = {
      {internal::CurrentUserPrincipalName, {kPrincipal}},
      {calendarHomeSetName, {kHome}},
      {calendarUserAddressSetName, {kPrincipal, "mailto:alice@example.com"}},
      {scheduleInboxURLName, {kInbox}},
      {scheduleOutboxURLName, {kOutbox}},
  };
  for (const auto& c : cases) {
    const RawXMLValue* v = PropIn(p, c.name);
    ASSERT_TRUE(v) << c.name.String();
    EXPECT_EQ(HrefTexts(*v), c.hrefs) << c.name.String();
  }
  EXPECT_EQ(ChildNames(*PropIn(p, internal::ResourceTypeName)),
            (std::vector<XMLName>{internal::CollectionName, internal::PrincipalName}));
  // The principal's table has no display name, so a request for it is answered with 404 inside the
  // response, and the other properties are unaffected.
  EXPECT_TRUE(PropIn(p, internal::DisplayNameName, 404));

  ms = ReadMultiStatus(env.PropFind(kHome, "0", "<D:allprop/>"));
  ASSERT_EQ(ms.Responses.size(), 1u);
  // The home set is a plain collection, without the principal type that the root and the principal
  // carry.
  EXPECT_EQ(ChildNames(*PropIn(ms.Responses[0], internal::ResourceTypeName)),
            std::vector<XMLName>{internal::CollectionName});
  EXPECT_EQ(HrefTexts(*PropIn(ms.Responses[0], internal::CurrentUserPrincipalName)),
            std::vector<std::string>{kPrincipal});
}

constexpr char kCalendarProps[] =
    "<D:prop><D:resourcetype/><D:displayname/><A:calendar-color/><C:calendar-description/>"
    "<C:supported-calendar-data/><C:supported-calendar-component-set/><D:current-user-privilege-set/>"
    "<S:getctag/><D:owner/><C:max-resource-size/></D:prop>";

// Each privilege is wrapped in an element of its own, so the names sit two levels below the set.
// Document order is kept, which lets the tests compare against the order in which the list is
// built.
std::vector<XMLName> PrivilegesOf(const RawXMLValue& set) {
  std::vector<XMLName> out;
  for (const auto* priv : set.ChildElements())
    for (const auto* inner : priv->ChildElements()) out.push_back(inner->name);
  return out;
}

// One request at depth 1 returns both calendars, so the one with full rights and the read-only one
// are compared under the same conditions.
TEST(PropFind, CalendarPropertiesByPermission) {
  Env env;
  // The name holds characters that XML must escape. Reading back the same text shows that they are
  // escaped once and not twice.
  env.fake->calendars[0].Name = "Work <&> \"home\"";
  auto ms = ReadMultiStatus(env.PropFind(kHome, "1", kCalendarProps));
  // This fixes the positions used below: index 0 is the home set, 1 the user's own calendar and 2
  // the shared one.
  ASSERT_EQ(Hrefs(ms), (std::vector<std::string>{kHome, Cal(1), Cal(2)}));
  const auto& own = ms.Responses[1];
  const auto& shared = ms.Responses[2];

  EXPECT_EQ(ChildNames(*PropIn(own, internal::ResourceTypeName)),
            (std::vector<XMLName>{internal::CollectionName, calendarName}));
  EXPECT_EQ(PropIn(own, internal::DisplayNameName)->CharDataText(), "Work <&> \"home\"");
  EXPECT_EQ(PropIn(own, calendarColor)->CharDataText(), "#FF0000FF");
  // An empty description is still present with empty text, unlike a missing size limit, which
  // gives 404.
  EXPECT_EQ(PropIn(own, calendarDescriptionName)->CharDataText(), "");
  EXPECT_EQ(PropIn(shared, calendarDescriptionName)->CharDataText(), "Bob's team");
  const RawXMLValue* data = PropIn(own, supportedCalendarDataName);
  ASSERT_EQ(data->ChildElements().size(), 1u);
  EXPECT_EQ(*data->ChildElements()[0]->Attr("content-type"), "text/calendar");
  EXPECT_EQ(*data->ChildElements()[0]->Attr("version"), "2.0");

  // Component names are carried in the name attribute of each child, not in its text.
  auto compNames = [](const RawXMLValue* set) {
    std::vector<std::string> out;
    for (const auto* c : set->ChildElements()) out.push_back(*c->Attr("name"));
    return out;
  };
  EXPECT_EQ(compNames(PropIn(own, supportedCalendarComponentSetName)), std::vector<std::string>{"VEVENT"});
  EXPECT_EQ(compNames(PropIn(shared, supportedCalendarComponentSetName)),
            (std::vector<std::string>{"VEVENT", "VTODO"}));

  using namespace internal;
  // The expected order is the three read privileges followed by the five that full permissions
  // add.
  EXPECT_EQ(
      PrivilegesOf(*PropIn(own, CurrentUserPrivilegeSetName)),
      (std::vector<XMLName>{PrivilegeRead, privilegeReadFreebusy, PrivilegeReadCurrentUserPrivilegeSet, PrivilegeWrite,
                            PrivilegeWriteContent, PrivilegeWriteProperties, PrivilegeBind, PrivilegeUnbind}));
  EXPECT_EQ(PrivilegesOf(*PropIn(shared, CurrentUserPrivilegeSetName)),
            (std::vector<XMLName>{PrivilegeRead, privilegeReadFreebusy, PrivilegeReadCurrentUserPrivilegeSet}));

  // Full rights name the user as owner; read-only names the sharer.
  EXPECT_EQ(HrefTexts(*PropIn(own, OwnerName)), std::vector<std::string>{kPrincipal});
  EXPECT_EQ(HrefTexts(*PropIn(shared, OwnerName)), std::vector<std::string>{"/caldav/bob@example.com/"});

  // The size limit is the calendar's own, as accepted; none is announced without one.
  EXPECT_EQ(PropIn(own, maxResourceSizeName)->CharDataText(), "10485760");
  EXPECT_TRUE(PropIn(shared, maxResourceSizeName, 404));

  EXPECT_EQ(PropIn(own, calendarGetCtag)->CharDataText(), "1700000000.123456");
}

// Clients compare the tag to see whether a calendar has changed, so two updates within the same
// second must not share one.
TEST(PropFind, CtagChangesWithinOneSecond) {
  Env env;
  auto ctag = [&] {
    auto ms = ReadMultiStatus(env.PropFind(Cal(1), "0", "<D:prop><S:getctag/></D:prop>"));
    // EXPECT is used because ASSERT cannot appear in a lambda that returns a value. The null check
    // on the next line then keeps a failed lookup from being dereferenced.
    EXPECT_EQ(ms.Responses.size(), 1u);
    const RawXMLValue* v = ms.Responses.empty() ? nullptr : PropIn(ms.Responses[0], calendarGetCtag);
    return v ? v->CharDataText() : std::string();
  };
  std::string first = ctag();
  // One millisecond is 1000 microseconds, so the fraction goes from 123456 to 124456 while the
  // seconds stay the same.
  env.fake->calendars[0].Internal.UpdatedAt += 1ms;
  std::string second = ctag();
  // If both lookups failed, both strings would be empty and this line would fail too.
  EXPECT_NE(first, second);
  EXPECT_EQ(second, "1700000000.124456");
}

// The stored owner is the same in each row, so the permission string alone decides the result.
// "ALL" counts as read-only because the match is case-sensitive.
TEST(PropFind, OwnerOfASharedCalendarReplacesTheAddressSegment) {
  struct Case {
    std::string permissions;
    std::string owner;
    std::string expected;
  } cases[] = {
      {"all", "bob@example.com", kPrincipal},
      {"read", "bob@example.com", "/caldav/bob@example.com/"},
      {"", "bob@example.com", "/caldav/bob@example.com/"},
      {"ALL", "bob@example.com", "/caldav/bob@example.com/"},
  };
  for (const auto& c : cases) {
    Env env;
    // calendars[0] is the calendar served at Cal(1), so the change has to come before the request
    // below.
    env.fake->calendars[0].Internal.Permissions = c.permissions;
    env.fake->calendars[0].Internal.Owner = c.owner;
    auto ms = ReadMultiStatus(env.PropFind(Cal(1), "0", "<D:prop><D:owner/><D:current-user-privilege-set/></D:prop>"));
    ASSERT_EQ(ms.Responses.size(), 1u);
    EXPECT_EQ(HrefTexts(*PropIn(ms.Responses[0], internal::OwnerName)), std::vector<std::string>{c.expected})
        << c.permissions;
    // Three read privileges, plus five more for "all", make eight.
    EXPECT_EQ(PropIn(ms.Responses[0], internal::CurrentUserPrivilegeSetName)->ChildElements().size(),
              c.permissions == "all" ? 8u : 3u)
        << c.permissions;
  }
}

// The backend fills in the calendar data for a single object but not in a listing, and the table
// follows what it is given.
TEST(PropFind, ObjectPropertiesOwnPathCarriesDataListingsDoNot) {
  Env env;
  const std::string props =
      "<D:prop><D:getcontenttype/><C:calendar-data/><D:getcontentlength/><D:getlastmodified/><D:getetag/>"
      "<D:resourcetype/></D:prop>";
  auto ms = ReadMultiStatus(env.PropFind(Cal(1) + "a.ics", "0", props));
  ASSERT_EQ(ms.Responses.size(), 1u);
  const auto& r = ms.Responses[0];
  EXPECT_EQ(PropIn(r, internal::GetContentTypeName)->CharDataText(), "text/calendar");
  EXPECT_EQ(PropIn(r, calendarDataName)->CharDataText(), ical::WriteCalendar(EventCalendar("a")));
  // The length is the one stored with the object; it is not measured from the calendar text.
  EXPECT_EQ(PropIn(r, internal::GetContentLengthName)->CharDataText(), "180");
  // This is second 1700000000 since the epoch in the HTTP date form, which has no fraction of a
  // second.
  EXPECT_EQ(PropIn(r, internal::GetLastModifiedName)->CharDataText(), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(PropIn(r, internal::GetETagName)->CharDataText(), "\"etag-a\"");
  // The object's table has no resource type, yet the answer holds an empty element for it, which
  // marks the object as not being a collection.
  EXPECT_TRUE(PropIn(r, internal::ResourceTypeName)->ChildElements().empty());

  ms = ReadMultiStatus(env.PropFind(Cal(1), "1", props));
  // The calendar itself comes first and its two objects follow, so index 1 is an object from the
  // listing.
  ASSERT_EQ(ms.Responses.size(), 3u);
  EXPECT_TRUE(PropIn(ms.Responses[1], calendarDataName, 404));
  EXPECT_TRUE(PropIn(ms.Responses[1], internal::GetETagName, 200));

  // Unknown size, time and tag are missing properties.
  auto& obj = env.fake->objects[Cal(1)][1];
  obj.ContentLength = 0, obj.ModTime = TimePoint{}, obj.ETag = "";
  ms = ReadMultiStatus(env.PropFind(obj.Path, "0", props));
  ASSERT_EQ(ms.Responses.size(), 1u);
  // Each property has to be reported as 404, not sent with a zero length, an epoch date or an
  // empty tag.
  for (const auto& n : {internal::GetContentLengthName, internal::GetLastModifiedName, internal::GetETagName})
    EXPECT_TRUE(PropIn(ms.Responses[0], n, 404)) << n.String();
}

TEST(PropFind, PropNameListsTheCalendarTable) {
  Env env;
  // Cal(2) is used because it has no size limit, so its table holds just the entries that are
  // there for each calendar.
  auto ms = ReadMultiStatus(env.PropFind(Cal(2), "0", "<D:propname/>"));
  ASSERT_EQ(ms.Responses.size(), 1u);
  std::vector<XMLName> names;
  for (const auto& raw : ms.Responses[0].PropStats.at(0).Prop.Raw) names.push_back(raw.name);
  // Both lists are sorted before they are compared, so the test does not depend on the order in
  // which the names are written out.
  std::sort(names.begin(), names.end());
  std::vector<XMLName> expected{internal::CurrentUserPrincipalName,
                                internal::ResourceTypeName,
                                internal::DisplayNameName,
                                calendarColor,
                                calendarDescriptionName,
                                supportedCalendarDataName,
                                supportedCalendarComponentSetName,
                                internal::CurrentUserPrivilegeSetName,
                                calendarGetCtag,
                                internal::OwnerName};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);  // no max-resource-size without a limit
}

}  // namespace
}  // namespace orvo::davcore::caldav
