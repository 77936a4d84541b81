// Tests of the booking pages on the real PostgreSQL mail storage and the run's queue store, pressing the buttons the pages render.
#include "ctl_ng/actions/book_resources/book_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/actions/listpage/testforms.h"
#include "dav/caldav/invite_testenv.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "testing/fakes/fakes.h"

namespace orvo::ctl_ng::actions::book_resources {
namespace {

namespace ms = plugins::actions::mailstorage;
namespace tf = listpage::testforms;
namespace th = pagekit::tk::testhtml;
using orvotypes::Booking;
using orvotypes::Resource;
using Strs = std::vector<std::string>;
using Page = pagekit::tk::Result;
using dav::caldav::test::BoxSuite;
using dav::caldav::test::kDomain;
using dav::caldav::test::kOther;

// Probe text for user-supplied names: a resource, a group, a booking's name and its description
// carry it. ProbesEscaped then looks for its "<img" in the pages.
constexpr const char* kMarkup = "<img src=x onerror=alert(1)>";
// IsError compares the page title with this text alone, so a refusal counts as one only when it
// comes as the error page.
const std::string kError = "Ошибка";
const std::string kUser = "anna@" + kDomain;
const std::string kBob = "bob@" + kDomain;

// A user database of d.org that knows every address as a user: groups with
// an address each, whose expansion gives their members.
std::shared_ptr<testing::FakeGroupsUserDB> Directory(const std::string& name) {
  auto d = std::make_shared<testing::FakeGroupsUserDB>(name);
  d->knowsAll = true;
  return d;
}

// The eight actions as the user registry holds them.
const Registry& Actions() {
  // The registry is built once, on the first call, so the two checks below run once for the whole
  // test run and not for each Env.
  static const Registry r = [] {
    Registry out;
    for (const char* name : {"book_res_list", "book_res_delete", "book_res_add_update_name_page",
                             "book_res_add_update_resource_page", "book_res_add_update_date_page",
                             "book_res_add_update_participants_page", "book_res_add_update_time_page",
                             "book_res_add_update"}) {
      // Each name must be in the user registry and absent from the other one, List(), so a booking
      // action registered in both fails here.
      EXPECT_TRUE(actions::UserList().count(name)) << name;
      EXPECT_FALSE(actions::List().count(name)) << name;
      out[name] = actions::UserList().at(name);
    }
    return out;
  }();
  return r;
}

// The domain is the text after the "@". A name without one would become its own domain, since npos
// + 1 is 0.
structs::Session Rec(const std::string& user) {
  structs::Session rec;
  rec.User = user;
  rec.Domain = user.substr(user.find('@') + 1);
  return rec;
}

// d.org and e.org on the test database with empty booking tables and the
// run's queue; anna and bob are in "staff", which manages "Room" and
// "Hall", "Sales" (carol, dave) manages "Car"; the group "staff" has the
// address staff@d.org.
struct Env : dav::caldav::test::InviteEnv {
  std::shared_ptr<testing::FakeGroupsUserDB> dir = Directory("groupsUserDB");
  int64_t room = 0, hall = 0, car = 0;
  // The tables are emptied because the tests compare absolute row counts, for example Bookings()
  // == 1, and would otherwise count rows left by an earlier test.
  explicit Env(std::shared_ptr<plugins::modules::mailstorage::pgsql2::testutil::TestDb> t) : InviteEnv(t) {
    for (const char* table : {"res_bookings_resources", "res_bookings", "res_resources"})
      Exec(fmt::format("delete from {}", table));
    // Each entry is a group's name, its address and its members. The third has the markup probe as
    // its name and no members, so a page that shows group names is also checked for escaping.
    dir->groups = {{"staff", "staff@" + kDomain, {kUser, kBob}},
                   {"Sales", "sales@" + kDomain, {"carol@" + kDomain, "dave@" + kDomain}},
                   {kMarkup, "probe@" + kDomain, {}}};
    auto pool = std::dynamic_pointer_cast<types::PluginPool>(cv->Plugins);
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB", orvotypes::kUserDB, dir));
    // The second user database has no groups of its own, so looking up a group also has to cope
    // with a database that does not know it.
    EXPECT_TRUE(pool->Set(ctx, "groupsUserDB2", orvotypes::kUserDB, Directory("groupsUserDB2")));
    room = AddRes("Room", "staff");
    hall = AddRes(std::string("Hall ") + kMarkup, "staff");
    car = AddRes("Car", "Sales");
  }
  // The new id is read back as the highest one in the table, so nothing else may add a resource
  // between the two statements. The query has no domain filter and so also serves a resource of
  // another domain.
  int64_t AddRes(const std::string& name, const std::string& group, const std::string& domain = kDomain) {
    auto st = ms::AddResource(ctx, domain, Resource{0, name, "", group});
    EXPECT_TRUE(st) << st.error().Text();
    return Count("select max(id) from res_resources");
  }
  // A stored booking of creator from h1 to h2 o'clock on day.
  int64_t Book(const std::string& creator, const std::string& name, TimePoint day, int h1, int h2,
               std::vector<int64_t> res, const std::string& domain = kDomain) {
    Booking b{0, name, AtClock(day, h1, 0), AtClock(day, h2, 0), creator, {"x@" + kDomain}, {}, {}, {}, "", "", {}, {}};
    auto got = ms::AddUpdateBooking(ctx, domain, b, res);
    // A refused booking is recorded as a failure and gives the id 0; the test itself goes on.
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->Id : 0;
  }
  // Counts the rows of all users and domains, so another user's or domain's bookings belong in the
  // expected numbers.
  int64_t Bookings() { return Count("select count(*) from res_bookings"); }
  // Requests go out as the session user kUser. Bookings of other users therefore have to be made
  // with Book, which writes to the storage directly and sends no mail.
  tf::Poster web{Actions(), ctx, Rec(kUser)};
  Page Post(const std::string& action, Params form = {}) {
    form["mail_domain"] = kDomain;
    return web.Post(action, std::move(form));
  }
};

class BookingPages : public BoxSuite {};

// A page keeps its content and its controls apart, and searches for forms and buttons have to
// cover both.
std::string Html(const Page& p) { return tf::Content(p) + tf::Controls(p); }
bool IsError(const Page& p) { return p.Title == kError; }
// 36 hours after the start of today is around noon tomorrow, even when a clock change makes the
// day 23 or 25 hours long; Bod then cuts back to midnight. Adding only 24 hours to a 25-hour day
// would end at 23:00 today, and the result would be today.
TimePoint Tomorrow() { return Bod(Bod(std::chrono::system_clock::now()) + std::chrono::hours(36)); }

// The state a page's buttons carry.
CreateBookingRequest StateOf(const Page& p) {
  // The first form with a state decides; the forms of one page are taken to carry the same one. If
  // decoding fails, or no form has a state, the test is marked failed and an empty state comes
  // back, so the caller can run on.
  for (const auto& f : tf::Forms(Html(p)))
    if (f.fields.count("booking_req")) {
      auto s = DecodeState(f.fields.at("booking_req"));
      EXPECT_TRUE(s) << s.error().Text();
      return s ? *s : CreateBookingRequest{};
    }
  ADD_FAILURE() << "no state on page " << p.Title;
  return {};
}

// The options of a select on a page.
Strs Options(const Page& p, const std::string& select) {
  // Tags are read in page order: a select tag switches collecting on or off by its name, and the
  // options after it belong to it until the next select. The empty choice is returned too, as "".
  Strs out;
  bool in = false;
  for (const auto& t : th::Tags(Html(p))) {
    if (t.name == "select") in = t.At("name") == select;
    if (in && t.name == "option") out.push_back(t.At("value"));
  }
  return out;
}

// The page's markup holds every probe only escaped, never as markup.
void ProbesEscaped(const Page& p, const std::string& where) {
  // The rendered block is added to content and controls, so the whole page is searched. The check
  // relies on the pages having no img tag of their own.
  const std::string html = Html(p) + pagekit::elements::Render(p.Block);
  EXPECT_EQ(html.find("<img"), std::string::npos) << where;
  // An escaped "<" is "&lt;"; escaping that once more turns its "&" into "&amp;" and gives
  // "&amp;lt;", which a browser would show as "&lt;" instead of "<".
  EXPECT_EQ(html.find("&amp;lt;"), std::string::npos) << where << ": escaped twice";
}

// Walks the wizard for a new booking named name on day from h1:00 to h2:00
// with room, the participants as given; answers the time page with its
// save button.
Page Walk(Env& env, const std::string& name, TimePoint day, int h1, int h2, const Strs& emails = {"Eve@E.org "},
          const Strs& groups = {}) {
  Page p = env.web.Press(env.Post("book_res_list"), "Создать бронирование");
  EXPECT_EQ(p.Title, "Создать бронирование");
  // tf::Press only returns the fields the button would post, so the test can fill in what a user
  // types before web.Post sends them. web.Press does both at once, for buttons that need no input.
  Params form = tf::Press(Html(p), "Продолжить");
  form["name"] = name;
  form["description"] = std::string("desc, ") + kMarkup;
  p = env.web.Post(form);
  ProbesEscaped(p, "resources");
  form = tf::Press(Html(p), "Добавить");
  form["booking_val"] = std::to_string(env.room);
  p = env.web.Post(form);
  p = env.web.Press(p, "Продолжить");
  form = tf::Press(Html(p), "Изменить дату");
  form["booking_val"] = DayText(day);
  p = env.web.Post(form);
  ProbesEscaped(p, "date");
  p = env.web.Press(p, "Продолжить");
  for (const auto& e : emails) {
    form = tf::Press(Html(p), "Добавить");
    form["booking_val"] = e;
    p = env.web.Post(form);
  }
  for (const auto& g : groups) {
    // The participants page has two buttons with this label. The index 1 takes the second, which
    // adds a group; the call in the loop above takes the first, for e-mail addresses.
    form = tf::Press(Html(p), "Добавить", 1);
    form["booking_val"] = g;
    p = env.web.Post(form);
  }
  ProbesEscaped(p, "participants");
  p = env.web.Press(p, "Продолжить");
  // Each select posts the whole time form back, as its onchange does.
  for (auto [field, value] : {std::pair{"start_hour", std::to_string(h1)}, {"start_mins", "00"},
                              {"finish_hour", std::to_string(h2)}, {"finish_mins", "00"}}) {
    Params f{{"action", "book_res_add_update_time_page"}};
    // The state is read from the latest page on each pass, because each post changes it. Using the
    // first page's state would lose the choices made so far. The order hour, minutes, finish hour,
    // finish minutes matters, as a choice depends on those before it.
    const auto s = StateOf(p);
    f["booking_req"] = EncodeState(s);
    f["start_hour"] = s.StartHours, f["start_mins"] = s.StartMins, f["finish_hour"] = s.FinishHours,
    f["finish_mins"] = s.FinishMins;
    f[field] = value;
    p = env.web.Post(f);
  }
  return p;
}

// Walks the wizard from the list to the save, then compares the stored row, the queued letters and
// the creator's counter, and presses the save a second time.
TEST_F(BookingPages, WizardStoresTheBookingAndMailsEveryParticipant) {
  Env env(db());
  const TimePoint day = Tomorrow();
  const std::string name = std::string("Планёрка, ") + kMarkup;
  // Three addresses go in and one stays: the first is trimmed and put in lower case, the second is
  // then the same address, and the third has no "@" and is dropped.
  Page time = Walk(env, name, day, 9, 11, {"  Eve@E.org ", "eve@e.org", "no-at-sign"}, {"staff", "Sales"});
  ProbesEscaped(time, "time");
  const auto s = StateOf(time);
  EXPECT_EQ(s.EmailParticipants, Strs{"eve@e.org"});
  EXPECT_EQ(s.GroupParticipants, (Strs{"staff", "Sales"}));
  EXPECT_EQ(s.StartTime, AtClock(day, 9, 0));
  EXPECT_EQ(s.FinishTime, AtClock(day, 11, 0));

  Page list = env.web.Press(time, "Создать бронирование");
  EXPECT_EQ(list.Title, "Мои бронирования");
  ProbesEscaped(list, "list");
  auto stored = ms::GetBookings(env.ctx, kDomain, kUser, Bod(std::chrono::system_clock::now()), "", 0, 0);
  ASSERT_TRUE(stored && stored->List.size() == 1);
  const Booking& b = stored->List[0];
  EXPECT_EQ(b.Name, name);
  EXPECT_EQ(b.Creator, kUser);
  EXPECT_EQ(b.ResourcesIds, std::vector<int64_t>{env.room});
  EXPECT_EQ(b.Start, AtClock(day, 9, 0));

  // One copy per distinct address: the participant, the groups' members, the creator once.
  std::set<std::string> rcpts;
  for (const auto& q : env.Items()) {
    rcpts.insert(q.Rcpt);
    EXPECT_EQ(q.Sender, "calendars@" + kDomain);
    EXPECT_NE(q.Body.find("text/calendar"), std::string::npos);
  }
  // Five addresses: eve, two members of staff and two of Sales; the creator is already one of the
  // staff. A set would hide a second copy to the same address, but the counter of 5 checked next
  // would not match then.
  EXPECT_EQ(rcpts, (std::set<std::string>{"eve@e.org", kUser, kBob, "carol@" + kDomain, "dave@" + kDomain}));

  // The mail went through the creator's outgoing counters.
  EXPECT_EQ(ms::ReadDailySentMsgCount(env.ctx, kDomain, kUser, "internal_count").value_or(-1), 5);

  // Reloading the save stores and mails nothing more.
  const size_t copies = env.Items().size();
  // The same page is pressed again, so the very state that was already saved is posted, as a
  // browser's reload would do.
  Page again = env.web.Press(time, "Создать бронирование");
  EXPECT_EQ(again.Title, "Мои бронирования");
  EXPECT_EQ(env.Bookings(), 1);
  EXPECT_EQ(env.Items().size(), copies);
}

TEST_F(BookingPages, TimeStepOffersOnlyFreeQuarterHoursAndSaveRefusesATakenSlot) {
  Env env(db());
  const TimePoint day = Tomorrow();
  env.Book(kBob, "Taken", day, 10, 11, {env.room});
  Page time = Walk(env, "Mine", day, 9, 10);
  // With a start at 9:00 and the room taken from 10:00, the finish can be 9:15, 9:30, 9:45 or
  // 10:00, hence the hours 9 and 10. Once 10 is chosen, only the minutes 00 remain.
  EXPECT_EQ(Options(time, "finish_hour"), (Strs{"", "9", "10"}));
  EXPECT_EQ(Options(time, "finish_mins"), (Strs{"", "00"}));
  const Strs starts = Options(time, "start_hour");
  // All four quarters of hour 10 are taken, so it is not offered as a start. Hour 11 is, because a
  // booking that ends at 11:00 leaves 11:00 itself free.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "10"), 0);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "11"), 1);

  // Hand-made choices that the selects did not offer are dropped with the ones after them.
  const auto s = StateOf(time);
  // "finish across the booking" keeps 9:00 but loses hour 12, since 9:00 to 12:00 would run over
  // the booking from 10 to 11. In "finish minute inside it" hour 10 is allowed because of 10:00,
  // and only the 30 is dropped.
  const struct {
    const char* what;
    Strs posted;  // start hour, start minutes, finish hour, finish minutes
    Strs kept;
  } posts[] = {
      {"offered", {"9", "00", "10", "00"}, {"9", "00", "10", "00"}},
      {"booked start hour", {"10", "", "", ""}, {"", "", "", ""}},
      {"hour of another day", {"99", "", "", ""}, {"", "", "", ""}},
      {"odd minute", {"9", "07", "", ""}, {"9", "", "", ""}},
      {"finish across the booking", {"9", "00", "12", ""}, {"9", "00", "", ""}},
      {"finish minute inside it", {"9", "00", "10", "30"}, {"9", "00", "10", ""}},
  };
  for (const auto& c : posts) {
    CreateBookingRequest from = s;
    // The state taken from the walked page already holds 9:00 to 10:00; the four choices are
    // blanked so that each case starts with nothing chosen.
    from.StartHours = from.StartMins = from.FinishHours = from.FinishMins = "";
    // Each choice is posted one select after the other, as the page does.
    Page p = env.Post("book_res_add_update_time_page", {{"booking_req", EncodeState(from)}});
    for (size_t i = 0; i < 4; ++i) {
      // The next post repeats what the page accepted, not what the case posted before, so a
      // dropped value does not return with the following select.
      const auto now = StateOf(p);
      Params f{{"booking_req", EncodeState(now)}, {"start_hour", now.StartHours}, {"start_mins", now.StartMins},
               {"finish_hour", now.FinishHours}, {"finish_mins", now.FinishMins}};
      f[Strs{"start_hour", "start_mins", "finish_hour", "finish_mins"}[i]] = c.posted[i];
      p = env.Post("book_res_add_update_time_page", f);
    }
    const auto got = StateOf(p);
    EXPECT_EQ((Strs{got.StartHours, got.StartMins, got.FinishHours, got.FinishMins}), c.kept) << c.what;
  }

  // A save whose span was taken after the time page showed goes back to it.
  env.Book(kBob, "Meanwhile", day, 9, 10, {env.room, env.hall});
  // The page in time was rendered before this booking existed, so its state still names 9:00 to
  // 10:00 as free and only the check at saving can refuse it.
  Page refused = env.web.Press(time, "Создать бронирование");
  EXPECT_EQ(refused.Title, "\"Mine\": выберите свободное время");
  EXPECT_NE(tf::Content(refused).find("Выбранное время уже занято"), std::string::npos);
  EXPECT_EQ(env.Bookings(), 2);
  // Book queues no mail, so an empty queue shows that the refused save sent nothing.
  EXPECT_TRUE(env.Items().empty());

  // Two saves of one free slot at once, from two states: one stores it.
  Page a = Walk(env, "A", day, 14, 15), b = Walk(env, "B", day, 14, 15);
  // Each thread writes its own element of a vector that already has its full size, and both are
  // joined before the results are read, so no lock is needed.
  std::vector<Page> got(2);
  std::thread ta([&] { got[0] = env.web.Press(a, "Создать бронирование"); });
  std::thread tb([&] { got[1] = env.web.Press(b, "Создать бронирование"); });
  ta.join();
  tb.join();
  EXPECT_EQ(env.Count("select count(*) from res_bookings where name in ('A', 'B')"), 1);
  // Either thread may win, so the test only asks for one stored row and one list page, not for a
  // particular name.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Page& p) { return p.Title == "Мои бронирования"; }), 1);
}

// Opens a stored booking in the wizard, renames it and leaves the rest unchanged; the save must
// update the same row and not collide with the booking's own span.
TEST_F(BookingPages, EditingABookingKeepsItsSlotAndSavesInPlace) {
  Env env(db());
  const TimePoint day = Tomorrow();
  const int64_t id = env.Book(kUser, "Old", day, 22, 24, {env.room});
  Page p = env.Post("book_res_add_update_name_page", {{"booking_id", std::to_string(id)}});
  EXPECT_EQ(p.Title, "Редактировать бронирование");
  const auto loaded = StateOf(p);
  // A finish at midnight loads as hour 24 of the booking's day, not as hour 0 of the next;
  // otherwise the finish would seem to lie before the start.
  EXPECT_EQ((Strs{loaded.StartHours, loaded.StartMins, loaded.FinishHours, loaded.FinishMins}),
            (Strs{"22", "00", "24", "00"}));
  Params form = tf::Press(Html(p), "Продолжить");
  form["name"] = "New";
  p = env.web.Post(form);
  // The post of the name has already led to the resource step, so three presses pass through the
  // date and participants steps to the time step, and each title shows the new name.
  for (const char* step : {"\"New\": выберите дату", "\"New\": выберите участников", "\"New\": выберите свободное время"}) {
    p = env.web.Press(p, "Продолжить");
    EXPECT_EQ(p.Title, step);
  }
  // The stored times come back once, and its own slot is free for it.
  EXPECT_EQ(StateOf(p).StartTime, AtClock(day, 22, 0));
  const Strs starts = Options(p, "start_hour");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "22"), 1);
  Page list = env.web.Press(p, "Обновить бронирование");
  EXPECT_EQ(list.Title, "Мои бронирования");
  EXPECT_EQ(env.Bookings(), 1);
  auto b = ms::GetBooking(env.ctx, kDomain, id);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "New");
  EXPECT_EQ(b->Finish, AtClock(day, 24, 0));
  EXPECT_EQ(env.Items().size(), 2u) << "x@ and the creator";
}

