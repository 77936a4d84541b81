/*
 * Owns libsqlite3 handles and turns their failures into Errors that carry a result code. A Db
 * keeps its handle, bound context, stop flag and statement cache in one heap State; SQLite's busy
 * and progress callbacks get that State's address, so they see a context bound long after opening.
 * Statements run through Stmt::Step, and when a run fails after the context has ended, the
 * context's error is wrapped into the result. Tx drives BEGIN and COMMIT through the cache, while
 * Pool binds the acquirer's context for the length of a loan and unbinds it before the connection
 * can be lent again.
 */
#include "util/sqlite/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orvo::util::sqlite {

namespace {

// Extended codes keep the primary code in the low byte, so SQLITE_BUSY_SNAPSHOT (517) & 0xff gives
// 5, SQLITE_BUSY. An error passed as wrapped wins over ErrUnavailable, so a wait cut short by a
// cancelled context reports the cancellation.
Error MakeError(int code, std::string text, Error wrapped = {}) {
  // A lock that its busy wait did not outlast: the store is unavailable for now.
  if (!wrapped && ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)) wrapped = ErrUnavailable();
  auto rec = std::make_shared<SqliteError>();
  rec->code = code;
  rec->text = std::move(text);
  rec->wrapped = std::move(wrapped);
  return Error(rec);
}

// A failure of the database file itself (it cannot be opened, is read-only,
// an I/O call failed, the disk is full, the file is no database) names that
// file and, when the system gave one, the system's reason: "unable to open
// database file: /data/x.sqlite3: Permission denied".
std::string WithFile(sqlite3* db, int rc, std::string msg, std::string path = {}) {
  switch (rc & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_FULL:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_PROTOCOL:
      break;
    default:
      return msg;
  }
  // Callers with an open connection leave path empty and get the main database's name from the
  // handle; Db::Open passes the path itself, since its handle failed to open.
  if (path.empty() && db) {
    const char* f = sqlite3_db_filename(db, "main");
    if (f) path = f;
  }
  if (!path.empty()) msg += ": " + path;
  if (int e = db ? sqlite3_system_errno(db) : 0; e != 0) msg += std::string(": ") + std::strerror(e);
  return msg;
}

// The file path of a filename or "file:" URI (query dropped), or empty for
// in-memory and temporary databases.
std::string FilePath(const std::string& filename) {
  // "file:/data/a%20b.db?mode=ro" loses its prefix and query, then decodes to "/data/a b.db". The
  // query goes first, so that an encoded %3F in the name is not taken for its start. A '%' without
  // two hex digits after it stays as it is.
  std::string p = filename;
  if (p.rfind("file:", 0) == 0) {
    p = p.substr(5);
    if (auto q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
    std::string dec;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '%' && i + 2 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
        dec += char(std::stoi(p.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        dec += p[i];
      }
    }
    p = dec;
  }
  if (p.empty() || p == ":memory:") return {};
  return p;
}

// Pauses of the busy wait, in milliseconds; the last one repeats.
constexpr int kBusyPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

}  // namespace

// Walks the chain of wrapped errors from the outside in and returns the code of the first
// SqliteError, so context added around a failure does not hide its code.
int Code(const Error& err) {
  for (Error e = commerr::UnTrace(err); e; e = commerr::UnTrace(e.Rec()->Unwrap())) {
    if (auto* s = dynamic_cast<const SqliteError*>(e.Rec().get())) return s->code;
  }
  return 0;
}

