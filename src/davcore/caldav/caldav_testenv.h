// Test fixture of the CalDAV handler tests: an in-memory calendar back end and request and reply helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "davcore/caldav/caldav.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::davcore::caldav::testenv {

using namespace std::chrono_literals;

// The paths below build on this one by appending, so each keeps its trailing "/". Under the
// "/caldav" prefix this is level 1, the home set, outbox and inbox are level 2, and a calendar
// such as kHome + "1/" is level 3.
inline const std::string kPrincipal = "/caldav/alice@example.com/";
inline const std::string kHome = kPrincipal + "calendars/";
inline const std::string kOutbox = kPrincipal + "outbox/";
inline const std::string kInbox = kPrincipal + "inbox/";

// UID must stay the first property of the event, since EventCalendar replaces it by position.
inline constexpr char kEvent[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
    "DTSTART:20240102T100000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

inline ical::Component EventCalendar(const std::string& uid) {
  auto c = ical::ReadCalendar(kEvent);
  EXPECT_TRUE(c.has_value());
  // children[0] is the VEVENT and props[0] its UID. Each call parses kEvent anew, so changing one
  // result does not affect another.
  c->children[0].props[0].value = uid;
  return *c;
}

inline TimePoint At(int64_t unixSeconds) { return TimePoint{std::chrono::seconds{unixSeconds}}; }

// Calendars 1 (own, full rights) and 2 (shared read-only by bob) with objects
// a, b in 1 and c in 2. Records every call; `fail` makes an operation fail.
struct FakeBackend : Backend {
  std::vector<Calendar> calendars;
  // The keys must equal Calendar::Path, trailing "/" included; a calendar without an entry lists
  // as empty.
  std::map<std::string, std::vector<CalendarObject>> objects;  // calendar path -> its objects, with data
  // The key is the bare method name, such as "PutCalendarObject". The error is returned on every
  // call until the entry is removed.
  std::map<std::string, Error> fail;                           // operation name -> its error
  // Failed calls are recorded too. Operations logged without a path appear as the name alone, such
  // as "Calendars".
  std::vector<std::string> calls;                              // "Operation path"
  std::vector<CalendarCompRequest> compRequests;               // of GetCalendarObject, in order
  // Holds the last query only, and is unset until one arrives.
  std::optional<CalendarQuery> query;
  std::optional<PutCalendarObjectOptions> putOptions;
  std::optional<ical::Component> putCalendar, postCalendar;
  // Returned whatever path was put, so a test can tell a location taken from the back end from one
  // copied off the request.
  std::string putLocation = kHome + "1/stored.ics";
  // The request status is left at its default, "2.0;Success", so the reply counts as a success.
  std::vector<OutboxReply> outboxReplies{{"bob@example.com", EventCalendar("reply")}};

  FakeBackend() {
    Calendar own;
    own.Path = kHome + "1/";
    own.Name = "Work";
    // 10 << 20 is 10485760. The shared calendar leaves this at 0, which means not announced.
    own.MaxResourceSize = 10 << 20;
    own.Internal.Permissions = "all";
    own.Internal.Owner = "alice@example.com";
    // The microseconds exercise the fraction of the getctag: CtagString gives "1700000000.123456"
    // for this time.
    own.Internal.UpdatedAt = At(1700000000) + 123456us;
    own.Internal.Color = "#FF0000FF";
    Calendar shared;
    shared.Path = kHome + "2/";
    shared.Name = "Team";
    shared.Description = "Bob's team";
    // The own calendar leaves this unset, so the two cover both the default of VEVENT alone and an
    // explicit list.
    shared.SupportedComponentSet = std::vector<std::string>{"VEVENT", "VTODO"};
    shared.Internal.Permissions = "read";
    shared.Internal.Owner = "bob@example.com";
    calendars = {own, shared};
    objects[own.Path] = {Object(own.Path + "a.ics", "a"), Object(own.Path + "b.ics", "b")};
    objects[shared.Path] = {Object(shared.Path + "c.ics", "c")};
  }

  // The length is a fixed 180, not the size of the data: kEvent itself has 141 octets. The ETag
  // follows from the uid, so "a" gives "etag-a".
  static CalendarObject Object(const std::string& path, const std::string& uid) {
    CalendarObject o;
    o.Path = path;
    o.ModTime = At(1700000000);
    o.ContentLength = 180;
    o.ETag = "etag-" + uid;
    o.Data = EventCalendar(uid);
    return o;
  }

  // Called by each operation before it answers. It logs the call first and then looks for a
  // planned error, so that failing calls show up in calls as well.
  std::optional<Error> Failure(const std::string& op, const std::string& arg) {
    calls.push_back(arg.empty() ? op : op + " " + arg);
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }

  // Takes the list by value, so the stored objects keep their data and GetCalendarObject can still
  // return it.
  static std::vector<CalendarObject> WithoutData(std::vector<CalendarObject> list) {
    for (auto& o : list) o.Data.reset();
    return list;
  }

  Result<std::string> CalendarHomeSetPath(const Context&) override {
    if (auto e = Failure("CalendarHomeSetPath", "")) return std::unexpected(*e);
    return kHome;
  }
  Result<std::vector<Calendar>> Calendars(const Context&) override {
    if (auto e = Failure("Calendars", "")) return std::unexpected(*e);
    return calendars;
  }
  Result<std::string> CurrentUserPrincipal(const Context&) override {
    if (auto e = Failure("CurrentUserPrincipal", "")) return std::unexpected(*e);
    return kPrincipal;
  }
  // Only logs the call: the object stays in objects and the preconditions are not evaluated.
  Status DeleteCalendarObject(const Context&, const std::string& path, const Preconditions&) override {
    if (auto e = Failure("DeleteCalendarObject", path)) return std::unexpected(*e);
    return {};
  }
  Result<CalendarObject> GetCalendarObject(const Context&, const std::string& path,
                                           const CalendarCompRequest& req) override {
    compRequests.push_back(req);
    if (auto e = Failure("GetCalendarObject", path)) return std::unexpected(*e);
    // Searches every calendar for the exact path, whichever collection the path seems to lie in.
    for (const auto& [cal, list] : objects)
      for (const auto& o : list)
        if (o.Path == path) return o;
    // An unwrapped HTTPError 404, as the Backend contract asks for a missing object.
    return std::unexpected(internal::HTTPErrorf(404, "caldav: no calendar object at {}", path));
  }
  Result<std::vector<CalendarObject>> ListCalendarObjects(const Context&, const CalendarCompRequest&,
                                                          const Calendar& cal) override {
    if (auto e = Failure("ListCalendarObjects", cal.Path)) return std::unexpected(*e);
    // The [] operator adds an empty list for an unknown path, so this answers with no objects
    // rather than an error.
    return WithoutData(objects[cal.Path]);
  }
  Result<std::vector<OutboxReply>> PostOutboxObject(const Context&, const ical::Component& cal) override {
    postCalendar = cal;
    if (auto e = Failure("PostOutboxObject", "")) return std::unexpected(*e);
    return outboxReplies;
  }
  Result<std::string> PutCalendarObject(const Context&, const std::string& path, const ical::Component& cal,
                                        const PutCalendarObjectOptions& opts) override {
    // Arguments are saved before the failure check, so a test can inspect them after a planned
    // error. Nothing is added to objects: a later read does not find what was put.
    putCalendar = cal;
    putOptions = opts;
    if (auto e = Failure("PutCalendarObject", path)) return std::unexpected(*e);
    return putLocation;
  }
  Result<std::vector<CalendarObject>> QueryCalendarObjects(const Context&, const std::string& path,
                                                           const CalendarQuery& q) override {
    query = q;
    if (auto e = Failure("QueryCalendarObjects", path)) return std::unexpected(*e);
    // The filter is not applied and WantData is ignored: all objects of the path come back without
    // data. Their data has to be fetched through GetCalendarObjects, whose default makes one
    // GetCalendarObject call for each path.
    return WithoutData(objects[path]);
  }
  Result<std::string> UserAddressSetPath(const Context&) override {
    if (auto e = Failure("UserAddressSetPath", "")) return std::unexpected(*e);
    return "mailto:alice@example.com";
  }
  Result<std::pair<std::string, std::string>> UserOutboxInboxPath(const Context&) override {
    if (auto e = Failure("UserOutboxInboxPath", "")) return std::unexpected(*e);
    // The order matters, since both are plain strings: outbox first, then inbox.
    return std::pair{kOutbox, kInbox};
  }

  // The calls of one operation, in order.
  std::vector<std::string> CallsOf(const std::string& op) const {
    std::vector<std::string> out;
    // The added space keeps a name from matching a longer one that begins with it.
    for (const auto& c : calls)
      if (c == op || c.starts_with(op + " ")) out.push_back(c);
    return out;
  }
};

// Tests change fake and read its records while the handler serves from the same object. fake must
// be declared before handler, which is initialized from it.
struct Env {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  Handler handler{fake, "/caldav/"};

  // Calls the handler directly, with no router and so no routing, admission or recovery. The path
  // is used both as the raw target and as the request path without decoding, so an escape in it
  // reaches the handler as written.
  internal::Response Serve(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers = {}, std::string body = "") {
    internal::HttpRequest http;
    http.method_string(method);
    http.target(path);
    for (const auto& [k, v] : headers) http.set(k, v);
    http.body() = std::move(body);
    Context ctx = Context::Background();
    internal::Request r{ctx, http, path};
    internal::Response w;
    handler.ServeHTTP(w, r);
    return w;
  }

  // An XML request: PROPFIND, REPORT, PROPPATCH.
  internal::Response ServeXML(const std::string& method, const std::string& path, std::string body,
                              std::map<std::string, std::string> headers = {}) {
    // emplace does not overwrite, so a test can pass its own Content-Type.
    headers.emplace("Content-Type", "application/xml; charset=utf-8");
    return Serve(method, path, headers, std::move(body));
  }

  // props is the XML inside the propfind element and may use the prefixes D, C, A and S declared
  // here.
  internal::Response PropFind(const std::string& path, const std::string& depth, const std::string& props) {
    std::map<std::string, std::string> headers;
    // An empty depth sends no Depth header at all, which differs from sending an empty one.
    if (!depth.empty()) headers["Depth"] = depth;
    return ServeXML("PROPFIND", path,
                    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
                    "xmlns:A=\"http://apple.com/ns/ical/\" xmlns:S=\"http://calendarserver.org/ns/\">" +
                        props + "</D:propfind>",
                    headers);
  }
};

// The multistatus of a 207 reply, read back with the generic records.
inline internal::MultiStatus ReadMultiStatus(const internal::Response& w) {
  internal::MultiStatus ms;
  EXPECT_EQ(w.result_int(), 207) << w.body();
  EXPECT_EQ(w[boost::beast::http::field::content_type], "text/xml; charset=\"utf-8\"");
  auto root = internal::ReadXML(w.body());
  EXPECT_TRUE(root.has_value()) << w.body();
  // The EXPECT checks do not stop the test, so an unreadable body yields an empty result here
  // instead of a dereference of a missing root.
  if (!root) return ms;
  EXPECT_TRUE(ms.ReadXML(*root).has_value()) << w.body();
  return ms;
}

// Flattens the responses: one with several hrefs adds several entries, one with none adds nothing.
inline std::vector<std::string> Hrefs(const internal::MultiStatus& ms) {
  std::vector<std::string> out;
  for (const auto& r : ms.Responses)
    for (const auto& h : r.Hrefs) out.push_back(h.Path);
  return out;
}

// The property of that name in the propstat of that code, or null.
inline const internal::RawXMLValue* PropIn(const internal::ResponseElement& r, const internal::XMLName& name,
                                           int code = 200) {
  // Pass 404 as the code to look up a property that was reported as not found. Keep r alive while
  // the result is in use.
  for (const auto& ps : r.PropStats)
    if (ps.Status.Code == code)
      if (const auto* v = ps.Prop.Get(name)) return v;
  return nullptr;
}

// The texts of the DAV: href children of an element.
inline std::vector<std::string> HrefTexts(const internal::RawXMLValue& el) {
  std::vector<std::string> out;
  // Looks at direct children only; an href nested deeper is not found.
  for (const auto* c : el.ChildElements())
    if (c->name == internal::XMLName{"DAV:", "href"}) out.push_back(c->CharDataText());
  return out;
}

// The names of the child elements.
inline std::vector<internal::XMLName> ChildNames(const internal::RawXMLValue& el) {
  std::vector<internal::XMLName> out;
  for (const auto* c : el.ChildElements()) out.push_back(c->name);
  return out;
}

}  // namespace orvo::davcore::caldav::testenv
