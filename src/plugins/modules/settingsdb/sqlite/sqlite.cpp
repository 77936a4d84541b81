/*
 * Stores typed settings in a SQLite file: a key is a row of `names`, its values are rows of
 * `param_values` ordered by seq. Reads go through Stored to ValueCache::Get, which shares
 * immutable keys and goes back to the file when its change checks call for it. Writes take a
 * connection from Conn, change the rows and drop the key from the cache. Open prepares the pool,
 * the schema, the `system` row and the cache before it publishes db_; without db_ the value
 * operations fail with the empty pool error. A vacuum that is due runs on the way to either kind
 * of access.
 */
#include "plugins/modules/settingsdb/sqlite/sqlite.h"

#include <ctime>
#include <utility>
#include <filesystem>

#include "plugins/modules/settingsdb/sqlite/actions/actions.h"
#include "plugins/modules/settingsdb/sqlite/lists.h"
#include "plugins/modules/settingsdb/sqlite/migrate/migrate.h"
#include "plugins/modules/settingsdb/sqlite/uri.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvotypes/settingsscope.h"

namespace orvo::plugins::modules::settingsdb::sqlite {

namespace sq = orvo::util::sqlite;
using orvotypes::ParamRows;

const Error& EmptyPoolErr() { return sq::ErrPoolEmpty(); }

void DebugErr(const Context& ctx, const Error& err) {
  if (ctx_funcs::FindCtxValues(ctx)) journal::Debug(ctx, err);
}

std::string DbPath(const std::string& dir, const std::string& name) {
  // Purely textual: "/data/../cfg" becomes "/cfg" without looking at the disk or at symbolic
  // links. An absolute name would replace the directory.
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

Result<std::shared_ptr<sq::Pool>> OpenPool(const std::string& path, unsigned create_mode) {
  sq::OpenOptions opt;
  opt.busy_timeout = kBusyWait;
  opt.pragmas = {"journal_mode=WAL"};
  // Zero leaves the default file mode in place.
  if (create_mode) opt.create_mode = create_mode;
  // SQLite keeps foreign_keys per connection, not in the file, so it belongs to the setup of the
  // pool's connections.
  auto pool = ORVO_TRY(sq::Pool::Open(FileUri(path), opt, kPoolSize, "PRAGMA foreign_keys = on;"));
  return pool;
}

namespace {

int64_t UnixNow() { return int64_t(std::time(nullptr)); }

// The same test as at the start of VacuumCheck, for a caller that has no connection yet.
bool VacuumDue(const StoreDb& sdb) { return sdb.vacuum_time.load(std::memory_order_relaxed) + 86400 < UnixNow(); }

}  // namespace

// Vacuums at most about once a day. The time in memory spares most calls a query; the time in
// `system` is shared by all users of the file. Call it outside a transaction, because SQLite
// refuses to vacuum inside one.
Status VacuumCheck(StoreDb& sdb, sq::Db& db) {
  // With a known time of 1000000, calls up to 1086400 return here and the first at 1086401 asks
  // the table.
  if (sdb.vacuum_time.load(std::memory_order_relaxed) + 86400 >= UnixNow()) return Ok();
  int64_t vacuum_time = 0;
  {
    // The block ends the select before the vacuum, which fails while another statement on the
    // connection is still running.
    sq::Stmt* s = ORVO_TRY(db.Cached("select vacuum_time from system limit 1"));
    sq::ResetGuard g(*s);
    if (ORVO_TRY(s->Step())) vacuum_time = s->Int(0);
  }
  // If someone else has vacuumed the file meanwhile, the stored time is recent and is merely taken
  // over into memory.
  if (vacuum_time + 86400 < UnixNow()) {
    ORVO_TRY(db.Exec("vacuum"));
    vacuum_time = UnixNow();
    sq::Stmt* u = ORVO_TRY(db.Cached("update system set vacuum_time = ?"));
    sq::ResetGuard g(*u);
    u->Bind(1, vacuum_time);
    ORVO_TRY(u->Run());
  }
  // Reached only when the steps above succeeded; after a failure the old time stays and the next
  // caller tries again.
  sdb.vacuum_time.store(vacuum_time, std::memory_order_relaxed);
  return Ok();
}

namespace {

// Per value type: its column and how it is bound and read.
template <typename T>
struct Col;

// Of returns a plain value for a NULL column too, so code that must tell a stored empty string or
// 0 from nothing has to ask Null first.
template <>
struct Col<std::string> {
  static constexpr const char* kInsert = "insert into param_values(name_id, seq, str_value) values(?, ?, ?)";
  static constexpr const char* kExclude =
      "delete from param_values where name_id in (select id from names where name = ?) and str_value = ?";
  static bool Null(const StoredKey::Row& r) { return r.str_null; }
  static const std::string& Of(const StoredKey::Row& r) { return r.str; }
};

template <>
struct Col<int64_t> {
  static constexpr const char* kInsert = "insert into param_values(name_id, seq, int_value) values(?, ?, ?)";
  static constexpr const char* kExclude =
      "delete from param_values where name_id in (select id from names where name = ?) and int_value = ?";
  static bool Null(const StoredKey::Row& r) { return r.int_null; }
  static int64_t Of(const StoredKey::Row& r) { return r.int_value; }
};

template <>
struct Col<double> {
  static constexpr const char* kInsert = "insert into param_values(name_id, seq, float_value) values(?, ?, ?)";
  static constexpr const char* kExclude =
      "delete from param_values where name_id in (select id from names where name = ?) and float_value = ?";
  static bool Null(const StoredKey::Row& r) { return r.float_null; }
  static double Of(const StoredKey::Row& r) { return r.float_value; }
};

// Insert only: there are no list operations on booleans, and GetBool reads the row's field itself.
template <>
struct Col<bool> {
  static constexpr const char* kInsert = "insert into param_values(name_id, seq, bool_value) values(?, ?, ?)";
};

template <typename T>
T First(std::vector<T> v) {
  // An empty list becomes "", 0 or 0.0, so the scalar getters do not tell a missing key from a
  // stored zero; Has does.
  return v.empty() ? T{} : std::move(v.front());
}

constexpr const char* kSelectKey =
    "SELECT param_values.str_value, param_values.int_value, param_values.float_value, param_values.bool_value "
    "FROM names JOIN param_values ON param_values.name_id = names.id "
    "WHERE names.name = ? ORDER BY param_values.seq";

// The caller's context on a connection for one scope.
class BoundCtx {
 public:
  BoundCtx(sq::Db& db, const Context& ctx) : db_(db) { db_.BindContext(ctx); }
  // The connection goes back to its pool, so it must not keep the context of a finished call.
  ~BoundCtx() { db_.BindContext(std::nullopt); }
  BoundCtx(const BoundCtx&) = delete;
  BoundCtx& operator=(const BoundCtx&) = delete;

 private:
  sq::Db& db_;
};

// Drops a key from the cache when a write scope ends, whatever it gave.
class DropOnExit {
 public:
  DropOnExit(std::shared_ptr<StoreDb> db, const std::string& name) : db_(std::move(db)), name_(name) {}
  ~DropOnExit() {
    // The pointer is null when the store is not open: the guard is made before Conn has reported
    // that.
    if (db_) db_->cache.Drop(name_);
  }
  DropOnExit(const DropOnExit&) = delete;
  DropOnExit& operator=(const DropOnExit&) = delete;

 private:
  std::shared_ptr<StoreDb> db_;
  // A reference, not a copy: the name must outlive the guard, as the parameters of the write
  // methods do.
  const std::string& name_;
};

}  // namespace

// ---- value cache

Result<std::shared_ptr<const StoredKey>> ReadKey(sq::Db& db, const std::string& name) {
  // The query joins the two tables, so a name without values gives no rows, just like an unknown
  // name; neither is an error.
  auto key = std::make_shared<StoredKey>();
  sq::Stmt* s = ORVO_TRY(db.Cached(kSelectKey));
  sq::ResetGuard g(*s);
  s->Bind(1, name);
  while (ORVO_TRY(s->Step())) {
    StoredKey::Row& r = key->rows.emplace_back();
    // The null flags are kept beside the values, because the typed reads below do not show whether
    // the column was NULL.
    r.str_null = s->IsNull(0);
    r.int_null = s->IsNull(1);
    r.float_null = s->IsNull(2);
    r.bool_null = s->IsNull(3);
    r.str = s->Text(0);
    r.int_value = s->Int(1);
    r.float_value = s->Float(2);
    r.bool_value = s->Int(3);
  }
  return std::shared_ptr<const StoredKey>(std::move(key));
}

Status ValueCache::Open(const std::string& path) {
  sq::OpenOptions opt;
  opt.busy_timeout = kBusyWait;
  // There is no create flag, so the file has to exist already; NOMUTEX relies on a connection
  // being used by one thread at a time, which the leases provide.
  opt.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto conns = ORVO_TRY(sq::Pool::Open(FileUri(path), opt, kConnections));
  // Without the mark (it could not be read now) every lookup asks the file,
  // as it did before the mark: slower, never older.
  auto opened = sq::WalMark::Open(FileUri(path), opt);
  std::optional<sq::WalMark> mark = opened ? std::move(*opened) : std::nullopt;
  std::shared_ptr<sq::Pool> old;
  std::optional<sq::WalMark> old_mark;
  {
    std::lock_guard lk(mu_);
    // The members are swapped under the lock, while the old pool is closed after it, so lookups do
    // not wait for the closing.
    old = std::exchange(conns_, std::move(conns));
    old_mark = std::exchange(mark_, std::move(mark));
    checked_at_.reset();
    // The map is keyed by connection address, and a new connection may get the address of an old
    // one; a version left over would then be compared with the wrong connection.
    seen_.clear();
    keys_.clear();
    // Makes a lookup that is still reading the previous file return its key without keeping it.
    ++epoch_;
  }
  if (old) (void)old->Close();
  return Ok();
}

void ValueCache::Close() {
  std::shared_ptr<sq::Pool> conns;
  std::optional<sq::WalMark> mark;
  {
    std::lock_guard lk(mu_);
    // The move leaves conns_ null, which later lookups report as the empty pool error.
    conns = std::move(conns_);
    mark = std::exchange(mark_, std::nullopt);
    checked_at_.reset();
    keys_.clear();
    ++epoch_;
  }
  if (conns) (void)conns->Close();
}

void ValueCache::Drop(const std::string& name) {
  std::lock_guard lk(mu_);
  // Only this entry goes and epoch_ stays, so lookups of other keys in progress can still keep
  // what they read.
  keys_.erase(name);
}

// Tries the cheapest proof of freshness first: a check already made under the read scope, then an
// unmoved mark, then the data version asked on a connection. Only a key that is still not found is
// read from the file. mu_ is held for the bookkeeping but not while waiting for a connection or
// reading the key.
Result<std::shared_ptr<const StoredKey>> ValueCache::Get(StoreDb& sdb, const Context& ctx, const std::string& name) {
  orvotypes::SettingsReadScope* scope = orvotypes::FindSettingsReadScope(ctx);
  // A due vacuum needs a connection, so it rules out the early returns below.
  const bool vacuum_due = VacuumDue(sdb);
  std::shared_ptr<sq::Pool> conns;
  bool unchanged = false;  // the mark stood where the last check left it
  uint64_t epoch = 0;      // the forgetting that a key read now must not precede
  {
    std::lock_guard lk(mu_);
    conns = conns_;
    // Checked under this scope: what is kept was read after every commit
    // finished before that check (or was forgotten since).
    if (conns && scope && !vacuum_due && scope->Fresh(this)) {
      if (auto k = keys_.find(name); k != keys_.end()) return k->second;
    }
    // The mark where it stood before the last check: nothing committed since
    // then, and that check forgot whatever was committed before it. A key
    // missing then is read without asking again.
    if (conns && !vacuum_due && mark_ && checked_at_ && mark_->Read() == checked_at_) {
      unchanged = true;
      // Taken under the same lock as the mark comparison, so a later forgetting shows up as a
      // different epoch when the key is about to be kept.
      epoch = epoch_;
      if (scope) scope->Checked(this);
      if (auto k = keys_.find(name); k != keys_.end()) return k->second;
    }
  }
  if (!conns) return commerr::Fail(EmptyPoolErr());
  auto lease = ORVO_TRY(conns->Acquire(ctx));
  sq::Db& db = lease.db();
  if (!unchanged) {
    std::optional<sq::WalMark::Mark> before;
    {
      std::lock_guard lk(mu_);
      // The mark is read before the data version. A commit between the two then makes the next
      // mark differ and costs one more check; in the opposite order that commit could pass
      // unnoticed.
      if (mark_) before = mark_->Read();
    }
    int64_t version = -1;
    {
      checks_.fetch_add(1, std::memory_order_relaxed);
      // SQLite's data_version changes when another connection commits, and its values can be
      // compared only within one connection, hence the separate entry in seen_ for each.
      sq::Stmt* s = ORVO_TRY(db.Cached("PRAGMA data_version"));
      sq::ResetGuard g(*s);
      if (ORVO_TRY(s->Step())) version = s->Int(0);
    }
    // A commit after this connection last asked is seen by its answer now,
    // and one before was seen then: either way everything read before that
    // commit has been forgotten by the time of the lookup below.
    std::lock_guard lk(mu_);
    // A connection not seen before has no earlier answer to compare, so it clears the cache as
    // well. For a known one, 5 then 5 keeps the keys, while 5 then 7 clears them and raises the
    // epoch.
    auto [it, fresh] = seen_.try_emplace(&db, -1);
    if (fresh || it->second != version) {
      it->second = version;
      keys_.clear();
      ++epoch_;
    }
    epoch = epoch_;
    // Without a mark this stores an empty value, which keeps the shortcut by mark switched off.
    checked_at_ = before;
    // Noted once what the check found is forgotten, so that no read of the
    // scope takes a key kept from before it.
    if (scope) scope->Checked(this);
    // When the vacuum is due even a cached key is passed over, so that the call gets as far as
    // VacuumCheck.
    if (!vacuum_due) {
      if (auto k = keys_.find(name); k != keys_.end()) return k->second;
    }
  }
  std::shared_ptr<const StoredKey> key;
  {
    // The block unbinds the context before the lock is taken again.
    BoundCtx bound(db, ctx);
    if (vacuum_due) ORVO_TRY(VacuumCheck(sdb, db));
    key = ORVO_TRY(ReadKey(db, name));
  }
  std::lock_guard lk(mu_);
  // A key read before a commit that another lookup noticed meanwhile may be
  // old: it is returned, not kept.
  if (epoch_ == epoch) {
    // A full cache is emptied as a whole instead of choosing a victim: simple, and the size stays
    // bounded. Handed-out keys live on through their shared pointers.
    if (keys_.size() >= kMaxEntries) keys_.clear();
    keys_.insert_or_assign(name, key);
  }
  return key;
}

Result<sq::Pool::Lease> Conn(const std::shared_ptr<StoreDb>& db, const Context& ctx) {
  if (!db) return commerr::Fail(EmptyPoolErr());
  auto lease = ORVO_TRY(db->pool->Acquire(ctx));
  // Done before the lease is handed out, because the caller may start a transaction on it, and
  // vacuum cannot run there.
  ORVO_TRY(VacuumCheck(*db, lease.db()));
  return lease;
}

SqliteSettingsDb::~SqliteSettingsDb() {
  // Ban and failed login lists may still own the StoreDb, so the pools are closed explicitly
  // rather than left to the last reference.
  if (db_) {
    (void)db_->pool->Close();
    db_->cache.Close();
  }
}

// Returns a copy of the pointer, so an operation keeps its StoreDb alive even if Open or Close
// replaces db_ meanwhile.
std::shared_ptr<StoreDb> SqliteSettingsDb::CurrentDb() {
  std::lock_guard lk(mu_);
  return db_;
}

// ---- identity and console

Status SqliteSettingsDb::DelSettings(const Context&, const std::string&) { return commerr::Fail("not implemented"); }
Result<std::string> SqliteSettingsDb::GetDesc(const Context&) { return std::string(kDesc); }
Result<std::string> SqliteSettingsDb::GetName(const Context&) { return std::string(kName); }
Result<int64_t> SqliteSettingsDb::GetPType(const Context&) { return kPType; }
Result<std::string> SqliteSettingsDb::GetVersion(const Context&) { return std::string(kVersion); }
bool SqliteSettingsDb::Init(const Context&) { return true; }
bool SqliteSettingsDb::IsShared(const Context&) { return false; }
bool SqliteSettingsDb::WebExists(const Context&) { return false; }
// Accepts any form and keeps nothing of it; the directory changes through Open.
Status SqliteSettingsDb::SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) { return Ok(); }
Result<std::any> SqliteSettingsDb::Web(const Context&, const std::string&, const std::string&,
                                       const orvotypes::FormParams&) {
  return commerr::Fail("not implemented");
}

namespace {
ParamRows SettingsForm(const std::string& dir) {
  return {orvotypes::ParamRow::array({1, "DatabaseDir", "Путь до каталога с БД параметров", dir})};
}
}  // namespace

Result<ParamRows> SqliteSettingsDb::GetEmptySettings(const Context& ctx) {
  auto cv = ctx_funcs::FindCtxValues(ctx);
  // Suggests the data directory of the context, or an empty text when the context has no values.
  return SettingsForm(cv ? cv->DataDir : "");
}

Result<ParamRows> SqliteSettingsDb::GetSettings(const Context&, const std::string&) {
  std::lock_guard lk(mu_);
  return SettingsForm(cfg_ ? cfg_->DatabaseDir : "");
}

Result<std::any> SqliteSettingsDb::Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) {
  // Handled here and not in the action table because it needs cfg_ under mu_; before the first
  // Open it gives the default parameters.
  if (cmd == "get_config") {
    std::lock_guard lk(mu_);
    // Only the directory: this store has no secret parameters.
    return std::any(nlohmann::json(cfg_.value_or(SqliteSettingsDbParams{})));
  }
  const auto& table = actions::DoActions();
  auto it = table.find(cmd);
  if (it == table.end()) return commerr::Fail(orvoerrors::ErrDoActionNotFound());
  auto r = ORVO_TRY(it->second(ctx, args));
  return r;
}

