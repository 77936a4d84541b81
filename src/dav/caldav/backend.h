// The server's calendar back end: CalDAV calendars and objects on the calendar actions of the mail storage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dav/caldav/invite.h"
#include "davcore/caldav/backend.h"

namespace orvo::dav::caldav {

namespace dc = davcore::caldav;

// The largest object a PUT may carry, as the calendars announce it: the DAV
// listeners' request limit (dav::kMaxBodyBytes, checked where the handlers are made).
inline constexpr uint64_t kMaxObjectBytes = 10ull * 1024 * 1024;

// Queues the invitation of an object write (FormAndSendInviteMessage).
using InviteSender = std::function<Status(const Context& ctx, const std::string& domain, const std::string& title,
                                          davcore::ical::Component& object,
                                          const std::vector<orvotypes::CalendarAttendee>& attendees)>;

// Reads "user" and "domain" from the context and reaches the store only
// through the mail-storage facades; keeps no state, so one instance serves
// every request. Failures are written as debug lines and returned; missing
// rights and objects are bare HTTPErrors (403 "Forbidden", 404 "Not found").
class Backend : public dc::Backend {
 public:
  explicit Backend(InviteSender invite = FormAndSendInviteMessage) : invite_(std::move(invite)) {}

  Result<std::string> CalendarHomeSetPath(const Context& ctx) override;
  Result<std::vector<dc::Calendar>> Calendars(const Context& ctx) override;
  Result<std::string> CurrentUserPrincipal(const Context& ctx) override;
  Status DeleteCalendarObject(const Context& ctx, const std::string& path,
                              const davcore::Preconditions& cond) override;
  Result<dc::CalendarObject> GetCalendarObject(const Context& ctx, const std::string& path,
                                               const dc::CalendarCompRequest& req) override;
  // The objects of each calendar read in one statement: a multiget is bound
  // by the store's round trips, not by this server's work.
  std::vector<Result<dc::CalendarObject>> GetCalendarObjects(const Context& ctx,
                                                             const std::vector<std::string>& paths,
                                                             const dc::CalendarCompRequest& req) override;
  // Every object of the calendar, whatever its display weeks.
  Result<std::vector<dc::CalendarObject>> ListCalendarObjects(const Context& ctx, const dc::CalendarCompRequest& req,
                                                              const dc::Calendar& cal) override;
  // A VFREEBUSY request: the busy times of each of its attendees, one reply
  // per address in the order first posted.
  Result<std::vector<dc::OutboxReply>> PostOutboxObject(const Context& ctx, const davcore::ical::Component& cal) override;
  // Stores the object (attendees as rows), applies If-Match/If-None-Match,
  // moves the calendar's ctag and queues invitations; an invitation that
  // cannot be queued is logged and does not fail the write.
  Result<std::string> PutCalendarObject(const Context& ctx, const std::string& path,
                                        const davcore::ical::Component& cal,
                                        const dc::PutCalendarObjectOptions& opts) override;
  // The objects of the calendar that may match the query's component names
  // and time ranges.
  Result<std::vector<dc::CalendarObject>> QueryCalendarObjects(const Context& ctx, const std::string& path,
                                                               const dc::CalendarQuery& query) override;
  Result<std::string> UserAddressSetPath(const Context& ctx) override;
  Result<std::pair<std::string, std::string>> UserOutboxInboxPath(const Context& ctx) override;

 private:
  Result<std::string> put(const Context& ctx, const std::string& path, davcore::ical::Component cal,
                          const dc::PutCalendarObjectOptions& opts);
  InviteSender invite_;
};

// The context of one request with a memo of what the request would otherwise
// ask the stores again for every object it reads (the user's groups and his
// permission on each calendar): a multiget or a query with calendar data reads
// many objects of one calendar. Without the memo every call asks anew.
Context WithRequestMemo(const Context& ctx);

// The request's "user" and "domain" values ("" when absent).
std::string CtxUser(const Context& ctx);
std::string CtxDomain(const Context& ctx);

// The user's permission on the calendar ("all", "read" or "" for none).
Result<std::string> GetCalendarPerm(const Context& ctx, int64_t calId);
// The address of the calendar's owner as the user sees it ("" when the user
// has no access to it).
Result<std::string> GetCalendarOwner(const Context& ctx, int64_t calId);

}  // namespace orvo::dav::caldav
