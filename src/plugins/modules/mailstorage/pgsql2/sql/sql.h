// Statement layer of the SQL mail storages: mailbox registry, flags,
// folders, counts, expunge, subscriptions, message insertion and reads,
// message-set copy, recovery, the mailbox's own rules and shared-folder
// access. Every call takes the domain's pool from the dialect when it runs;
// values from callers are always bound parameters, and only the table
// prefix and conditions built from parsed numbers enter statement text.
// Folder names are as stored (modified UTF-7, "INBOX"). A text argument
// holding a NUL byte is refused by the client layer ("pg: a text parameter
// holds a NUL byte") before anything is written. Flag id arrays are stored
// ascending and once each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "qaxlibs/orvotypes/records.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql {

using ifaces::Dialect;

// The prefix of the domain's shared folders.
inline constexpr const char* kSharedPrefix = "sh_fol";
// Flags every mailbox has, in the order they are made.
inline const std::vector<std::string> kDefaultFlags = {"\\Flagged", "\\Deleted", "\\Answered",
                                                       "\\Draft",   "$Forwarded", "\\Seen"};

// One registered mailbox.
struct Mbox {
  std::string Email;
  std::string Prefix;
};

// Connection and registry.
Status CheckAccess(const Context& ctx, Dialect& db, const std::string& domain);
Status ExecQuery(const Context& ctx, Dialect& db, const std::string& domain, const std::string& q,
                 const util::pg::Params& args);
Status RegisterMbox(const Context& ctx, Dialect& db, util::pg::Pool& pool, const std::string& domain, const std::string& email,
                    const std::string& prefix);
// False (and a debug line) when the look-up fails.
bool MboxExists(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email);
// The same, with the error of a database that could not answer.
Result<bool> FindMbox(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email);
// The same on a pool the caller already has.
bool MboxExists(const Context& ctx, util::pg::Pool& pool, const std::string& email);
Result<uint64_t> MboxCount(const Context& ctx, Dialect& db, const std::string& domain);
struct MboxPage {
  std::vector<Mbox> list;
  int64_t total = 0;
};
Result<MboxPage> GetMboxes(const Context& ctx, Dialect& db, const std::string& domain, int64_t pageNum,
                           int64_t pageSize, const std::string& search);
struct MboxInfo {
  int64_t count = 0;
  int64_t used = 0;      // bytes outside the recovery folder
  int64_t recovery = 0;  // bytes in the recovery folder
};
Result<MboxInfo> GetMboxInfo(const Context& ctx, Dialect& db, const std::string& domain, const Mbox& mb,
                             const std::string& recoveryName);
// Bytes of the mailbox's INBOX and of its folders that are not hidden, not
// named in leaveOut and not under sharedPrefix; ErrUnregistered for a
// mailbox not registered.
Result<int64_t> GetMailboxUsage(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                                const std::string& email, const std::vector<std::string>& leaveOut,
                                const std::string& sharedPrefix);
Result<int64_t> GetUsage(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                         const std::string& folder);

// Flags.
Status CreateDefaultFlags(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix);
// The flag names of the mailbox's table set, by name. With owner, the same
// statement checks that the mailbox of that address is registered
// (ErrUnregistered when it is not).
Result<std::vector<std::string>> GetFlags(const Context& ctx, Dialect& db, const std::string& domain,
                                          const std::string& prefix, const std::string& owner = "");
// The same for a registered owner, with the id of each name.
struct FlagList {
  std::vector<std::string> names;
  std::vector<int64_t> ids;
};
Result<FlagList> GetFlagIds(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                            const std::string& owner);

// Folders.
// Given an owner, its registration is checked in the same statement: the
// folder is made only for a registered owner (ErrUnregistered otherwise).
Status AddFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                 const std::string& name, bool hide, const std::string& owner = "");
Status addFolderTx(const Context& ctx, util::pg::Tx& tx, const std::string& prefix, const std::string& name,
                   bool hide);
