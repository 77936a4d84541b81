// The number view of a folder object. NumView maps message numbers to UIDs,
// sharing the snapshot's UID list until the object's own EXPUNGE drops a
// number (then it copies the list). viewCursor walks the view, or spans of
// it, looking each UID up in a snapshot. Both belong to one folder object,
// used by one thread at a time: no lock, nothing waits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

using orvotypes::ImapMsgInfo;

// Number n is the (n-1)th UID of the list. The list is the snapshot's, shared
// with the other folder objects, until this object drops a number (its own
// EXPUNGE): from then on the object has its own copy.
class NumView {
 public:
  void Take(const Snapshot& snap) {
    list_ = snap.UidList();
    own_.reset();
  }
  const std::vector<uint64_t>& List() const {
    static const std::vector<uint64_t> kEmpty;
    return list_ ? *list_ : kEmpty;
  }
  uint64_t Count() const { return List().size(); }
  // 0 when num is out of range.
  uint64_t UidOf(uint64_t num) const {
    const auto& l = List();
    return num == 0 || num > l.size() ? 0 : l[num - 1];
  }
  // 0 when uid is not in the view.
  uint64_t NumOf(uint64_t uid) const {
    const auto& l = List();
    auto it = std::lower_bound(l.begin(), l.end(), uid);
    return it == l.end() || *it != uid ? 0 : uint64_t(it - l.begin()) + 1;
  }
  uint64_t MaxUid() const { return List().empty() ? 0 : List().back(); }
  // The list as it is now, for a walk (Erase leaves a list a walk holds alone).
  std::shared_ptr<const std::vector<uint64_t>> Shared() const {
    static const auto kEmpty = std::make_shared<const std::vector<uint64_t>>();
    return list_ ? list_ : kEmpty;
  }
  // Drops uid and answers the number it had (0 when absent): the later
  // numbers move down by one, as after an EXPUNGE response.
  uint64_t Erase(uint64_t uid) {
    uint64_t num = NumOf(uid);
    if (num == 0) return 0;
    // list_ and own_ are two holders of this object's copy; a third is a walk.
    if (!own_ || own_.use_count() > 2) {
      own_ = std::make_shared<std::vector<uint64_t>>(List());
      list_ = own_;
    }
    own_->erase(own_->begin() + std::ptrdiff_t(num - 1));
    return num;
  }

 private:
  std::shared_ptr<const std::vector<uint64_t>> list_;
  std::shared_ptr<std::vector<uint64_t>> own_;  // list_ when it is this object's copy
};

// The folder object's walk over its number view, or over spans of it
// (index ranges [first, second) into the view, ascending and disjoint): each
// UID is looked up in the snapshot (both ascending, so the lookup only moves
// forward); a UID without a row or file is skipped and noted in missed. The
// record is made only when asked for and refilled in place while nobody else
// holds it.
class viewCursor final : public MsgCursor {
 public:
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  viewCursor(std::shared_ptr<const Snapshot> snap, std::shared_ptr<const std::vector<uint64_t>> list,
             std::string prefix, std::optional<Spans> spans = std::nullopt)
      : snap_(std::move(snap)), list_(std::move(list)), prefix_(std::move(prefix)),
        spans_(spans ? std::move(*spans) : Spans{{0, list_->size()}}) {
    count = list_->size();
    maxUid = list_->empty() ? 0 : list_->back();
    if (!spans_.empty()) pos_ = spans_.front().first;
  }

  bool Next() override {
    const auto& msgs = snap_->msgs;
    made_ = false;
    while (span_ < spans_.size()) {
      if (pos_ >= spans_[span_].second) {
        if (++span_ < spans_.size()) pos_ = spans_[span_].first;
        continue;
      }
      uint64_t u = (*list_)[pos_++];
      if (at_ < msgs.size() && msgs[at_].uid < u) {
        ++at_;
        if (at_ < msgs.size() && msgs[at_].uid < u)
          at_ = std::size_t(std::lower_bound(msgs.begin() + std::ptrdiff_t(at_), msgs.end(), u,
                                             [](const SnapMsg& m, uint64_t v) { return m.uid < v; }) -
                            msgs.begin());
      }
      if (at_ >= msgs.size()) {
        // The rest of the walk has no rows.
        missed = true;
        span_ = spans_.size();
        return false;
      }
      const SnapMsg& m = msgs[at_];
      if (m.uid != u || m.name.empty()) {
        missed = true;
        continue;
      }
      cur_ = &m;
      ref_.uid = u;
      ref_.num = pos_;
      ref_.date = m.time;
      ref_.size = m.size;
      ref_.mid = m.mid;
      if (!m.KeptLetters(ref_.letters)) ref_.letters = NameLetters(m.name);
      return true;
    }
    return false;
  }

  const MsgRef& Ref() const override { return ref_; }

  const std::shared_ptr<ImapMsgInfo>& Info() override {
    if (made_) return rec_;
    if (!rec_ || rec_.use_count() > 1) rec_ = std::make_shared<ImapMsgInfo>();
    rec_->Uid = ref_.uid;
    rec_->Num = ref_.num;
    rec_->Mid.assign(cur_->mid);
    rec_->Date = cur_->time;
    rec_->Size = cur_->size;
    if (rec_->Params.size() != 1) rec_->Params.clear();
    std::string& path = rec_->Params["path"];
    path.assign(prefix_);
    path.append(cur_->name);
    made_ = true;
    return rec_;
  }

 private:
  std::shared_ptr<const Snapshot> snap_;
  std::shared_ptr<const std::vector<uint64_t>> list_;
  std::string prefix_;
  Spans spans_;
  std::size_t span_ = 0;  // the span walked
  std::size_t pos_ = 0;   // the next number's index in list_
  std::size_t at_ = 0;    // the snapshot row looked at last
  const SnapMsg* cur_ = nullptr;
  MsgRef ref_;
  std::shared_ptr<ImapMsgInfo> rec_;
  bool made_ = false;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