const Error& ErrPoolEmpty() {
  static const Error e = commerr::New("pool is empty");
  return e;
}

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_), ctx_(o.ctx_), bind_rc_(o.bind_rc_) { o.s_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The old statement must be finalised before its pointer is overwritten; the self-assignment
    // check keeps that from destroying the statement being kept.
    if (s_) sqlite3_finalize(s_);
    s_ = o.s_;
    db_ = o.db_;
    ctx_ = o.ctx_;
    bind_rc_ = o.bind_rc_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::Bind(int pos, int64_t v) {
  int rc = sqlite3_bind_int64(s_, pos, v);
  // Only the first bind failure is kept, so a chain of Bind calls needs a single check, made by
  // Step.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int pos, double v) {
  int rc = sqlite3_bind_double(s_, pos, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int pos, std::string_view v) {
  // The explicit length keeps embedded NUL bytes. A view whose data() is null binds NULL, not
  // empty text.
  int rc = sqlite3_bind_text64(s_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::BindNull(int pos) {
  int rc = sqlite3_bind_null(s_, pos);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  // After a failed bind the statement does not run at all, and it keeps failing this way until
  // Reset clears the code.
  if (bind_rc_ != SQLITE_OK) {
    return commerr::Fail(MakeError(bind_rc_, fmt::format("bind: {}", sqlite3_errstr(bind_rc_))));
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A stop caused by the end of the bound context carries that context's error.
  Error wrapped;
  if (ctx_ && *ctx_ && (*ctx_)->Done()) wrapped = (*ctx_)->Err();
  const int code = sqlite3_extended_errcode(db_);
  return commerr::Fail(MakeError(code, WithFile(db_, code, sqlite3_errmsg(db_)), wrapped));
}

Status Stmt::Run() {
  for (;;) {
    bool row = ORVO_TRY(Step());
    if (!row) return Ok();
  }
}

void Stmt::Reset() {
  // The result of sqlite3_reset repeats the last step's failure, which Step has already returned,
  // so it is dropped. Bindings survive a reset and are cleared separately, or a parameter left
  // unbound next time would keep its old value.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_rc_ = SQLITE_OK;
}

std::string_view Stmt::TextView(int col) const {
  // The text call comes before the byte count because it may convert the value to UTF-8, which
  // changes its length. NULL and empty text both give an empty view; IsNull tells them apart.
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, col)));
}

// ---- Db

Result<Db> Db::Open(const std::string& filename, const OpenOptions& opt) {
  if (opt.create_mode) {
    std::string path = FilePath(filename);
    if (!path.empty()) {
      // A failure here (missing directory, no rights) is left to SQLite's
      // own open to report.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, *opt.create_mode);
      if (fd >= 0) {
        // The umask has already cut down the mode given to open, so it is set again here. O_EXCL
        // limits this to a file just created; an existing one keeps its mode.
        int rc = ::fchmod(fd, *opt.create_mode);
        // Saved at once, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        if (rc != 0) return commerr::Fail(fmt::format("chmod {}: {}", path, std::strerror(err)));
      }
    }
  }
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &h, opt.flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null only when SQLite could not allocate one.
    const std::string plain = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    std::string msg = WithFile(h, rc, plain, FilePath(filename));
    if (msg == plain) msg = fmt::format("{}: {}", plain, FilePath(filename));
    if (h) sqlite3_close_v2(h);
    return commerr::Fail(MakeError(rc, msg));
  }
  Db db;
  db.st_ = std::make_unique<State>();
  db.st_->db = h;
  db.st_->busy_timeout = opt.busy_timeout;
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_handler(h, &Db::BusyHandler, db.st_.get());
  sqlite3_progress_handler(h, 4000, &Db::ProgressHandler, db.st_.get());
  for (const auto& p : opt.pragmas) ORVO_TRY(db.Exec("PRAGMA " + p));
  return db;
}

void Db::CloseNow() noexcept {
  if (st_ && st_->db) {
    // Cached statements belong to the handle and are finalised before it closes. Statements from
    // Prepare may still be alive; sqlite3_close_v2 then puts off the real close until they are
    // gone.
    st_->cache.clear();
    sqlite3_close_v2(st_->db);
    st_->db = nullptr;
  }
}

Db::~Db() { CloseNow(); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    CloseNow();
    st_ = std::move(o.st_);
  }
  return *this;
}

