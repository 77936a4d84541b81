// Tests of the res_ actions through the plug-in and the mail-storage
// facades, over a test database shared by two domains (d.org and e.org).
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/actions/mailstorage/resources.h"
#include "plugins/modules/mailstorage/pgsql2/resources/store.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {
namespace {

namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::kDomain;
using boxes::test::Txt;
using orvotypes::Booking;
using orvotypes::DoArgs;
using orvotypes::PaginationResult;
using orvotypes::Resource;
using orvotypes::TimePoint;
using testutil::ErrText;
using testutil::kOther;
using Ids = std::vector<int64_t>;
using Strings = std::vector<std::string>;
using std::chrono::hours;
using std::chrono::minutes;

// A whole second, so that times come back exactly.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1800000000));

class Res : public boxes::test::BoxSuite {};

// The plug-in with both domains configured, over empty resource tables.
struct Env : testutil::TwoDomainEnv {
  explicit Env(std::shared_ptr<testutil::TestDb> t) : TwoDomainEnv(t) {
    for (const char* table : {"res_bookings_resources", "res_bookings", "res_resources"})
      Exec(fmt::format("delete from {}", table));
  }
  // A new resource of domain, by its id.
  int64_t AddRes(const std::string& name, const std::string& group = "g", const std::string& domain = kDomain) {
    auto st = ms::AddResource(ctx, domain, Resource{0, name, name + " desc", group});
    EXPECT_TRUE(st) << Txt(st.error());
    return Count("select max(id) from res_resources");
  }
  Booking Bk(const std::string& name, TimePoint start, TimePoint finish, int64_t id = 0) {
    Booking b;
    b.Id = id;
    b.Name = name;
    b.Start = start;
    b.Finish = finish;
    b.Creator = "c@" + kDomain;
    b.EmailParticipants = {"p@" + kDomain};
    b.GroupParticipants = {"team"};
    b.Description = name + " about";
    return b;
  }
  // Stores b; its id, 0 on failure.
  int64_t Book(Booking b, const Ids& res, const std::string& domain = kDomain) {
    auto r = ms::AddUpdateBooking(ctx, domain, b, res);
    EXPECT_TRUE(r) << Txt(r.error());
    return r ? r->Id : 0;
  }
  Strings Names(const std::vector<Resource>& l) {
    Strings out;
    for (const auto& r : l) out.push_back(r.Name);
    return out;
  }
  Strings Names(const std::vector<Booking>& l) {
    Strings out;
    for (const auto& b : l) out.push_back(b.Name);
    return out;
  }
  Strings Listed(const std::string& search, int64_t pageNum = 0, int64_t pageSize = 0,
                 const std::string& domain = kDomain) {
    auto r = ms::GetResources(ctx, domain, search, pageNum, pageSize);
    EXPECT_TRUE(r) << Txt(r.error());
    return r ? Names(r->List) : Strings{"<error>"};
  }
  // Midnight of the day that many days from today, in the database
  // session's time zone.
  TimePoint DbMidnight(int64_t days) {
    return TimePoint(std::chrono::microseconds(Count(
        "select (extract(epoch from date_trunc('day', now() + $1 * interval '1 day')) * 1000000)::int8", {days})));
  }
};

// Resources are added, listed with their total, paged, read one by one,
// changed and deleted.
TEST_F(Res, ResourceLifecycleAndPaging) {
  Env env(db());
  const int64_t a = env.AddRes("Room A", "ga");
  env.AddRes("Room B");
  env.AddRes("Beamer");

  auto all = ms::GetResources(env.ctx, kDomain, "", 0, 0);
  ASSERT_TRUE(all) << Txt(all.error());
  EXPECT_EQ(env.Names(all->List), (Strings{"Room A", "Room B", "Beamer"}));
  EXPECT_EQ(all->Total, 3);
  // No "pagination" at all: the whole list.
  auto whole = env.Call("res_get_resources", {{"domain", kDomain}});
  ASSERT_TRUE(whole) << Txt(whole.error());
  EXPECT_EQ(std::any_cast<PaginationResult>(*whole).Total, 3);

  auto page2 = ms::GetResources(env.ctx, kDomain, "", 2, 2);
  ASSERT_TRUE(page2);
  EXPECT_EQ(env.Names(page2->List), Strings{"Beamer"});
  EXPECT_EQ(page2->Total, 3);
  auto beyond = ms::GetResources(env.ctx, kDomain, "", 3, 2);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->List.empty());
  EXPECT_EQ(beyond->Total, 0);

