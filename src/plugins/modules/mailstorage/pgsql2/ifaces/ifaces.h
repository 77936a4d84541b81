// What the shared SQL mail-storage code needs of the database it runs on
// (Dialect) and of the folder it works for (MBox). The PostgreSQL storage and
// the CockroachDB storage share the statement layer, the message-set
// conditions, the SEARCH, FETCH and STORE translation, the message adapters
// and the iterators; each storage hands them its own Dialect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::set {
class Numbering;
}

namespace orvo::plugins::modules::mailstorage::pgsql2::ifaces {

// Session settings a server may lack: the statements use them only where
// the dialect says the server has them.
struct Traits {
  // "set local synchronous_commit to off" for commits of flags only.
  bool asyncFlagCommit = true;
  // A statement changes each table at most once (CockroachDB refuses more):
  // a delivery forgets old delivery keys in a statement of its own.
  bool oneChangePerTable = false;
  // The message rows carry seen (whether the flag row holds \Seen), kept by
  // the schema's triggers on the flag rows: searches of \Seen read it.
  bool seenColumn = true;
  // The folder rows carry messages (the number of the folder's message
  // rows), kept by the schema's triggers on the message rows: a folder's
  // state reads it instead of counting.
  bool messageCount = true;
  // The folder rows of a mailbox's own table set carry size (the bytes of
  // the folder's message rows), kept by the same triggers: the usage of a
  // folder and of the mailbox reads it instead of summing the messages.
  bool folderSize = true;
  // A mailbox's own table set keeps each folder's \Recent mark on a row of
  // its own ("<prefix>_folder_recent", by folder_id) instead of the folder
  // row's recent_uid: a take of recent messages locks that row alone.
  bool recentRow = true;
  // The message rows carry a copy of their flag row's ids (flags), kept by
  // the same triggers: FETCH FLAGS reads it without the flag rows.
  bool flagsColumn = true;
  // The header rows of a mailbox's own header have indexes by (lower-cased
  // name, message), one with the search text copied in: header keys of
  // SEARCH read the rows of their field name alone.
  bool headerNameIndex = true;
  // The schema counts the changes of the flags of a mailbox's stored
  // messages per folder (the table "<prefix>_folder_flag_change", kept by the
  // same triggers): with the folder row's version it makes the folder's
  // change mark (ChangeMark), by which what was read of a folder is given
  // again while nothing changed.
  bool flagChangeCount = true;
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  // The domain's connection pool, ready for use: the one entry point for the
  // storage's database work (per-domain pools, first-use migrations,
  // reconnection with back-off).
  virtual Result<std::shared_ptr<util::pg::Pool>> Get(const Context& ctx, const std::string& domain) = 0;

  // Runs fn as one transaction on pool: committed when fn succeeds, rolled
  // back on every other way out. A dialect may run fn more than once (a
  // retried conflict), so fn keeps no effects outside the transaction.
  virtual Status InTx(const Context& ctx, util::pg::Pool& pool,
                      const std::function<Status(util::pg::Tx&)>& fn) = 0;

  // Runs fn, a write of one statement that commits by itself, and runs it
  // again while it fails with a conflict the server asks the client to
  // retry. A server that never asks: once.
  virtual Status Retry(const Context& ctx, const std::function<Status()>& fn) = 0;

  // The per-mailbox schema of a table prefix: all pending up migrations, or
  // all down migrations from the current version.
  virtual Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) = 0;
  virtual Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) = 0;
  // A condition that holds when the per-mailbox schema of prefix has nothing
  // pending, for an open to test in its first statement instead of a read
  // of its own; a statement with it fails with undefined_table (42P01) when
  // the prefix has no version table yet. Empty: every open runs MboxMigrate
  // first.
  virtual std::string MboxCurrent(const std::string& prefix) const {
    (void)prefix;
    return "";
  }

  // The plug-in's settings root ("plugins|2|pgStorage").
  virtual const std::string& SettingsRoot() const = 0;

  virtual const Traits& ServerTraits() const = 0;
};

// f() through db.Retry, its last result.
template <class F>
auto Retried(Dialect& db, const Context& ctx, F&& f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  auto st = db.Retry(ctx, [&]() -> Status {
    out.emplace(f());
    if (!*out) return std::unexpected(out->error());
    return Ok();
  });
  if (!out) return std::unexpected(st.error());
  return std::move(*out);
}

// What a FETCH of flags read of a folder's messages: the "FLAGS (...)"
// piece (without \Recent) of every message of numbering that was there, as
// of the folder's change mark mark.
struct FlagsMemo {
  std::string mark;
  std::shared_ptr<const set::Numbering> numbering;
  std::vector<std::pair<uint32_t, uint32_t>> flags;  // (UID, index in pieces), ascending by UID
  std::vector<std::string> pieces;
  // flags holds every message the folder held at mark (the numbering was
  // the folder's then), so that a SEARCH of flag keys may be answered from it.
  bool whole = false;
};
// The UIDs a SEARCH statement (key: its text and values) found, as of the
// folder's change mark mark.
struct SearchMemo {
  std::string mark, key;
  std::vector<int64_t> ids;
};