TEST_F(BookingPages, StepsRefuseStatesTheyDidNotSignOrMayNoLongerUse) {
  Env env(db());
  Page time = Walk(env, "Mine", Tomorrow(), 9, 10);
  const std::string good = EncodeState(StateOf(time));
  std::string altered = good;
  // Swaps one character for a different one, whichever it was, so the state surely differs from
  // the signed one. Position 5 lies in the encoded record, before the dot.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  // The same record with another name under the old signature.
  auto j = nlohmann::json::parse(*helpers::Base64Decode(good.substr(0, good.rfind('.'))));
  j["Name"] = "Forged";
  // A state is the Base64 text of a JSON record, a dot and the signature. The old signature is
  // kept with its dot, so only the check of the signature against the record can tell the change.
  const std::string forged = helpers::Base64Encode(j.dump()) + good.substr(good.rfind('.'));
  CreateBookingRequest car = StateOf(time);
  car.Resources = {{env.car, "Car"}};  // open to Sales only
  for (const char* step : {"book_res_add_update_name_page", "book_res_add_update_resource_page",
                           "book_res_add_update_date_page", "book_res_add_update_participants_page",
                           "book_res_add_update_time_page", "book_res_add_update"}) {
    // The first two states have a signature that does not match their record; the last two have no
    // dot and so no signature part.
    for (const auto& carried : {forged, altered, good.substr(0, good.rfind('.')), std::string("e30=")})
      EXPECT_TRUE(IsError(env.Post(step, {{"booking_req", carried}}))) << step;
  }
  // This state is properly signed, since the test runs in the process that signs, so it is refused
  // for its resource alone. That covers a right to book that was lost while the wizard was open.
  for (const char* step : {"book_res_add_update_date_page", "book_res_add_update_time_page", "book_res_add_update"})
    EXPECT_TRUE(IsError(env.Post(step, {{"booking_req", EncodeState(car)}}))) << step;
  // Without a state the later steps fall back to the list.
  for (const char* step : {"book_res_add_update_resource_page", "book_res_add_update_date_page",
                           "book_res_add_update_participants_page", "book_res_add_update_time_page",
                           "book_res_add_update"})
    EXPECT_EQ(env.Post(step).Title, "Мои бронирования") << step;
  EXPECT_EQ(env.Bookings(), 0);
}