// SQLite passes the number of earlier calls for the same lock, from which the time already waited
// is summed rather than measured. With a 100 ms timeout, call 7 has waited 78 ms and pauses
// min(25, 22) = 22 ms; call 8 counts 103 ms and returns 0, which ends the wait with SQLITE_BUSY.
int Db::BusyHandler(void* p, int count) {
  auto* st = static_cast<State*>(p);
  if (st->stop.load()) return 0;
  constexpr int n = int(std::size(kBusyPauses));
  long waited = 0;
  for (int i = 0; i < std::min(count, n); ++i) waited += kBusyPauses[i];
  if (count > n) waited += long(count - n) * kBusyPauses[n - 1];
  const long limit = long(st->busy_timeout.count());
  if (waited >= limit) return 0;
  const long pause = std::min<long>(kBusyPauses[std::min(count, n - 1)], limit - waited);
  if (st->ctx) {
    if (st->ctx->WaitFor(std::chrono::milliseconds(pause))) return 0;  // context ended
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return 1;
}

int Db::ProgressHandler(void* p) {
  auto* st = static_cast<State*>(p);
  // A nonzero result makes SQLite abort the statement with SQLITE_INTERRUPT.
  return st->stop.load() || (st->ctx && st->ctx->Done()) ? 1 : 0;
}

Error Db::ErrorFor(int rc) const {
  Error wrapped;
  if (st_->ctx && st_->ctx->Done()) wrapped = st_->ctx->Err();
  return MakeError(rc, WithFile(st_->db, rc, sqlite3_errmsg(st_->db)), wrapped);
}

Status Db::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(st_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    Error wrapped;
    if (st_->ctx && st_->ctx->Done()) wrapped = st_->ctx->Err();
    const int code = sqlite3_extended_errcode(st_->db);
    return commerr::Fail(MakeError(code, WithFile(st_->db, code, std::move(msg)), wrapped));
  }
  return Ok();
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(st_->db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return commerr::Fail(ErrorFor(rc));
  // Text holding only blanks or comments compiles without error to no statement.
  if (!s) return commerr::Fail(MakeError(SQLITE_MISUSE, "empty statement"));
  // The statement gets the address of the State's context, not a copy, so later BindContext calls
  // reach it. It must not be stepped once its Db has been destroyed.
  return Stmt(s, st_->db, &st_->ctx);
}

Result<Stmt*> Db::Cached(std::string_view sql) {
  auto it = st_->cache.find(sql);
  if (it == st_->cache.end()) {
    Stmt s = ORVO_TRY(Prepare(sql));
    it = st_->cache.emplace(std::string(sql), std::move(s)).first;
  } else {
    it->second.Reset();
  }
  // Map nodes do not move on rehashing, so the pointer holds as the cache grows. Two uses of the
  // same text share one statement: asking again resets a read still in progress.
  return &it->second;
}

void Db::BindContext(std::optional<Context> ctx) {
  st_->ctx = std::move(ctx);
  st_->stop.store(false);
}

void Db::Interrupt() {
  if (st_ && st_->db) {
    // sqlite3_interrupt reaches only statements running now; the flag also ends a busy wait, seen
    // at the handler's next call, at most one pause later.
    st_->stop.store(true);
    sqlite3_interrupt(st_->db);
  }
}

int64_t Db::LastInsertRowid() const { return sqlite3_last_insert_rowid(st_->db); }
int64_t Db::Changes() const { return sqlite3_changes64(st_->db); }
bool Db::InTransaction() const { return sqlite3_get_autocommit(st_->db) == 0; }

Status Db::Close() {
  if (!st_ || !st_->db) return Ok();
  st_->cache.clear();
  // Fails with SQLITE_BUSY while statements from Prepare are still alive.
  int rc = sqlite3_close(st_->db);
  if (rc != SQLITE_OK) {
    Error e = MakeError(rc, sqlite3_errmsg(st_->db));
    sqlite3_close_v2(st_->db);  // closes once the outstanding statements are finalised
    st_->db = nullptr;
    return commerr::Fail(e);
  }
  st_->db = nullptr;
  return Ok();
}

// ---- Tx

Result<Tx> Tx::Begin(Db& db, TxMode mode) {
  const char* sql = mode == TxMode::kImmediate   ? "BEGIN IMMEDIATE"
                    : mode == TxMode::kExclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN";
  Stmt* s = ORVO_TRY(db.Cached(sql));
  ResetGuard g(*s);
  ORVO_TRY(s->Run());
  // Tx keeps the address of db, so the Db must stay in place until the transaction ends.
  return Tx(&db);
}

Tx::~Tx() { (void)Rollback(); }

Status Tx::Commit() {
  if (!db_) return commerr::Fail("transaction already ended");
  Stmt* s = ORVO_TRY(db_->Cached("COMMIT"));
  ResetGuard g(*s);
  ORVO_TRY(s->Run());
  // Cleared only after success: when COMMIT fails, say on a lock, the Tx can be committed again or
  // is rolled back on destruction.
  db_ = nullptr;
  return Ok();
}

Status Tx::Rollback() {
  Db* db = db_;
  // Cleared first, so a second call, or the destructor after it, does nothing.
  db_ = nullptr;
  // Some failures end the transaction by themselves.
  if (!db || !db->IsOpen() || !db->InTransaction()) return Ok();
  // Not interruptible: the rollback must run even after the context ended.
  int rc = sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return commerr::Fail(db->ErrorFor(rc));
  return Ok();
}

// ---- Pool

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& filename, const OpenOptions& opt, int size,
                                         std::string_view init_sql) {
  std::shared_ptr<Pool> p(new Pool());
  for (int i = 0; i < size; ++i) {
    Db db = ORVO_TRY(Db::Open(filename, opt));
    if (!init_sql.empty()) ORVO_TRY(db.Exec(init_sql));
    // Each Db sits behind a unique_ptr, so the pointers in free_ hold while all_ grows. If a later
    // connection fails to open, dropping p closes the earlier ones.
    p->all_.push_back(std::make_unique<Db>(std::move(db)));
    p->free_.push_back(p->all_.back().get());
  }
  return p;
}

