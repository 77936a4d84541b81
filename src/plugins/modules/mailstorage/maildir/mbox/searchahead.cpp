// The body texts of a SEARCH read ahead on threads.
#include "plugins/modules/mailstorage/maildir/mbox/searchahead.h"

#include <algorithm>

#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"
#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/maildir/mbox/textsahead.h"
#include "qaxlibs/helpers/bytesrw.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

bool AheadBytes::Take(int64_t n) {
  int64_t cur = inUse_.load();
  // A failed exchange reloads cur, so the limit is checked again against the new total; a refused
  // call changes neither counter.
  do {
    if (cur + n > ProcessLimit()) return false;
  } while (!inUse_.compare_exchange_weak(cur, cur + n));
  held_ += n;
  return true;
}

BodyJob* BodyAhead::Take(uint64_t uid) {
  while (!runs_.empty() && runs_.front()->jobs->LastUid() < uid) {
    // Jobs asked for count even if they failed: 7 taken of 16 ends the look, 8 does not. Runs
    // already queued are still served.
    if (runs_.front()->taken * 2 < runs_.front()->jobs->Size()) lookEnded_ = true;
    runs_.pop_front();
  }
  if (runs_.empty()) {
    StartRun(uid, run_ == 0 ? kFirstRun : std::min(run_ * 2, kMaxRun));
    if (runs_.empty()) return nullptr;
  }
  auto& run = *runs_.front()->jobs;
  auto [job, at] = run.Take(uid);
  if (job) ++runs_.front()->taken;
  // With 16 jobs, reaching index 8 starts the next run of up to 32. The deque holds pointers, so
  // run stays valid across the push.
  if (runs_.size() == 1 && at >= run.Size() / 2) StartRun(run.LastUid() + 1, std::min(run_ * 2, kMaxRun));
  return job && job->ok ? job : nullptr;
}

void BodyAhead::StartRun(uint64_t from, std::size_t count) {
  if (lookEnded_) return;
  std::vector<BodyJob> jobs;
  auto held = std::make_unique<Run>();
  // The bytes are checked before a message is added, so a run can pass kMaxRunBytes by up to one
  // message.
  while (jobs.size() < count && held->bytes.Held() < kMaxRunBytes) {
    if (!look_->Next()) {
      lookEnded_ = true;
      break;
    }
    const MsgRef& r = look_->Ref();
    if (r.uid < from || r.size > kMaxMessageBytes) continue;
    // The process's read-ahead is full: this message and the next are the
    // command's to read until a run is given back.
    if (!held->bytes.Take(std::max<int64_t>(r.size, 0))) break;
    const std::string& path = look_->Info()->Params["path"];
    BodyJob j;
    j.uid = r.uid;
    j.name = path.substr(path.rfind('/') + 1);
    j.size = r.size;
    jobs.push_back(std::move(j));
  }
  // Here run_ stays as it was, and unless the walk has ended a later Take tries again.
  if (jobs.empty()) return;
  const int dfd = view_.AheadDir();
  if (dfd < 0) {
    lookEnded_ = true;
    return;
  }
  // The count reached, not the one asked for, is what doubles: a run cut short at 40 is followed
  // by one of up to 80.
  run_ = jobs.size();
  auto work = [ctx = ctx_, dfd](BodyJob& j) {
    jobsRead_.fetch_add(1, std::memory_order_relaxed);
    auto data = ReadCurFile(dfd, j.name.c_str(), j.name, j.size);
    if (!data) return;
    // Copied before data is moved from below.
    j.header = std::string(HeaderBlock(*data));
    auto m = NewRawMessage(ctx, helpers::NewBytesReaderWriter(ctx, std::move(*data)), nullptr);
    if (!m || !*m) return;
    j.texts = BodyTextsOf(**m);
    (void)(*m)->Close();
    j.ok = true;
  };
  held->jobs = std::make_unique<AheadRun<BodyJob>>(dfd, std::move(jobs), std::move(work));
  // One thread per 8 jobs, within 1 and threads_: 16 jobs get at most 2.
  held->jobs->Start(std::min(threads_, std::max<std::size_t>(1, run_ / 8)));
  runs_.push_back(std::move(held));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
