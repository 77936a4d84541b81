#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <set>
#include <utility>

#include "plugins/modules/mailstorage/maildir/mbox/search.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/numberings.h"
#include "plugins/modules/mailstorage/pgsql2/iterators/iterators.h"
#include "plugins/modules/mailstorage/pgsql2/rfc822/rfc822.h"
#include "plugins/modules/mailstorage/pgsql2/search/search.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/subscription/subscription.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

namespace oe = orvo::orvoerrors;

const Error& ErrInvalidMailbox() {
  static const Error e = commerr::New("invalid mailbox");
  return e;
}

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The mailbox engine's hierarchy separator, "." when not set.
std::string pathSep(const Context& ctx) {
  try {
    auto params = ctx_funcs::GetCtxParams(ctx);
    if (params && params->IMAP && params->IMAP->PathSep) {
      auto sep = params->IMAP->PathSep->Get(ctx);
      if (sep && !sep->empty()) return *sep;
    }
  } catch (const std::logic_error&) {
  }
  return ".";
}

// Everything AddMsg stores, read from the message in one pass.
Result<sql::NewMsg> prepare(const Context& ctx, std::string bytes, std::vector<std::string> flags,
                            const orvotypes::InternalDate& date) {
  auto p = ORVO_TRY(rfc822::PrepareForStore(ctx, bytes));
  sql::NewMsg m;
  m.date = std::chrono::duration_cast<std::chrono::seconds>(date.At.time_since_epoch()).count();
  m.dateOffset = date.Offset;
  m.size = static_cast<int64_t>(bytes.size());
  m.flags = std::move(flags);
  m.textParts = std::move(p.texts);
  m.headerRoots = std::move(p.headers.roots);
  m.headerItems = std::move(p.headers.items);
  for (auto& part : m.headerItems)
    for (auto& item : part) {
      if (item.size() < 3) continue;
      std::string text;
      for (const auto& t : maildir::mbox::HeaderSearchTexts(item[0], item[1])) {
        if (!text.empty()) text += '\n';
        text += t;
      }
      item.push_back(std::move(text));
    }
  m.envelope = std::move(p.envelope);
  m.bodyStruct = std::move(p.body);
  m.bodyStructExt = std::move(p.bodystructure);
  m.body = std::move(bytes);
  return m;
}

// The dialect of one folder operation: the pool the operation took (and the
// registry pinged) once, handed out again without another ping.
class OneGet final : public ifaces::Dialect {
 public:
  OneGet(ifaces::Dialect& db, std::shared_ptr<util::pg::Pool> pool) : db_(db), pool_(std::move(pool)) {}
  Result<std::shared_ptr<util::pg::Pool>> Get(const Context&, const std::string&) override { return pool_; }
  Status InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) override {
    return db_.InTx(ctx, pool, fn);
  }
  Status Retry(const Context& ctx, const std::function<Status()>& fn) override { return db_.Retry(ctx, fn); }
  Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override {
    return db_.MboxMigrate(ctx, pool, prefix);
  }
  Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) override {
    return db_.MboxUnMigrate(ctx, pool, prefix);
  }
  std::string MboxCurrent(const std::string& prefix) const override { return db_.MboxCurrent(prefix); }
  const std::string& SettingsRoot() const override { return db_.SettingsRoot(); }
  const ifaces::Traits& ServerTraits() const override { return db_.ServerTraits(); }

 private:
  ifaces::Dialect& db_;
  std::shared_ptr<util::pg::Pool> pool_;
};

// Where newFolder keeps a folder name: the stored name, its table set and
// whether it is the recovery folder.
struct Place {
  std::string stored, tables;
  bool recovery = false;
};

Result<Place> placeOf(const Context& ctx, ifaces::Dialect& db, const std::string& name, const std::string& prefix,
                      const std::string& domain) {
  const std::string& root = db.SettingsRoot();
  std::string recoveryName = ORVO_TRY(tools::GetRecoveryName(ctx, root, domain));
  Place p{name, prefix, name == recoveryName};
  if (upper(name) == "INBOX") {
    p.stored = "INBOX";
  } else {
    auto sh = ORVO_TRY(shared_folders::NameIsSharedSubfolder(ctx, root, domain, name));
    if (sh.shared) {
      p.stored = sh.rest;
      p.tables = sql::kSharedPrefix;
    }
  }
  return p;
}

// A result of a statement that checked the registration itself: a missing
// one is "invalid mailbox".
template <typename T>
Result<T> registered(Result<T> r) {
  if (!r && commerr::Is(r.error(), sql::ErrUnregistered())) return commerr::Fail(ErrInvalidMailbox());
  return r;
}

}  // namespace

std::string MailboxAddress(std::string address) {
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return address;
}

