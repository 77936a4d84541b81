// The folder object's operations, and the openers of folders (see folderimpl.h).
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/flags/flags.h"
#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/mbox/dailycount.h"
#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/mbox/follow.h"
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"
#include "plugins/modules/mailstorage/maildir/mbox/rules.h"
#include "plugins/modules/mailstorage/maildir/mbox/subscription.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/numUidCache/numuidcache.h"
#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

#ifdef ORVO_MAILDIR_HAVE_SEARCH
#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#endif
#ifdef ORVO_MAILDIR_HAVE_FETCH
#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"
#endif

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

// Whether dir has its cur/, new/ and tmp/ directories and its database file.
bool IsMadeFolder(const std::string& dir) {
  struct stat st {};
  for (const char* sub : {"/cur", "/new", "/tmp"}) {
    if (::stat((dir + sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  std::string db = dir + "/" + std::string(sql::kInfoDbFile);
  return ::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The letters of a cur/ name that has exactly one ":", after the info part
// has been brought to "<piece>,<letters>" (renaming the file when needed);
// nullopt for names without exactly one ":".
std::optional<std::string> NormalizedLetters(const Context& ctx, const std::string& curDir, const std::string& name) {
  auto colon = name.find(':');
  if (colon == std::string::npos || name.find(':', colon + 1) != std::string::npos) return std::nullopt;
  std::string mid = name.substr(0, colon);
  std::string info = name.substr(colon + 1);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    auto c = info.find(',', start);
    pieces.push_back(info.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (pieces.size() == 2) return pieces[1];
  std::string fixed;
  std::string letters;
  if (pieces.size() > 2) {
    fixed = fmt::format("{}:{},{}", mid, pieces[0], pieces[1]);
    letters = pieces[1];
  } else {
    fixed = fmt::format("{}:{},", mid, pieces[0]);
  }
  std::string from = curDir + "/" + name;
  std::string to = curDir + "/" + fixed;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    journal::Debug(ctx, commerr::Trace(SysErr("rename", from, errno)));
    return std::string();
  }
  return letters;
}

}  // namespace

Status folder::Open(const Context& ctx) {
  for (const char* sub : {"cur", "new", "tmp"}) ORVO_TRY(tools::MakeDirs(path_ + "/" + sub, 0750));
  const DirStamp cur = ORVO_TRY(StampOf(CurDir()));
  usageKey_ = {cur.dev, cur.ino};
  ORVO_TRY(MoveNewToCur());
  tools::SideDbNote note;
  conn_ = ORVO_TRY(sql::OpenInfoDb(path_, &note));
  // What the connection's last object confirmed last, for the first scan.
  left_ = std::static_pointer_cast<const Snapshot>(note.value.lock());
  leftDv_ = note.a;
  leftTc_ = note.b;
  (void)ctx;
  // The messages are read at the first operation that needs them: a
  // delivery only adds one.
  recentUids_.clear();
  recentShown_.clear();
  viewTaken_ = false;
  return Ok();
}

// Takes the object's first number view.
Status folder::TakeView(const Context& ctx) {
  if (viewTaken_) return Ok();
  auto snap = ORVO_TRY(Current(ctx));
  view_.Take(*snap);
  viewTaken_ = true;
  return Ok();
}

void folder::MakeInbox(const std::string& root) {
  inbox_ = true;
  sdbPluginRoot_ = root;
}

Result<std::string> folder::AddMsg(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                                   orvotypes::InternalDate date) {
  auto added = ORVO_TRY(Store(ctx, rw, date, nullptr));
  return std::move(added.Mid);
}

Result<orvotypes::AddedMsg> folder::AddMsgOnce(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                                               orvotypes::InternalDate date, const std::string& key) {
  auto added = ORVO_TRY(Store(ctx, rw, date, key.empty() ? nullptr : &key));
  return added;
}

// The folder's database keeps the first UID no object took as recent
// (sql::TakeRecent), whatever the messages' dates. The count of STATUS
// reads one snapshot and leaves the number view as it is.
Result<uint64_t> folder::CheckRecent(const Context& ctx, bool keepRecent) {
  if (!keepRecent) return ViewRecent(ctx, true);
  auto snap = ORVO_TRY(Current(ctx));
  const uint64_t from = ORVO_TRY(sql::RecentFrom(conn_));
  uint64_t n = 0;
  for (uint64_t u : recentUids_)
    if (u < from && snap->Find(u)) ++n;
  for (const auto& m : snap->msgs)
    if (m.uid >= from && !m.name.empty()) ++n;
  return n;
}

void folder::RestartRecent() {
  recentUids_.clear();
  recentShown_.clear();
}

// Takes a new number view and the recent messages of this object: the
// ones it holds that are still numbered and those of the view no object
// took yet, which take makes its own (below the view's UIDNEXT only, so
// that a message arriving meanwhile is left for the next update).
Result<uint64_t> folder::ViewRecent(const Context& ctx, bool take) {
  ORVO_TRY(TakeView(ctx));
  ORVO_TRY(RefreshNumbers(ctx));
  auto snap = snap_;
  if (!snap) snap = ORVO_TRY(Current(ctx));
  const uint64_t next = snap->db.uidNext;
  // The mark lost with a crash of the machine only shows some messages as
  // recent once more: its commit waits for no sync.
  const uint64_t from = ORVO_TRY(take ? Unsynced([&] { return BesideRows([&] { return sql::TakeRecent(conn_, next); }); })
                                      : sql::RecentFrom(conn_));
  std::vector<uint64_t> held, untaken;
  for (uint64_t u : recentUids_)
    if (view_.NumOf(u) != 0) held.push_back(u);
  const auto& list = view_.List();
  for (auto it = std::lower_bound(list.begin(), list.end(), from); it != list.end() && *it < next; ++it)
    untaken.push_back(*it);
  if (take) {
    held.insert(held.end(), untaken.begin(), untaken.end());
    untaken.clear();
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  recentUids_ = std::move(held);
  recentShown_.clear();
  recentHint_ = 0;
  std::set_union(recentUids_.begin(), recentUids_.end(), untaken.begin(), untaken.end(),
                 std::back_inserter(recentShown_));
  std::erase_if(recentShown_, [&](uint64_t u) { return snap->Find(u) == nullptr; });
  return uint64_t(recentShown_.size());
}

folder::~folder() {
  EndAhead();
  Unrelax(Unrelaxed::kNow);  // a last connection's close checkpoints with its syncs
  if (conn_.IsOpen()) FlushTexts();
  curFd_.Reset();
}

Status folder::Close(const Context& ctx) {
  EndAhead();
  curFd_.Reset();
  if (!conn_.IsOpen()) return Ok();
  FlushTexts(&ctx);
  Unrelax(Unrelaxed::kNow);
  sql::KeepInfoDb(path_, std::move(conn_), tools::SideDbNote{snap_, snapDv_, snapTc_});
  return Ok();
}

Result<std::vector<std::string>> folder::ExistingFlags(const Context&) {
  auto names = ORVO_TRY(flags::FlagNames(conn_));
  return names;
}

// Removes the files with the letter T that the folder's snapshot knows,
// then their rows in one transaction. A file another object renamed
// meanwhile (a flag change) is removed under its new name while that
// still carries T; one removed meanwhile is left.
Result<std::vector<uint64_t>> folder::ExpungeReturnNums(const Context& ctx) {
  ORVO_TRY(TakeView(ctx));
  auto snap = ORVO_TRY(Current(ctx));
  std::vector<std::size_t> marked;  // indexes in snap->msgs
  for (std::size_t i = 0; i < snap->msgs.size(); ++i) {
    const SnapMsg& m = snap->msgs[i];
    if (m.name.empty()) continue;
    // The letters kept beside the row: the names themselves lie apart.
    std::string_view letters;
    if (!m.KeptLetters(letters)) letters = NameLetters(m.name);
    if (letters.find('T') != std::string_view::npos) marked.push_back(i);
  }
  if (marked.empty()) return std::vector<uint64_t>{};
  std::vector<std::size_t> gone;  // indexes of the files removed
  bool moved = false;             // one of them under a name the snapshot lacks
  Status failure = Ok();
  std::unique_lock lk(FollowMutex(path_));
  auto base = FollowBase();
  for (std::size_t i : marked) {
    if (ctx.Done()) break;
    auto removed = RemoveDeletedFile(snap->msgs[i], moved);
    if (!removed) {
      failure = commerr::Fail(removed.error());
      break;
    }
    if (*removed) gone.push_back(i);
  }
  if (moved) base.reset();
  std::vector<uint64_t> uids;
  for (std::size_t i : gone) uids.push_back(snap->msgs[i].uid);
  DbStamp before;
  if (!gone.empty()) {
    RowsChange rowsChange(usageKey_);
    auto deleted = tools::InWriteTx(conn_, "expunge", [&]() -> Status {
      before = ORVO_TRY(ReadDbStamp());
      for (std::size_t i : gone) ORVO_TRY(info::DelInfo(conn_, snap->msgs[i].mid));
      ORVO_TRY(numUidCache::FollowRemoval(conn_, before.count, before.uidNext, uids));
      return Ok();
    });
    if (!deleted && failure) failure = commerr::Fail(deleted.error());
    // Followed when the snapshot knew each removed file under its name.
    std::vector<std::size_t> at;  // indexes in base->msgs
    for (std::size_t i = 0; base && i < gone.size(); ++i) {
      const SnapMsg& m = snap->msgs[gone[i]];
      const SnapMsg* b = base->Find(m.uid);
      if (!b || b->name != m.name) base.reset();
      else at.push_back(std::size_t(b - base->msgs.data()));
    }
    if (deleted && base && base->db == before) {
      auto next = FollowOf(base);
      next->Remove(at);
      next->db = DbStamp{before.count - gone.size(), before.uidNext, before.uidValidity};
      Publish(next);
    }
  }
  lk.unlock();
  std::vector<uint64_t> nums;
  for (uint64_t u : uids)
    if (view_.NumOf(u) != 0) nums.push_back(view_.Erase(u));
  if (!failure) return std::unexpected(failure.error());
  return nums;
}

// Removes the file of m, which the snapshot knows with T: true when it was
// removed, false when it went meanwhile or another object's flag change
// left it a name without T. A file renamed meanwhile is removed under its
// new name, and moved is then set.
Result<bool> folder::RemoveDeletedFile(const SnapMsg& m, bool& moved) {
  std::string p = CurDir() + "/" + std::string(m.name);
  ImapMsgInfo at;
  for (int attempt = 0;; ++attempt) {
    if (::unlink(p.c_str()) == 0) return true;
    if (errno != ENOENT) return commerr::Fail(SysErr("remove", p, errno));
    at.Mid = std::string(m.mid);
    if (attempt == kRelocateTries || !Relocate(at)) return false;
    p = at.Params["path"];
    if (!flags::MsgHasFlagSign(Base(p), 'T')) return false;
    moved = true;
  }
}

Result<uint64_t> folder::GetCurrentMsgCount(const Context& ctx) {
  ORVO_TRY(RefreshNumbers(ctx));
  return view_.Count();
}

Result<std::shared_ptr<const std::vector<uint64_t>>> folder::NumberedUids(const Context& ctx) {
  ORVO_TRY(TakeView(ctx));
  return view_.Shared();
}

Result<std::shared_ptr<orvotypes::ImapFetchIter>> folder::GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                                       const std::string& query, bool uid) {
#ifdef ORVO_MAILDIR_HAVE_FETCH
  auto it = ORVO_TRY(NewFetchIter(ctx, *this, msgSet, query, uid));
  return it;
#else
  (void)ctx, (void)msgSet, (void)query, (void)uid;
  return commerr::Fail("FETCH is not available");
#endif
}

Result<uint64_t> folder::GetFirstUnseenNum(const Context& ctx) {
  ORVO_TRY(TakeView(ctx));
  auto snap = ORVO_TRY(Current(ctx));
  if (snap->normalized) {
    for (uint64_t n = 1; n <= view_.Count(); ++n) {
      if (ctx.Done()) return uint64_t(0);
      const SnapMsg* m = snap->Find(view_.UidOf(n));
      if (!m || m->name.empty() || !OneColon(m->name)) continue;
      if (tools::SplitFileName(m->name).letters.find('S') == std::string_view::npos) return n;
    }
    return uint64_t(0);
  }
  auto rows = ORVO_TRY(info::Rows(conn_));
  std::unordered_map<uint64_t, std::string> midOf;
  for (const auto& r : rows) midOf[r.uid] = r.mid;
  auto entries = ORVO_TRY(ListDir(CurDir()));
  std::unordered_map<std::string, std::string> lettersOf;
  for (const auto& e : entries) {
    if (ctx.Done()) return uint64_t(0);
    if (e.dir) continue;
    auto letters = NormalizedLetters(ctx, CurDir(), e.name);
    if (!letters) continue;
    lettersOf[std::string(tools::SplitFileName(e.name).mid)] = *letters;
  }
  for (uint64_t n = 1; n <= view_.Count(); ++n) {
    auto m = midOf.find(view_.UidOf(n));
    if (m == midOf.end()) continue;
    auto l = lettersOf.find(m->second);
    if (l == lettersOf.end()) continue;
    if (l->second.find('S') == std::string::npos) return n;
  }
  return uint64_t(0);
}

Result<std::map<std::string, std::string>> folder::GetIMAPDefaultFolders(const Context& ctx) {
  auto defs = ORVO_TRY(actions::GetDefDirs(ctx, sdbPluginRoot_, domain_));
  return defs;
}

Result<orvotypes::ImapBodystructure> folder::GetMsgBodystructure(const Context& ctx,
                                                                 std::shared_ptr<ImapMsgInfo> info) {
  if (!info) return commerr::Fail("no message");
  auto t = Texts(ctx, *info, false);
  if (!t) return PassOn(t.error());
  return orvotypes::ImapBodystructure{(*t)->shortForm, (*t)->fullForm};
}

Result<std::string> folder::GetMsgEnvelopeFields(const Context& ctx, std::shared_ptr<ImapMsgInfo> info) {
  if (!info) return commerr::Fail("no message");
  auto t = Texts(ctx, *info, true);
  if (!t) return PassOn(t.error());
  return (*t)->envelope;
}

Result<orvotypes::TimePoint> folder::GetMsgTime(const Context&, std::shared_ptr<ImapMsgInfo> info) {
  if (!info) return commerr::Fail("no message");
  int64_t t = ORVO_TRY(tools::MidTime(info->Mid));
  return orvotypes::TimePoint(std::chrono::seconds(t));
}

Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> folder::GetParsedRules(const Context&) {
  std::string p = ORVO_TRY(RulesPath(path_));
  auto rules = ORVO_TRY(ReadRules(p));
  return rules;
}

Result<std::shared_ptr<MessageReaderWriter>> folder::GetReaderWriterForNewMessage(const Context& ctx) {
  std::string name = NewTmpName();
  auto rw = msg::NewMessageFile(ctx, path_ + "/tmp/" + name, path_);
  if (!rw) return commerr::Fail(commerr::Wrap(rw.error(), "can't get temp RW"));
  return *rw;
}

Result<std::shared_ptr<orvotypes::ImapSearchIter>> folder::GetSearchIter(const Context& ctx, const std::string& query,
                                                                         bool uid) {
#ifdef ORVO_MAILDIR_HAVE_SEARCH
  auto it = ORVO_TRY(NewSearchIter(ctx, *this, query, uid));
  return it;
#else
  (void)ctx, (void)query, (void)uid;
  return commerr::Fail("SEARCH is not available");
#endif
}

Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> folder::GetStoreIter(const Context& ctx,
                                                                            const std::string& msgSet,
                                                                            const std::string& op,
                                                                            const std::string& flagsS, bool uid,
                                                                            bool silent) {
  auto parsed = ParseStoreOp(op);
  auto names = ORVO_TRY(StoreNames(ctx, parsed.op, SplitFlagText(flagsS)));
  auto it = ORVO_TRY(Records(ctx, msgSet, uid));
  return NewStoreIter(
      std::move(it), [this](const Context& c, ImapMsgInfo& info, char o, const std::vector<std::string>& n) {
        return ChangeFlags(c, info, o, n);
      },
      parsed.op, std::move(names), uid, silent || parsed.silent, setMissed_);
}

Result<std::shared_ptr<orvotypes::ImapSubscription>> folder::GetSubscription(const Context& ctx) {
  if (!inbox_) return commerr::Fail("not inbox");
  auto sub = ORVO_TRY(newSubscription(ctx, sdbPluginRoot_, path_, domain_));
  return sub;
}

Result<uint64_t> folder::GetUidNext(const Context& ctx) {
  // Files without a row get theirs first; the snapshot's stamp is the database's.
  auto snap = ORVO_TRY(Current(ctx));
  return snap->db.uidNext;
}

Result<orvotypes::ImapMboxInfo> folder::GetMboxInfo(const Context& ctx, bool keepRecent) {
  // One snapshot for every figure: they agree, and cur/ is listed once.
  struct Hold {
    folder& f;
    explicit Hold(folder& of) : f(of) {
      f.holding_ = true;
      f.held_.reset();
    }
    ~Hold() {
      f.holding_ = false;
      f.held_.reset();
    }
  } hold(*this);
  orvotypes::ImapMboxInfo i;
  i.Uidvalidity = ORVO_TRY(GetUidValidity(ctx));
  i.Exists = ORVO_TRY(GetCurrentMsgCount(ctx));
  i.Uidnext = ORVO_TRY(GetUidNext(ctx));
  i.Unseen = ORVO_TRY(GetFirstUnseenNum(ctx));
  i.Recent = ORVO_TRY(ViewRecent(ctx, !keepRecent));
  return i;
}

// The counts of one snapshot, without taking a new number view: a STATUS
// of the selected folder leaves the numbers its session uses as its
// client was told them.
Result<orvotypes::ImapMboxInfo> folder::GetStatusCounts(const Context& ctx, const std::vector<std::string>& items) {
  ORVO_TRY(MoveNewToCur());
  auto snap = ORVO_TRY(Current(ctx));
  orvotypes::ImapMboxInfo i;
  if (helpers::StringSliceContains(items, "MESSAGES")) i.Exists = snap->UidList()->size();
  if (helpers::StringSliceContains(items, "UIDNEXT")) i.Uidnext = snap->db.uidNext;
  if (helpers::StringSliceContains(items, "UIDVALIDITY")) i.Uidvalidity = ORVO_TRY(GetUidValidity(ctx));
  if (helpers::StringSliceContains(items, "UNSEEN")) i.Unseen = ORVO_TRY(GetUnseenCount(ctx));
  return i;
}

Result<uint64_t> folder::GetUidValidity(const Context&) {
  auto v = ORVO_TRY(sql::UidValidity(conn_));
  return v;
}

// The sizes of the snapshot's messages: every row of the database as the
// look found it.
Result<int64_t> folder::GetUsage(const Context& ctx) {
  auto snap = ORVO_TRY(Current(ctx));
  int64_t bytes = 0;
  for (const auto& m : snap->msgs) bytes += m.size;
  return bytes;
}

// The usage of the folder in dir as count gives it, or as this process
// counted it last while that count still holds (usage.h).
template <typename Count>
Result<int64_t> folder::KeptUsage(const std::string& dir, Count&& count) {
  struct timespec start {};
  ::clock_gettime(CLOCK_REALTIME, &start);
  auto cur = StampOf(dir + "/cur");
  auto nw = StampOf(dir + "/new");
  if (!cur || !nw) return count();
  const FolderUsages::Key key{cur->dev, cur->ino};
  if (auto kept = Usages().Get(key, *cur, *nw)) return *kept;
  const auto mark = Usages().MarkOf(key);
  const int64_t bytes = ORVO_TRY(count());
  if (TrustedStamp(*cur, start) && TrustedStamp(*nw, start)) Usages().Put(key, mark, *cur, *nw, bytes);
  return bytes;
}

// The inbox and every folder below it (none is shared), each counted as
// GetUsage counts it unless its count kept in this process still holds.
Result<std::optional<int64_t>> folder::GetMailboxUsage(const Context& ctx) {
  if (!inbox_) return std::optional<int64_t>{};
  int64_t sum = ORVO_TRY(KeptUsage(path_, [&] { return GetUsage(ctx); }));
  const std::string sep = PathSep(ctx);
  for (const auto& name : ORVO_TRY(ListFolders(ctx))) {
    const std::string dir = ORVO_TRY(tools::FolderDir(InboxDir(), name, sep));
    sum += ORVO_TRY(KeptUsage(dir, [&]() -> Result<int64_t> {
      auto f = ORVO_TRY(OpenChild(ctx, name));
      auto u = f->GetUsage(ctx);
      if (auto st = f->Close(ctx); !st && u) return commerr::Fail(st.error());
      return u;
    }));
  }
  return std::optional<int64_t>{sum};
}

Status folder::SaveRules(const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) {
  std::string p = ORVO_TRY(RulesPath(path_));
  ORVO_TRY(WriteRules(p, rules));
  return Ok();
}

Status folder::SetReadOnly(const Context&, bool state) {
  readOnly_ = state;
  return Ok();
}

Status folder::Repair(const Context& ctx) {
  ORVO_TRY(Current(ctx));
  return Ok();
}

Status folder::RefreshNumbers(const Context& ctx) {
  ORVO_TRY(MoveNewToCur());
  auto snap = ORVO_TRY(Current(ctx));
  view_.Take(*snap);
  viewTaken_ = true;
  return Ok();
}

Result<std::shared_ptr<MessageReaderWriter>> folder::GetMsgReaderWriter(const Context& ctx,
                                                                        const ImapMsgInfo& info) {
  ImapMsgInfo rec = info;
  if (rec.Params["path"].empty()) return std::unexpected(commerr::New("empty message path"));
  auto rw = msg::OpenMessageFile(ctx, rec.Params["path"], path_);
  for (int i = 0; i < kRelocateTries && !rw && msg::IsGone(rw.error()) && Relocate(rec); ++i)
    rw = msg::OpenMessageFile(ctx, rec.Params["path"], path_);
  if (!rw) return commerr::Fail(rw.error());
  auto names = ORVO_TRY(MsgFlagNames(rec));
  (*rw)->SetFlags(std::move(names));
  return *rw;
}

Status folder::DropMessages(const Context& ctx, const std::vector<std::string>& mids) {
  UnfollowedChange unfollowed(path_);
  RowsChange rowsChange(usageKey_);
  std::unordered_set<std::string> want(mids.begin(), mids.end());
  auto entries = ORVO_TRY(ListDir(CurDir()));
  Status failure = Ok();
  for (const auto& e : entries) {
    if (e.dir) continue;
    std::string mid(tools::SplitFileName(e.name).mid);
    if (!want.contains(mid)) continue;
    std::string p = CurDir() + "/" + e.name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && failure) failure = commerr::Fail(SysErr("remove", p, errno));
  }
  for (const auto& mid : mids) {
    if (auto st = info::DelInfo(conn_, mid); !st && failure) failure = commerr::Fail(st.error());
  }
  (void)ctx;
  return failure;
}

Result<std::set<uint64_t>> folder::GetValidUidsByCondition(const Context&, const std::vector<uint64_t>& uidList,
                                                           const std::vector<structs::Range>& ranges) {
  auto got = ORVO_TRY(uids::GetValidUidsByCondition(conn_, uidList, ranges));
  return got;
}

Status folder::ResetDailySentMsgCount(const Context&) {
  if (!inbox_) return commerr::Fail("not inbox");
  ORVO_TRY(ResetDailyCount(path_));
  return Ok();
}

Status folder::IncDailySentMsgCount(const Context&, int64_t internalCount, int64_t externalCount) {
  if (!inbox_) return commerr::Fail("not inbox");
  ORVO_TRY(IncDailyCount(path_, internalCount, externalCount));
  return Ok();
}

Result<int64_t> folder::GetDailySentMsgCount(const Context&, const std::string& type) {
  if (!inbox_) return commerr::Fail("not inbox");
  auto v = ORVO_TRY(GetDailyCount(path_, type));
  return v;
}

Result<MsgInfos> folder::AllMessages(const Context& ctx) {
  auto it = ORVO_TRY(Records(ctx, "1:*", false));
  return it.Records();
}

Result<MsgInfos> folder::SetMessages(const Context& ctx, const std::string& msgSet, bool uid) {
  auto it = ORVO_TRY(Records(ctx, msgSet, uid));
  return it.Records();
}

// The view's count and largest UID stand for "*"; the view is not
// refreshed (the session has not told the client of any change).
Result<std::unique_ptr<MsgCursor>> folder::Cursor(const Context& ctx) {
  ORVO_TRY(TakeView(ctx));
  auto snap = ORVO_TRY(Current(ctx));
  windowCap_ = 0;
  return std::unique_ptr<MsgCursor>(std::make_unique<viewCursor>(std::move(snap), view_.Shared(), CurDir() + "/"));
}

// The walk over the messages Records would list, in spans of the view.
Result<std::unique_ptr<MsgCursor>> folder::SetCursor(const Context& ctx, const std::string& msgSet, bool uid) {
  ORVO_TRY(TakeView(ctx));
  setMissed_ = false;
  auto list = view_.Shared();
  uids::SetConditionGenerator set(ctx, msgSet, uid ? view_.MaxUid() : view_.Count(), uid);
  viewCursor::Spans spans;
  if (!set.Empty()) {
    for (const auto& r : set.Merged()) {
      if (r.hi < r.lo) continue;
      std::size_t lo = 0, hi = 0;
      if (uid) {
        lo = std::size_t(std::lower_bound(list->begin(), list->end(), r.lo) - list->begin());
        hi = std::size_t(std::upper_bound(list->begin(), list->end(), r.hi) - list->begin());
      } else {
        lo = std::size_t(std::max<uint64_t>(r.lo, 1) - 1);
        hi = std::size_t(std::min<uint64_t>(r.hi, list->size()));
      }
      if (lo < hi) spans.emplace_back(lo, hi);
    }
  }
  windowCap_ = 0;
  for (const auto& [lo, hi] : spans) windowCap_ = std::max(windowCap_, (*list)[hi - 1]);
  std::shared_ptr<const Snapshot> snap;
  if (spans.empty()) {
    snap = std::make_shared<const Snapshot>();
  } else {
    snap = ORVO_TRY(Current(ctx));
  }
  return std::unique_ptr<MsgCursor>(
      std::make_unique<viewCursor>(std::move(snap), std::move(list), CurDir() + "/", std::move(spans)));
}

Result<std::shared_ptr<orvotypes::ImapMessage>> folder::OpenMessage(const Context& ctx,
                                                                    const std::shared_ptr<ImapMsgInfo>& info) {
  if (!info) return commerr::Fail("no message");
  auto m = OpenRawMessage(ctx, info, path_);
  for (int i = 0; i < kRelocateTries && !m && msg::IsGone(m.error()) && Relocate(*info); ++i)
    m = OpenRawMessage(ctx, info, path_);
  if (!m) return commerr::Fail(m.error());
  return *m;
}

Result<std::string> folder::ReadMessage(const Context& ctx, const std::shared_ptr<ImapMsgInfo>& info) {
  if (!info) return commerr::Fail("no message");
  if (info->Params["path"].empty()) return std::unexpected(commerr::New("empty message path"));
  auto data = ReadFileBytes(ctx, info->Params["path"], info->Size);
  for (int i = 0; i < kRelocateTries && !data && msg::IsGone(data.error()) && Relocate(*info); ++i)
    data = ReadFileBytes(ctx, info->Params["path"], info->Size);
  if (!data) return commerr::Fail(data.error());
  return std::move(*data);
}

Result<std::optional<char>> folder::FlagLetter(const Context&, const std::string& flagName) {
  auto l = ORVO_TRY(flags::FindFlagSign(conn_, flagName));
  return l;
}

// Rows of the flags table are only ever added, so a letter once named keeps
// its name: the kept map answers while it knows every letter asked for and
// is read again (another object may have added a flag) when it does not.
Result<std::vector<std::string>> folder::FlagNames(const Context&, std::string_view letters) {
  bool known = signsRead_;
  for (char c : letters) known = known && signs_.contains(c);
  if (!known) {
    signs_ = ORVO_TRY(flags::FlagSignsNames(conn_));
    signsRead_ = true;
  }
  return flags::NamesOfLetters(signs_, letters);
}

// A walk asks in ascending UID order: the look starts at the last answer,
// whose next entry mostly is the one asked for.
bool folder::IsRecent(uint64_t uid) {
  const auto& r = recentShown_;
  if (r.empty() || uid < r.front() || uid > r.back()) return false;
  std::size_t i = recentHint_ < r.size() && r[recentHint_] <= uid ? recentHint_ : 0;
  if (r[i] < uid) {
    if (i + 1 < r.size() && r[i + 1] >= uid)
      ++i;
    else
      i = std::size_t(std::lower_bound(r.begin() + std::ptrdiff_t(i), r.end(), uid) - r.begin());
  }
  recentHint_ = i;
  return r[i] == uid;
}

Status folder::SetSeen(const Context& ctx, ImapMsgInfo& info) {
  auto r = ChangeFlags(ctx, info, '+', {"\\Seen"});
  if (!r) return commerr::Fail(r.error());
  return Ok();
}

// The messages of a set (UIDs when uid) in ascending UID order, numbered
// by this object's view; a UID of the view whose row or file is gone is
// skipped.
Result<uids::InfoIter> folder::Records(const Context& ctx, std::string_view setText, bool uid) {
  ORVO_TRY(TakeView(ctx));
  setMissed_ = false;
  uids::SetConditionGenerator set(ctx, setText, uid ? view_.MaxUid() : view_.Count(), uid);
  if (set.Empty()) return uids::InfoIter{};
  auto snap = ORVO_TRY(Current(ctx));
  const std::string prefix = CurDir() + "/";
  std::vector<std::shared_ptr<ImapMsgInfo>> recs;
  // Room for what the set can hold, not the folder (a one-message set is common).
  uint64_t wanted = 0;
  for (const auto& r : set.Merged()) {
    if (r.hi < r.lo) continue;
    if (r.hi - r.lo >= view_.Count() || (wanted += r.hi - r.lo + 1) >= view_.Count()) {
      wanted = view_.Count();
      break;
    }
  }
  recs.reserve(std::min<std::size_t>(std::size_t(wanted), snap->msgs.size()));
  auto add = [&](uint64_t u, uint64_t num) {
    const SnapMsg* m = snap->Find(u);
    if (!m || m->name.empty()) {
      // Expunged by another session, or its file removed by hand.
      setMissed_ = true;
      return;
    }
    auto rec = std::make_shared<ImapMsgInfo>();
    rec->Uid = u;
    rec->Num = num;
    rec->Mid = m->mid;
    rec->Date = m->time;
    rec->Size = m->size;
    std::string path;
    path.reserve(prefix.size() + m->name.size());
    path.append(prefix).append(m->name);
    rec->Params.emplace("path", std::move(path));
    recs.push_back(std::move(rec));
  };
  for (const auto& r : set.Merged()) {
    if (uid) {
      const auto& list = view_.List();
      for (auto it = std::lower_bound(list.begin(), list.end(), r.lo); it != list.end() && *it <= r.hi; ++it)
        add(*it, uint64_t(it - list.begin()) + 1);
    } else {
      for (uint64_t num = std::max<uint64_t>(r.lo, 1); num <= std::min(r.hi, view_.Count()); ++num)
        add(view_.UidOf(num), num);
    }
  }
  return uids::InfoIter(std::move(recs));
}

Status folder::MoveNewToCur() {
  std::string newDir = path_ + "/new";
  auto entries = ORVO_TRY(ListDir(newDir));
  for (const auto& e : entries) {
    if (e.dir) continue;
    UnfollowedChange unfollowed(path_);
    std::string from = newDir + "/" + e.name;
    std::string to = CurDir() + "/" + e.name;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
      return commerr::Fail(SysErr("move", from, errno));
  }
  return Ok();
}

Result<uint64_t> folder::CountLetters(const Context& ctx, char letter, bool withLetter) {
  auto snap = ORVO_TRY(Current(ctx));
  if (ctx.Done()) return uint64_t(0);
  if (snap->normalized && letter == 'S' && !withLetter) return snap->unseen;
  if (snap->normalized && letter == 'T' && withLetter) return snap->deleted;
  UnfollowedChange unfollowed(path_);  // names brought to the normal form are renamed
  auto entries = ORVO_TRY(ListDir(CurDir()));
  uint64_t n = 0;
  for (const auto& e : entries) {
    if (ctx.Done()) return uint64_t(0);
    if (e.dir) continue;
    auto letters = NormalizedLetters(ctx, CurDir(), e.name);
    if (!letters) continue;
    bool has = letters->find(letter) != std::string::npos;
    if (has == withLetter) ++n;
  }
  return n;
}

Status folder::CopyBytes(MessageReaderWriter& src, MessageReaderWriter& dst) {
  ORVO_TRY(src.Seek(0, SEEK_SET));
  char buf[65536];
  while (true) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) {
      if (commerr::Is(n.error(), orvotypes::ErrEOF())) break;
      return commerr::Fail(n.error());
    }
    if (*n == 0) break;
    ORVO_TRY(dst.Write(std::string_view(buf, *n)));
  }
  return Ok();
}

Result<std::shared_ptr<MaildirFolder>> NewFolder(const Context& ctx, const std::string& folderDir,
                                                 const std::string& name, const std::string& mailDomain) {
  auto f = std::make_shared<folder>(name, folderDir, mailDomain);
  ORVO_TRY(f->Open(ctx));
  return std::shared_ptr<MaildirFolder>(f);
}

Result<std::shared_ptr<MaildirFolder>> GetInbox(const Context& ctx, const std::string& settingsRoot,
                                                const std::string& inboxDir, const std::string& mailDomain) {
  ORVO_TRY(tools::MakeDirs(inboxDir, 0750));
  auto defs = ORVO_TRY(actions::GetDefDirs(ctx, settingsRoot, mailDomain));
  std::string sep = PathSep(ctx);
  for (const auto& [role, name] : defs) {
    if (name.empty()) continue;  // no setting: the inbox itself, opened below
    std::string u7 = helpers::ToImap4Utf7(name);
    auto dir = tools::FolderDir(inboxDir, u7, sep);
    if (u7.empty() || !dir) {
      journal::Debug(ctx, fmt::format("default folder {} {:?} skipped: not a valid folder name", role, name));
      continue;
    }
    // A folder already made needs no opening here: it is checked when it is
    // opened itself.
    if (IsMadeFolder(*dir)) continue;
    auto f = std::make_shared<folder>(u7, *dir, mailDomain);
    f->SetRoot(settingsRoot);
    ORVO_TRY(f->Open(ctx));
    ORVO_TRY(f->Close(ctx));
  }
  auto inbox = std::make_shared<folder>("INBOX", inboxDir, mailDomain);
  inbox->MakeInbox(settingsRoot);
  ORVO_TRY(inbox->Open(ctx));
  return std::shared_ptr<MaildirFolder>(inbox);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
