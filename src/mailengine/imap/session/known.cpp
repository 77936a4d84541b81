/*
 * Stores a message list as runs of consecutive UIDs, or of zeros, and finds an entry by walking
 * the runs from the front, so that look-ups cost time by runs and not by messages. Building
 * appends through push, while erasing shortens, splits or joins runs. Both keep count_ equal to
 * the sum of the run lengths and leave no empty run; the walks by index rely on this to stop
 * inside a run.
 */
#include "mailengine/imap/session/known.h"

#include <algorithm>
#include <limits>

namespace orvo::mailengine::imap::session {

namespace {

constexpr uint64_t kMaxUid = std::numeric_limits<uint32_t>::max();

}  // namespace

void KnownUids::push(uint64_t uid) {
  // Tested before narrowing, as the cast alone would turn 2^32 + 5 into UID 5.
  const uint32_t u = uid > kMaxUid ? 0 : static_cast<uint32_t>(uid);
  ++count_;
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // The entries 5, 6, 0, 0, 9 become the runs {5,2}, {0,2}, {9,1}.
    const bool extends = u == 0 ? last.first == 0 : last.first != 0 && uint64_t{last.first} + last.count == u;
    if (extends && last.count < std::numeric_limits<uint32_t>::max()) {
      ++last.count;
      return;
    }
  }
  runs_.push_back({u, 1});
}

KnownUids KnownUids::FromNumbers(const std::vector<uint64_t>& uids) {
  KnownUids k;
  for (uint64_t u : uids) k.push(u);
  k.runs_.shrink_to_fit();
  return k;
}

void KnownUids::Clear() {
  runs_ = {};
  count_ = 0;
}

bool KnownUids::HasUnknown() const {
  for (const Run& r : runs_) {
    if (r.first == 0) return true;
  }
  return false;
}

uint64_t KnownUids::UidOf(uint64_t n) const {
  if (n == 0 || n > count_) return 0;
  // With runs {5,2}, {9,3} and n = 4, idx 3 becomes 1 past the first run, giving UID 10.
  uint64_t idx = n - 1;
  for (const Run& r : runs_) {
    if (idx < r.count) return r.first == 0 ? 0 : uint64_t{r.first} + idx;
    idx -= r.count;
  }
  return 0;
}

bool KnownUids::EraseNum(uint64_t n) {
  if (n == 0 || n > count_) return false;
  uint64_t idx = n - 1;
  std::size_t i = 0;
  while (idx >= runs_[i].count) idx -= runs_[i++].count;
  Run& r = runs_[i];
  --count_;
  if (r.first != 0 && idx != 0 && idx + 1 != r.count) {
    // Inside a run of UIDs: split it around the dropped one.
    const Run right{static_cast<uint32_t>(r.first + idx + 1), static_cast<uint32_t>(r.count - idx - 1)};
    // Shorten r before the insert, which may reallocate runs_ and leave r dangling. Dropping 6
    // from {5,4} gives {5,1} and {7,2}.
    r.count = static_cast<uint32_t>(idx);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, right);
    return true;
  }
  if (r.first != 0 && idx == 0) ++r.first;
  --r.count;
  if (r.count != 0) return true;
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
  // The neighbours may now continue each other.
  if (i > 0 && i < runs_.size()) {
    Run& a = runs_[i - 1];
    const Run& b = runs_[i];
    // Erasing the zero between {5,2} and {7,1} leaves 5, 6, 7, which becomes {5,3}.
    const bool joins = a.first == 0 ? b.first == 0 : b.first != 0 && uint64_t{a.first} + a.count == b.first;
    if (joins && uint64_t{a.count} + b.count <= std::numeric_limits<uint32_t>::max()) {
      a.count += b.count;
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return true;
}

std::vector<uint64_t> KnownUids::GoneIn(const KnownUids& now) const {
  // now's UID ranges [lo, hi), ordered for the look-ups.
  std::vector<std::pair<uint64_t, uint64_t>> present;
  present.reserve(now.runs_.size());
  for (const Run& r : now.runs_) {
    if (r.first != 0) present.emplace_back(r.first, uint64_t{r.first} + r.count);
  }
  // Runs follow list order, which need not ascend, but the binary search needs sorted ranges.
  std::sort(present.begin(), present.end());
  std::vector<uint64_t> gone;
  uint64_t pos = 0;  // 0-based index in this list of the entry looked at
  auto drop = [&](uint64_t n) {
    // Each removal is counted after the ones before it: a block of removed
    // entries gives one number repeated.
    const uint64_t num = pos + 1 - gone.size();
    gone.insert(gone.end(), n, num);
    pos += n;
  };
  for (const Run& r : runs_) {
    if (r.first == 0) {
      drop(r.count);
      continue;
    }
    uint64_t u = r.first;
    const uint64_t end = uint64_t{r.first} + r.count;
    // Each pass takes the longest stretch that is wholly present or wholly gone; stop is always
    // above u, so the loop ends.
    while (u < end) {
      // The first range that ends after u.
      auto it = std::upper_bound(present.begin(), present.end(), u,
                                 [](uint64_t v, const auto& range) { return v < range.second; });
      if (it != present.end() && it->first <= u) {
        const uint64_t stop = std::min(end, it->second);
        pos += stop - u;
        u = stop;
      } else {
        const uint64_t stop = it == present.end() ? end : std::min(end, it->first);
        drop(stop - u);
        u = stop;
      }
    }
  }
  return gone;
}

}  // namespace orvo::mailengine::imap::session
