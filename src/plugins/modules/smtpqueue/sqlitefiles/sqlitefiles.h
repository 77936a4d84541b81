// The SMTP queue store on one local SQLite metadata database and one spool
// file per queue item. One connection serves every operation, one at a time;
// concurrent adds share one directory flush and one commit, concurrent seen
// marks and deletions share one commit. A commit's sync runs with the
// connection free: lookups read on meanwhile, the writers wait for it, and
// the read of a pass's items waits for the syncs of what it read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/orvotypes/plugin.h"
#include "util/grouper.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles {

inline constexpr std::string_view kName = "sqliteFilesSmtpQueue";
// "plugins|3|sqliteFilesSmtpQueue"
std::string SettingsRoot();

// The steps of queueing one copy ("add_message_for_rcpt"), in order.
enum class AddStep {
  kSpoolCreated,  // the new spool file exists, empty
  kSpoolWritten,  // header block and message written, not yet flushed
  kSpoolSynced,   // the file's data is on the device
  kDirSynced,     // the spool directory's entry is on the device
  kRowInserted,   // the row is inserted, its transaction not yet committed
  kWalSync,       // the commit written, its sync about to begin (shared by the group)
  kCommitted,     // the row is committed and synced: the copy is durable
};

// Fault injection for tests; null in production. Called at each step of
// queueing a copy; an error fails the add at that step (and is ignored at
// kCommitted, where the copy already stands).
using AddStepHook = Status (*)(AddStep);
inline std::atomic<AddStepHook> addStepHook{nullptr};

class SqliteFilesQueue : public virtual orvotypes::SmtpQueuePlugin {
 public:
  // Plugin
  Status DelSettings(const Context& ctx, const std::string& id) override;
  // Besides the actions of the SQL stores it answers "items_count": the
  // number of queued items (int64_t).
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::string> GetDesc(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetEmptySettings(const Context& ctx) override;
  Result<std::string> GetName(const Context& ctx) override;
  Result<int64_t> GetPType(const Context& ctx) override;
  Result<orvotypes::ParamRows> GetSettings(const Context& ctx, const std::string& id) override;
  Result<std::string> GetVersion(const Context& ctx) override;
  bool Init(const Context& ctx) override;
  bool IsShared(const Context& ctx) override;
  Status SetSettings(const Context& ctx, const std::string& id, const orvotypes::FormParams& options) override;
  Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                       const orvotypes::FormParams& params) override;
  bool WebExists(const Context& ctx) override;

  // SmtpQueuePlugin
  Status Close(const Context& ctx) override;
  Status DeleteQueueItem(const Context& ctx, const std::string& qId) override;
  Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetNewMsgReaderWriter(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetQueueItemReaderWriter(const Context& ctx,
                                                                                  const std::string& qId) override;
  Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> GetQueueItems(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetTempReaderWriter(const Context& ctx) override;
  Result<bool> IsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) override;
  Status MarkAsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) override;
  // Both in one savepoint of one group commit.
  Status MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                             const std::string& qId) override;
  Status Open(const Context& ctx) override;
  Status UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount,
                          int64_t lastTryTime) override;
  // False when the queue directory's file system has less room for the
  // unprivileged than bytes plus kSpoolReserve.
  Result<bool> HasRoom(const Context& ctx, uint64_t bytes) override;
  static constexpr uint64_t kSpoolReserve = 8ull << 20;

 private:
  // Requires mu_ held.
  Result<util::sqlite::Db*> Handle();
  Status VacuumCheck(util::sqlite::Db& db);
  // The spool file name of an item; empty when the item has no row.
  Result<std::string> SpoolName(util::sqlite::Db& db, const std::string& qId);
  Status SweepSpool(util::sqlite::Db& db, const std::string& dir);
  Result<std::any> AddMessageForRcpt(const Context& ctx, const orvotypes::DoArgs& args);

  // A copy whose spool file is written and flushed, waiting for its row.
  struct PendingRow {
    const Context* ctx;
    const orvotypes::QueueMessage* msg;
    const std::string* rcpt;
    std::string id;
    std::string fileName;
    std::string spoolDir;
    Status result;
    bool done = false;
    bool unknown = false;  // its group's run threw: the row may be committed
  };
  // Records the row of p, grouped with the rows and ops of concurrent
  // callers: one directory flush and one commit serve the whole group.
  // Returns once p's row is durable or has failed.
  Status RecordRow(PendingRow& p);
  // A seen mark, an item deletion or both waiting for their transaction.
  struct PendingOp {
    enum class Kind { kSeen, kDelete, kSeenDelete } kind;
    std::string key;   // message id (seen, seen+delete) or queue id (delete)
    std::string rcpt;  // lower case (seen, seen+delete)
    std::string qId;   // seen+delete: the queue id
    std::string fileName;  // delete: the removed row's spool file; empty when there was no row
    Status result;
    bool done = false;
  };
  // Applies op, grouped with the rows and ops of concurrent callers in one
  // transaction and one commit. Returns once op's change is durable or has
  // failed.
  Status RunOp(PendingOp& op);
  // Unlinks the spool file of a deleted row (nothing for an empty name).
  Status RemoveSpoolFile(const Context& ctx, const std::string& fileName);
  // A row or an op waiting for the next commit of the queue database.
  struct PendingWrite {
    PendingRow* row = nullptr;
    PendingOp* op = nullptr;
    bool done = false, abandoned = false;
  };
  // Runs one group and sets every member's result: the rows' spool
  // directories flushed, then under mu_ the rows and the ops in one
  // transaction with one commit, so that accepting and delivering share it.
  void WriteGroup(const std::vector<PendingWrite*>& group);
  // Parts of a group's transaction (mu_ held); an error returned fails the
  // whole group, one member's failing statement only that member.
  Status InsertRows(util::sqlite::Db& db, const std::vector<PendingRow*>& rows);
  Status ApplyOps(util::sqlite::Db& db, const std::vector<PendingOp*>& ops);
  Result<std::any> ModeratedMsg(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args);

  // Syncs the WAL file after a group's commit, which only wrote it.
  Status SyncWal(const std::string& wal);
  // Deletes the rows of a group whose commit could not be synced (mu_ held).
  Status TakeBackRows(const std::vector<PendingRow*>& rows);
  // Returns once the commit numbered gen (committedGen_) has been synced.
  void AwaitSynced(uint64_t gen);

  std::mutex mu_;
  std::optional<util::sqlite::Db> db_;
  uint64_t committedGen_ = 0;  // commits of write groups (mu_)
  // Write groups synced, the last whose sync failed (syncMu_).
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  uint64_t syncedGen_ = 0, failedGen_ = 0;

  // Group commit of queue rows, seen marks and deletions (one leader runs
  // what is queued, then hands over).
  util::Grouper<PendingWrite> writes_;
};

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles
