// Tests of the books_ actions through the plug-in and the mail-storage
// facades, over a test database shared by two domains (d.org and e.org).
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/modules/mailstorage/pgsql2/books/store.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::pgsql2 {
namespace {

namespace ms = orvo::plugins::actions::mailstorage;
using boxes::test::kDomain;
using boxes::test::Txt;
using orvotypes::Book;
using orvotypes::BookAccess;
using orvotypes::BookObject;
using orvotypes::BookObjectWithData;
using orvotypes::DoArgs;
using orvotypes::TimePoint;
using testutil::ErrText;
using testutil::kOther;
using Strings = std::vector<std::string>;

// Each test builds its own Env from db() and makes its own users. Nearly all checks are filtered
// by those users or by the ids of their books, so rows of other tests do not disturb them.
class Books : public boxes::test::BoxSuite {};

// The plug-in with both domains configured, and shortcuts.
struct Env : testutil::TwoDomainEnv {
  using TwoDomainEnv::TwoDomainEnv;
  // A new book of user in domain, by its id.
  int64_t NewBook(const std::string& user, const std::string& name = "Book",
                  const std::string& domain = kDomain) {
    // EXPECT and not ASSERT in these helpers: ASSERT returns without a value and so does not
    // compile in a function that returns one.
    auto st = ms::AddUserBook(ctx, domain, user, name);
    EXPECT_TRUE(st) << Txt(st.error());
    // Adding a book does not answer its id, so it is read back as the highest book id among the
    // user's owner rows. This relies on ids that grow: after a second NewBook for the same user,
    // the second id is the one found.
    return Count("select max(book_id) from books_books_access where is_owner and access_to = $1 and domain = $2",
                 {user, domain});
  }
  // Id is left unset, because the store assigns it on adding. The default data "{}" is the
  // smallest object that passes as a JSON document.
  BookObjectWithData Card(int64_t book, const std::string& uid, const std::string& data = "{}") {
    BookObjectWithData c;
    c.BookId = book;
    c.Uid = uid;
    c.Data = data;
    // 1700000000 seconds and 123456 microseconds. The uneven fraction makes a loss of precision on
    // the way through the database visible.
    c.UpdatedAt = TimePoint(std::chrono::microseconds(1700000000123456));
    return c;
  }
  // Note the order of arguments: for adding and updating contacts the facade takes the user before
  // the domain. The user here owns no book, which does no harm, since the action only requires
  // that one is named.
  void AddCard(const BookObjectWithData& c) {
    auto st = ms::AddBookObjectData(ctx, "x@" + kDomain, kDomain, c);
    EXPECT_TRUE(st) << Txt(st.error());
  }
  // The contact of uid in book as Do answers it (nullopt for none).
  std::optional<BookObjectWithData> CardOf(int64_t book, const std::string& uid,
                                           const std::string& domain = kDomain) {
    // The book id has to go into the arguments as int64_t; a plain int would be refused as another
    // type.
    auto r = Call("books_get_book_object_data", {{"domain", domain}, {"book_id", book}, {"object_uid", uid}});
    EXPECT_TRUE(r) << Txt(r.error());
    // An empty answer means no such contact. A value of any other type would make the cast below
    // throw and so fail the test.
    if (!r || !r->has_value()) return std::nullopt;
    return std::any_cast<BookObjectWithData>(*r);
  }
  std::string Perm(int64_t book, const std::string& to) {
    // Gives "permission:is_owner" for each matching row, joined by commas, and "" when there is
    // none. The second part is the owner flag, not the group flag. The query does not filter by
    // domain, so a row that another domain holds for the same book shows up too, ordered by
    // domain.
    return tdb->One("select string_agg(permissions || ':' || is_owner::text, ',' order by domain) from books_books_access "
                    "where book_id = $1 and access_to = $2",
                    {book, to});
  }
};

// A book comes with its owner row, is read by its owner only, is renamed, and
// goes with everything it holds.
TEST_F(Books, LifecycleOfABook) {
  Env env(db());
  const std::string me = env.User(), other = env.User();
  const int64_t id = env.NewBook(me, "Friends");
  ASSERT_GT(id, 0);
  // The row is read straight from the table, because the grant actions leave the owner out of
  // their answers.
  EXPECT_EQ(env.tdb->One("select domain || ' ' || access_to || ' ' || is_owner::text || ' ' || permissions || ' ' || "
                         "is_group::text from books_books_access where book_id = $1",
                         {id}),
            kDomain + " " + me + " true all false");

  // The last three arguments are search, page number and page size; "", 0, 0 asks for the whole
  // list.
  auto mine = ms::GetUserBooks(env.ctx, kDomain, me, "", 0, 0);
  ASSERT_TRUE(mine) << Txt(mine.error());
  ASSERT_EQ(mine->List.size(), 1u);
  EXPECT_EQ(mine->Total, 1);
  EXPECT_EQ(mine->List[0].Id, id);
  EXPECT_EQ(mine->List[0].Name, "Friends");
  // For a book that was only just added, the list carries the default time.
  EXPECT_EQ(mine->List[0].UpdatedAt, TimePoint{});

  auto one = ms::GetUserBook(env.ctx, kDomain, me, id);
  // Two levels are checked: the call succeeded, and it found a book. In the loop below only the
  // second one is false.
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->Name, "Friends");
  // Another user's book, an unknown id, and id 0 (which names no book).
  for (auto [user, bookId] : {std::pair{other, id}, std::pair{me, id + 1000}, std::pair{me, int64_t{0}}}) {
    auto none = ms::GetUserBook(env.ctx, kDomain, user, bookId);
    ASSERT_TRUE(none) << Txt(none.error());
    EXPECT_FALSE(none->has_value()) << user << " " << bookId;
  }

  Book renamed{id, "Family", {}};
  ASSERT_TRUE(ms::UpdateUserBook(env.ctx, kDomain, me, renamed));
  EXPECT_EQ(env.tdb->One("select name from books_books where id = $1", {id}), "Family");

  // A contact and a group grant are added first, so that the delete has rows to remove in each of
  // the four tables checked below.
  env.AddCard(env.Card(id, "c1"));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, "staff", "read", true));
  ASSERT_TRUE(ms::DeleteUserBook(env.ctx, kDomain, me, id, "", 0, 0));
  EXPECT_EQ(env.Count("select count(*) from books_books where id = $1", {id}), 0);
  EXPECT_EQ(env.Count("select count(*) from books_books_access where book_id = $1", {id}), 0);
  EXPECT_EQ(env.Count("select count(*) from books_objects where book_id = $1", {id}), 0) << "contacts go too";
  // Data rows carry only the contact's id, so once the contacts are gone they cannot be found
  // through the book. The check therefore looks for data rows without a contact, over the whole
  // table.
  EXPECT_EQ(env.Count("select count(*) from books_objects_data d where not exists "
                      "(select 1 from books_objects o where o.id = d.object_id)"),
            0);
  auto gone = ms::GetUserBooks(env.ctx, kDomain, me, "", 0, 0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Total, 0);
}

