// The folder object's message files and their texts (see folderimpl.h).
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <unordered_set>


#include "plugins/modules/mailstorage/maildir/mbox/beside.h"
#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {
std::atomic<uint64_t> textRowsRead{0};
}  // namespace

uint64_t TextRowsRead() { return textRowsRead.load(); }

// The name of a file directly in cur/ of this folder that path names;
// empty for any other path.
std::string_view folder::CurName(std::string_view path) const {
  constexpr std::string_view kCur = "/cur/";
  if (path.size() <= path_.size() + kCur.size() || !path.starts_with(path_) ||
      path.substr(path_.size(), kCur.size()) != kCur)
    return {};
  std::string_view name = path.substr(path_.size() + kCur.size());
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  return name;
}

// The object's descriptor of cur/ (opened at first use, not through a
// symbolic link); opened again when the snapshot finds cur/ to be another
// directory.
Result<int> folder::CurFd() {
  if (curFd_.fd >= 0 && snap_ && (snap_->cur.dev != curFd_.dev || snap_->cur.ino != curFd_.ino)) curFd_.Reset();
  if (curFd_.fd >= 0) return curFd_.fd;
  const std::string dir = CurDir();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return commerr::Fail(SysErr("open directory", dir, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return commerr::Fail(SysErr("stat", dir, e));
  }
  curFd_.fd = fd;
  curFd_.dev = st.st_dev;
  curFd_.ino = st.st_ino;
  return fd;
}

// The bytes of a message file, opened as the message-file opener does (no
// symbolic link followed below the folder; a missing file gives an error
// for which msg::IsGone holds). A file of cur/ is opened through the
// object's descriptor of cur/ and read with its expected size as the
// first read's size.
Result<std::string> folder::ReadFileBytes(const Context& ctx, const std::string& path, int64_t sizeHint) {
  std::string_view name = CurName(path);
  auto dfd = name.empty() ? Result<int>(-1) : CurFd();
  if (!dfd || *dfd < 0) {
    auto rw = ORVO_TRY(msg::OpenMessageFile(ctx, path, path_));
    auto data = rw->ReadAll();
    auto cl = rw->Close();
    if (!data) return commerr::Fail(data.error());
    if (!cl) return commerr::Fail(cl.error());
    return std::move(*data);
  }
  // name ends path: its bytes are NUL-terminated.
  return ReadCurFile(*dfd, path.c_str() + (path.size() - name.size()), path, sizeHint);
}

// Makes the window hold uid, with the stored texts of the kinds read (each
// kind is read at its first use in the window).
Status folder::LoadTextWindow(uint64_t uid, unsigned kinds) {
  if (windowHi_ == 0 || uid < windowLo_ || uid > windowHi_) {
    window_.clear();
    windowLo_ = uid;
    windowHi_ = uid + kTextWindow - 1;
    if (windowCap_ >= uid) windowHi_ = std::min(windowHi_, windowCap_);
    windowKinds_ = 0;
  }
  const unsigned want = kinds & ~windowKinds_;
  if (want == 0) return Ok();
  // Marked first: a failed read leaves the kind missing, as the file then answers.
  windowKinds_ |= want;
  if (want & kEnvelopeTexts) {
    auto* st = ORVO_TRY(conn_.Cached("select info_id, data from envelope where info_id between ? and ?"));
    sq::ResetGuard g(*st);
    st->BindAll(int64_t(windowLo_), int64_t(windowHi_));
    while (ORVO_TRY(st->Step())) {
      auto& t = window_[uint64_t(st->Int(0))];
      ++textRowsRead;
      t.envelopeHave = st->Text(1);
      t.envelope = *t.envelopeHave;
    }
  }
  if (want & kStructureTexts) {
    auto* st = ORVO_TRY(conn_.Cached("select info_id, short, full from structure where info_id between ? and ?"));
    sq::ResetGuard g(*st);
    st->BindAll(int64_t(windowLo_), int64_t(windowHi_));
    while (ORVO_TRY(st->Step())) {
      auto& t = window_[uint64_t(st->Int(0))];
      ++textRowsRead;
      t.structHave = true;
      t.shortForm = st->Text(1);
      t.fullForm = st->Text(2);
    }
  }
  if (want & kHeaderTexts) {
    auto* st = ORVO_TRY(conn_.Cached("select info_id, data from header where info_id between ? and ?"));
    sq::ResetGuard g(*st);
    st->BindAll(int64_t(windowLo_), int64_t(windowHi_));
    while (ORVO_TRY(st->Step())) {
      window_[uint64_t(st->Int(0))].header = st->Text(1);
      ++textRowsRead;
    }
  }
  return Ok();
}

Result<const folder::CachedTexts*> folder::Texts(const Context& ctx, ImapMsgInfo& info, bool envelope) {
  auto ready = [&](const CachedTexts& t) { return envelope ? t.envelopeHave.has_value() : t.structHave; };
  if (auto p = pending_.find(info.Uid); p != pending_.end() && ready(p->second)) return &p->second;
  ORVO_TRY(LoadTextWindow(info.Uid, envelope ? kEnvelopeTexts : kStructureTexts));
  if (auto w = window_.find(info.Uid); w != window_.end() && ready(w->second)) return &w->second;
  std::string path = info.Params["path"];
  if (path.empty()) return std::unexpected(commerr::New("empty message path"));
  auto textsOf = [&](const std::string& p) -> Result<MsgTexts> {
    auto data = ORVO_TRY(ReadFileBytes(ctx, p, info.Size));
    return ORVO_TRY(TextsOfBytes(ctx, data));
  };
  Result<MsgTexts> got = std::unexpected(Error());
  if (holds_ > 0) got = TakeAhead(ctx, info);
  if (!got) got = textsOf(path);
  for (int i = 0; i < kRelocateTries && !got && msg::IsGone(got.error()) && Relocate(info); ++i)
    got = textsOf(info.Params["path"]);
  if (!got) return commerr::Fail(got.error());
  if (pending_.size() >= kPendingMax) FlushTexts(&ctx);
  CachedTexts t;
  if (auto p = pending_.find(info.Uid); p != pending_.end()) t.header = std::move(p->second.header);
  t.envelopeHave = std::move(got->envelope);
  t.envelope = *t.envelopeHave;
  t.structHave = true;
  t.shortForm = std::move(got->bodystructure.Body);
  t.fullForm = std::move(got->bodystructure.Bodystructure);
  if (holds_ > 0) return &(pending_[info.Uid] = std::move(t));
  // Not held: stored at once.
  pending_[info.Uid] = t;
  FlushTexts(&ctx);
  lone_ = std::move(t);
  return &lone_;
}

// From the texts this object holds, else by the message's UID alone (not a
// window: a COPY reads a few messages' texts).
std::optional<MsgTexts> folder::BothTexts(const ImapMsgInfo& info) {
  auto held = [&](const CachedTexts& t) -> std::optional<MsgTexts> {
    if (!t.envelopeHave || !t.structHave) return std::nullopt;
    MsgTexts out;
    out.envelope = *t.envelopeHave;
    out.bodystructure.Body = t.shortForm;
    out.bodystructure.Bodystructure = t.fullForm;
    return out;
  };
  if (auto p = pending_.find(info.Uid); p != pending_.end())
    if (auto t = held(p->second)) return t;
  if (auto w = window_.find(info.Uid); w != window_.end())
    if (auto t = held(w->second)) return t;
  MsgTexts out;
  auto env = conn_.Cached("select data from envelope where info_id = ?");
  if (!env) return std::nullopt;
  {
    sq::ResetGuard g(**env);
    (*env)->BindAll(int64_t(info.Uid));
    auto row = (*env)->Step();
    if (!row || !*row) return std::nullopt;
    out.envelope = (*env)->Text(0);
  }
  auto st = conn_.Cached("select short, full from structure where info_id = ?");
  if (!st) return std::nullopt;
  sq::ResetGuard g(**st);
  (*st)->BindAll(int64_t(info.Uid));
  auto row = (*st)->Step();
  if (!row || !*row) return std::nullopt;
  out.bodystructure.Body = (*st)->Text(0);
  out.bodystructure.Bodystructure = (*st)->Text(1);
  return out;
}

Result<std::optional<std::string>> folder::CachedHeader(const Context&, const ImapMsgInfo& info) {
  const std::string* path = nullptr;
  if (auto p = info.Params.find("path"); p != info.Params.end() && !p->second.empty()) path = &p->second;
  if (!path) return std::optional<std::string>();
  const std::optional<std::string>* have = nullptr;
  if (auto p = pending_.find(info.Uid); p != pending_.end() && p->second.header) have = &p->second.header;
  if (!have) {
    ORVO_TRY(LoadTextWindow(info.Uid, kHeaderTexts));
    if (auto w = window_.find(info.Uid); w != window_.end() && w->second.header) have = &w->second.header;
  }
  if (!have) return std::optional<std::string>();
  // A message whose file is no longer under its name goes the file's way
  // (found under its new name, or skipped as gone).
  if (!NameHolds(info, *path)) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return std::optional<std::string>();
  }
  return *have;
}