// ---- open and close

Status SqliteSettingsDb::Open(const Context& ctx, const std::map<std::string, std::string>& params) {
  auto it = params.find("DatabaseDir");
  if (it == params.end()) return commerr::Fail("global plugin parameter not set");
  std::shared_ptr<StoreDb> old;
  {
    std::lock_guard lk(mu_);
    // Set before anything is opened: if a later step fails, GetSettings shows the new directory
    // while db_ stays null and the value operations fail.
    cfg_ = SqliteSettingsDbParams{it->second};
    old = std::move(db_);
  }
  // The old pools are closed before the new ones open, as both may refer to the same file.
  if (old) {
    (void)old->pool->Close();
    old->cache.Close();
  }

  const std::string path = DbPath(it->second);
  auto db = std::make_shared<StoreDb>();
  db->pool = ORVO_TRY(OpenPool(path, kDbFileMode));
  // Has to come before the query on `system` and before the cache opens, which both expect a
  // finished file.
  ORVO_TRY(migrate::Migrate(ctx, path));
  {
    auto lease = ORVO_TRY(db->pool->Acquire(ctx));
    auto tx = ORVO_TRY(sq::Tx::Begin(lease.db()));
    // VacuumCheck updates the `system` row but does not insert one, so without this row the vacuum
    // time could not be stored. Count and insert share a transaction.
    int64_t rows = 0;
    {
      auto s = ORVO_TRY(lease->Prepare("select count(*) from system"));
      if (ORVO_TRY(s.Step())) rows = s.Int(0);
    }
    if (rows == 0) ORVO_TRY(lease->Exec("insert into system default values"));
    ORVO_TRY(tx.Commit());
  }
  ORVO_TRY(db->cache.Open(path));
  {
    // Published only now, so other threads do not meet a store without its schema or cache.
    std::lock_guard lk(mu_);
    db_ = db;
  }
  // A file made just now has a fresh vacuum_time: nothing happens there.
  ORVO_TRY(Conn(db, ctx));
  return Ok();
}

