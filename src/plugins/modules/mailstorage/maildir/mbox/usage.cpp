#include "plugins/modules/mailstorage/maildir/mbox/usage.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

FolderUsages::Mark FolderUsages::MarkOf(const Key& k) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(k);
  return Mark{epoch_, it == entries_.end() ? 0 : it->second.gen};
}

std::optional<int64_t> FolderUsages::Get(const Key& k, const DirStamp& cur, const DirStamp& nw) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end() || !it->second.have || it->second.cur != cur || it->second.nw != nw) return std::nullopt;
  return it->second.bytes;
}

// The entry of k, made when missing; null when the entries were full and
// are dropped (with a new epoch: a generation dropped with its entry would
// start again at 0, and a count begun before would match it).
FolderUsages::Entry* FolderUsages::Slot(const Key& k) {
  if (entries_.size() >= kMaxFolders && !entries_.contains(k)) {
    entries_.clear();
    ++epoch_;
    return nullptr;
  }
  return &entries_[k];
}

void FolderUsages::Put(const Key& k, const Mark& mark, const DirStamp& cur, const DirStamp& nw, int64_t bytes) {
  std::lock_guard lk(mu_);
  if (mark.epoch != epoch_) return;
  Entry* e = Slot(k);
  if (!e || e->gen != mark.gen) return;
  e->have = true;
  e->cur = cur;
  e->nw = nw;
  e->bytes = bytes;
}

void FolderUsages::Changed(const Key& k) {
  std::lock_guard lk(mu_);
  if (Entry* e = Slot(k)) {
    ++e->gen;
    e->have = false;
  }
}

FolderUsages& Usages() {
  static FolderUsages u;
  return u;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
