// The address-book pages over the mail-storage facade.
#include "ctl_ng/actions/books/books.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/groupware.h"

namespace orvo::ctl_ng::actions::books {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace ms = plugins::actions::mailstorage;
namespace co = cals::collection;

// Connects address books to the shared collection pages, which do the listing, deletion and access
// editing. BookStore wraps the mail-storage calls as callbacks, Entries turns their replies into
// the common entry form, and BookKind joins that store with the action names, field names and
// texts for books. Most handlers only pass BookKind on to the collection code; adding and renaming
// a book are written out here and end by drawing the user's list again. Register ties the action
// names to the handlers, and those names must agree with the ones in BookKind and in the forms.
template <typename T>
Result<co::Page<co::Entry>> Entries(Result<ms::Paged<T>> r) {
  if (!r) return std::unexpected(r.error());
  co::Page<co::Entry> out{{}, r->Total};
  for (const auto& b : r->List) {
    co::Entry e{b.Id, b.Name, "", ""};
    if constexpr (std::is_same_v<T, orvotypes::SharedBook>) {
      e.owner = b.Owner;
      e.permissions = b.Permissions;
    }
    out.list.push_back(std::move(e));
  }
  return out;
}

// The lambdas fix the page size and fit the storage calls to the signatures the collection code
// expects. They capture nothing, so the store can be kept for the whole run of the program.
co::Store BookStore() {
  co::Store s;
  s.owned = [](const Context& ctx, const std::string& d, const std::string& u, const std::string& search,
               int64_t page) { return Entries(ms::GetUserBooks(ctx, d, u, search, page, co::kPageSize)); };
  s.ownedOne = [](const Context& ctx, const std::string& d, const std::string& u,
                  int64_t id) -> Result<std::optional<co::Entry>> {
    // Two outcomes are kept apart: a failed lookup returns the error, while a book that is not
    // found returns an empty optional inside a successful result.
    auto b = ORVO_TRY(ms::GetUserBook(ctx, d, u, id));
    if (!b) return std::nullopt;
    return co::Entry{b->Id, b->Name, "", ""};
  };
  // The storage call takes list arguments as well as the id. The store's call has none to give, so
  // fixed values are passed.
  s.remove = [](const Context& ctx, const std::string& d, const std::string& u, int64_t id) {
    return ms::DeleteUserBook(ctx, d, u, id, "", 0, co::kPageSize);
  };
  s.shared = [](const Context& ctx, const std::string& d, const std::string& u, const std::vector<std::string>& g,
                int64_t id, const std::string& search, int64_t page) {
    return Entries(ms::GetSharedBooks(ctx, d, u, g, id, search, page, co::kPageSize));
  };
  s.grants = [](const Context& ctx, const std::string& d, int64_t id, bool isGroup, const std::string& search,
                int64_t page) -> Result<co::Page<co::Grant>> {
    // One callback serves both access lists; isGroup selects between grants to groups and grants
    // to email addresses.
    auto r = ORVO_TRY(ms::GetBookAccess(ctx, d, id, isGroup, search, page, co::kPageSize));
    // Total comes from the storage reply and not from the size of List, which is requested one
    // page at a time.
    co::Page<co::Grant> out{{}, r.Total};
    for (const auto& a : r.List) out.list.push_back({a.AccessTo, a.Permissions});
    return out;
  };
  // Assigned directly, so the parameters of these two functions have to stay compatible with the
  // store's fields; a change on either side needs a wrapper like the ones around them.
  s.addGrant = ms::AddBookAccess;
  s.updateGrant = ms::UpdateBookAccess;
  // Wrapped because the storage call also wants a search text and a page size, which the store's
  // call does not pass.
  s.removeGrant = [](const Context& ctx, const std::string& d, int64_t id, const std::string& to, bool isGroup,
                     int64_t page) { return ms::DeleteBookAccess(ctx, d, id, to, isGroup, "", page, co::kPageSize); };
  return s;
}

}  // namespace

const co::Kind& BookKind() {
  // Built on the first call and shared by all later ones, so the returned reference stays valid
  // and the store is made once. The initializers must follow the order in which the fields are
  // declared. A "{}" in a text is a slot for a count or a name and has to survive any rewording.
  static const co::Kind k{
      .entryAction = "books",
      .prefix = "books",
      .idField = "book_id",
      .nameField = "book_name",
      .createAction = "books_add_book",
      .propertiesAction = "books_update_book_page",
      .deleteAction = "books_delete_book",
      .createCarriesList = false,
      .createPlaceholder = "название книги",
      .adminTitle = "Общие адресные книги",
      .userTitle = "Мои адресные книги",
      .countAll = "Адресных книг в списке: {}",
      .countFound = "Найдено адресных книг: {}",
      .rowQuestion = "Удалить адресную книгу \"{}\"?",
      .pageQuestion = "Удалить все адресные книги на странице?",
      .allQuestion = "Удалить все адресные книги?",
      .accessTitle = "Редактирование доступа к адресной книге \"{}\"",
      .emailTitle = "Список доступа для адресов email к адресной книге \"{}\"",
      .groupTitle = "Список доступа для групп к адресной книге \"{}\"",
      .store = BookStore(),
  };
  return k;
}