Status SqliteSettingsDb::Close(const Context&) {
  std::shared_ptr<StoreDb> db;
  {
    std::lock_guard lk(mu_);
    // Takes the store away first, so new operations fail at once and a second Close finds nothing
    // to do and succeeds.
    db = std::move(db_);
  }
  if (db) {
    db->cache.Close();
    ORVO_TRY(db->pool->Close());
  }
  return Ok();
}

// ---- value operations

Result<std::shared_ptr<const StoredKey>> SqliteSettingsDb::Stored(const Context& ctx, const std::string& name) {
  auto db = CurrentDb();
  if (!db) return commerr::Fail(EmptyPoolErr());
  auto key = ORVO_TRY(db->cache.Get(*db, ctx, name));
  return key;
}

template <typename T>
Result<std::vector<T>> SqliteSettingsDb::ReadList(const Context& ctx, const std::string& name) {
  auto key = ORVO_TRY(Stored(ctx, name));
  std::vector<T> out;
  out.reserve(key->rows.size());
  // There is no Null test: the list has one element per row, also where a row was stored as
  // another type.
  for (const auto& r : key->rows) out.push_back(Col<T>::Of(r));
  return out;
}

// Append and Exclude keep the `names` row; here it is deleted and made anew, and the values are
// attached to the new id. An empty list leaves a name without values, which Has reports as absent.
template <typename T>
Status SqliteSettingsDb::Replace(const Context& ctx, const std::string& name, const std::vector<T>& values) {
  auto db = CurrentDb();
  // Declared before the lease and the transaction, so it is destroyed after them and the cache
  // entry goes once the write has ended, on early returns too.
  DropOnExit drop(db, name);
  auto lease = ORVO_TRY(Conn(db, ctx));
  auto tx = ORVO_TRY(sq::Tx::Begin(lease.db()));
  {
    sq::Stmt* del = ORVO_TRY(lease->Cached("delete from names where name = ?"));
    sq::ResetGuard g(*del);
    del->Bind(1, name);
    ORVO_TRY(del->Run());
  }
  {
    sq::Stmt* ins = ORVO_TRY(lease->Cached("insert into names(name) values(?)"));
    sq::ResetGuard g(*ins);
    ins->Bind(1, name);
    ORVO_TRY(ins->Run());
  }
  // Must be read before the values are inserted, since those inserts change the last rowid.
  const int64_t id = lease->LastInsertRowid();
  sq::Stmt* put = ORVO_TRY(lease->Cached(Col<T>::kInsert));
  sq::ResetGuard g(*put);
  // The index becomes seq: {"a", "b"} is stored with 0 and 1, and ReadKey sorts by it to give the
  // list back in order.
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite does not accept new bindings on a statement that has run and has not been reset.
    put->Reset();
    put->BindAll(id, int64_t(i), values[i]);
    ORVO_TRY(put->Run());
  }
  ORVO_TRY(tx.Commit());
  return Ok();
}

