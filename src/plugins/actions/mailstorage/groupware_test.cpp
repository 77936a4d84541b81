/*
 * Tests the calendar and address-book facade against a scripted storage. A test builds an Env,
 * scripts how its storage answers an action, calls the facade, then checks the result and often
 * the argument maps the storage received, read back through env.Sent. A table first ties facade
 * calls to the action names and arguments they send; later tests cover answer types, error
 * tracing, the capability scan, deletes by page and the order of shared lists. The delete and
 * sharing tests run the same cases for calendars and for books, so the two sides must behave
 * alike.
 */
#include "plugins/actions/mailstorage/groupware.h"

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/actions/mailstorage/groupware_testutil.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::actions::mailstorage {
namespace {

using namespace testutil;
using orvotypes::PaginationResult;
using Strings = std::vector<std::string>;

// The domain a fresh Env already has, served by env.store. DomainsThatAnswerTrue removes it by its
// literal name, so the two spellings have to stay equal.
const std::string D = "example.com";

// Builds the value expected under "pagination". The numbers go in unchanged, 0 included, because
// the facade hands paging on as it got it and leaves its meaning to the storage.
orvotypes::Pagination Pg(std::string search, int64_t num, int64_t size) {
  orvotypes::Pagination p;
  p.Search = std::move(search);
  p.PageNum = num;
  p.PageSize = size;
  return p;
}

// Only the id and name are set; other fields keep their defaults, so a test that checks them sets
// them itself.
orvotypes::Calendar Cal(int64_t id, std::string name = "") {
  orvotypes::Calendar c;
  c.Id = id;
  c.Name = std::move(name);
  return c;
}

orvotypes::Book Bk(int64_t id, std::string name = "") {
  orvotypes::Book b;
  b.Id = id;
  b.Name = std::move(name);
  return b;
}

// A group grant on calendar or book 4.
template <typename T>
T Grant(const std::string& to) {
  // The id 4 and the group flag equal what GrantsByPage passes to the delete calls, so the
  // expected "is_group" and id arguments hold for grants read from a page as well as for a named
  // grantee.
  T g;
  // The id field has a different name in the two grant types, so the branch has to be chosen at
  // compile time: with a plain if, the branch for the other type would not compile.
  if constexpr (std::is_same_v<T, orvotypes::BookAccess>)
    g.BookId = 4;
  else
    g.CalId = 4;
  g.AccessTo = to;
  g.IsGroup = true;
  return g;
}

// Pins the wire contract: the action name, the argument keys and the exact value types behind
// them. A storage reads the map by key and type, so a renamed key or a changed integer width
// breaks it without any compile error.
TEST(GroupwareFacade, SendsEachActionWithItsArguments) {
  // This record travels in two ways. UpdateUserCalendar unpacks it into single arguments such as
  // "from_weeks" 2 and "to_weeks" 6, while GetCalendarObjects sends a pointer to it. The two week
  // values differ so that swapping them would show.
  orvotypes::Calendar cal = Cal(4, "Work");
  cal.ShowFromNWeeks = 2;
  cal.ShowToNWeeks = 6;
  cal.AllowFreebusy = true;
  cal.Color = "#f00";
  orvotypes::CalendarObjectWithData obj;
  obj.Uid = "u1";
  obj.Data = "BEGIN:VCALENDAR";
  orvotypes::CalendarAttendee att{"b@example.com", "ACCEPTED"};
  orvotypes::Book book = Bk(8, "Friends");
  orvotypes::BookObjectWithData card;
  card.Uid = "c1";
  const Strings groups = {"g1", "g2"};
  // A page with no entries still needs the right element type inside: the facade casts Res to
  // std::vector<Calendar> and rejects a bare empty value.
  const PaginationResult noCals{std::vector<orvotypes::Calendar>{}, 0};
  using CalObjs = std::vector<orvotypes::CalendarObject>;

  // A row holds the action, the call, the expected arguments and, where the result is a page or
  // list, an answer of the type that call accepts. std::any keeps the exact type, hence int64_t{4}
  // instead of 4, std::string("Work") instead of a literal, and std::as_const, which makes the
  // expected pointer a const T* like the one sent. The lambdas capture the records above by
  // reference and the maps hold their addresses, so those locals must live until the table has
  // run.
  std::vector<SendCase> cases = {
      {"cals_add_calendar",
       [&](auto& ctx) { return bool(AddUserCalendar(ctx, D, "a@example.com", "Work", 2, 6, true, "#f00")); },
       {{"domain", D},
        {"name", std::string("Work")},
        {"user", std::string("a@example.com")},
        {"from_weeks", int64_t{2}},
        {"to_weeks", int64_t{6}},
        {"allow_fb", true},
        {"color", std::string("#f00")}}},
      {"cals_get_user_calendars",
       [&](auto& ctx) { return bool(GetUserCalendars(ctx, D, "a@example.com", "wo", 2, 10)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"pagination", Pg("wo", 2, 10)}},
       noCals},
      {"cals_get_user_calendar", [&](auto& ctx) { return bool(GetUserCalendar(ctx, D, "a@example.com", 4)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"cal_id", int64_t{4}}}},
      {"cals_update_calendar", [&](auto& ctx) { return bool(UpdateUserCalendar(ctx, D, "a@example.com", cal)); },
       {{"domain", D},
        {"user", std::string("a@example.com")},
        {"cal_id", int64_t{4}},
        {"name", std::string("Work")},
        {"from_weeks", int64_t{2}},
        {"to_weeks", int64_t{6}},
        {"allow_fb", true},
        {"color", std::string("#f00")}}},
      {"cals_delete_calendar",
       [&](auto& ctx) { return bool(DeleteUserCalendar(ctx, D, "a@example.com", 4, "", 1, 20)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"cal_id", int64_t{4}}}},
      {"cals_add_calendar_access",
       [&](auto& ctx) { return bool(AddCalendarAccess(ctx, D, 4, "staff", "read", true)); },
       {{"domain", D},
        {"access_to", std::string("staff")},
        {"cal_id", int64_t{4}},
        {"permissions", std::string("read")},
        {"is_group", true}}},
      {"cals_get_calendar_access",
       [&](auto& ctx) { return bool(GetCalendarAccess(ctx, D, 4, false, "bo", 0, 0)); },
       {{"domain", D}, {"cal_id", int64_t{4}}, {"is_group", false}, {"pagination", Pg("bo", 0, 0)}},
       PaginationResult{std::vector<orvotypes::CalendarAccess>{}, 0}},
      {"cals_update_calendar_access",
       [&](auto& ctx) { return bool(UpdateCalendarAccess(ctx, D, 4, "b@example.com", false, "all")); },
       {{"domain", D},
        {"cal_id", int64_t{4}},
        {"access_to", std::string("b@example.com")},
        {"permissions", std::string("all")},
        {"is_group", false}}},
      {"cals_delete_calendar_access",
       [&](auto& ctx) { return bool(DeleteCalendarAccess(ctx, D, 4, "b@example.com", false, "", 1, 20)); },
       {{"domain", D}, {"cal_id", int64_t{4}}, {"access_to", std::string("b@example.com")}, {"is_group", false}}},
      {"cals_get_shared_calendars",
       [&](auto& ctx) { return bool(GetSharedCalendars(ctx, D, "a@example.com", groups, 0, "", 1, 5)); },
       {{"domain", D},
        {"user", std::string("a@example.com")},
        {"groups", groups},
        {"cal_id", int64_t{0}},
        {"pagination", Pg("", 1, 5)}},
       PaginationResult{std::vector<orvotypes::SharedCalendar>{}, 0}},
      {"cals_add_calendar_object_data",
       [&](auto& ctx) { return bool(AddCalendarObjectData(ctx, "a@example.com", D, obj)); },
       {{"domain", D}, {"object", &std::as_const(obj)}, {"user", std::string("a@example.com")}}},
      {"cals_update_calendar_object_data",
       [&](auto& ctx) { return bool(UpdateCalendarObjectData(ctx, "a@example.com", D, obj)); },
       {{"domain", D}, {"object", &std::as_const(obj)}, {"user", std::string("a@example.com")}}},
      {"cals_get_calendar_objects", [&](auto& ctx) { return bool(GetCalendarObjects(ctx, D, cal)); },
       {{"domain", D}, {"cal", &std::as_const(cal)}}, CalObjs{}},
      {"cals_get_calendar_object_data", [&](auto& ctx) { return bool(GetCalendarObjectData(ctx, D, 4, "u1")); },
       {{"domain", D}, {"cal_id", int64_t{4}}, {"object_uid", std::string("u1")}},
       orvotypes::CalendarObjectWithData{}},
      {"cals_delete_calendar_object", [&](auto& ctx) { return bool(DeleteCalendarObject(ctx, D, 4, "u1")); },
       {{"domain", D}, {"cal_id", int64_t{4}}, {"object_uid", std::string("u1")}}},
      {"cals_update_calendar_updated_at", [&](auto& ctx) { return bool(UpdateCalendarCtag(ctx, D, 4)); },
       {{"domain", D}, {"cal_id", int64_t{4}}}},
      // Groups travel as a list also when empty; times as time values.
      {"cals_get_busy_objects",
       [&](auto& ctx) { return bool(GetBusyObjects(ctx, D, "b@example.com", {}, At(100), At(200))); },
       {{"domain", D},
        {"attendee", std::string("b@example.com")},
        {"start", At(100)},
        {"end", At(200)},
        {"groups", Strings{}}},
       CalObjs{}},
      {"cals_get_attendees", [&](auto& ctx) { return bool(GetAttendees(ctx, D, "u1", "o@example.com")); },
       {{"domain", D}, {"object_uid", std::string("u1")}, {"organizer", std::string("o@example.com")}},
       std::vector<orvotypes::CalendarAttendee>{}},
      {"cals_update_attendee", [&](auto& ctx) { return bool(UpdateAttendee(ctx, D, "u1", "o@example.com", att)); },
       {{"domain", D},
        {"object_uid", std::string("u1")},
        {"organizer", std::string("o@example.com")},
        {"attendee", &std::as_const(att)}}},
      {"books_add_book", [&](auto& ctx) { return bool(AddUserBook(ctx, D, "a@example.com", "Friends")); },
       {{"domain", D}, {"name", std::string("Friends")}, {"user", std::string("a@example.com")}}},
      {"books_get_user_books", [&](auto& ctx) { return bool(GetUserBooks(ctx, D, "a@example.com", "", 1, 20)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"pagination", Pg("", 1, 20)}},
       PaginationResult{std::vector<orvotypes::Book>{}, 0}},
      {"books_get_user_book", [&](auto& ctx) { return bool(GetUserBook(ctx, D, "a@example.com", 8)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"book_id", int64_t{8}}}},
      {"books_update_book", [&](auto& ctx) { return bool(UpdateUserBook(ctx, D, "a@example.com", book)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"book_id", int64_t{8}},
        {"name", std::string("Friends")}}},
      {"books_delete_book", [&](auto& ctx) { return bool(DeleteUserBook(ctx, D, "a@example.com", 8, "", 1, 20)); },
       {{"domain", D}, {"user", std::string("a@example.com")}, {"book_id", int64_t{8}}}},
      {"books_add_book_access", [&](auto& ctx) { return bool(AddBookAccess(ctx, D, 8, "b@example.com", "read", false)); },
       {{"domain", D},
        {"access_to", std::string("b@example.com")},
        {"book_id", int64_t{8}},
        {"permissions", std::string("read")},
        {"is_group", false}}},
      {"books_get_book_access", [&](auto& ctx) { return bool(GetBookAccess(ctx, D, 8, true, "", 3, 7)); },
       {{"domain", D}, {"book_id", int64_t{8}}, {"is_group", true}, {"pagination", Pg("", 3, 7)}},
       PaginationResult{std::vector<orvotypes::BookAccess>{}, 0}},
      {"books_update_book_access", [&](auto& ctx) { return bool(UpdateBookAccess(ctx, D, 8, "staff", true, "all")); },
       {{"domain", D},
        {"book_id", int64_t{8}},
        {"access_to", std::string("staff")},
        {"permissions", std::string("all")},
        {"is_group", true}}},
      {"books_delete_book_access",
       [&](auto& ctx) { return bool(DeleteBookAccess(ctx, D, 8, "staff", true, "", 1, 20)); },
       {{"domain", D}, {"book_id", int64_t{8}}, {"access_to", std::string("staff")}, {"is_group", true}}},
      {"books_get_shared_books",
       [&](auto& ctx) { return bool(GetSharedBooks(ctx, D, "a@example.com", groups, 8, "x", 1, 5)); },
       {{"domain", D},
        {"user", std::string("a@example.com")},
        {"groups", groups},
        {"book_id", int64_t{8}},
        {"pagination", Pg("x", 1, 5)}},
       PaginationResult{std::vector<orvotypes::SharedBook>{}, 0}},
      {"books_update_book_updated_at", [&](auto& ctx) { return bool(UpdateBookCtag(ctx, D, 8)); },
       {{"domain", D}, {"book_id", int64_t{8}}}},
      {"books_add_book_object_data", [&](auto& ctx) { return bool(AddBookObjectData(ctx, "a@example.com", D, card)); },
       {{"domain", D}, {"object", &std::as_const(card)}, {"user", std::string("a@example.com")}}},
      {"books_get_book_objects", [&](auto& ctx) { return bool(GetBookObjects(ctx, D, book)); },
       {{"domain", D}, {"book", &std::as_const(book)}}, std::vector<orvotypes::BookObject>{}},
      {"books_get_book_object_data", [&](auto& ctx) { return bool(GetBookObjectData(ctx, D, 8, "c1")); },
       {{"domain", D}, {"book_id", int64_t{8}}, {"object_uid", std::string("c1")}},
       orvotypes::BookObjectWithData{}},
      {"books_update_book_object_data",
       [&](auto& ctx) { return bool(UpdateBookObjectData(ctx, "a@example.com", D, card)); },
       {{"domain", D}, {"object", &std::as_const(card)}, {"user", std::string("a@example.com")}}},
      {"books_delete_book_object", [&](auto& ctx) { return bool(DeleteBookObject(ctx, D, 8, "c1")); },
       {{"domain", D}, {"book_id", int64_t{8}}, {"object_uid", std::string("c1")}}},
  };
  // Has to run in this scope, while the records the rows point to still exist.
  RunSendCases(cases);
}

// Checks how answers are unpacked: a page with its total, a record that may be absent, and answers
// whose type doesn't fit the action.
TEST(GroupwareFacade, TypedAnswers) {
  Env env;
  orvotypes::Calendar work = Cal(4, "Work");
  // The total of 42 is deliberately unlike the two entries of the page, so a total counted from
  // the list would fail the check below.
  env.store->Answer("cals_get_user_calendars",
                    PaginationResult{std::vector<orvotypes::Calendar>{work, Cal(5, "Home")}, 42});
  auto page = GetUserCalendars(env.ctx, D, "a@example.com", "", 1, 2);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->List.size(), 2u);
  EXPECT_EQ(page->List[1].Name, "Home");
  EXPECT_EQ(page->Total, 42);

  // "Calendar or nothing": nothing is an absent record, not an error.
  env.store->Answer("cals_get_user_calendar", std::any{});
  auto none = GetUserCalendar(env.ctx, D, "a@example.com", 9);
  // Two levels are tested here: the outer result must be a success, and the optional inside it
  // must be empty. An absent calendar therefore can't be mistaken for a failed call.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A later Answer for the same action takes the place of the earlier one, so the same storage now
  // returns a record.
  env.store->Answer("cals_get_user_calendar", work);
  auto one = GetUserCalendar(env.ctx, D, "a@example.com", 4);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->Name, "Work");
  env.store->Answer("books_get_user_book", std::any{});
  auto noBook = GetUserBook(env.ctx, D, "a@example.com", 9);
  ASSERT_TRUE(noBook);
  EXPECT_FALSE(noBook->has_value());

  // Answers of another type than the action states.
  struct Bad {
    const char* action;
    std::any answer;
    std::function<Error()> call;
  };
  // The mismatches sit at different depths. A bare vector lacks the PaginationResult around it; a
  // page of Book, or of Calendar where SharedCalendar is due, has the right wrapper but the wrong
  // element type. The single-record rows offer a related type, such as BookObject for
  // BookObjectWithData, which fails too because std::any_cast accepts the exact type and does no
  // conversion.
  const Bad bad[] = {
      {"cals_get_user_calendars", std::vector<orvotypes::Calendar>{},
       [&] { return GetUserCalendars(env.ctx, D, "u", "", 1, 2).error(); }},
      {"cals_get_user_calendars", PaginationResult{std::vector<orvotypes::Book>{}, 0},
       [&] { return GetUserCalendars(env.ctx, D, "u", "", 1, 2).error(); }},
      {"cals_get_shared_calendars", PaginationResult{std::vector<orvotypes::Calendar>{}, 0},
       [&] { return GetSharedCalendars(env.ctx, D, "u", {}, 0, "", 1, 2).error(); }},
      {"cals_get_user_calendar", orvotypes::Book{},
       [&] { return GetUserCalendar(env.ctx, D, "u", 1).error(); }},
      {"cals_get_attendees", std::vector<std::string>{}, [&] { return GetAttendees(env.ctx, D, "u1", "o@example.com").error(); }},
      {"books_get_book_object_data", orvotypes::BookObject{},
       [&] { return GetBookObjectData(env.ctx, D, 1, "c").error(); }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.action);
    // Replaces the answer set by an earlier row, which the two rows for "cals_get_user_calendars"
    // depend on.
    env.store->Answer(b.action, b.answer);
    auto err = b.call();
    ASSERT_TRUE(err);
    // The error comes back wrapped with the place it was traced at, so the wrapper is taken off
    // before the text is compared.
    EXPECT_EQ(commerr::UnTrace(err).Text(), kUnknownResultType);
  }
}

