// Owner rows and access grants of the shared groupware collections (calendars, address books).
//
// A collection belongs to the domain of its owner row (the access row with
// is_owner true); an access row to the domain it names. Every statement here
// that names a collection by id carries that domain condition, so an id of
// another domain is not found and changes nothing. The owner row is written
// with the collection and removed with it only: grant updates and deletes
// never touch it. Nothing here checks who may act.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

// The tables of one kind of collection.
struct Collections {
  const char* table;        // the collections, by id
  const char* access;       // their owner and grant rows
  const char* idCol;        // the collection's id in access and objects
  const char* objects;      // the collection's objects, by id
  const char* objectsData;  // the objects' data, by object_id
  const char* notFound;     // the failure of an add into a collection that is not the domain's
};
inline constexpr Collections kCalendars{"cals_calendars", "cals_calendars_access", "cal_id", "cals_objects",
                                        "cals_objects_data", "calendar not found"};
inline constexpr Collections kBooks{"books_books", "books_books_access", "book_id", "books_objects",
                                    "books_objects_data", "address book not found"};

// An access row of either kind.
struct Grant {
  int64_t id = 0;  // the collection
  std::string domain;
  std::string accessTo;  // an address or a group name
  bool isOwner = false;
  std::string permissions;
  bool isGroup = false;
};

// Grant and a record of one kind (CalendarAccess, BookAccess), whose
// collection id is the member id.
template <typename A>
Grant ToGrant(const A& a, int64_t A::*id) {
  return Grant{a.*id, a.Domain, a.AccessTo, a.IsOwner, a.Permissions, a.IsGroup};
}
template <typename A>
A FromGrant(Grant g, int64_t A::*id) {
  A a;
  a.*id = g.id;
  a.Domain = std::move(g.domain);
  a.AccessTo = std::move(g.accessTo);
  a.IsOwner = g.isOwner;
  a.Permissions = std::move(g.permissions);
  a.IsGroup = g.isGroup;
  return a;
}
template <typename A>
Page<A> FromGrants(Page<Grant> p, int64_t A::*id) {
  Page<A> out{{}, p.total};
  for (auto& g : p.list) out.list.push_back(FromGrant<A>(std::move(g), id));
  return out;
}

// The condition that the collection idExpr (an expression qualified by its
// table; the condition's own alias is "ow") is the domain's and, with owner,
// that this address owns it.
std::string OfDomain(util::pg::Params& args, const Collections& t, const std::string& idExpr,
                     const std::string& domain, const std::string* owner = nullptr);
// "select <OfDomain of collection id>", answered by IsYes.
std::string DomainCheck(util::pg::Params& args, const Collections& t, int64_t id, const std::string& domain,
                        const std::string* owner = nullptr);
Result<bool> IsYes(const util::pg::Rows& rows);

// The owner row of the collection id just made in tx.
Status AddOwnerRow(util::pg::Tx& tx, const Collections& t, int64_t id, const Grant& owner);
// The collections of alias "c" that user owns in domain (id 0: all of them),
// their name matching the page's search, paged by id: column 0 the total,
// then columns.
Result<util::pg::Rows> OwnedRows(const Context& ctx, ifaces::Dialect& db, const Collections& t,
                                 const std::string& columns, const std::string& domain, const std::string& user,
                                 int64_t id, const orvotypes::Pagination& p);
// The collection with its access rows, its objects and their data (rows
// that hang on the objects go with them), in one transaction; owner given:
// only a collection that address owns.
Status DeleteCollection(const Context& ctx, ifaces::Dialect& db, const Collections& t, const std::string& domain,
                        const std::string* owner, int64_t id);

// Adds the grant unless the collection already has a row for (domain,
// accessTo), whatever its flags; a collection that is not the domain's
// fails with t.notFound.
Status AddGrant(const Context& ctx, ifaces::Dialect& db, const Collections& t, const Grant& g);
// The collection's grants of one kind (never the owner row); the search
// matches the address or group name; by address.
Result<Page<Grant>> ListGrants(const Context& ctx, ifaces::Dialect& db, const Collections& t,
                               const std::string& domain, int64_t id, bool isGroup, const orvotypes::Pagination& p);
// The permission text, or the row itself, of the grant (id, domain,
// accessTo, isGroup), of a collection whose owner row is in that domain.
Status UpdateGrant(const Context& ctx, ifaces::Dialect& db, const Collections& t, const Grant& g);
Status DeleteGrant(const Context& ctx, ifaces::Dialect& db, const Collections& t, const Grant& g);
// The collections of alias "c" in domain that user reaches by his own rows
// (owner rows included) or, with is_group, by one of groups (id 0: all),
// once each, their name matching the page's search, paged by id: column 0
// the total, then columns, the change time in microseconds, the owner's
// address and the permission text that sorts first ("all" before "read").
Result<util::pg::Rows> SharedRows(const Context& ctx, ifaces::Dialect& db, const Collections& t,
                                  const std::string& columns, const std::string& domain, const std::string& user,
                                  const std::vector<std::string>& groups, int64_t id,
                                  const orvotypes::Pagination& p);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
