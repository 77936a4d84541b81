// CalDAV dispatch, the well-known redirect, the outbox POST and the adapter's GET, HEAD, PUT, DELETE, OPTIONS.
#include "davcore/caldav/caldav.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::davcore::caldav {

namespace http = boost::beast::http;
using internal::ErrorTextWithoutTrace;
using internal::HTTPErrorf;

namespace {

// The lower-cased media type of the Content-Type header, or the 400 of a
// missing or malformed one.
Result<std::string> RequestMediaType(const internal::Request& r) {
  std::string_view ct = r.http[http::field::content_type];
  auto mt = rawmessage::ParseMediaType(ct);
  // Only the type is returned, so parameters do not matter to the callers: "text/calendar;
  // charset=utf-8" compares equal to "text/calendar".
  if (mt.err)
    return commerr::Fail(HTTPErrorf(400, "caldav: malformed Content-Type: {}", ErrorTextWithoutTrace(mt.err)));
  return mt.type;
}

Result<ical::Component> ReadBodyCalendar(const internal::Request& r) {
  // A parse failure becomes a 400, since the body came from the client, and its text goes out
  // without the trace.
  auto cal = ical::ReadCalendar(r.http.body());
  if (!cal)
    return commerr::Fail(HTTPErrorf(400, "caldav: failed to parse iCalendar: {}", ErrorTextWithoutTrace(cal.error())));
  return cal;
}

// Whether err is, under at most one trace level, an HTTPError of code 404.
bool IsBareNotFound(const orvo::Error& err) {
  // The cast gives null for an error of another kind. Options relies on this to tell a free name
  // from a back end that failed.
  auto* h = dynamic_cast<const internal::HTTPError*>(commerr::UnTrace(err).Rec().get());
  return h && h->Code == 404;
}

// Lets "/caldav" and "/caldav/" be configured alike. A prefix of "/" becomes empty.
std::string WithoutTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---- Handler ----

void Handler::ServeHTTP(internal::Response& w, const internal::Request& r) const {
  // Must stay first: every branch below dereferences Backend.
  if (!Backend) {
    internal::ServeError(w, commerr::New("caldav: no backend available"));
    return;
  }
  // Tested before the method, so POST and REPORT are redirected here too and never reach their own
  // handlers.
  if (r.path == "/.well-known/caldav") {
    auto principal = Backend->CurrentUserPrincipal(r.ctx);
    if (!principal) {
      // The client gets a fixed text, and the back end's own error is left out of the answer.
      internal::ServeError(w, commerr::New("caldav: failed to determine current user principal"));
      return;
    }
    w.result(http::status::moved_permanently);
    w.set(http::field::location, internal::Href{.Path = *principal}.String());
    return;
  }
  std::string_view method = r.http.method_string();
  orvo::Status st;
  if (method == "POST") {
    st = handlePost(w, r);
  } else if (method == "REPORT") {
    st = handleReport(w, r);
  } else {
    // The adapter lives for one request, and so does the ETag that Put leaves in it.
    // internal::Handler only points to it, so it must not outlive this block.
    backend adapter(*Backend, Prefix);
    internal::Handler{&adapter}.ServeHTTP(w, r);
    return;
  }
  if (!st) internal::ServeError(w, st.error());
}

// The path is not looked at: a calendar posted anywhere under the handler goes to
// PostOutboxObject.
orvo::Status Handler::handlePost(internal::Response& w, const internal::Request& r) const {
  std::string media = ORVO_TRY(RequestMediaType(r));
  if (media != "text/calendar") return commerr::Fail(HTTPErrorf(400, "caldav: expected ical type"));
  ical::Component cal = ORVO_TRY(ReadBodyCalendar(r));
  auto replies = Backend->PostOutboxObject(r.ctx, cal);
  // Any failure of the back end answers 400, even one that carries a status of its own. A 403
  // "denied" shows up only in the text, as "caldav: 403 Forbidden: denied".
  if (!replies) return commerr::Fail(HTTPErrorf(400, "caldav: {}", ErrorTextWithoutTrace(replies.error())));
  auto resp = NewSheduleResp(*replies);
  if (!resp) return commerr::Fail(HTTPErrorf(400, "caldav: {}", ErrorTextWithoutTrace(resp.error())));
  // The response is touched only after the last step that can fail, so ServeHTTP can still write a
  // clean error into w.
  w.result(http::status::ok);
  XMLWriter xw = internal::ServeXML(w);
  resp->WriteXML(xw);
  return {};
}

// Keeps the order of the replies and gives one response for each, refused recipients included.
Result<ScheduleResponse> NewSheduleResp(const std::vector<OutboxReply>& replies) {
  ScheduleResponse out;
  for (const auto& reply : replies) {
    response one;
    one.Recipient.Href = "mailto:" + reply.Recipient;
    one.RequestStatus = reply.RequestStatus;
    // The class of the status decides: "2.0;Success" carries the calendar, while "3.7;Invalid
    // calendar user" leaves Data empty and so drops the element from the XML.
    if (reply.RequestStatus.starts_with("2.")) one.CalendarData.Data = ical::WriteCalendar(reply.Reply);
    out.Response.push_back(std::move(one));
  }
  return out;
}

// ---- the adapter ----

backend::backend(caldav::Backend& b, std::string prefix)
    : Backend(b), Prefix(WithoutTrailingSlash(std::move(prefix))) {}


// The level is the number of path segments below Prefix. With the prefix "/caldav",
// "/caldav/alice/calendars/7/x.ics" leaves "/alice/calendars/7/x.ics" and gives 4, a calendar
// object.
int backend::resourceTypeAtPath(const std::string& path) const {
  std::string p = CleanPath(path);
  if (p.starts_with(Prefix)) p.erase(0, Prefix.size());
  // Removing the prefix can leave nothing, as for "/caldav" itself, so the leading slash that the
  // count relies on is put back.
  if (p.empty() || p[0] != '/') p.insert(0, 1, '/');
  // The root holds one slash as well, so without this case it would count as level 1.
  if (p == "/") return 0;
  return static_cast<int>(std::count(p.begin(), p.end(), '/'));
}

orvo::Status backend::HeadGet(internal::Response& w, const internal::Request& r) {
  CalendarCompRequest req;
  // HEAD sends no body, so it does not ask for the properties and accepts an object without Data.
  req.AllProps = r.http.method_string() != "HEAD";
  auto co = Backend.GetCalendarObject(r.ctx, r.path, req);
  if (!co) return std::unexpected(co.error());
  // This check also covers the dereference of Data at the end, which happens only when AllProps is
  // set.
  if (!co->Data && req.AllProps) return commerr::Fail("caldav: calendar object without data");
  w.set(http::field::content_type, "text/calendar");
  // A zero length, an empty ETag and a zero time stand for unknown, and their headers are left
  // out.
  if (co->ContentLength > 0) w.set(http::field::content_length, std::to_string(co->ContentLength));
  if (!co->ETag.empty()) w.set(http::field::etag, internal::QuoteETag(co->ETag));
  if (co->ModTime != TimePoint{}) w.set(http::field::last_modified, internal::TimeString(co->ModTime));
  w.result(http::status::ok);
  if (req.AllProps) w.body() = ical::WriteCalendar(*co->Data);
  return {};
}

Result<std::optional<internal::Href>> backend::Put(const internal::Request& r) {
  PutCalendarObjectOptions opts;
  // The conditions go on as raw header text, and an absent header becomes an empty value. Judging
  // them is left to the back end.
  opts.IfNoneMatch.value = std::string(r.http[http::field::if_none_match]);
  opts.IfMatch.value = std::string(r.http[http::field::if_match]);
  std::string media = ORVO_TRY(RequestMediaType(r));
  if (media != "text/calendar") return commerr::Fail(HTTPErrorf(400, "caldav: unsupported Content-Type {:?}", media));
  ical::Component cal = ORVO_TRY(ReadBodyCalendar(r));
  auto loc = Backend.PutCalendarObject(r.ctx, r.path, cal, opts);
  // Passed on unchanged, unlike in handlePost, so a failed precondition keeps its 412.
  if (!loc) return std::unexpected(loc.error());
  // The server may rewrite what it stores (its scheduling parameters, the
  // attendee list): the ETag goes with the answer only when the object reads
  // back with the properties sent, in the order of the stored form, so that a
  // client that keeps its own text holds what the server holds.
  if (!loc->empty()) {
    CalendarCompRequest all;
    all.AllProps = true;
    auto back = Backend.GetCalendarObject(r.ctx, *loc, all);
    // A failed read-back is no failure of the PUT: the object is already stored, and the answer
    // merely goes without an ETag.
    if (back && back->Data && ical::CalendarToJSON(*back->Data) == ical::CalendarToJSON(cal)) storedETag_ = back->ETag;
  }
  return std::optional<internal::Href>(internal::Href{.Path = *loc});
}

orvo::Status backend::Delete(const internal::Request& r) {
  return Backend.DeleteCalendarObject(r.ctx, r.path, internal::PreconditionsOf(r));
}

Result<internal::OptionsResult> backend::Options(const internal::Request& r) {
  internal::OptionsResult out;
  out.caps = {"calendar-access", "calendar-schedule", "calendar-auto-schedule"};
  // Only level 4 can name a calendar object, so the other levels are answered without asking the
  // back end.
  if (resourceTypeAtPath(r.path) != 4) {
    out.allow = {"OPTIONS", "PROPFIND", "REPORT"};
    return out;
  }
  auto co = Backend.GetCalendarObject(r.ctx, r.path, CalendarCompRequest{});
  if (!co) {
    // Only a plain 404 means that the name is free for a PUT. Other errors fail the request
    // instead of announcing methods on a guess.
    if (!IsBareNotFound(co.error())) return std::unexpected(co.error());
    out.allow = {"OPTIONS", "PUT"};
    return out;
  }
  out.allow = {"OPTIONS", "HEAD", "GET", "PUT", "DELETE", "PROPFIND"};
  return out;
}

// A plain error without a status, which the client sees as a 500. The same holds for Move and
// Mkcol.
Result<bool> backend::Copy(const internal::Request&, const internal::Href&, bool, bool) {
  return commerr::Fail("caldav: COPY is not supported on calendars");
}

Result<bool> backend::Move(const internal::Request&, const internal::Href&, bool) {
  return commerr::Fail("caldav: MOVE is not supported on calendars");
}

orvo::Status backend::Mkcol(const internal::Request&) {
  return commerr::Fail("caldav: MKCOL is not supported on calendars");
}

// Calendars are set up in the console: a client may change none of their
// properties.
Result<internal::ResponseElement> backend::PropPatch(const internal::Request&, const internal::PropertyUpdate&) {
  // The whole request is refused with 403 and a DAV: condition element as its body, without
  // looking at the single properties.
  internal::ErrorElement el;
  internal::RawXMLValue cond;
  cond.name = {internal::kDAVNamespace, "cannot-modify-protected-property"};
  el.Raw.push_back(std::move(cond));
  return commerr::Fail(internal::NewHTTPError(403, el.AsError()));
}

}  // namespace orvo::davcore::caldav