template <typename T>
Status SqliteSettingsDb::Append(const Context& ctx, const std::string& name, const T& value) {
  auto db = CurrentDb();
  DropOnExit drop(db, name);
  auto lease = ORVO_TRY(Conn(db, ctx));
  // Read-then-write: the write lock is taken first, so concurrent appends
  // wait for each other instead of failing.
  auto tx = ORVO_TRY(sq::Tx::Begin(lease.db(), sq::TxMode::kImmediate));
  int64_t id = 0;
  {
    sq::Stmt* s = ORVO_TRY(lease->Cached("select id from names where name = ? limit 1"));
    sq::ResetGuard g(*s);
    s->Bind(1, name);
    if (ORVO_TRY(s->Step())) id = s->Int(0);
  }
  // Zero stands for "no such name", as rowids that SQLite assigns in a new table start at 1.
  if (id == 0) {
    sq::Stmt* ins = ORVO_TRY(lease->Cached("insert into names(name) values(?)"));
    sq::ResetGuard g(*ins);
    ins->Bind(1, name);
    ORVO_TRY(ins->Run());
    id = lease->LastInsertRowid();
  }
  int64_t seq = 0;
  {
    // Continues after the highest seq, so gaps left by Exclude stay: 0, 1, 4 is followed by 5.
    // Without rows max is NULL and coalesce gives 0.
    sq::Stmt* s = ORVO_TRY(lease->Cached("select coalesce(max(seq) + 1, 0) from param_values where name_id = ?"));
    sq::ResetGuard g(*s);
    s->Bind(1, id);
    if (ORVO_TRY(s->Step())) seq = s->Int(0);
  }
  {
    sq::Stmt* put = ORVO_TRY(lease->Cached(Col<T>::kInsert));
    sq::ResetGuard g(*put);
    put->BindAll(id, seq, value);
    ORVO_TRY(put->Run());
  }
  ORVO_TRY(tx.Commit());
  return Ok();
}

