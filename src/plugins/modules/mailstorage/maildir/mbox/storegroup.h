// The store groups: concurrent stores into one folder in this process share
// one commit of their rows (PendingStore, Groups()) and one sync of the
// folder's cur/ (PendingDirSync, DirSyncs()). FolderGroups keeps a
// util::Grouper per folder path while a store of that folder uses it; its
// mutex guards only the map. Run waits until the group that took the item
// has run: the first store to come leads, and runs the group (the commit
// and renames, or the sync) for every store waiting when it begins; the
// others wait for it. FileSync syncs a new message's file beside the rest
// of its store; its Wait waits for that sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/beside.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/imap.h"
#include "util/grouper.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

using orvotypes::MessageReaderWriter;

// The sync of a new message's file, run beside the rest of its store (its
// texts, the group's commit of its row); its rename into cur/ waits for it.
class FileSync {
 public:
  explicit FileSync(MessageReaderWriter& rw) {
    beside_.Start([this, &rw] { st_ = rw.Sync(); });
  }
  // Only from one thread at a time (the store's, or its group's leader).
  const Status& Wait() {
    beside_.Join();
    if (beside_.Failed() && st_) st_ = commerr::Fail("the sync of the message file failed");
    return st_;
  }

 private:
  Status st_;
  // It waits for the device, not for a CPU: beside even on one CPU. Last
  // member: joined before st_ goes.
  Beside beside_{false};
};

// A new message of a folder waiting in the folder's store group: what its
// Store made ready, and what the group did with it.
struct PendingStore {
  enum class Outcome {
    kAlone,    // the group's transaction failed: to be stored on its own
    kStored,   // row committed, file in cur/ (the directory's sync follows)
    kEarlier,  // its key names an earlier copy (earlier)
    kFailed,   // row undone after its file could not be brought in (st)
  };
  std::string mid, tmpPath, finalName;
  int64_t t = 0, size = 0;
  const MsgTexts* texts = nullptr;
  const std::string* key = nullptr;
  FileSync* sync = nullptr;
  Outcome outcome = Outcome::kAlone;
  std::optional<std::string> earlier;
  uint64_t uid = 0;
  Status st;
  bool done = false, abandoned = false;
};

// A store of a folder waiting for the sync of cur/ after its file came in.
struct PendingDirSync {
  Status st;
  bool done = false, abandoned = false;
};

// The groups of the folders that messages are being stored into, by folder
// path: concurrent stores into one folder share one commit of their rows
// (PendingStore) and one sync of cur/ (PendingDirSync). An entry lives while
// a store of its folder uses it.
template <class T>
class FolderGroups {
 public:
  // Runs item in the folder's group (util::Grouper::Run).
  template <class Fn>
  void Run(const std::string& folder, T& item, Fn&& runGroup) {
    T* one[] = {&item};
    RunAll(folder, std::span<T* const>(one), std::forward<Fn>(runGroup));
  }
  // Runs items in one group of the folder (util::Grouper::RunAll).
  template <class Fn>
  void RunAll(const std::string& folder, std::span<T* const> items, Fn&& runGroup) {
    Group& group = Join(folder);
    struct Leave {
      FolderGroups& groups;
      const std::string& folder;
      ~Leave() { groups.Leave(folder); }
    } leave{*this, folder};
    group.RunAll(items, std::forward<Fn>(runGroup));
  }

 private:
  using Group = util::Grouper<T>;
  Group& Join(const std::string& folder) {
    std::lock_guard lk(mu_);
    auto& e = groups_[folder];
    if (!e) e = std::make_unique<Entry>();
    ++e->users;
    return e->group;
  }
  void Leave(const std::string& folder) {
    std::lock_guard lk(mu_);
    auto it = groups_.find(folder);
    if (it != groups_.end() && --it->second->users == 0) groups_.erase(it);
  }

  struct Entry {
    Group group;
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> groups_;
};

FolderGroups<PendingStore>& Groups();

FolderGroups<PendingDirSync>& DirSyncs();

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