Folder::Folder(std::shared_ptr<ifaces::Dialect> db, std::string name, std::string email, std::string prefix,
               std::string domain, bool recovery)
    : db_(std::move(db)),
      name_(std::move(name)),
      email_(std::move(email)),
      prefix_(std::move(prefix)),
      domain_(std::move(domain)),
      recovery_(recovery) {}

Status Folder::check(const Context& ctx) {
  if (std::exchange(registeredNow_, false)) return Ok();
  // A database that cannot answer is its own error, not a mailbox gone.
  if (!ORVO_TRY(sql::FindMbox(ctx, *db_, domain_, email_))) return commerr::Fail(ErrInvalidMailbox());
  return Ok();
}

Result<std::shared_ptr<util::pg::Pool>> Folder::poolOrInvalid(const Context& ctx) {
  auto pool = db_->Get(ctx, domain_);
  if (!pool || !*pool) {
    if (!pool) journal::Debug(ctx, commerr::Trace(pool.error()));
    return commerr::Fail(ErrInvalidMailbox());
  }
  return *pool;
}

Result<std::shared_ptr<util::pg::Pool>> Folder::checkedPool(const Context& ctx) {
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  ORVO_TRY(NoRows(ctx, *pool));
  return pool;
}

Status Folder::NoRows(const Context& ctx, util::pg::Pool& pool) {
  if (!sql::MboxExists(ctx, pool, email_)) return commerr::Fail(ErrInvalidMailbox());
  return Ok();
}

Status Folder::haveKnown(const Context& ctx, util::pg::Pool& pool) {
  if (!known_) known_ = ORVO_TRY(set::ReadNumbering(ctx, pool, prefix_, name_));
  return Ok();
}

Result<std::shared_ptr<Folder>> newFolder(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                          const std::string& name, const std::string& email,
                                          const std::string& prefix, const std::string& domain,
                                          const std::string& owner) {
  auto p = ORVO_TRY(placeOf(ctx, *db, name, prefix, domain));
  ORVO_TRY(sql::AddFolder(ctx, *db, domain, p.tables, p.stored, p.recovery, p.tables == prefix ? owner : ""));
  auto f = std::make_shared<Folder>(db, p.stored, email, p.tables, domain, p.recovery);
  return f;
}

// The INBOX of a mailbox that has everything its first open makes, from one
// read; null when something is missing (or a default folder is kept in the
// shared tables), for the full open to make it. current, when not empty, is
// the dialect's condition that the mailbox schema has nothing pending
// (Dialect::MboxCurrent), tested by the same read.
Result<std::shared_ptr<Folder>> openMade(const Context& ctx, const std::shared_ptr<ifaces::Dialect>& db,
                                         util::pg::Pool& pool, const std::string& domain, const std::string& email,
                                         const std::string& prefix, const std::string& current) {
  std::vector<std::string> folders;
  // The names a new subscription list holds (subscription::NewSubscription).
  std::vector<std::string> subscribed{"INBOX"};
  for (const auto& [role, name] : ORVO_TRY(tools::GetDefDirs(ctx, db->SettingsRoot(), domain))) {
    if (name.empty()) continue;
    auto p = ORVO_TRY(placeOf(ctx, *db, helpers::ToImap4Utf7(name), prefix, domain));
    if (p.tables != prefix) return std::shared_ptr<Folder>();
    folders.push_back(p.stored);
    subscribed.push_back(helpers::ToImap4Utf7(name));
  }
  auto inbox = ORVO_TRY(placeOf(ctx, *db, "INBOX", prefix, domain));
  folders.push_back(inbox.stored);
  // How many distinct names each list holds is counted here, not by the
  // statement: the lists are ours, and the flags' names are ASCII (lower()
  // folds them alike).
  auto distinct = [](const std::vector<std::string>& names) {
    return int64_t(std::set<std::string>(names.begin(), names.end()).size());
  };
  util::pg::Params args{email, domain, prefix, sql::kDefaultFlags, folders, subscribed};
  const std::string hooks = hooksDone(args);
  const int64_t lists[] = {distinct(helpers::StringSliceToLower(sql::kDefaultFlags)), distinct(folders),
                           distinct(subscribed)};
  std::string counts[3];
  for (size_t i = 0; i < 3; ++i) {
    args.emplace_back(lists[i]);
    counts[i] = "$" + std::to_string(args.size());
  }
  auto fol = ifaces::Table(prefix, "folder");
  auto q = fmt::format(
      "select exists (select 1 from mailboxes where email = $1 and domain = $2 and prefix = $3) "
      "and (select count(*) from {fl} where lower(name) in (select lower(x) from unnest($4::text[]) x)) = {flags} "
      "and (select count(*) from {fol} where name = any($5::text[])) = {folders} "
      "and {hooks}, "
      "(select count(distinct f.name) from {sub} s join {fol} f on f.id = s.folder_id where f.name = any($6::text[])) = "
      "{subscribed}",
      fmt::arg("fl", ifaces::Table(prefix, "flag")), fmt::arg("fol", fol), fmt::arg("hooks", hooks),
      fmt::arg("sub", ifaces::Table(prefix, "subscription")), fmt::arg("flags", counts[0]),
      fmt::arg("folders", counts[1]), fmt::arg("subscribed", counts[2]));
  if (!current.empty()) q.insert(std::string_view("select ").size(), current + " and ");
  // Rows by their keys and names in small tables: one plan serves all runs.
  auto rows = ORVO_TRY(pool.Query(ctx, q, args, util::pg::Format::kText, util::pg::Plan::kOnce));
  if (rows.Count() != 1 || !ORVO_TRY(rows.Bool(0, 0))) return std::shared_ptr<Folder>();
  auto f = std::make_shared<Folder>(db, inbox.stored, email, prefix, domain, inbox.recovery);
  f->inbox_ = true;
  // That read found the mailbox registered: the check of the open's next
  // step (the subscriptions of a login) is answered by it, and so is the
  // subscription list's own look when it holds every name it would add.
  f->registeredNow_ = true;
  f->subscribedNow_ = ORVO_TRY(rows.Bool(0, 1));
  return f;
}

