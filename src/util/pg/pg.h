// PostgreSQL client layer over libpq: connection parameters as keyword
// arrays, typed errors carrying the SQLSTATE, bound parameters, result rows,
// and single connections with a per-connection prepared-statement cache.
// Every wait on the server honours the Context (cancel and deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

struct pg_conn;
struct pg_result;

namespace orvo::util::pg {

// Connection parameters, handed to libpq as keyword/value arrays (never a
// connection string). Empty texts and a zero port are left out.
struct ConnParams {
  std::string host;
  int port = 0;
  std::string dbname;
  std::string user;
  std::string password;
  std::string sslmode = "prefer";
  int connect_timeout = 10;  // seconds; 0 waits as long as the context allows
  std::string application_name;
  // Further libpq keywords (e.g. "options").
  std::map<std::string, std::string> extra;

  // The keyword/value pairs given to libpq (password included).
  std::vector<std::pair<std::string, std::string>> Keywords() const;
  // A description for messages: host, port, database, user; never the password.
  std::string Describe() const;
};

// The TLS mode of a connection whose settings name none: "prefer", or the
// stronger mode that env (the value of PGSSLMODE) names: "require",
// "verify-ca" or "verify-full". A weaker or unknown env gives "prefer".
std::string DefaultSslMode(const char* env);
// Whether a stored setting may name mode: "prefer", "require", "verify-ca"
// or "verify-full" (the weaker modes would let TLS be stripped unnoticed).
bool IsSettableSslMode(std::string_view mode);

// What failed, for callers that react differently.
enum class ErrKind {
  kConnect,    // the connection could not be made (refused, login, TLS...)
  kServer,     // the server answered with an error (SQLSTATE set)
  kConnLost,   // the connection broke during the exchange
  kClient,     // refused by this layer (bad parameter, pool closed, type)
};

// The error record of this layer; read it with AsPgError / SqlState.
struct PgError : commerr::ErrorRec {
  ErrKind kind = ErrKind::kClient;
  std::string sqlstate;  // five characters, empty when the server sent none
  std::string severity;  // "ERROR", "FATAL"...
  std::string message;   // primary message
  std::string detail;
  // The database is out of reach (a refused or lost connection, a closed
  // pool): the error wraps ErrUnavailable, a temporary failure to callers.
  bool unavailable = false;
  std::string Text() const override;
  Error Unwrap() const override;
};

Error MakeError(ErrKind kind, std::string message, std::string sqlstate = {}, std::string severity = {},
                std::string detail = {});
// The PgError inside err (through traces and wraps), or null.
const PgError* AsPgError(const Error& err);
// The SQLSTATE inside err, or "".
std::string SqlState(const Error& err);
// A serialization failure: SQLSTATE 40001, or CockroachDB's CR000.
bool IsSerializationFailure(const Error& err);
// True when err is a connection failure or a broken connection.
bool IsConnectionError(const Error& err);
// True when a connection attempt inside err ran out of time (libpq's
// "timeout expired"), found through traces and wraps.
bool IsConnectTimeout(const Error& err);
// True when err is the end of a request's context (cancelled or past its
// deadline), also inside traces and wraps.
bool IsContextEnd(const Error& err);

// Shared error values.
const Error& ErrPoolClosed();  // "pg: pool closed" (wraps ErrUnavailable)
const Error& ErrNoRows();      // "pg: no rows in result set"

// A bound parameter in text form with its type (0 lets the server infer it).
struct Param {
  std::optional<std::string> value;  // nullopt is SQL NULL
  unsigned type = 0;

  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(std::string v) : value(std::move(v)), type(kText) {}
  Param(std::string_view v) : value(std::string(v)), type(kText) {}
  Param(const char* v) : value(std::string(v)), type(kText) {}
  // A text value whose type the server takes from where it stands, e.g. a
  // char(n) column it is compared with (a text parameter would make the
  // server compare the column as text, past its index).
  static Param Inferred(std::string v) {
    Param p;
    p.value = std::move(v);
    return p;
  }
  Param(int64_t v);
  Param(int v) : Param(int64_t(v)) {}
  Param(double v);
  Param(bool v) : value(v ? "t" : "f"), type(kBool) {}
  Param(const std::vector<std::string>& v);
  Param(const std::vector<int64_t>& v);
  Param(const std::vector<double>& v);

