// The books_ actions: each reads its arguments, builds the store's record
// and answers what the mail-storage facade reads back.
#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/actions/grants.h"
#include "plugins/modules/mailstorage/pgsql2/books/books.h"
#include "plugins/modules/mailstorage/pgsql2/books/store.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::books {

namespace {

using actions::I64;
using actions::Opt;
using actions::Ptr;
using actions::Text;
using orvotypes::Book;
using orvotypes::BookAccess;
using orvotypes::BookObjectWithData;
using orvotypes::DoArgs;

// The address books' kind of the grant actions.
struct BookGrants {
  using Access = BookAccess;
  // A pointer to member names the field that holds the id without needing a record, so code that
  // is generic over the kind can reach BookId in a BookAccess. All members of the kind are static,
  // so it can be handed over as a template argument alone, as AddActions does.
  static constexpr int64_t BookAccess::*kId = &BookAccess::BookId;
  static constexpr const char* kIdArg = "book_id";
  static constexpr auto Add = store::AddBookAccess;
  static constexpr auto List = store::GetBookAccess;
  static constexpr auto Update = store::UpdateBookAccess;
  static constexpr auto Delete = store::DeleteBookAccess;
  static constexpr auto SharedList = store::GetSharedBooks;
};

// Both records are filled before the store is called, so a missing argument ends the action with
// nothing written. The domain is kept on the owner's access row, not on the Book, and the two go
// to the store in one call. The answer is empty: a caller that needs the new id has to look it up.
Result<std::any> addBook(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  Book book;
  book.Name = ORVO_TRY(Text(args, "name"));
  BookAccess owner;
  owner.Domain = ORVO_TRY(Text(args, "domain"));
  owner.AccessTo = ORVO_TRY(Text(args, "user"));
  // This flag sets the owner's row apart from a grant. The grant actions neither list, change nor
  // remove a row that carries it.
  owner.IsOwner = true;
  owner.Permissions = "all";
  ORVO_TRY(store::AddBook(ctx, *db, book, owner));
  return std::any();
}

// The 0 passed as the book id means no restriction to one book; getUserBook uses the same store
// call with a real id. Without a "pagination" argument the whole list is answered.
Result<std::any> getUserBooks(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto user = ORVO_TRY(Text(args, "user"));
  return actions::PageAnswer(ORVO_TRY(store::GetUserBooks(ctx, *db, domain, user, 0, actions::Page(args))));
}

// Looks the book up through the user's own list, narrowed to one id, so ownership is checked by
// the same query. An unknown id or another user's book gives an empty answer, not an error.
Result<std::any> getUserBook(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto user = ORVO_TRY(Text(args, "user"));
  auto id = ORVO_TRY(I64(args, "book_id"));
  // Book 0 would be every book of the user.
  if (id == 0) return std::any();
  // The empty page argument asks for no paging and no search, so neither can hide the one row
  // wanted.
  auto page = ORVO_TRY(store::GetUserBooks(ctx, *db, domain, user, id, {}));
  if (page.list.empty()) return std::any();
  return std::any(std::move(page.list.front()));
}

// "user", when the caller names the acting user: only his own book.
std::optional<std::string> actingUser(const DoArgs& args) { return Opt<std::string>(args, "user"); }

// The acting user is optional here. With it the book must be his; without it the domain alone
// decides. A book that does not match is left as it is and the action still succeeds, so success
// does not prove that a row changed.
Result<std::any> updateBook(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  Book book;
  book.Id = ORVO_TRY(I64(args, "book_id"));
  book.Name = ORVO_TRY(Text(args, "name"));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto user = actingUser(args);
  // The store tells "no user given" from a user by the null pointer. The pointer refers to the
  // local optional, which outlives the call.
  ORVO_TRY(store::UpdateBook(ctx, *db, domain, user ? &*user : nullptr, book));
  return std::any();
}

Result<std::any> deleteBook(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto id = ORVO_TRY(I64(args, "book_id"));
  auto user = actingUser(args);
  ORVO_TRY(store::DeleteBook(ctx, *db, domain, user ? &*user : nullptr, id));
  return std::any();
}

// Only the id and the time are filled in; Name stays empty, so this record is no use for a rename.
// The time is this process's clock, not the database's.
Result<std::any> updateBookUpdatedAt(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  Book book;
  book.Id = ORVO_TRY(I64(args, "book_id"));
  auto domain = ORVO_TRY(Text(args, "domain"));
  book.UpdatedAt = std::chrono::system_clock::now();
  ORVO_TRY(store::UpdateBookUpdatedAt(ctx, *db, domain, book));
  return std::any();
}

Result<std::any> addBookObjectData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  // The user must be present, but the value is dropped: the store call below gets only the domain
  // and the record.
  ORVO_TRY(Text(args, "user"));
  // A copy, because the store puts the new id into the record it is given, while the caller's
  // record may be const. The caller's own record is touched only after the store has succeeded.
  BookObjectWithData obj = *ORVO_TRY(Ptr<BookObjectWithData>(args, "object"));
  ORVO_TRY(store::AddBookObjectData(ctx, *db, domain, obj));
  // A caller that passes its record writable learns the new id there.
  if (const auto* p = std::any_cast<BookObjectWithData*>(&args.at("object"))) (*p)->Id = obj.Id;
  return std::any();
}

