// The usage of each folder (the sum of its messages' sizes) as this process
// last counted it, for the quota check of every APPEND and COPY, which would
// otherwise open every folder of the mailbox. A count is kept with the
// stamps of the folder's cur/ and new/ (taken before it) and the folder's
// row generation: this process bumps the generation after each commit that
// adds or removes rows of the folder (RowsChange), and another program that
// adds or removes a message changes a directory. A count whose directory
// times were not older than kTrustMargin when it began is not kept (the
// same tick may hold a later change). Folders are known by the identity of
// their cur/ (device, inode), whatever path opened them. Thread-safe; its
// mutex is held for one lookup or change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

class FolderUsages {
 public:
  // Entries kept at most; beyond it all are dropped at once.
  static constexpr std::size_t kMaxFolders = 16384;

  using Key = std::pair<dev_t, ino_t>;
  // What a count read under: taken before the count began.
  struct Mark {
    uint64_t epoch = 0, gen = 0;
  };

  Mark MarkOf(const Key& k);
  // The count kept for k while its generation and the stamps hold.
  std::optional<int64_t> Get(const Key& k, const DirStamp& cur, const DirStamp& nw);
  // Keeps bytes, counted after mark was taken under the stamps cur and nw.
  void Put(const Key& k, const Mark& mark, const DirStamp& cur, const DirStamp& nw, int64_t bytes);
  // After a commit that added or removed rows of the folder of k.
  void Changed(const Key& k);

 private:
  struct Entry {
    uint64_t gen = 0;
    bool have = false;
    DirStamp cur, nw;
    int64_t bytes = 0;
  };
  Entry* Slot(const Key& k);
  std::mutex mu_;
  uint64_t epoch_ = 0;
  std::map<Key, Entry> entries_;
};

FolderUsages& Usages();

// Bumps the row generation of a folder when its scope ends (after the
// commit it guards, also a failed one).
class RowsChange {
 public:
  explicit RowsChange(const FolderUsages::Key& k) : k_(k) {}
  ~RowsChange() { Usages().Changed(k_); }
  RowsChange(const RowsChange&) = delete;
  RowsChange& operator=(const RowsChange&) = delete;

 private:
  FolderUsages::Key k_;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
