/*
 * Checks the storage facade against an in-memory storage whose answers each test scripts by action
 * name. The tests follow a call in both directions: which action and arguments reach the storage,
 * and what the caller gets for good, mistyped, failing or absent answers. Table-driven cases build
 * a fresh Env each time, so recorded calls and scripted answers do not leak from one case to the
 * next. The rule tests go further and keep a small stored list behind the scripted actions, so
 * that a save can be seen by the next read.
 */
#include "plugins/actions/mailstorage/resources.h"

#include <memory>
#include <string>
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
using orvotypes::RuleStruct;
using Strings = std::vector<std::string>;
using Ids = std::vector<int64_t>;
using Rules = std::vector<RuleStruct>;
using Rows = std::vector<std::vector<std::string>>;

// The domain that the Env storage serves; "nowhere.example" stands for one without any storage.
const std::string D = "example.com";

// Builds the value expected under "pagination", with its parameters in the same order as the
// facade functions take them.
orvotypes::Pagination Pg(std::string search, int64_t num, int64_t size) {
  orvotypes::Pagination p;
  p.Search = std::move(search);
  p.PageNum = num;
  p.PageSize = size;
  return p;
}

orvotypes::Booking Bkg(int64_t id, std::string creator = "") {
  orvotypes::Booking b;
  b.Id = id;
  b.Creator = std::move(creator);
  return b;
}

orvotypes::Resource Res(int64_t id, std::string name = "") {
  orvotypes::Resource r;
  r.Id = id;
  r.Name = std::move(name);
  return r;
}

orvotypes::SharedFolderMeta Folder(std::string cname) {
  orvotypes::SharedFolderMeta f;
  // Has to come before the move, which leaves cname unspecified. The suffix makes Name differ from
  // CName, so a test can tell which of the two was used.
  f.Name = cname + "-utf7";
  f.CName = std::move(cname);
  return f;
}

// Condition is a shared pointer, so plain copies of a rule share one condition; ScriptRules copies
// deeper for that reason.
RuleStruct Rule(std::string name, Rows conds = {}) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Condition = std::make_shared<orvotypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = std::move(conds);
  return r;
}

// Reduces a list to its names, enough to check order and membership without comparing conditions.
Strings Names(const Rules& rules) {
  Strings out;
  for (const auto& r : rules) out.push_back(r.Name);
  return out;
}