Result<std::shared_ptr<Folder>> GetInbox(const Context& ctx, std::shared_ptr<ifaces::Dialect> db,
                                         const std::string& domain, const std::string& lp) {
  const std::string email = MailboxAddress(lp + "@" + domain);
  const std::string prefix = tools::GetPrefix(email);
  auto pool = ORVO_TRY(db->Get(ctx, domain));
  // Nearly every open finds everything made: one read, which also tests the
  // schema where the dialect can. A mailbox never opened has no tables yet.
  const std::string current = db->MboxCurrent(prefix);
  if (!current.empty()) {
    auto made = openMade(ctx, db, *pool, domain, email, prefix, current);
    if (made && *made) return *made;
    if (!made && util::pg::SqlState(made.error()) != "42P01") return commerr::Fail(made.error());
  }
  ORVO_TRY(db->MboxMigrate(ctx, *pool, prefix));
  if (current.empty())
    if (auto made = ORVO_TRY(openMade(ctx, db, *pool, domain, email, prefix, ""))) return made;
  OneGet one(*db, pool);
  ORVO_TRY(sql::CreateDefaultFlags(ctx, one, domain, prefix));
  ORVO_TRY(sql::RegisterMbox(ctx, *db, *pool, domain, email, prefix));
  for (const auto& [role, name] : ORVO_TRY(tools::GetDefDirs(ctx, db->SettingsRoot(), domain))) {
    if (name.empty()) continue;
    ORVO_TRY(newFolder(ctx, db, helpers::ToImap4Utf7(name), email, prefix, domain));
  }
  auto inbox = ORVO_TRY(newFolder(ctx, db, "INBOX", email, prefix, domain));
  inbox->inbox_ = true;
  const InboxHook hooks[] = {addDefaultCalendar, addDefaultBook};
  for (const auto& hook : hooks) ORVO_TRY(hook(ctx, *inbox));
  return inbox;
}

// ---- identity and marks

std::string Folder::GetName(const Context&) { return name_; }
bool Folder::IsReadOnly(const Context&) { return readOnly_; }
Status Folder::SetReadOnly(const Context&, bool state) {
  readOnly_ = state;
  return Ok();
}
bool Folder::IsRecovery(const Context&) { return recovery_; }
bool Folder::Shared(const Context&) { return prefix_ == sql::kSharedPrefix; }
Status Folder::Close(const Context&) { return Ok(); }

Result<std::map<std::string, std::string>> Folder::GetIMAPDefaultFolders(const Context& ctx) {
  return ORVO_TRY(tools::GetDefDirs(ctx, db_->SettingsRoot(), domain_));
}

// ---- folder tree

// The registration is checked by the read of the folder names, which reads
// the shared folders the user may reach too.
Result<std::vector<std::string>> Folder::ListFolders(const Context& ctx) {
  OneGet one(*db_, ORVO_TRY(poolOrInvalid(ctx)));
  const std::string& root = db_->SettingsRoot();
  std::string sharedRoot = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, root, domain_));
  auto enabled = tools::IsRecoveryEnabled(ctx, root, domain_);
  if (!enabled) journal::Debug(ctx, commerr::Trace(enabled.error()));
  std::string leaveOut;
  if (!enabled || !*enabled) leaveOut = ORVO_TRY(tools::GetRecoveryName(ctx, root, domain_));
  auto groups = ORVO_TRY(shared_folders::UserGroups(ctx, domain_, email_));
  auto got = ORVO_TRY(registered(sql::GetFolderAndSharedNames(ctx, one, domain_, prefix_, leaveOut, email_, groups)));
  auto& names = got.own;
  if (auto it = std::find(names.begin(), names.end(), sharedRoot); it != names.end()) names.erase(it);
  auto shared = ORVO_TRY(shared_folders::Visible(ctx, root, domain_, std::move(got.shared)));
  names.insert(names.end(), shared.begin(), shared.end());
  return std::move(names);
}

