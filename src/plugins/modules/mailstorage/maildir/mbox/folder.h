// The maildir folder object: one open folder of one mailbox (its cur/new/tmp
// directories and its metadata database) as an ImapFolder.
//
// Message numbers: each folder object keeps its own number->UID view. It is
// taken when the object is opened and replaced only by RefreshNumbers(),
// which GetCurrentMsgCount and CheckRecent call (the counters the engine
// reads for SELECT, EXAMINE, NOOP, CHECK and after an APPEND, i.e. when it
// announces EXISTS; the counts of STATUS leave the view as it is); the
// object's own ExpungeReturnNums drops the expunged messages from the view
// exactly as the numbers it returns. Another session's expunge therefore
// never shifts the numbers this session's STORE, COPY, FETCH or SEARCH use
// before the session has been told. A message whose row or file another
// session removed is skipped by the iterators, and keeps its number in the
// view (NumberedUids) until the next refresh.
//
// Files placed in new/ or cur/ by other programs get rows when the folder is
// opened and at every refresh; names that are no message names and files that
// are not regular files are skipped with a debug line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/maildir/mbox/folderview.h"
#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The folder object's own operations beyond ImapFolder (the counter actions
// and the plug-in use them).
class MaildirFolder : public virtual orvotypes::ImapFolder, public virtual FolderView {
 public:
  // Messages whose file name letters contain "T".
  virtual Result<uint64_t> GetDeletedCount(const Context& ctx) = 0;
  // Gives a row to every file of cur/ that has none (files placed by others).
  virtual Status Repair(const Context& ctx) = 0;
  // Takes a new number->UID view from the folder's database.
  virtual Status RefreshNumbers(const Context& ctx) = 0;
  // The message file of the record for reading and writing, its flag list set
  // to the message's flag names; "empty message path" without a path.
  virtual Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetMsgReaderWriter(
      const Context& ctx, const orvotypes::ImapMsgInfo& info) = 0;
  // A new message for AddMsgs: its file, made by GetReaderWriterForNewMessage
  // (or linked into this folder's tmp/), and its date.
  struct NewMsg {
    std::shared_ptr<orvotypes::MessageReaderWriter> rw;
    orvotypes::InternalDate date;
    // Its ENVELOPE and BODYSTRUCTURE texts when known (a copy's, as its
    // source has them); read from the file otherwise.
    std::optional<MsgTexts> texts;
  };
  // Stores msgs as one group: their rows in one commit, then their files
  // renamed into cur/ and one sync of cur/ for all. Either every one is
  // stored (their ids, in order) or none, the files left to the caller.
  virtual Result<std::vector<std::string>> AddMsgs(const Context& ctx, const std::vector<NewMsg>& msgs) = 0;
  // Removes the messages of these ids (files and rows): the undo of a copy.
  virtual Status DropMessages(const Context& ctx, const std::vector<std::string>& mids) = 0;
  // The UIDs among uids and within ranges that have a row; "no condition"
  // when both are empty.
  virtual Result<std::set<uint64_t>> GetValidUidsByCondition(const Context& ctx, const std::vector<uint64_t>& uids,
                                                             const std::vector<structs::Range>& ranges) = 0;
  // The folder's directory.
  virtual std::string Path() = 0;
  // The mail domain of the mailbox.
  virtual std::string Domain() = 0;

  // Daily sent-message counters of the mailbox; "not inbox" on other folders.
  virtual Status ResetDailySentMsgCount(const Context& ctx) = 0;
  virtual Status IncDailySentMsgCount(const Context& ctx, int64_t internalCount, int64_t externalCount) = 0;
  // type: "internal_count" or "external_count".
  virtual Result<int64_t> GetDailySentMsgCount(const Context& ctx, const std::string& type) = 0;
};


// The rows of stored ENVELOPE, BODYSTRUCTURE and header texts that folder
// objects of this process read so far (a figure for tests).
uint64_t TextRowsRead();

// Opens the INBOX object of the mailbox whose ".maildir" directory is inboxDir,
// after creating the directory and the domain's default folders (read under
// settingsRoot).
Result<std::shared_ptr<MaildirFolder>> GetInbox(const Context& ctx, const std::string& settingsRoot,
                                                const std::string& inboxDir, const std::string& mailDomain);

// Opens (creating when missing) the folder whose directory is folderDir.
Result<std::shared_ptr<MaildirFolder>> NewFolder(const Context& ctx, const std::string& folderDir,
                                                 const std::string& name, const std::string& mailDomain);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
