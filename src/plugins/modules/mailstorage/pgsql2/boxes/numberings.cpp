// The process-wide numberings of the folders read last.
#include "plugins/modules/mailstorage/pgsql2/boxes/numberings.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

namespace {

struct Kept {
  std::mutex mu;
  // Most recently used first.
  std::list<std::pair<std::string, SharedNumbering>> order;
  std::unordered_map<std::string, std::list<std::pair<std::string, SharedNumbering>>::iterator> byKey;
  uint64_t uids = 0;
};

Kept& kept() {
  static Kept* k = new Kept();  // outlives the sessions of every thread
  return *k;
}

}  // namespace

SharedNumbering FindNumbering(const std::string& key) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  auto it = k.byKey.find(key);
  if (it == k.byKey.end()) return {};
  k.order.splice(k.order.begin(), k.order, it->second);
  return it->second->second;
}

void KeepNumbering(const std::string& key, SharedNumbering n) {
  if (!n.numbering || n.numbering->Count() > kSharedUids) return;
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  if (auto it = k.byKey.find(key); it != k.byKey.end()) {
    k.uids -= it->second->second.numbering->Count();
    k.order.erase(it->second);
    k.byKey.erase(it);
  }
  k.uids += n.numbering->Count();
  k.order.emplace_front(key, std::move(n));
  k.byKey[key] = k.order.begin();
  while (k.uids > kSharedUids && !k.order.empty()) {
    auto& last = k.order.back();
    k.uids -= last.second.numbering->Count();
    k.byKey.erase(last.first);
    k.order.pop_back();
  }
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
