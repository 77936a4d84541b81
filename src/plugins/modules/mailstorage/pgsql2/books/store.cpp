// The statements of the address-book store.
#include "plugins/modules/mailstorage/pgsql2/books/store.h"

#include <functional>
#include <string_view>
#include <utility>

#include "plugins/modules/mailstorage/pgsql2/sql/grants.h"
#include "plugins/modules/mailstorage/pgsql2/sql/parts.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::books::store {

namespace {

using namespace sql::parts;
using orvotypes::Book;
using orvotypes::BookAccess;
using orvotypes::BookObject;
using orvotypes::BookObjectWithData;
using orvotypes::Pagination;
using orvotypes::SharedBook;

// A bound value of a statement.
struct Val {
  pg::Param p;
};
// A string reaches the statement as a bound value only through val(). Put in bare, it takes the
// string_view overload below and becomes part of the SQL text.
Val val(pg::Param p) { return Val{std::move(p)}; }

// A statement and its bound values, written left to right: each value put
// in with << takes the next placeholder.
class Stmt {
 public:
  Stmt& operator<<(std::string_view s) {
    text_ += s;
    return *this;
  }
  // Bind adds the value to args_ and hands back its placeholder, and only that placeholder goes
  // into the text.
  Stmt& operator<<(Val v) {
    text_ += Bind(std::move(v.p));
    return *this;
  }
  // The placeholder of v, for text that names it more than once.
  std::string Bind(pg::Param v) { return put(args_, std::move(v)); }
  const std::string& Text() const { return text_; }
  const pg::Params& Args() const { return args_; }
  // For the pieces that bind values of their own.
  pg::Params& Args() { return args_; }

 private:
  // The placeholders in text_ name positions in args_, so the two grow together and a value once
  // bound must keep its place.
  std::string text_;
  pg::Params args_;
};

struct TimeVal {
  TimePoint t;
};
// timeOf binds the time into the statement's own argument list, so the expression it returns goes
// in as plain text and the numbering stays in step.
Stmt& operator<<(Stmt& st, TimeVal v) { return st << timeOf(st.Args(), v.t); }

// The condition that the book named by id (an expression qualified by its
// table) is the domain's and, with owner, that this address owns it.
struct OfDomain {
  // For a book this is its own id ("books_books.id"), for a contact the column that names its book
  // ("o.book_id"), so one condition serves both tables.
  std::string id;
  // Held by reference, so the string must live until the condition has been put into the
  // statement. The callers here build and use it in one expression.
  const std::string& domain;
  const std::string* owner = nullptr;
};
Stmt& operator<<(Stmt& st, const OfDomain& c) {
  return st << sql::OfDomain(st.Args(), sql::kBooks, c.id, c.domain, c.owner);
}

// "select <whether the book is the domain's>".
Stmt bookCheck(int64_t bookId, const std::string& domain) {
  Stmt st;
  st << sql::DomainCheck(st.Args(), sql::kBooks, bookId, domain);
  return st;
}

// The inner call is qualified because this overload hides the one from sql::parts.
Status execRetried(const Context& ctx, Dialect& db, pg::Pool& pool, const Stmt& st) {
  return sql::parts::execRetried(ctx, db, pool, st.Text(), st.Args());
}

// The member pointer tells the general grant code which field holds the collection's id.
// GetBookAccess uses the same pointer for the way back.
sql::Grant grant(const BookAccess& a) { return sql::ToGrant(a, &BookAccess::BookId); }

}  // namespace

// ---- books