// The acting user that the facades pass to update and delete must own the
// book.
TEST_F(Books, RenameAndDeleteNeedTheOwner) {
  Env env(db());
  const std::string me = env.User(), grantee = env.User();
  const int64_t id = env.NewBook(me, "Mine");
  // The grantee gets "all", the same permission the owner row holds, so what stops him below is
  // that he is not the owner, not a lack of permission.
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, grantee, "all", false));
  // Both calls succeed although they match nothing, so only the table reads after them show that
  // the book was left alone.
  ASSERT_TRUE(ms::UpdateUserBook(env.ctx, kDomain, grantee, Book{id, "Taken", {}}));
  ASSERT_TRUE(ms::DeleteUserBook(env.ctx, kDomain, grantee, id, "", 0, 0));
  EXPECT_EQ(env.tdb->One("select name from books_books where id = $1", {id}), "Mine");
  // Two rows: the owner's and the grantee's.
  EXPECT_EQ(env.Count("select count(*) from books_books_access where book_id = $1", {id}), 2);
  // Without "user" the domain alone decides.
  ASSERT_TRUE(env.Call("books_update_book", {{"domain", kDomain}, {"book_id", id}, {"name", std::string("Ours")}}));
  EXPECT_EQ(env.tdb->One("select name from books_books where id = $1", {id}), "Ours");
}