// Each row gives the action name, the call to make, the arguments the storage should receive and,
// where the call needs one, the answer to script.
TEST(ResourcesFacade, SendsEachActionWithItsArguments) {
  orvotypes::Resource room = Res(3, "Room");
  orvotypes::Booking booking = Bkg(0, "a@example.com");
  const Ids resIds = {3, 4};
  const Strings groups = {"g1"};
  // creator and from are named objects, not literals, because the expected arguments hold their
  // addresses and the facade has to pass on those same addresses.
  const std::string creator = "a@example.com";
  const orvotypes::TimePoint from = At(1000);
  const orvotypes::Booking stored = Bkg(11);
  // Even an empty page must hold a vector of the right row type, since the facade checks the type
  // and not just the count.
  const PaginationResult noBookings{std::vector<orvotypes::Booking>{}, 0};
  const PaginationResult noFolders{std::vector<orvotypes::SharedFolderMeta>{}, 0};
  const Rules rules = {Rule("r1")};

  std::vector<SendCase> cases = {
      {"res_get_resources", [&](auto& ctx) { return bool(GetResources(ctx, D, "ro", 1, 10)); },
       {{"domain", D}, {"pagination", Pg("ro", 1, 10)}},
       PaginationResult{std::vector<orvotypes::Resource>{}, 0}},
      {"res_get_resource", [&](auto& ctx) { return bool(GetResource(ctx, D, 3)); },
       {{"domain", D}, {"id", int64_t{3}}}},
      {"res_add_resource", [&](auto& ctx) { return bool(AddResource(ctx, D, room)); },
       {{"domain", D}, {"res", &std::as_const(room)}}},
      {"res_update_resource", [&](auto& ctx) { return bool(UpdateResource(ctx, D, room)); },
       {{"domain", D}, {"res", &std::as_const(room)}}},
      {"res_delete_resource", [&](auto& ctx) { return bool(DeleteResource(ctx, D, 3, "", 1, 10)); },
       {{"domain", D}, {"id", int64_t{3}}}},
      {"res_get_avaliable_resources", [&](auto& ctx) { return bool(GetAvaliableResources(ctx, D, groups)); },
       {{"domain", D}, {"groups", groups}}, std::vector<orvotypes::Resource>{}},
      // The booking travels as the caller's record, which the storage may write.
      {"res_add_update_booking", [&](auto& ctx) { return bool(AddUpdateBooking(ctx, D, booking, resIds)); },
       {{"domain", D}, {"booking", &booking}, {"res_ids", resIds}}, stored},
      {"res_get_bookings", [&](auto& ctx) { return bool(GetBookings(ctx, D, creator, from, "x", 2, 5)); },
       {{"domain", D}, {"creator", &creator}, {"from", &from}, {"pagination", Pg("x", 2, 5)}}, noBookings},
      {"res_get_booking", [&](auto& ctx) { return bool(GetBooking(ctx, D, 11)); },
       {{"domain", D}, {"id", int64_t{11}}}, stored},
      {"res_delete_booking",
       [&](auto& ctx) { return bool(DeleteBooking(ctx, D, "a@example.com", 11, from, "", 1, 10)); },
       {{"domain", D}, {"id", int64_t{11}}}},
      // The conflict check never searches.
      {"res_get_bookings_by_resources",
       [&](auto& ctx) { return bool(GetBookingsByResources(ctx, D, At(5000), resIds, 11, 1, 50)); },
       {{"domain", D},
        {"date", At(5000)},
        {"res_ids", resIds},
        {"exclude_id", int64_t{11}},
        {"pagination", Pg("", 1, 50)}},
       noBookings},
      {"get_shared_folders_names_and_owners",
       [&](auto& ctx) { return bool(GetSharedFolderNamesAndOwners(ctx, D, "a@example.com", true, "s", 1, 5)); },
       {{"mail_domain", D},
        {"creator", std::string("a@example.com")},
        {"user", true},
        {"pagination", Pg("s", 1, 5)}},
       noFolders},
      {"get_shared_folder",
       [&](auto& ctx) { return bool(GetSharedFolder(ctx, D, "a@example.com", "Team", true, false, "", 1, 5)); },
       {{"mail_domain", D},
        {"creator", std::string("a@example.com")},
        {"name", std::string("Team")},
        {"user", true},
        {"groups", false},
        {"pagination", Pg("", 1, 5)}},
       PaginationResult{Folder("Team"), 2}},
      {"create_shared_folder", [&](auto& ctx) { return bool(CreateSharedFolder(ctx, D, "a@example.com", "Team")); },
       {{"mail_domain", D}, {"creator", std::string("a@example.com")}, {"name", std::string("Team")}}},
      {"delete_shared_folder", [&](auto& ctx) { return bool(DeleteSharedFolder(ctx, D, "Team")); },
       {{"mail_domain", D}, {"name", std::string("Team")}}},
      {"shared_folder_exists", [&](auto& ctx) { return SharedFolderExists(ctx, D, "Team"); },
       {{"mail_domain", D}, {"path", std::string("Team")}}, true},
      {"is_shared_folder_owner", [&](auto& ctx) { return IsSharedFolderOwner(ctx, D, "Team", "a@example.com"); },
       {{"mail_domain", D}, {"path", std::string("Team")}, {"creator", std::string("a@example.com")}}, true},
      {"shared_folder_add_access",
       [&](auto& ctx) {
         // The function returns nothing, so the lambda supplies the true; what this row really
         // checks is the arguments. The empty group must still be sent.
         AddSharedFolderAccess(ctx, D, "Team", "a@example.com", "b@example.com", "");
         return true;
       },
       {{"mail_domain", D},
        {"name", std::string("Team")},
        {"creator", std::string("a@example.com")},
        {"email", std::string("b@example.com")},
        {"group", std::string("")}}},
      {"shared_folder_del_access",
       [&](auto& ctx) {
         // The reverse of the grant above: here the address is empty and the group is filled, and
         // both keys are still expected.
         DeleteSharedFolderAccess(ctx, D, "Team", "", "staff");
         return true;
       },
       {{"mail_domain", D}, {"name", std::string("Team")}, {"email", std::string("")}, {"group", std::string("staff")}}},
      {"get_parsed_global_rules", [&](auto& ctx) { return bool(GetParsedGlobalRules(ctx, D)); },
       {{"mail_domain", D}}, Rules{}},
      {"get_parsed_outgoing_global_rules", [&](auto& ctx) { return bool(GetParsedOutgoingGlobalRules(ctx, D)); },
       {{"mail_domain", D}}, Rules{}},
      {"get_deleted_msg_count", [&](auto& ctx) { return GetDelMsgCount(ctx, "bob", D, "Trash").value_or(0) == 7; },
       {{"local_part", std::string("bob")}, {"mail_domain", D}, {"path", std::string("Trash")}}, uint64_t{7}},
  };
  RunSendCases(cases);

  // Rule lists are passed by value in stored order.
  for (bool outgoing : {false, true}) {
    // A new Env for each pass, so the single recorded save below belongs to this list kind.
    Env env;
    const std::string action = outgoing ? "save_outgoing_global_rules" : "save_global_rules";
    // An empty answer is enough for a call that reports only success or failure.
    env.store->Answer(action, std::any{});
    ASSERT_TRUE(outgoing ? SaveOutgoingGlobalRules(env.ctx, D, {Rule("a"), Rule("b")})
                         : SaveGlobalRules(env.ctx, D, {Rule("a"), Rule("b")}));
    auto sent = env.Sent(action);
    ASSERT_EQ(sent.size(), 1u);
    // The domain and the rules, and no third argument.
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_EQ(*testing::memstorage::Arg<std::string>(sent[0], "mail_domain"), D);
    auto saved = testing::memstorage::Arg<Rules>(sent[0], "rules");
    ASSERT_TRUE(saved);
    // Two rules in a known order show that the list is neither sorted nor cut on the way.
    EXPECT_EQ(Names(*saved), (Strings{"a", "b"}));
  }
}

