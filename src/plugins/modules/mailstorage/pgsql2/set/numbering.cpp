/*
 * Turns the message sets a client names into positions in an ascending list of UIDs, and those
 * positions into SQL conditions or UID sets. Index i holds the message with sequence number i + 1.
 * Runs from Pick are read against the same list, so runs taken before an Erase no longer fit it.
 * The list is the one the folder already knows, or else is read with one query.
 */
#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"

#include <algorithm>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::set {

uint64_t Numbering::NumOf(uint64_t uid) const {
  auto it = std::lower_bound(uids_.begin(), uids_.end(), uid);
  return it != uids_.end() && *it == uid ? static_cast<uint64_t>(it - uids_.begin()) + 1 : 0;
}

uint64_t Numbering::NumOf(uint64_t uid, size_t& hint) const {
  // hint is the number of the last UID found and so also the index of the one after it.
  if (hint < uids_.size() && uids_[hint] == uid) return ++hint;
  // Covers a single skipped UID: index hint + 1 has number hint + 2.
  if (hint + 1 < uids_.size() && uids_[hint + 1] == uid) {
    hint += 2;
    return hint;
  }
  const uint64_t n = NumOf(uid);
  if (n != 0) hint = n;
  return n;
}

Runs Numbering::Pick(const Context& ctx, const std::string& set, bool uid) const {
  Runs runs;
  if (uids_.empty()) return runs;
  const auto gen = NewConditionGenerator(ctx, set, uid ? Last() : Count(), uid);
  auto add = [&](uint64_t lo, uint64_t hi) {  // an inclusive range of the set
    // Without this, lo - 1 below would wrap around; a lone 0 becomes 1 to 0 and is dropped.
    if (lo == 0) lo = 1;  // numbers and UIDs start at 1
    if (lo > hi) return;
    size_t b, e;
    if (uid) {
      b = static_cast<size_t>(std::lower_bound(uids_.begin(), uids_.end(), lo) - uids_.begin());
      e = static_cast<size_t>(std::upper_bound(uids_.begin(), uids_.end(), hi) - uids_.begin());
    } else {
      b = static_cast<size_t>(lo - 1);
      // An inclusive last number equals the exclusive end index: 2:4 gives [1, 4). A start past
      // the end leaves b >= e and adds nothing.
      e = static_cast<size_t>(std::min<uint64_t>(hi, uids_.size()));
    }
    if (b < e) runs.emplace_back(b, e);
  };
  for (uint64_t n : gen.nums) add(n, n);
  for (auto [lo, hi] : gen.ranges) add(lo, hi);
  std::sort(runs.begin(), runs.end());
  Runs merged;
  for (const auto& r : runs) {
    // Runs that only touch are joined too, so 1:2,3:5 becomes the single run [0, 5) and
    // UidCondition can use one range.
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  return merged;
}

std::string Numbering::UidCondition(const Runs& runs,
                                    const std::function<std::string(util::pg::Param)>& bind) const {
  if (runs.size() == 1 && runs[0].second - runs[0].first == 1) {
    // One message: an equality, whose generic plan PostgreSQL keeps for the
    // prepared statement (a range of one UID is planned anew every time).
    return fmt::format("m.id = {}::bigint", bind(static_cast<int64_t>(uids_[runs[0].first])));
  }
  if (runs.size() == 1) {
    const std::string lo = bind(static_cast<int64_t>(uids_[runs[0].first]));
    const std::string hi = bind(static_cast<int64_t>(uids_[runs[0].second - 1]));
    return fmt::format("m.id >= {}::bigint and m.id <= {}::bigint", lo, hi);
  }
  std::vector<int64_t> list;
  list.reserve(RunsSize(runs));
  for (auto [b, e] : runs)
    for (size_t i = b; i < e; ++i) list.push_back(static_cast<int64_t>(uids_[i]));
  return fmt::format("m.id = any({}::bigint[])", bind(util::pg::Param(list)));
}

std::string Numbering::UidSet(const Runs& runs) const {
  std::string out;
  for (auto [b, e] : runs) {
    if (!out.empty()) out += ',';
    out += std::to_string(uids_[b]);
    // The end is exclusive, hence e - 1. UIDs 4, 7, 9 in one run give 4:9.
    if (e - b > 1) out += ':' + std::to_string(uids_[e - 1]);
  }
  return out;
}

std::vector<uint64_t> Numbering::Erase(const std::vector<uint64_t>& uids) {
  std::vector<uint64_t> nums;
  for (uint64_t u : uids)
    if (uint64_t n = NumOf(u)) nums.push_back(n);
  std::sort(nums.begin(), nums.end());
  nums.erase(std::unique(nums.begin(), nums.end()), nums.end());
  std::vector<uint64_t> out;
  // Each earlier removal moves the later messages down by one: numbers 2, 3, 5 come out as 2, 2,
  // 3.
  for (size_t i = 0; i < nums.size(); ++i) out.push_back(nums[i] - i);
  std::vector<uint64_t> gone(uids);
  std::sort(gone.begin(), gone.end());
  std::vector<uint64_t> rest;
  rest.reserve(uids_.size());
  for (uint64_t u : uids_)
    if (!std::binary_search(gone.begin(), gone.end(), u)) rest.push_back(u);
  // Replaced only now, because the numbers above had to be looked up in the old list.
  uids_ = std::move(rest);
  return out;
}

uint64_t RunsSize(const Runs& runs) {
  uint64_t n = 0;
  for (auto [b, e] : runs) n += e - b;
  return n;
}

Result<std::shared_ptr<const Numbering>> ReadNumbering(const Context& ctx, util::pg::Pool& pool,
                                                      const std::string& prefix, const std::string& folder) {
  // One array in UID order (the folder-and-UID index's), not a row per message.
  auto rows = ORVO_TRY(pool.Query(ctx,
                                  "select array(select m.id from " + ifaces::Table(prefix, "message") +
                                      " m where m.folder_id = (select f.id from " + ifaces::Table(prefix, "folder") +
                                      " f where f.name = $1) order by m.id)",
                                  {folder}));
  std::vector<uint64_t> uids;
  // A missing or empty folder still gives one row, as array() over no rows is an empty array.
  if (rows.Count() == 1) {
    const auto ids = ORVO_TRY(rows.IntArray(0, 0));
    uids.reserve(ids.size());
    for (int64_t id : ids) uids.push_back(static_cast<uint64_t>(id));
  }
  return std::make_shared<const Numbering>(std::move(uids));
}

Result<std::shared_ptr<const Numbering>> NumberingOf(const Context& ctx, const ifaces::MBox& folder,
                                                    util::pg::Pool& pool) {
  // Used as it stands, without a query, so it may differ from what the database holds now.
  if (auto known = folder.ClientNumbering()) return known;
  return ORVO_TRY(ReadNumbering(ctx, pool, folder.Prefix(), folder.Name()));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::set
