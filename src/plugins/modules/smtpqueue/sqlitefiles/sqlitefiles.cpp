/*
 * Stores queued mail as one spool file per recipient and a SQLite row that names the file.
 * AddMessageForRcpt writes and syncs the file first; its row then goes through writes_, where
 * WriteGroup commits the rows, deletions and seen marks of several callers in one transaction and
 * syncs the WAL afterwards. Deletions commit before their file is unlinked, so a crash between the
 * two steps leaves a file without a row, which the sweep in Open removes. mu_ guards the database
 * handle, and syncMu_ the generation numbers by which GetQueueItems waits for durable rows. Open
 * must come before calls that use the database.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "plugins/modules/smtpqueue/sqlitefiles/actions/actions.h"
#include "plugins/modules/smtpqueue/sqlitefiles/actions/pages.h"
#include "plugins/modules/smtpqueue/sqlitefiles/actions/console.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/filerw.h"
#include "plugins/modules/smtpqueue/sqlitefiles/tools/rows.h"
#include "plugins/modules/smtpqueue/view/view.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {

namespace sq = orvo::util::sqlite;
namespace fs = std::filesystem;
using orvotypes::MessageReaderWriter;

namespace {

// Both spans are in seconds, as Now() counts: 43200 is the 12 hours between two VACUUM runs, and
// 604800 is the 7 days for which a seen mark counts.
constexpr int64_t kVacuumEvery = 43200;
constexpr int64_t kSeenKeep = 604800;

// Uses the wall clock and not a steady one, because the results are compared with times stored in
// the database, which must keep their meaning across restarts.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error ErrInvalidArgument() { return commerr::New("invalid argument"); }
Error ErrAddFailed() { return commerr::New("add failed"); }

// Exactly 32 lower-case hex digits. SweepSpool deletes only files with such a name, so other files
// in the spool directory are left alone.
bool IsHexName(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string SpoolDir(const std::string& dir) { return (fs::path(dir) / "spool").string(); }

// Without a hook this is one atomic load and Ok. A failure returned by the hook is handled by the
// caller like a failure of the step itself, which is how the crash tests inject faults.
Status Step(AddStep s) {
  if (AddStepHook h = addStepHook.load(std::memory_order_relaxed)) return h(s);
  return Ok();
}

// Gives nullptr both for a missing key and for a value of another type, because the pointer form
// of any_cast does not throw: an id stored as int is not found as int64_t. The result points into
// args and is valid only as long as args is.
template <typename T>
const T* Arg(const orvotypes::DoArgs& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return std::any_cast<T>(&it->second);
}

}  // namespace

// The prefix of the plug-in's setting keys; a key is made by appending its name, as in
// "|SMTPQueueDir".
std::string SettingsRoot() { return fmt::format("plugins|{}|{}", int64_t(orvotypes::kSmtpQueue), kName); }

// ---- Plugin ----

Status SqliteFilesQueue::DelSettings(const Context&, const std::string&) { return Ok(); }
Result<std::string> SqliteFilesQueue::GetDesc(const Context&) { return std::string("Sqlite metadata and message files"); }
Result<std::string> SqliteFilesQueue::GetName(const Context&) { return std::string(kName); }
Result<int64_t> SqliteFilesQueue::GetPType(const Context&) { return int64_t(orvotypes::kSmtpQueue); }
Result<std::string> SqliteFilesQueue::GetVersion(const Context&) { return std::string("1.0.0"); }
bool SqliteFilesQueue::Init(const Context&) { return true; }
bool SqliteFilesQueue::IsShared(const Context&) { return false; }
bool SqliteFilesQueue::WebExists(const Context&) { return true; }

Result<orvotypes::ParamRows> SqliteFilesQueue::GetEmptySettings(const Context& ctx) {
  std::string data;
  // Without context values data stays empty, and the proposed path is then the relative "queue".
  if (auto cv = ctx_funcs::GetCtxValues(ctx)) data = cv->DataDir;
  return orvotypes::ParamRows{
      nlohmann::json::array({1, "SMTPQueueDir", "Root directory path of smtp queue files",
                             (fs::path(data) / "queue").string()})};
}

Result<orvotypes::ParamRows> SqliteFilesQueue::GetSettings(const Context& ctx, const std::string&) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  std::string v = ORVO_TRY(cv->Settings->GetString(ctx, SettingsRoot() + "|SMTPQueueDir"));
  return orvotypes::ParamRows{nlohmann::json::array({1, "SMTPQueueDir", "Root directory path of smtp queue files", v})};
}

Status SqliteFilesQueue::SetSettings(const Context& ctx, const std::string&, const orvotypes::FormParams& options) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  auto it = options.find("SMTPQueueDir");
  // An option left out of the form is stored as an empty string; the old value is not kept.
  return cv->Settings->SetString(ctx, SettingsRoot() + "|SMTPQueueDir", it == options.end() ? "" : it->second);
}

Result<std::any> SqliteFilesQueue::Web(const Context& ctx, const std::string&, const std::string& action,
                                       const orvotypes::FormParams& params) {
  return ORVO_TRY(actions::Web(ctx, SettingsRoot(), action, params));
}

Result<std::any> SqliteFilesQueue::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  // Copied so that the settings root can be added. A value the caller passed under that key is
  // overwritten, so the commands below work on this plug-in's own root.
  orvotypes::DoArgs a = args;
  a["sdb_plugin_root"] = SettingsRoot();
  if (cmd == "add_message_for_rcpt") return ORVO_TRY(AddMessageForRcpt(ctx, a));
  // Nothing is left to do here: each add_message_for_rcpt has committed its row by the time it
  // returns success.
  if (cmd == "finish_process") return std::any{};
  if (cmd == "add_moderated_msg" || cmd == "get_moderated_msg" || cmd == "delete_moderated_msg")
    return ORVO_TRY(ModeratedMsg(ctx, cmd, a));
  if (cmd == "get_check_block") return ORVO_TRY(actions::GetCheckBlock(ctx, a));
  if (cmd == "get_config") return ORVO_TRY(actions::GetConfig(ctx, a));
  if (cmd == "check") return ORVO_TRY(actions::Check(ctx, a));
  if (cmd == "items_count") return ORVO_TRY(actions::ItemsCount(ctx, SettingsRoot()));
  return commerr::Fail(orvoerrors::ErrDoActionNotFound());
}

// ---- database guard steps ----

Result<sq::Db*> SqliteFilesQueue::Handle() {
  // The pointer is good only while the caller holds mu_, since Open and Close replace or destroy
  // the object behind it under that lock.
  if (!db_ || !db_->IsOpen()) return commerr::Fail("queue database is not open");
  return &*db_;
}

// Runs at the start of an operation, with mu_ held and before its transaction begins, because
// SQLite refuses VACUUM inside one. A failure here fails the operation that called it.
Status SqliteFilesQueue::VacuumCheck(sq::Db& db) {
  int64_t vt = 0;
  {
    // The block ends this transaction and its statement before VACUUM, which cannot run while
    // another statement on the connection is active.
    sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kDeferred));
    sq::Stmt* s = ORVO_TRY(db.Cached("select vacuum_time from system limit 1"));
    sq::ResetGuard g(*s);
    if (!ORVO_TRY(s->Step())) return commerr::Fail("system row missing");
    vt = s->Int(0);
    s->Reset();
    ORVO_TRY(tx.Commit());
  }
  int64_t now = Now();
  // With vacuum_time 1000 nothing happens up to the time 44200; the first call from 44201 on runs
  // VACUUM.
  if (vt + kVacuumEvery >= now) return Ok();
  ORVO_TRY(db.Exec("VACUUM"));
  // The time is stored only after VACUUM succeeded, so a failed run is tried again by the next
  // operation.
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kImmediate));
  sq::Stmt* s = ORVO_TRY(db.Cached("update system set vacuum_time = ?"));
  sq::ResetGuard g(*s);
  ORVO_TRY(s->BindAll(now).Run());
  ORVO_TRY(tx.Commit());
  return Ok();
}

// An empty name means that no row has this id; it is not reported as an error here.
Result<std::string> SqliteFilesQueue::SpoolName(sq::Db& db, const std::string& qId) {
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kDeferred));
  sq::Stmt* s = ORVO_TRY(db.Cached("select file_name from queue where id = ?"));
  sq::ResetGuard g(*s);
  std::string name;
  if (ORVO_TRY(s->BindAll(qId).Step())) name = s->Text(0);
  // A statement left on its row would keep the read transaction open past the commit.
  s->Reset();
  ORVO_TRY(tx.Commit());
  return name;
}

// Removes spool files that no row names (left by a crash between file and row).
Status SqliteFilesQueue::SweepSpool(sq::Db& db, const std::string& dir) {
  std::string spool = SpoolDir(dir);
  std::error_code ec;
  // Without a spool directory there is nothing to sweep, so this is no failure.
  if (!fs::is_directory(spool, ec)) return Ok();
  std::set<std::string> named;
  {
    sq::Tx tx = ORVO_TRY(sq::Tx::Begin(db, sq::TxMode::kDeferred));
    sq::Stmt* s = ORVO_TRY(db.Cached("select file_name from queue"));
    sq::ResetGuard g(*s);
    while (ORVO_TRY(s->Step())) named.insert(s->Text(0));
    s->Reset();
    ORVO_TRY(tx.Commit());
  }
  // increment(ec) reports a failure through ec where ++ would throw. The loop then ends, and the
  // check after it turns ec into an error, so a directory read halfway does not pass as swept.
  for (auto it = fs::directory_iterator(spool, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsHexName(name) || named.contains(name)) continue;
    if (::unlink(it->path().c_str()) != 0)
      return commerr::Fail(commerr::Errorf("remove {}: {}", it->path().string(), std::strerror(errno)));
  }
  if (ec) return commerr::Fail(commerr::Errorf("read {}: {}", spool, ec.message()));
  return Ok();
}

// ---- SmtpQueuePlugin ----

Status SqliteFilesQueue::Open(const Context& ctx) {
  std::lock_guard lk(mu_);
  std::string dir = ORVO_TRY(tools::QueueDir(ctx, SettingsRoot()));
  // Kept in a local until the sweep has succeeded, so a failed Open leaves db_ as it was.
  sq::Db db = ORVO_TRY(actions::OpenQueueDb(ctx, SettingsRoot()));
  if (auto st = SweepSpool(db, dir); !st) {
    // Only logged, so that the caller gets the sweep's error and not this one.
    if (auto cl = db.Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
    return commerr::Fail(st.error());
  }
  db_ = std::move(db);
  return Ok();
}

// Tells whether the file system of the queue directory can take a message of this size and still
// keep kSpoolReserve bytes free.
Result<bool> SqliteFilesQueue::HasRoom(const Context& ctx, uint64_t bytes) {
  std::string dir = ORVO_TRY(tools::QueueDir(ctx, SettingsRoot()));
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0)
    return commerr::Fail(commerr::Errorf("statvfs {}: {}", dir, std::strerror(errno)));
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. The 128-bit type keeps both this product and the sum below from
  // wrapping.
  const unsigned __int128 avail = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  return avail >= static_cast<unsigned __int128>(bytes) + kSpoolReserve;
}

Status SqliteFilesQueue::Close(const Context&) {
  std::lock_guard lk(mu_);
  if (!db_) return Ok();
  Status st = db_->Close();
  // The handle is dropped even when closing it failed, so a second Close finds nothing to do and
  // returns Ok.
  db_.reset();
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Result<std::shared_ptr<MessageReaderWriter>> SqliteFilesQueue::GetTempReaderWriter(const Context& ctx) {
  return std::shared_ptr<MessageReaderWriter>(helpers::NewBytesReaderWriter(ctx, std::string()));
}

Result<std::shared_ptr<MessageReaderWriter>> SqliteFilesQueue::GetNewMsgReaderWriter(const Context& ctx) {
  return ORVO_TRY(tools::NewMsgReaderWriter(ctx, SettingsRoot()));
}

// No database is touched: the view reads a fresh in-memory copy of the bytes.
Result<std::shared_ptr<orvotypes::ImapMessage>> SqliteFilesQueue::GetAsImapMessage(const Context& ctx,
                                                                                  std::string_view buf) {
  return view::GetAsImapMessage(ctx, buf);
}

Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> SqliteFilesQueue::GetQueueItems(const Context&) {
  // A pass delivers only rows that are durable: the read waits for the
  // sync of the last commit it may have seen, and a row taken back after a
  // failed sync makes it read again.
  for (;;) {
    // Taken before the rows are read. A sync that fails at any later moment then shows up as a
    // changed failedGen_ at the end of the round.
    uint64_t failedBefore = 0;
    {
      std::lock_guard sl(syncMu_);
      failedBefore = failedGen_;
    }
    std::vector<std::shared_ptr<orvotypes::QueueItem>> out;
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      sq::Db* db = ORVO_TRY(Handle());
      ORVO_TRY(VacuumCheck(*db));
      sq::Tx tx = ORVO_TRY(sq::Tx::Begin(*db, sq::TxMode::kDeferred));
      sq::Stmt* s = ORVO_TRY(db->Cached(tools::kSelectItems));
      sq::ResetGuard g(*s);
      while (ORVO_TRY(s->Step())) {
        out.push_back(tools::ItemFromRow(*s));
      }
      s->Reset();
      ORVO_TRY(tx.Commit());
      // Read under mu_, the lock under which WriteGroup commits and raises the number, so it
      // covers each group commit the select can have seen.
      gen = committedGen_;
    }
    // mu_ must be free by now: a writer whose sync failed needs it to take its rows back before it
    // settles its generation, so waiting with the lock held would block both for good.
    AwaitSynced(gen);
    std::lock_guard sl(syncMu_);
    // If failedGen_ was 4 before the read and the sync of generation 7 fails meanwhile, it is now
    // 7; the list may hold rows that were taken back, so it is read again.
    if (failedGen_ == failedBefore) return out;
  }
}

// Has three outcomes: an error when no row has the id, a null pointer when the row exists but its
// file is gone, and otherwise a reader on the file. Callers must check for null.
Result<std::shared_ptr<MessageReaderWriter>> SqliteFilesQueue::GetQueueItemReaderWriter(const Context& ctx,
                                                                                       const std::string& qId) {
  std::string name;
  {
    std::lock_guard lk(mu_);
    sq::Db* db = ORVO_TRY(Handle());
    ORVO_TRY(VacuumCheck(*db));
    name = ORVO_TRY(SpoolName(*db, qId));
  }
  if (name.empty()) return commerr::Fail(commerr::Errorf("queue item {} not found", qId));
  std::string dir = ORVO_TRY(tools::QueueDir(ctx, SettingsRoot()));
  std::string path = (fs::path(SpoolDir(dir)) / name).string();
  struct stat sb;
  // Only ENOENT counts as gone; after another stat error the open is still tried.
  if (::stat(path.c_str(), &sb) != 0 && errno == ENOENT) return std::shared_ptr<MessageReaderWriter>();
  return ORVO_TRY(tools::NewFileReaderWriter(ctx, path, name, tools::OpenMode::kExisting));
}

Status SqliteFilesQueue::DeleteQueueItem(const Context& ctx, const std::string& qId) {
  // For this kind key holds the queue id. An unknown id leaves fileName empty, so the call then
  // ends in Ok without touching a file.
  PendingOp op{PendingOp::Kind::kDelete, qId, {}, {}, {}, {}, false};
  if (auto st = RunOp(op); !st) return commerr::Fail(st.error());
  return RemoveSpoolFile(ctx, op.fileName);
}

// The mark and the deletion go into one op and so into one savepoint: if either statement fails,
// both are undone.
Status SqliteFilesQueue::MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                                             const std::string& qId) {
  std::string r = rcpt;
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  PendingOp op{PendingOp::Kind::kSeenDelete, mId, std::move(r), qId, {}, {}, false};
  if (auto st = RunOp(op); !st) return commerr::Fail(st.error());
  return RemoveSpoolFile(ctx, op.fileName);
}

// The spool file of a row whose deletion was committed.
Status SqliteFilesQueue::RemoveSpoolFile(const Context& ctx, const std::string& fileName) {
  // Empty when there was no row or when its deletion is not known to be durable; the file must
  // then stay.
  if (fileName.empty()) return Ok();
  std::string dir = ORVO_TRY(tools::QueueDir(ctx, SettingsRoot()));
  std::string path = (fs::path(SpoolDir(dir)) / fileName).string();
  if (::unlink(path.c_str()) != 0) return commerr::Fail(commerr::Errorf("remove {}: {}", path, std::strerror(errno)));
  return Ok();
}

// Commits on its own under mu_ and not through the write group. An unknown id changes no row and
// is no failure.
Status SqliteFilesQueue::UpdateQueueRetry(const Context&, const std::string& qId, int64_t retryCount,
                                          int64_t lastTryTime) {
  std::lock_guard lk(mu_);
  sq::Db* db = ORVO_TRY(Handle());
  ORVO_TRY(VacuumCheck(*db));
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(*db, sq::TxMode::kImmediate));
  sq::Stmt* s = ORVO_TRY(db->Cached("update queue set retry_count = ?, last_try_time = ? where id = ?"));
  sq::ResetGuard g(*s);
  ORVO_TRY(s->BindAll(retryCount, lastTryTime, qId).Run());
  ORVO_TRY(tx.Commit());
  return Ok();
}

Result<bool> SqliteFilesQueue::IsSeen(const Context&, const std::string& mId, const std::string& rcpt) {
  std::lock_guard lk(mu_);
  sq::Db* db = ORVO_TRY(Handle());
  ORVO_TRY(VacuumCheck(*db));
  std::string r = rcpt;
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // Marks past their keeping time count as gone; the next commit of seen
  // marks deletes them.
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(*db, sq::TxMode::kDeferred));
  sq::Stmt* s = ORVO_TRY(db->Cached("select count() from id_rcpt_map where id = ? and rcpt = ? and time >= ?"));
  sq::ResetGuard g(*s);
  // The result of Step needs no check, as an aggregate without grouping yields exactly one row. At
  // time 1000000 the limit is 395200: a mark of that very second still counts, which fits the
  // "time <" by which ApplyOps deletes.
  ORVO_TRY(s->BindAll(mId, r, Now() - kSeenKeep).Step());
  int64_t n = s->Int(0);
  s->Reset();
  ORVO_TRY(tx.Commit());
  return n > 0;
}

Status SqliteFilesQueue::MarkAsSeen(const Context&, const std::string& mId, const std::string& rcpt) {
  std::string r = rcpt;
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // With kind kSeen, ApplyOps stops after the insert, so the empty queue id is never used.
  PendingOp op{PendingOp::Kind::kSeen, mId, std::move(r), {}, {}, {}, false};
  if (auto st = RunOp(op); !st) return commerr::Fail(st.error());
  return Ok();
}

// Hands the op to the write group and waits. WriteGroup fills in result and fileName through the
// pointer, so op has to stay in place until Run returns.
Status SqliteFilesQueue::RunOp(PendingOp& op) {
  PendingWrite w{nullptr, &op};
  writes_.Run(w, [this](const std::vector<PendingWrite*>& group) { WriteGroup(group); });
  if (w.abandoned) {
    // Whether the change committed is not known: no spool file goes.
    op.fileName.clear();
    return commerr::Fail("queue write group failed");
  }
  return op.result;
}

// Works inside the transaction of WriteGroup. The failure of a single op goes into its result and
// the others carry on; an error returned from here concerns the savepoints themselves and undoes
// the whole group.
Status SqliteFilesQueue::ApplyOps(sq::Db& db, const std::vector<PendingOp*>& group) {
  // Old seen marks go first, once per group; a failure there fails the
  // group's seen marks only.
  auto marks = [](const PendingOp* g) { return g->kind != PendingOp::Kind::kDelete; };
  if (std::any_of(group.begin(), group.end(), marks)) {
    ORVO_TRY(db.Exec("savepoint expire_seen"));
    // The lambda gives ORVO_TRY a scope to return from. Without it a failing statement would leave
    // ApplyOps with the savepoint still open.
    Status st = [&]() -> Status {
      sq::Stmt* s = ORVO_TRY(db.Cached("delete from id_rcpt_map where time < ?"));
      sq::ResetGuard g(*s);
      ORVO_TRY(s->BindAll(Now() - kSeenKeep).Run());
      return Ok();
    }();
    if (!st) {
      for (PendingOp* g : group)
        if (marks(g)) g->result = commerr::Fail(st.error());
      // "rollback to" undoes the changes but keeps the savepoint on the stack, so the release has
      // to follow.
      ORVO_TRY(db.Exec("rollback to expire_seen; release expire_seen"));
    } else {
      ORVO_TRY(db.Exec("release expire_seen"));
    }
  }
  for (PendingOp* g : group) {
    // Skips the marks that failed with the expiry above; plain deletions are not affected by it.
    if (!g->result) continue;
    // A savepoint per op: one failing statement leaves the others in the group.
    ORVO_TRY(db.Exec("savepoint queue_op"));
    Status st = [&]() -> Status {
      if (g->kind != PendingOp::Kind::kDelete) {
        // The time is not given, so the column's default fills it in. A pair that is already
        // marked is ignored and raises no error.
        sq::Stmt* s = ORVO_TRY(db.Cached("insert or ignore into id_rcpt_map(id, rcpt) values(?, ?)"));
        sq::ResetGuard rg(*s);
        ORVO_TRY(s->BindAll(g->key, g->rcpt).Run());
        if (g->kind == PendingOp::Kind::kSeen) return Ok();
      }
      // A plain deletion carries the queue id in key; kSeenDelete has the message id there and the
      // queue id in qId.
      const std::string& qId = g->kind == PendingOp::Kind::kDelete ? g->key : g->qId;
      std::string name;
      {
        sq::Stmt* s = ORVO_TRY(db.Cached("select file_name from queue where id = ?"));
        sq::ResetGuard rg(*s);
        if (ORVO_TRY(s->BindAll(qId).Step())) name = s->Text(0);
      }
      // The item is already gone. That is no failure, and for kSeenDelete the mark just inserted
      // still stands.
      if (name.empty()) return Ok();
      sq::Stmt* s = ORVO_TRY(db.Cached("delete from queue where id = ?"));
      sq::ResetGuard rg(*s);
      ORVO_TRY(s->BindAll(qId).Run());
      // Set only once the row is deleted, since a name here is what allows the caller to unlink
      // the file. It is cleared again wherever the savepoint, the commit or the sync fails.
      g->fileName = std::move(name);
      return Ok();
    }();
    if (!st) {
      g->result = commerr::Fail(st.error());
      g->fileName.clear();
      ORVO_TRY(db.Exec("rollback to queue_op; release queue_op"));
      continue;
    }
    ORVO_TRY(db.Exec("release queue_op"));
  }
  return Ok();
}

// ---- actions ----

// The moderated-message records; their statements stop with the request's context.
Result<std::any> SqliteFilesQueue::ModeratedMsg(const Context& ctx, const std::string& cmd,
                                                const orvotypes::DoArgs& args) {
  std::lock_guard lk(mu_);
  sq::Db* db = ORVO_TRY(Handle());
  ORVO_TRY(VacuumCheck(*db));
  db->BindContext(ctx);
  // Declared after the lock, so it is destroyed before the lock is released: the next user of the
  // handle never runs under this request's context, whichever return is taken.
  struct Unbind {
    sq::Db* db;
    ~Unbind() { db->BindContext(std::nullopt); }
  } unbind{db};
  if (cmd == "add_moderated_msg") {
    const auto* sender = Arg<std::string>(args, "sender");
    const auto* moderator = Arg<std::string>(args, "moderator");
    // Both come back as the value of a queued header line.
    if (!sender || !moderator || !helpers::HeaderValueSafe(*sender) || !helpers::HeaderValueSafe(*moderator))
      return commerr::Fail(ErrInvalidArgument());
    // The id travels in a Subject and releases the message: it must not be
    // guessable, so it is random (positive, never 0), not a clock reading.
    sq::Stmt* s = ORVO_TRY(
        db->Cached("insert or ignore into moderated_messages(id, sender, moderator) values(?, ?, ?)"));
    for (int attempt = 0; attempt < 8; ++attempt) {
      uint64_t raw = 0;
      ORVO_TRY(helpers::RandomBytes(&raw, sizeof raw));
      // Clears the top bit so that the id is not negative: 0x8000000000000005 becomes 5. A result
      // of 0 is skipped and uses up one attempt.
      const auto id = static_cast<int64_t>(raw & uint64_t(INT64_MAX));
      if (id == 0) continue;
      sq::ResetGuard g(*s);
      ORVO_TRY(s->BindAll(id, *sender, *moderator).Run());
      // The insert ignores an id that is already taken and then changes no row, which is why
      // success is read from the change count.
      if (db->Changes() == 1) return std::any(id);  // else the id was taken
    }
    return commerr::Fail("add_moderated_msg: no free moderation id");
  }
  const auto* id = Arg<int64_t>(args, "id");
  if (!id) return commerr::Fail(ErrInvalidArgument());
  if (cmd == "get_moderated_msg") {
    // Found only for the moderator the message is held for; a record kept
    // from before moderators were stored has none and is never found.
    const auto* moderator = Arg<std::string>(args, "moderator");
    if (!moderator) return commerr::Fail(ErrInvalidArgument());
    sq::Stmt* s = ORVO_TRY(db->Cached(
        "select sender from moderated_messages where id = ? and moderator = ? and moderator <> '' limit 1"));
    sq::ResetGuard g(*s);
    if (!ORVO_TRY(s->BindAll(*id, *moderator).Step())) return commerr::Fail("no rows in result set");
    return std::any(s->Text(0));
  }
  // Do passes only three commands on, so what is left here is delete_moderated_msg. Deleting an
  // unknown id succeeds.
  sq::Stmt* s = ORVO_TRY(db->Cached("delete from moderated_messages where id = ?"));
  sq::ResetGuard g(*s);
  ORVO_TRY(s->BindAll(*id).Run());
  return std::any{};
}

// Stores one recipient's copy: the spool file is complete and on disk before
// the row that names it commits; a copy that cannot be recorded leaves no file.
// The database is first touched by the group that records the row, so that
// writing and flushing the file never waits for another group's commit.
Result<std::any> SqliteFilesQueue::AddMessageForRcpt(const Context& ctx, const orvotypes::DoArgs& args) {
  const auto* rcpt = Arg<std::string>(args, "rcpt");
  if (!rcpt) return commerr::Fail(ErrInvalidArgument());
  const auto* header = Arg<std::vector<uint8_t>>(args, "header");
  if (!header) return commerr::Fail(ErrInvalidArgument());
  const auto* mp = Arg<std::shared_ptr<orvotypes::QueueMessage>>(args, "message");
  // Checked from the outside in: the argument, the shared pointer inside it, then the reader, so
  // nothing null is dereferenced.
  if (!mp || !*mp || !(*mp)->ReaderWriter) return commerr::Fail(ErrInvalidArgument());
  const auto* root = Arg<std::string>(args, "sdb_plugin_root");
  if (!root) return commerr::Fail(ErrInvalidArgument());
  const orvotypes::QueueMessage& m = **mp;
  // A value that goes into a queued header line must not break out of it.
  using helpers::HeaderValueSafe;
  bool safe = HeaderValueSafe(*rcpt) && HeaderValueSafe(m.Helo) && HeaderValueSafe(m.SenderEmail) &&
              HeaderValueSafe(m.IP) && HeaderValueSafe(m.ID) &&
              std::all_of(m.ListedAt.begin(), m.ListedAt.end(), HeaderValueSafe);
  if (!safe) return commerr::Fail(ErrInvalidArgument());

  auto step = [](AddStep s) { return Step(s); };

  // The same message is read once per recipient, so each copy has to start again at its first
  // byte.
  ORVO_TRY(m.ReaderWriter->Seek(0, SEEK_SET));
  auto made = tools::NewMsgReaderWriter(ctx, *root);
  if (!made) {
    journal::Debug(ctx, commerr::Trace(made.error()));
    return commerr::Fail(ErrAddFailed());
  }
  std::shared_ptr<MessageReaderWriter> f = *made;
  // Removes the unfinished copy. A failure to do so is only logged, so the caller still gets the
  // error that led here.
  auto drop = [&]() {
    if (auto st = f->Destroy(); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  };
  // The copy consists of the prepared header, an optional X-Blacklisted-At line and the message
  // itself, in that order; the added lines must stand before the message's own headers.
  auto write = [&]() -> Status {
    ORVO_TRY(step(AddStep::kSpoolCreated));
    ORVO_TRY(f->Write(std::string_view(reinterpret_cast<const char*>(header->data()), header->size())));
    if (!m.ListedAt.empty()) {
      std::string line = "X-Blacklisted-At: ";
      // Two entries "a" and "b" give "X-Blacklisted-At: a, b".
      for (size_t i = 0; i < m.ListedAt.size(); ++i) line += (i ? ", " : "") + m.ListedAt[i];
      ORVO_TRY(f->Write(line + "\r\n"));
    }
    char buf[65536];
    for (;;) {
      auto n = m.ReaderWriter->Read(buf, sizeof buf);
      if (!n) {
        // The end of the message may show either as ErrEOF or as a read of zero bytes; another
        // error fails the copy.
        if (commerr::Is(n.error(), orvotypes::ErrEOF())) break;
        return commerr::Fail(n.error());
      }
      if (*n == 0) break;
      ORVO_TRY(f->Write(std::string_view(buf, *n)));
    }
    ORVO_TRY(step(AddStep::kSpoolWritten));
    // Makes the file's contents durable. Its directory entry is synced later by WriteGroup, once
    // for all rows of a group.
    ORVO_TRY(f->Sync());
    ORVO_TRY(step(AddStep::kSpoolSynced));
    ORVO_TRY(f->Close());
    return Ok();
  };
  if (auto st = write(); !st) {
    drop();
    return commerr::Fail(st.error());
  }

  // Holds pointers to ctx, the message and rcpt, which stay valid because RecordRow returns only
  // when the group is done with the row. The queue id is drawn separately from the file name.
  PendingRow p{&ctx, &m, rcpt, tools::NewHexID(), f->FileName(), fs::path(f->Name()).parent_path().string(), {}, false};
  if (auto st = RecordRow(p); !st) {
    // A row that may be committed keeps its file; an unnamed one is swept
    // at the next open.
    if (!p.unknown) drop();
    return commerr::Fail(st.error());
  }
  (void)step(AddStep::kCommitted);
  return std::any(p.id);
}

// Sets unknown when the group was abandoned, as the row may or may not have been committed; the
// caller then keeps the file so that no row loses it.
Status SqliteFilesQueue::RecordRow(PendingRow& p) {
  PendingWrite w{&p, nullptr};
  writes_.Run(w, [this](const std::vector<PendingWrite*>& group) { WriteGroup(group); });
  if (w.abandoned) {
    p.unknown = true;
    return commerr::Fail(ErrAddFailed());
  }
  return p.result;
}

// As in ApplyOps, a single row's failure goes into its result, and a returned error undoes the
// whole group. Columns not named in the insert take their defaults.
Status SqliteFilesQueue::InsertRows(sq::Db& db, const std::vector<PendingRow*>& rows) {
  if (rows.empty()) return Ok();
  sq::Stmt* s = ORVO_TRY(db.Cached(
      "insert into queue(id, message_id, helo, ip, tls, sender_email, rcpt_email, file_name)"
      "values(?, ?, ?, ?, ?, ?, ?, ?)"));
  for (PendingRow* g : rows) {
    // A savepoint per row: one failing row leaves the others in the group.
    ORVO_TRY(db.Exec("savepoint add_row"));
    const orvotypes::QueueMessage& m = *g->msg;
    // Reset before binding because the statement is shared by the rows, and again after the run so
    // that it is finished when the savepoint ends.
    s->Reset();
    Status st =
        s->BindAll(g->id, m.ID, m.Helo, m.IP, int64_t(m.TLS ? 1 : 0), m.SenderEmail, *g->rcpt, g->fileName).Run();
    s->Reset();
    if (!st) {
      // The SQL error goes to the journal of the request that owns the row; that request itself
      // gets only the general error.
      journal::Debug(*g->ctx, commerr::Trace(st.error()));
      g->result = commerr::Fail(ErrAddFailed());
    } else if (st = Step(AddStep::kRowInserted); !st) {
      g->result = commerr::Fail(st.error());
    }
    if (!g->result) {
      ORVO_TRY(db.Exec("rollback to add_row; release add_row"));
      continue;
    }
    ORVO_TRY(db.Exec("release add_row"));
  }
  return Ok();
}

// Works in three stages: it syncs the spool directories, commits under mu_, and syncs the WAL with
// mu_ released. Each member's outcome is left in its own result, so callers read nothing else.
void SqliteFilesQueue::WriteGroup(const std::vector<PendingWrite*>& group) {
  // rows has all rows of the group, live only those whose directory entry is durable; from the
  // commit on, only live ones are handled.
  std::vector<PendingRow*> rows, live;
  std::vector<PendingOp*> ops;
  for (PendingWrite* w : group) {
    if (w->row) rows.push_back(w->row);
    if (w->op) ops.push_back(w->op);
  }
  // Overwrites only results that are still good, so a member that failed earlier keeps its own,
  // more exact error.
  auto fail = [](auto& members, const Error& e) {
    for (auto* g : members)
      if (g->result) g->result = commerr::Fail(e);
  };
  // Every row's file is flushed and closed; one flush of each spool
  // directory makes their entries durable before any row names them.
  std::set<std::string> dirs;
  // A set, so that rows in the same directory cost a single sync.
  for (PendingRow* g : rows) dirs.insert(g->spoolDir);
  Status dirsSynced;
  for (const auto& d : dirs)
    if (dirsSynced = helpers::SyncDir(d); !dirsSynced) break;
  if (!dirsSynced) {
    // Only the rows are refused; deletions and marks name no new file and still go on to the
    // commit.
    fail(rows, dirsSynced.error());
  } else {
    for (PendingRow* g : rows) {
      if (auto st = Step(AddStep::kDirSynced); !st)
        g->result = commerr::Fail(st.error());
      else
        live.push_back(g);
    }
  }
  if (live.empty() && ops.empty()) return;

  std::unique_lock lk(mu_);
  std::string wal;
  auto commit = [&]() -> Status {
    sq::Db* db = ORVO_TRY(Handle());
    ORVO_TRY(VacuumCheck(*db));
    // The commit only writes the WAL; its sync follows with the connection
    // free, so that lookups need not wait for the device. A checkpoint
    // still syncs the WAL before it copies pages and the database after.
    ORVO_TRY(db->Exec("PRAGMA synchronous = NORMAL"));
    Status committed = [&]() -> Status {
      sq::Tx tx = ORVO_TRY(sq::Tx::Begin(*db, sq::TxMode::kImmediate));
      ORVO_TRY(InsertRows(*db, live));
      ORVO_TRY(ApplyOps(*db, ops));
      ORVO_TRY(tx.Commit());
      return Ok();
    }();
    // Runs whether or not the transaction succeeded, so that transactions outside the group, such
    // as UpdateQueueRetry's, are again synced by SQLite at their commit.
    Status back = db->Exec("PRAGMA synchronous = FULL");
    ORVO_TRY(committed);
    ORVO_TRY(back);
    // SQLite names the WAL after the database file with "-wal" appended. The path is copied here,
    // under mu_, because the handle may not be used once the lock is released.
    wal = std::string(sqlite3_db_filename(db->handle(), "main")) + "-wal";
    return Ok();
  };
  if (auto st = commit(); !st) {
    fail(live, st.error());
    fail(ops, st.error());
    // Nothing was removed: no caller may unlink its spool file.
    for (PendingOp* g : ops) g->fileName.clear();
    return;
  }
  // This commit counts as synced (or failed) when this scope ends, however
  // it ends: a pass's read of the items waits for it.
  struct Settled {
    SqliteFilesQueue& q;
    uint64_t gen;
    // Starts as failed, so leaving the scope early, even by an exception, counts as a failed sync;
    // only the last line of WriteGroup clears it.
    bool failed = true;
    ~Settled() {
      {
        std::lock_guard sl(q.syncMu_);
        // Advances after a failed sync as well, or the readers in AwaitSynced would wait forever;
        // failedGen_ tells them the two cases apart.
        q.syncedGen_ = gen;
        if (failed) q.failedGen_ = gen;
      }
      q.syncCv_.notify_all();
    }
  } settled{*this, ++committedGen_};
  // The generation was raised before this unlock, so a reader that sees the new rows also sees the
  // number it has to wait for.
  lk.unlock();

  Status synced = SyncWal(wal);
  if (!synced) {
    // Not durable: the rows are taken back (their callers refuse the
    // copies, which the clients then send again); the marks and deletions
    // stand in the database but no spool file goes.
    lk.lock();
    // front() is valid here: with no live rows TakeBackRows returns Ok at once, so an error means
    // there is at least one.
    if (auto back = TakeBackRows(live); !back) journal::Debug(*live.front()->ctx, commerr::Trace(back.error()));
    lk.unlock();
    // Must come after TakeBackRows, which picks the rows to delete by their still good result.
    fail(live, synced.error());
    fail(ops, synced.error());
    for (PendingOp* g : ops) g->fileName.clear();
    return;
  }
  settled.failed = false;
}

// Uses a descriptor of its own, so the database handle and mu_ are not needed; fdatasync flushes
// the file's data no matter which descriptor wrote it.
Status SqliteFilesQueue::SyncWal(const std::string& wal) {
  if (auto st = Step(AddStep::kWalSync); !st) return st;
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return commerr::Fail(commerr::Errorf("open {}: {}", wal, std::strerror(errno)));
  const int r = ::fdatasync(fd);
  // Saved at once, since close may change errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return commerr::Fail(commerr::Errorf("sync {}: {}", wal, std::strerror(e)));
  return Ok();
}

// The caller holds mu_. Rows with a failed result were already rolled back by their savepoint, so
// only the committed ones are deleted, all in one transaction.
Status SqliteFilesQueue::TakeBackRows(const std::vector<PendingRow*>& rows) {
  std::vector<PendingRow*> in;
  for (PendingRow* g : rows)
    if (g->result) in.push_back(g);
  if (in.empty()) return Ok();
  sq::Db* db = ORVO_TRY(Handle());
  sq::Tx tx = ORVO_TRY(sq::Tx::Begin(*db, sq::TxMode::kImmediate));
  sq::Stmt* s = ORVO_TRY(db->Cached("delete from queue where id = ?"));
  for (PendingRow* g : in) {
    sq::ResetGuard rg(*s);
    ORVO_TRY(s->BindAll(g->id).Run());
  }
  ORVO_TRY(tx.Commit());
  return Ok();
}

// Returns when the sync of this generation has ended, well or badly; the caller has to check
// failedGen_ afterwards. A gen of 0, meaning no group commit so far, does not wait.
void SqliteFilesQueue::AwaitSynced(uint64_t gen) {
  std::unique_lock sl(syncMu_);
  syncCv_.wait(sl, [&] { return syncedGen_ >= gen; });
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
