// The body texts of the messages a SEARCH with a body key is about to
// evaluate, read and decoded on threads beside the command (BodyAhead): in
// runs of the next messages of a walk of its own over the folder's view,
// each run an AheadRun. The command takes the texts in UID order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/aheadrun.h"
#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

struct BodyJob {
  uint64_t uid = 0;
  std::string name;  // in cur/
  int64_t size = 0;
  // The file was read and its header parsed: header and texts hold.
  bool ok = false;
  std::string header;  // the header block, as the file has it
  std::vector<std::string> texts;  // as SearchMsg::BodyTexts gives them
};

// The bytes of message files that the runs of every SEARCH of this process
// hold at once: at most ProcessLimit() (128 MiB; the decoded texts of a
// file are at most a small multiple of it). A run takes its share before it
// reads and gives it back when it is dropped; what a run cannot get is left
// to the command, which reads those messages one at a time.
class AheadBytes {
 public:
  static constexpr int64_t kProcessBytes = 128 << 20;

  AheadBytes() = default;
  AheadBytes(const AheadBytes&) = delete;
  AheadBytes& operator=(const AheadBytes&) = delete;
  ~AheadBytes() { inUse_.fetch_sub(held_); }

  // Adds n to what this holds when the process has room for it.
  bool Take(int64_t n);
  int64_t Held() const { return held_; }

  // What the runs of the process hold now.
  static int64_t InUse() { return inUse_.load(); }
  static int64_t ProcessLimit() { return limit_.load(std::memory_order_relaxed); }
  // Tests set a smaller limit.
  static void SetProcessLimit(int64_t n) { limit_.store(n); }

 private:
  static inline std::atomic<int64_t> inUse_{0};
  static inline std::atomic<int64_t> limit_{kProcessBytes};
  int64_t held_ = 0;
};

// Runs start at the message asked for and double from kFirstRun up to
// kMaxRun messages and kMaxRunBytes of files; a message larger than
// kMaxMessageBytes is left to the command. A run the command passed by for
// the most part (a key before the body key left its messages out) ends the
// reading ahead: the command reads the bodies it needs itself. While the command takes the
// second half of a run, the next run is read: at most two are held.
class BodyAhead {
 public:
  static constexpr std::size_t kFirstRun = 16;
  static constexpr std::size_t kMaxRun = 512;
  static constexpr int64_t kMaxRunBytes = 32 << 20;
  static constexpr int64_t kMaxMessageBytes = 4 << 20;

  // look: a walk over the same messages as the command's, not yet moved;
  // threads: how many beside the command (at least one).
  BodyAhead(Context ctx, FolderView& view, std::unique_ptr<MsgCursor> look, std::size_t threads)
      : ctx_(std::move(ctx)), view_(view), look_(std::move(look)), threads_(threads) {}

  // The job of uid, done; null when the message was not read ahead (left
  // out, or its file could not be read or parsed): the command reads it.
  // Asked in ascending UID order.
  BodyJob* Take(uint64_t uid);

  // The messages read ahead by every object so far (tests).
  static uint64_t JobsRead() { return jobsRead_.load(); }

 private:
  void StartRun(uint64_t from, std::size_t count);

  Context ctx_;
  FolderView& view_;
  std::unique_ptr<MsgCursor> look_;
  bool lookEnded_ = false;
  const std::size_t threads_;
  std::size_t run_ = 0;  // the size of the last run started
  struct Run {
    AheadBytes bytes;  // given back after the run's threads ended
    std::unique_ptr<AheadRun<BodyJob>> jobs;
    std::size_t taken = 0;  // the jobs the command took
  };
  static inline std::atomic<uint64_t> jobsRead_{0};
  std::deque<std::unique_ptr<Run>> runs_;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
