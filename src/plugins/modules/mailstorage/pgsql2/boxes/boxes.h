// The folder object of the SQL mail storages and the opening of a mailbox.
// A Folder is one open folder of one mailbox (its own tables, or the domain's
// shared tables "sh_fol"): the ImapFolder the mailbox engine works with, and
// the MBox the SEARCH, FETCH and STORE translators see. It takes the
// database through ifaces::Dialect, so every SQL storage can hand out the
// same object. An object belongs to the task that opened it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/boxes/view.h"
#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

// "invalid mailbox": the address is not (or no longer) registered.
const Error& ErrInvalidMailbox();

class Folder : public orvotypes::ImapFolder, public ifaces::MBox, public std::enable_shared_from_this<Folder> {
 public:
  // Use newFolder.
  Folder(std::shared_ptr<ifaces::Dialect> db, std::string name, std::string email, std::string prefix,
         std::string domain, bool recovery);

  // ifaces::MBox
  const std::string& Domain() const override { return domain_; }
  const std::string& Name() const override { return name_; }
  const std::string& Prefix() const override { return prefix_; }
  const std::vector<uint64_t>& Recent() const override { return recent_; }
  Result<uint64_t> GetLastUid(const Context& ctx) override;
  std::shared_ptr<const set::Numbering> ClientNumbering() const override { return known_; }
  const std::string& GuardEmail() const override { return email_; }
  const ifaces::Traits& ServerTraits() const override { return db_->ServerTraits(); }
  Status InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) override {
    return db_->InTx(ctx, pool, fn);
  }
  // "invalid mailbox" when the address is no longer registered.
  Status NoRows(const Context& ctx, util::pg::Pool& pool) override;
  void SawFlagCount(uint64_t count) override { flagCountNow_ = count; }
  // Kept for the process (FindFlags, FindSearch) where the server counts
  // flag changes; none for the shared folders.
  bool Remembers() const override;
  std::shared_ptr<const ifaces::FlagsMemo> RememberedFlags() const override;
  void RememberFlags(std::shared_ptr<const ifaces::FlagsMemo> m) override;
  std::shared_ptr<const ifaces::SearchMemo> RememberedSearch() const override;
  void RememberSearch(std::shared_ptr<const ifaces::SearchMemo> m) override;

  // orvotypes::ImapFolder
  Status AddFolder(const Context& ctx, const std::string& name) override;
  Result<std::string> AddMsg(const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> rw,
                             orvotypes::InternalDate date) override;
  Result<orvotypes::AddedMsg> AddMsgOnce(const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> rw,
                                         orvotypes::InternalDate date, const std::string& key) override;
  Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) override;
  void RestartRecent() override;
  // Also takes the folder's numbering as the one the client knows from now on.
  Result<orvotypes::ImapMboxInfo> GetMboxInfo(const Context& ctx, bool keepRecent) override;
  // MESSAGES, UIDNEXT, UIDVALIDITY and UNSEEN from one statement.
  Result<orvotypes::ImapMboxInfo> GetStatusCounts(const Context& ctx, const std::vector<std::string>& items) override;
  // known_, read from the database when the folder was not refreshed yet.
  Result<std::shared_ptr<const std::vector<uint64_t>>> NumberedUids(const Context& ctx) override;
  Status Close(const Context& ctx) override;
  Status CopyTo(const Context& ctx, const std::string& msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                std::shared_ptr<orvotypes::ImapFolder> dstMbox, bool uid) override;
  Result<std::vector<std::string>> ExistingFlags(const Context& ctx) override;
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) override;
  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::ImapFetchIter>> GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                                 const std::string& query, bool uid) override;
  Result<uint64_t> GetFirstUnseenNum(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::ImapFolder>> GetFolder(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) override;
  Result<orvotypes::ImapBodystructure> GetMsgBodystructure(const Context& ctx,
                                                           std::shared_ptr<orvotypes::ImapMsgInfo> info) override;
  Result<std::string> GetMsgEnvelopeFields(const Context& ctx, std::shared_ptr<orvotypes::ImapMsgInfo> info) override;
  Result<orvotypes::TimePoint> GetMsgTime(const Context& ctx, std::shared_ptr<orvotypes::ImapMsgInfo> info) override;
  std::string GetName(const Context& ctx) override;
  Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetParsedRules(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetReaderWriterForNewMessage(const Context& ctx) override;
  Result<std::shared_ptr<orvotypes::ImapSearchIter>> GetSearchIter(const Context& ctx, const std::string& query,
                                                                   bool uid) override;
  Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> GetStoreIter(const Context& ctx, const std::string& msgSet,
                                                                      const std::string& op,
                                                                      const std::string& flagsS, bool uid,
                                                                      bool silent) override;
  Result<std::shared_ptr<orvotypes::ImapSubscription>> GetSubscription(const Context& ctx) override;
  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) override;
  Result<uint64_t> GetUidNext(const Context& ctx) override;
  Result<uint64_t> GetUidValidity(const Context& ctx) override;
  Result<uint64_t> GetUnseenCount(const Context& ctx) override;
  Result<int64_t> GetUsage(const Context& ctx) override;
  Result<std::optional<int64_t>> GetMailboxUsage(const Context& ctx) override;
  bool IsReadOnly(const Context& ctx) override;
  bool IsRecovery(const Context& ctx) override;
  Result<std::vector<std::string>> ListFolders(const Context& ctx) override;
  Status RemoveFolder(const Context& ctx, const std::string& name) override;
  Status RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName) override;
  Status SaveRules(const Context& ctx, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) override;
  Status SetReadOnly(const Context& ctx, bool state) override;
  bool Shared(const Context& ctx) override;

  const std::string& Email() const { return email_; }
  ifaces::Dialect& Db() const { return *db_; }
  bool IsInbox() const { return inbox_; }

 private:
  friend Result<std::shared_ptr<Folder>> newFolder(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                                   const std::string& name, const std::string& email,
                                                   const std::string& prefix, const std::string& domain,
                                                   const std::string& owner);
  friend Result<std::shared_ptr<Folder>> openMade(const Context& ctx, const std::shared_ptr<ifaces::Dialect>& db,
                                                  util::pg::Pool& pool, const std::string& domain,
                                                  const std::string& email, const std::string& prefix,
                                                  const std::string& current);
  friend Result<std::shared_ptr<Folder>> GetInbox(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                                  const std::string& domain, const std::string& lp);
  // "invalid mailbox" unless the address is registered.
  Status check(const Context& ctx);
  // The same, answering the domain's pool for the operation's statements.
  Result<std::shared_ptr<util::pg::Pool>> checkedPool(const Context& ctx);
  // The domain's pool; a failure to get it counts as a mailbox that is not
  // registered, as with the check.
  Result<std::shared_ptr<util::pg::Pool>> poolOrInvalid(const Context& ctx);
  // The folder's key among the process's kept numberings and memos.
  std::string processKey() const;
  // Drops the memos of the folder before a change of this process: no
  // FETCH or SEARCH reads the change mark only to find it changed (the mark
  // alone keeps them right, also after changes of other processes).
  void forgetMemos();
  // The numbering the client knows, taken from the database when there is
  // none yet (a folder not refreshed since it was opened).
  Status haveKnown(const Context& ctx, util::pg::Pool& pool);
  // The recent messages of the numbering just taken (known_, whose UIDs are
  // below upto): the ones held that are still numbered and those from the
  // mark from (with keepRecent the mark read with the numbering, else the
  // one its statement took from, only below upto: a message that arrived
  // meanwhile is left for the next update), which become held unless
  // keepRecent.
  uint64_t recentOf(uint64_t upto, uint64_t from, bool keepRecent);
  // The message prepared from rw and stored; key empty: AddMsg, else AddMsgOnce.
  Result<orvotypes::AddedMsg> store(const Context& ctx, orvotypes::MessageReaderWriter& rw,
                                    const orvotypes::InternalDate& date, const std::string& key);

  std::shared_ptr<ifaces::Dialect> db_;
  std::string name_;
  std::string email_;
  std::string prefix_;
  bool inbox_ = false;
  std::string domain_;
  // The UIDs this object took as recent, and those FETCH and SEARCH show as
  // recent (held_ and, after a look, the ones no object took), ascending.
  std::vector<uint64_t> held_;
  std::vector<uint64_t> recent_;
  bool readOnly_ = false;
  bool recovery_ = false;
  // The numbering the client knows; null until the first GetMboxInfo.
  std::shared_ptr<const Numbering> known_;
  // The mailbox's flag count as a statement of the command being served
  // read it (each command that reads it starts without one), and the flag
  // names as last read.
  std::optional<uint64_t> flagCountNow_;
  std::optional<std::vector<std::string>> flagList_;
  // The open just found the mailbox registered: the next check is spared;
  // and its INBOX and default folders subscribed: the subscription list's
  // look for missing ones is spared too.
  bool registeredNow_ = false;
  bool subscribedNow_ = false;
};

