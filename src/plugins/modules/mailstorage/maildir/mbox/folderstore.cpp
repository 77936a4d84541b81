// The folder object's store of a new message (see folderimpl.h).
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <span>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/mbox/follow.h"
#include "plugins/modules/mailstorage/maildir/mbox/inflight.h"
#include "plugins/modules/mailstorage/maildir/flags/flags.h"
#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/numUidCache/numuidcache.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The letters of rw's flags as this folder's database signs them.
std::string folder::LettersOf(const Context& ctx, MessageReaderWriter& rw) {
  std::string letters;
  for (const auto& name : rw.GetFlags()) {
    if (name.empty() || IEquals(name, "\\Recent")) continue;
    auto l = flags::FlagSign(conn_, name);
    if (!l) {
      journal::Debug(ctx, commerr::Trace(l.error()));
      continue;
    }
    if (letters.find(*l) == std::string::npos) letters += *l;
  }
  return letters;
}

// Whether the copy stored as mid is complete: its row is gone (expunged
// since) or its file is in cur/, looked up by the name it got (letters)
// and else, renamed by a flag change, in the folder's snapshot.
Result<bool> folder::CopyDone(const Context& ctx, const std::string& mid, const std::string& letters,
                              const std::string& key) {
  if (!ORVO_TRY(info::FindInfo(conn_, mid))) return true;
  struct stat st {};
  if (::stat((CurDir() + "/" + tools::MsgFileName(mid, letters)).c_str(), &st) == 0) return true;
  auto snap = ORVO_TRY(Current(ctx));
  for (const auto& m : snap->msgs)
    if (m.mid == mid) return !m.name.empty();
  // The row went meanwhile: expunged (its key stays), or dropped by the
  // rescan as a row without a file (its key went with it).
  return ORVO_TRY(info::FindDeliveryKey(conn_, key)).has_value();
}

// Stores rw's body as a new message. With a key: the row, its texts and
// the key are committed together, before the file is renamed into cur/;
// a key found already names the copy of an earlier attempt, which is
// answered unless that attempt ended between its commit and its rename
// (row without file): then the row and key go and the copy is stored anew.
// Concurrent stores into one folder in this process are committed as one
// group (StoreGroup).
Result<orvotypes::AddedMsg> folder::Store(const Context& ctx, const std::shared_ptr<MessageReaderWriter>& rw,
                                          orvotypes::InternalDate date, const std::string* key) {
  if (!rw) return commerr::Fail("no message to store");
  // A stored message's row is synced with its commit.
  Unrelax(Unrelaxed::kWait);
  PendingStore p;
  p.key = key;
  std::string letters;
  ORVO_TRY(Prepare(ctx, *rw, date, p, letters));
  FileSync sync(*rw);
  p.sync = &sync;
  auto texts = ORVO_TRY(TextsOfFile(ctx, p.tmpPath, path_));
  p.texts = &texts;
  InFlight().Add(path_, p.mid);
  struct Landed {
    std::string folder, mid;  // copies: the id is moved into the result
    ~Landed() { InFlight().Remove(folder, mid); }
  } landed{path_, p.mid};
  for (bool dropped = false;;) {
    p.done = false;
    p.outcome = PendingStore::Outcome::kAlone;
    Groups().Run(path_, p, [&](const std::vector<PendingStore*>& members) { StoreGroup(ctx, members); });
    // The leading store's run threw: whether this one's row went in is
    // not known (a keyed store repeated finds it).
    if (p.abandoned) return commerr::Fail(fmt::format("maildir {}: the store group failed", path_));
    // The group's commit failed (another member's row, the leader's
    // context): once more on this object's own connection.
    if (p.outcome == PendingStore::Outcome::kAlone) StoreGroup(ctx, {&p});
    switch (p.outcome) {
      case PendingStore::Outcome::kStored:
        ORVO_TRY(SyncCur(ctx, p));
        return orvotypes::AddedMsg{std::move(p.mid), true};
      case PendingStore::Outcome::kAlone:
      case PendingStore::Outcome::kFailed:
        return std::unexpected(p.st.error());
      case PendingStore::Outcome::kEarlier:
        break;
    }
    const std::string earlier = *p.earlier;
    if (dropped || ORVO_TRY(CopyDone(ctx, earlier, letters, *key))) {
      // The earlier attempt may have stopped between its rename and its
      // sync of cur/: the name it gave is made durable before it counts.
      ORVO_TRY(SyncCurShared());
      return orvotypes::AddedMsg{earlier, false};
    }
    journal::Debug(ctx, fmt::format("maildir {}: unfinished copy {} stored anew", path_, earlier));
    RowsChange rowsChange(usageKey_);
    ORVO_TRY(tools::InWriteTx(conn_, "drop_unfinished", [&]() -> Status {
      ORVO_TRY(info::DelInfo(conn_, earlier));
      ORVO_TRY(info::DelDeliveryKey(conn_, *key));
      return Ok();
    }));
    dropped = true;
  }
}