TEST_F(BookingPages, IdActionsNeedTheUsersOwnBooking) {
  Env env(db());
  const TimePoint day = Tomorrow();
  const int64_t bobs = env.Book(kBob, "Bob's", day, 8, 9, {env.room});
  const int64_t otherRes = env.AddRes("Other", "staff", kOther);
  const int64_t foreign = env.Book("x@" + kOther, "Foreign", day, 8, 9, {otherRes}, kOther);
  const int64_t mine = env.Book(kUser, "Mine", day, 12, 13, {env.room});
  // Complete and validly signed, and 15:00 to 16:00 is free in the room, so the only ground left
  // for refusing it is that the booking with this Id is Bob's.
  CreateBookingRequest stolen = NewState();
  stolen.Id = bobs;
  stolen.Name = "Stolen";
  stolen.Resources = {{env.room, "Room"}};
  stolen.EmailParticipants = {kUser};
  stolen.Date = day;
  stolen.StartTime = AtClock(day, 15, 0);
  stolen.FinishTime = AtClock(day, 16, 0);
  const struct {
    const char* what;
    std::string id;
  } ids[] = {{"another user's", std::to_string(bobs)},
             {"another domain's", std::to_string(foreign)},
             {"not a number", "abc"},
             {"zero", "0"},
             {"negative", "-1"},
             {"SQL text", std::to_string(mine) + " or 1=1"},
             {"past the end", "999999999"}};
  // Each id is tried as the booking to edit, as the single booking to delete and as a row of a
  // list page. In the last form "abc" and the SQL text make the array invalid JSON, while 0 and -1
  // are valid numbers out of range.
  for (const auto& c : ids) {
    EXPECT_TRUE(IsError(env.Post("book_res_add_update_name_page", {{"booking_id", c.id}}))) << c.what;
    EXPECT_TRUE(IsError(env.Post("book_res_delete", {{"booking_id", c.id}, {"page", "1"}}))) << c.what;
    EXPECT_TRUE(IsError(env.Post("book_res_delete", {{"delete", "page"}, {"rows", "[" + c.id + "]"}}))) << c.what;
  }
  EXPECT_TRUE(IsError(env.Post("book_res_add_update", {{"booking_req", EncodeState(stolen)}})));
  EXPECT_EQ(env.Bookings(), 3) << "nothing deleted";
  auto b = ms::GetBooking(env.ctx, kDomain, bobs);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "Bob's");
  // The user's own booking opens in the wizard and deletes.
  Page edit = env.Post("book_res_add_update_name_page", {{"booking_id", std::to_string(mine)}});
  EXPECT_EQ(edit.Title, "Редактировать бронирование");
  EXPECT_EQ(StateOf(edit).StartHours, "12");
  EXPECT_EQ(env.Post("book_res_delete", {{"booking_id", std::to_string(mine)}}).Title, "Мои бронирования");
  EXPECT_EQ(env.Bookings(), 2);
}