// Deletes each row of the key with an equal value and keeps the order of the rest. The `names` row
// stays, yet once its last value is gone the key reads as missing. One statement is atomic by
// itself, so there is no explicit transaction.
template <typename T>
Status SqliteSettingsDb::Exclude(const Context& ctx, const std::string& name, const T& value) {
  auto db = CurrentDb();
  DropOnExit drop(db, name);
  auto lease = ORVO_TRY(Conn(db, ctx));
  sq::Stmt* s = ORVO_TRY(lease->Cached(Col<T>::kExclude));
  sq::ResetGuard g(*s);
  s->BindAll(name, value);
  ORVO_TRY(s->Run());
  return Ok();
}

// Compares in memory on the cached key; a failed read counts as not contained and leaves a debug
// line.
template <typename T>
bool SqliteSettingsDb::Contains(const Context& ctx, const std::string& name, const T& value) {
  auto key = Stored(ctx, name);
  if (!key) {
    DebugErr(ctx, commerr::Trace(key.error()));
    return false;
  }
  // Without the Null test a search for 0 could match rows that hold only a string.
  for (const auto& r : (*key)->rows)
    if (!Col<T>::Null(r) && Col<T>::Of(r) == value) return true;
  return false;
}

Result<std::string> SqliteSettingsDb::GetString(const Context& ctx, const std::string& name) {
  return First(ORVO_TRY(ReadList<std::string>(ctx, name)));
}
Result<std::vector<std::string>> SqliteSettingsDb::GetStringList(const Context& ctx, const std::string& name) {
  return ORVO_TRY(ReadList<std::string>(ctx, name));
}
Result<int64_t> SqliteSettingsDb::GetInt(const Context& ctx, const std::string& name) {
  return First(ORVO_TRY(ReadList<int64_t>(ctx, name)));
}
Result<std::vector<int64_t>> SqliteSettingsDb::GetIntList(const Context& ctx, const std::string& name) {
  return ORVO_TRY(ReadList<int64_t>(ctx, name));
}
Result<double> SqliteSettingsDb::GetFloat(const Context& ctx, const std::string& name) {
  return First(ORVO_TRY(ReadList<double>(ctx, name)));
}
Result<std::vector<double>> SqliteSettingsDb::GetFloatList(const Context& ctx, const std::string& name) {
  return ORVO_TRY(ReadList<double>(ctx, name));
}
Result<bool> SqliteSettingsDb::GetBool(const Context& ctx, const std::string& name) {
  auto key = ORVO_TRY(Stored(ctx, name));
  // Looks at the first row alone; a key without rows is false.
  return !key->rows.empty() && key->rows.front().bool_value > 0;
}

