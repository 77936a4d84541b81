// The calendar back end that the CalDAV handler serves, and the records that cross it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "davcore/conditional.h"
#include "davcore/ical/ical.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::davcore::caldav {

using TimePoint = orvotypes::TimePoint;  // TimePoint{} is "none"

// A calendar collection. Path is compared with request paths as an exact
// string, trailing "/" included.
struct Calendar {
  std::string Path;
  std::string Name;
  std::string Description;
  int64_t MaxResourceSize = 0;  // 0 or less: not announced
  // nullopt: VEVENT alone is announced; an empty list announces none.
  std::optional<std::vector<std::string>> SupportedComponentSet;
  orvotypes::SharedCalendar Internal;  // Permissions, Owner, UpdatedAt, Color
};

struct CalendarObject {
  std::string Path;
  TimePoint ModTime{};
  int64_t ContentLength = 0;  // 0 or less: unknown
  std::string ETag;           // without quotes; empty: none
  std::optional<ical::Component> Data;  // absent in listings and query results
};

struct CalendarCompRequest {
  std::string Name;
  bool AllProps = false;
  std::vector<std::string> Props;
  bool AllComps = false;
  std::vector<CalendarCompRequest> Comps;
};

struct TextMatch {
  std::string Text;
  bool NegateCondition = false;
};

struct ParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<TextMatch> Match;
};

struct PropFilter {
  std::string Name;
  bool IsNotDefined = false;
  TimePoint Start{}, End{};  // none: no time-range
  std::optional<TextMatch> Match;
  std::vector<ParamFilter> ParamFilters;
};

struct CompFilter {
  std::string Name;
  bool IsNotDefined = false;
  TimePoint Start{}, End{};  // none: no time-range
  std::vector<PropFilter> Props;
  std::vector<CompFilter> Comps;
};

struct CalendarQuery {
  CalendarCompRequest CompRequest;
  CompFilter Filter;
  // The answer shows each object's data: a back end may return the objects
  // with it (those without are read by GetCalendarObjects).
  bool WantData = false;
};

struct PutCalendarObjectOptions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
};

struct OutboxReply {
  std::string Recipient;                     // the recipient address
  ical::Component Reply;                     // the reply calendar, sent only with a status of success (2.x)
  std::string RequestStatus = "2.0;Success";  // the request status for this recipient
};

// Every operation takes the request context first: it carries "user" and
// "domain". A missing object is an HTTPError 404 (internal/http.h) returned
// unwrapped; a failed precondition of a put or a delete is orvotypes::EtagError().
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::string> CalendarHomeSetPath(const Context& ctx) = 0;
  virtual Result<std::vector<Calendar>> Calendars(const Context& ctx) = 0;
  virtual Result<std::string> CurrentUserPrincipal(const Context& ctx) = 0;
  virtual Status DeleteCalendarObject(const Context& ctx, const std::string& path, const Preconditions& cond) = 0;
  virtual Result<CalendarObject> GetCalendarObject(const Context& ctx, const std::string& path,
                                                   const CalendarCompRequest& req) = 0;
  // The objects of several paths, each answer in its path's place (a missing
  // one as GetCalendarObject answers it). By default one GetCalendarObject
  // after another; a back end may read them at once.
  virtual std::vector<Result<CalendarObject>> GetCalendarObjects(const Context& ctx,
                                                                 const std::vector<std::string>& paths,
                                                                 const CalendarCompRequest& req) {
    std::vector<Result<CalendarObject>> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(GetCalendarObject(ctx, p, req));
    return out;
  }
  virtual Result<std::vector<CalendarObject>> ListCalendarObjects(const Context& ctx,
                                                                  const CalendarCompRequest& req,
                                                                  const Calendar& cal) = 0;
  // The replies to a posted scheduling object, one per recipient.
  virtual Result<std::vector<OutboxReply>> PostOutboxObject(const Context& ctx, const ical::Component& cal) = 0;
  // The location path of the stored object.
  virtual Result<std::string> PutCalendarObject(const Context& ctx, const std::string& path,
                                                const ical::Component& cal,
                                                const PutCalendarObjectOptions& opts) = 0;
  virtual Result<std::vector<CalendarObject>> QueryCalendarObjects(const Context& ctx, const std::string& path,
                                                                   const CalendarQuery& query) = 0;
  virtual Result<std::string> UserAddressSetPath(const Context& ctx) = 0;
  // The outbox path, then the inbox path.
  virtual Result<std::pair<std::string, std::string>> UserOutboxInboxPath(const Context& ctx) = 0;
};

}  // namespace orvo::davcore::caldav
