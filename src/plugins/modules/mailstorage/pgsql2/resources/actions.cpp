// The res_ actions: argument maps read into calls of the resource and
// booking statements, their answers into the types the facades read.
#include <any>
#include <optional>

#include "plugins/modules/mailstorage/pgsql2/resources/resources.h"
#include "plugins/modules/mailstorage/pgsql2/resources/store.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::resources {

namespace {

using orvotypes::Booking;
using orvotypes::DoArgs;
using orvotypes::Resource;
using orvotypes::TimePoint;

// The pool registry and the "domain" every action of the group starts from.
struct Base {
  ifaces::Dialect* db;
  std::string domain;
};

Result<Base> base(const DoArgs& args) {
  Base b;
  b.db = ORVO_TRY(actions::Pools(args));
  b.domain = ORVO_TRY(actions::Text(args, "domain"));
  return b;
}

// An optional value passed by pointer (const or not); absent, null or of
// another type: none.
template <typename T>
std::optional<T> OptPtr(const DoArgs& args, const char* name) {
  if (auto p = actions::Opt<const T*>(args, name); p && *p) return **p;
  if (auto p = actions::Opt<T*>(args, name); p && *p) return **p;
  return std::nullopt;
}

// The booking of that id, or kBookingNotFound.
Result<Booking> oneBooking(const Context& ctx, const Base& b, int64_t id) {
  BookingFilter f;
  f.id = id;
  auto page = ORVO_TRY(ResGetBookings(ctx, *b.db, b.domain, f, {}));
  if (page.list.empty()) return commerr::Fail(kBookingNotFound);
  return std::move(page.list.front());
}

// ---- resources

Result<std::any> addResource(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  const Resource* res = ORVO_TRY(actions::Ptr<Resource>(args, "res"));
  ORVO_TRY(ResAddResource(ctx, *b.db, b.domain, *res));
  return std::any();
}

Result<std::any> updateResource(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  const Resource* res = ORVO_TRY(actions::Ptr<Resource>(args, "res"));
  ORVO_TRY(ResUpdateResource(ctx, *b.db, b.domain, *res));
  return std::any();
}

Result<std::any> getResources(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  return actions::PageAnswer(ORVO_TRY(ResGetResources(ctx, *b.db, b.domain, std::nullopt, actions::Page(args))));
}

// Nothing (an empty answer) when the domain has no resource of that id (0
// included).
Result<std::any> getResource(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  int64_t id = ORVO_TRY(actions::I64(args, "id"));
  auto page = ORVO_TRY(ResGetResources(ctx, *b.db, b.domain, id, {}));
  if (page.list.empty()) return std::any();
  return std::any(std::move(page.list.front()));
}

Result<std::any> deleteResource(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  int64_t id = ORVO_TRY(actions::I64(args, "id"));
  ORVO_TRY(ResDeleteResource(ctx, *b.db, b.domain, id));
  return std::any();
}

Result<std::any> getAvaliableResources(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  auto groups = actions::Opt<std::vector<std::string>>(args, "groups").value_or(std::vector<std::string>{});
  return std::any(ORVO_TRY(ResGetAvaliableResources(ctx, *b.db, b.domain, groups)));
}

// ---- bookings

// Stores the booking (Id 0: a new one, whose id goes back into the caller's
// record when it is passed writable) and answers it as now stored.
Result<std::any> addUpdateBooking(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  const Booking* booking = ORVO_TRY(actions::Ptr<Booking>(args, "booking"));
  auto resIds = ORVO_TRY(actions::Arg<std::vector<int64_t>>(args, "res_ids"));
  int64_t id = booking->Id;
  if (id == 0) {
    id = ORVO_TRY(ResAddBooking(ctx, *b.db, b.domain, *booking, resIds));
    if (auto w = actions::Opt<Booking*>(args, "booking"); w && *w) (*w)->Id = id;
  } else {
    ORVO_TRY(ResUpdateBooking(ctx, *b.db, b.domain, *booking, resIds));
  }
  return std::any(ORVO_TRY(oneBooking(ctx, b, id)));
}

// Without "id": booking 0, which never exists.
Result<std::any> getBooking(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  return std::any(ORVO_TRY(oneBooking(ctx, b, actions::Opt<int64_t>(args, "id").value_or(0))));
}

Result<std::any> getBookings(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  BookingFilter f;
  f.creator = OptPtr<std::string>(args, "creator");
  f.from = OptPtr<TimePoint>(args, "from");
  return actions::PageAnswer(ORVO_TRY(ResGetBookings(ctx, *b.db, b.domain, f, actions::Page(args))));
}

Result<std::any> deleteBooking(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  ORVO_TRY(ResDeleteBooking(ctx, *b.db, b.domain, actions::Opt<int64_t>(args, "id").value_or(0)));
  return std::any();
}

Result<std::any> getBookingsByResources(const Context& ctx, const DoArgs& args) {
  auto b = ORVO_TRY(base(args));
  auto date = ORVO_TRY(actions::Arg<TimePoint>(args, "date"));
  auto resIds = ORVO_TRY(actions::Arg<std::vector<int64_t>>(args, "res_ids"));
  int64_t exclude = ORVO_TRY(actions::I64(args, "exclude_id"));
  return actions::PageAnswer(ORVO_TRY(ResGetBookingsByResources(ctx, *b.db, b.domain, date, resIds, exclude, actions::Page(args))));
}

}  // namespace

void AddActions(actions::ActionTable& table) {
  table.insert({
      {"res_add_resource", addResource},
      {"res_update_resource", updateResource},
      {"res_get_resources", getResources},
      {"res_get_resource", getResource},
      {"res_delete_resource", deleteResource},
      {"res_add_update_booking", addUpdateBooking},
      {"res_get_booking", getBooking},
      {"res_get_bookings", getBookings},
      {"res_delete_booking", deleteBooking},
      {"res_get_avaliable_resources", getAvaliableResources},
      {"res_get_bookings_by_resources", getBookingsByResources},
  });
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::resources