TEST(ResourcesFacade, TypedAnswersAndFailures) {
  Env env;
  // The storage writes the new id into the caller's record.
  env.store->On("res_add_update_booking", [](const Context&, const DoArgs& a) -> Result<std::any> {
    // The outer star unwraps what Arg returns, which leaves the Booking pointer that travelled as
    // the argument.
    auto* b = *testing::memstorage::Arg<orvotypes::Booking*>(a, "booking");
    // Written before the copy is taken, so the caller's record and the returned booking both carry
    // 77.
    b->Id = 77;
    auto stored = *b;
    // Set on the copy only: the links reach the caller through the answer, not through its own
    // record.
    stored.ResourcesIds = *testing::memstorage::Arg<Ids>(a, "res_ids");
    return stored;
  });
  orvotypes::Booking nb = Bkg(0, "a@example.com");
  auto got = AddUpdateBooking(env.ctx, D, nb, {5});
  ASSERT_TRUE(got) << got.error().Text();
  // nb is not assigned from the answer, so 77 can only have arrived through the pointer.
  EXPECT_EQ(nb.Id, 77);
  EXPECT_EQ(got->Id, 77);
  EXPECT_EQ(got->ResourcesIds, Ids{5});

  // An empty answer must read as "no such resource": the Result holds a value and the optional
  // inside it is empty.
  env.store->Answer("res_get_resource", std::any{});
  auto none = GetResource(env.ctx, D, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // call returns just the error, which lets one table cover functions with different result types.
  struct Bad {
    const char* action;
    std::any answer;
    std::function<Error()> call;
  };
  // Each answer is a near miss: the right wrapper around the wrong rows, rows without the wrapper,
  // a list where one folder is due, a signed count, and rules held by pointer.
  const Bad bad[] = {
      {"res_get_resources", PaginationResult{std::vector<orvotypes::Booking>{}, 0},
       [&] { return GetResources(env.ctx, D, "", 1, 2).error(); }},
      {"res_get_bookings", std::vector<orvotypes::Booking>{},
       [&] { return GetBookings(env.ctx, D, "u", At(0), "", 1, 2).error(); }},
      {"get_shared_folder", PaginationResult{std::vector<orvotypes::SharedFolderMeta>{}, 0},
       [&] { return GetSharedFolder(env.ctx, D, "u", "n", false, false, "", 1, 2).error(); }},
      {"get_deleted_msg_count", int64_t{3}, [&] { return GetDelMsgCount(env.ctx, "u", D, "INBOX").error(); }},
      {"get_parsed_outgoing_global_rules", std::vector<std::shared_ptr<RuleStruct>>{},
       [&] { return GetParsedOutgoingGlobalRules(env.ctx, D).error(); }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.action);
    env.store->Answer(b.action, b.answer);
    auto err = b.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(commerr::UnTrace(err).Text(), kUnknownResultType);
  }

  // With no storage for the domain, the look-up error itself must reach the caller.
  auto unknown = GetBookings(env.ctx, "nowhere.example", "u", At(0), "", 1, 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(commerr::UnTrace(unknown.error()).Text(), "plugin for domain not found");
  auto count = GetDelMsgCount(env.ctx, "u", "nowhere.example", "INBOX");
  ASSERT_FALSE(count);
  // The pattern for callers that show a number: a failure reads as 0.
  EXPECT_EQ(count.value_or(0), 0u);
}

// Runs the same four cases through DeleteBooking and DeleteResource, which must agree on when to
// read a page, in what order to delete and when to stop.
TEST(BulkDeleteResources, ResourcesAndBookingsOfThePage) {
  struct Case {
    const char* name;
    int64_t id;
    Ids page;  // what the read answers
    // The id whose delete fails; 0 matches no row in the table and so means that none does.
    int64_t failOf;
    Ids deleted;  // the delete calls, in order
    bool ok;
  };
  const Case cases[] = {
      {"one id, no page read", 9, {1, 2}, 0, {9}, true},
      {"whole page in order", 0, {4, 2, 8}, 0, {4, 2, 8}, true},
      {"empty page", 0, {}, 0, {}, true},
      {"stops at the first failing delete", 0, {4, 2, 8}, 2, {4, 2}, false},
  };
  for (bool bookings : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bookings ? " (bookings)" : " (resources)"));
      Env env;
      const std::string get = bookings ? "res_get_bookings" : "res_get_resources";
      const std::string del = bookings ? "res_delete_booking" : "res_delete_resource";
      if (bookings) {
        std::vector<orvotypes::Booking> l;
        for (auto id : c.page) l.push_back(Bkg(id, "a@example.com"));
        // The total of 100 is far above the rows given, so a delete that followed Total instead of
        // the list would show up.
        env.store->Answer(get, PaginationResult{l, 100});
      } else {
        std::vector<orvotypes::Resource> l;
        for (auto id : c.page) l.push_back(Res(id));
        env.store->Answer(get, PaginationResult{l, 100});
      }
      int64_t failOf = c.failOf;
      // Fails for one chosen id only, so the deletes before it succeed and any call after it would
      // be recorded.
      env.store->On(del, [failOf](const Context&, const DoArgs& a) -> Result<std::any> {
        if (*testing::memstorage::Arg<int64_t>(a, "id") == failOf) return std::unexpected(commerr::New("no"));
        return std::any{};
      });
      const orvotypes::TimePoint from = At(3600);
      // Page 2 of size 3 with search "q" gives every paging field its own value, so a swap of two
      // would be noticed below.
      auto r = bookings ? DeleteBooking(env.ctx, D, "a@example.com", c.id, from, "q", 2, 3)
                        : DeleteResource(env.ctx, D, c.id, "q", 2, 3);
      EXPECT_EQ(bool(r), c.ok);
      auto reads = env.store->DoCalls(get);
      // Exactly one read for id 0, and none when a single id is given.
      ASSERT_EQ(reads.size(), c.id == 0 ? 1u : 0u);
      // (The creator and from of the booking read: BookingPageReadSeesCreatorAndFrom.)
      if (c.id == 0) {
        EXPECT_TRUE(AnyEqual(reads[0].args.at("pagination"), Pg("q", 2, 3)));
      }
      Ids deleted;
      for (const auto& s : env.Sent(del)) {
        // The expected id is taken from the call itself, so this line checks the domain, the id's
        // type and that nothing else is sent; the ids are checked after the loop.
        ExpectArgs(s, {{"domain", D}, {"id", *testing::memstorage::Arg<int64_t>(s, "id")}});
        deleted.push_back(*testing::memstorage::Arg<int64_t>(s, "id"));
      }
      // A failing delete was still sent, so it counts: with 2 failing in 4, 2, 8 the list is 4, 2,
      // and 8 is absent.
      EXPECT_EQ(deleted, c.deleted);
    }
  }
}

