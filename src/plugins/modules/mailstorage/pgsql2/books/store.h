// The address-book store: books, their access rows and their contacts in the
// general tables of the domain's database (books_books, books_books_access,
// books_objects, books_objects_data).
//
// Several domains may share one database. A book belongs to the domain of
// its owner row, as sql/grants.h says for every collection; every statement
// that names a book, a grant or a contact by id carries that domain
// condition, so an id of another domain is not found and changes nothing.
//
// The store checks no rights beyond that: its callers decide from the
// access rows which user may do what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/grants.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::books::store {

using ifaces::Dialect;

// The failure of an add into a book that is not the domain's.
inline constexpr const char* kBookNotFound = sql::kBooks.notFound;

template <typename T>
using Page = sql::Page<T>;

// Paged lists (sql/paging.h) come in ascending id order (access lists by
// address).

// The book and its owner row in one transaction; sets book.Id and
// owner.BookId.
Status AddBook(const Context& ctx, Dialect& db, orvotypes::Book& book, orvotypes::BookAccess& owner);
// The books that user owns in domain (bookId 0: all of them), with Id and
// Name.
Result<Page<orvotypes::Book>> GetUserBooks(const Context& ctx, Dialect& db, const std::string& domain,
                                           const std::string& user, int64_t bookId, const orvotypes::Pagination& p);
// owner given: only a book that address owns.
Status UpdateBook(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                  const orvotypes::Book& book);
// The book with its access rows, contacts and their data.
Status DeleteBook(const Context& ctx, Dialect& db, const std::string& domain, const std::string* owner,
                  int64_t bookId);
// Sets the book's change time to book.UpdatedAt.
Status UpdateBookUpdatedAt(const Context& ctx, Dialect& db, const std::string& domain, const orvotypes::Book& book);

// Adds the grant unless the book already has a row for (domain, AccessTo),
// whatever its flags; kBookNotFound when the book is not the domain's.
Status AddBookAccess(const Context& ctx, Dialect& db, const orvotypes::BookAccess& a);
// The book's grants of one kind (never the owner row); Search matches the
// address or group name.
Result<Page<orvotypes::BookAccess>> GetBookAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                                  int64_t bookId, bool isGroup, const orvotypes::Pagination& p);
// The grant of (BookId, Domain, AccessTo, IsGroup): its permission text, or
// the row itself.
Status UpdateBookAccess(const Context& ctx, Dialect& db, const orvotypes::BookAccess& a);
Status DeleteBookAccess(const Context& ctx, Dialect& db, const orvotypes::BookAccess& a);
// The books of domain that user reaches by his own rows (owner rows
// included) or, with is_group, by one of groups (bookId 0: all), once each
// with the permission text that sorts first ("all" before "read") and the
// owner's address.
Result<Page<orvotypes::SharedBook>> GetSharedBooks(const Context& ctx, Dialect& db, const std::string& domain,
                                                   const std::string& user, const std::vector<std::string>& groups,
                                                   int64_t bookId, const orvotypes::Pagination& p);

// The contact with its data in one transaction; sets obj.Id. A UID the book
// holds already fails on the unique key; kBookNotFound when the book is not
// the domain's. The data must be a JSON document.
Status AddBookObjectData(const Context& ctx, Dialect& db, const std::string& domain,
                         orvotypes::BookObjectWithData& obj);
Result<std::vector<orvotypes::BookObject>> GetBookObjects(const Context& ctx, Dialect& db, const std::string& domain,
                                                          int64_t bookId);
// The contact of that exact UID with its data (the database's normal form
// of the JSON written); none when the book holds no such contact.
Result<std::optional<orvotypes::BookObjectWithData>> GetBookObjectData(const Context& ctx, Dialect& db,
                                                                       const std::string& domain, int64_t bookId,
                                                                       const std::string& uid);
// The contacts of the book with their data, in id order: those whose UID is
// among uids, or every one when uids is none; one statement.
Result<std::vector<orvotypes::BookObjectWithData>> GetBookObjectsData(const Context& ctx, Dialect& db,
                                                                     const std::string& domain, int64_t bookId,
                                                                     const std::vector<std::string>* uids);
// The data and change time of the contact obj.Id, in one transaction;
// orvotypes::EtagError() when it is no contact of the domain's books (deleted
// since it was read), and nothing is written.
Status UpdateBookObjectData(const Context& ctx, Dialect& db, const std::string& domain,
                            const orvotypes::BookObjectWithData& obj);
// The contact of that exact UID (an empty UID names only a contact stored
// with an empty UID) with its data; nothing when there is none.
Status DeleteBookObject(const Context& ctx, Dialect& db, const std::string& domain, int64_t bookId,
                        const std::string& uid);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::books::store
