// The address-book pages of both consoles: the entry page, the owner's list and properties form, the access lists
// and the shared list.
#pragma once

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/cals/collection.h"

namespace orvo::ctl_ng::actions::books {

// The address books as the shared pages see them.
const cals::collection::Kind& BookKind();

// "books": the administrator's "Общие адресные книги", a user's "Мои
// адресные книги" and "Доступные мне".
pagekit::tk::Result Books(const Context& ctx, structs::Session& rec, Params params);
// "books_domains": the domain choice.
pagekit::tk::Result Domains(const Context& ctx, structs::Session& rec, Params params);
// "books_my_list": the address books the session's user owns in its domain.
pagekit::tk::Result MyList(const Context& ctx, structs::Session& rec, Params params);
// "books_add_book": adds the book "book_name" and shows the first list page.
pagekit::tk::Result AddBook(const Context& ctx, structs::Session& rec, Params params);
// "books_update_book_page" and "books_update_book": the name form of a book
// the user owns, and its rename to "name".
pagekit::tk::Result UpdateBookPage(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result UpdateBook(const Context& ctx, structs::Session& rec, Params params);
// "books_delete_book": as cals::collection::Delete.
pagekit::tk::Result DeleteBook(const Context& ctx, structs::Session& rec, Params params);
// "books_shared_list": the address books the user or his groups reach.
pagekit::tk::Result SharedList(const Context& ctx, structs::Session& rec, Params params);

// Registers the address-book actions of the administrator's (admin) or the user's registry.
void Register(Registry& reg, bool admin);

}  // namespace orvo::ctl_ng::actions::books