// One open folder as the SEARCH, FETCH and STORE translators see it.
class MBox {
 public:
  virtual ~MBox() = default;
  virtual const std::string& Domain() const = 0;
  virtual Result<uint64_t> GetCurrentMsgCount(const Context& ctx) = 0;
  // Never goes down, also after the highest message was expunged.
  virtual Result<uint64_t> GetUidNext(const Context& ctx) = 0;
  // The largest UID in the folder now, 0 when it is empty: what "*" of a
  // UID set stands for.
  virtual Result<uint64_t> GetLastUid(const Context& ctx) = 0;
  // The folder name as stored (modified UTF-7, "INBOX").
  virtual const std::string& Name() const = 0;
  // The table prefix of the folder's table set (40 hex digits or "sh_fol").
  virtual const std::string& Prefix() const = 0;
  // UIDs that count as recent for this folder object (ascending where FETCH
  // reads them).
  virtual const std::vector<uint64_t>& Recent() const = 0;
  // The numbering the folder's client knows, when the object keeps one:
  // sets are read in it and rows are numbered by it. None: the database's
  // numbering now.
  virtual std::shared_ptr<const set::Numbering> ClientNumbering() const { return nullptr; }

  // The address whose registration the statements of SEARCH and FETCH test
  // themselves ("" for none): they select no row once it is no longer
  // registered, and NoRows, run when one selected none, tells that from an
  // empty answer (the operation's error, or Ok).
  virtual const std::string& GuardEmail() const {
    static const std::string none;
    return none;
  }
  virtual Status NoRows(const Context&, util::pg::Pool&) { return Ok(); }

  // A statement of the command being served counted the mailbox's flags
  // (FETCH does): a folder that keeps the names it read can tell from it
  // whether another session made a flag since.
  virtual void SawFlagCount(uint64_t count) { (void)count; }

  // fn as one transaction of the folder's dialect (run again where the
  // dialect retries conflicts).
  virtual Status InTx(const Context& ctx, util::pg::Pool& pool, const std::function<Status(util::pg::Tx&)>& fn) {
    return pool.InTx(ctx, fn);
  }

  // What the folder's database server offers (its dialect's traits).
  virtual const Traits& ServerTraits() const {
    static const Traits pg;
    return pg;
  }

  // Flag names by id, as far as this object has read them. Flags are never
  // renamed or removed, so what was read stays true.
  using FlagNameCache = std::unordered_map<int64_t, std::string>;
  const std::shared_ptr<FlagNameCache>& FlagNames() const { return flagNames_; }

  // What FETCH and SEARCH read of this folder last (in this object or
  // another one of the process), to be given again where the folder's
  // change mark is still the one it was read at; none where the folder
  // keeps nothing (Traits::flagChangeCount off, shared folders).
  virtual bool Remembers() const { return false; }
  virtual std::shared_ptr<const FlagsMemo> RememberedFlags() const { return nullptr; }
  virtual void RememberFlags(std::shared_ptr<const FlagsMemo> m) { (void)m; }
  virtual std::shared_ptr<const SearchMemo> RememberedSearch() const { return nullptr; }
  virtual void RememberSearch(std::shared_ptr<const SearchMemo> m) { (void)m; }

 private:
  std::shared_ptr<FlagNameCache> flagNames_ = std::make_shared<FlagNameCache>();
};

// A quoted table (or routine) name of a table set: "\"<prefix>_<suffix>\"".
// The prefix is never outside input: 40 hex digits or "sh_fol".
inline std::string Table(const std::string& prefix, const char* suffix) {
  return "\"" + prefix + "_" + suffix + "\"";
}

// The folder's change mark as a scalar expression of a statement whose
// parameter name ("$1") holds the folder name: the version of the folder
// row (which every insert and delete of its messages writes, with their
// count) and the count of its flag changes; with "!" while guard (a
// parameter, or "" for none) names an address that is not registered.
// Two statements that read the same mark saw the same messages and flags.
inline std::string ChangeMark(const std::string& prefix, const std::string& name, const std::string& guard) {
  std::string mark = "(select f.xmin::text || '/' || f.messages || '/' || coalesce((select sum(c.n) from " +
                     Table(prefix, "folder_flag_change") + " c where c.folder_id = f.id), 0) from " +
                     Table(prefix, "folder") + " f where f.name = " + name + ")";
  if (!guard.empty())
    mark = "(" + mark + " || case when exists (select 1 from mailboxes where email = " + guard +
           ") then '' else '!' end)";
  return mark;
}

// The message count a change mark read (none where the text is not a mark).
inline std::optional<uint64_t> MarkMessages(std::string_view mark) {
  const auto a = mark.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = mark.find('/', a + 1);
  if (b == std::string_view::npos || b == a + 1) return std::nullopt;
  uint64_t n = 0;
  for (char c : mark.substr(a + 1, b - a - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::ifaces