// Covers the two stages at which a call can fail before there is an answer: finding the plug-in
// for the domain, and running the action on it. Both errors must reach the caller with a trace.
TEST(GroupwareFacade, PluginChoiceAndStorageErrorsAreTraced) {
  Env env;
  env.AddStorage("maildirStore");  // serves no groupware action
  env.AddDomain("plain.example", "maildirStore");

  // No such domain is configured, so the call ends at the plug-in look-up and no storage is asked.
  auto unknown = AddUserBook(env.ctx, "nowhere.example", "u", "b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(commerr::UnTrace(unknown.error()).Text(), "plugin for domain not found");
  EXPECT_TRUE(commerr::IsTracedError(unknown.error()));

  // Here the look-up succeeds and the storage itself refuses the action. The original error must
  // stay recognisable through the trace, so that callers can tell a storage without groupware from
  // one that broke.
  auto maildir = GetUserCalendars(env.ctx, "plain.example", "u", "", 1, 20);
  ASSERT_FALSE(maildir);
  EXPECT_TRUE(commerr::Is(maildir.error(), orvoerrors::ErrDoActionNotFound()));
  EXPECT_TRUE(commerr::IsTracedError(maildir.error()));
}

// Only the boolean true counts as support. A storage that fails the action is passed over, unlike
// a failed plug-in look-up, which MissingPluginEndsScan covers.
TEST(CapabilityScan, DomainsThatAnswerTrue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::any>> domains;  // domain -> answer (empty: no handler)
    Strings want;
  };
  // In the mixed case d1 and d5 answer true. d2 has no handler, d3 says false and d4 returns the
  // text "true", which is not a boolean, so the result is d1, d5 in the order the domains were
  // added.
  const Case cases[] = {
      {"none configured", {}, {}},
      {"mixed answers, list order kept",
       {{"d1.example", true},
        {"d2.example", std::any{}},
        {"d3.example", false},
        {"d4.example", std::string("true")},
        {"d5.example", true}},
       {"d1.example", "d5.example"}},
      {"every domain without groupware", {{"d1.example", std::any{}}, {"d2.example", std::any{}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Removes the domain Env starts with; otherwise it would be scanned too, and the "none
    // configured" case would not be empty.
    ASSERT_TRUE(orvofuncs::DelMailStorage(env.ctx, "example.com"));
    for (const auto& [d, answer] : c.domains) {
      // One storage per domain, because the scan sends no domain name and a shared storage could
      // not give different answers.
      auto s = env.AddStorage("s-" + d);
      if (answer.has_value()) s->Answer("supports_cals_features", answer);
      env.AddDomain(d, "s-" + d);
    }
    auto got = GetDomainsSupportsCalsFeatures(env.ctx);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // Must agree with the scan: true exactly when the list has at least one domain.
    EXPECT_EQ(HaveCalsFeatures(env.ctx), !c.want.empty());
  }

  // The argument map is empty.
  Env env;
  env.store->Answer("supports_cals_features", true);
  EXPECT_TRUE(HaveCalsFeatures(env.ctx));
  // One domain gives one question. Its map is empty, so even the "domain" key that the other
  // actions carry is left out.
  ASSERT_EQ(env.Sent("supports_cals_features").size(), 1u);
  EXPECT_TRUE(env.Sent("supports_cals_features")[0].empty());
}

// The first domain would answer true, yet the scan returns the look-up error and no partial list.
// A caller therefore can't take a broken configuration for a short list of domains.
TEST(CapabilityScan, MissingPluginEndsScan) {
  Env env;
  env.store->Answer("supports_cals_features", true);
  // The domain names a storage that was not added to this Env, so looking up its plug-in fails.
  env.AddDomain("gone.example", "removedStore");
  auto got = GetDomainsSupportsCalsFeatures(env.ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(commerr::Is(got.error(), orvoerrors::ErrPluginsNoSuchPlugin()));

  // Created after the direct scan above, so the log line found below comes from HaveCalsFeatures,
  // which turns the error into false and leaves the log as its only trace.
  journal::CaptureSink sink;
  EXPECT_FALSE(HaveCalsFeatures(env.ctx));
  EXPECT_TRUE(sink.Contains("[DEBUG] plugin not found"));
}

// A scripted owner's calendars (or books): paged reads and deletes by id.
struct Owned {
  // The ids still stored, in page order. The delete handler erases from this list, so after a call
  // it shows what is left.
  std::vector<int64_t> ids;
  // 0 means that no delete fails, which works because the test's ids start at 10.
  int failDeleteOf = 0;  // the delete of this id fails
};

// Installs a paged read and a delete that work on the same Owned. Both handlers keep a reference
// to it, so it must outlive the facade calls made on the storage.
void ScriptOwned(MemStorage& s, Owned& o, const std::string& getAction, const std::string& delAction,
                 const std::string& idKey, bool books) {
  s.On(getAction, [&o, books](const Context&, const DoArgs& a) -> Result<std::any> {
    auto p = *testing::memstorage::Arg<orvotypes::Pagination>(a, "pagination");
    std::vector<int64_t> page = o.ids;
    // A page number of 0 or less skips the cut and returns the whole list.
    if (p.PageNum > 0) {
      // Both bounds are clamped to the list, so a short last page or one past the end is valid.
      // With 25 ids, page 2 of 20 gives from = 20 and to = min(25, 40) = 25, that is the ids 210
      // to 250; page 3 would be empty.
      size_t from = std::min(page.size(), size_t((p.PageNum - 1) * p.PageSize));
      size_t to = std::min(page.size(), from + size_t(p.PageSize));
      page = {page.begin() + from, page.begin() + to};
    }
    // The total counts every stored id, not just those on the page. Res is filled below, since its
    // vector type depends on books.
    PaginationResult pr{{}, int64_t(o.ids.size())};
    if (books) {
      std::vector<orvotypes::Book> l;
      for (auto id : page) l.push_back(Bk(id));
      pr.Res = l;
    } else {
      std::vector<orvotypes::Calendar> l;
      for (auto id : page) l.push_back(Cal(id));
      pr.Res = l;
    }
    return pr;
  });
  // idKey is copied into the handler while o is referenced: the caller passes a literal, so the
  // string behind idKey is a temporary that is gone by the time the handler runs.
  s.On(delAction, [&o, idKey](const Context&, const DoArgs& a) -> Result<std::any> {
    auto id = *testing::memstorage::Arg<int64_t>(a, idKey);
    // Tested before the erase, so an id whose delete fails stays in the list.
    if (id == o.failDeleteOf) return std::unexpected(commerr::New("delete failed"));
    // Erasing moves later ids forward, so reading page 1 again after a delete would return ids
    // that were not on the original page.
    std::erase(o.ids, id);
    return std::any{};
  });
}

// Id 0 deletes a whole page and another id deletes just that entry. The checks look at what
// remains and at the calls sent, to show that the page is read once and that the first error stops
// the run.
TEST(BulkDelete, UserCalendarsAndBooksByPage) {
  struct Case {
    const char* name;
    int64_t id;
    int64_t pageNum, pageSize;
    int failDeleteOf;
    std::vector<int64_t> left;
    bool ok;
  };
  // The ids are 10, 20 up to 250, so they can't be confused with positions or page numbers.
  std::vector<int64_t> all;
  for (int64_t i = 1; i <= 25; i++) all.push_back(i * 10);
  // With 25 ids, page 1 of 20 removes 10 to 200 and leaves five; page 2 removes those five and
  // leaves the first twenty. In the failing case the page is 10 to 50 and the delete of 30 fails,
  // so the list then starts 30, 40, 50, 60.
  const Case cases[] = {
      {"first page of 20", 0, 1, 20, 0, {210, 220, 230, 240, 250}, true},
      {"second page", 0, 2, 20, 0, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180,
                                    190, 200}, true},
      {"page 0 means all", 0, 0, 20, 0, {}, true},
      {"one id, no page read", 70, 1, 20, 0, {}, true},
      {"stops at the first failing delete", 0, 1, 5, 30, {30, 40, 50, 60}, false},
  };
  for (bool books : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (books ? " (books)" : " (calendars)"));
      Env env;
      // Takes a fresh copy of the ids for each case, so deletes in one case don't affect the next.
      Owned o{all, c.failDeleteOf};
      const std::string get = books ? "books_get_user_books" : "cals_get_user_calendars";
      const std::string del = books ? "books_delete_book" : "cals_delete_calendar";
      ScriptOwned(*env.store, o, get, del, books ? "book_id" : "cal_id", books);
      auto r = books ? DeleteUserBook(env.ctx, D, "a@example.com", c.id, "", c.pageNum, c.pageSize)
                     : DeleteUserCalendar(env.ctx, D, "a@example.com", c.id, "", c.pageNum, c.pageSize);
      EXPECT_EQ(bool(r), c.ok);
      // With an id the paging arguments must have no effect: no page is read, and only that id,
      // here 70, disappears from the full list.
      if (c.id != 0) {
        EXPECT_TRUE(env.Sent(get).empty());
        std::vector<int64_t> want = all;
        std::erase(want, c.id);
        EXPECT_EQ(o.ids, want);
        continue;
      }
      auto sent = env.Sent(get);
      // Exactly one read, because the page has to be fixed before the deletes begin to shift the
      // list.
      ASSERT_EQ(sent.size(), 1u);
      ExpectArgs(sent[0], {{"domain", D}, {"user", std::string("a@example.com")},
                           {"pagination", Pg("", c.pageNum, c.pageSize)}});
      const std::vector<int64_t>& left = o.ids;
      // After the failure 23 ids remain, so only the first four are compared; they show both the
      // deleted front and the untouched rest of the page.
      if (!c.ok) {
        // 10 and 20 deleted, 30 failed, 40 and 50 never tried.
        EXPECT_EQ(std::vector<int64_t>(left.begin(), left.begin() + 4), c.left);
        // The count includes the failed delete: 10, 20 and 30 were sent.
        EXPECT_EQ(env.Sent(del).size(), 3u);
      } else {
        EXPECT_EQ(left, c.left);
      }
    }
  }
}

// The same rule for grants, with an empty grantee standing for the whole page. The scripted
// storage doesn't remove anything here, so the test judges by the delete calls it received.
TEST(BulkDelete, GrantsByPage) {
  using Grants = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string grantee;
    Grants stored;
    bool readFails;
    // The grantees expected in the delete calls, in the order they are sent.
    Grants deleted;
    bool ok;
  };
  const Case cases[] = {
      {"one grantee, no page read", "b@example.com", {"x", "y"}, false, {"b@example.com"}, true},
      {"empty grantee, no grants", "", {}, false, {}, true},
      {"empty grantee deletes the page", "", {"g1", "g2", "g3"}, false, {"g1", "g2", "g3"}, true},
      {"page read fails: nothing deleted", "", {"g1"}, true, {}, false},
  };
  for (bool books : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (books ? " (books)" : " (calendars)"));
      Env env;
      const std::string get = books ? "books_get_book_access" : "cals_get_calendar_access";
      const std::string del = books ? "books_delete_book_access" : "cals_delete_calendar_access";
      const std::string idKey = books ? "book_id" : "cal_id";
      if (c.readFails) {
        env.store->FailAction(get, commerr::New("read failed"));
      } else if (books) {
        std::vector<orvotypes::BookAccess> l;
        for (const auto& g : c.stored) l.push_back(Grant<orvotypes::BookAccess>(g));
        env.store->Answer(get, PaginationResult{l, int64_t(l.size())});
      } else {
        std::vector<orvotypes::CalendarAccess> l;
        for (const auto& g : c.stored) l.push_back(Grant<orvotypes::CalendarAccess>(g));
        env.store->Answer(get, PaginationResult{l, int64_t(l.size())});
      }
      // An empty answer is enough, since the facade ignores the value a delete returns.
      env.store->Answer(del, std::any{});
      auto r = books ? DeleteBookAccess(env.ctx, D, 4, c.grantee, true, "g", 1, 10)
                     : DeleteCalendarAccess(env.ctx, D, 4, c.grantee, true, "g", 1, 10);
      EXPECT_EQ(bool(r), c.ok);
      // The page is read once for an empty grantee and not at all for a named one.
      EXPECT_EQ(env.Sent(get).size(), c.grantee.empty() ? 1u : 0u);
      if (c.grantee.empty())
        ExpectArgs(env.Sent(get)[0],
                   {{"domain", D}, {idKey, int64_t{4}}, {"is_group", true}, {"pagination", Pg("g", 1, 10)}});
      auto sent = env.Sent(del);
      // Stops the test on a mismatch, which keeps the index into c.deleted below within range.
      ASSERT_EQ(sent.size(), c.deleted.size());
      for (size_t i = 0; i < sent.size(); i++)
        ExpectArgs(sent[i], {{"domain", D}, {idKey, int64_t{4}}, {"access_to", c.deleted[i]}, {"is_group", true}});
    }
  }
}

