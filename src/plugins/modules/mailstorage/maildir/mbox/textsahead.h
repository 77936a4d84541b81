// The ENVELOPE and BODYSTRUCTURE texts computed ahead for FETCH. ReadCurFile
// reads a message file of cur/ through a descriptor of the directory.
// TextsAhead computes the texts of a run of messages on threads of its own
// while the command takes them in UID order; it owns its threads, its
// descriptor of cur/ and the texts. It takes no lock: the jobs are claimed
// through one atomic counter, and Take waits for the job asked for,
// computing the jobs nobody has claimed meanwhile. Destruction stops the
// threads after the jobs they run and waits for them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The bytes of the file name of cur/ (opened through dfd), path naming it
// in errors.
Result<std::string> ReadCurFile(int dfd, const char* name, const std::string& path, int64_t sizeHint);

// The ENVELOPE and BODYSTRUCTURE texts of a run of message files of cur/,
// computed on threads while the command that asked for the first of them
// goes on. The command takes them in UID order (Take), computing a job
// itself while no thread has taken it. The threads are joined, and cur/'s
// descriptor (the object's own) closed, when the object goes.
class TextsAhead {
 public:
  struct Job {
    uint64_t uid = 0;
    std::string mid;
    std::string name;
    int64_t size = 0;
    Result<MsgTexts> texts = std::unexpected(Error());
  };

  // jobs ascending by UID, not empty.
  TextsAhead(Context ctx, int dfd, std::string cur, std::vector<Job> jobs, std::size_t threads)
      : ctx_(std::move(ctx)),
        dfd_(dfd),
        cur_(std::move(cur)),
        jobs_(std::move(jobs)),
        done_(new std::atomic<uint8_t>[jobs_.size()]()) {
    try {
      while (pool_.size() < threads) pool_.emplace_back([this] {
        while (auto i = Claim()) Run(*i);
      });
    } catch (const std::system_error&) {
      // No more threads: those started and the taker do it all.
    }
  }
  TextsAhead(const TextsAhead&) = delete;
  TextsAhead& operator=(const TextsAhead&) = delete;
  ~TextsAhead() {
    stop_.store(true);
    for (auto& t : pool_) t.join();
    ::close(dfd_);
  }

  uint64_t FirstUid() const { return jobs_.front().uid; }
  uint64_t LastUid() const { return jobs_.back().uid; }
  std::size_t Size() const { return jobs_.size(); }

  // The job of uid, done, and its place in the run; null when the run does
  // not hold uid.
  std::pair<Job*, std::size_t> Take(uint64_t uid) {
    auto it = std::lower_bound(jobs_.begin(), jobs_.end(), uid, [](const Job& j, uint64_t u) { return j.uid < u; });
    if (it == jobs_.end() || it->uid != uid) return {nullptr, 0};
    const std::size_t i = std::size_t(it - jobs_.begin());
    while (!done_[i].load(std::memory_order_acquire)) {
      if (auto j = Claim()) {
        Run(*j);
        continue;
      }
      done_[i].wait(0, std::memory_order_acquire);
    }
    return {&jobs_[i], i};
  }

 private:
  std::optional<std::size_t> Claim() {
    if (stop_.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) return std::nullopt;
    return i;
  }

  void Run(std::size_t i) {
    Job& j = jobs_[i];
    auto data = ReadCurFile(dfd_, j.name.c_str(), cur_ + j.name, j.size);
    if (data) {
      j.texts = TextsOfBytes(ctx_, *data);
    } else {
      j.texts = std::unexpected(data.error());
    }
    done_[i].store(1, std::memory_order_release);
    done_[i].notify_all();
  }

  Context ctx_;
  int dfd_;
  std::string cur_;
  std::vector<Job> jobs_;
  std::unique_ptr<std::atomic<uint8_t>[]> done_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pool_;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
