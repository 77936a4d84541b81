// IMAP folder model: what a mail storage hands out for one user's mailbox,
// and the parsed-message interfaces that storages and queue stores implement.
//
// Folder names are IMAP modified UTF-7 joined by the IMAPPathSep separator
// ("INBOX" is the inbox); message sets are IMAP sequence-set texts naming UIDs
// when the uid flag is set, sequence numbers otherwise. Folder objects,
// iterators and messages belong to one task and are not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/records.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::orvotypes {

using TimePoint = std::chrono::system_clock::time_point;

// A message's internal date: the instant and the zone it was given in, as
// minutes east of UTC (the offset of APPEND's date-time, the server's offset
// at a delivery). A message stored without one has no offset and reads in
// the server's zone.
struct InternalDate {
  TimePoint At{};
  std::optional<int> Offset;
  InternalDate() = default;
  InternalDate(TimePoint at, std::optional<int> offset = std::nullopt) : At(at), Offset(offset) {}
};

// Folder summary for SELECT, EXAMINE, NOOP and STATUS; fields not asked for stay 0.
struct ImapMboxInfo {
  uint64_t Recent = 0;
  // SELECT/EXAMINE: sequence number of the first unseen message; STATUS: unseen count.
  uint64_t Unseen = 0;
  uint64_t Exists = 0;
  uint64_t Uidnext = 0;
  uint64_t Uidvalidity = 0;
  uint64_t Deleted = 0;
  uint64_t Size = 0;  // bytes
};

// What a storage knows of one message of a folder.
struct ImapMsgInfo {
  uint64_t Uid = 0;
  uint64_t Num = 0;
  std::string Mid;   // the storage's own id (maildir: the file's base name)
  int64_t Date = 0;  // internal date, Unix seconds
  int64_t Size = 0;  // bytes
  std::map<std::string, std::string> Params;  // storage-specific (maildir: "path")
};

// One FETCH result: the sequence number and the response items joined with one blank.
struct ImapFetchVal {
  uint64_t Num = 0;
  std::string Items;
};

// One STORE result: the sequence number and the response items, empty when
// nothing is to be reported (a silent store).
struct ImapStoreVal {
  uint64_t Num = 0;
  std::string Items;
};

// The stored BODY and BODYSTRUCTURE texts of a message.
struct ImapBodystructure {
  std::string Body;
  std::string Bodystructure;
};

// The Content-Type media type (lower case) and its parameters.
struct ImapContentType {
  std::string MediaType;
  std::map<std::string, std::string> Params;
};

// Result iterators: Next advances and answers whether there is a result; the
// caller closes every iterator it received, also after an error. Close releases
// what the iterator holds and commits a pending change (SQL storages).
class ImapFetchIter {
 public:
  virtual ~ImapFetchIter() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual bool Next(const Context& ctx) = 0;
  virtual Result<ImapFetchVal> Val(const Context& ctx) = 0;
  // True once the iterator has left out a message of the set that is gone
  // (expunged by another session, or its file removed meanwhile) though the
  // folder's numbering still holds it: a FETCH by number then ends with NO
  // after the others (a UID FETCH just leaves it out).
  virtual bool MissedSome() const { return false; }
};

class ImapSearchIter {
 public:
  virtual ~ImapSearchIter() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual bool Next(const Context& ctx) = 0;
  // The UID when the search was made with the uid flag, else the sequence number.
  virtual Result<uint64_t> Val(const Context& ctx) = 0;
};

class ImapStoreFlagsIter {
 public:
  virtual ~ImapStoreFlagsIter() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual bool Next(const Context& ctx) = 0;
  // Items made with "UID %d FLAGS (%s)" for a UID store, "FLAGS (%s)" otherwise.
  virtual Result<ImapStoreVal> Val(const Context& ctx) = 0;
  // As ImapFetchIter::MissedSome: a message of the set that is gone was left
  // unchanged; a STORE by number then ends with NO.
  virtual bool MissedSome() const { return false; }
};