// The facade sorts the page it receives, and the storage's order must not show through. Calendars
// and books get the same entries and must come out in the same order.
TEST(SharedLists, OwnEntriesFirstThenIdDescending) {
  const std::string me = "a@example.com";
  struct Entry {
    int64_t id;
    std::string owner;
  };
  struct Case {
    const char* name;
    std::vector<Entry> answer;
    std::vector<int64_t> want;
  };
  // In the first case the user's own 7 and 3 come first, then 9 and 5; sorting by id alone would
  // give 9, 7, 5, 3. In the second, ignoring letter case would make both entries his own and give
  // 2, 1 instead of 1, 2.
  const Case cases[] = {
      {"own 3 and 7, shared 5 and 9",
       {{5, "b@example.com"}, {3, me}, {9, "c@example.com"}, {7, me}},
       {7, 3, 9, 5}},
      // The owner must match byte for byte.
      {"owner in another letter case is not the user", {{2, "A@example.com"}, {1, me}}, {1, 2}},
      {"empty page", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    std::vector<orvotypes::SharedCalendar> cals;
    std::vector<orvotypes::SharedBook> books;
    for (const auto& e : c.answer) {
      orvotypes::SharedCalendar sc;
      sc.Id = e.id;
      sc.Owner = e.owner;
      cals.push_back(sc);
      orvotypes::SharedBook sb;
      sb.Id = e.id;
      sb.Owner = e.owner;
      books.push_back(sb);
    }
    // The totals differ from the list sizes and from each other, so a total recounted after
    // sorting would fail the checks at the end, as would one taken from the other action.
    env.store->Answer("cals_get_shared_calendars", PaginationResult{cals, 99});
    env.store->Answer("books_get_shared_books", PaginationResult{books, 98});
    auto gotCals = GetSharedCalendars(env.ctx, D, me, {"g"}, 0, "", 1, 20);
    auto gotBooks = GetSharedBooks(env.ctx, D, me, {"g"}, 0, "", 1, 20);
    ASSERT_TRUE(gotCals && gotBooks);
    std::vector<int64_t> calIds, bookIds;
    for (const auto& e : gotCals->List) calIds.push_back(e.Id);
    for (const auto& e : gotBooks->List) bookIds.push_back(e.Id);
    EXPECT_EQ(calIds, c.want);
    EXPECT_EQ(bookIds, c.want);
    EXPECT_EQ(gotCals->Total, 99);
    EXPECT_EQ(gotBooks->Total, 98);
  }
}

}  // namespace
}  // namespace orvo::plugins::actions::mailstorage