TEST_F(Books, PagingAndSearchOfTheUsersBooks) {
  Env env(db());
  const std::string me = env.User();
  // 23 numbered books and the two below make 25. The last two carry the characters that are
  // special in an SQL LIKE pattern: percent, underscore and backslash.
  for (int i = 1; i <= 23; ++i) env.NewBook(me, "book-" + std::to_string(i));
  env.NewBook(me, "50%_off");
  env.NewBook(me, "a\\b");
  // Page 3 of size 10 holds 25 - 20 = 5 rows. A page past the end answers Total 0, not 25.
  // "book-1" is found in book-1 and book-10 to book-19, 11 in all, so page 2 of size 4 has rows 5
  // to 8. As a wildcard, "%" would find all 25, and "0_" would find "50%_off", where a 0 is
  // followed by another character. An unescaped backslash would turn "a\b" into a search for "ab"
  // and find nothing.
  struct Case {
    const char* name;
    std::string search;
    int64_t num, size;
    size_t rows;
    int64_t total;
  } cases[] = {
      {"second page", "", 2, 10, 10, 25},
      {"last page", "", 3, 10, 5, 25},
      {"past the end", "", 4, 10, 0, 0},
      {"page 0: all", "", 0, 10, 25, 25},
      {"negative page: all", "", -1, 10, 25, 25},
      {"size 0: all", "", 1, 0, 25, 25},
      {"search in any case", "BOOK-1", 0, 0, 11, 11},
      {"search and page", "book-1", 2, 4, 4, 11},
      {"percent is literal", "%", 0, 0, 1, 1},
      {"underscore is literal", "0_", 0, 0, 0, 0},
      {"both literal", "%_", 0, 0, 1, 1},
      {"backslash is literal", "a\\b", 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ms::GetUserBooks(env.ctx, kDomain, me, c.search, c.num, c.size);
    ASSERT_TRUE(page) << Txt(page.error());
    EXPECT_EQ(page->List.size(), c.rows);
    EXPECT_EQ(page->Total, c.total);
  }
  // The pages are a partition of the list.
  std::set<int64_t> seen;
  // The ids go into a set, so a book that turned up on two pages would push another one out and
  // leave fewer than 25. This holds only if the list has the same order on each call.
  for (int n = 1; n <= 3; ++n) {
    auto page = ms::GetUserBooks(env.ctx, kDomain, me, "", n, 10);
    ASSERT_TRUE(page) << Txt(page.error());
    for (const auto& b : page->List) seen.insert(b.Id);
  }
  EXPECT_EQ(seen.size(), 25u);
  // No "pagination" (or one of another type): the whole list.
  for (std::any pg : {std::any(), std::any(std::string("1"))}) {
    DoArgs args{{"domain", kDomain}, {"user", me}};
    // An empty any stands for leaving the key out; the string "1" stands for a wrong type. Paging
    // is optional, so neither is an error, unlike a required argument of another type.
    if (pg.has_value()) args["pagination"] = pg;
    auto r = env.Call("books_get_user_books", args);
    ASSERT_TRUE(r) << Txt(r.error());
    EXPECT_EQ(std::any_cast<orvotypes::PaginationResult>(*r).Total, 25);
  }
}

TEST_F(Books, GrantsOfABook) {
  Env env(db());
  // The test relies on bob sorting before bobby, since the sorted result is compared with {bob,
  // bobby} below.
  const std::string me = env.User(), bob = env.User(), bobby = env.User();
  const int64_t id = env.NewBook(me);
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, bob, "read", false));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, bobby, "all", false));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, "Staff", "read", true));
  // A second grant for an address the book lists changes nothing: a
  // grant's, the owner's, or one of the other kind.
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, bob, "all", true));
  // The calls that change nothing still report success, so a caller cannot tell from the result
  // whether a grant was added.
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, me, "read", false));
  // This also shows that no second row was added for bob: the helper would have joined it on with
  // a comma.
  EXPECT_EQ(env.Perm(id, bob), "read:false");
  EXPECT_EQ(env.Perm(id, me), "all:true");

  // The group flag picks which kind of grant is listed; the two kinds never come in one answer.
  // Total counts the rows after kind and search are applied, so the search for bobby gives 1 and
  // not 2.
  struct Case {
    const char* name;
    bool group;
    std::string search;
    Strings want;
    int64_t total;
  } cases[] = {
      {"addresses, never the owner", false, "", {bob, bobby}, 2},
      {"groups", true, "", {"Staff"}, 1},
      {"search in any case", false, boxes::test::Upper(bobby), {bobby}, 1},
      {"search of the other kind", true, "u", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ms::GetBookAccess(env.ctx, kDomain, id, c.group, c.search, 0, 0);
    ASSERT_TRUE(page) << Txt(page.error());
    Strings got;
    for (const auto& a : page->List) {
      got.push_back(a.AccessTo);
      EXPECT_EQ(a.BookId, id);
      EXPECT_EQ(a.Domain, kDomain);
      EXPECT_FALSE(a.IsOwner);
      EXPECT_EQ(a.IsGroup, c.group);
    }
    // Sorted before the comparison, so the order in which the grants come back is not tested; the
    // wanted lists have to be written in sorted order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->Total, c.total);
  }

  // An update has to match the address and the kind. Bob's address row changes, while "Staff"
  // exists only as a group, so the next call finds no row and still succeeds.
  ASSERT_TRUE(ms::UpdateBookAccess(env.ctx, kDomain, id, bob, false, "all"));
  ASSERT_TRUE(ms::UpdateBookAccess(env.ctx, kDomain, id, "Staff", false, "all"));  // not a group row
  EXPECT_EQ(env.Perm(id, bob), "all:false");
  // The "false" here is the owner flag; the row is still the group grant with its first
  // permission.
  EXPECT_EQ(env.Perm(id, "Staff"), "read:false");
  ASSERT_TRUE(ms::DeleteBookAccess(env.ctx, kDomain, id, bobby, false, "", 0, 0));
  EXPECT_EQ(env.Perm(id, bobby), "");

  // The owner row is no grant: neither changed nor removed.
  ASSERT_TRUE(ms::UpdateBookAccess(env.ctx, kDomain, id, me, false, "read"));
  ASSERT_TRUE(ms::DeleteBookAccess(env.ctx, kDomain, id, me, false, "", 0, 0));
  EXPECT_EQ(env.Perm(id, me), "all:true");

  // Adding a grant to a book that does not exist fails, while updates and deletes that match
  // nothing succeed. The count below shows that no row is left behind for the missing book.
  auto none = ms::AddBookAccess(env.ctx, kDomain, id + 1000, bob, "read", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrText(none.error()), books::store::kBookNotFound);
  EXPECT_EQ(env.Count("select count(*) from books_books_access where book_id = $1", {id + 1000}), 0);
}