  static constexpr unsigned kBool = 16, kInt8 = 20, kText = 25, kFloat8 = 701, kTextArray = 1009,
                            kInt8Array = 1016, kFloat8Array = 1022;
};
using Params = std::vector<Param>;

// The form the server writes a result's values in: text, or each type's
// binary form (integers and integer arrays read without parsing digits,
// bytea as its bytes instead of hex digits twice as long). Rows reads
// either; a binary result of a type it has no reader for is an error of
// the typed reads, Text giving the value's bytes as the server sent them.
enum class Format { kText = 0, kBinary = 1 };
// How the server plans the runs of a prepared statement. kPerRun leaves it
// to the server: PostgreSQL plans a statement's first five runs on a
// connection with their values, and only then may keep one plan. kOnce: the
// plan made for the first run serves every run, for statements whose best
// plan does not hang on their values (a row by its key, a folder by its
// name); their second to fifth runs on a new connection skip the planning
// (0.1-0.5 ms each on a fresh backend).
enum class Plan { kPerRun, kOnce };

// Text forms of values as the server reads and writes them.
std::string FormatFloat(double v);
Result<double> ParseFloat(std::string_view s);
Result<int64_t> ParseInt(std::string_view s);
// One-dimensional array literals ("{a,\"b c\",NULL}"); NULL elements are kept
// as nullopt by ParseArray.
std::string FormatTextArray(const std::vector<std::string>& v);
// Hex digits (either case) as bytes; a bytea value in the server's text form
// is a backslash, "x" and the digits (DecodeBytea).
Result<std::string> DecodeHex(std::string_view hex);
Result<std::string> DecodeBytea(std::string_view text);
// A bytea value in the escape form (what encode(b, 'escape') gives, about
// as long as the bytes where hex is twice as long): a backslash doubled,
// some other bytes as a backslash and three octal digits, the rest as they
// are. Into out, whose room is kept.
Status DecodeByteaEscape(std::string_view text, std::string& out);
Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view s);

// Statement observation, for tests that check what a store sends: while an
// ObserveStatements lives, every statement any connection of the process
// sends (Query, Exec, ExecScript) is handed to its function first, from the
// sending thread. One observer at a time; it must be thread-safe.
using StatementObserver = std::function<void(std::string_view sql, const Params& params)>;
class ObserveStatements {
 public:
  explicit ObserveStatements(StatementObserver fn);
  ~ObserveStatements();
  ObserveStatements(const ObserveStatements&) = delete;
  ObserveStatements& operator=(const ObserveStatements&) = delete;
};
// Inside an observer's function: the form the observed statement's result
// was asked in.
Format ObservedFormat();

// The rows of one statement's result (owns the libpq result).
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int Count() const;
  int Fields() const;
  // The number of the column with that name, or -1.
  int Column(std::string_view name) const;
  // Rows touched by an insert, update or delete.
  int64_t Affected() const;
  bool Null(int row, int col) const;
  // Whether the column's values came in their binary form.
  bool Binary(int col) const;
  // The value as the server sent it: its text, or in a binary result its
  // bytes (a text column's text, a bytea column's bytes).
  std::string_view Text(int row, int col) const;
  // A bytea value's bytes, from either form; a NULL is an error.
  Result<std::string> Bytes(int row, int col) const;
  // Typed reads; a NULL is an error for the scalars and an empty list for the arrays.
  Result<int64_t> Int(int row, int col) const;
  Result<double> Float(int row, int col) const;
  Result<bool> Bool(int row, int col) const;
  Result<std::vector<std::string>> TextArray(int row, int col) const;
  Result<std::vector<int64_t>> IntArray(int row, int col) const;
  Result<std::vector<double>> FloatArray(int row, int col) const;

 private:
  pg_result* res_ = nullptr;
};