TEST(BulkDeleteResources, BookingPageReadSeesCreatorAndFrom) {
  Env env;
  const orvotypes::TimePoint from = At(86400);
  // The arguments are examined inside the handler because DeleteBooking takes from by value and
  // passes the address of its own copy, which is gone once it returns. Recorded calls could not be
  // read through those pointers afterwards.
  env.store->On("res_get_bookings", [&](const Context&, const DoArgs& a) -> Result<std::any> {
    // Pointers are valid during the call only.
    EXPECT_EQ(**testing::memstorage::Arg<const std::string*>(a, "creator"), "a@example.com");
    EXPECT_EQ(**testing::memstorage::Arg<const orvotypes::TimePoint*>(a, "from"), from);
    return PaginationResult{std::vector<orvotypes::Booking>{Bkg(5)}, 1};
  });
  env.store->Answer("res_delete_booking", std::any{});
  ASSERT_TRUE(DeleteBooking(env.ctx, D, "a@example.com", 0, from, "", 1, 20));
  // The one row of the page leads to one delete, which shows that the scripted page was used.
  EXPECT_EQ(env.Sent("res_delete_booking").size(), 1u);
}

// Checks the root name of one domain and the scan over all local domains side by side, since both
// depend on the answer to "have_shared_folders".
TEST(SharedFolders, ScanAndRoot) {
  struct Case {
    const char* name;
    std::any have;  // answer to have_shared_folders; empty: action not found
    bool rootFails;
    std::string want;
    // Whether the root may be asked for at all: only after a true answer to the first question.
    bool rootAsked;
  };
  const Case cases[] = {
      {"storage with shared folders", true, false, "Shared Folders", true},
      {"maildir storage", std::any{}, false, "", false},
      {"answers false", false, false, "", false},
      {"answer not a boolean", std::string("yes"), false, "", false},
      {"root read fails", true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // When have is empty nothing is scripted, and the storage then fails the action as unknown.
    if (c.have.has_value()) env.store->Answer("have_shared_folders", c.have);
    if (c.rootFails)
      env.store->FailAction("get_shared_folder_root", commerr::New("db down"));
    else
      env.store->Answer("get_shared_folder_root", std::string("Shared Folders"));
    journal::CaptureSink sink;
    EXPECT_EQ(GetSharedFolderRoot(env.ctx, D), c.want);
    auto asked = env.Sent("get_shared_folder_root");
    EXPECT_EQ(asked.size(), c.rootAsked ? 1u : 0u);
    if (c.rootAsked) ExpectArgs(asked[0], {{"mail_domain", D}});
    // Counted here, before HaveSharedFolders and the scan below ask the same question again.
    ASSERT_EQ(env.Sent("have_shared_folders").size(), 1u);
    EXPECT_TRUE(env.Sent("have_shared_folders")[0].empty());
    if (c.rootFails) {
      EXPECT_TRUE(sink.Contains("[DEBUG] db down"));
    }

    // Only a real boolean true counts. The type is compared first because any_cast would throw on
    // the string answer or the empty one.
    bool have = c.have.type() == typeid(bool) && std::any_cast<bool>(c.have);
    EXPECT_EQ(HaveSharedFolders(env.ctx), have);
    auto domains = GetDomainsHaveSharedFolders(env.ctx);
    ASSERT_TRUE(domains);
    // A storage that lacks the action or answers with another type is left out of the list and
    // does not end the scan.
    EXPECT_EQ(*domains, have ? Strings{D} : Strings{});
  }

  Env env;
  journal::CaptureSink sink;
  EXPECT_EQ(GetSharedFolderRoot(env.ctx, "nowhere.example"), "");
  EXPECT_TRUE(sink.Contains("[DEBUG] plugin for domain not found"));
  // The domain is listed but names a storage that is not registered, so its look-up fails and the
  // whole scan with it.
  env.AddDomain("gone.example", "removedStore");
  EXPECT_FALSE(GetDomainsHaveSharedFolders(env.ctx));
  // Cleared so that the last check sees only what HaveSharedFolders logs.
  sink.Clear();
  EXPECT_FALSE(HaveSharedFolders(env.ctx));
  EXPECT_TRUE(sink.Contains("[DEBUG] plugin not found"));
}

TEST(SharedFolders, ListOrderedByDecodedName) {
  Env env;
  // Given out of order on purpose, with mixed case and a name that starts with a multi-byte
  // character.
  std::vector<orvotypes::SharedFolderMeta> answer = {Folder("beta"), Folder("Zeta"), Folder("alpha"),
                                                     Folder("\xc3\xa9t\xc3\xa9"), Folder("Alpha")};
  env.store->Answer("get_shared_folders_names_and_owners", PaginationResult{answer, 12});
  auto got = GetSharedFolderNamesAndOwners(env.ctx, D, "a@example.com", false, "", 1, 5);
  ASSERT_TRUE(got);
  Strings names;
  for (const auto& f : got->List) names.push_back(f.CName);
  // Byte order: capitals first, multi-byte UTF-8 last.
  EXPECT_EQ(names, (Strings{"Alpha", "Zeta", "alpha", "beta", "\xc3\xa9t\xc3\xa9"}));
  // 12 comes from the answer, not from counting the five rows.
  EXPECT_EQ(got->Total, 12);
  // The record moves as a whole: the encoded name stays with the CName it was sorted by.
  EXPECT_EQ(got->List[0].Name, "Alpha-utf7");

  // An answer of another type is an empty page, not an error.
  for (const std::any& bad : {std::any(answer), std::any(PaginationResult{std::vector<orvotypes::Resource>{}, 3})}) {
    // Tried with a bare list lacking the wrapper and with a wrapper around rows of another type.
    env.store->Answer("get_shared_folders_names_and_owners", bad);
    auto empty = GetSharedFolderNamesAndOwners(env.ctx, D, "a@example.com", false, "", 1, 5);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->List.empty());
    // The second wrong answer carries a total of 3, yet 0 is expected: the total is dropped
    // together with the rows.
    EXPECT_EQ(empty->Total, 0);
  }
  env.store->FailAction("get_shared_folders_names_and_owners", commerr::New("db down"));
  // A failed action, unlike a mistyped answer, remains an error.
  EXPECT_FALSE(GetSharedFolderNamesAndOwners(env.ctx, D, "a@example.com", false, "", 1, 5));
}