Status AddBook(const Context& ctx, Dialect& db, Book& book, BookAccess& owner) {
  // The book carries no domain here, so the owner's domain picks the database.
  auto pool = ORVO_TRY(db.Get(ctx, owner.Domain));
  int64_t id = 0;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto made = ORVO_TRY(tx.Query("insert into books_books (name) values ($1) returning id", {book.Name}));
    id = ORVO_TRY(made.Int(0, 0));
    // owner.BookId is not set yet at this point, so the new id is passed on its own. The row
    // shares the insert's transaction because a book without an owner row would belong to no
    // domain, and the statements that test the domain would not find it.
    return sql::AddOwnerRow(tx, sql::kBooks, id, grant(owner));
  }));
  // The caller's objects change only after the transaction has succeeded; on failure both keep
  // their old ids.
  book.Id = owner.BookId = id;
  return Ok();
}

Result<Page<Book>> GetUserBooks(const Context& ctx, Dialect& db, const std::string& domain, const std::string& user,
                                int64_t bookId, const Pagination& p) {
  auto rows = ORVO_TRY(sql::OwnedRows(ctx, db, sql::kBooks, "c.id, c.name", domain, user, bookId, p));
  return sql::ReadPage<Book>(rows, [&](int i, Book& b) -> Status {
    // The columns asked for start at index 1 of the row: c.id is 1 and c.name is 2.
    b.Id = ORVO_TRY(rows.Int(i, 1));
    b.Name = rows.Text(i, 2);
    return Ok();
  });
}

Status UpdateBook(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                  const Book& book) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  Stmt st;
  // Only the name is written; the change time has its own statement in UpdateBookUpdatedAt. The
  // name takes the first placeholder, the id the second, and the domain condition binds its values
  // after them.
  st << "update books_books set name = " << val(book.Name) << " where id = " << val(book.Id) << " and "
     << OfDomain{"books_books.id", domain, owner};
  return execRetried(ctx, db, *pool, st);
}

Status DeleteBook(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                  int64_t bookId) {
  return sql::DeleteCollection(ctx, db, sql::kBooks, domain, owner, bookId);
}

Status UpdateBookUpdatedAt(const Context& ctx, Dialect& db, const std::string& domain, const Book& book) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  Stmt st;
  // No owner is given, so any book of the domain can be touched, whoever owns it.
  st << "update books_books set updated_at = " << TimeVal{book.UpdatedAt} << " where id = " << val(book.Id)
     << " and " << OfDomain{"books_books.id", domain};
  return execRetried(ctx, db, *pool, st);
}

// ---- access rows

Status AddBookAccess(const Context& ctx, Dialect& db, const BookAccess& a) {
  return sql::AddGrant(ctx, db, sql::kBooks, grant(a));
}

Result<Page<BookAccess>> GetBookAccess(const Context& ctx, Dialect& db, const std::string& domain, int64_t bookId,
                                       bool isGroup, const Pagination& p) {
  auto page = ORVO_TRY(sql::ListGrants(ctx, db, sql::kBooks, domain, bookId, isGroup, p));
  return sql::FromGrants(std::move(page), &BookAccess::BookId);
}

Status UpdateBookAccess(const Context& ctx, Dialect& db, const BookAccess& a) {
  return sql::UpdateGrant(ctx, db, sql::kBooks, grant(a));
}

Status DeleteBookAccess(const Context& ctx, Dialect& db, const BookAccess& a) {
  return sql::DeleteGrant(ctx, db, sql::kBooks, grant(a));
}

Result<Page<SharedBook>> GetSharedBooks(const Context& ctx, Dialect& db, const std::string& domain,
                                        const std::string& user, const std::vector<std::string>& groups,
                                        int64_t bookId, const Pagination& p) {
  auto rows = ORVO_TRY(sql::SharedRows(ctx, db, sql::kBooks, "c.id, c.name", domain, user, groups, bookId, p));
  return sql::ReadPage<SharedBook>(rows, [&](int i, SharedBook& b) -> Status {
    // The two columns asked for come at 1 and 2, and SharedRows puts the change time, owner and
    // permissions after them at 3 to 5. A column added to the request would shift those three.
    b.Id = ORVO_TRY(rows.Int(i, 1));
    b.Name = rows.Text(i, 2);
    b.UpdatedAt = fromMicros(ORVO_TRY(rows.Int(i, 3)));
    b.Owner = rows.Text(i, 4);
    b.Permissions = rows.Text(i, 5);
    return Ok();
  });
}