// One server connection. Not thread-safe: one user at a time (the pool
// hands it to one task). Statements with parameters are prepared once per
// connection and executed by name afterwards; at most kMaxPrepared stay
// prepared, the least recently used giving way (statement texts that carry
// numbers, such as message sets, would otherwise grow the server's memory
// for as long as the connection lives).
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects; waits no longer than the context and connect_timeout allow.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ConnParams& p);

  // Runs one statement with bound parameters (prepared and cached).
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {},
                     Format format = Format::kText, Plan plan = Plan::kPerRun);
  // Query in two halves: Send sends the statement (preparing it first where
  // it is new, which waits for the server) and Await waits for its result.
  // Nothing else may run on the connection in between.
  // The plan mode goes to the server's session (plan_cache_mode) in the same
  // exchange where it differs from the last one set; inside a transaction
  // block the session's mode stays as it is.
  Status Send(const Context& ctx, std::string_view sql, const Params& params = {}, Format format = Format::kText,
              Plan plan = Plan::kPerRun);
  // Waits for the result of what was sent; on the context's end asks the
  // server to cancel and returns the context's error.
  Result<Rows> Await(const Context& ctx);
  // As Query, answering the number of rows touched.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Runs a script of statements without parameters (simple protocol, one
  // implicit transaction unless the script has its own).
  Status ExecScript(const Context& ctx, std::string_view sql);
  // One round trip with the server.
  Status Ping(const Context& ctx);

  // Whether the connection is usable as far as can be told locally (no round
  // trip): reads what the server sent meanwhile, such as a termination.
  bool Alive();
  // The same from what the connection last read, with no system call.
  bool Usable() const;
  // Whether the session is inside a transaction block (or a failed one).
  bool InTransaction() const;
  // Whether the open transaction has failed (only a rollback is accepted).
  bool TxFailed() const;
  size_t PreparedCount() const { return prepared_.size(); }
  // The exchanges with the server so far: each a send of requests and a
  // wait for their answers. A statement's first run on the connection
  // prepares it in the same exchange.
  int64_t Exchanges() const { return exchanges_; }
  static constexpr size_t kMaxPrepared = 256;
  // When a statement last ran on the connection or its holder handed it
  // back to the pool (Touch), whichever came last.
  Clock::time_point LastUsed() const { return last_used_; }
  void Touch() { last_used_ = Clock::now(); }
  // When the pool's Check last lent the connection (Pool::Check), or the
  // epoch.
  Clock::time_point CheckedAt() const { return checked_at_; }
  void SetCheckedAt(Clock::time_point t) { checked_at_ = t; }

 private:
  Conn() = default;
  Status WaitSocket(const Context& ctx, bool write, Clock::time_point limit);
  Error ResultError(pg_result* r);
  Error ConnError(ErrKind kind);

  pg_conn* conn_ = nullptr;
  struct Prepared {
    std::string name;
    uint64_t used = 0;  // use counter at the last execution
  };
  // Makes room for one more prepared statement; false when the session
  // cannot drop one now (a failed transaction), so the caller runs unprepared.
  Result<bool> evictOne(const Context& ctx);
  std::map<std::string, Prepared, std::less<>> prepared_;  // key -> statement
  // The key of the statement whose Parse went out with its execution and
  // whose result Await has yet to read ("" when none).
  std::string pipelinedKey_;
  // The session's plan mode as last set: none set yet (the server's
  // default), the one plan of kOnce, or not known (a set that went out in an
  // exchange that failed may have been rolled back). Whether the server has
  // the setting (PostgreSQL 12 and later; not CockroachDB), and whether a
  // set of it went out ahead of the statement Await has yet to read.
  enum class PlanMode { kDefault, kOnce, kUnknown };
  PlanMode planMode_ = PlanMode::kDefault;
  bool planModes_ = false;
  bool planSet_ = false;
  // Whether the requests of the exchange went out in pipeline mode.
  bool pipelined_ = false;
  int64_t exchanges_ = 0;
  Result<Rows> awaitResults(const Context& ctx);
  // A request of a pipelined exchange failed to go out: the connection is
  // closed, its error returned.
  Status brokenPipeline();
  uint64_t uses_ = 0;
  Clock::time_point last_used_{};
  Clock::time_point checked_at_{};
};

}  // namespace orvo::util::pg