  auto one = ms::GetResource(env.ctx, kDomain, a);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Name, "Room A");
  EXPECT_EQ((*one)->Description, "Room A desc");
  EXPECT_EQ((*one)->ManagersGroup, "ga");

  ASSERT_TRUE(ms::UpdateResource(env.ctx, kDomain, Resource{a, "Hall", "big", "gb"}));
  one = ms::GetResource(env.ctx, kDomain, a);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Name, "Hall");
  EXPECT_EQ((*one)->Description, "big");
  EXPECT_EQ((*one)->ManagersGroup, "gb");
  EXPECT_EQ(env.Count("select count(*) from res_resources where id = $1 and updated_at > created_at", {a}), 1);

  ASSERT_TRUE(ms::DeleteResource(env.ctx, kDomain, a, "", 0, 0));
  one = ms::GetResource(env.ctx, kDomain, a);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  // Id 0 names no resource (it does not stand for "any").
  one = ms::GetResource(env.ctx, kDomain, 0);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  // Updates and deletes of unknown ids change nothing and do not fail.
  EXPECT_TRUE(ms::UpdateResource(env.ctx, kDomain, Resource{a + 100, "x", "", ""}));
  EXPECT_TRUE(ms::DeleteResource(env.ctx, kDomain, a + 100, "", 0, 0));
  EXPECT_EQ(env.Listed(""), (Strings{"Room B", "Beamer"}));
}

