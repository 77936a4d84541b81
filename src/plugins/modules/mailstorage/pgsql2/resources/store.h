// Statements of the resources and bookings: res_resources, res_bookings and
// their links res_bookings_resources, every row scoped to its mail domain.
// An id of another domain is not found: reads skip it, updates and deletes
// change nothing. Callers' values are bound parameters; only page limits
// computed here enter statement text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::resources {

// Failure texts of the booking writes and reads.
inline constexpr const char* kBookingNotFound = "booking not found";
inline constexpr const char* kResourceNotFound = "resource not found";
inline constexpr const char* kAlreadyBooked = "resource already booked at that time";

template <typename T>
using Page = sql::Page<T>;

// Resources. ResGetResources: the one of that id or, without an id, all, in
// id order; the search matches the name.
Status ResAddResource(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                      const orvotypes::Resource& res);
Status ResUpdateResource(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                         const orvotypes::Resource& res);
Result<Page<orvotypes::Resource>> ResGetResources(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                                  std::optional<int64_t> id, const orvotypes::Pagination& page);
// The resource's links stay; reads no longer show them.
Status ResDeleteResource(const Context& ctx, ifaces::Dialect& db, const std::string& domain, int64_t id);
// The resources managed by one of groups (exact names), newest first.
Result<std::vector<orvotypes::Resource>> ResGetAvaliableResources(const Context& ctx, ifaces::Dialect& db,
                                                                  const std::string& domain,
                                                                  const std::vector<std::string>& groups);

// Bookings. A write stores the row and links it to exactly resIds, in one
// serializable transaction that first makes sure every resource is the
// domain's (else kResourceNotFound) and that no other booking of any of them
// overlaps [Start, Finish) (else kAlreadyBooked). ResAddBooking answers the
// new id; ResUpdateBooking keeps creator, uid and created_at, and fails
// with kBookingNotFound when the domain has no booking of that id.
Result<int64_t> ResAddBooking(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                              const orvotypes::Booking& b, const std::vector<int64_t>& resIds);
Status ResUpdateBooking(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                        const orvotypes::Booking& b, const std::vector<int64_t>& resIds);
Status ResDeleteBooking(const Context& ctx, ifaces::Dialect& db, const std::string& domain, int64_t id);

// Conditions of a booking list; absent ones add none (a given empty creator
// is a condition).
struct BookingFilter {
  std::optional<int64_t> id;
  std::optional<std::string> creator;
  std::optional<orvotypes::TimePoint> from;  // start at or after
};
// Bookings with their resources' names and ids (pair by pair, by resource
// id), in start order; the search matches the name.
Result<Page<orvotypes::Booking>> ResGetBookings(const Context& ctx, ifaces::Dialect& db, const std::string& domain,
                                                const BookingFilter& f, const orvotypes::Pagination& page);
// The bookings using any of resIds whose start falls on the day of date (in
// the database session's time zone), excludeId left out; the search is not
// used. No resource ids: an empty page.
Result<Page<orvotypes::Booking>> ResGetBookingsByResources(const Context& ctx, ifaces::Dialect& db,
                                                           const std::string& domain, orvotypes::TimePoint date,
                                                           const std::vector<int64_t>& resIds, int64_t excludeId,
                                                           const orvotypes::Pagination& page);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::resources
