// The banned-address page over the ban list of the security service.
#include "ctl_ng/actions/bans/bans.h"

#include <algorithm>

#include "ctl_ng/actions/listpage/listpage.h"
#include "ctl_ng/tools/tools.h"
#include "security/security.h"

namespace orvo::ctl_ng::actions::bans {

namespace {

namespace tk = pagekit::tk;
namespace lp = listpage;

// Shows the banned addresses and lifts bans by plugging calls of the security service into the
// shared list-page code. One constant layout gives both actions their texts, action names and
// field name. ListPage supplies a callback that fetches one page, while UnBan reads the removal
// from the form, carries it out and then renders ListPage.
const lp::Layout& Layout() {
  static const lp::Layout l{
      .title = "Заблокированные IP",
      .listAction = "banned_ips",
      .addAction = "",
      .removeAction = "unban_ip",
      .field = "ip",
      .addPlaceholder = "",
      .column = "IP",
      .rowButton = "Разблокировать",
      .countAll = "Заблокированных IP в списке: {}",
      .countFound = "Найдено заблокированных IP: {}",
      .confirmPage = "Удалить все заблокированные IP на странице?",
      .confirmAll = "Удалить все заблокированные IP?",
      .tableClass = "table-striped",
  };
  return l;
}

}  // namespace

tk::Result ListPage(const Context& ctx, structs::Session&, Params params) {
  return lp::Show(ctx, Layout(), std::move(params), [&](const std::string& search, int64_t page) -> Result<lp::Shown> {
    // Raises page 0 to 1, so "0" shows the first page here and not all bans at once.
    auto got = security::GetBannedIPs(ctx, search, std::max<int64_t>(page, 1), lp::kPageSize);
    if (!got) return std::unexpected(got.error());
    return lp::Shown{std::move(got->ips), got->total};
  });
}

tk::Result UnBan(const Context& ctx, structs::Session& rec, Params params) {
  auto removal = lp::ReadRemoval(Layout(), params);
  if (!removal) return tools::TracedServerError(ctx, removal.error());
  // The first callback lifts one address; the second passes an empty address, which lifts all
  // bans.
  auto done = lp::Remove(
      *removal, [&](const std::string& ip) { return security::UnBanIP(ctx, ip, "", 1, lp::kPageSize); },
      [&] { return security::UnBanIP(ctx, "", "", 0, lp::kPageSize); });
  if (!done) return tools::TracedServerError(ctx, done.error());
  return ListPage(ctx, rec, {});
}

}  // namespace orvo::ctl_ng::actions::bans
