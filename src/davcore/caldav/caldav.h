// The CalDAV protocol handler: the well-known redirect, the outbox POST, REPORT, and the
// adapter through which the generic WebDAV handler serves the other methods.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "davcore/caldav/backend.h"
#include "davcore/caldav/elements.h"
#include "davcore/internal/webdav.h"

namespace orvo::davcore::caldav {

// Mounted by the DAV router for the CalDAV tree and "/.well-known/caldav";
// the router has authenticated the user. Read-only after creation: requests
// may share it.
struct Handler {
  std::shared_ptr<caldav::Backend> Backend;
  std::string Prefix;  // "/caldav"

  void ServeHTTP(internal::Response& w, const internal::Request& r) const;

 private:
  orvo::Status handlePost(internal::Response& w, const internal::Request& r) const;
  orvo::Status handleReport(internal::Response& w, const internal::Request& r) const;
  orvo::Status handleQuery(const internal::Request& r, internal::Response& w, const calendarQuery& q) const;
  orvo::Status handleMultiget(const Context& ctx, internal::Response& w, const calendarMultiget& mg) const;
};

// The adapter of one request: the generic WebDAV backend over the calendar backend.
class backend : public internal::Backend {
 public:
  backend(caldav::Backend& b, std::string prefix);

  Result<bool> Copy(const internal::Request& r, const internal::Href& dest, bool recursive, bool overwrite) override;
  orvo::Status Delete(const internal::Request& r) override;
  orvo::Status HeadGet(internal::Response& w, const internal::Request& r) override;
  orvo::Status Mkcol(const internal::Request& r) override;
  Result<bool> Move(const internal::Request& r, const internal::Href& dest, bool overwrite) override;
  Result<internal::OptionsResult> Options(const internal::Request& r) override;
  Result<internal::MultiStatus> PropFind(const internal::Request& r, const internal::PropFind& pf,
                                         internal::Depth depth) override;
  Result<internal::ResponseElement> PropPatch(const internal::Request& r, const internal::PropertyUpdate& pu) override;
  Result<std::optional<internal::Href>> Put(const internal::Request& r) override;
  std::string StoredETag() const override { return storedETag_; }
  // Octets of calendar data in the responses made so far (to size the answer).
  size_t DataBytes() const { return dataBytes_; }

  // The level of a path below the prefix: 0 the root, 1 a principal, 2 the
  // home set (and the outbox and inbox), 3 a calendar, 4 an object, more: deeper.
  int resourceTypeAtPath(const std::string& path) const;

  // Property builders of the PROPFIND answers.
  Result<internal::ResponseElement> propFindRoot(const Context& ctx, const internal::PropFind& pf);
  Result<internal::ResponseElement> propFindUserPrincipal(const Context& ctx, const internal::PropFind& pf);
  Result<internal::ResponseElement> propFindHomeSet(const Context& ctx, const internal::PropFind& pf);
  Result<internal::ResponseElement> propFindCalendar(const Context& ctx, const internal::PropFind& pf,
                                                     const Calendar& cal);
  Result<internal::ResponseElement> propFindCalendarObject(const Context& ctx, const internal::PropFind& pf,
                                                           const CalendarObject& co);
  Result<std::vector<internal::ResponseElement>> propFindAllCalendars(const Context& ctx, const internal::PropFind& pf,
                                                                      bool recurse);
  Result<std::vector<internal::ResponseElement>> propFindAllCalendarObjects(const Context& ctx,
                                                                            const internal::PropFind& pf,
                                                                            const Calendar& cal);

 private:
  Result<std::vector<internal::ResponseElement>> propFindLevel(const internal::Request& r, const internal::PropFind& pf,
                                                               internal::Depth depth, int level);

  caldav::Backend& Backend;
  std::string Prefix;
  std::string storedETag_;  // set by a successful Put
  size_t dataBytes_ = 0;
};

// One schedule response for the recipient with the reply as its calendar data.
Result<ScheduleResponse> NewSheduleResp(const std::vector<OutboxReply>& replies);

// The getctag of a calendar updated at t: whole seconds since 1970 and six
// digits of microseconds, "1700000000.123456" ("-0.500000" before 1970), so
// that two changes within one second differ.
std::string CtagString(TimePoint t);

using internal::CleanPath;

// Decoders of the REPORT filters and calendar-data requests. The filter
// decoders fail without an HTTP status; the calendar-data ones with 400.
Result<CompFilter> decodeCompFilter(const compFilter& el);
Result<PropFilter> decodePropFilter(const propFilter& el);
Result<ParamFilter> decodeParamFilter(const paramFilter& el);
Result<CalendarCompRequest> decodeCalendarDataReq(const calendarDataReq& el);
Result<CalendarCompRequest> decodeComp(const comp& el);

}  // namespace orvo::davcore::caldav