// Opens (creating when missing) the folder name of the mailbox email whose
// tables have prefix; a name under the shared root opens the shared folder.
// Given an owner, a folder of the mailbox's own tables is made only while
// the owner is registered (ErrUnregistered of sql otherwise).
Result<std::shared_ptr<Folder>> newFolder(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                          const std::string& name, const std::string& email,
                                          const std::string& prefix, const std::string& domain,
                                          const std::string& owner = "");

// Opens the mailbox lp@domain, bringing it into being on its first open
// (tables, flags, registration, default folders, INBOX, personal calendar
// and address book), and answers its INBOX.
Result<std::shared_ptr<Folder>> GetInbox(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                         const std::string& domain, const std::string& lp);

// A mailbox's address as its tables are named by: lower-cased (ASCII), so
// that any mix of cases reaches the same mailbox.
std::string MailboxAddress(std::string address);

// The mailbox hooks run on the INBOX at every open.
using InboxHook = std::function<Status(const Context&, Folder&)>;
Status addDefaultCalendar(const Context& ctx, Folder& inbox);
Status addDefaultBook(const Context& ctx, Folder& inbox);
// A condition that holds when the hooks have nothing to make for the owner
// $1 of domain $2; its further parameters are appended to args.
std::string hooksDone(util::pg::Params& args);

// The names of the personal calendar and address book.
inline constexpr const char* kDefaultCalendar = "Персональный";
inline constexpr const char* kDefaultBook = "Персональная";

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