Status DeleteFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                    const std::string& name);
// Renames the folder and every folder below it (old + sep + ...) in one
// transaction; a target name in use fails the whole rename.
Status RenameFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                    const std::string& oldName, const std::string& newName, const std::string& sep);
// Given an owner, its registration is checked in the same statement
// (ErrUnregistered when it has none), as with GetRules.
Result<std::vector<std::string>> GetFolderNames(const Context& ctx, Dialect& db, const std::string& domain,
                                                const std::string& prefix, const std::string& leaveOut,
                                                const std::string& owner = "");
Result<uint64_t> GetUidValidity(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, const std::string& folder);

// Messages of one folder.
Result<uint64_t> GetMsgCount(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                             const std::string& folder);
Result<uint64_t> GetUnseenCount(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, const std::string& folder);
Result<uint64_t> GetFirstUnseenNum(const Context& ctx, Dialect& db, const std::string& domain,
                                   const std::string& prefix, const std::string& folder);
Result<uint64_t> GetDeletedCount(const Context& ctx, Dialect& db, const std::string& domain,
                                 const std::string& prefix, const std::string& folder);
// Never goes down: above every UID the folder has held.
Result<uint64_t> GetUidNext(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                            const std::string& folder);
// The largest UID in the folder now; 0 when it is empty ("*" of a UID set).
// What a refresh of a folder reads, in one statement: its UIDVALIDITY and
// UIDNEXT, message count, largest UID (0 when empty) and the UID of its
// first message without \Seen (0 when none). A folder that does not exist
// fails with ErrNoRows, as GetUidValidity.
// With listUnless, the same statement (one snapshot: every UID counted is
// below UIDNEXT) also answers the folder's UIDs, ascending, unless its count
// and largest UID are the ones given (the caller's list of them still holds;
// the default FolderEnd is no folder's, so the list always comes). With
// unseenCount, also the number of its messages without \Seen (else 0).
// The statement also checks that the mailbox of email is registered:
// ErrUnregistered when it is not. It also reads the folder's recent mark
// (recent_uid, see GetRecentFrom) and how many flags the mailbox's flag
// table holds: flags are never renamed or removed, so an unchanged count
// means an unchanged list of names. Given take, the same statement takes
// the recent messages below the UIDNEXT it read, as TakeRecent does (run
// again through take's retries), and recentFrom is the mark it took from.
struct FolderState {
  uint64_t uidvalidity = 0, uidnext = 1, count = 0, lastUid = 0, firstUnseenUid = 0, unseen = 0;
  uint64_t recentFrom = 0, flagCount = 0;
  std::optional<std::vector<uint64_t>> uids;
  // With flagNames, the flag names and their ids as GetFlagIds reads them.
  std::optional<FlagList> flags;
};
struct FolderEnd {
  int64_t count = -1, lastUid = -1;
};
Result<FolderState> GetFolderState(const Context& ctx, util::pg::Pool& pool, const ifaces::Traits& traits,
                                   const std::string& prefix, const std::string& folder, const std::string& email,
                                   std::optional<FolderEnd> listUnless = std::nullopt, bool unseenCount = false,
                                   bool flagNames = false, Dialect* take = nullptr);
Result<uint64_t> GetMaxUid(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                           const std::string& folder);
// \Recent of a folder: its mark (recent_uid, on the mark's own row where the
// schema keeps one, else on the folder row) is the first UID that no folder
// object took as recent (0 for a folder unknown).
Result<uint64_t> GetRecentFrom(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                               const std::string& folder);
// Takes the UIDs [recent_uid, upto) as recent (recent_uid becomes upto), so
// that of sessions taking at once only one gets each: answers recent_uid as
// read before (nothing taken when it is not below upto). read: recent_uid
// as a statement of the caller just read it, which spares the read without
// a lock that finds nothing to take most of the time.
Result<uint64_t> TakeRecent(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                            const std::string& folder, uint64_t upto, std::optional<uint64_t> read = std::nullopt);
// The folder's messages that no folder object took as recent or whose UIDs
// are among held.
Result<uint64_t> CountUntakenRecent(const Context& ctx, Dialect& db, const std::string& domain,
                                    const std::string& prefix, const std::string& folder,
                                    const std::vector<uint64_t>& held);
