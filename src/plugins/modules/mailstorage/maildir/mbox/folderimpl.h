// The maildir folder object (MaildirFolder, see folder.h) of one open
// folder. Its operations are defined by concern:
//   folder.cpp       opening and closing; the ImapFolder, MaildirFolder and
//                    FolderView operations; message sets
//   foldertree.cpp   the folders below the inbox: made, listed, renamed, removed
//   folderlook.cpp   the look at the folder: the shared snapshot reused, or a
//                    full scan of cur/ and the rows (rows for new files, rows
//                    whose file went dropped); this process's changes
//                    followed into the snapshot; a first look's relaxed commit
//   folderstore.cpp  storing a new message: the commit of its store group, the
//                    rename into cur/, the sync of cur/
//   foldertexts.cpp  message files read and their ENVELOPE and BODYSTRUCTURE
//                    texts: stored, computed, computed ahead
//   folderflags.cpp  flag changes: letters for names, the rename that carries
//                    them, a file renamed meanwhile found again
//
// A folder object belongs to one session and is used by one thread at a
// time: its members need no lock. It takes FollowMutex of its folder path
// (follow.h) around a full scan and around each change it follows, and the
// locks of the store groups (storegroup.h). It waits for a first look's
// checkpoint before a commit that must be durable (Unrelax), for the sync of
// a new message's file and of cur/ (Store), and for the texts computed ahead
// that it takes (TextsAhead).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "plugins/modules/mailstorage/maildir/mbox/folder.h"
#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/numview.h"
#include "plugins/modules/mailstorage/maildir/mbox/snapshot.h"
#include "plugins/modules/mailstorage/maildir/mbox/store.h"
#include "plugins/modules/mailstorage/maildir/mbox/storegroup.h"
#include "plugins/modules/mailstorage/maildir/mbox/textsahead.h"
#include "plugins/modules/mailstorage/maildir/mbox/usage.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "plugins/modules/mailstorage/maildir/structs/structs.h"
#include "plugins/modules/mailstorage/maildir/uids/uids.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace sq = ::orvo::util::sqlite;
using orvotypes::ImapMsgInfo;
using orvotypes::MessageReaderWriter;

class folder final : public MaildirFolder {
 public:
  folder(std::string name, std::string path, std::string domain)
      : name_(std::move(name)), domain_(std::move(domain)), path_(std::move(path)) {
    std::replace(name_.begin(), name_.end(), '/', '^');
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  }

  Status Open(const Context& ctx);

  Status TakeView(const Context& ctx);

  void MakeInbox(const std::string& root);
  void SetRoot(const std::string& root) { sdbPluginRoot_ = root; }

  // ImapFolder

  Status AddFolder(const Context& ctx, const std::string& name) override;

  Result<std::string> AddMsg(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                             orvotypes::InternalDate date) override;

