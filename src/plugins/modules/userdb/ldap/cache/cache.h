// Answer caches of the LDAP user database: text keys, a lifetime per entry
// set when it is stored (reads never extend it), a bound on the entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // Implementation left to the .h (a template): an unordered_map of key to
  // (value, expiry, position in an insertion-ordered list) under one mutex.
};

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
  // password under a random key of this Holder (hex)|master flag. The
  // password itself never stands in a key.
  std::string AuthKey(const std::string& sourceID, const std::string& user, const std::string& password,
                      bool master) const;

  Holder();  // draws the random HMAC key

 private:
  std::string hmacKey_;
};

std::shared_ptr<Holder> NewHolder();

}  // namespace orvo::plugins::modules::userdb::ldap::cache
