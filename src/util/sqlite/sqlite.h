// A thin RAII layer over libsqlite3: connections, prepared statements kept
// for reuse, transactions, and a fixed-size connection pool. Failures come
// back as Error carrying SQLite's own message and result code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::util::sqlite {

// An SQLite failure: the text is sqlite3_errmsg at the time of failure.
struct SqliteError : commerr::PlainError {
  int code = SQLITE_ERROR;  // the (extended) result code
};

// The result code of err (traced or not), or 0 when err is no SqliteError.
int Code(const Error& err);

// "pool is empty": no connection before the caller's context ended, or the
// pool is closed.
const Error& ErrPoolEmpty();

struct OpenOptions {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // How long a statement waits in all for a lock held by another connection
  // (growing pauses); the bound context's end stops the wait earlier.
  std::chrono::milliseconds busy_timeout{30000};
  // Run in order right after opening, each as "PRAGMA <text>".
  std::vector<std::string> pragmas;
  // When set, a database file that does not exist yet is created with this
  // mode before SQLite opens it (SQLite gives its -wal and -shm files the
  // mode of the database file).
  std::optional<unsigned> create_mode;
};

class Db;

// A prepared statement. Bind errors are kept and reported by the next Step.
// Each use starts with Reset() (done by Db::Cached); a ResetGuard ends it so
// that no read stays open.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Positions count from 1, as in SQLite.
  Stmt& Bind(int pos, int64_t v);
  Stmt& Bind(int pos, int v) { return Bind(pos, int64_t(v)); }
  Stmt& Bind(int pos, bool v) { return Bind(pos, int64_t(v ? 1 : 0)); }
  Stmt& Bind(int pos, double v);
  Stmt& Bind(int pos, std::string_view v);  // copied by SQLite
  Stmt& Bind(int pos, const char* v) { return Bind(pos, std::string_view(v)); }
  Stmt& Bind(int pos, const std::string& v) { return Bind(pos, std::string_view(v)); }
  Stmt& BindNull(int pos);
  // Binds the arguments to positions 1, 2, ...
  template <typename... A>
  Stmt& BindAll(const A&... a) {
    int pos = 0;
    (Bind(++pos, a), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps until done (rows are skipped).
  Status Run();
  // Resets the statement and clears its bindings and any kept bind error.
  void Reset();

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Float(int col) const { return sqlite3_column_double(s_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  // Valid until the next Step or Reset.
  std::string_view TextView(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }

  sqlite3_stmt* handle() const { return s_; }

 private:
  friend class Db;
  Stmt(sqlite3_stmt* s, sqlite3* db, const std::optional<Context>* ctx) : s_(s), db_(db), ctx_(ctx) {}
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  const std::optional<Context>* ctx_ = nullptr;  // the connection's bound context
  int bind_rc_ = SQLITE_OK;
};

// Resets a statement when the scope ends.
class ResetGuard {
 public:
  explicit ResetGuard(Stmt& s) : s_(s) {}
  ~ResetGuard() { s_.Reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Stmt& s_;
};

// One connection. Move-only; closes on destruction. Not for use by two
// threads at once.
class Db {
 public:
  // filename: a path or, with SQLITE_OPEN_URI, a "file:" URI.
  static Result<Db> Open(const std::string& filename, const OpenOptions& opt = {});

  Db() = default;
  Db(Db&&) noexcept = default;
  // Closes this connection first, if open.
  Db& operator=(Db&& o) noexcept;
  ~Db();

  bool IsOpen() const { return st_ && st_->db; }
  // Runs SQL text without parameters (may hold several statements).
  Status Exec(std::string_view sql);
  // A new statement owned by the caller.
  Result<Stmt> Prepare(std::string_view sql);
  // The statement for this text, prepared on first use and kept for the
  // connection's lifetime; reset and ready for binding.
  Result<Stmt*> Cached(std::string_view sql);

  // The context whose end stops busy waits and interrupts running
  // statements (checked every few thousand VM steps); nullopt for none.
  void BindContext(std::optional<Context> ctx);
  // Makes the running statement (if any) stop with SQLITE_INTERRUPT and
  // cuts busy waits short until the next BindContext; callable from any
  // thread.
  void Interrupt();

  int64_t LastInsertRowid() const;
  int64_t Changes() const;
  bool InTransaction() const;
  // Closes the connection (finalising its cached statements).
  Status Close();

  sqlite3* handle() const { return st_ ? st_->db : nullptr; }

  // An Error for the connection's last failure with result code rc.
  Error ErrorFor(int rc) const;

 private:
  struct State {
    sqlite3* db = nullptr;
    std::chrono::milliseconds busy_timeout{0};
    std::optional<Context> ctx;
    std::atomic<bool> stop{false};
    struct SvHash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Stmt, SvHash, std::equal_to<>> cache;
  };
  // Closes without reporting (destruction and move-assignment).
  void CloseNow() noexcept;
  static int BusyHandler(void* p, int count);
  static int ProgressHandler(void* p);
  std::unique_ptr<State> st_;
};

enum class TxMode { kDeferred, kImmediate, kExclusive };

// A transaction on one connection; rolled back unless committed. Use
// kImmediate for any transaction that reads and then writes, so that the
// write lock (and its busy wait) is taken before the first read.
class Tx {
 public:
  static Result<Tx> Begin(Db& db, TxMode mode = TxMode::kImmediate);
  Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status Commit();
  Status Rollback();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_;
};

// A fixed set of connections to one database, opened at once. Acquire waits
// for a free connection until the context ends; Close interrupts what runs,
// waits for every connection to come back and closes them.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Every connection is opened with opt and then runs init_sql (if any)
  // before it is first handed out.
  static Result<std::shared_ptr<Pool>> Open(const std::string& filename, const OpenOptions& opt, int size,
                                            std::string_view init_sql = {});
  ~Pool();

  // A lent connection; hands it back when destroyed. While lent, the
  // acquiring context is bound to it (busy waits and interrupts).
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), db_(o.db_) { o.db_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Db& db() { return *db_; }
    Db* operator->() { return db_; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> p, Db* db) : pool_(std::move(p)), db_(db) {}
    std::shared_ptr<Pool> pool_;
    Db* db_;
  };

  // Fails with ErrPoolEmpty when the context ends first or the pool is closed.
  Result<Lease> Acquire(const Context& ctx);
  Status Close();
  bool Closed();

 private:
  Pool() = default;
  void Release(Db* db);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> all_;
  std::vector<Db*> free_;
  bool closed_ = false;
};

}  // namespace orvo::util::sqlite