  Result<orvotypes::AddedMsg> AddMsgOnce(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                                         orvotypes::InternalDate date, const std::string& key) override;

  Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) override;

  void RestartRecent() override;

  Result<uint64_t> ViewRecent(const Context& ctx, bool take);

  ~folder() override;

  Status Close(const Context& ctx) override;

  Status CopyTo(const Context& ctx, const std::string& msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                std::shared_ptr<orvotypes::ImapFolder> dstMbox, bool uid) override;

  Result<std::vector<std::string>> ExistingFlags(const Context&) override;

  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) override;

  Result<bool> RemoveDeletedFile(const SnapMsg& m, bool& moved);

  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override;

  Result<std::shared_ptr<const std::vector<uint64_t>>> NumberedUids(const Context& ctx) override;

  Result<std::shared_ptr<orvotypes::ImapFetchIter>> GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                                 const std::string& query, bool uid) override;

  Result<uint64_t> GetFirstUnseenNum(const Context& ctx) override;

  Result<std::shared_ptr<orvotypes::ImapFolder>> GetFolder(const Context& ctx, const std::string& name) override;

  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) override;

  Result<orvotypes::ImapBodystructure> GetMsgBodystructure(const Context& ctx,
                                                           std::shared_ptr<ImapMsgInfo> info) override;

  Result<std::string> GetMsgEnvelopeFields(const Context& ctx, std::shared_ptr<ImapMsgInfo> info) override;

  Result<orvotypes::TimePoint> GetMsgTime(const Context&, std::shared_ptr<ImapMsgInfo> info) override;

  std::string GetName(const Context&) override { return name_; }

  Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetParsedRules(const Context&) override;

  Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(const Context& ctx) override;

  Result<std::shared_ptr<orvotypes::ImapSearchIter>> GetSearchIter(const Context& ctx, const std::string& query,
                                                                   bool uid) override;

  Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> GetStoreIter(const Context& ctx, const std::string& msgSet,
                                                                      const std::string& op, const std::string& flagsS,
                                                                      bool uid, bool silent) override;

  Result<std::shared_ptr<orvotypes::ImapSubscription>> GetSubscription(const Context& ctx) override;

  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) override;

  Result<uint64_t> GetUidNext(const Context& ctx) override;

  Result<orvotypes::ImapMboxInfo> GetMboxInfo(const Context& ctx, bool keepRecent) override;

  Result<orvotypes::ImapMboxInfo> GetStatusCounts(const Context& ctx, const std::vector<std::string>& items) override;

  Result<uint64_t> GetUidValidity(const Context&) override;

  Result<uint64_t> GetUnseenCount(const Context& ctx) override { return CountLetters(ctx, 'S', false); }

  Result<int64_t> GetUsage(const Context& ctx) override;

  Result<std::optional<int64_t>> GetMailboxUsage(const Context& ctx) override;

  bool IsReadOnly(const Context&) override { return readOnly_; }
  bool IsRecovery(const Context&) override { return false; }

  Result<std::vector<std::string>> ListFolders(const Context&) override;

  Status RemoveFolder(const Context& ctx, const std::string& name) override;

  Status RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName) override;

  Status SaveRules(const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) override;

  Status SetReadOnly(const Context&, bool state) override;

  bool Shared(const Context&) override { return false; }

  // MaildirFolder

  Result<uint64_t> GetDeletedCount(const Context& ctx) override { return CountLetters(ctx, 'T', true); }

  Status Repair(const Context& ctx) override;

  Status RefreshNumbers(const Context& ctx) override;

  Result<std::shared_ptr<MessageReaderWriter>> GetMsgReaderWriter(const Context& ctx,
                                                                  const ImapMsgInfo& info) override;

  Result<std::vector<std::string>> AddMsgs(const Context& ctx, const std::vector<NewMsg>& msgs) override;

  Status DropMessages(const Context& ctx, const std::vector<std::string>& mids) override;

  Result<std::set<uint64_t>> GetValidUidsByCondition(const Context&, const std::vector<uint64_t>& uidList,
                                                     const std::vector<structs::Range>& ranges) override;

  std::string Path() override { return path_; }
  std::string Domain() override { return domain_; }

  Status ResetDailySentMsgCount(const Context&) override;
  Status IncDailySentMsgCount(const Context&, int64_t internalCount, int64_t externalCount) override;
  Result<int64_t> GetDailySentMsgCount(const Context&, const std::string& type) override;

  // FolderView

  orvotypes::ImapFolder& Folder() override { return *this; }

  Result<MsgInfos> AllMessages(const Context& ctx) override;

  Result<MsgInfos> SetMessages(const Context& ctx, const std::string& msgSet, bool uid) override;
  bool SetMissedVanished() const override { return setMissed_; }

  Result<std::unique_ptr<MsgCursor>> Cursor(const Context& ctx) override;

  Result<std::unique_ptr<MsgCursor>> SetCursor(const Context& ctx, const std::string& msgSet, bool uid) override;

  Result<std::shared_ptr<orvotypes::ImapMessage>> OpenMessage(const Context& ctx,
                                                              const std::shared_ptr<ImapMsgInfo>& info) override;

  Result<std::string> ReadMessage(const Context& ctx, const std::shared_ptr<ImapMsgInfo>& info) override;

  Result<std::optional<char>> FlagLetter(const Context&, const std::string& flagName) override;

  Result<std::vector<std::string>> FlagNames(const Context&, std::string_view letters) override;

  bool IsRecent(uint64_t uid) override;
  bool ReadOnly() override { return readOnly_; }

  Status SetSeen(const Context& ctx, ImapMsgInfo& info) override;

 private:
  static bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  std::string CurDir() const { return path_ + "/cur"; }

  std::string_view CurName(std::string_view path) const;

  Result<int> CurFd();

  Result<std::string> ReadFileBytes(const Context& ctx, const std::string& path, int64_t sizeHint);

  // ENVELOPE and BODYSTRUCTURE texts of a message, as stored in the folder
  // database. Both are computed together from one read of the file; the
  // computed ones are stored in batches (FlushTexts): they are rebuildable,
  // so their commit waits for no durability sync. Stored texts are read
  // ahead by UID windows; a UID's texts never change once stored.
  struct CachedTexts {
    std::optional<std::string> envelopeHave;
    std::string envelope;
    bool structHave = false;
    std::string shortForm;
    std::string fullForm;
    std::optional<std::string> header;
  };
  static constexpr uint64_t kTextWindow = 512;
  static constexpr std::size_t kPendingMax = 256;

  enum : unsigned { kEnvelopeTexts = 1, kStructureTexts = 2, kHeaderTexts = 4 };

  Status LoadTextWindow(uint64_t uid, unsigned kinds);

  Result<const CachedTexts*> Texts(const Context& ctx, ImapMsgInfo& info, bool envelope);

  // Both stored texts of a message of this folder; none when either is not
  // stored (nothing is computed).
  std::optional<MsgTexts> BothTexts(const ImapMsgInfo& info);

  Result<std::optional<std::string>> CachedHeader(const Context&, const ImapMsgInfo& info) override;

  // How long a look at cur/ vouches for the names of the snapshot.
  static constexpr int64_t kNameCheckNs = 10'000'000;

  bool NameHolds(const ImapMsgInfo& info, std::string_view path);

  void KeepHeader(const ImapMsgInfo& info, std::string_view header) override;

  // The empty-path refusal goes out as it was made; other errors traced.
  static std::unexpected<Error> PassOn(const Error& err) {
    if (!commerr::IsTracedError(err)) return std::unexpected(err);
    return commerr::Fail(err);
  }

  void EndAhead();

  void HoldTexts(bool hold) override;
  int AheadDir() override;

  Result<MsgTexts> TakeAhead(const Context& ctx, const ImapMsgInfo& info);

  void StartAhead(const Context& ctx, uint64_t from, std::size_t count);

  void Relax();

  void StartRelaxedSync(bool committed);

  // The connection's syncs and checkpoints as before Relax: once its
  // checkpoint ended, after waiting for it to end, or now.
  enum class Unrelaxed { kIfDone, kWait, kNow };
  void Unrelax(Unrelaxed when);

  void FlushTexts(const Context* ctx = nullptr);

  // Runs write, commits of this connection that add or remove no info row
  // (texts, the recent mark). The database stamp the object confirmed for
  // its snapshot stays confirmed over them while no other connection
  // committed meanwhile: the next look reuses the snapshot without counting
  // the rows again.
  template <typename Fn>
  auto BesideRows(Fn&& write) -> decltype(write()) {
    const bool confirmed = snap_ && sqlite3_total_changes64(conn_.handle()) == snapTc_;
    auto r = write();
    if (confirmed) {
      auto dv = DataVersion();
      if (dv && *dv == snapDv_) snapTc_ = sqlite3_total_changes64(conn_.handle());
    }
    return r;
  }

  // Runs write, commits of this connection that wait for no sync of their
  // own: synchronous NORMAL, so that they reach the disk with the next
  // commit of the database that syncs (or its next checkpoint); the end of
  // the process alone loses none of them. For what can be made again or
  // only repeats news (the texts, the recent mark), never for a message.
  template <typename Fn>
  auto Unsynced(Fn&& write) -> decltype(write()) {
    int64_t level = 2;
    if (auto q = conn_.Cached("PRAGMA synchronous"); q) {
      sq::ResetGuard g(**q);
      if (auto row = (*q)->Step(); row && *row) level = (*q)->Int(0);
    }
    (void)tools::RunCached(conn_, "PRAGMA synchronous = NORMAL");
    auto r = write();
    (void)tools::RunCached(conn_, "PRAGMA synchronous = " + std::to_string(level));
    return r;
  }

  static bool OneColon(std::string_view name) {
    auto c = name.find(':');
    return c != std::string_view::npos && name.find(':', c + 1) == std::string_view::npos;
  }

  Result<DbStamp> ReadDbStamp();

  std::string LettersOf(const Context& ctx, MessageReaderWriter& rw);

  Result<bool> CopyDone(const Context& ctx, const std::string& mid, const std::string& letters,
                        const std::string& key);

  Result<orvotypes::AddedMsg> Store(const Context& ctx, const std::shared_ptr<MessageReaderWriter>& rw,
                                    orvotypes::InternalDate date, const std::string* key);

  Status SyncCurShared();

  Status SyncCur(const Context& ctx, const PendingStore& p);

  void TakeBack(const Context& ctx, const std::vector<const PendingStore*>& stored);

  Status Prepare(const Context& ctx, MessageReaderWriter& rw, orvotypes::InternalDate date, PendingStore& p,
                 std::string& letters);

  void UndoAdded(const Context& ctx, const std::vector<const PendingStore*>& undo);

  void StoreGroup(const Context& ctx, const std::vector<PendingStore*>& members);

  Result<int64_t> DataVersion();

  void Remember(std::shared_ptr<const Snapshot> snap, int64_t dv);

  Result<std::shared_ptr<const Snapshot>> Current(const Context& ctx);

  Result<std::shared_ptr<const Snapshot>> Scan(const Context& ctx);

  // What a look at the folder found: when it began, the directory stamps and
  // the snapshot it compared them with.
  struct Look {
    struct timespec start {};
    int64_t startNs = 0;
    DirStamp cur, nw;
    std::shared_ptr<const Snapshot> cand;
  };

  Result<std::shared_ptr<const Snapshot>> Reuse(Look& look);

  Result<std::shared_ptr<const Snapshot>> FullScan(const Context& ctx, const Look& look);

  std::shared_ptr<const Snapshot> FollowBase();

  void Publish(const std::shared_ptr<Snapshot>& next);

  // Listings that must miss a file before its row is dropped (DropVanished).
  static constexpr int kConfirmListings = 2;
  Result<bool> DropVanished(const Context& ctx, Snapshot& snap, const SnapRows& rows, uint64_t uidNextBefore);

  Result<uids::InfoIter> Records(const Context& ctx, std::string_view setText, bool uid);

  std::string InboxDir() const;

  Result<std::shared_ptr<folder>> OpenChild(const Context& ctx, const std::string& name);

  template <typename Count>
  Result<int64_t> KeptUsage(const std::string& dir, Count&& count);

  Status MoveNewToCur();

  Result<uint64_t> CountLetters(const Context& ctx, char letter, bool withLetter);

  static Status CopyBytes(MessageReaderWriter& src, MessageReaderWriter& dst);

  // Listings of cur/ a Relocate makes while the message keeps its row.
  static constexpr int kRelocateListings = 3;
  // How many times a read that found the file gone looks for it again.
  static constexpr int kRelocateTries = 3;
  bool Relocate(ImapMsgInfo& info);

  Result<std::vector<std::string>> MsgFlagNames(ImapMsgInfo& info);

  Result<std::vector<std::string>> StoreNames(const Context& ctx, char op, const std::vector<std::string>& names);

  Status RenameToNames(ImapMsgInfo& info, const std::vector<std::string>& names);

  Result<FlagChange> ChangeFlags(const Context&, ImapMsgInfo& info, char op, const std::vector<std::string>& names);

  bool inbox_ = false;
  // The folder's cur/ (device, inode): its key among the usages (usage.h).
  FolderUsages::Key usageKey_{};
  std::string name_;
  std::string domain_;
  std::string path_;
  // The UIDs this object took as recent, ascending; the UIDs with a row
  // that FETCH shows as recent (those and, for a look, the ones no object
  // took), ascending, and where IsRecent answered last.
  std::vector<uint64_t> recentUids_;
  std::vector<uint64_t> recentShown_;
  std::size_t recentHint_ = 0;
  bool readOnly_ = false;
  sq::Db conn_;
  // Set while conn_ commits without syncs and leaves its WAL to the
  // checkpoint of a first look's rows (Relax); the checkpoint sets it true.
  std::shared_ptr<std::atomic<bool>> relaxed_;
  int64_t relaxedSync_ = 2;
  int64_t relaxedCheckpoint_ = 1000;
  std::string sdbPluginRoot_;
  NumView view_;
  bool viewTaken_ = false;
  // Whether the last set (Records) named a message of the view that is gone
  // (expunged by another object, or its file removed by hand).
  bool setMissed_ = false;
  // cur/ held open for reading message files (CurFd).
  struct CurDirFd {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    void Reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } curFd_;
  // Flag letters and names as last read (see FlagNames).
  std::map<char, std::string> signs_;
  bool signsRead_ = false;
  // The snapshot this object last checked, with the database's data_version
  // and this connection's change count at that moment.
  std::map<uint64_t, CachedTexts> pending_;
  CachedTexts lone_;
  int holds_ = 0;
  // The runs of texts computed ahead (TakeAhead): the one taken from and
  // the next; the size of the last run started and the UID of the last miss.
  static constexpr std::size_t kAheadMax = 256;
  static constexpr std::size_t kAheadThreads = 4;
  std::deque<std::unique_ptr<TextsAhead>> ahead_;
  std::size_t aheadRun_ = 0;
  uint64_t lastMiss_ = 0;
  std::unordered_map<uint64_t, CachedTexts> window_;
  uint64_t windowLo_ = 0;
  uint64_t windowHi_ = 0;
  unsigned windowKinds_ = 0;
  // The largest UID of the set of the last walk over a set (SetCursor), 0
  // after a walk over the whole view: a window begun at or below it ends
  // there, so that a FETCH of a few messages reads the texts of those only.
  uint64_t windowCap_ = 0;
  std::shared_ptr<const Snapshot> snap_;
  int64_t snapDv_ = -1;
  int64_t snapTc_ = -1;
  // The snapshot the connection's previous object confirmed last and the
  // connection's data_version and total changes then (none when new).
  std::shared_ptr<const Snapshot> left_;
  int64_t leftDv_ = -1;
  int64_t leftTc_ = -1;
  // Bumped with every snap_; the last look at cur/ (NameHolds): for which
  // snap_, when, and whether cur/ was as that snapshot found it.
  uint64_t snapGen_ = 0;
  // Inside GetMboxInfo: the snapshot every figure is taken from.
  bool holding_ = false;
  std::shared_ptr<const Snapshot> held_;
  struct {
    uint64_t gen = 0;
    int64_t at = 0;
    bool same = false;
  } curLook_;
  // Changes followed since the last look at the folder (Current): a command
  // that changes many messages (STORE 1:*) follows the first few, copying
  // the messages each time, and leaves the rest to one full scan.
  static constexpr int kFollowsPerLook = 16;
  int follows_ = 0;
  uint64_t followSeq_ = 0;  // the unfollowed changes begun when FollowBase took its base
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