class ImapSubscription {
 public:
  virtual ~ImapSubscription() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Subscribe(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::string>> Subscribed(const Context& ctx) = 0;
  virtual Status Unsubscribe(const Context& ctx, const std::string& name) = 0;
};

// Iterator over header fields, in header order; Next is false after the last.
class ImapMessageHeaderFields {
 public:
  virtual ~ImapMessageHeaderFields() = default;
  virtual std::string Key() = 0;
  virtual bool Next() = 0;
  // The field as written: name, colon and value.
  virtual Result<std::string> Raw() = 0;
  // The value with RFC 2047 encoded words decoded.
  virtual Result<std::string> Text() = 0;
  // The value as written.
  virtual std::string Value() = 0;
};

class ImapMessageHeader {
 public:
  virtual ~ImapMessageHeader() = default;
  virtual Result<ImapContentType> ContentType() = 0;
  // Fields named k, letter case ignored.
  virtual std::shared_ptr<ImapMessageHeaderFields> FieldsByKey(const std::string& k) = 0;
  // The first field named k; empty when there is none.
  virtual std::string Get(const std::string& k) = 0;
  virtual std::shared_ptr<ImapMessageHeaderFields> GetFields() = 0;
  // The first field named t with encoded words decoded.
  virtual Result<std::string> Text(const std::string& t) = 0;
};

class ImapMessage;

class ImapMessageMultipartReader {
 public:
  virtual ~ImapMessageMultipartReader() = default;
  // The next part; ErrEOF() after the last one.
  virtual Result<std::shared_ptr<ImapMessage>> NextPart() = 0;
};

// A whole message or one MIME part.
class ImapMessage {
 public:
  virtual ~ImapMessage() = default;
  virtual Status Close() = 0;
  // Header and body as stored.
  virtual std::string GetAsBytes() = 0;
  // The body without the header, undecoded.
  virtual Result<std::string> GetBody() = 0;
  // The body with its transfer encoding undone, converted to UTF-8.
  virtual Result<std::string> GetDecodedText() = 0;
  virtual std::shared_ptr<ImapMessageHeader> GetHeader() = 0;
  virtual std::shared_ptr<ImapMsgInfo> GetInfo() = 0;
  // The part at the IMAP section path (numbers from 1, outermost first); null when absent.
  virtual std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>& partN) = 0;
  virtual bool IsMultipart() = 0;
  // Null when the entity is not a multipart.
  virtual std::shared_ptr<ImapMessageMultipartReader> MultipartReader() = 0;
  // whence: 0 from the body's start, 1 from the current position, 2 from its end.
  virtual Result<int64_t> SeekBody(int64_t offset, int whence) = 0;
  virtual void SetInfo(std::shared_ptr<ImapMsgInfo> i) = 0;
};

// What AddMsgOnce did: the id of the message under the key, and whether it
// was stored by this call.
struct AddedMsg {
  std::string Mid;
  bool Stored = true;
};