// What an expunge removed, as its DELETE returned it: the UIDs, ascending;
// and, when asked, the folder's UIDs (ascending) as that statement found
// them, before the removal.
struct Expunged {
  std::vector<uint64_t> uids;
  std::vector<uint64_t> before;
};
// Removes the folder's \Deleted messages, in one transaction (run again on a
// conflict where the dialect retries). With a recoveryName, the recovery
// folder (made, hidden, when missing) first gets a copy, without \Deleted,
// of each message to be removed that it does not already keep (one of the
// same size and bytes): the messages judged, locked while the transaction
// runs, are exactly those copied (when not kept) and removed, so a message
// flagged meanwhile stays for a later expunge.
// Without recovery the removal is one statement; guardEmail (when given)
// is the address whose registration it tests itself: ErrUnregistered, and
// nothing removed, once it is gone.
Result<Expunged> ExpungeFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                               const std::string& folder, const std::string& recoveryName = "",
                               bool withNumbering = false, const std::string& guardEmail = "");
Status TruncateFolder(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                      const std::string& folder);

// Subscriptions.
Status Subscribe(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                 const std::string& folder);
Status Unsubscribe(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                   const std::string& folder);
Result<std::vector<std::string>> Subscribed(const Context& ctx, Dialect& db, const std::string& domain,
                                            const std::string& prefix);

// One message to store (what AddMsg writes).
struct NewMsg {
  int64_t date = 0;  // Unix seconds
  std::optional<int> dateOffset;  // its zone, minutes east of UTC; none: not known
  int64_t size = 0;  // bytes
  std::vector<std::string> flags;
  std::vector<std::string> textParts;
  std::vector<std::vector<int>> headerRoots;                 // section path per part
  // Per part: {name, raw, decoded, search text}; the search text (what the
  // header keys of SEARCH look in: lower-cased texts, one a line) may be
  // missing, the row then has none.
  std::vector<std::vector<std::vector<std::string>>> headerItems;
  std::string envelope;
  std::string bodyStruct;
  std::string bodyStructExt;
  std::string body;  // the raw message
};
// Answers the new UID. One transaction; the folder row is locked before the
// UID is drawn (so a folder's UIDs commit in order) and its UIDNEXT raised.
// Header rows of a part whose path has an element beyond a smallint are
// left out. Header texts and text parts are search data: a NUL or invalid
// UTF-8 in them is stored as U+FFFD (the raw message keeps its bytes). Given
// an owner, the owner's registration is checked in the same transaction:
// ErrUnregistered, with nothing stored, when it has none. A missing folder is
// ErrNoRows.
Result<uint64_t> AddMsg(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                        const std::string& folder, const NewMsg& m, const std::string& owner = "");
// "mailbox not registered".
const Error& ErrUnregistered();
struct BodyStruct {
  std::string Struct;
  std::string StructExt;
};
Result<BodyStruct> GetMsgBodyStruct(const Context& ctx, Dialect& db, const std::string& domain,
                                    const std::string& prefix, uint64_t uid);
Result<std::string> GetMsgEnvel(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, uint64_t uid);
Result<int64_t> GetMsgTimestamp(const Context& ctx, Dialect& db, const std::string& domain,
                                const std::string& prefix, uint64_t uid);
// AddMsg at most once per key, in the same transaction as the message: when
// a message was stored under key before, nothing is stored and stored is
// false (uid 0). Keys older than a week are forgotten.
struct AddedOnce {
  uint64_t uid = 0;
  bool stored = true;
};
Result<AddedOnce> AddMsgOnce(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                             const std::string& folder, const NewMsg& m, const std::string& key,
                             const std::string& owner = "");
// At most length bytes, cut on a character boundary.
std::string truncateString(const std::string& s, int64_t length);