// INBOX is not among them, as with the maildir storage: the mailbox engine
// refuses to rename or delete INBOX on its own, with its own replies.
Result<std::vector<std::string>> Folder::GetSystemFolders(const Context& ctx) {
  auto list = ORVO_TRY(ListFolders(ctx));
  std::vector<std::string> out;
  for (const auto& [role, name] : ORVO_TRY(tools::GetDefDirs(ctx, db_->SettingsRoot(), domain_))) {
    std::string utf7 = helpers::ToImap4Utf7(name);
    if (helpers::StringSliceContains(list, utf7)) out.push_back(utf7);
  }
  return out;
}

// A folder of the mailbox's own tables is opened by one statement that
// tests the registration too; a shared one after a check of it.
Result<std::shared_ptr<orvotypes::ImapFolder>> Folder::GetFolder(const Context& ctx, const std::string& name) {
  auto sh = ORVO_TRY(shared_folders::NameIsSharedSubfolder(ctx, db_->SettingsRoot(), domain_, name));
  if (sh.shared) {
    ORVO_TRY(check(ctx));
    if (!ORVO_TRY(shared_folders::HasSharedFolderAccess(ctx, *db_, domain_, sh.rest, email_)))
      return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  }
  const bool proved = std::exchange(registeredNow_, false);
  auto f = ORVO_TRY(registered(newFolder(ctx, db_, name, email_, prefix_, domain_, proved || sh.shared ? "" : email_)));
  return std::shared_ptr<orvotypes::ImapFolder>(std::move(f));
}

Status Folder::AddFolder(const Context& ctx, const std::string& name) {
  ORVO_TRY(check(ctx));
  auto sh = ORVO_TRY(shared_folders::NameIsSharedSubfolder(ctx, db_->SettingsRoot(), domain_, name));
  if (sh.shared) return Ok();
  ORVO_TRY(newFolder(ctx, db_, name, email_, prefix_, domain_));
  return Ok();
}

Status Folder::RemoveFolder(const Context& ctx, const std::string& name) {
  ORVO_TRY(check(ctx));
  auto sh = ORVO_TRY(shared_folders::NameIsSharedSubfolder(ctx, db_->SettingsRoot(), domain_, name));
  if (sh.shared) return Ok();
  ORVO_TRY(sql::DeleteFolder(ctx, *db_, domain_, prefix_, name));
  return Ok();
}

Status Folder::RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName) {
  ORVO_TRY(check(ctx));
  const std::string& root = db_->SettingsRoot();
  auto from = ORVO_TRY(shared_folders::NameIsSharedSubfolder(ctx, root, domain_, oldName));
  auto to = ORVO_TRY(shared_folders::NameIsSharedSubfolder(ctx, root, domain_, newName));
  if (from.shared || to.shared) return Ok();
  ORVO_TRY(sql::RenameFolder(ctx, *db_, domain_, prefix_, oldName, newName, pathSep(ctx)));
  return Ok();
}

Result<std::shared_ptr<orvotypes::ImapSubscription>> Folder::GetSubscription(const Context& ctx) {
  if (!inbox_) return commerr::Fail("current folder is not inbox");
  ORVO_TRY(check(ctx));
  if (std::exchange(subscribedNow_, false))
    return std::shared_ptr<orvotypes::ImapSubscription>(
        std::make_shared<subscription::Subscription>(db_, domain_, prefix_, email_));
  auto s = ORVO_TRY(subscription::NewSubscription(ctx, db_, domain_, prefix_, email_));
  return std::shared_ptr<orvotypes::ImapSubscription>(std::move(s));
}

// ---- counters

Result<uint64_t> Folder::GetUidValidity(const Context& ctx) {
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::GetUidValidity(ctx, *db_, domain_, prefix_, name_));
}

Result<uint64_t> Folder::GetUidNext(const Context& ctx) {
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::GetUidNext(ctx, *db_, domain_, prefix_, name_));
}

Result<uint64_t> Folder::GetLastUid(const Context& ctx) {
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::GetMaxUid(ctx, *db_, domain_, prefix_, name_));
}

Result<uint64_t> Folder::GetCurrentMsgCount(const Context& ctx) {
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::GetMsgCount(ctx, *db_, domain_, prefix_, name_));
}

