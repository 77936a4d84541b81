// The mailbox hooks: the personal calendar and the personal address book of
// the mailbox's owner, made when the owner has none of that name.
#include <string>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

namespace {

// One kind of owned collection: its table, its access table and the access
// table's column naming the collection.
struct Collection {
  const char* table;
  const char* access;
  const char* idColumn;
  const char* insert;  // the collection row from $1 (its name), returning id
};

const Collection kCalendars{"cals_calendars", "cals_calendars_access", "cal_id",
                            "insert into cals_calendars (name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, "
                            "color) values ($1, 0, 0, true, '') returning id"};
const Collection kBooks{"books_books", "books_books_access", "book_id",
                        "insert into books_books (name) values ($1) returning id"};

// Whether the owner has the collection: the parameters name it, the domain
// and the owner's address.
std::string owned(const Collection& c, const std::string& name, const std::string& domain, const std::string& email) {
  return std::string("exists (select 1 from ") + c.table + " c join " + c.access + " a on a." + c.idColumn +
         " = c.id where c.name = " + name + " and a.domain = " + domain + " and a.access_to = " + email +
         " and a.is_owner)";
}

Status addOwned(const Context& ctx, Folder& inbox, const Collection& c, const std::string& name) {
  ifaces::Dialect& db = inbox.Db();
  auto pool = ORVO_TRY(db.Get(ctx, inbox.Domain()));
  const std::string exists = "select " + owned(c, "$1", "$2", "$3");
  auto rows = ORVO_TRY(pool->Query(ctx, exists, {name, inbox.Domain(), inbox.Email()}));
  if (rows.Count() == 1 && ORVO_TRY(rows.Bool(0, 0))) return Ok();
  const std::string grant = std::string("insert into ") + c.access + " (" + c.idColumn +
                            ", domain, access_to, is_owner, permissions, is_group) values ($1, $2, $3, true, 'all', "
                            "false)";
  ORVO_TRY(db.InTx(ctx, *pool, [&](util::pg::Tx& tx) -> Status {
    // First opens of one mailbox at once: the registration row (made
    // before the hooks run) orders them, and the later ones find the
    // collection made.
    ORVO_TRY(tx.Query("select 1 from mailboxes where email = $1 for update", {inbox.Email()}));
    auto again = ORVO_TRY(tx.Query(exists, {name, inbox.Domain(), inbox.Email()}));
    if (again.Count() == 1 && ORVO_TRY(again.Bool(0, 0))) return Ok();
    auto made = ORVO_TRY(tx.Query(c.insert, {name}));
    int64_t id = ORVO_TRY(made.Int(0, 0));
    ORVO_TRY(tx.Exec(grant, {id, inbox.Domain(), inbox.Email()}));
    return Ok();
  }));
  return Ok();
}

}  // namespace

Status addDefaultCalendar(const Context& ctx, Folder& inbox) {
  ORVO_TRY(addOwned(ctx, inbox, kCalendars, kDefaultCalendar));
  return Ok();
}

Status addDefaultBook(const Context& ctx, Folder& inbox) {
  ORVO_TRY(addOwned(ctx, inbox, kBooks, kDefaultBook));
  return Ok();
}

std::string hooksDone(util::pg::Params& args) {
  auto param = [&](const char* v) {
    args.emplace_back(v);
    return "$" + std::to_string(args.size());
  };
  return owned(kCalendars, param(kDefaultCalendar), "$2", "$1") + " and " +
         owned(kBooks, param(kDefaultBook), "$2", "$1");
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
