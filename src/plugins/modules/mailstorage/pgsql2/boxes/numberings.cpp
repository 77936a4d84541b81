// The process-wide numberings of the folders read last.
#include "plugins/modules/mailstorage/pgsql2/boxes/numberings.h"

#include <list>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

namespace {

// Holds, behind one mutex, two separate stores by folder key: numberings evicted one by one from
// the least recently used end, and pairs of flag and search memos that are dropped all together.
// Each store has its own running total, uids and memoEntries, and each total has to change with
// its container under the same lock, or the limits would be checked against a wrong sum. The
// finders hand out copies of shared pointers, so what a session took stays alive after it is
// dropped here.
struct Kept {
  std::mutex mu;
  // Most recently used first.
  std::list<std::pair<std::string, SharedNumbering>> order;
  std::unordered_map<std::string, std::list<std::pair<std::string, SharedNumbering>>::iterator> byKey;
  uint64_t uids = 0;
  // What FETCH and SEARCH read, by key, and the entries they hold together.
  std::unordered_map<std::string, std::pair<std::shared_ptr<const ifaces::FlagsMemo>,
                                            std::shared_ptr<const ifaces::SearchMemo>>>
      memos;
  uint64_t memoEntries = 0;
};

uint64_t entries(const std::shared_ptr<const ifaces::FlagsMemo>& m) { return m ? m->flags.size() : 0; }
uint64_t entries(const std::shared_ptr<const ifaces::SearchMemo>& m) { return m ? m->ids.size() : 0; }

// m in place of the one of its kind before (member: which of the pair).
template <class M, class Member>
void keep(const std::string& key, std::shared_ptr<const M> m, Member member);

Kept& kept() {
  static Kept* k = new Kept();  // outlives the sessions of every thread
  return *k;
}

template <class M, class Member>
void keep(const std::string& key, std::shared_ptr<const M> m, Member member) {
  // A memo too large to keep still replaces the one before, as none, so that the older one is not
  // found any more.
  if (entries(m) > kSharedUids) m = nullptr;
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  auto& slot = k.memos[key].*member;
  k.memoEntries -= entries(slot);
  k.memoEntries += entries(m);
  slot = std::move(m);
  // This drops the memo just stored too: with 4,000,000 entries held, one of 300,000 more passes
  // the 4,194,304 allowed and leaves the map empty.
  if (k.memoEntries > kSharedUids) {
    k.memos.clear();
    k.memoEntries = 0;
  }
}

// The memo of key of one kind (member: which of the pair), or none.
template <class Member>
auto find(const std::string& key, Member member) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  auto it = k.memos.find(key);
  return it == k.memos.end() ? std::remove_cvref_t<decltype(it->second.*member)>() : it->second.*member;
}

}  // namespace

std::shared_ptr<const ifaces::FlagsMemo> FindFlags(const std::string& key) {
  return find(key, &decltype(Kept::memos)::mapped_type::first);
}

void KeepFlags(const std::string& key, std::shared_ptr<const ifaces::FlagsMemo> m) {
  keep(key, std::move(m), &decltype(Kept::memos)::mapped_type::first);
}

std::shared_ptr<const ifaces::SearchMemo> FindSearch(const std::string& key) {
  return find(key, &decltype(Kept::memos)::mapped_type::second);
}

void KeepSearch(const std::string& key, std::shared_ptr<const ifaces::SearchMemo> m) {
  keep(key, std::move(m), &decltype(Kept::memos)::mapped_type::second);
}

void ForgetMemos(const std::string& key) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  auto it = k.memos.find(key);
  if (it == k.memos.end()) return;
  k.memoEntries -= entries(it->second.first) + entries(it->second.second);
  k.memos.erase(it);
}

SharedNumbering FindNumbering(const std::string& key) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  auto it = k.byKey.find(key);
  if (it == k.byKey.end()) return {};
  // splice relinks the node without copying it, so the iterator in byKey stays valid.
  k.order.splice(k.order.begin(), k.order, it->second);
  return it->second->second;
}

void KeepNumbering(const std::string& key, SharedNumbering n) {
  // With no single numbering above the limit, the eviction below stops before it reaches the one
  // just added.
  if (!n.numbering || n.numbering->Count() > kSharedUids) return;
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  if (auto it = k.byKey.find(key); it != k.byKey.end()) {
    // Read the count before the erase, which frees the node it is read through.
    k.uids -= it->second->second.numbering->Count();
    k.order.erase(it->second);
    k.byKey.erase(it);
  }
  // Counted before n is moved from in the next line.
  k.uids += n.numbering->Count();
  k.order.emplace_front(key, std::move(n));
  k.byKey[key] = k.order.begin();
  // For example, 3,000,000 UIDs kept and 2,000,000 added make 5,000,000: the last goes and
  // 2,000,000 stay.
  while (k.uids > kSharedUids && !k.order.empty()) {
    auto& last = k.order.back();
    k.uids -= last.second.numbering->Count();
    // The key belongs to the list node, so the map entry goes before pop_back destroys it.
    k.byKey.erase(last.first);
    k.order.pop_back();
  }
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