Result<uint64_t> Folder::GetFirstUnseenNum(const Context& ctx) {
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::GetFirstUnseenNum(ctx, *db_, domain_, prefix_, name_));
}

Result<uint64_t> Folder::GetUnseenCount(const Context& ctx) {
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::GetUnseenCount(ctx, *db_, domain_, prefix_, name_));
}

Result<int64_t> Folder::GetUsage(const Context& ctx) {
  if (auto st = check(ctx); !st) return std::unexpected(st.error());
  if (recovery_) return int64_t(0);
  return ORVO_TRY(sql::GetUsage(ctx, *db_, domain_, prefix_, name_));
}

// The INBOX sums its mailbox in one statement that checks the registration
// too: the folders ListFolders names (not hidden, neither the recovery
// folder nor the shared root) less those kept in the shared tables.
Result<std::optional<int64_t>> Folder::GetMailboxUsage(const Context& ctx) {
  if (!inbox_) return std::optional<int64_t>();
  OneGet one(*db_, ORVO_TRY(poolOrInvalid(ctx)));
  const std::string& root = db_->SettingsRoot();
  const std::string sharedRoot = ORVO_TRY(tools::GetUtf7SharedRoot(ctx, root, domain_));
  const std::vector<std::string> leaveOut{ORVO_TRY(tools::GetRecoveryName(ctx, root, domain_)), sharedRoot};
  return std::optional<int64_t>(
      ORVO_TRY(registered(sql::GetMailboxUsage(ctx, one, domain_, prefix_, email_, leaveOut, sharedRoot + "."))));
}

// The count of STATUS leaves the numbering the client knows as it is.
Result<uint64_t> Folder::CheckRecent(const Context& ctx, bool keepRecent) {
  if (!keepRecent) return ORVO_TRY(GetMboxInfo(ctx, false)).Recent;
  ORVO_TRY(check(ctx));
  return ORVO_TRY(sql::CountUntakenRecent(ctx, *db_, domain_, prefix_, name_, held_));
}

void Folder::RestartRecent() {
  held_.clear();
  recent_.clear();
}

