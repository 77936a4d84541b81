// Answer caches of the LDAP user database: text keys, a lifetime per entry
// set when it is stored (reads never extend it), a bound on the entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::userdb::ldap::cache {

using Clock = std::chrono::steady_clock;

// A map of text keys to answers, safe for many threads. An expired entry is
// never answered; expired entries are dropped as stores pass them. When the
// cache is full a store first drops the expired entries, then the oldest.
template <typename V>
class Cache {
 public:
  explicit Cache(size_t maxEntries = kDefaultMax);
  static constexpr size_t kDefaultMax = 100000;

  std::optional<V> Get(const std::string& key) const;
  void Set(const std::string& key, V value, std::chrono::seconds ttl);
  size_t Size() const;
  // For tests: the clock the cache reads (steady_clock::now by default).
  void SetClockForTest(std::function<Clock::time_point()> now);

 private:
  using Order = std::list<const std::string*>;               // keys, oldest store first
  using Expiry = std::multimap<Clock::time_point, const std::string*>;
  struct Entry {
    V value;
    Clock::time_point expires;
    typename Order::iterator pos;
    typename Expiry::iterator exp;
  };
  using Map = std::unordered_map<std::string, Entry>;

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  void Erase(typename Map::iterator it);  // mu_ held

  mutable std::mutex mu_;
  const size_t max_;
  Map map_;
  Order order_;
  Expiry expiry_;
  std::function<Clock::time_point()> now_;
};

template <typename V>
Cache<V>::Cache(size_t maxEntries) : max_(maxEntries) {}

template <typename V>
std::optional<V> Cache<V>::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // An entry lives while now < its expiry: at the expiry instant it is gone.
  if (it == map_.end() || Now() >= it->second.expires) return std::nullopt;
  return it->second.value;
}

template <typename V>
void Cache<V>::Erase(typename Map::iterator it) {
  order_.erase(it->second.pos);
  expiry_.erase(it->second.exp);
  map_.erase(it);
}

template <typename V>
void Cache<V>::Set(const std::string& key, V value, std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  const auto now = Now();
  // Drop what has expired: the earliest expiries come first in the index.
  while (!expiry_.empty() && expiry_.begin()->first <= now) Erase(map_.find(*expiry_.begin()->second));
  if (auto it = map_.find(key); it != map_.end()) Erase(it);
  if (ttl <= std::chrono::seconds::zero() || max_ == 0) return;
  while (map_.size() >= max_) Erase(map_.find(*order_.front()));
  auto [it, inserted] = map_.try_emplace(key, Entry{std::move(value), now + ttl, {}, {}});
  it->second.pos = order_.insert(order_.end(), &it->first);
  it->second.exp = expiry_.emplace(it->second.expires, &it->first);
}

template <typename V>
size_t Cache<V>::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

template <typename V>
void Cache<V>::SetClockForTest(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// The value types of the plug-in's caches are instantiated once, in cache.cpp.
extern template class Cache<bool>;
extern template class Cache<int64_t>;
extern template class Cache<std::string>;
extern template class Cache<std::vector<std::string>>;
extern template class Cache<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>>;

// The nine caches of the plug-in, made empty by Init.
struct Holder {
  Cache<bool> AuthCache;
  Cache<std::string> UbeCache;
  Cache<std::vector<std::string>> EaCache;
  Cache<std::string> NeCache;
  Cache<int64_t> UqCache;
  Cache<std::vector<std::string>> GroupListCache;
  Cache<bool> UserIsMemberOfCache;
  Cache<std::vector<std::string>> UserGroupsCache;
  Cache<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> GALCache;

  // The AuthCache key of a password check: sourceID|user|HMAC-SHA-256 of the
  // password (with the source and user) under a random key of this Holder,
  // in hex|master flag ("1" or "0"). The password itself never stands in a key.
  std::string AuthKey(const std::string& sourceID, const std::string& user, const std::string& password,
                      bool master) const;

  Holder();  // draws the random HMAC key

 private:
  std::string hmacKey_;
};

std::shared_ptr<Holder> NewHolder();

}  // namespace orvo::plugins::modules::userdb::ldap::cache