// Whether the message's file is known to be under the name of path without
// a look at the file: the object's trusted snapshot has the message under
// that name and cur/ was found unchanged since that snapshot's scan less
// than kNameCheckNs ago (no entry of cur/ was renamed, added or removed).
bool folder::NameHolds(const ImapMsgInfo& info, std::string_view path) {
  if (!snap_ || !snap_->trusted) return false;
  const SnapMsg* m = snap_->Find(info.Uid);
  if (!m || m->name.empty() || m->mid != info.Mid) return false;
  constexpr std::string_view kCur = "/cur/";
  if (path.size() != path_.size() + kCur.size() + m->name.size() || !path.starts_with(path_) ||
      path.substr(path_.size(), kCur.size()) != kCur || !path.ends_with(m->name))
    return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (curLook_.gen != snapGen_ || ns - curLook_.at > kNameCheckNs) {
    auto st = StampOf(CurDir());
    curLook_ = {snapGen_, ns, st && *st == snap_->cur};
  }
  return curLook_.same;
}

void folder::KeepHeader(const ImapMsgInfo& info, std::string_view header) {
  if (holds_ == 0) return;
  if (auto w = window_.find(info.Uid); w != window_.end() && w->second.header) return;
  if (pending_.size() >= kPendingMax) FlushTexts();
  pending_[info.Uid].header = std::string(header);
}