Result<bool> SqliteSettingsDb::Has(const Context& ctx, const std::string& name) {
  // Asks for values, not for the name: a key emptied by Exclude or set to an empty list gives
  // false.
  auto key = ORVO_TRY(Stored(ctx, name));
  return !key->rows.empty();
}

Status SqliteSettingsDb::SetString(const Context& ctx, const std::string& name, const std::string& value) {
  // A scalar is written as a one-element list. The type is spelled out because a braced list gives
  // the template nothing to deduce it from.
  ORVO_TRY(Replace<std::string>(ctx, name, {value}));
  return Ok();
}
Status SqliteSettingsDb::SetStringList(const Context& ctx, const std::string& name,
                                       const std::vector<std::string>& values) {
  ORVO_TRY(Replace(ctx, name, values));
  return Ok();
}
Status SqliteSettingsDb::SetInt(const Context& ctx, const std::string& name, int64_t value) {
  ORVO_TRY(Replace<int64_t>(ctx, name, {value}));
  return Ok();
}
Status SqliteSettingsDb::SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) {
  ORVO_TRY(Replace(ctx, name, values));
  return Ok();
}
Status SqliteSettingsDb::SetFloat(const Context& ctx, const std::string& name, double value) {
  ORVO_TRY(Replace<double>(ctx, name, {value}));
  return Ok();
}
Status SqliteSettingsDb::SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) {
  ORVO_TRY(Replace(ctx, name, values));
  return Ok();
}
Status SqliteSettingsDb::SetBool(const Context& ctx, const std::string& name, bool value) {
  ORVO_TRY(Replace<bool>(ctx, name, {value}));
  return Ok();
}