uint64_t Folder::recentOf(uint64_t upto, uint64_t from, bool keepRecent) {
  std::vector<uint64_t> held, untaken;
  for (uint64_t u : held_)
    if (known_->NumOf(u) != 0) held.push_back(u);
  const auto& list = known_->Uids();
  for (auto it = std::lower_bound(list.begin(), list.end(), from); it != list.end() && *it < upto; ++it)
    untaken.push_back(*it);
  if (!keepRecent) {
    held.insert(held.end(), untaken.begin(), untaken.end());
    untaken.clear();
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  held_ = std::move(held);
  recent_ = held_;
  recent_.insert(recent_.end(), untaken.begin(), untaken.end());
  std::sort(recent_.begin(), recent_.end());
  recent_.erase(std::unique(recent_.begin(), recent_.end()), recent_.end());
  return static_cast<uint64_t>(recent_.size());
}

std::string Folder::processKey() const {
  return fmt::format("{}\n{}\n{}\n{}", db_->SettingsRoot(), domain_, prefix_, name_);
}

bool Folder::Remembers() const {
  const auto& t = db_->ServerTraits();
  return t.flagChangeCount && t.messageCount && prefix_ != "sh_fol";
}

std::shared_ptr<const ifaces::FlagsMemo> Folder::RememberedFlags() const {
  return Remembers() ? FindFlags(processKey()) : nullptr;
}

void Folder::RememberFlags(std::shared_ptr<const ifaces::FlagsMemo> m) {
  if (Remembers()) KeepFlags(processKey(), std::move(m));
}

std::shared_ptr<const ifaces::SearchMemo> Folder::RememberedSearch() const {
  return Remembers() ? FindSearch(processKey()) : nullptr;
}

void Folder::RememberSearch(std::shared_ptr<const ifaces::SearchMemo> m) {
  if (Remembers()) KeepSearch(processKey(), std::move(m));
}

void Folder::forgetMemos() {
  if (Remembers()) ForgetMemos(processKey());
}

// UIDNEXT, EXISTS and the first unseen message come from one statement, so
// every message counted has a UID below UIDNEXT. New messages always get
// UIDs above all others of the tables, so the same count and the same
// largest UID mean the same messages: the whole list is read again (in that
// statement) only when the folder changed. That statement checks the
// registration too, and reads the recent mark and the count of flags: a
// refresh (NOOP, SELECT) with nothing to take as recent and no new keyword
// to announce waits for one answer.
Result<orvotypes::ImapMboxInfo> Folder::GetMboxInfo(const Context& ctx, bool keepRecent) {
  flagCountNow_.reset();
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  // A folder object's first refresh starts from the numbering another
  // object of the process read last, when there is one.
  const std::string key = processKey();
  SharedNumbering shared;
  if (!known_) shared = FindNumbering(key);
  const Numbering* base = known_ ? known_.get() : shared.numbering.get();
  sql::FolderEnd end;
  if (base) end = {int64_t(base->Count()), int64_t(base->Last())};
  // The first refresh reads the flag names too (SELECT shows them next).
  // A refresh that may take recent messages takes them in the same statement.
  auto st = ORVO_TRY(registered(sql::GetFolderState(ctx, *pool, db_->ServerTraits(), prefix_, name_, email_, end,
                                                    false, !flagList_, keepRecent ? nullptr : db_.get())));
  if (st.flags) {
    auto& names = *FlagNames();
    for (size_t i = 0; i < st.flags->ids.size(); ++i) names[st.flags->ids[i]] = st.flags->names[i];
    flagList_ = std::move(st.flags->names);
  }
  if (st.uids) {
    known_ = std::make_shared<const Numbering>(std::move(*st.uids));
    KeepNumbering(key, {known_, st.uidvalidity});
  } else if (!known_) {
    // The same count and largest UID: the same messages, unless the folder
    // is another one of the same name (a database put in place of another).
    if (shared.uidvalidity == st.uidvalidity) {
      known_ = shared.numbering;
    } else {
      known_ = ORVO_TRY(set::ReadNumbering(ctx, *pool, prefix_, name_));
      KeepNumbering(key, {known_, st.uidvalidity});
    }
  }
  orvotypes::ImapMboxInfo i;
  i.Uidvalidity = st.uidvalidity;
  i.Uidnext = st.uidnext;
  i.Exists = known_->Count();
  i.Unseen = st.firstUnseenUid ? known_->NumOf(st.firstUnseenUid) : 0;
  SawFlagCount(st.flagCount);
  i.Recent = recentOf(st.uidnext, st.recentFrom, keepRecent);
  return i;
}

Result<std::shared_ptr<const std::vector<uint64_t>>> Folder::NumberedUids(const Context& ctx) {
  if (!known_) {
    auto pool = ORVO_TRY(poolOrInvalid(ctx));
    ORVO_TRY(haveKnown(ctx, *pool));
  }
  return std::shared_ptr<const std::vector<uint64_t>>(known_, &known_->Uids());
}

Result<orvotypes::ImapMboxInfo> Folder::GetStatusCounts(const Context& ctx, const std::vector<std::string>& items) {
  auto asked = [&](const char* item) { return helpers::StringSliceContains(items, item); };
  orvotypes::ImapMboxInfo i;
  if (!asked("MESSAGES") && !asked("UIDNEXT") && !asked("UIDVALIDITY") && !asked("UNSEEN")) return i;
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  const auto st = ORVO_TRY(registered(sql::GetFolderState(ctx, *pool, db_->ServerTraits(), prefix_, name_, email_,
                                                          std::nullopt, asked("UNSEEN"))));
  if (asked("MESSAGES")) i.Exists = st.count;
  if (asked("UIDNEXT")) i.Uidnext = st.uidnext;
  if (asked("UIDVALIDITY")) i.Uidvalidity = st.uidvalidity;
  if (asked("UNSEEN")) i.Unseen = st.unseen;
  return i;
}

// The session asks for the names after every command that may show flags.
// When a statement of the command counted as many flags as the names last
// read (it checked the registration too), they are answered again; else
// they are read, the registration checked by that read.
Result<std::vector<std::string>> Folder::ExistingFlags(const Context& ctx) {
  const std::optional<uint64_t> now = std::exchange(flagCountNow_, std::nullopt);
  if (now && flagList_ && flagList_->size() == *now) return *flagList_;
  OneGet one(*db_, ORVO_TRY(poolOrInvalid(ctx)));
  auto got = ORVO_TRY(registered(sql::GetFlagIds(ctx, one, domain_, prefix_, email_)));
  // FETCH names the flags by id from the same read.
  auto& names = *FlagNames();
  for (size_t i = 0; i < got.ids.size(); ++i) names[got.ids[i]] = got.names[i];
  flagList_ = std::move(got.names);
  return *flagList_;
}

// ---- rules

// The registration is checked by the read of the rules.
Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> Folder::GetParsedRules(const Context& ctx) {
  OneGet one(*db_, ORVO_TRY(poolOrInvalid(ctx)));
  return ORVO_TRY(registered(sql::GetRules(ctx, one, domain_, prefix_, email_)));
}

Status Folder::SaveRules(const Context& ctx, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) {
  ORVO_TRY(check(ctx));
  ORVO_TRY(sql::SaveRules(ctx, *db_, domain_, prefix_, rules));
  return Ok();
}

// ---- messages

// The store that follows tests the registration itself.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> Folder::GetReaderWriterForNewMessage(const Context& ctx) {
  return std::shared_ptr<orvotypes::MessageReaderWriter>(helpers::NewBytesReaderWriter(ctx, ""));
}

