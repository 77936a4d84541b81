// The pages that calendars and address books share: the owner's list, its deletes, the access lists and the shared list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::cals::collection {

inline constexpr int64_t kPageSize = 20;

// A calendar or an address book as the pages show it. owner and permissions
// are known for an entry reached by a grant; for the session's own entry
// owner is the session's user and permissions "all".
struct Entry {
  int64_t id = 0;
  std::string name;
  std::string owner;
  std::string permissions;
};

struct Grant {
  std::string accessTo;
  std::string permissions;
};

template <typename T>
struct Page {
  std::vector<T> list;
  int64_t total = 0;
};

// The storage operations of one kind of collection, all on the mail-storage
// facade, with the session's domain.
struct Store {
  std::function<Result<Page<Entry>>(const Context&, const std::string& domain, const std::string& user,
                                    const std::string& search, int64_t page)>
      owned;
  // Empty when user owns no collection of that id in domain.
  std::function<Result<std::optional<Entry>>(const Context&, const std::string& domain, const std::string& user,
                                             int64_t id)>
      ownedOne;
  // id 0: every collection of the user in domain.
  std::function<Status(const Context&, const std::string& domain, const std::string& user, int64_t id)> remove;
  // The collections user or his groups reach (id 0: all), with his permission.
  std::function<Result<Page<Entry>>(const Context&, const std::string& domain, const std::string& user,
                                    const std::vector<std::string>& groups, int64_t id, const std::string& search,
                                    int64_t page)>
      shared;
  std::function<Result<Page<Grant>>(const Context&, const std::string& domain, int64_t id, bool isGroup,
                                    const std::string& search, int64_t page)>
      grants;
  std::function<Status(const Context&, const std::string& domain, int64_t id, const std::string& accessTo,
                       const std::string& permissions, bool isGroup)>
      addGrant;
  std::function<Status(const Context&, const std::string& domain, int64_t id, const std::string& accessTo,
                       bool isGroup, const std::string& permissions)>
      updateGrant;
  // One grant; an empty accessTo with page 0 and no search: every grant of the kind.
  std::function<Status(const Context&, const std::string& domain, int64_t id, const std::string& accessTo,
                       bool isGroup, int64_t page)>
      removeGrant;
};

// The names and texts of one kind. Texts with "{}" take a number or a name.
struct Kind {
  std::string entryAction;  // "calendars"
  std::string prefix;       // "cals": actions are prefix + "_my_list" ...
  std::string idField, nameField;
  std::string createAction;  // the list's create form posts here
  std::string propertiesAction, deleteAction;  // the row buttons "Свойства" and "Удалить"
  bool createCarriesList = true;  // the create form carries the list's parameters (else only mail_domain)
  std::string createPlaceholder;
  std::string adminTitle, userTitle;
  std::string countAll, countFound;
  std::string rowQuestion, pageQuestion, allQuestion;
  std::string accessTitle, emailTitle, groupTitle;
  Store store;
};

// Whether the session acts for the administrator's login "admin" (the owner
// of the administrator's own calendars and books).
bool AdminLogin(const structs::Session& rec);
// The form URI of the session: "/ctl" for the administrator's login, else "/user_ctl".
std::string BaseUri(const structs::Session& rec);

// What a page may do with a collection.
enum class Need { kView, kChange, kOwn };

// The collection id of the session's domain that the session's user may use
// for need: one he owns, or for kView and kChange one he reaches by a grant
// to his address or one of his groups ("read" or "all" to view, "all" to
// change). An id that is not a number above 0, or any other collection,
// is an error; nothing is read beyond the checks.
Result<Entry> Authorize(const Context& ctx, const structs::Session& rec, const Kind& k, const std::string& idText,
                        Need need);

// The permission values and their labels, in the order offered.
const std::vector<std::pair<std::string, std::string>>& Permissions();
// Whether p is one of those values.
bool KnownPermission(const std::string& p);

// The body of an entry page: one link button per item (action, label), each posting params.
pagekit::elements::El EntryItems(const structs::Session& rec,
                                 const std::vector<std::pair<std::string, std::string>>& items, const Params& params);

// The owner's list for "search" and "page" (empty: 1).
pagekit::tk::Result MyList(const Context& ctx, structs::Session& rec, const Kind& k, Params params);
// Deletes the collection idField (a number above 0 that the user owns), the
// rows a page showed ("delete" = "page", their ids in "rows", a JSON array,
// each one checked as the user's own) or every collection of the user
// ("delete" = "all"); anything else deletes nothing. Then the list.
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, const Kind& k, Params params);
// The administrator's domain choice posting prefix_my_list.
pagekit::tk::Result Domains(const Context& ctx, structs::Session& rec, const Kind& k, const std::string& title);
// The list of the collections the user reaches, read-only.
pagekit::tk::Result SharedList(const Context& ctx, structs::Session& rec, const Kind& k, Params params);

// The access pages: the entry page, the address and group lists, their add
// pages and the add, permission change and delete handlers. Every page with
// an id checks it with Authorize (lists kView, the rest kChange) before the
// storage is read; the owner's own grant is never changed or removed, and
// a permission outside Permissions() is refused.
pagekit::tk::Result EditAccess(const Context& ctx, structs::Session& rec, const Kind& k, Params params);
pagekit::tk::Result AccessList(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params);
pagekit::tk::Result AddAccessMenu(const Context& ctx, structs::Session& rec, const Kind& k, bool groups,
                                  Params params);
pagekit::tk::Result AddAccess(const Context& ctx, structs::Session& rec, const Kind& k, bool groups, Params params);
pagekit::tk::Result UpdateAccess(const Context& ctx, structs::Session& rec, const Kind& k, bool groups,
                                 Params params);
pagekit::tk::Result DeleteAccess(const Context& ctx, structs::Session& rec, const Kind& k, bool groups,
                                 Params params);

// Registers the eleven access actions of k under prefix_... in reg.
void RegisterAccess(Registry& reg, const Kind& k);

}  // namespace orvo::ctl_ng::actions::cals::collection