// The books a user reaches, each once with the permission that counts.
TEST_F(Books, SharedBooksOfAUser) {
  Env env(db());
  const std::string me = env.User(), ann = env.User();
  // One book for each way of reaching or not reaching it: owned, granted both directly and by
  // group, granted by group only, granted to a group the user is not in, and granted to an address
  // that is merely spelled like a group.
  const int64_t own = env.NewBook(me, "Own"), direct = env.NewBook(ann, "Direct"),
                viaGroup = env.NewBook(ann, "Group"), notMine = env.NewBook(ann, "Other group"),
                plainName = env.NewBook(ann, "Plain row");
  // The user is in g1 and owns this book, so two rows reach it. The owner's "all" has to win over
  // the group's "read", and the book must appear once.
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, own, "g1", "read", true));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, direct, me, "read", false));
  // Direct is "read" by address and "all" through g2. With g2 among the groups the stronger "all"
  // counts; with no groups only the address row is left, and the answer is "read".
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, direct, "g2", "all", true));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, viaGroup, "g1", "read", true));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, notMine, "g3", "all", true));
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, plainName, "g1", "all", false));  // an address row named g1

  // The groups come from the caller; they are not looked up from the user. Other group (g3) and
  // Plain row (an address named g1) are in none of the wanted lists. A bookId of 0 means every
  // book that is reached, as in the list of the user's own books.
  struct Case {
    const char* name;
    Strings groups;
    int64_t bookId;
    std::string search;
    std::vector<std::string> want;  // "name owner permissions", ordered as the facade orders
  } cases[] = {
      {"own and groups", {"g1", "g2"}, 0, "", {"Own " + me + " all", "Group " + ann + " read", "Direct " + ann + " all"}},
      {"no groups: own rows only", {}, 0, "", {"Own " + me + " all", "Direct " + ann + " read"}},
      {"one book", {"g1", "g2"}, direct, "", {"Direct " + ann + " all"}},
      {"search", {"g1", "g2"}, 0, "GROUP", {"Group " + ann + " read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ms::GetSharedBooks(env.ctx, kDomain, me, c.groups, c.bookId, c.search, 0, 0);
    ASSERT_TRUE(page) << Txt(page.error());
    std::vector<std::string> got;
    for (const auto& b : page->List) got.push_back(b.Name + " " + b.Owner + " " + b.Permissions);
    // Compared without sorting, so the order of the books is part of what is tested.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->Total, int64_t(c.want.size()));
  }

  // The change time is the book's, to the microsecond.
  env.Exec("update books_books set updated_at = timestamptz '2024-01-02 03:04:05.123456+00' where id = $1", {own});
  auto page = ms::GetSharedBooks(env.ctx, kDomain, me, {}, own, "", 0, 0);
  ASSERT_TRUE(page && page->List.size() == 1);
  // 2024-01-02 03:04:05 UTC is 1704164645 seconds after the epoch, and the fraction .123456 adds
  // the last six digits.
  EXPECT_EQ(page->List[0].UpdatedAt, TimePoint(std::chrono::microseconds(1704164645123456)));
  // The second taken off leaves room for the stored time being cut to microseconds, which could
  // put it just before a time read here. The two checks below then accept a change time from one
  // second before this line to 59 seconds after it.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(ms::UpdateBookCtag(env.ctx, kDomain, own));
  page = ms::GetSharedBooks(env.ctx, kDomain, me, {}, own, "", 0, 0);
  ASSERT_TRUE(page && page->List.size() == 1);
  EXPECT_GT(page->List[0].UpdatedAt, before);
  EXPECT_LT(page->List[0].UpdatedAt, before + std::chrono::seconds(60));
}

TEST_F(Books, ContactsOfABook) {
  Env env(db());
  const std::string me = env.User();
  // Two books of one user, so that the checks can tell apart a UID in general and a UID within its
  // book.
  const int64_t id = env.NewBook(me), second = env.NewBook(me, "Second");
  // The document comes back in the database's normal form of it.
  const std::string doc = R"({"n": ["Doe","John"],   "a": 1.50, "\u00e9": true})";
  env.AddCard(env.Card(id, "c1", doc));
  // The empty string is a UID like any other here: the contact is listed, can be asked for by name
  // and is deleted by it further down.
  env.AddCard(env.Card(id, "", "{}"));
  env.AddCard(env.Card(second, "c1", "[]"));  // the same UID in another book

  auto list = ms::GetBookObjects(env.ctx, kDomain, Book{id, "", {}});
  ASSERT_TRUE(list) << Txt(list.error());
  // Two, not three: the "c1" of the second book does not count. The indexes below also rely on the
  // contacts coming back in the order they were added.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Uid, "c1");
  EXPECT_EQ((*list)[0].BookId, id);
  EXPECT_EQ((*list)[0].UpdatedAt, TimePoint(std::chrono::microseconds(1700000000123456)));

  auto got = ms::GetBookObjectData(env.ctx, kDomain, id, "c1");
  ASSERT_TRUE(got) << Txt(got.error());
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Data, R"({"a": 1.50, "n": ["Doe", "John"], "é": true})");
  // The list and the single read have to agree on the id, because an update later uses the id from
  // such a read.
  EXPECT_EQ((*got)->Id, (*list)[0].Id);
  EXPECT_EQ((*got)->UpdatedAt, TimePoint(std::chrono::microseconds(1700000000123456)));
  EXPECT_FALSE(env.CardOf(id, "c2")) << "an unknown UID is no contact and no failure";
  auto none = ms::GetBookObjectData(env.ctx, kDomain, id, "c2");
  ASSERT_TRUE(none) << Txt(none.error());
  EXPECT_FALSE(*none);
  // Several at once, in the order added: the named ones of this book (an
  // unknown UID left out, the other book's "c1" not), or all of them.
  struct Many {
    const char* name;
    std::optional<Strings> uids;
    Strings want;
  } many[] = {{"named", Strings{"c2", "c1", ""}, {"c1", ""}},
              {"unknown only", Strings{"c2"}, {}},
              {"none named", Strings{}, {}},
              {"all", std::nullopt, {"c1", ""}}};
  for (const auto& m : many) {
    SCOPED_TRACE(m.name);
    // Without a value the call for the whole book is used. An empty list still goes to the call by
    // name and has to give nothing, so "none named" and "all" cover the two sides of that
    // difference.
    auto r = m.uids ? ms::GetBookObjectsData(env.ctx, kDomain, id, *m.uids)
                    : ms::GetAllBookObjectsData(env.ctx, kDomain, id);
    ASSERT_TRUE(r) << Txt(r.error());
    Strings uids;
    for (const auto& o : *r) {
      uids.push_back(o.Uid);
      EXPECT_EQ(o.BookId, id);
      // The data must belong to the contact it is answered with: the document for "c1" and "{}"
      // for the empty UID.
      EXPECT_EQ(o.Data, o.Uid == "c1" ? (*got)->Data : "{}");
      if (o.Uid == "c1") {
        EXPECT_EQ(o.Id, (*got)->Id);
      }
    }
    EXPECT_EQ(uids, m.want);
  }

  // A UID the book holds fails and leaves the book as it was; so does data
  // that is no JSON document.
  for (const auto& bad : {env.Card(id, "c1", "{}"), env.Card(id, "c3", "BEGIN:VCARD")}) {
    SCOPED_TRACE(bad.Uid);
    // The first record repeats a UID of this book; the second has a new UID but data that does not
    // parse.
    EXPECT_FALSE(ms::AddBookObjectData(env.ctx, me, kDomain, bad));
    // Still two contacts, and below two data rows. A contact and its data are in separate tables,
    // so counting both shows that a failure in the second write does not leave the first one
    // behind.
    EXPECT_EQ(env.Count("select count(*) from books_objects where book_id = $1", {id}), 2);
    EXPECT_EQ(env.Count("select count(*) from books_objects_data d join books_objects o on o.id = d.object_id "
                        "where o.book_id = $1",
                        {id}),
              2);
  }
  auto noBook = ms::AddBookObjectData(env.ctx, me, kDomain, env.Card(id + 1000, "c1"));
  ASSERT_FALSE(noBook);
  EXPECT_EQ(ErrText(noBook.error()), books::store::kBookNotFound);

  // A writable record learns its id.
  BookObjectWithData fresh = env.Card(id, "c4");
  // The argument is a pointer to a non-const record, the one form in which the action writes the
  // new id back. With a pointer to const the contact would be added just the same, but fresh.Id
  // would stay as it was.
  ASSERT_TRUE(env.Call("books_add_book_object_data",
                       {{"domain", kDomain}, {"user", me}, {"object", &fresh}}));
  EXPECT_EQ(fresh.Id, env.CardOf(id, "c4")->Id);

  // The first star takes the value out of the result, the second out of the optional. The copy
  // keeps the id of "c1", and the update depends on it.
  BookObjectWithData changed = **got;
  changed.Data = R"({"z":0, "n":["Roe"]})";
  // Nanoseconds on purpose: 1800000000654321999 has to come back as 1800000000654321 microseconds.
  // The last three digits are cut off; rounding would have given ...322.
  changed.UpdatedAt = TimePoint(std::chrono::nanoseconds(1800000000654321999));
  ASSERT_TRUE(ms::UpdateBookObjectData(env.ctx, me, kDomain, changed));
  auto after = env.CardOf(id, "c1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Data, R"({"n": ["Roe"], "z": 0})");
  EXPECT_EQ(after->UpdatedAt, TimePoint(std::chrono::microseconds(1800000000654321)));
  EXPECT_EQ(env.CardOf(second, "c1")->Data, "[]") << "the other book's contact of that UID";

  // Deletes name one contact by its exact UID.
  ASSERT_TRUE(ms::DeleteBookObject(env.ctx, kDomain, id, "c9"));
  // An empty UID must remove only the contact whose UID is empty and not be read as "no filter".
  // Of "c1", "" and "c4", two are left.
  ASSERT_TRUE(ms::DeleteBookObject(env.ctx, kDomain, id, ""));
  EXPECT_EQ(env.Count("select count(*) from books_objects where book_id = $1", {id}), 2) << "c1 and c4 stay";
  EXPECT_TRUE(env.CardOf(id, "c1"));
  ASSERT_TRUE(ms::DeleteBookObject(env.ctx, kDomain, id, "c1"));
  EXPECT_FALSE(env.CardOf(id, "c1"));
  // The data row is found by the id read before the delete, since the contact that led to it is
  // gone.
  EXPECT_EQ(env.Count("select count(*) from books_objects_data where object_id = $1", {(*got)->Id}), 0);

  // An update of the contact read before its deletion: no success, nothing written.
  auto late = ms::UpdateBookObjectData(env.ctx, me, kDomain, changed);
  // The record still carries the id of the deleted contact. The error is the one for an outdated
  // copy, so a caller can tell it apart from other failures; a contact must not come back to life
  // through an update.
  ASSERT_FALSE(late);
  EXPECT_TRUE(commerr::Is(late.error(), orvotypes::EtagError())) << ErrText(late.error());
  EXPECT_FALSE(env.CardOf(id, "c1"));
  EXPECT_EQ(env.Count("select count(*) from books_objects_data where object_id = $1", {(*got)->Id}), 0);
  EXPECT_TRUE(env.CardOf(second, "c1"));
}

// Two domains in one database: a book, its grants and its contacts are
// reached through their own domain only.
TEST_F(Books, ADomainNeverReachesAnotherDomainsBooks) {
  Env env(db());
  const std::string me = env.User(), bob = env.User();
  const int64_t id = env.NewBook(me, "Private");
  ASSERT_TRUE(ms::AddBookAccess(env.ctx, kDomain, id, bob, "read", false));
  env.AddCard(env.Card(id, "c1", R"({"k":1})"));
  // The contact's id is kept so that the check below can read its data without going through an
  // action.
  const int64_t card = env.CardOf(id, "c1")->Id;
  // A row of the other domain naming the book, as a store that did not
  // check the book's domain wrote them.
  env.Exec("insert into books_books_access values ($1, $2, $3, false, 'all', false)", {id, kOther, bob});
  // What the other domain must not see or change, checked after each case.
  auto untouched = [&] {
    EXPECT_EQ(env.tdb->One("select name from books_books where id = $1", {id}), "Private");
    // The time is set back an hour before the cases run. Had one of them stamped the book with the
    // current time, it would be less than a second old and this would give "f".
    EXPECT_EQ(env.tdb->One("select updated_at < now() - interval '1 second' from books_books where id = $1", {id}),
              "t");
    // The first part is the grant of the book's own domain, the second the row planted for the
    // other domain. Even that row must stay as it is when the other domain updates or deletes
    // bob's grant, since the book is not that domain's.
    EXPECT_EQ(env.Perm(id, bob), "read:false,all:false");
    EXPECT_EQ(env.Perm(id, me), "all:true");
    // Stored as {"k":1}; the space after the colon comes from the database's normal form.
    EXPECT_EQ(env.tdb->One("select data::text from books_objects_data where object_id = $1", {card}), R"({"k": 1})");
    EXPECT_EQ(env.Count("select count(*) from books_objects where book_id = $1", {id}), 1);
  };
  // Has to come before the first case, because untouched() depends on the old time.
  env.Exec("update books_books set updated_at = now() - interval '1 hour' where id = $1", {id});
  BookObjectWithData changed = env.Card(id, "c1", "{}");
  // With the real id of the contact, the update can be refused only because of the domain and not
  // because the contact is unknown.
  changed.Id = card;

  // For reads, run also checks that the answer is empty. From the wrong domain, reads find nothing
  // and most changes succeed without effect. Three cases must fail: adding a grant, adding a
  // contact and updating a contact, since success there would tell the caller that something had
  // been written.
  struct Case {
    const char* name;
    std::function<bool()> run;  // whether the action succeeded
    bool ok;
  } cases[] = {
      {"get_user_book", [&] { auto r = ms::GetUserBook(env.ctx, kOther, me, id); return r && !r->has_value(); }, true},
      {"get_user_books", [&] { auto r = ms::GetUserBooks(env.ctx, kOther, me, "", 0, 0); return r && r->Total == 0; },
       true},
      {"update_book", [&] { return bool(ms::UpdateUserBook(env.ctx, kOther, me, Book{id, "Taken", {}})); }, true},
      {"update_book without user",
       [&] { return bool(env.Call("books_update_book", {{"domain", kOther}, {"book_id", id},
                                                         {"name", std::string("Taken")}})); },
       true},
      {"delete_book", [&] { return bool(ms::DeleteUserBook(env.ctx, kOther, me, id, "", 0, 0)); }, true},
      {"delete_book without user",
       [&] { return bool(env.Call("books_delete_book", {{"domain", kOther}, {"book_id", id}})); }, true},
      {"update_book_updated_at", [&] { return bool(ms::UpdateBookCtag(env.ctx, kOther, id)); }, true},
      {"add_book_access", [&] { return bool(ms::AddBookAccess(env.ctx, kOther, id, "g", "all", true)); }, false},
      {"get_book_access",
       [&] { auto r = ms::GetBookAccess(env.ctx, kOther, id, false, "", 0, 0); return r && r->Total == 0; }, true},
      {"update_book_access",
       [&] { return bool(ms::UpdateBookAccess(env.ctx, kOther, id, bob, false, "read")); }, true},
      {"delete_book_access", [&] { return bool(ms::DeleteBookAccess(env.ctx, kOther, id, bob, false, "", 0, 0)); },
       true},
      {"delete_book_access of the owner",
       [&] { return bool(ms::DeleteBookAccess(env.ctx, kOther, id, me, false, "", 0, 0)); }, true},
      {"get_shared_books",
       [&] { auto r = ms::GetSharedBooks(env.ctx, kOther, bob, {}, 0, "", 0, 0); return r && r->Total == 0; }, true},
      {"add_book_object_data",
       [&] { return bool(ms::AddBookObjectData(env.ctx, me, kOther, env.Card(id, "c2"))); }, false},
      {"get_book_objects",
       [&] { auto r = ms::GetBookObjects(env.ctx, kOther, Book{id, "", {}}); return r && r->empty(); }, true},
      {"get_book_object_data", [&] { return !env.CardOf(id, "c1", kOther); }, true},
      {"get_book_objects_data",
       [&] {
         // Asking by name and asking for everything are checked separately, as both have to
         // respect the domain.
         auto named = ms::GetBookObjectsData(env.ctx, kOther, id, {"c1"});
         auto all = ms::GetAllBookObjectsData(env.ctx, kOther, id);
         return named && named->empty() && all && all->empty();
       },
       true},
      {"update_book_object_data", [&] { return bool(ms::UpdateBookObjectData(env.ctx, me, kOther, changed)); },
       false},
      {"delete_book_object", [&] { return bool(ms::DeleteBookObject(env.ctx, kOther, id, "c1")); }, true},
  };
  // The check runs after each case and inside its trace, so a change is reported under the name of
  // the action that made it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.ok);
    untouched();
  }
  // The book's own domain still reaches all of it.
  auto shared = ms::GetSharedBooks(env.ctx, kDomain, bob, {}, 0, "", 0, 0);
  ASSERT_TRUE(shared);
  // One book with "read": the row planted for the other domain says "all" for the same user, but
  // must not raise his permission here.
  ASSERT_EQ(shared->List.size(), 1u);
  EXPECT_EQ(shared->List[0].Permissions, "read");
  EXPECT_TRUE(env.CardOf(id, "c1"));
}