int folder::AheadDir() {
  auto dfd = CurFd();
  if (!dfd || *dfd < 0) return -1;
  return ::fcntl(*dfd, F_DUPFD_CLOEXEC, 0);
}

void folder::EndAhead() {
  ahead_.clear();
  aheadRun_ = 0;
  lastMiss_ = 0;
}

void folder::HoldTexts(bool hold) {
  if (hold) {
    ++holds_;
    return;
  }
  if (holds_ > 0 && --holds_ == 0) {
    FlushTexts();
    EndAhead();
  }
}

// Within a command (a hold), messages whose texts are neither stored nor
// computed are mostly asked for in a row (FETCH 1:* ENVELOPE of a folder
// never fetched): from the second such message on, the texts of the next
// messages of the snapshot without stored texts are computed on threads
// (TextsAhead) in runs that double up to kAheadMax; while the command takes
// the second half of a run, the next run is computed. A message met out of
// UID order ends the runs. Taken by UID and message id: a file renamed or
// removed meanwhile is left to the path of the single message.
Result<MsgTexts> folder::TakeAhead(const Context& ctx, const ImapMsgInfo& info) {
  auto none = [] { return Result<MsgTexts>(std::unexpected(Error())); };
  while (!ahead_.empty() && ahead_.front()->LastUid() < info.Uid) ahead_.pop_front();
  if (ahead_.empty() || info.Uid < ahead_.front()->FirstUid()) {
    ahead_.clear();
    aheadRun_ = (lastMiss_ != 0 && info.Uid > lastMiss_) ? std::clamp<std::size_t>(aheadRun_ * 2, 4, kAheadMax) : 0;
    lastMiss_ = info.Uid;
    if (aheadRun_ == 0) return none();
    StartAhead(ctx, info.Uid, aheadRun_ + 1);
    if (ahead_.empty()) return none();
  }
  TextsAhead& run = *ahead_.front();
  auto [job, at] = run.Take(info.Uid);
  if (!job) return none();
  if (ahead_.size() == 1 && at >= run.Size() / 2) {
    aheadRun_ = std::min(aheadRun_ * 2, kAheadMax);
    StartAhead(ctx, run.LastUid() + 1, aheadRun_);
  }
  if (!job->texts || job->mid != info.Mid) return none();
  return std::move(*job->texts);
}