// ---- contacts

namespace {

// id, uid, updated_at, book_id of the contacts o.
std::string objectColumns() { return "o.id, o.uid, " + microsOf("o.updated_at") + ", o.book_id"; }

// The indexes follow the order of objectColumns, so the two must change together. objectsWithData
// adds its data column after these four, at index 4.
Status fillObject(const pg::Rows& rows, int i, BookObject& o) {
  o.Id = ORVO_TRY(rows.Int(i, 0));
  o.Uid = rows.Text(i, 1);
  o.UpdatedAt = fromMicros(ORVO_TRY(rows.Int(i, 2)));
  o.BookId = ORVO_TRY(rows.Int(i, 3));
  return Ok();
}

}  // namespace

Status AddBookObjectData(const Context& ctx, Dialect& db, const std::string& domain, BookObjectWithData& obj) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  // An insert of plain values has no where clause to carry the domain condition, so the book is
  // tested by a statement of its own.
  const Stmt check = bookCheck(obj.BookId, domain);
  Stmt ins;
  ins << "insert into books_objects (uid, updated_at, book_id) values (" << val(obj.Uid) << ", "
      << TimeVal{obj.UpdatedAt} << ", " << val(obj.BookId) << ") returning id";
  int64_t id = 0;
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto found = ORVO_TRY(tx.Query(check.Text(), check.Args()));
    // This leaves the transaction before either insert has run.
    if (!ORVO_TRY(sql::IsYes(found))) return commerr::Fail(kBookNotFound);
    auto made = ORVO_TRY(tx.Query(ins.Text(), ins.Args()));
    id = ORVO_TRY(made.Int(0, 0));
    // The new contact's id links the two rows. PostgreSQL parses the text for the jsonb cast, so
    // text that is not JSON fails here, and the shared transaction keeps the contact row from
    // staying without its data.
    ORVO_TRY(tx.Exec("insert into books_objects_data (object_id, data) values ($1, $2::jsonb)",
                     {id, obj.Data}));
    return Ok();
  }));
  obj.Id = id;
  return Ok();
}

Result<std::vector<BookObject>> GetBookObjects(const Context& ctx, Dialect& db, const std::string& domain,
                                               int64_t bookId) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  Stmt st;
  // A book of another domain gives an empty list, not a failure.
  st << "select " << objectColumns() << " from books_objects o where o.book_id = " << val(bookId) << " and "
     << OfDomain{"o.book_id", domain} << " order by o.id";
  auto rows = ORVO_TRY(pool->Query(ctx, st.Text(), st.Args()));
  std::vector<BookObject> out(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) ORVO_TRY(fillObject(rows, i, out[i]));
  return out;
}

namespace {

// The contacts of the book with their data whose UID passes the condition on
// o.uid that uidCond binds into st ("" for all), in id order, with the tail
// given (" limit 1").
Result<std::vector<BookObjectWithData>> objectsWithData(const Context& ctx, Dialect& db, const std::string& domain,
                                                        int64_t bookId,
                                                        const std::function<void(Stmt&)>& uidCond,
                                                        std::string_view tail) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  Stmt st;
  // The join is an inner one, so a contact without a data row is left out here, though
  // GetBookObjects would still list it.
  st << "select " << objectColumns()
     << ", d.data::text from books_objects o join books_objects_data d on "
        "d.object_id = o.id where o.book_id = "
     << val(bookId);
  // The condition must bring its own leading " and ", as it follows the book's placeholder
  // directly. An empty function means no condition and must not be called.
  if (uidCond) uidCond(st);
  st << " and " << OfDomain{"o.book_id", domain} << " order by o.id" << tail;
  auto rows = ORVO_TRY(pool->Query(ctx, st.Text(), st.Args()));
  std::vector<BookObjectWithData> out(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) {
    ORVO_TRY(fillObject(rows, i, out[i]));
    out[i].Data = rows.Text(i, 4);
  }
  return out;
}

}  // namespace