// Message-set copy. Quotas in KiB, 0 or less = none.
struct CopyRequest {
  std::string srcName;
  std::string dstName;
  int64_t usage = 0;
  int64_t uQuota = 0;
  int64_t trashQuota = 0;
  std::string trashName;
  // Condition over m.num / m.id from parsed numbers only: anything but
  // those names, numbers, signs, "in", "and", "or" and "not" is refused;
  // empty or "()" selects nothing.
  std::string setCondList;
  // When set, the source messages instead by the condition on m.id it makes,
  // its values given to bind (which answers their placeholders): the
  // statement's text then depends on the shape of the set alone, so that a
  // connection plans it once, not at every COPY.
  std::function<std::string(const std::function<std::string(util::pg::Param)>& bind)> uidCondition;
  bool dstShared = false;
  bool dstRecovery = false;
  // The mailbox whose registration the copy tests, when set (unregistered:
  // ErrUnregistered, nothing copied).
  std::string owner;
  // When not negative, the number of messages the condition must select:
  // when it selects fewer (some were expunged since), nothing is copied.
  int64_t expect = -1;
};
// 0 when every selected message was copied; 2 when fewer than expect were
// selected, with nothing copied; 1 when they do not fit, with
// nothing copied: usage + (bytes of all selected messages) / 1024 above the
// limit (the Trash allowance for the Trash folder), tested unless the
// destination is shared, the recovery folder, or uQuota <= 0. Rows copied
// by insert-select; the destination's UIDNEXT is raised. The recovery copy
// leaves \Deleted out. Within one set of tables the copy is one statement
// outside a transaction (the destination row held from its lock to the
// commit only); between two, one transaction.
Result<int> ImapCopyMessageSet(const Context& ctx, Dialect& db, const std::string& domain,
                               const std::string& srcPrefix, const std::string& dstPrefix, const CopyRequest& req);
Status CopyMsgFlags(const Context& ctx, util::pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                    int64_t srcUid, int64_t dstUid, bool dstRecovery);

// Recovery.
// UIDs of the folder's \Deleted messages to keep in the recovery folder,
// ascending, joined with ","; empty when none. Every such message is kept
// unless the recovery folder already holds one of the same size and bytes.
Result<std::string> RecoveryCandidates(const Context& ctx, Dialect& db, const std::string& domain,
                                       const std::string& prefix, const std::string& folder,
                                       const std::string& recoveryName);
Result<bool> RecoveryGetHide(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email,
                             const std::string& recoveryName);
Status RecoverySetHide(const Context& ctx, Dialect& db, const std::string& domain, const std::string& email,
                       const std::string& recoveryName, bool hide);

// The mailbox's own rules.
Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetRules(const Context& ctx, Dialect& db,
                                                                     const std::string& domain,
                                                                     const std::string& prefix,
                                                                     const std::string& owner = "");
Status SaveRules(const Context& ctx, Dialect& db, const std::string& domain, const std::string& prefix,
                 const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules);

// Shared-folder access.
Result<std::vector<orvotypes::SharedFolderMeta>> GetSharedFoldersACL(const Context& ctx, Dialect& db,
                                                                    const std::string& domain,
                                                                    const std::string& email,
                                                                    const std::vector<std::string>& groups);
// The names of the owner's own folders (as GetFolderNames gives them, its
// registration checked) and of the shared folders it may reach (each once,
// in no order), from one statement.
struct FolderNames {
  std::vector<std::string> own, shared;
};
Result<FolderNames> GetFolderAndSharedNames(const Context& ctx, Dialect& db, const std::string& domain,
                                            const std::string& prefix, const std::string& leaveOut,
                                            const std::string& owner, const std::vector<std::string>& groups);
Result<bool> HasSharedFolderAccess(const Context& ctx, Dialect& db, const std::string& domain,
                                   const std::string& email, const std::string& folder,
                                   const std::vector<std::string>& groups);

// One-column reads.
Result<std::vector<uint64_t>> getSliceU64(const Context& ctx, Dialect& db, const std::string& domain,
                                          const std::string& query, const util::pg::Params& args);
Result<std::vector<std::string>> getSliceText(const Context& ctx, Dialect& db, const std::string& domain,
                                              const std::string& query, const util::pg::Params& args);
// getSliceText with the registration of owner checked in the same statement;
// ErrUnregistered when it has none.
Result<std::vector<std::string>> getSliceTextOf(const Context& ctx, Dialect& db, const std::string& domain,
                                                const std::string& owner, const std::string& query,
                                                const util::pg::Params& args);
Result<std::vector<int64_t>> getSliceI64(const Context& ctx, Dialect& db, const std::string& domain,
                                         const std::string& query, const util::pg::Params& args);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql
