// The numbered message table of the FETCH and STORE statements.
#include "plugins/modules/mailstorage/pgsql2/fetch/numbered.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

namespace {

uint64_t Highest(const set::ConditionGenerator& gen) {
  uint64_t hi = 0;
  for (uint64_t n : gen.nums) hi = std::max(hi, n);
  for (const auto& [lo, top] : gen.ranges)
    if (lo <= top) hi = std::max(hi, top);
  return hi;
}

}  // namespace

uint64_t SelectionBound(const set::ConditionGenerator& gen) {
  uint64_t n = std::set<uint64_t>(gen.nums.begin(), gen.nums.end()).size();
  for (const auto& [lo, hi] : gen.ranges) {
    if (lo > hi) continue;
    const uint64_t width = hi - lo + 1;
    n = width > UINT64_MAX - n ? UINT64_MAX : n + width;
  }
  return n;
}

Numbered NumberedMessages(const std::string& prefix, const set::ConditionGenerator& gen,
                          const std::string& folderParam) {
  const std::string msgs = ifaces::Table(prefix, "message");
  const std::string folder =
      fmt::format("m.folder_id = (select f.id from {} f where f.name = {})", ifaces::Table(prefix, "folder"), folderParam);
  const std::string cond = gen.Condition();
  const uint64_t top = Highest(gen);
  Numbered out;
  if (gen.uid && SelectionBound(gen) <= kCountedUids) {
    // A message's number is the count of the folder's messages up to it:
    // the UID condition picks the rows through the primary key first.
    out.from = fmt::format(
        "(select (select count(*) from {} c where c.folder_id = m.folder_id and c.id <= m.id)::bigint as num, "
        "m.id, m.date, m.size from {} m where {} and {}) m",
        msgs, msgs, folder, cond);
    out.where = cond;
  } else if (gen.uid) {
    // Messages above the highest UID asked for do not change the numbers below it.
    out.from = fmt::format(
        "(select row_number() over (order by m.id)::bigint as num, m.id, m.date, m.size from {} m "
        "where {} and m.id <= {}) m",
        msgs, folder, top);
    out.where = cond;
  } else {
    // The bound on num lets the database stop numbering at the highest number.
    out.from = fmt::format(
        "(select row_number() over (order by m.id)::bigint as num, m.id, m.date, m.size from {} m where {}) m",
        msgs, folder);
    out.where = fmt::format("{} and m.num <= {}", cond, top);
  }
  return out;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