// The id, file name, time and size of rw as a new message of this folder.
Status folder::Prepare(const Context& ctx, MessageReaderWriter& rw, orvotypes::InternalDate date, PendingStore& p,
                       std::string& letters) {
  p.tmpPath = rw.Name();
  Error panic = noerrors::PanicToError([&] { p.mid = helpers::MessageIDfromTime(date.At); });
  if (panic) return commerr::Fail(panic);
  if (date.Offset) p.mid = tools::MidWithOffset(std::move(p.mid), *date.Offset);
  letters = LettersOf(ctx, rw);
  p.finalName = tools::MsgFileName(p.mid, letters);
  p.t = ORVO_TRY(tools::MidTime(p.mid));
  p.size = ORVO_TRY(rw.Size());
  return Ok();
}

// Stores msgs as Store does, all in one group of the folder: their rows in
// one commit (beside the concurrent stores of the folder that wait with
// them), one sync of cur/ after the last rename. When one of them cannot be
// stored, those stored already are taken back: files back to tmp/, rows out.
Result<std::vector<std::string>> folder::AddMsgs(const Context& ctx, const std::vector<NewMsg>& msgs) {
  using Outcome = PendingStore::Outcome;
  std::vector<std::string> mids;
  if (msgs.empty()) return mids;
  Unrelax(Unrelaxed::kWait);
  const std::size_t n = msgs.size();
  std::vector<PendingStore> ps(n);
  std::vector<MsgTexts> texts(n);
  std::deque<FileSync> syncs;
  for (std::size_t i = 0; i < n; ++i) {
    if (!msgs[i].rw) return commerr::Fail("no message to store");
    std::string letters;
    ORVO_TRY(Prepare(ctx, *msgs[i].rw, msgs[i].date, ps[i], letters));
  }
  for (std::size_t i = 0; i < n; ++i) {
    syncs.emplace_back(*msgs[i].rw);
    ps[i].sync = &syncs.back();
    texts[i] = msgs[i].texts ? *msgs[i].texts : ORVO_TRY(TextsOfFile(ctx, ps[i].tmpPath, path_));
    ps[i].texts = &texts[i];
  }
  struct Landed {
    const std::string& folder;
    const std::vector<PendingStore>& ps;
    Landed(const std::string& f, const std::vector<PendingStore>& p) : folder(f), ps(p) {
      for (const auto& m : ps) InFlight().Add(folder, m.mid);
    }
    ~Landed() {
      for (const auto& m : ps) InFlight().Remove(folder, m.mid);
    }
  } landed{path_, ps};
  std::vector<PendingStore*> ptrs;
  for (auto& m : ps) ptrs.push_back(&m);
  Groups().RunAll(path_, std::span<PendingStore* const>(ptrs),
                  [&](const std::vector<PendingStore*>& members) { StoreGroup(ctx, members); });
  std::vector<const PendingStore*> stored;
  for (const auto& m : ps)
    if (!m.abandoned && m.outcome == Outcome::kStored) stored.push_back(&m);
  if (stored.size() != n) {
    const bool abandoned = std::any_of(ps.begin(), ps.end(), [](const PendingStore& m) { return m.abandoned; });
    if (!abandoned) {
      // The group's commit failed (another member's row, the leader's
      // context): once more on this object's own connection, these alone.
      std::vector<PendingStore*> alone;
      for (auto& m : ps)
        if (m.outcome == Outcome::kAlone) alone.push_back(&m);
      if (!alone.empty()) StoreGroup(ctx, alone);
      stored.clear();
      for (const auto& m : ps)
        if (m.outcome == Outcome::kStored) stored.push_back(&m);
    }
    if (abandoned || stored.size() != n) {
      TakeBack(ctx, stored);
      if (abandoned) return commerr::Fail(fmt::format("maildir {}: the store group failed", path_));
      for (const auto& m : ps)
        if (m.outcome != Outcome::kStored) return std::unexpected(m.st.error());
    }
  }
  if (Status synced = SyncCurShared(); !synced) {
    TakeBack(ctx, stored);
    return std::unexpected(synced.error());
  }
  for (auto& m : ps) mids.push_back(std::move(m.mid));
  return mids;
}