// A required argument that is missing or of another type is an error, and
// nothing is written.
TEST_F(Books, ArgumentsOfAnotherTypeAreRefused) {
  Env env(db());
  const std::string me = env.User();
  const int64_t id = env.NewBook(me);
  // One wrong argument per case, named by key; the others are valid. The kinds are: missing (user,
  // groups), an int or a string in place of int64_t, a string in place of bool, a Book by value in
  // place of a pointer, and a pointer of the right type that is null.
  struct Case {
    const char* action;
    DoArgs args;
    const char* key;
  } cases[] = {
      {"books_add_book", {{"domain", kDomain}, {"name", std::string("x")}}, "user"},
      {"books_get_user_book", {{"domain", kDomain}, {"user", me}, {"book_id", int(id)}}, "book_id"},
      {"books_delete_book", {{"domain", kDomain}, {"book_id", std::to_string(id)}}, "book_id"},
      {"books_add_book_access",
       {{"domain", kDomain}, {"book_id", id}, {"access_to", std::string("g")}, {"permissions", std::string("all")},
        {"is_group", std::string("true")}},
       "is_group"},
      {"books_get_shared_books", {{"domain", kDomain}, {"user", me}, {"book_id", int64_t{0}}}, "groups"},
      {"books_get_book_objects", {{"domain", kDomain}, {"book", Book{id, "", {}}}}, "book"},
      {"books_update_book_object_data",
       {{"domain", kDomain}, {"user", me}, {"object", static_cast<const BookObjectWithData*>(nullptr)}}, "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = env.Call(c.action, c.args);
    ASSERT_FALSE(r);
    // The text has to name the argument, so a case cannot pass because some other argument was
    // refused.
    EXPECT_EQ(ErrText(r.error()), std::string("argument ") + c.key + " missing or of another type");
  }
  // Only the owner row from NewBook.
  EXPECT_EQ(env.Count("select count(*) from books_books_access where access_to = $1", {me}), 1);
  // The book is still there, so the delete with its id given as a string removed nothing.
  EXPECT_EQ(env.Count("select count(*) from books_books where id = $1", {id}), 1);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2
