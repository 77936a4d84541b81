// The registry of the stores in flight: the messages of this process whose
// row is committed and whose file is not yet in cur/, by folder path and id
// (InFlight() is the process's one registry). A store adds its message
// before its commit and removes it once its file is in (or the store
// failed); a rescan asks it before it takes a row without a file for a
// message removed by hand. Its mutex guards only the set and is held for
// one change or lookup; nothing waits.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The messages of this process whose row is committed and whose file is not
// yet in cur/ (a store between its commit and its rename), by folder path
// and id: a rescan must not take them for files removed by hand.
class StoresInFlight {
 public:
  void Add(const std::string& folder, const std::string& mid) {
    std::lock_guard lk(mu_);
    keys_.insert(folder + '\n' + mid);
  }
  void Remove(const std::string& folder, const std::string& mid) {
    std::lock_guard lk(mu_);
    keys_.erase(folder + '\n' + mid);
  }
  bool Has(const std::string& folder, std::string_view mid) const {
    std::lock_guard lk(mu_);
    return keys_.contains(folder + '\n' + std::string(mid));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

StoresInFlight& InFlight();

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
