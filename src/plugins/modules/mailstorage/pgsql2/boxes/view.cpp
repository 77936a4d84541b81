/*
 * Maps between message UIDs and 1-based sequence numbers, and translates iterator results from one
 * such mapping to another. A Numbering holds the UIDs in order plus a reverse lookup; selection
 * and removal both go through that pair. The Renumbered overloads wrap a fetch, store or search
 * iterator: each number it yields is turned into a UID by the live numbering, then into a number
 * by the known one, and messages without a known number are dropped.
 */
#include "plugins/modules/mailstorage/pgsql2/boxes/view.h"

#include <algorithm>
#include <optional>
#include <set>

#include "plugins/modules/mailstorage/pgsql2/set/set.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

// The loop reads uids_, not the parameter, which has already been moved from. Position 0 gets
// number 1, leaving 0 free to mean "not found".
Numbering::Numbering(std::vector<uint64_t> uids) : uids_(std::move(uids)) {
  for (size_t i = 0; i < uids_.size(); ++i) num_[uids_[i]] = i + 1;
}

uint64_t Numbering::NumOf(uint64_t uid) const {
  auto it = num_.find(uid);
  return it == num_.end() ? 0 : it->second;
}

// Resolves a set of sequence numbers to UIDs in ascending order. Overlapping entries count once,
// and numbers for which UidOf gives 0 are left out.
std::vector<uint64_t> Numbering::Select(const Context& ctx, const std::string& set) const {
  auto gen = set::NewConditionGenerator(ctx, set, Count(), false);
  std::set<uint64_t> nums(gen.nums.begin(), gen.nums.end());
  // Ranges include both ends; the lower one is raised to 1 because numbering starts there.
  for (const auto& [lo, hi] : gen.ranges)
    for (uint64_t n = std::max<uint64_t>(lo, 1); n <= hi; ++n) nums.insert(n);
  std::vector<uint64_t> out;
  for (uint64_t n : nums)
    if (uint64_t u = UidOf(n)) out.push_back(u);
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the UIDs and returns the numbers to report one after another, each valid once the
// earlier removals are applied. Unknown UIDs are ignored.
std::vector<uint64_t> Numbering::Erase(const std::vector<uint64_t>& uids) {
  std::vector<uint64_t> nums;
  for (uint64_t u : uids)
    if (uint64_t n = NumOf(u)) nums.push_back(n);
  std::sort(nums.begin(), nums.end());
  // A repeated UID must count once, or the shift below would be too large.
  nums.erase(std::unique(nums.begin(), nums.end()), nums.end());
  std::vector<uint64_t> out;
  // Each earlier removal moves later messages down by one: erasing 20 and 30 from 10,20,30,40
  // finds numbers 2,3 and returns 2,2.
  for (size_t i = 0; i < nums.size(); ++i) out.push_back(nums[i] - i);
  std::set<uint64_t> gone(uids.begin(), uids.end());
  std::vector<uint64_t> rest;
  for (uint64_t u : uids_)
    if (!gone.contains(u)) rest.push_back(u);
  *this = Numbering(std::move(rest));
  return out;
}

// Lists every number singly without folding runs, so 2,3,5 gives "2,3,5"; no numbers give an empty
// string.
std::string NumberSet(const std::vector<uint64_t>& nums) {
  std::string out;
  for (uint64_t n : nums) {
    if (!out.empty()) out += ",";
    out += std::to_string(n);
  }
  return out;
}

namespace {

// Renumbers the values of In (ImapFetchIter or ImapStoreFlagsIter, whose
// values carry Num) from live to known numbers.
template <typename Iter, typename Val>
class renumbered : public Iter {
 public:
  renumbered(std::shared_ptr<Iter> in, std::shared_ptr<const Numbering> live, std::shared_ptr<const Numbering> known)
      : in_(std::move(in)), live_(std::move(live)), known_(std::move(known)) {}
  Status Close(const Context& ctx) override { return in_->Close(ctx); }
  // Failed values skip the translation and are passed on, so the caller sees the error through
  // Val.
  bool Next(const Context& ctx) override {
    while (in_->Next(ctx)) {
      auto v = in_->Val(ctx);
      if (v) {
        // With live UIDs 10,30 and known UIDs 10,20,30, live number 2 is UID 30, which becomes 3.
        uint64_t n = known_->NumOf(live_->UidOf(v->Num));
        if (n == 0) continue;
        v->Num = n;
      }
      val_.emplace(std::move(v));
      return true;
    }
    return false;
  }
  // Returns a copy of the stored result, so repeated calls between two Next calls agree.
  Result<Val> Val_(const Context&) {
    if (!val_) return commerr::Fail("no current value");
    return *val_;
  }

 protected:
  std::shared_ptr<Iter> in_;
  std::shared_ptr<const Numbering> live_, known_;
  std::optional<Result<Val>> val_;
};

class renumberedFetch : public renumbered<orvotypes::ImapFetchIter, orvotypes::ImapFetchVal> {
 public:
  using renumbered::renumbered;
  Result<orvotypes::ImapFetchVal> Val(const Context& ctx) override { return Val_(ctx); }
  bool MissedSome() const override { return in_->MissedSome(); }
};

class renumberedStore : public renumbered<orvotypes::ImapStoreFlagsIter, orvotypes::ImapStoreVal> {
 public:
  using renumbered::renumbered;
  Result<orvotypes::ImapStoreVal> Val(const Context& ctx) override { return Val_(ctx); }
};

// Search values are bare numbers with no Num field, so this repeats the template's logic on the
// value itself.
class renumberedSearch : public orvotypes::ImapSearchIter {
 public:
  renumberedSearch(std::shared_ptr<orvotypes::ImapSearchIter> in, std::shared_ptr<const Numbering> live,
                   std::shared_ptr<const Numbering> known)
      : in_(std::move(in)), live_(std::move(live)), known_(std::move(known)) {}
  Status Close(const Context& ctx) override { return in_->Close(ctx); }
  bool Next(const Context& ctx) override {
    while (in_->Next(ctx)) {
      auto v = in_->Val(ctx);
      if (v) {
        uint64_t n = known_->NumOf(live_->UidOf(*v));
        if (n == 0) continue;
        *v = n;
      }
      val_.emplace(std::move(v));
      return true;
    }
    return false;
  }
  Result<uint64_t> Val(const Context&) override {
    if (!val_) return commerr::Fail("no current value");
    return *val_;
  }

 private:
  std::shared_ptr<orvotypes::ImapSearchIter> in_;
  std::shared_ptr<const Numbering> live_, known_;
  std::optional<Result<uint64_t>> val_;
};

}  // namespace

// The iterator shares ownership of both numberings and consults them on each Next, so calling
// Erase on either object meanwhile changes the translation.
std::shared_ptr<orvotypes::ImapFetchIter> Renumbered(std::shared_ptr<orvotypes::ImapFetchIter> in,
                                                     std::shared_ptr<const Numbering> live,
                                                     std::shared_ptr<const Numbering> known) {
  return std::make_shared<renumberedFetch>(std::move(in), std::move(live), std::move(known));
}

std::shared_ptr<orvotypes::ImapStoreFlagsIter> Renumbered(std::shared_ptr<orvotypes::ImapStoreFlagsIter> in,
                                                          std::shared_ptr<const Numbering> live,
                                                          std::shared_ptr<const Numbering> known) {
  return std::make_shared<renumberedStore>(std::move(in), std::move(live), std::move(known));
}

std::shared_ptr<orvotypes::ImapSearchIter> Renumbered(std::shared_ptr<orvotypes::ImapSearchIter> in,
                                                      std::shared_ptr<const Numbering> live,
                                                      std::shared_ptr<const Numbering> known) {
  return std::make_shared<renumberedSearch>(std::move(in), std::move(live), std::move(known));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
