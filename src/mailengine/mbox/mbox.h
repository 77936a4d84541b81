// The mailbox engine: one opened mailbox of one address, reached only through
// the folder objects that the domain's mail storage hands out. Quotas, the
// user's incoming rules, local delivery, the folder operations of the IMAP
// service (names, create, delete, rename, select, subscriptions, LIST, LSUB,
// STATUS) and its message operations (APPEND, EXPUNGE, SEARCH, FETCH, STORE,
// COPY).
//
// An MBox belongs to the one task that opened it and holds no lock. Every
// folder other than INBOX that an operation opens is closed before it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::mbox {

using FolderPtr = std::shared_ptr<orvotypes::ImapFolder>;
using Rules = std::vector<std::shared_ptr<orvotypes::RuleStruct>>;
// One LIST/LSUB entry: {attributes}, {quoted separator}, {wire name}.
using ListEntry = std::vector<std::vector<std::string>>;

// Texts that no folder name may contain.
inline const std::vector<std::string> MboxNameBadChars = {"^"};

// The IMAP date-time of APPEND ("5-Mar-2024 09:15:00 +0300", a blank allowed
// before a one-digit day) as a point in time with its offset.
Result<orvotypes::InternalDate> ParseImapDateTime(const std::string& s);
// t with the server's offset from UTC at t: the internal date of a message
// delivered or appended without a date-time.
orvotypes::InternalDate ServerInternalDate(orvotypes::TimePoint t);

class MBox {
 public:
  // Opens the mailbox of address (kept as given for the quota look-ups).
  static Result<std::shared_ptr<MBox>> NewMBox(const Context& ctx, const std::string& address);
  ~MBox();
  MBox(const MBox&) = delete;
  MBox& operator=(const MBox&) = delete;

  // Closes the selection (unless it is the INBOX object), the subscriptions
  // and the INBOX; failures go to the debug log. Always succeeds.
  Status Close(const Context& ctx);

  // Quota and usage, in KiB; a quota of 0 is no limit.
  Result<int64_t> GetQuota(const Context& ctx);
  Result<int64_t> GetQuotaThreshold(const Context& ctx);  // percent
  // INBOX and every folder that is not shared with the user by others.
  Result<int64_t> MbUsage(const Context& ctx);
  Result<bool> IsQuotaExceeded(const Context& ctx);
  // (reached, usage in percent of the quota).
  Result<std::pair<bool, int64_t>> IsQuotaThresholdReached(const Context& ctx);

  // The user's incoming rules; old condition forms are rewritten and saved back.
  Result<Rules> GetParsedRules(const Context& ctx);
  Status SaveRules(const Context& ctx, const Rules& rules);

  // Stores item.Body into st.DestDir, then into each st.CopyToDir entry, with
  // st.AddFlags. Once the main copy is stored, a failing extra copy is only
  // logged: the delivery is done and must not be repeated by the queue.
  // Each copy is keyed by item.MID, item.Rcpt and its place: a delivery
  // repeated after a crash stores only the copies that are not there yet.
  Status Deliver(const Context& ctx, const orvotypes::DeliveryItem& item, const orvotypes::DeliveryState& st);

  // Folder operations.
  std::string NormalizeFolderName(const std::string& name) const;
  Result<std::vector<std::string>> ListMboxFolders(const Context& ctx);
  Status AddFolder(const Context& ctx, const std::string& name);
  Status RemoveFolder(const Context& ctx, const std::string& name);
  // Renames the folders below oldName with it; a target name in use refuses the rename.
  Status RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName);
  Result<orvotypes::ImapMboxInfo> SelectFolder(const Context& ctx, const std::string& name, bool keepRecent);
  Result<orvotypes::ImapMboxInfo> ExamineFolder(const Context& ctx, const std::string& name);
  Result<orvotypes::ImapMboxInfo> SelectedNoop(const Context& ctx);
  Status SubscribeFolder(const Context& ctx, const std::string& name);
  Status UnsubscribeFolder(const Context& ctx, const std::string& name);
  Result<std::vector<ListEntry>> ListFolders(const Context& ctx, const std::string& ref, const std::string& pattern);
  Result<std::vector<ListEntry>> ListSubscribedFolders(const Context& ctx, const std::string& ref,
                                                       const std::string& pattern);
  // items upper-cased: MESSAGES, RECENT, UIDNEXT, UIDVALIDITY, UNSEEN, SIZE, DELETED.
  Result<orvotypes::ImapMboxInfo> FolderStatus(const Context& ctx, const std::string& name,
                                               const std::vector<std::string>& items);

  // Message operations. The iterators belong to the caller, who closes them.
  // A summary of the target when it is the selected folder.
  Result<std::shared_ptr<orvotypes::ImapMboxInfo>> AppendMessage(const Context& ctx, const std::string& folder,
                                                                 const std::string& flags, const std::string& date,
                                                                 const std::string& msg);
  Result<std::vector<uint64_t>> ExpungeMessages(const Context& ctx);
  Result<std::shared_ptr<orvotypes::ImapSearchIter>> Search(const Context& ctx, const std::string& charset,
                                                            const std::string& query, bool uid);
  Result<std::shared_ptr<orvotypes::ImapFetchIter>> Fetch(const Context& ctx, const std::string& msgSet,
                                                          const std::string& items, bool uid);
  Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> Store(const Context& ctx, const std::string& msgSet,
                                                               const std::string& op, const std::string& flags,
                                                               bool uid, bool silent);
  Status Copy(const Context& ctx, const std::string& msgSet, const std::string& folder, bool uid);

  // The folder chosen by SELECT or EXAMINE; may be the Inbox object itself.
  // The IMAP service's CLOSE closes it (unless it is Inbox) and clears it.
  FolderPtr Selected;
  FolderPtr Inbox;
  std::string Lp;
  std::string Dom;

 private:
  MBox() = default;

  Result<int64_t> getTrashAdditionalQuota(const Context& ctx);
  // copy: 0 for st.DestDir, i + 1 for st.CopyToDir[i] (part of the delivery key).
  Status storeCopy(const Context& ctx, const std::string& folder, const orvotypes::DeliveryItem& item,
                   const std::vector<std::string>& flags, std::size_t copy);

  Status checkName(const std::string& name) const;
  // checkName, and no level of the name is empty: for a folder to be made.
  Status checkNewName(const std::string& name) const;
  Result<orvotypes::ImapMboxInfo> getInfo(const Context& ctx, const FolderPtr& f, bool keepRecent);
  Result<orvotypes::ImapMboxInfo> getStatusInfo(const Context& ctx, const FolderPtr& f,
                                                const std::vector<std::string>& items);
  // "INBOX" and the names of list that ref (at their start) and pattern (whole) match.
  std::vector<std::string> filterFolders(const std::string& ref, const std::string& pattern,
                                         const std::vector<std::string>& list) const;
  std::string sharedRoot(const Context& ctx) const;
  // The normalised name checked for APPEND and COPY targets.
  Result<std::string> checkTarget(const Context& ctx, const std::string& name);
  // INBOX as the Inbox object, any other name opened; owned tells whether the caller closes it.
  Result<FolderPtr> openFolder(const Context& ctx, const std::string& name, bool& owned);
  void closeQuietly(const Context& ctx, const FolderPtr& f);
  Status closeSelected(const Context& ctx);
  std::vector<std::string> levels(const std::string& name) const;
  std::string join(const std::vector<std::string>& parts, size_t n) const;

  std::string email_;
  std::shared_ptr<orvotypes::ImapSubscription> subscription_;
  std::string pathSep_;
};

}  // namespace orvo::mailengine::mbox
