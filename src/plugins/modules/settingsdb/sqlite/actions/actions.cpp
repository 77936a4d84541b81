#include "plugins/modules/settingsdb/sqlite/actions/actions.h"

#include "pagekit/elements/elements.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::settingsdb::sqlite::actions {

namespace el = orvo::pagekit::elements;
namespace sq = orvo::util::sqlite;

namespace {

// Posts the unsaved settings form to the console action "settingsdb_check".
constexpr const char* kCheckScript =
    "var form = document.getElementById('form');"
    " form.querySelectorAll('[name=action]').forEach(function (e) { e.remove(); });"
    " var input = document.createElement('input');"
    " input.type = 'hidden'; input.name = 'action'; input.value = 'settingsdb_check';"
    " form.appendChild(input); form.submit();";

Result<std::any> GetCheckBlock(const Context&, const orvotypes::DoArgs&) {
  std::vector<el::El> block = {el::Tr({
      el::Td({el::Text("")}),
      el::Td({el::Tag("button", {{"class", "btn btn-outline-success btn-block"}, {"onclick", kCheckScript}},
                      {el::Text("Проверить доступность")})}),
  })};
  return std::any(std::move(block));
}

Result<std::any> Check(const Context& ctx, const orvotypes::DoArgs& args) {
  auto it = args.find("DatabaseDir");
  if (it == args.end()) return commerr::Fail("global plugin parameter not set");
  const auto* dir = std::any_cast<std::string>(&it->second);
  if (!dir) return commerr::Fail("parameter DatabaseDir is not a text");
  // The check file is an empty database: default file mode.
  auto pool = ORVO_TRY(OpenPool(DbPath(*dir, kCheckFile), 0));
  Status st = [&]() -> Status {
    auto lease = ORVO_TRY(pool->Acquire(ctx));
    auto tx = ORVO_TRY(sq::Tx::Begin(lease.db()));
    ORVO_TRY(lease->Exec("create table if not exists foo_bar(\n id integer primary key,\n name text not null\n)"));
    ORVO_TRY(lease->Exec("drop table foo_bar"));
    ORVO_TRY(tx.Commit());
    return Ok();
  }();
  auto closed = pool->Close();
  if (!st) return commerr::Fail(st.error());
  if (!closed) return commerr::Fail(closed.error());
  return std::any();
}

}  // namespace

const std::map<std::string, Action>& DoActions() {
  static const std::map<std::string, Action> table = {
      {"get_check_block", GetCheckBlock},
      {"check", Check},
  };
  return table;
}

}  // namespace orvo::plugins::modules::settingsdb::sqlite::actions
