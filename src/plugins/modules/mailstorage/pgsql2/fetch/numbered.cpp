// The numbered message table of the FETCH and STORE statements.
#include "plugins/modules/mailstorage/pgsql2/fetch/numbered.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

namespace {

// The lowest and the highest number the set can select (0, 0 when none).
std::pair<uint64_t, uint64_t> Span(const set::ConditionGenerator& gen) {
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint64_t n : gen.nums) {
    if (n == 0) continue;
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  for (auto [a, b] : gen.ranges) {
    a = std::max<uint64_t>(a, 1);
    if (a > b) continue;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  if (hi == 0) return {0, 0};
  return {lo, hi};
}

}  // namespace

uint64_t SelectionBound(const set::ConditionGenerator& gen) {
  std::set<uint64_t> nums(gen.nums.begin(), gen.nums.end());
  nums.erase(0);  // numbers and UIDs start at 1
  uint64_t n = nums.size();
  for (auto [lo, hi] : gen.ranges) {
    lo = std::max<uint64_t>(lo, 1);
    if (lo > hi) continue;
    const uint64_t width = hi - lo + 1;
    n = width > UINT64_MAX - n ? UINT64_MAX : n + width;
  }
  return n;
}

Numbered NumberedMessages(const std::string& prefix, const set::ConditionGenerator& gen,
                          const std::string& folderParam) {
  const std::string msgs = ifaces::Table(prefix, "message");
  const std::string cond = gen.Condition();
  const auto [lo, hi] = Span(gen);
  Numbered out;
  if (gen.uid) {
    // Numbers run on without gaps: those of the messages from the lowest UID
    // asked for are the count of the messages before it plus their place
    // from there; messages above the highest UID change none of them.
    const std::string folderId =
        fmt::format("(select f.id from {} f where f.name = {})", ifaces::Table(prefix, "folder"), folderParam);
    out.from = fmt::format(
        "(select (select count(*) from {0} c where c.folder_id = {1} and c.id < {2}) + "
        "row_number() over (order by m.id)::bigint as num, m.id, m.date, m.size from {0} m "
        "where m.folder_id = {1} and m.id >= {2} and m.id <= {3}) m",
        msgs, folderId, lo, hi);
  } else {
    // The bound on num lets the database stop numbering at the highest number.
    out.from = fmt::format(
        "(select row_number() over (order by m.id)::bigint as num, m.id, m.date, m.size from {} m "
        "where m.folder_id = (select f.id from {} f where f.name = {})) m",
        msgs, ifaces::Table(prefix, "folder"), folderParam);
  }
  out.where = gen.uid ? cond : fmt::format("{} and m.num <= {}", cond, hi);
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
