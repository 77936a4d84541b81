// The message list a session's client knows of the selected folder: the UID
// of every sequence number, kept as runs of consecutive UIDs, so that a
// folder without holes costs a few bytes whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::mailengine::imap::session {

class KnownUids {
 public:
  KnownUids() = default;
  // uids[n-1] is the UID of number n; 0 marks a message that could not be
  // read when the list was taken (it counts as removed at the next update).
  // UIDs above 2^32-1, which IMAP cannot name, are kept as 0.
  static KnownUids FromNumbers(const std::vector<uint64_t>& uids);

  uint64_t Count() const { return count_; }
  // Whether some entry is 0.
  bool HasUnknown() const;
  void Clear();
  // The UID of number n (1-based); 0 when unknown or out of range.
  uint64_t UidOf(uint64_t n) const;
  // Drops number n; the numbers above it move down by one. False when n is
  // out of range.
  bool EraseNum(uint64_t n);
  // The numbers of this list's entries that are 0 or missing from now, each
  // counted after the removals before it (the "* n EXPUNGE" sequence that
  // brings this list to now's order).
  std::vector<uint64_t> GoneIn(const KnownUids& now) const;
  // Bytes held beyond the object itself.
  std::size_t HeapBytes() const { return runs_.capacity() * sizeof(Run); }

 private:
  // first 0: count unreadable entries.
  struct Run {
    uint32_t first;
    uint32_t count;
  };
  void push(uint64_t uid);

  std::vector<Run> runs_;
  uint64_t count_ = 0;
};

}  // namespace orvo::mailengine::imap::session