// Both questions must come down to a plain bool and both grant changes must return normally,
// whatever the storage does.
TEST(SharedFolders, BooleanQueriesAndAccessNeverFail) {
  struct Case {
    const char* name;
    std::string domain;
    std::any answer;  // empty: action not found
    // Wins over answer: the "action fails" row also holds true, which must not come through.
    bool failed;
    bool want;
  };
  const Case cases[] = {
      {"true", D, true, false, true},
      {"false", D, false, false, false},
      {"domain without any storage", "nowhere.example", true, false, false},
      {"answer not a boolean", D, int64_t{1}, false, false},
      {"action fails", D, true, true, false},
      {"action not served", D, std::any{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Both questions get the same script because they share one path in the facade and should give
    // the same result.
    for (const char* a : {"shared_folder_exists", "is_shared_folder_owner"}) {
      if (c.failed)
        env.store->FailAction(a, commerr::New("db down"));
      else if (c.answer.has_value())
        env.store->Answer(a, c.answer);
    }
    journal::CaptureSink sink;
    EXPECT_EQ(SharedFolderExists(env.ctx, c.domain, "Team"), c.want);
    EXPECT_EQ(IsSharedFolderOwner(env.ctx, c.domain, "Team", "a@example.com"), c.want);
    // The log is checked only for the missing plug-in; the other failures give false without a
    // check of the log.
    if (c.domain != D) {
      EXPECT_TRUE(sink.Contains("[DEBUG] plugin for domain not found"));
    }
  }

  // Grant changes report nothing; failures only reach the debug log.
  Env env;
  // Only the grant action is scripted. The first delete therefore fails as an unknown action and
  // the second at the look-up, so the three calls leave three different messages.
  env.store->FailAction("shared_folder_add_access", commerr::New("add failed"));
  journal::CaptureSink sink;
  AddSharedFolderAccess(env.ctx, D, "Team", "a@example.com", "", "");
  DeleteSharedFolderAccess(env.ctx, D, "Team", "b@example.com", "");
  DeleteSharedFolderAccess(env.ctx, "nowhere.example", "Team", "b@example.com", "");
  EXPECT_TRUE(sink.Contains("[DEBUG] add failed"));
  EXPECT_TRUE(sink.Contains("[DEBUG] action not found"));
  EXPECT_TRUE(sink.Contains("[DEBUG] plugin for domain not found"));
}

// A domain's stored rule lists, answered fresh on every read.
struct RuleStore {
  // The scripted handlers refer to this object, so it must live as long as calls to the storage
  // are made.
  Rules incoming, outgoing;
  // Counts successful saves only, which lets tests show that no needless write took place.
  int incomingSaves = 0, outgoingSaves = 0;
  bool failSave = false;
};

// Connects the four rule actions to st, so that a save changes what the next read returns.
void ScriptRules(MemStorage& s, RuleStore& st) {
  // Copies the conditions too. With shared conditions, an upgrade of the list just read would also
  // change the stored rules, and the tests would see an upgrade that was never saved.
  auto copy = [](const Rules& rules) {
    Rules out;
    for (const auto& r : rules) {
      auto c = r;
      // A rule without a condition stays without one.
      if (r.Condition) c.Condition = std::make_shared<orvotypes::RuleConditionStruct>(*r.Condition);
      out.push_back(c);
    }
    return out;
  };
  // The member pointer chooses the incoming or outgoing list. copy is captured by value because
  // the handlers run after ScriptRules has returned, while st is captured by reference so that
  // changes are seen.
  auto read = [&st, copy](Rules RuleStore::*list) {
    return [&st, copy, list](const Context&, const DoArgs&) -> Result<std::any> { return copy(st.*list); };
  };
  auto save = [&st, copy](Rules RuleStore::*list, int RuleStore::*count) {
    return [&st, copy, list, count](const Context&, const DoArgs& a) -> Result<std::any> {
      // Tested before anything is written, so a failed save leaves both the list and the counter
      // as they were.
      if (st.failSave) return std::unexpected(commerr::New("save failed"));
      st.*list = copy(*testing::memstorage::Arg<Rules>(a, "rules"));
      ++(st.*count);
      return std::any{};
    };
  };
  s.On("get_parsed_global_rules", read(&RuleStore::incoming));
  s.On("get_parsed_outgoing_global_rules", read(&RuleStore::outgoing));
  s.On("save_global_rules", save(&RuleStore::incoming, &RuleStore::incomingSaves));
  s.On("save_outgoing_global_rules", save(&RuleStore::outgoing, &RuleStore::outgoingSaves));
}

TEST(GlobalRules, IncomingUpgradedOnFirstRead) {
  Env env;
  RuleStore st;
  // The first rule has the older row of four fields, led by "header"; the second already has
  // three, so only the first needs a change.
  st.incoming = {Rule("old", {{"header", "From", "=", "x@example.com"}}), Rule("new", {{"to", "=", "y"}})};
  ScriptRules(*env.store, st);

  auto first = GetParsedGlobalRules(env.ctx, D);
  ASSERT_TRUE(first) << first.error().Text();
  // The older row loses its "header" field and "From" becomes "from"; operator and value stay.
  EXPECT_EQ((*first)[0].Condition->Conditions, (Rows{{"from", "=", "x@example.com"}}));
  EXPECT_EQ(st.incomingSaves, 1);
  // The stored list shows the new form as well, which needs the save, since reads hand out deep
  // copies.
  EXPECT_EQ(st.incoming[0].Condition->Conditions, (Rows{{"from", "=", "x@example.com"}}));
  EXPECT_EQ(Names(st.incoming), (Strings{"old", "new"}));

  // Already upgraded: no second save.
  auto second = GetParsedGlobalRules(env.ctx, D);
  ASSERT_TRUE(second);
  EXPECT_EQ(st.incomingSaves, 1);
  EXPECT_EQ(Names(*second), (Strings{"old", "new"}));

  // A failing upgrade save is reported instead of the list.
  st.incoming = {Rule("old", {{"header", "To", "=", "z"}})};
  st.failSave = true;
  auto failed = GetParsedGlobalRules(env.ctx, D);
  ASSERT_FALSE(failed);
  EXPECT_EQ(commerr::UnTrace(failed.error()).Text(), "save failed");

  // Outgoing rules are read as stored.
  st.failSave = false;
  st.outgoing = {Rule("out", {{"header", "From", "=", "x"}})};
  auto out = GetParsedOutgoingGlobalRules(env.ctx, D);
  ASSERT_TRUE(out);
  // The same older row that is upgraded for incoming rules comes back here with all four fields.
  EXPECT_EQ((*out)[0].Condition->Conditions, (Rows{{"header", "From", "=", "x"}}));
  EXPECT_EQ(st.outgoingSaves, 0);
}

// Each case starts from a stored list, makes one edit and then looks at what was saved.
TEST(GlobalRules, OutgoingEditsByPosition) {
  enum Op { kAdd, kUpdate, kRemove };
  struct Case {
    const char* name;
    Strings stored;
    Op op;
    // Not used by kAdd, which appends whatever the position.
    int64_t pos;
    // Left empty in the failing cases, where the stored list is compared with its starting state
    // instead.
    Strings want;  // the saved list
    bool ok;
  };
  const Case cases[] = {
      {"add to an empty list", {}, kAdd, 0, {"N"}, true},
      {"add appends", {"a", "b"}, kAdd, 0, {"a", "b", "N"}, true},
      {"update in the middle", {"a", "b", "c"}, kUpdate, 1, {"a", "N", "c"}, true},
      {"update last", {"a", "b", "c"}, kUpdate, 2, {"a", "b", "N"}, true},
      {"update past the end", {"a", "b", "c"}, kUpdate, 3, {}, false},
      {"update negative", {"a"}, kUpdate, -1, {}, false},
      {"update on an empty list", {}, kUpdate, 0, {}, false},
      {"remove first keeps order", {"a", "b", "c"}, kRemove, 0, {"b", "c"}, true},
      {"remove last", {"a", "b", "c"}, kRemove, 2, {"a", "b"}, true},
      {"remove past the end", {"a", "b", "c"}, kRemove, 3, {}, false},
      {"remove negative", {"a"}, kRemove, -1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    RuleStore st;
    // Filled directly, not through the facade, so the save counters start at 0.
    for (const auto& n : c.stored) st.outgoing.push_back(Rule(n));
    ScriptRules(*env.store, st);
    Status r;
    switch (c.op) {
      case kAdd: r = AddOutgoingGlobalRule(env.ctx, D, Rule("N")); break;
      case kUpdate: r = UpdateOutgoingGlobalRule(env.ctx, D, Rule("N"), c.pos); break;
      case kRemove: r = RemoveOutgoingGlobalRule(env.ctx, D, c.pos); break;
    }
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      // One save for each edit, holding the whole new list.
      EXPECT_EQ(st.outgoingSaves, 1);
      EXPECT_EQ(Names(st.outgoing), c.want);
    } else {
      EXPECT_EQ(commerr::UnTrace(r.error()).Text(), kNoRuleWithIndex);
      // The position is refused after the read and before the save, so the storage sees no write.
      EXPECT_EQ(st.outgoingSaves, 0);
      EXPECT_EQ(Names(st.outgoing), c.stored);
    }
    // Edits of the outgoing list must not reach the incoming one.
    EXPECT_EQ(st.incomingSaves, 0);
  }

  // A failing read saves nothing; a failing save is reported.
  Env env;
  env.store->FailAction("get_parsed_outgoing_global_rules", commerr::New("read failed"));
  // The save is scripted to succeed, so the lack of a recorded save below means that it was not
  // attempted, not that it failed.
  env.store->Answer("save_outgoing_global_rules", std::any{});
  EXPECT_FALSE(AddOutgoingGlobalRule(env.ctx, D, Rule("N")));
  EXPECT_TRUE(env.Sent("save_outgoing_global_rules").empty());
  // Replaces the failing read with an empty list, so that this time the edit gets as far as the
  // save.
  env.store->Answer("get_parsed_outgoing_global_rules", Rules{});
  env.store->FailAction("save_outgoing_global_rules", commerr::New("save failed"));
  auto saved = AddOutgoingGlobalRule(env.ctx, D, Rule("N"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(commerr::UnTrace(saved.error()).Text(), "save failed");
}

}  // namespace
}  // namespace orvo::plugins::actions::mailstorage