// The registration is checked by the store itself, in its own transaction.
Result<orvotypes::AddedMsg> Folder::store(const Context& ctx, orvotypes::MessageReaderWriter& rw,
                                          const orvotypes::InternalDate& date, const std::string& key) {
  forgetMemos();
  auto flags = rw.GetFlags();
  ORVO_TRY(rw.Seek(0, 0));
  std::string bytes = ORVO_TRY(rw.ReadAll());
  auto m = ORVO_TRY(prepare(ctx, std::move(bytes), std::move(flags), date));
  if (key.empty()) {
    ORVO_TRY(registered(sql::AddMsg(ctx, *db_, domain_, prefix_, name_, m, email_)));
    return orvotypes::AddedMsg{"", true};
  }
  auto once = ORVO_TRY(registered(sql::AddMsgOnce(ctx, *db_, domain_, prefix_, name_, m, key, email_)));
  return orvotypes::AddedMsg{"", once.stored};
}

Result<std::string> Folder::AddMsg(const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> rw,
                                   orvotypes::InternalDate date) {
  if (!rw) return commerr::Fail("no message");
  ORVO_TRY(store(ctx, *rw, date, ""));
  return std::string();
}

Result<orvotypes::AddedMsg> Folder::AddMsgOnce(const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> rw,
                                               orvotypes::InternalDate date, const std::string& key) {
  if (!rw) return commerr::Fail("no message");
  if (key.empty()) return commerr::Fail("empty delivery key");
  return ORVO_TRY(store(ctx, *rw, date, key));
}

Status Folder::CopyTo(const Context& ctx, const std::string& msgSet, int64_t uQuota, int64_t usage,
                      int64_t trashQuota, std::shared_ptr<orvotypes::ImapFolder> dstMbox, bool uid) {
  // The registration is tested by the copy itself, unless the open proved
  // it just now.
  const bool proved = std::exchange(registeredNow_, false);
  auto* dst = dynamic_cast<Folder*>(dstMbox.get());
  if (!dst) return commerr::Fail("destination is not a folder of this storage");
  dst->forgetMemos();
  std::string set = msgSet;
  uint64_t highest = 0;
  int64_t expect = -1;
  sql::CopyRequest req;
  if (known_) {
    // The messages of the client's numbering that the set names, by UID: a
    // message another session added since is not among them. Named by
    // number, every one of them must still be there.
    const auto runs = known_->Pick(ctx, msgSet, uid);
    set = known_->UidSet(runs);
    highest = known_->Last();
    if (!uid) expect = int64_t(set::RunsSize(runs));
    uid = true;
    if (!runs.empty())
      req.uidCondition = [known = known_, runs](const std::function<std::string(util::pg::Param)>& bind) {
        return known->UidCondition(runs, bind);
      };
  } else {
    highest = uid ? ORVO_TRY(sql::GetMaxUid(ctx, *db_, domain_, prefix_, name_))
                  : ORVO_TRY(sql::GetMsgCount(ctx, *db_, domain_, prefix_, name_));
  }
  auto cond = set.empty() ? "()" : req.uidCondition ? set : set::NewConditionGenerator(ctx, set, highest, uid).Condition();
  if (cond == "()") {
    journal::Debug(ctx, fmt::format("IMAP COPY. Condition list is empty. MAILBOX: {} SRC_FOLDER: {}, UID: {},  SET: {}",
                                    email_, helpers::FromImap4Utf7(name_), uid, msgSet));
    return Ok();
  }
  auto dirs = ORVO_TRY(tools::GetDefDirs(ctx, db_->SettingsRoot(), domain_));
  req.srcName = name_;
  req.dstName = dst->name_;
  req.usage = usage;
  req.uQuota = uQuota;
  req.trashQuota = trashQuota;
  req.trashName = helpers::ToImap4Utf7(dirs["Trash"]);
  if (!req.uidCondition) req.setCondList = cond;
  req.dstShared = dst->prefix_ == sql::kSharedPrefix;
  req.dstRecovery = dst->recovery_;
  if (!proved) req.owner = email_;
  req.expect = expect;
  int r = ORVO_TRY(registered(sql::ImapCopyMessageSet(ctx, *db_, domain_, prefix_, dst->prefix_, req)));
  if (r == 1) return commerr::Fail(oe::ErrImapUserQuotaExceeded());
  if (r == 2) return commerr::Fail(oe::ErrImapMessageExpunged());
  return Ok();
}