// Only draws the entry menu. An administrator gets the domain list, while a user gets his own
// books and those shared with him.
tk::Result Books(const Context&, structs::Session& rec, Params params) {
  tk::Result res;
  res.Title = "Адресные книги";
  const bool admin = co::AdminLogin(rec);
  return macros::Block(co::BaseUri(rec), std::move(res),
                       co::EntryItems(rec,
                                      admin ? std::vector<std::pair<std::string, std::string>>{{"books_domains", "Общие адресные книги"}}
                                            : std::vector<std::pair<std::string, std::string>>{{"books_my_list", "Мои адресные книги"},
                                                                                               {"books_shared_list", "Доступные мне"}},
                                      params));
}

tk::Result Domains(const Context& ctx, structs::Session& rec, Params) {
  return co::Domains(ctx, rec, BookKind(), "Общие адресные книги для домена");
}

// Also the closing screen of AddBook and UpdateBook, which call it directly after a successful
// write.
tk::Result MyList(const Context& ctx, structs::Session& rec, Params params) {
  return co::MyList(ctx, rec, BookKind(), std::move(params));
}

tk::Result AddBook(const Context& ctx, structs::Session& rec, Params params) {
  // The owner is taken from the session and only the name from the request, so the book is created
  // for the logged-in user.
  if (Status st = ms::AddUserBook(ctx, rec.Domain, rec.User, tools::Param(params, "book_name")); !st)
    return tools::TracedServerError(ctx, st.error());
  // Empty parameters keep the submitted book_name from reaching the list page.
  return MyList(ctx, rec, {});
}

tk::Result UpdateBookPage(const Context& ctx, structs::Session& rec, Params params) {
  // Own access is required, and the entry that comes back supplies the id and name used below in
  // place of the posted text.
  auto e = co::Authorize(ctx, rec, BookKind(), tools::Param(params, "book_id"), co::Need::kOwn);
  if (!e) return tools::TracedServerError(ctx, e.error());
  const orvotypes::ParamRows rows{nlohmann::json::array({1, "name", "Название", e->name})};
  el::Els trs = tools::ConstructParamsWithArgs(rows, {});
  trs.push_back(el::Tr({el::Td({el::Text("")}), el::Td({tk::Submit("Сохранить", "btn btn-outline-success btn-block"),
                                                        tk::Hidden("book_id", std::to_string(e->id))})}));
  // The hidden action sends the form to UpdateBook, and the hidden book_id in the button row tells
  // it which book to change.
  el::El form =
      tk::PostForm(co::BaseUri(rec), {tk::Hidden("action", "books_update_book"), tk::Hidden("mail_domain", rec.Domain),
                                      el::Table(tk::CentredTable("min-width: 400px;"), {el::Tbody(std::move(trs))})});
  tk::Result res;
  res.Title = fmt::format("Настройки адресной книги \"{}\"", e->name);
  res.CSS = tools::SettingsFormStyle();
  // The request's parameters are handed to the back link so the list can reopen with them. They
  // are moved, so nothing after this line may read params.
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"books_my_list", std::move(params)});
  return macros::Block(co::BaseUri(rec), std::move(res), form);
}

tk::Result UpdateBook(const Context& ctx, structs::Session& rec, Params params) {
  // The check is repeated because the save is a request of its own: its book_id comes from the
  // client, and having opened the form proves nothing about it.
  auto e = co::Authorize(ctx, rec, BookKind(), tools::Param(params, "book_id"), co::Need::kOwn);
  if (!e) return tools::TracedServerError(ctx, e.error());
  // Only Id and Name are filled in; the other fields of the record keep their defaults.
  orvotypes::Book b;
  b.Id = e->id;
  b.Name = tools::Param(params, "name");
  if (Status st = ms::UpdateUserBook(ctx, rec.Domain, rec.User, b); !st)
    return tools::TracedServerError(ctx, st.error());
  return MyList(ctx, rec, {{"mail_domain", rec.Domain}});
}

tk::Result DeleteBook(const Context& ctx, structs::Session& rec, Params params) {
  return co::Delete(ctx, rec, BookKind(), std::move(params));
}

tk::Result SharedList(const Context& ctx, structs::Session& rec, Params params) {
  return co::SharedList(ctx, rec, BookKind(), std::move(params));
}

// Fills the registry by action name, and assigning to a name that is already there replaces its
// handler. The address-book menu links to books_domains, books_my_list and books_shared_list, so
// renaming one here means renaming it there too.
void Register(Registry& reg, bool admin) {
  reg["books"] = Books;
  reg["books_domains"] = Domains;
  reg["books_my_list"] = MyList;
  reg["books_add_book"] = AddBook;
  reg["books_update_book_page"] = UpdateBookPage;
  reg["books_update_book"] = UpdateBook;
  reg["books_delete_book"] = DeleteBook;
  // The access pages are registered from the same BookKind that the list pages use, so both work
  // with one set of names and one store.
  co::RegisterAccess(reg, BookKind());
  // The list of books shared with the user is left out for administrators, in line with the menu,
  // which offers it only to users.
  if (!admin) reg["books_shared_list"] = SharedList;
}

}  // namespace orvo::ctl_ng::actions::books