// One folder of a mailbox; every other folder, the subscriptions and the
// owner's rules are reached from the INBOX object the storage hands out.
class ImapFolder {
 public:
  virtual ~ImapFolder() = default;
  // Creates one level; the caller creates parents first.
  virtual Status AddFolder(const Context& ctx, const std::string& name) = 0;
  // Takes over rw's body, stores it with rw's flags and the internal date
  // (its offset too, when it has one); answers the storage's id of the new
  // message (may be empty).
  virtual Result<std::string> AddMsg(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw,
                                     InternalDate date) = 0;
  // AddMsg at most once per key (a delivery repeated after a crash): when a
  // copy was stored under key before, nothing is stored (Stored false) and
  // the caller still owns rw. Storages that keep no keys store every time.
  virtual Result<AddedMsg> AddMsgOnce(const Context& ctx, std::shared_ptr<MessageReaderWriter> rw, InternalDate date,
                                      const std::string& key) {
    (void)key;
    auto mid = AddMsg(ctx, std::move(rw), date);
    if (!mid) return commerr::Fail(mid.error());
    return AddedMsg{std::move(*mid), true};
  }
  // \Recent: a message new in the folder is recent for exactly one folder
  // object, the first that takes it (a SELECT, or the update of a selected
  // folder, after it arrived); the folder keeps which messages were taken.
  // keepRecent false takes the messages no object took yet and adds them to
  // the ones this object holds; true takes none (EXAMINE, STATUS). The
  // answer counts the messages recent for this object: those it holds and,
  // with keepRecent, those no object took yet. CheckRecent leaves the
  // object's numbering as it is.
  virtual Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) = 0;
  // A new selection through this object (SELECT, EXAMINE): the messages it
  // held as recent are no longer recent for it.
  virtual void RestartRecent() {}
  // The figures of SELECT, EXAMINE and NOOP; storages that can take them
  // from one moment of the folder do. With keepRecent the messages no
  // object took yet count as recent for this one (FETCH shows them so).
  virtual Result<ImapMboxInfo> GetMboxInfo(const Context& ctx, bool keepRecent) {
    ImapMboxInfo i;
    i.Uidvalidity = ORVO_TRY(GetUidValidity(ctx));
    i.Exists = ORVO_TRY(GetCurrentMsgCount(ctx));
    i.Uidnext = ORVO_TRY(GetUidNext(ctx));
    i.Unseen = ORVO_TRY(GetFirstUnseenNum(ctx));
    i.Recent = ORVO_TRY(CheckRecent(ctx, keepRecent));
    return i;
  }
  // The figures of STATUS that items names among MESSAGES, UIDNEXT,
  // UIDVALIDITY and UNSEEN (the count of unseen messages); the others stay
  // 0. Storages that can take them from one moment of the folder do.
  virtual Result<ImapMboxInfo> GetStatusCounts(const Context& ctx, const std::vector<std::string>& items) {
    ImapMboxInfo i;
    for (const auto& item : items) {
      if (item == "MESSAGES") {
        i.Exists = ORVO_TRY(GetCurrentMsgCount(ctx));
      } else if (item == "UIDNEXT") {
        i.Uidnext = ORVO_TRY(GetUidNext(ctx));
      } else if (item == "UIDVALIDITY") {
        i.Uidvalidity = ORVO_TRY(GetUidValidity(ctx));
      } else if (item == "UNSEEN") {
        i.Unseen = ORVO_TRY(GetUnseenCount(ctx));
      }
    }
    return i;
  }
  // The UIDs by which this folder object numbers its messages (number n at
  // [n-1], ascending): the numbering its sequence sets and answers use, as
  // its last GetMboxInfo took it and its own ExpungeReturnNums changed it. A
  // message another task removed since keeps its number until the next
  // GetMboxInfo. Null for a folder that numbers its messages as they are at
  // each call (it keeps no numbering of its own).
  virtual Result<std::shared_ptr<const std::vector<uint64_t>>> NumberedUids(const Context& ctx) {
    (void)ctx;
    return std::shared_ptr<const std::vector<uint64_t>>();
  }
  virtual Status Close(const Context& ctx) = 0;
  // Quotas in KiB, 0 = no limit; ErrImapUserQuotaExceeded when the copies do not fit.
  // The messages are those of the folder object's numbering (UIDs the client
  // was not told of yet are not among them). A set by number that names a
  // message gone since (expunged by another session) copies nothing:
  // ErrImapMessageExpunged. A UID set leaves gone UIDs out.
  virtual Status CopyTo(const Context& ctx, const std::string& msgSet, int64_t uQuota, int64_t usage,
                        int64_t trashQuota, std::shared_ptr<ImapFolder> dstMbox, bool uid) = 0;
  virtual Result<std::vector<std::string>> ExistingFlags(const Context& ctx) = 0;
  virtual Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) = 0;
  virtual Result<uint64_t> GetCurrentMsgCount(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<ImapFetchIter>> GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                              const std::string& query, bool uid) = 0;
  virtual Result<uint64_t> GetFirstUnseenNum(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<ImapFolder>> GetFolder(const Context& ctx, const std::string& name) = 0;
  // Role ("Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery") to folder name in UTF-8.
  virtual Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) = 0;
  virtual Result<ImapBodystructure> GetMsgBodystructure(const Context& ctx, std::shared_ptr<ImapMsgInfo> info) = 0;
  virtual Result<std::string> GetMsgEnvelopeFields(const Context& ctx, std::shared_ptr<ImapMsgInfo> info) = 0;
  virtual Result<TimePoint> GetMsgTime(const Context& ctx, std::shared_ptr<ImapMsgInfo> info) = 0;
  virtual std::string GetName(const Context& ctx) = 0;
  virtual Result<std::vector<std::shared_ptr<RuleStruct>>> GetParsedRules(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<ImapSearchIter>> GetSearchIter(const Context& ctx, const std::string& query,
                                                                bool uid) = 0;
  // op: FLAGS, +FLAGS or -FLAGS, optionally with .SILENT; flagsS: the flag list text.
  virtual Result<std::shared_ptr<ImapStoreFlagsIter>> GetStoreIter(const Context& ctx, const std::string& msgSet,
                                                                   const std::string& op, const std::string& flagsS,
                                                                   bool uid, bool silent) = 0;
  virtual Result<std::shared_ptr<ImapSubscription>> GetSubscription(const Context& ctx) = 0;
  // INBOX and the special folders that exist.
  virtual Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) = 0;
  virtual Result<uint64_t> GetUidNext(const Context& ctx) = 0;
  virtual Result<uint64_t> GetUidValidity(const Context& ctx) = 0;
  virtual Result<uint64_t> GetUnseenCount(const Context& ctx) = 0;
  // Bytes.
  virtual Result<int64_t> GetUsage(const Context& ctx) = 0;
  // Bytes of the mailbox as its quota counts them: this folder (INBOX) and
  // every folder ListFolders names that is not shared. Nullopt: the storage
  // leaves the sum to the caller, folder by folder.
  virtual Result<std::optional<int64_t>> GetMailboxUsage(const Context& ctx) {
    (void)ctx;
    return std::nullopt;
  }
  virtual bool IsReadOnly(const Context& ctx) = 0;
  virtual bool IsRecovery(const Context& ctx) = 0;
  // Every folder the user may see, shared ones included, never "INBOX".
  virtual Result<std::vector<std::string>> ListFolders(const Context& ctx) = 0;
  virtual Status RemoveFolder(const Context& ctx, const std::string& name) = 0;
  virtual Status RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName) = 0;
  virtual Status SaveRules(const Context& ctx, const std::vector<std::shared_ptr<RuleStruct>>& rules) = 0;
  virtual Status SetReadOnly(const Context& ctx, bool state) = 0;
  virtual bool Shared(const Context& ctx) = 0;
};

}  // namespace orvo::orvotypes