// The numbers are reported as the session drops them: ascending, each
// counted after the removals before it, in the numbering the client knows
// (a folder not refreshed yet: the folder's as the removal found it). They
// come from the UIDs the removal itself answers, so a message another task
// removed meanwhile neither shifts them nor stays behind.
// Without recovery the removal tests the registration itself.
Result<std::vector<uint64_t>> Folder::ExpungeReturnNums(const Context& ctx) {
  forgetMemos();
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  const std::string& root = db_->SettingsRoot();
  std::string recoveryName;
  if (ORVO_TRY(tools::IsRecoveryEnabled(ctx, root, domain_)))
    recoveryName = ORVO_TRY(tools::GetRecoveryName(ctx, root, domain_));
  if (!recoveryName.empty()) ORVO_TRY(NoRows(ctx, *pool));
  OneGet one(*db_, pool);
  auto gone = ORVO_TRY(registered(sql::ExpungeFolder(ctx, one, domain_, prefix_, name_, recoveryName, !known_,
                                                     recoveryName.empty() ? email_ : std::string())));
  auto known = known_ ? std::make_shared<Numbering>(*known_) : std::make_shared<Numbering>(std::move(gone.before));
  auto out = known->Erase(gone.uids);
  if (known_) known_ = std::move(known);
  return out;
}

Result<orvotypes::ImapBodystructure> Folder::GetMsgBodystructure(const Context& ctx,
                                                                 std::shared_ptr<orvotypes::ImapMsgInfo> info) {
  ORVO_TRY(check(ctx));
  if (!info) return commerr::Fail("no message info");
  auto bs = ORVO_TRY(sql::GetMsgBodyStruct(ctx, *db_, domain_, prefix_, info->Uid));
  return orvotypes::ImapBodystructure{std::move(bs.Struct), std::move(bs.StructExt)};
}

Result<std::string> Folder::GetMsgEnvelopeFields(const Context& ctx, std::shared_ptr<orvotypes::ImapMsgInfo> info) {
  ORVO_TRY(check(ctx));
  if (!info) return commerr::Fail("no message info");
  return ORVO_TRY(sql::GetMsgEnvel(ctx, *db_, domain_, prefix_, info->Uid));
}

Result<orvotypes::TimePoint> Folder::GetMsgTime(const Context& ctx, std::shared_ptr<orvotypes::ImapMsgInfo> info) {
  ORVO_TRY(check(ctx));
  if (!info) return commerr::Fail("no message info");
  int64_t t = ORVO_TRY(sql::GetMsgTimestamp(ctx, *db_, domain_, prefix_, info->Uid));
  return orvotypes::TimePoint(std::chrono::seconds(t));
}

// ---- iterators

// SEARCH, FETCH and STORE read the client's sets in the numbering it knows
// and answer in it: a message another task removed since is not found, one
// it added is not seen until the next refresh tells the client of it.
// SEARCH and FETCH test the registration in their own statement (GuardEmail,
// NoRows), so they cost no round trip of their own for it.

Result<std::shared_ptr<orvotypes::ImapSearchIter>> Folder::GetSearchIter(const Context& ctx, const std::string& query,
                                                                         bool uid) {
  flagCountNow_.reset();
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  ORVO_TRY(haveKnown(ctx, *pool));
  std::shared_ptr<ifaces::MBox> self = shared_from_this();
  auto root = ORVO_TRY(search::CondChainConstruct(ctx, query, self));
  return ORVO_TRY(iterators::NewSearchIter(ctx, self, root, uid, pool));
}

Result<std::shared_ptr<orvotypes::ImapFetchIter>> Folder::GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                                       const std::string& query, bool uid) {
  // The FETCH statement counts the flags again (SawFlagCount).
  flagCountNow_.reset();
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  ORVO_TRY(haveKnown(ctx, *pool));
  return ORVO_TRY(iterators::NewFetchResIter(ctx, shared_from_this(), msgSet, query, uid, pool));
}

Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> Folder::GetStoreIter(const Context& ctx,
                                                                            const std::string& msgSet,
                                                                            const std::string& op,
                                                                            const std::string& flagsS, bool uid,
                                                                            bool silent) {
  // The STORE statement tests the registration and counts the flags.
  flagCountNow_.reset();
  forgetMemos();
  auto pool = ORVO_TRY(poolOrInvalid(ctx));
  ORVO_TRY(haveKnown(ctx, *pool));
  std::vector<std::string> flags;
  if (!flagsS.empty()) {
    size_t start = 0;
    for (;;) {
      size_t sp = flagsS.find(' ', start);
      flags.push_back(flagsS.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
  }
  std::string mode = !op.empty() && (op[0] == '+' || op[0] == '-') ? op.substr(0, 1) : "";
  return iterators::NewStoreFlagsIter(ctx, shared_from_this(), msgSet, mode, uid, flags, silent, pool);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