// Starts a run of at most count messages of the snapshot from UID from on,
// those with a file and without stored or computed texts.
void folder::StartAhead(const Context& ctx, uint64_t from, std::size_t count) {
  if (!snap_ || count == 0) return;
  auto dfd = CurFd();
  if (!dfd || *dfd < 0) return;
  const auto& msgs = snap_->msgs;
  auto m = std::lower_bound(msgs.begin(), msgs.end(), from, [](const SnapMsg& a, uint64_t u) { return a.uid < u; });
  // Stored and computed texts have both kinds; the window may have read one.
  auto have = [](const CachedTexts& t) { return t.envelopeHave.has_value() || t.structHave; };
  std::vector<TextsAhead::Job> jobs;
  for (; m != msgs.end() && jobs.size() < count; ++m) {
    if (m->name.empty()) continue;
    if (auto w = window_.find(m->uid); w != window_.end() && have(w->second)) continue;
    if (auto p = pending_.find(m->uid); p != pending_.end() && have(p->second)) continue;
    TextsAhead::Job j;
    j.uid = m->uid;
    j.mid = std::string(m->mid);
    j.name = std::string(m->name);
    j.size = m->size;
    jobs.push_back(std::move(j));
  }
  if (jobs.empty()) return;
  // Those whose texts are stored are left out.
  if (auto st = conn_.Cached("select info_id from structure where info_id between ? and ?"); st) {
    sq::ResetGuard g(**st);
    (*st)->BindAll(int64_t(jobs.front().uid), int64_t(jobs.back().uid));
    std::unordered_set<uint64_t> stored;
    for (auto row = (*st)->Step(); row && *row; row = (*st)->Step()) stored.insert(uint64_t((*st)->Int(0)));
    std::erase_if(jobs, [&](const TextsAhead::Job& j) { return stored.contains(j.uid); });
  } else {
    return;
  }
  if (jobs.empty()) return;
  const int fd = AheadDir();
  if (fd < 0) return;
  const std::size_t threads =
      std::min<std::size_t>({kAheadThreads, HelperThreads(), std::max<std::size_t>(1, jobs.size() / 16)});
  ahead_.push_back(std::make_unique<TextsAhead>(ctx, fd, CurDir() + "/", std::move(jobs), threads));
}

namespace {

// Leaves out of batch the headers stored already (a SEARCH that reads the
// messages offers each one's header again), and the entries left with
// nothing to store. Kept as they are when the stored ones cannot be read.
template <class Texts>
void DropStoredHeaders(sq::Db& conn, std::map<uint64_t, Texts>& batch) {
  uint64_t lo = 0, hi = 0;
  for (const auto& [uid, t] : batch) {
    if (!t.header) continue;
    if (lo == 0) lo = uid;
    hi = uid;
  }
  if (lo == 0) return;
  auto st = conn.Cached("select info_id from header where info_id between ? and ?");
  if (!st) return;
  sq::ResetGuard g(**st);
  (*st)->BindAll(int64_t(lo), int64_t(hi));
  auto row = (*st)->Step();
  for (; row && *row; row = (*st)->Step())
    if (auto t = batch.find(uint64_t((*st)->Int(0))); t != batch.end()) t->second.header.reset();
  if (!row) return;
  std::erase_if(batch, [](const auto& e) {
    const Texts& t = e.second;
    return !t.envelopeHave && !t.structHave && !t.header;
  });
}

}  // namespace

// Stores the computed texts in one transaction without a sync of its own
// (the next durable commit of the database carries it); texts of messages
// whose row is gone are dropped. A failure only costs the cache.
void folder::FlushTexts(const Context* ctx) {
  if (pending_.empty() || !conn_.IsOpen() || conn_.InTransaction()) return;
  std::map<uint64_t, CachedTexts> batch;
  batch.swap(pending_);
  DropStoredHeaders(conn_, batch);
  if (batch.empty()) return;
  // Read again at the next lookup, with what is stored now.
  window_.clear();
  windowHi_ = 0;
  auto st = Unsynced([&] { return BesideRows([&] { return tools::InWriteTx(conn_, "store_texts", [&]() -> Status {
    auto* env = ORVO_TRY(conn_.Cached(
        "insert or ignore into envelope (info_id, data) select ?1, ?2 where exists (select 1 from info where uid = ?1)"));
    auto* str = ORVO_TRY(conn_.Cached(
        "insert or ignore into structure (info_id, short, full) select ?1, ?2, ?3 "
        "where exists (select 1 from info where uid = ?1)"));
    auto* hdr = ORVO_TRY(conn_.Cached(
        "insert or ignore into header (info_id, data) select ?1, ?2 where exists (select 1 from info where uid = ?1)"));
    for (const auto& [uid, t] : batch) {
      if (t.envelopeHave) {
        env->Reset();
        ORVO_TRY(env->BindAll(int64_t(uid), std::string_view(t.envelope)).Run());
      }
      if (t.structHave) {
        str->Reset();
        ORVO_TRY(str->BindAll(int64_t(uid), std::string_view(t.shortForm), std::string_view(t.fullForm)).Run());
      }
      if (t.header) {
        hdr->Reset();
        ORVO_TRY(hdr->BindAll(int64_t(uid), std::string_view(*t.header)).Run());
      }
    }
    return Ok();
  }); }); });
  if (!st && ctx) journal::Debug(*ctx, commerr::Trace(st.error()));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