Result<std::optional<BookObjectWithData>> GetBookObjectData(const Context& ctx, Dialect& db,
                                                            const std::string& domain, int64_t bookId,
                                                            const std::string& uid) {
  // The book takes the first placeholder and the UID the second, ahead of those of the domain
  // condition.
  auto got = ORVO_TRY(objectsWithData(
      ctx, db, domain, bookId, [&](Stmt& st) { st << " and o.uid = " << val(uid); }, " limit 1"));
  if (got.empty()) return std::optional<BookObjectWithData>();
  return std::optional<BookObjectWithData>(std::move(got.front()));
}

Result<std::vector<BookObjectWithData>> GetBookObjectsData(const Context& ctx, Dialect& db,
                                                           const std::string& domain, int64_t bookId,
                                                           const std::vector<std::string>* uids) {
  // A null pointer and an empty list mean opposite things: null asks for every contact, an empty
  // list for none, which is answered without touching the database.
  if (!uids) return objectsWithData(ctx, db, domain, bookId, nullptr, "");
  if (uids->empty()) return std::vector<BookObjectWithData>();
  // The whole list is bound as one array value, so the statement keeps its shape whatever the
  // length. Each row is tested once: for the UIDs a, a and x in a book that holds only a, one
  // contact comes back.
  return objectsWithData(
      ctx, db, domain, bookId, [&](Stmt& st) { st << " and o.uid = any(" << val(*uids) << ")"; }, "");
}

Status UpdateBookObjectData(const Context& ctx, Dialect& db, const std::string& domain,
                            const BookObjectWithData& obj) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  // The contact is found by obj.Id alone; obj.Uid and obj.BookId are neither compared nor written.
  Stmt touch;
  touch << "update books_objects set updated_at = " << TimeVal{obj.UpdatedAt} << " where id = " << val(obj.Id)
        << " and " << OfDomain{"books_objects.book_id", domain};
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    // No row changed means the id is not among the domain's contacts. This must run first: the
    // data update below goes by id alone and relies on this one having tested the domain in the
    // same transaction.
    if (ORVO_TRY(tx.Exec(touch.Text(), touch.Args())) == 0) return commerr::Fail(orvotypes::EtagError());
    ORVO_TRY(tx.Exec("update books_objects_data set data = $1::jsonb where object_id = $2",
                     {obj.Data, obj.Id}));
    return Ok();
  }));
  return Ok();
}

Status DeleteBookObject(const Context& ctx, Dialect& db, const std::string& domain, int64_t bookId,
                        const std::string& uid) {
  auto pool = ORVO_TRY(db.Get(ctx, domain));
  Stmt find;
  // The domain is tested here only; the deletes below use the ids this finds and carry no
  // condition of their own.
  find << "select o.id from books_objects o where o.book_id = " << val(bookId) << " and o.uid = " << val(uid)
       << " and " << OfDomain{"o.book_id", domain};
  ORVO_TRY(db.InTx(ctx, *pool, [&](pg::Tx& tx) -> Status {
    auto rows = ORVO_TRY(tx.Query(find.Text(), find.Args()));
    // With no match the loop does not run and the call still succeeds, so deleting a contact twice
    // is no error.
    for (int i = 0; i < rows.Count(); ++i) {
      const int64_t id = ORVO_TRY(rows.Int(i, 0));
      // The data row goes before the contact it points to, the reverse of the order in
      // AddBookObjectData.
      ORVO_TRY(tx.Exec("delete from books_objects_data where object_id = $1", {id}));
      ORVO_TRY(tx.Exec("delete from books_objects where id = $1", {id}));
    }
    return Ok();
  }));
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::books::store