// Takes back stores whose files came into cur/: each file back to its tmp/
// path (the caller's to remove), the rows and keys undone.
void folder::TakeBack(const Context& ctx, const std::vector<const PendingStore*>& stored) {
  if (stored.empty()) return;
  {
    UnfollowedChange unfollowed(path_);
    for (const PendingStore* m : stored) (void)::rename((CurDir() + "/" + m->finalName).c_str(), m->tmpPath.c_str());
  }
  UndoAdded(ctx, stored);
}

// A sync of cur/ that begins after this call, shared by the stores of the
// folder waiting for one when it begins.
Status folder::SyncCurShared() {
  PendingDirSync d;
  DirSyncs().Run(path_, d, [&](const std::vector<PendingDirSync*>& members) {
    const Status synced = helpers::SyncDir(CurDir());
    for (PendingDirSync* m : members) m->st = synced;
  });
  if (d.abandoned) return commerr::Fail(commerr::Errorf("maildir {}: the sync of cur/ failed", path_));
  return d.st;
}

// The sync of cur/ after p's file came in, shared by the stores of the
// folder waiting for it when it begins; it runs outside the store group,
// so the next group commits meanwhile. The new name must outlast a crash
// as the file's bytes do: when the sync fails, the file goes back and
// its row and key are undone.
Status folder::SyncCur(const Context& ctx, const PendingStore& p) {
  Status synced = SyncCurShared();
  if (synced) return Ok();
  TakeBack(ctx, {&p});
  return commerr::Fail(synced.error());
}

// Takes back the rows and keys of stores whose files did not come in.
void folder::UndoAdded(const Context& ctx, const std::vector<const PendingStore*>& undo) {
  RowsChange rowsChange(usageKey_);
  auto undone = tools::InWriteTx(conn_, "undo_add_msg", [&]() -> Status {
    for (const PendingStore* m : undo) {
      ORVO_TRY(info::DelInfo(conn_, m->mid));
      if (m->key) ORVO_TRY(info::DelDeliveryKey(conn_, *m->key));
    }
    return Ok();
  });
  if (!undone) journal::Debug(ctx, commerr::Trace(undone.error()));
}