Pool::~Pool() {
  for (auto& db : all_) (void)db->Close();
}

Pool::Lease::~Lease() {
  if (db_) pool_->Release(db_);
}

void Pool::Release(Db* db) {
  // Must come before the push: once in free_, the connection may be taken by another thread.
  db->BindContext(std::nullopt);
  {
    std::lock_guard lk(mu_);
    free_.push_back(db);
  }
  // Acquire and Close wait on the same condition variable for different things, so waking a single
  // waiter could pick the wrong one.
  cv_.notify_all();
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  auto take = [&]() -> Db* {
    Db* db = free_.back();
    free_.pop_back();
    return db;
  };
  Db* db = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return commerr::Fail(ErrPoolEmpty());
    if (!free_.empty()) db = take();
  }
  if (!db) {
    if (ctx.Done()) return commerr::Fail(ErrPoolEmpty());
    std::weak_ptr<Pool> weak = weak_from_this();
    // The callback takes mu_ before notifying, so the wake-up cannot fall between a waiter's check
    // and its sleep. The weak pointer keeps a pending callback from prolonging the pool's life.
    uint64_t id = ctx.OnDone([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu_);
        self->cv_.notify_all();
      }
    });
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !free_.empty() || ctx.Done(); });
      // A free connection is handed over even if the context ended meanwhile.
      if (!closed_ && !free_.empty()) db = take();
    }
    ctx.RemoveOnDone(id);
    if (!db) return commerr::Fail(ErrPoolEmpty());
  }
  db->BindContext(ctx);
  return Lease(shared_from_this(), db);
}

// Blocks until each lease is back, so a caller that holds one itself would wait forever. A second
// call returns Ok at once, even while the first still waits.
Status Pool::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return Ok();
  closed_ = true;
  // Stop what the lent connections run, then wait for all of them.
  std::vector<Db*> lent;
  for (auto& db : all_)
    if (std::find(free_.begin(), free_.end(), db.get()) == free_.end()) lent.push_back(db.get());
  for (Db* db : lent) db->Interrupt();
  cv_.notify_all();
  cv_.wait(lk, [&] { return free_.size() == all_.size(); });
  Status first = Ok();
  for (auto& db : all_) {
    auto st = db->Close();
    // Only the first failure is returned, but the loop goes on to close the rest.
    if (!st && first) first = commerr::Fail(st.error());
  }
  return first;
}

bool Pool::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace orvo::util::sqlite
