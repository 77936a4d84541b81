// Small text and list helpers shared by the whole program.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvo::helpers {

// A set of texts, members listed in no fixed order. Not locked.
class StringSet {
 public:
  void Add(const std::string& s) { set_.insert(s); }
  void Extend(const std::vector<std::string>& items) { set_.insert(items.begin(), items.end()); }
  void Del(const std::string& s) { set_.erase(s); }
  void Exclude(const std::vector<std::string>& items) {
    for (const auto& s : items) set_.erase(s);
  }
  bool Contains(const std::string& s) const { return set_.contains(s); }
  std::vector<std::string> Get() const { return {set_.begin(), set_.end()}; }
  std::size_t Len() const { return set_.size(); }

 private:
  std::unordered_set<std::string> set_;
};

// Whether the mutex is held at this moment (a snapshot). The calling thread
// must not hold it itself.
bool IsLocked(std::mutex& mu);

// The text percent-encoded for the password of a PostgreSQL URL: letters,
// digits and - _ . ~ kept, a space as "%20", every other byte as %XX.
std::string PgPasswordEncode(std::string_view s);

// Items trimmed of white space at both ends, empty ones dropped, order kept.
std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list);
// As StringSliceWoEmpty, and every blank (U+0020) inside an item removed.
std::vector<std::string> StringSliceWoSpaces(const std::vector<std::string>& list);
// Whether an item equals s byte for byte.
bool StringSliceContains(const std::vector<std::string>& list, std::string_view s);

}  // namespace orvo::helpers