// Succeeds for an unknown key as well, since deleting no rows is not an error.
Status SqliteSettingsDb::Del(const Context& ctx, const std::string& name) {
  auto db = CurrentDb();
  DropOnExit drop(db, name);
  auto lease = ORVO_TRY(Conn(db, ctx));
  sq::Stmt* s = ORVO_TRY(lease->Cached("delete from names where name = ?"));
  sq::ResetGuard g(*s);
  s->Bind(1, name);
  ORVO_TRY(s->Run());
  return Ok();
}

Status SqliteSettingsDb::StrListAppend(const Context& ctx, const std::string& name, const std::string& value) {
  ORVO_TRY(Append(ctx, name, value));
  return Ok();
}
bool SqliteSettingsDb::StrListContains(const Context& ctx, const std::string& name, const std::string& value) {
  return Contains(ctx, name, value);
}
Status SqliteSettingsDb::StrListExclude(const Context& ctx, const std::string& name, const std::string& value) {
  ORVO_TRY(Exclude(ctx, name, value));
  return Ok();
}
Status SqliteSettingsDb::IntListAppend(const Context& ctx, const std::string& name, int64_t value) {
  ORVO_TRY(Append(ctx, name, value));
  return Ok();
}
bool SqliteSettingsDb::IntListContains(const Context& ctx, const std::string& name, int64_t value) {
  return Contains(ctx, name, value);
}
Status SqliteSettingsDb::IntListExclude(const Context& ctx, const std::string& name, int64_t value) {
  ORVO_TRY(Exclude(ctx, name, value));
  return Ok();
}
Status SqliteSettingsDb::FloatListAppend(const Context& ctx, const std::string& name, double value) {
  ORVO_TRY(Append(ctx, name, value));
  return Ok();
}
bool SqliteSettingsDb::FloatListContains(const Context& ctx, const std::string& name, double value) {
  return Contains(ctx, name, value);
}
Status SqliteSettingsDb::FloatListExclude(const Context& ctx, const std::string& name, double value) {
  ORVO_TRY(Exclude(ctx, name, value));
  return Ok();
}

std::shared_ptr<orvotypes::BanList> SqliteSettingsDb::GetBanList(const Context&) {
  // Each call makes a new object tied to the StoreDb of this moment. After the store is opened
  // again a list made earlier still points to the closed one, so it has to be fetched anew; if the
  // store is not open the pointer is null and Conn reports it.
  return std::make_shared<BanList>(CurrentDb());
}
std::shared_ptr<orvotypes::FailedAuthList> SqliteSettingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<FailedAuthList>(CurrentDb());
}

}  // namespace orvo::plugins::modules::settingsdb::sqlite