// Only the Id of the passed book is used. The argument has to be a pointer to a Book; a Book held
// by value is refused.
Result<std::any> getBookObjects(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  const Book* book = ORVO_TRY(Ptr<Book>(args, "book"));
  return std::any(ORVO_TRY(store::GetBookObjects(ctx, *db, domain, book->Id)));
}

// There are three outcomes: an error, an empty answer for a UID the book does not hold, and the
// contact itself.
Result<std::any> getBookObjectData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto id = ORVO_TRY(I64(args, "book_id"));
  auto uid = ORVO_TRY(Text(args, "object_uid"));
  auto obj = ORVO_TRY(store::GetBookObjectData(ctx, *db, domain, id, uid));
  if (!obj) return std::any();
  return std::any(std::move(*obj));
}

// object_uids: the contacts of these UIDs; without it every contact.
Result<std::any> getBookObjectsData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto id = ORVO_TRY(I64(args, "book_id"));
  const auto uids = Opt<std::vector<std::string>>(args, "object_uids");
  // Null and an empty list differ: null asks for every contact of the book, an empty list names
  // none and gets none.
  return std::any(ORVO_TRY(store::GetBookObjectsData(ctx, *db, domain, id, uids ? &*uids : nullptr)));
}

// Unlike updateBook, this fails when the contact no longer exists, so a caller with an old copy
// learns that nothing was written.
Result<std::any> updateBookObjectData(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  const BookObjectWithData* obj = ORVO_TRY(Ptr<BookObjectWithData>(args, "object"));
  ORVO_TRY(Text(args, "user"));
  ORVO_TRY(store::UpdateBookObjectData(ctx, *db, domain, *obj));
  return std::any();
}

// A UID that the book does not hold is a success with nothing removed.
Result<std::any> deleteBookObject(const Context& ctx, const DoArgs& args) {
  auto db = ORVO_TRY(actions::Pools(args));
  auto domain = ORVO_TRY(Text(args, "domain"));
  auto id = ORVO_TRY(I64(args, "book_id"));
  auto uid = ORVO_TRY(Text(args, "object_uid"));
  ORVO_TRY(store::DeleteBookObject(ctx, *db, domain, id, uid));
  return std::any();
}

}  // namespace

// The keys are the names callers use to reach an action, so renaming one breaks them. The five
// access and sharing actions are shared templates instantiated with BookGrants; the others are the
// functions above.
void AddActions(actions::ActionTable& table) {
  table.insert({
      {"books_add_book", addBook},
      {"books_get_user_books", getUserBooks},
      {"books_get_user_book", getUserBook},
      {"books_update_book", updateBook},
      {"books_delete_book", deleteBook},
      {"books_add_book_access", actions::grants::Add<BookGrants>},
      {"books_get_book_access", actions::grants::List<BookGrants>},
      {"books_update_book_access", actions::grants::Update<BookGrants>},
      {"books_delete_book_access", actions::grants::Delete<BookGrants>},
      {"books_get_shared_books", actions::grants::Shared<BookGrants>},
      {"books_update_book_updated_at", updateBookUpdatedAt},
      {"books_add_book_object_data", addBookObjectData},
      {"books_get_book_objects", getBookObjects},
      {"books_get_book_object_data", getBookObjectData},
      {"books_get_book_objects_data", getBookObjectsData},
      {"books_update_book_object_data", updateBookObjectData},
      {"books_delete_book_object", deleteBookObject},
  });
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::books