TEST_F(BookingPages, ListFiltersPagesAndDeletesOnlyTheRowsShown) {
  Env env(db());
  const TimePoint day = Tomorrow();
  std::vector<int64_t> ids;
  // Booking i lies on day i / 10 at hour i % 10, so none overlap in the one room: 13 is on the
  // second day from 3 to 4. Odd numbers give the 20 names the search finds, even ones carry the
  // probe.
  for (int i = 0; i < 41; ++i)
    ids.push_back(env.Book(kUser, fmt::format("{} {:02}", i % 2 ? "odd" : kMarkup, i), day + std::chrono::hours(24 * (i / 10)),
                           i % 10, i % 10 + 1, {env.room}));
  const int64_t past = env.Book(kUser, "Past", Bod(std::chrono::system_clock::now()) - std::chrono::hours(48), 8, 9,
                                {env.room});
  // Neither this booking nor the past one may show in the list, whose total stays 41. It starts at
  // 20:00, clear of the hours 0 to 10 used above.
  env.Book(kBob, "Bob's", day, 20, 21, {env.room});

  Page first = env.Post("book_res_list");
  ProbesEscaped(first, "list");
  EXPECT_NE(tf::Content(first).find("Бронирований в списке: 41"), std::string::npos);
  const Strs pager = tf::Posted(first, "book_res_list", "page");
  // 41 bookings at 20 a page make pages of 20, 20 and 1. They are compared as a set, so a page
  // number posted by several buttons does not matter.
  EXPECT_EQ(std::set<std::string>(pager.begin(), pager.end()), (std::set<std::string>{"1", "2", "3"}));
  Page third = env.Post("book_res_list", {{"page", "3"}});
  EXPECT_EQ(tf::Posted(third, "book_res_delete", "booking_id"), Strs{std::to_string(ids[40])});
  Page odd = env.Post("book_res_list", {{"search", "ODD"}});
  EXPECT_NE(tf::Content(odd).find("Найдено бронирований: 20"), std::string::npos);
  EXPECT_NE(tf::Controls(odd).find("Сбросить фильтр"), std::string::npos);
  EXPECT_TRUE(IsError(env.Post("book_res_list", {{"page", "x"}})));
  // A page past the end still counts every booking and offers the pages back.
  Page beyond = env.Post("book_res_list", {{"page", "4"}});
  EXPECT_NE(tf::Content(beyond).find("Бронирований в списке: 41"), std::string::npos) << tf::Content(beyond);
  EXPECT_FALSE(tf::Posted(beyond, "book_res_list", "page").empty());

  // "Удалить на странице" removes the twenty rows it showed, even when the
  // page would now hold others.
  Page shown = env.Post("book_res_list", {{"page", "2"}});
  const Strs onPage = tf::Posted(shown, "book_res_delete", "booking_id");
  ASSERT_EQ(onPage.size(), 20u);
  // It starts on the first day, ahead of every row of page 2, and so pushes that page on by one. A
  // delete that looked the page up again would hit a row that was not shown and miss one that was.
  const int64_t early = env.Book(kUser, "Early", day, 23, 24, {env.hall});  // moves the list's rows on
  (void)early;
  Page after = env.web.Press(shown, "Удалить на странице");
  EXPECT_EQ(after.Title, "Мои бронирования");
  for (const auto& id : onPage) {
    auto gone = ms::GetBooking(env.ctx, kDomain, std::stoll(id));
    EXPECT_FALSE(gone) << id;
  }
  // The 3 are the past booking, Bob's and "Early", which leaves 24 rows.
  EXPECT_EQ(env.Bookings(), 41 + 3 - 20);

  // A post with no key deletes nothing; "Удалить все" keeps past bookings and Bob's.
  env.Post("book_res_delete", {{"page", "0"}});
  env.Post("book_res_delete", {});
  EXPECT_EQ(env.Bookings(), 24);
  env.web.Press(env.Post("book_res_list"), "Удалить все");
  // What remains is the past booking and Bob's; "Early" starts tomorrow and goes with the others.
  EXPECT_EQ(env.Bookings(), 2);
  EXPECT_TRUE(ms::GetBooking(env.ctx, kDomain, past));
}

}  // namespace
}  // namespace orvo::ctl_ng::actions::book_resources