// Stores a group of new messages of this folder: their rows, texts and
// keys in one transaction on this object's connection, then, once each
// file's own sync has ended, their files renamed into cur/ (each store
// then syncs cur/, SyncCur). FollowMutex is held
// from the commit to the last rename: an object of this process sees the
// rows and the files together. Sets each member's outcome; when the
// transaction fails, every member is left kAlone with its error.
void folder::StoreGroup(const Context& ctx, const std::vector<PendingStore*>& members) {
  using Outcome = PendingStore::Outcome;
  std::unique_lock follow(FollowMutex(path_));
  DbStamp before;
  std::vector<PendingStore*> added;
  RowsChange rowsChange(usageKey_);
  auto tx = tools::InWriteTx(conn_, "add_msg", [&]() -> Status {
    added.clear();
    before = ORVO_TRY(ReadDbStamp());
    // The stored number map follows each row while it was current.
    uint64_t count = before.count, next = before.uidNext;
    for (PendingStore* m : members) {
      m->earlier.reset();
      if (m->key) {
        m->earlier = ORVO_TRY(info::FindDeliveryKey(conn_, *m->key));
        if (m->earlier) continue;
      }
      uint64_t uid = ORVO_TRY(info::AddInfo(conn_, m->mid, m->t, m->size));
      ORVO_TRY(numUidCache::FollowAppend(conn_, count, next, uid));
      ORVO_TRY(info::SetMsgStruct(conn_, uid, m->texts->bodystructure.Body, m->texts->bodystructure.Bodystructure));
      ORVO_TRY(info::SetMsgEnvelope(conn_, uid, m->texts->envelope));
      if (m->key) ORVO_TRY(info::AddDeliveryKey(conn_, *m->key, m->mid, std::time(nullptr)));
      m->uid = uid;
      ++count;
      next = std::max(next, uid + 1);
      added.push_back(m);
    }
    return Ok();
  });
  if (!tx) {
    for (PendingStore* m : members) {
      m->outcome = Outcome::kAlone;
      m->st = std::unexpected(tx.error());
    }
    return;
  }
  for (PendingStore* m : members)
    if (m->earlier) m->outcome = Outcome::kEarlier;
  auto fail = [](PendingStore* m, Error err) {
    m->outcome = Outcome::kFailed;
    m->st = commerr::Fail(std::move(err));
  };
  std::vector<PendingStore*> renamed;
  {
    auto base = FollowBase();
    for (PendingStore* m : added) {
      if (const Status& synced = m->sync ? m->sync->Wait() : Status{}; !synced) {
        fail(m, synced.error());
        continue;
      }
      std::string dst = CurDir() + "/" + m->finalName;
      if (::renameat2(AT_FDCWD, m->tmpPath.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
        fail(m, SysErr("rename", m->tmpPath, errno));
        continue;
      }
      struct timespec ts[2] = {{m->t, 0}, {m->t, 0}};
      if (::utimensat(AT_FDCWD, dst.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        // Put the file back so that the caller's Destroy removes it.
        (void)::rename(dst.c_str(), m->tmpPath.c_str());
        fail(m, SysErr("set times of", dst, e));
        continue;
      }
      renamed.push_back(m);
    }
    // Followed when the snapshot is the database as it was before the
    // rows, every file came in, and no other row came or went meanwhile.
    bool inOrder = !added.empty() && renamed.size() == added.size();
    for (std::size_t i = 0; inOrder && i < added.size(); ++i) inOrder = added[i]->uid == before.uidNext + i;
    if (base && inOrder && base->db == before) {
      auto next = FollowOf(base);
      for (PendingStore* m : added) next->Append(m->uid, m->t, m->size, m->mid, m->finalName);
      next->db = DbStamp{before.count + added.size(), added.back()->uid + 1, before.uidValidity};
      Publish(next);
    }
  }
  follow.unlock();
  for (PendingStore* m : renamed) m->outcome = Outcome::kStored;
  std::vector<const PendingStore*> undo;
  for (PendingStore* m : added)
    if (m->outcome == Outcome::kFailed) undo.push_back(m);
  if (!undo.empty()) UndoAdded(ctx, undo);
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