// The search matches the name anywhere, without regard to case; its "%",
// "_" and "\" are plain characters.
TEST_F(Res, SearchTakesWildcardsLiterally) {
  Env env(db());
  for (const char* n : {"a_b room", "axb room", "100% Hall", "1000 Hall", "back\\slash", "Other"}) env.AddRes(n);
  struct Case {
    const char* search;
    Strings want;
  } cases[] = {
      {"ROOM", {"a_b room", "axb room"}},
      {"a_b", {"a_b room"}},
      {"0%", {"100% Hall"}},
      {"\\s", {"back\\slash"}},
      {"_", {"a_b room"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(env.Listed(c.search), c.want) << c.search;
}

// The resources that one of the groups manages, newest first; exact names.
TEST_F(Res, AvailableResourcesOfGroups) {
  Env env(db());
  env.AddRes("r1", "staff");
  env.AddRes("r2", "boss");
  env.AddRes("r3", "staff");
  env.AddRes("r4", "Staff");
  env.AddRes("r5", "other");
  auto got = ms::GetAvaliableResources(env.ctx, kDomain, {"staff", "boss"});
  ASSERT_TRUE(got) << Txt(got.error());
  EXPECT_EQ(env.Names(*got), (Strings{"r3", "r2", "r1"}));
  got = ms::GetAvaliableResources(env.ctx, kDomain, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto none = env.Call("res_get_avaliable_resources", {{"domain", kDomain}});
  ASSERT_TRUE(none) << Txt(none.error());
  EXPECT_TRUE(std::any_cast<std::vector<Resource>>(*none).empty());
}

// A new booking comes back as stored, with its uid, times and resources,
// and its id in the caller's record; a later save replaces its fields and
// links but keeps creator, uid and creation time.
TEST_F(Res, BookingSavedAndReadBack) {
  Env env(db());
  const int64_t r1 = env.AddRes("Room 1"), r2 = env.AddRes("Room 2");
  Booking b = env.Bk("Meeting", kT0, kT0 + hours(1));
  auto got = ms::AddUpdateBooking(env.ctx, kDomain, b, {r2, r1});
  ASSERT_TRUE(got) << Txt(got.error());
  EXPECT_NE(b.Id, 0);
  EXPECT_EQ(got->Id, b.Id);
  EXPECT_EQ(got->Name, "Meeting");
  EXPECT_EQ(got->Start, kT0);
  EXPECT_EQ(got->Finish, kT0 + hours(1));
  EXPECT_EQ(got->Creator, "c@d.org");
  EXPECT_EQ(got->EmailParticipants, Strings{"p@d.org"});
  EXPECT_EQ(got->GroupParticipants, Strings{"team"});
  EXPECT_EQ(got->Description, "Meeting about");
  EXPECT_EQ(got->UID.size(), 36u);
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);
  EXPECT_EQ(got->ResourcesIds, (Ids{r1, r2}));
  EXPECT_EQ(got->ResourcesNames, (Strings{"Room 1", "Room 2"}));

  Booking upd = env.Bk("Moved", kT0 + hours(2), kT0 + hours(3), b.Id);
  upd.Creator = "someone@else.org";
  upd.EmailParticipants.clear();
  auto again = ms::AddUpdateBooking(env.ctx, kDomain, upd, {r2});
  ASSERT_TRUE(again) << Txt(again.error());
  EXPECT_EQ(again->Id, b.Id);
  EXPECT_EQ(again->Name, "Moved");
  EXPECT_EQ(again->Start, kT0 + hours(2));
  EXPECT_EQ(again->Creator, "c@d.org");
  EXPECT_EQ(again->UID, got->UID);
  EXPECT_EQ(again->CreatedAt, got->CreatedAt);
  EXPECT_GT(again->UpdatedAt, got->UpdatedAt);
  EXPECT_TRUE(again->EmailParticipants.empty());
  EXPECT_EQ(again->ResourcesIds, Ids{r2});
  EXPECT_EQ(again->ResourcesNames, Strings{"Room 2"});

  // No resources at all; a deleted resource drops out of its bookings.
  const int64_t bare = env.Book(env.Bk("Bare", kT0 + hours(5), kT0 + hours(6)), {});
  auto read = ms::GetBooking(env.ctx, kDomain, bare);
  ASSERT_TRUE(read) << Txt(read.error());
  EXPECT_TRUE(read->ResourcesIds.empty());
  EXPECT_TRUE(read->ResourcesNames.empty());
  ASSERT_TRUE(ms::DeleteResource(env.ctx, kDomain, r2, "", 0, 0));
  read = ms::GetBooking(env.ctx, kDomain, b.Id);
  ASSERT_TRUE(read) << Txt(read.error());
  EXPECT_TRUE(read->ResourcesIds.empty());

  ASSERT_TRUE(ms::DeleteBooking(env.ctx, kDomain, "", b.Id, kT0, "", 0, 0));
  read = ms::GetBooking(env.ctx, kDomain, b.Id);
  ASSERT_FALSE(read);
  EXPECT_EQ(ErrText(read.error()), "booking not found");
  EXPECT_EQ(env.Count("select count(*) from res_bookings_resources where booking_id = $1", {b.Id}), 0);
}

// A failed save stores nothing and changes nothing.
TEST_F(Res, FailedBookingWritesLeaveNoTrace) {
  Env env(db());
  const int64_t r1 = env.AddRes("Room 1"), r2 = env.AddRes("Room 2");
  const int64_t foreign = env.AddRes("Theirs", "g", kOther);
  const int64_t kept = env.Book(env.Bk("Kept", kT0, kT0 + hours(1)), {r1});
  struct Case {
    const char* name;
    int64_t id;  // 0: a new booking
    Ids res;
    const char* err;  // "" for any failure
  } cases[] = {
      {"repeated resource", 0, {r2, r2}, ""},
      {"unknown resource", 0, {r2, r2 + 1000}, resources::kResourceNotFound},
      {"another domain's resource", 0, {r2, foreign}, resources::kResourceNotFound},
      {"update: repeated resource", kept, {r2, r2}, ""},
      {"update: another domain's resource", kept, {foreign}, resources::kResourceNotFound},
      {"update of an unknown booking", kept + 1000, {r2}, resources::kBookingNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Booking b = env.Bk("Changed", kT0 + hours(4), kT0 + hours(5), c.id);
    auto r = ms::AddUpdateBooking(env.ctx, kDomain, b, c.res);
    ASSERT_FALSE(r);
    if (*c.err) {
      EXPECT_EQ(ErrText(r.error()), c.err);
    }
    EXPECT_EQ(b.Id, c.id);
    EXPECT_EQ(env.Count("select count(*) from res_bookings"), 1);
    EXPECT_EQ(env.Count("select count(*) from res_bookings_resources"), 1);
    auto k = ms::GetBooking(env.ctx, kDomain, kept);
    ASSERT_TRUE(k) << Txt(k.error());
    EXPECT_EQ(k->Name, "Kept");
    EXPECT_EQ(k->ResourcesIds, Ids{r1});
  }
}

// The same resource cannot be booked twice at overlapping times; touching
// times, other resources and a booking's own old times are free.
TEST_F(Res, OverlappingBookingsOfAResourceAreRefused) {
  Env env(db());
  const int64_t r1 = env.AddRes("Room 1"), r2 = env.AddRes("Room 2"), r3 = env.AddRes("Room 3");
  const int64_t first = env.Book(env.Bk("First", kT0 + hours(10), kT0 + hours(11)), {r1, r2});
  const int64_t later = env.Book(env.Bk("Later", kT0 + hours(12), kT0 + hours(13)), {r1});
  struct Case {
    const char* name;
    int64_t id;
    int start, finish;  // minutes after kT0 + 10h
    Ids res;
    bool ok;
  } cases[] = {
      {"same times", 0, 0, 60, {r1}, false},
      {"inside", 0, 15, 30, {r2}, false},
      {"around", 0, -30, 90, {r3, r2}, false},
      {"overlaps the end", 0, 59, 70, {r1}, false},
      {"ends at its start", 0, -60, 0, {r1}, true},
      {"starts at its end", 0, 60, 90, {r2}, true},
      {"another resource", 0, 0, 60, {r3}, true},
      {"itself, shifted", first, 30, 90, {r1, r2}, true},
      {"another booking moved onto it", later, 80, 130, {r1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = env.Count("select count(*) from res_bookings");
    Booking b = env.Bk(c.name, kT0 + hours(10) + minutes(c.start), kT0 + hours(10) + minutes(c.finish), c.id);
    auto r = ms::AddUpdateBooking(env.ctx, kDomain, b, c.res);
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : Txt(r.error()));
    if (!r) {
      EXPECT_EQ(ErrText(r.error()), resources::kAlreadyBooked);
    } else if (c.id == 0) {
      ASSERT_TRUE(ms::DeleteBooking(env.ctx, kDomain, "", r->Id, kT0, "", 0, 0));
    }
    EXPECT_EQ(env.Count("select count(*) from res_bookings"), before);
  }
  auto l = ms::GetBooking(env.ctx, kDomain, later);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Start, kT0 + hours(12));
}

// Two bookings of one resource racing for the same time: the one whose
// check ran before the other committed is refused, after running again.
TEST_F(Res, RacingBookingsOfAResourceAreSerialised) {
  Env env(db());
  const int64_t r = env.AddRes("Room");
  std::atomic<bool> raced{false};
  Result<Booking> rival = commerr::Fail("not run");
  Result<Booking> mine = commerr::Fail("not run");
  {
    // The rival is stored between the check and the insert of mine.
    util::pg::ObserveStatements obs([&](std::string_view sql, const util::pg::Params&) {
      if (sql.starts_with("insert into res_bookings (") && !raced.exchange(true)) {
        Booking b = env.Bk("Rival", kT0, kT0 + hours(1));
        rival = ms::AddUpdateBooking(env.ctx, kDomain, b, {r});
      }
    });
    Booking b = env.Bk("Mine", kT0 + minutes(30), kT0 + hours(2));
    mine = ms::AddUpdateBooking(env.ctx, kDomain, b, {r});
  }
  ASSERT_TRUE(raced);
  ASSERT_TRUE(rival) << Txt(rival.error());
  ASSERT_FALSE(mine);
  EXPECT_EQ(ErrText(mine.error()), resources::kAlreadyBooked);
  auto all = ms::GetBookings(env.ctx, kDomain, "c@d.org", TimePoint{}, "", 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(env.Names(all->List), Strings{"Rival"});
}

// A connection that must drop a cached statement at the start of a booking
// write (the drop counts as the transaction's first query) still writes it.
TEST_F(Res, BookingWriteAfterTheStatementCacheTurnedOver) {
  Env env(db());
  const int64_t r = env.AddRes("Room");
  // One connection, so every statement meets the same cache.
  auto pool = util::pg::Pool::New(env.tdb->params(), {.max_conns = 1});
  ASSERT_TRUE(pool);
  struct Dialect : ifaces::Dialect {
    std::shared_ptr<util::pg::Pool> pool;
    ifaces::Dialect* inner;
    Result<std::shared_ptr<util::pg::Pool>> Get(const Context&, const std::string&) override { return pool; }
    Status InTx(const Context& ctx, util::pg::Pool& p, const std::function<Status(util::pg::Tx&)>& fn) override {
      return inner->InTx(ctx, p, fn);
    }
    Status Retry(const Context& ctx, const std::function<Status()>& fn) override { return inner->Retry(ctx, fn); }
    Status MboxMigrate(const Context&, util::pg::Pool&, const std::string&) override { return Ok(); }
    Status MboxUnMigrate(const Context&, util::pg::Pool&, const std::string&) override { return Ok(); }
    const std::string& SettingsRoot() const override { return inner->SettingsRoot(); }
    const ifaces::Traits& ServerTraits() const override { return inner->ServerTraits(); }
  } one;
  one.pool = *pool;
  one.inner = env.tdb.get();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (size_t i = 0; i <= util::pg::Conn::kMaxPrepared; ++i)
      ASSERT_TRUE((*pool)->Query(env.ctx, fmt::format("select {} + {} + $1::int8", round, i), {int64_t(1)}));
    Booking b = env.Bk("Slot", kT0 + hours(2 * round), kT0 + hours(2 * round + 1));
    auto id = resources::ResAddBooking(env.ctx, one, kDomain, b, {r});
    EXPECT_TRUE(id) << Txt(id.error());
  }
  EXPECT_EQ(env.Count("select count(*) from res_bookings"), 2);
}

// Lists of bookings: by creator and earliest start, in start order, paged.
TEST_F(Res, BookingListsByCreatorAndStart) {
  Env env(db());
  const int64_t r = env.AddRes("Room");
  auto add = [&](const char* name, int hour, const std::string& creator) {
    Booking b = env.Bk(name, kT0 + hours(hour), kT0 + hours(hour) + minutes(30));
    b.Creator = creator;
    env.Book(b, {r});
  };
  add("c3", 3, "a@d.org");
  add("c1", 1, "a@d.org");
  add("c2", 2, "b@d.org");
  add("c4", 4, "a@d.org");
  auto byA = ms::GetBookings(env.ctx, kDomain, "a@d.org", kT0 + hours(3), "", 0, 0);
  ASSERT_TRUE(byA) << Txt(byA.error());
  EXPECT_EQ(env.Names(byA->List), (Strings{"c3", "c4"}));
  EXPECT_EQ(byA->Total, 2);
  auto page = ms::GetBookings(env.ctx, kDomain, "a@d.org", kT0, "C", 2, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(env.Names(page->List), Strings{"c4"});
  EXPECT_EQ(page->Total, 3);
  // No creator and no earliest start (or a creator of another type): all.
  for (const DoArgs& args : {DoArgs{{"domain", kDomain}}, DoArgs{{"domain", kDomain}, {"creator", "a@d.org"}}}) {
    auto all = env.Call("res_get_bookings", args);
    ASSERT_TRUE(all) << Txt(all.error());
    auto pr = std::any_cast<PaginationResult>(*all);
    EXPECT_EQ(env.Names(std::any_cast<std::vector<Booking>>(pr.Res)), (Strings{"c1", "c2", "c3", "c4"}));
    EXPECT_EQ(pr.Total, 4);
  }
}

// Without an id the booking look-up and delete name no booking.
TEST_F(Res, BookingWithoutIdIsNotFound) {
  Env env(db());
  env.Book(env.Bk("Only", kT0, kT0 + hours(1)), {});
  for (const DoArgs& args : {DoArgs{{"domain", kDomain}}, DoArgs{{"domain", kDomain}, {"id", 0}},
                             DoArgs{{"domain", kDomain}, {"id", int64_t(0)}}}) {
    auto r = env.Call("res_get_booking", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrText(r.error()), "booking not found");
    EXPECT_TRUE(env.Call("res_delete_booking", args));
  }
  EXPECT_EQ(env.Count("select count(*) from res_bookings"), 1);
  auto unknown = ms::GetBooking(env.ctx, kDomain, 999999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ErrText(unknown.error()), "booking not found");
}

// The conflict look-up: bookings of the asked resources that start on the
// day of the date, each with all its resources.
TEST_F(Res, BookingsOfResourcesOnADay) {
  Env env(db());
  const int64_t r1 = env.AddRes("Room 1"), r2 = env.AddRes("Room 2"), r3 = env.AddRes("Room 3");
  const TimePoint day = env.DbMidnight(30), next = env.DbMidnight(31);
  const int64_t late = env.Book(env.Bk("Late", next - minutes(30), next + minutes(30)), {r1, r3});
  const int64_t early = env.Book(env.Bk("Early", day + hours(8), day + hours(9)), {r2});
  env.Book(env.Bk("Other room", day + hours(10), day + hours(11)), {r3});
  env.Book(env.Bk("Day before", day - hours(1), day + hours(1)), {r1});
  struct Case {
    const char* name;
    TimePoint date;
    Ids res;
    int64_t exclude;
    Strings want;
  } cases[] = {
      {"the day", day + hours(12), {r1, r2}, 0, {"Early", "Late"}},
      {"midnight", day, {r1, r2}, 0, {"Early", "Late"}},
      {"excluded", day, {r1, r2}, early, {"Late"}},
      {"next day", next, {r1, r2}, 0, {}},
      {"no resources", day, {}, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = ms::GetBookingsByResources(env.ctx, kDomain, c.date, c.res, c.exclude, 0, 0);
    ASSERT_TRUE(got) << c.name << ": " << Txt(got.error());
    EXPECT_EQ(env.Names(got->List), c.want) << c.name;
    EXPECT_EQ(got->Total, int64_t(c.want.size())) << c.name;
  }
  auto got = ms::GetBookingsByResources(env.ctx, kDomain, day, {r1}, 0, 0, 0);
  ASSERT_TRUE(got && got->List.size() == 1);
  EXPECT_EQ(got->List[0].Id, late);
  EXPECT_EQ(got->List[0].ResourcesIds, (Ids{r1, r3}));
  // A deleted resource no longer finds its bookings.
  ASSERT_TRUE(ms::DeleteResource(env.ctx, kDomain, r1, "", 0, 0));
  got = ms::GetBookingsByResources(env.ctx, kDomain, day, {r1}, 0, 0, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->List.empty());
}

// Domains in one database never reach each other's resources and bookings,
// nor rows stored before resources had a domain.
TEST_F(Res, ADomainNeverReachesAnotherDomainsRows) {
  Env env(db());
  const int64_t mine = env.AddRes("Mine", "staff");
  const int64_t theirs = env.AddRes("Theirs", "staff", kOther);
  const int64_t booking = env.Book(env.Bk("Ours", kT0, kT0 + hours(1)), {mine});
  // Rows from before the domain column, as the migration left them.
  env.Exec("insert into res_resources (name, description, managers_group) values ('Old', '', 'staff')");
  env.Exec("insert into res_bookings (name, start, finish, creator) values ('Old', now(), now(), 'c@d.org')");
  const int64_t oldRes = env.Count("select id from res_resources where name = 'Old'");
  const int64_t oldBooking = env.Count("select id from res_bookings where name = 'Old'");

  EXPECT_EQ(env.Listed(""), Strings{"Mine"});
  EXPECT_EQ(env.Listed("", 0, 0, kOther), Strings{"Theirs"});
  for (int64_t id : {theirs, oldRes}) {
    auto r = ms::GetResource(env.ctx, kDomain, id);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << id;
  }
  auto avail = ms::GetAvaliableResources(env.ctx, kOther, {"staff"});
  ASSERT_TRUE(avail);
  EXPECT_EQ(env.Names(*avail), Strings{"Theirs"});

  // Writes with the other domain's ids change nothing.
  EXPECT_TRUE(ms::UpdateResource(env.ctx, kOther, Resource{mine, "Taken", "", "x"}));
  EXPECT_TRUE(ms::DeleteResource(env.ctx, kOther, mine, "", 0, 0));
  auto r = ms::GetResource(env.ctx, kDomain, mine);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Name, "Mine");

  for (int64_t id : {booking, oldBooking}) {
    auto b = ms::GetBooking(env.ctx, kOther, id);
    ASSERT_FALSE(b);
    EXPECT_EQ(ErrText(b.error()), "booking not found");
  }
  auto oldOne = ms::GetBooking(env.ctx, kDomain, oldBooking);
  ASSERT_FALSE(oldOne);
  auto lists = ms::GetBookings(env.ctx, kOther, "c@d.org", TimePoint{}, "", 0, 0);
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->List.empty());
  lists = ms::GetBookings(env.ctx, kDomain, "c@d.org", TimePoint{}, "", 0, 0);
  ASSERT_TRUE(lists);
  EXPECT_EQ(env.Names(lists->List), Strings{"Ours"});
  auto byRes = ms::GetBookingsByResources(env.ctx, kOther, kT0, {mine}, 0, 0, 0);
  ASSERT_TRUE(byRes);
  EXPECT_TRUE(byRes->List.empty());

  Booking steal = env.Bk("Stolen", kT0 + hours(5), kT0 + hours(6), booking);
  auto upd = ms::AddUpdateBooking(env.ctx, kOther, steal, {theirs});
  ASSERT_FALSE(upd);
  EXPECT_EQ(ErrText(upd.error()), "booking not found");
  EXPECT_TRUE(ms::DeleteBooking(env.ctx, kOther, "", booking, kT0, "", 0, 0));
  auto b = ms::GetBooking(env.ctx, kDomain, booking);
  ASSERT_TRUE(b) << Txt(b.error());
  EXPECT_EQ(b->Name, "Ours");
  EXPECT_EQ(b->ResourcesIds, Ids{mine});
  // The other domain books its own resource at the same time: no overlap.
  EXPECT_NE(env.Book(env.Bk("Theirs too", kT0, kT0 + hours(1)), {theirs}, kOther), 0);
}

// Required arguments missing or of another type are errors.
TEST_F(Res, ArgumentsOfAnotherTypeAreRefused) {
  Env env(db());
  Resource res{0, "x", "", "g"};
  Booking b = env.Bk("x", kT0, kT0 + hours(1));
  struct Case {
    const char* action;
    DoArgs args;
  } cases[] = {
      {"res_add_resource", {{"domain", kDomain}, {"res", res}}},
      {"res_add_resource", {{"res", &res}}},
      {"res_get_resource", {{"domain", kDomain}, {"id", 3}}},
      {"res_delete_resource", {{"domain", kDomain}}},
      {"res_add_update_booking", {{"domain", kDomain}, {"booking", &b}, {"res_ids", std::vector<int>{1}}}},
      {"res_add_update_booking", {{"domain", kDomain}, {"booking", b}, {"res_ids", Ids{}}}},
      {"res_get_bookings_by_resources", {{"domain", kDomain}, {"date", &kT0}, {"res_ids", Ids{1}}, {"exclude_id", int64_t(0)}}},
  };
  for (const auto& c : cases) {
    auto r = env.Call(c.action, c.args);
    ASSERT_FALSE(r) << c.action;
    EXPECT_NE(ErrText(r.error()).find("missing or of another type"), std::string::npos) << ErrText(r.error());
  }
  EXPECT_EQ(env.Count("select count(*) from res_resources"), 0);
  EXPECT_EQ(env.Count("select count(*) from res_bookings"), 0);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2
