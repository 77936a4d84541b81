/*
 * Runs SQL over libpq's non-blocking interface, so that a wait for the server can be cut short by
 * a context or a deadline. Send writes one exchange, and Await must read it to its end before the
 * next statement goes out; Query does both. Statements are prepared on first use and kept per
 * connection in prepared_, and a new one goes out with its execution in a pipeline, whose parts
 * are described by pipelined_, pipelinedKey_ and planSet_ from Send until Await clears them.
 * Results come back as Rows, whose readers decode the text or the binary form of a column.
 * Failures become PgError records, which the Is... functions find again under wrapped errors.
 */
#include "util/pg/pg.h"

#include <array>

#include <poll.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

#include <libpq-fe.h>

namespace orvo::util::pg {

namespace {

// libpq ends its messages with a newline, which would break up the error texts built from them. A
// null pointer gives an empty string.
std::string Trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Copies the field, because the result that owns the text is cleared soon after; a field the
// result lacks gives an empty string.
std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

enum class Wait { kReady, kCtxDone, kTimeout, kFailed };

// Waits until fd is readable (or writable), the context ends or `limit`
// passes. The context is looked at every few milliseconds.
Wait WaitFd(int fd, bool write, const Context& ctx, Conn::Clock::time_point limit) {
  using namespace std::chrono;
  // libpq reports -1 for a connection without a socket, which poll would silently ignore until the
  // time ran out.
  if (fd < 0) return Wait::kFailed;
  for (;;) {
    if (ctx.Done()) return Wait::kCtxDone;
    auto now = Conn::Clock::now();
    if (now >= limit) return Wait::kTimeout;
    // The context offers nothing to poll on here, so the wait is cut into slices: its end is
    // noticed about 20 ms late at worst.
    auto slice = std::min<Conn::Clock::duration>(limit - now, milliseconds(20));
    int ms = int(duration_cast<milliseconds>(slice).count());
    // With less than a millisecond left the cast gives 0, and poll(0) would spin until the limit;
    // one millisecond sleeps instead.
    if (ms <= 0) ms = 1;
    pollfd p{fd, short(write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, ms);
    // An error or hang-up on the socket also counts as ready: the caller's next libpq call meets
    // it and has the message for it.
    if (n > 0) return Wait::kReady;
    // A signal only interrupts the slice; the loop then checks the context and the limit again.
    if (n < 0 && errno != EINTR) return Wait::kFailed;
  }
}

void IgnoreNotice(void*, const char*) {}

// Setting bit 0x20 folds ASCII capitals to lower case: 'N' (0x4E) becomes 'n' (0x6E). Only the two
// cases of a letter fold to it, so no other four bytes match.
bool IsCiNull(std::string_view s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != "null"[i]) return false;
  return true;
}

}  // namespace

// ---- parameters and errors ----

std::vector<std::pair<std::string, std::string>> ConnParams::Keywords() const {
  // Fields left empty or zero are not passed on, so libpq's own defaults (its environment
  // variables, for instance) apply to them.
  std::vector<std::pair<std::string, std::string>> kw;
  if (!host.empty()) kw.emplace_back("host", host);
  if (port) kw.emplace_back("port", std::to_string(port));
  if (!dbname.empty()) kw.emplace_back("dbname", dbname);
  if (!user.empty()) kw.emplace_back("user", user);
  if (!password.empty()) kw.emplace_back("password", password);
  if (!sslmode.empty()) kw.emplace_back("sslmode", sslmode);
  if (connect_timeout > 0) kw.emplace_back("connect_timeout", std::to_string(connect_timeout));
  if (!application_name.empty()) kw.emplace_back("application_name", application_name);
  // These come last because libpq takes the last value of a repeated keyword: an entry here
  // overrides a field above.
  for (auto& [k, v] : extra) kw.emplace_back(k, v);
  return kw;
}

// Goes into error texts, so the password is left out; keep it that way when adding fields.
std::string ConnParams::Describe() const {
  return fmt::format("host={} port={} dbname={} user={}", host, port, dbname, user);
}

bool IsSettableSslMode(std::string_view mode) {
  return mode == "prefer" || mode == "require" || mode == "verify-ca" || mode == "verify-full";
}

// A null, unknown or unlisted value falls back to "prefer"; "disable", for example, is not in the
// list and gives "prefer" as well.
std::string DefaultSslMode(const char* env) {
  if (env && IsSettableSslMode(env)) return env;
  return "prefer";
}

// Gives, for example, "ERROR: division by zero (SQLSTATE 22012)"; severity and code are left out
// when empty, as they are for errors made on this side.
std::string PgError::Text() const {
  std::string out = severity.empty() ? message : severity + ": " + message;
  if (!sqlstate.empty()) out += " (SQLSTATE " + sqlstate + ")";
  return out;
}

// Puts ErrUnavailable into the chain of an outage error, so that code walking the chain can
// recognise an outage without knowing PgError.
Error PgError::Unwrap() const { return unavailable ? ErrUnavailable() : Error(); }

Error MakeError(ErrKind kind, std::string message, std::string sqlstate, std::string severity, std::string detail) {
  auto e = std::make_shared<PgError>();
  e->kind = kind;
  e->message = std::move(message);
  // From here on the code has to be read from e->sqlstate, since the parameter has been moved
  // from.
  e->sqlstate = std::move(sqlstate);
  // Connection exceptions (class 08) and a server shutting down or starting
  // up (57P01..57P03) end with the outage, as a refused or lost connection does.
  e->unavailable = kind == ErrKind::kConnect || kind == ErrKind::kConnLost || e->sqlstate.starts_with("08") ||
                   e->sqlstate.starts_with("57P");
  e->severity = std::move(severity);
  e->detail = std::move(detail);
  return Error(e);
}

// Walks from the outermost error inwards, through trace records by their original and through
// others by Unwrap, and returns the first PgError met. The pointer owns nothing: use it only while
// err is alive.
const PgError* AsPgError(const Error& err) {
  Error cur = err;
  // The bound ends the walk even if a chain of errors leads back to itself.
  for (int guard = 0; cur && guard < 1000; ++guard) {
    if (auto* p = dynamic_cast<const PgError*>(cur.Rec().get())) return p;
    if (auto* t = commerr::TracedRec(cur)) {
      cur = t->original;
      continue;
    }
    cur = cur.Rec()->Unwrap();
  }
  return nullptr;
}

std::string SqlState(const Error& err) {
  auto* p = AsPgError(err);
  return p ? p->sqlstate : "";
}

// Tells a caller that the same statement may succeed when tried again; the migration driver's lock
// loops depend on it. An error with no PgError in its chain has an empty code and gives false.
bool IsSerializationFailure(const Error& err) {
  const std::string code = SqlState(err);
  return code == "40001" || code == "CR000";
}

// Recognised by wording: Conn::Open puts "timeout expired" into its message, and the two must
// change together.
bool IsConnectTimeout(const Error& err) {
  auto* p = AsPgError(err);
  return p && p->kind == ErrKind::kConnect && p->message.find("timeout expired") != std::string::npos;
}

bool IsContextEnd(const Error& err) {
  return commerr::Is(err, ErrCanceled()) || commerr::Is(err, ErrDeadlineExceeded());
}

// Goes by kind, not by the unavailable flag: a 57P01 sent over a connection that still stands is
// unavailable, yet not a connection error.
bool IsConnectionError(const Error& err) {
  auto* p = AsPgError(err);
  return p && (p->kind == ErrKind::kConnect || p->kind == ErrKind::kConnLost);
}

const Error& ErrPoolClosed() {
  static const Error e = [] {
    // Filled in by hand because MakeError sets unavailable only for connection kinds and certain
    // codes, and would leave it false for kClient.
    auto rec = std::make_shared<PgError>();
    rec->kind = ErrKind::kClient;
    rec->message = "pg: pool closed";
    rec->unavailable = true;
    return Error(rec);
  }();
  return e;
}

const Error& ErrNoRows() {
  static const Error e = MakeError(ErrKind::kClient, "pg: no rows in result set");
  return e;
}

// ---- value texts ----

std::string FormatFloat(double v) {
  // PostgreSQL spells these values in its own way. Other numbers get the shortest text that reads
  // back as the same double.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

Result<double> ParseFloat(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed: "1.5x" stops at the x and is refused, as are an empty text
  // and a number out of range.
  if (ec != std::errc() || p != s.data() + s.size())
    return commerr::Fail(MakeError(ErrKind::kClient, fmt::format("pg: cannot read \"{}\" as a float", s)));
  return v;
}

// Strict: an empty text, a leading plus or blank, trailing characters such as in "12a", and values
// outside int64 are errors, never a partial number.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return commerr::Fail(MakeError(ErrKind::kClient, fmt::format("pg: cannot read \"{}\" as an integer", s)));
  return v;
}

Result<std::string> DecodeHex(std::string_view hex) {
  // Digit values by byte; 0x10 marks a byte that is no hex digit.
  static constexpr auto kNibble = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 0x10;
    for (int c = '0'; c <= '9'; ++c) t[c] = uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = uint8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = uint8_t(c - 'A' + 10);
    return t;
  }();
  if (hex.size() % 2) return commerr::Fail(MakeError(ErrKind::kClient, "pg: odd number of hex digits"));
  std::string out(hex.size() / 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(hex.data());
  // Collects the marker bit of every digit so that the loop needs no branch. Real digits are at
  // most 0x0F, so bit 0x10 can only come from a bad byte, and out is then dropped. For "4a", hi is
  // 4 and lo is 10, which gives 0x4A.
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kNibble[in[2 * i]], lo = kNibble[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = char(hi << 4 | lo);
  }
  if (bad & 0x10) return commerr::Fail(MakeError(ErrKind::kClient, "pg: not a hex digit"));
  return out;
}

// Reads the form written under bytea_output = hex; the older escape form is an error here. A bare
// "\x" is an empty value.
Result<std::string> DecodeBytea(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x')
    return commerr::Fail(MakeError(ErrKind::kClient, "pg: bytea value not in hex form"));
  return ORVO_TRY(DecodeHex(text.substr(2)));
}

// Copies the runs between backslashes and decodes a doubled backslash or three octal digits: \101
// is 1*64 + 0*8 + 1 = 65, the letter A. text must not point into out, which is cleared first. On
// an error out holds the part decoded so far.
Status DecodeByteaEscape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t bs = text.find('\\', pos);
    out.append(text.substr(pos, bs == std::string_view::npos ? std::string_view::npos : bs - pos));
    if (bs == std::string_view::npos) return Ok();
    if (bs + 1 < text.size() && text[bs + 1] == '\\') {
      out += '\\';
      pos = bs + 2;
      continue;
    }
    auto octal = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '7'; };
    // The first digit stops at 3 because \377 is already 255, the largest byte. The checks run
    // left to right, so text[bs + 1] is compared only once it is known to exist.
    if (!octal(bs + 1) || !octal(bs + 2) || !octal(bs + 3) || text[bs + 1] > '3')
      return commerr::Fail(MakeError(ErrKind::kClient, "pg: bad escape in a bytea value"));
    out += char((text[bs + 1] - '0') << 6 | (text[bs + 2] - '0') << 3 | (text[bs + 3] - '0'));
    pos = bs + 4;
  }
}

// Quotes every element, so that empty strings, commas, braces and the word NULL need no cases of
// their own; inside quotes only the quote and the backslash are escaped. The elements a"b and an
// empty one give {"a\"b",""}.
std::string FormatTextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Reads a one-dimensional array literal. After each element, i stands either on the closing brace
// at end or on a comma. Elements come back unescaped, and a NULL one as nullopt, so that each
// caller decides what NULL means.
Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return commerr::Fail(MakeError(ErrKind::kClient, fmt::format("pg: bad array literal ({})", why)));
  };
  // A lower bound other than 1 is written as "[0:2]={...}".
  if (!s.empty() && s[0] == '[') {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return bad("dimensions");
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad("braces");
  std::vector<std::optional<std::string>> out;
  size_t i = 1, end = s.size() - 1;
  if (i == end) return out;
  for (;;) {
    if (i >= end) return bad("truncated");
    if (s[i] == '{') return bad("nested arrays");
    std::string el;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && s[i] != '"') {
        // Steps over the backslash so that the next character is taken literally; an escaped quote
        // therefore does not end the element.
        if (s[i] == '\\' && i + 1 < end) ++i;
        el += s[i++];
      }
      if (i >= end) return bad("unterminated quote");
      ++i;
    } else {
      while (i < end && s[i] != ',') {
        if (s[i] == '\\' && i + 1 < end) ++i;
        el += s[i++];
      }
    }
    // Only the bare word is NULL: {NULL} gives nullopt, {"NULL"} the four-letter string.
    if (!quoted && IsCiNull(el)) out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(el));
    if (i == end) break;
    if (s[i] != ',') return bad("separator");
    // After a trailing comma, as in "{1,}", this moves i to end, and the check at the top of the
    // loop reports it as truncated.
    ++i;
  }
  return out;
}

// Values travel as text beside their type number, so the server need not guess the type from the
// statement.
Param::Param(int64_t v) : value(std::to_string(v)), type(kInt8) {}
Param::Param(double v) : value(FormatFloat(v)), type(kFloat8) {}
Param::Param(const std::vector<std::string>& v) : value(FormatTextArray(v)), type(kTextArray) {}
// Integers consist of digits and a sign, so unlike text elements they need no quotes in the
// literal.
Param::Param(const std::vector<int64_t>& v) : type(kInt8Array) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  value = out + "}";
}
Param::Param(const std::vector<double>& v) : type(kFloat8Array) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += FormatFloat(v[i]);
  }
  value = out + "}";
}

// ---- rows ----

Rows::Rows(pg_result* r) : res_(r) {}
// The source is left with a null result, which the accessors treat as zero rows, so a result is
// cleared once only.
Rows::Rows(Rows&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = o.res_;
    o.res_ = nullptr;
  }
  return *this;
}
Rows::~Rows() {
  if (res_) PQclear(res_);
}

int Rows::Count() const { return res_ ? PQntuples(res_) : 0; }
int Rows::Fields() const { return res_ ? PQnfields(res_) : 0; }
// Compares the exact bytes of the name, without the case folding of libpq's PQfnumber. With
// duplicate names the first column wins; -1 means there is none.
int Rows::Column(std::string_view name) const {
  for (int i = 0; i < Fields(); ++i)
    if (name == PQfname(res_, i)) return i;
  return -1;
}
// libpq gives the count as text, and an empty text for commands without one, such as "create
// table", which reads as 0. The migration driver relies on the 0 of an insert that met a conflict
// to know that the lock is taken.
int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* t = PQcmdTuples(res_);
  if (!t || !*t) return 0;
  auto v = ParseInt(t);
  return v ? *v : 0;
}
// Without a result everything is NULL, so the typed readers return an error before they touch
// res_.
bool Rows::Null(int row, int col) const { return !res_ || PQgetisnull(res_, row, col); }
// The view points into the result: it ends with this Rows, so copy the text to keep it longer. A
// NULL value reads as an empty text; use Null to tell the two apart.
std::string_view Rows::Text(int row, int col) const {
  if (!res_) return {};
  return std::string_view(PQgetvalue(res_, row, col), size_t(PQgetlength(res_, row, col)));
}

namespace {
Error NullInto(std::string_view type) {
  return MakeError(ErrKind::kClient, fmt::format("pg: cannot read NULL into {}", type));
}

// Type numbers of the binary forms read here.
constexpr unsigned kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kChar = 18, kName = 19, kBpchar = 1042,
                   kVarchar = 1043;

Error NoBinaryReader(unsigned type, std::string_view into) {
  return MakeError(ErrKind::kClient, fmt::format("pg: cannot read the binary form of type {} as {}", type, into));
}

// A big-endian number of sizeof(T) bytes at p.
template <typename T>
T BigEndian(const char* p) {
  // Copied out because p need not be aligned, then swapped unconditionally, which presumes a
  // little-endian host. Going through the unsigned type keeps the bits: FF FE read as int16_t is
  // 0xFFFE, that is -2.
  std::make_unsigned_t<T> v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
  else if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
  else if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  return T(v);
}

// An integer of type `type` in its binary form.
Result<int64_t> BinaryInt(unsigned type, std::string_view b) {
  // Type and length must both fit. An oid is widened as unsigned, so that 4294967295 does not turn
  // into -1, while the other types keep their sign.
  if (type == Param::kInt8 && b.size() == 8) return BigEndian<int64_t>(b.data());
  if (type == kInt4 && b.size() == 4) return int64_t(BigEndian<int32_t>(b.data()));
  if (type == kOid && b.size() == 4) return int64_t(BigEndian<uint32_t>(b.data()));
  if (type == kInt2 && b.size() == 2) return int64_t(BigEndian<int16_t>(b.data()));
  return commerr::Fail(NoBinaryReader(type, "an integer"));
}

Result<double> BinaryFloat(unsigned type, std::string_view b) {
  if (type == Param::kFloat8 && b.size() == 8) return std::bit_cast<double>(BigEndian<uint64_t>(b.data()));
  if (type == kFloat4 && b.size() == 4) return double(std::bit_cast<float>(BigEndian<uint32_t>(b.data())));
  return commerr::Fail(NoBinaryReader(type, "a float"));
}

// The types whose binary form is simply the bytes of the text, so that an element can be taken
// over as it is.
bool IsTextType(unsigned type) {
  return type == Param::kText || type == kVarchar || type == kBpchar || type == kName || type == kChar;
}

// The elements of a one-dimensional array in its binary form: the number
// of dimensions, a has-NULLs word, the element type, a length and lower
// bound per dimension, then each element as its length (-1: NULL) and
// bytes. fn(type, bytes) gets every element; a NULL one is an error.
template <typename Fn>
Status EachBinaryElement(std::string_view b, std::string_view into, Fn&& fn) {
  auto bad = [&](std::string_view why) {
    return commerr::Fail(MakeError(ErrKind::kClient, fmt::format("pg: bad binary array ({})", why)));
  };
  if (b.size() < 12) return bad("header");
  const int32_t dims = BigEndian<int32_t>(b.data());
  const auto type = BigEndian<uint32_t>(b.data() + 8);
  // An empty array ends after these 12 bytes, with neither length nor lower bound; it has to be
  // let through before the 20-byte check.
  if (dims == 0) return Ok();
  if (dims != 1) return bad("dimensions");
  if (b.size() < 20) return bad("header");
  const int32_t count = BigEndian<int32_t>(b.data() + 12);
  // The first element follows 12 header bytes and 8 for the single dimension. From here at never
  // exceeds b.size(), which keeps the unsigned subtractions below from wrapping. Two int4 elements
  // take 20 + 2 * (4 + 4) = 36 bytes.
  size_t at = 20;
  for (int32_t i = 0; i < count; ++i) {
    if (b.size() - at < 4) return bad("truncated");
    const int32_t len = BigEndian<int32_t>(b.data() + at);
    at += 4;
    if (len < 0) return commerr::Fail(NullInto(into));
    if (b.size() - at < size_t(len)) return bad("truncated");
    ORVO_TRY(fn(type, b.substr(at, size_t(len))));
    at += size_t(len);
  }
  // The element count and the data must agree exactly; bytes left over mean that the value was
  // misread.
  if (at != b.size()) return bad("trailing bytes");
  return Ok();
}
}  // namespace

bool Rows::Binary(int col) const { return res_ && PQfformat(res_, col) == 1; }

Result<std::string> Rows::Bytes(int row, int col) const {
  if (Null(row, col)) return commerr::Fail(NullInto("bytes"));
  // The binary form of a value is its raw bytes, while the text form needs the hex decoding.
  if (Binary(col)) return std::string(Text(row, col));
  return ORVO_TRY(DecodeBytea(Text(row, col)));
}

Result<int64_t> Rows::Int(int row, int col) const {
  if (Null(row, col)) return commerr::Fail(NullInto("int64"));
  if (Binary(col)) return ORVO_TRY(BinaryInt(PQftype(res_, col), Text(row, col)));
  return ORVO_TRY(ParseInt(Text(row, col)));
}
Result<double> Rows::Float(int row, int col) const {
  if (Null(row, col)) return commerr::Fail(NullInto("float64"));
  if (Binary(col)) return ORVO_TRY(BinaryFloat(PQftype(res_, col), Text(row, col)));
  return ORVO_TRY(ParseFloat(Text(row, col)));
}
Result<bool> Rows::Bool(int row, int col) const {
  if (Null(row, col)) return commerr::Fail(NullInto("bool"));
  auto t = Text(row, col);
  if (Binary(col)) {
    if (PQftype(res_, col) != Param::kBool || t.size() != 1) return commerr::Fail(NoBinaryReader(PQftype(res_, col), "a bool"));
    return t[0] != 0;
  }
  if (t == "t") return true;
  if (t == "f") return false;
  return commerr::Fail(MakeError(ErrKind::kClient, fmt::format("pg: cannot read \"{}\" as a bool", t)));
}
Result<std::vector<std::string>> Rows::TextArray(int row, int col) const {
  std::vector<std::string> out;
  // A NULL array reads as an empty one, but a NULL element is an error, since the returned vector
  // has no place for it. The other array readers do the same.
  if (Null(row, col)) return out;
  if (Binary(col)) {
    ORVO_TRY(EachBinaryElement(Text(row, col), "text element", [&](unsigned type, std::string_view el) -> Status {
      if (!IsTextType(type)) return commerr::Fail(NoBinaryReader(type, "text"));
      out.emplace_back(el);
      return Ok();
    }));
    return out;
  }
  auto els = ORVO_TRY(ParseArray(Text(row, col)));
  for (auto& e : els) {
    if (!e) return commerr::Fail(NullInto("text element"));
    out.push_back(std::move(*e));
  }
  return out;
}
Result<std::vector<int64_t>> Rows::IntArray(int row, int col) const {
  std::vector<int64_t> out;
  if (Null(row, col)) return out;
  const std::string_view text = Text(row, col);
  if (Binary(col)) {
    ORVO_TRY(EachBinaryElement(text, "int64 element", [&](unsigned type, std::string_view el) -> Status {
      out.push_back(ORVO_TRY(BinaryInt(type, el)));
      return Ok();
    }));
    return out;
  }
  // The usual form, "{1,-2,3}", read in place; anything else (quotes,
  // NULL, dimensions, blanks) by the general parser.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    const char* p = text.data() + 1;
    const char* end = text.data() + text.size() - 1;
    bool plain = true;
    // For "{1,-2,3}" each turn reads a number and steps over the comma behind it, until next meets
    // the closing brace. "{}" never enters the loop and returns empty.
    while (p < end) {
      int64_t v = 0;
      auto [next, ec] = std::from_chars(p, end, v);
      if (ec != std::errc() || (next != end && *next != ',')) {
        plain = false;
        break;
      }
      out.push_back(v);
      p = next == end ? end : next + 1;
      if (p == end && next != end) plain = false;  // a trailing comma
    }
    if (plain) return out;
    // Drops the numbers already read, as the general parser starts again from the beginning.
    out.clear();
  }
  auto els = ORVO_TRY(ParseArray(text));
  for (auto& e : els) {
    if (!e) return commerr::Fail(NullInto("int64 element"));
    out.push_back(ORVO_TRY(ParseInt(*e)));
  }
  return out;
}
Result<std::vector<double>> Rows::FloatArray(int row, int col) const {
  std::vector<double> out;
  if (Null(row, col)) return out;
  if (Binary(col)) {
    ORVO_TRY(EachBinaryElement(Text(row, col), "float64 element", [&](unsigned type, std::string_view el) -> Status {
      out.push_back(ORVO_TRY(BinaryFloat(type, el)));
      return Ok();
    }));
    return out;
  }
  auto els = ORVO_TRY(ParseArray(Text(row, col)));
  for (auto& e : els) {
    if (!e) return commerr::Fail(NullInto("float64 element"));
    out.push_back(ORVO_TRY(ParseFloat(*e)));
  }
  return out;
}

// ---- connection ----

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

// Has to be called before PQfinish, since the message belongs to the connection.
Error Conn::ConnError(ErrKind kind) {
  return MakeError(kind, Trimmed(PQerrorMessage(conn_)));
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const ConnParams& p) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  // kw must stay alive and unchanged until the connect has started: keys and vals only point into
  // its strings.
  auto kw = p.Keywords();
  std::vector<const char*> keys, vals;
  for (auto& [k, v] : kw) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);

  // Owned from the start, so that each early return below also closes the half-open connection.
  std::unique_ptr<Conn> c(new Conn());
  c->conn_ = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!c->conn_) return commerr::Fail(MakeError(ErrKind::kConnect, "pg: out of memory"));
  if (PQstatus(c->conn_) == CONNECTION_BAD) return commerr::Fail(c->ConnError(ErrKind::kConnect));

  // libpq ignores connect_timeout in its non-blocking connect, so it is enforced here, as one
  // limit for the whole handshake. Without a timeout only the context ends the wait.
  auto limit = Clock::time_point::max();
  if (p.connect_timeout > 0) limit = Clock::now() + std::chrono::seconds(p.connect_timeout);
  // libpq's rule for the first round: wait as if PQconnectPoll had just asked to write. The socket
  // is fetched anew in each round because it may change, for instance when the next address is
  // tried.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return commerr::Fail(c->ConnError(ErrKind::kConnect));
    switch (WaitFd(PQsocket(c->conn_), st == PGRES_POLLING_WRITING, ctx, limit)) {
      case Wait::kReady:
        break;
      case Wait::kCtxDone:
        return commerr::Fail(ctx.Err());
      case Wait::kTimeout:
        return commerr::Fail(MakeError(ErrKind::kConnect,
                                       fmt::format("pg: connecting to {}: timeout expired", p.Describe())));
      case Wait::kFailed:
        return commerr::Fail(c->ConnError(ErrKind::kConnect));
    }
    st = PQconnectPoll(c->conn_);
  }
  // Without a processor of its own, libpq would print the server's notices to stderr.
  PQsetNoticeProcessor(c->conn_, IgnoreNotice, nullptr);
  // CockroachDB tells its version in a parameter of its own.
  c->planModes_ = PQserverVersion(c->conn_) >= 120000 && !PQparameterStatus(c->conn_, "crdb_version");
  c->last_used_ = Clock::now();
  return c;
}

// Takes the first message that is not empty: the server's primary one, the whole result's, then
// the connection's. The severity is read in its untranslated form first, so that texts do not vary
// with the server's language. r stays the caller's to clear.
Error Conn::ResultError(pg_result* r) {
  std::string state = Field(r, PG_DIAG_SQLSTATE);
  std::string msg = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  if (msg.empty()) msg = Trimmed(PQresultErrorMessage(r));
  if (msg.empty()) msg = Trimmed(PQerrorMessage(conn_));
  std::string sev = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev.empty()) sev = Field(r, PG_DIAG_SEVERITY);
  // A broken connection outranks whatever the result says; an error without an SQLSTATE was made
  // by libpq itself, not by the server.
  ErrKind kind = PQstatus(conn_) == CONNECTION_BAD ? ErrKind::kConnLost
                 : state.empty()                     ? ErrKind::kClient
                                                     : ErrKind::kServer;
  return MakeError(kind, std::move(msg), std::move(state), std::move(sev), Field(r, PG_DIAG_MESSAGE_DETAIL));
}

// Reads the exchange to its end, then resets what Send noted about it. The notes are cleared only
// afterwards, because awaitResults needs them to tell the parts apart.
Result<Rows> Conn::Await(const Context& ctx) {
  ++exchanges_;
  auto rows = awaitResults(ctx);
  if (planSet_) {
    planSet_ = false;
    // The mode was set in the same implicit transaction as the statement, so a failure undoes it
    // too. kUnknown equals neither wanted mode, which makes a later Send set it again.
    if (!rows) planMode_ = PlanMode::kUnknown;
  }
  pipelinedKey_.clear();
  if (pipelined_) {
    pipelined_ = false;
    // Nothing of the exchange is left unread unless the connection broke.
    if (conn_ && !PQexitPipelineMode(conn_)) {
      PQfinish(conn_);
      conn_ = nullptr;
      // Only a success is turned into this error; an earlier failure is kept, as it tells more.
      if (rows) return commerr::Fail(MakeError(ErrKind::kConnLost, "pg: the connection left results unread"));
    }
  }
  return rows;
}

// Returns the last result of the exchange, or its first error. It reads on after an error, since
// the connection can take a new statement only once everything is read.
Result<Rows> Conn::awaitResults(const Context& ctx) {
  PGresult* last = nullptr;
  Error err;
  bool cancelled = false;
  Error ctx_err;
  auto cancel_limit = Clock::time_point::max();
  // Requests sent in one exchange (Send): the plan mode's set where it went
  // out, the Parse of a statement new to the connection, then the
  // execution; each result ended by a null result, then the sync.
  const bool pipelined = pipelined_;
  // With a mode set and a new statement the parts are 0 set, 1 Parse, 2 execution; with a new
  // statement alone, 0 Parse and 1 execution. A part that was not sent gets -1 and matches
  // nothing.
  const int setPart = planSet_ ? 0 : -1;
  const int parsePart = pipelinedKey_.empty() ? -1 : setPart + 1;
  int part = 0;
  for (;;) {
    while (PQisBusy(conn_)) {
      // Once cancelled, the context is done for good and would end each wait at once, so only
      // cancel_limit counts from then on.
      Wait w = WaitFd(PQsocket(conn_), false, cancelled ? Context::Background() : ctx, cancel_limit);
      if (w == Wait::kCtxDone) {
        // Ask the server to stop, then read what it answers.
        cancelled = true;
        ctx_err = ctx.Err();
        char buf[256];
        if (PGcancel* pc = PQgetCancel(conn_)) {
          PQcancel(pc, buf, sizeof buf);
          PQfreeCancel(pc);
        }
        cancel_limit = Clock::now() + std::chrono::seconds(5);
        continue;
      }
      if (w == Wait::kTimeout || w == Wait::kFailed) {
        // The server does not answer the cancel: this connection is done for.
        if (last) PQclear(last);
        PQfinish(conn_);
        conn_ = nullptr;
        if (cancelled) return commerr::Fail(ctx_err);
        return commerr::Fail(MakeError(ErrKind::kConnLost, "pg: waiting for the server failed"));
      }
      if (!PQconsumeInput(conn_)) {
        if (last) PQclear(last);
        if (cancelled) return commerr::Fail(ctx_err);
        return commerr::Fail(ConnError(ErrKind::kConnLost));
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      // Outside a pipeline a null result ends the exchange. Inside one it only ends the current
      // part, and the sync result ends the whole.
      if (!pipelined) break;
      ++part;
      continue;
    }
    auto st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    if (pipelined && part == setPart) {
      // The server refused the plan mode: it is not set again.
      if (st != PGRES_COMMAND_OK) {
        if (!err) err = ResultError(r);
        planModes_ = false;
      }
      PQclear(r);
    } else if (pipelined && part == parsePart) {
      // The Parse: a statement the server refused is not kept as prepared.
      if (st != PGRES_COMMAND_OK) {
        if (!err) err = ResultError(r);
        // Also reached when the mode's set was refused: the server then skips the Parse, so the
        // statement does not exist there. err keeps the first failure, which is the real cause.
        prepared_.erase(pipelinedKey_);
      }
      PQclear(r);
    } else if (st == PGRES_PIPELINE_ABORTED) {
      // Skipped by the server because an earlier part failed; err already holds the reason.
      PQclear(r);
    } else if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!err) err = ResultError(r);
      PQclear(r);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // The connection now expects copy data and cannot go on with plain statements, so it is
      // closed instead of drained.
      PQclear(r);
      if (last) PQclear(last);
      PQfinish(conn_);
      conn_ = nullptr;
      return commerr::Fail(MakeError(ErrKind::kClient, "pg: COPY is not supported"));
    } else {
      // Of a script's several results only the last is kept: "create table ...; insert ..."
      // returns that of the insert.
      if (last) PQclear(last);
      last = r;
    }
  }
  last_used_ = Clock::now();
  // The context's error is returned even if the statement finished before the cancel arrived. The
  // caller must not take it as proof that nothing was done.
  if (cancelled) {
    if (last) PQclear(last);
    return commerr::Fail(ctx_err);
  }
  if (err) {
    if (last) PQclear(last);
    return commerr::Fail(err);
  }
  return Rows(last);
}

namespace {
// Shared by the whole process. Observe holds its own reference during the call, so the function
// stays alive even if another thread clears the slot meanwhile.
std::atomic<std::shared_ptr<const StatementObserver>> g_observer;

// Lets an observer ask for the format through ObservedFormat without a further argument; being per
// thread, it belongs to the statement this thread is just sending.
thread_local Format g_observedFormat = Format::kText;

void Observe(std::string_view sql, const Params& params, Format format = Format::kText) {
  if (auto obs = g_observer.load(std::memory_order_acquire)) {
    g_observedFormat = format;
    (*obs)(sql, params);
  }
}

// Parameters go to libpq as C strings without lengths, so a value would silently end at its first
// NUL.
Status CheckParams(const Params& params) {
  for (auto& p : params)
    if (p.value && p.value->find('\0') != std::string::npos)
      return commerr::Fail(MakeError(ErrKind::kClient, "pg: a text parameter holds a NUL byte"));
  return Ok();
}
}  // namespace

ObserveStatements::ObserveStatements(StatementObserver fn) {
  g_observer.store(std::make_shared<const StatementObserver>(std::move(fn)), std::memory_order_release);
}
// Clears the slot rather than restoring an earlier observer, so two of these must not overlap.
ObserveStatements::~ObserveStatements() { g_observer.store(nullptr, std::memory_order_release); }
Format ObservedFormat() { return g_observedFormat; }

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params, Format format, Plan plan) {
  ORVO_TRY(Send(ctx, sql, params, format, plan));
  return ORVO_TRY(Await(ctx));
}

// Writes the statement without reading any answer: a success must be followed by Await before the
// connection is used again. A context that is already done or a bad parameter is refused before
// anything is sent.
Status Conn::Send(const Context& ctx, std::string_view sql, const Params& params, Format format, Plan plan) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  if (!conn_) return commerr::Fail(MakeError(ErrKind::kConnLost, "pg: connection closed"));
  ORVO_TRY(CheckParams(params));
  Observe(sql, params, format);
  std::vector<unsigned> types;
  std::vector<const char*> values;
  // The key is the SQL, a NUL and the parameter type numbers, since the server fixes the types at
  // the Parse: one text with an int8 and with a text parameter makes two prepared statements.
  std::string key(sql);
  key += '\0';
  for (auto& p : params) {
    types.push_back(p.type);
    values.push_back(p.value ? p.value->c_str() : nullptr);
    key += std::to_string(p.type);
    key += ',';
  }
  auto it = prepared_.find(key);
  // Room for a new statement is made first: the drop of another is an
  // exchange of its own.
  const bool room = it != prepared_.end() || prepared_.size() < kMaxPrepared || ORVO_TRY(evictOne(ctx));
  // Outside a transaction block the mode set ahead of the statement is
  // the session's from then on (committed with the statement's implicit
  // transaction); inside one the statement runs in the session's mode.
  const PlanMode want = plan == Plan::kOnce ? PlanMode::kOnce : PlanMode::kDefault;
  // A statement without parameters has no generic or custom plan to choose between, so it leaves
  // the mode alone. When several statements in a row want the same mode, only the first carries
  // the set.
  if (planModes_ && planMode_ != want && !params.empty() && !InTransaction()) {
    if (!PQenterPipelineMode(conn_)) return commerr::Fail(ConnError(ErrKind::kConnLost));
    pipelined_ = true;
    const char* set = want == PlanMode::kOnce ? "set plan_cache_mode = force_generic_plan" : "reset plan_cache_mode";
    // Sent by this call even without parameters, because libpq does not allow PQsendQuery in
    // pipeline mode.
    if (!PQsendQueryParams(conn_, set, 0, nullptr, nullptr, nullptr, nullptr, 0)) return brokenPipeline();
    planSet_ = true;
    planMode_ = want;
  }
  if (it == prepared_.end()) {
    std::string text(sql);
    if (!room) {
      // Unnamed statement: parsed for this execution only.
      if (!PQsendQueryParams(conn_, text.c_str(), int(values.size()), types.data(), values.data(), nullptr,
                             nullptr, int(format)))
        return pipelined_ ? brokenPipeline() : commerr::Fail(ConnError(ErrKind::kConnLost));
      // A pipeline is open here only if a mode was set ahead. pipelinedKey_ stays empty, so Await
      // expects no Parse result, but it needs the sync to know where the exchange ends.
      return pipelined_ && !PQpipelineSync(conn_) ? brokenPipeline() : Ok();
    }
    // One counter for all connections and threads, so a name is never used twice within the
    // process.
    static std::atomic<uint64_t> next{0};
    std::string name = fmt::format("orvo_{}", ++next);
    // Prepared and executed in one exchange: the Parse, Bind and Execute go
    // out together, and Await reads the Parse's result before the rows.
    if (!pipelined_ && !PQenterPipelineMode(conn_)) return commerr::Fail(ConnError(ErrKind::kConnLost));
    pipelined_ = true;
    // Recorded before the server has agreed; the entry is taken back below if sending fails, and
    // in awaitResults if the Parse is refused.
    it = prepared_.emplace(std::move(key), Prepared{std::move(name), ++uses_}).first;
    // Taken from the map entry, as key itself has just been moved from.
    pipelinedKey_ = it->first;
    if (!PQsendPrepare(conn_, it->second.name.c_str(), text.c_str(), int(types.size()), types.data()) ||
        !PQsendQueryPrepared(conn_, it->second.name.c_str(), int(values.size()), values.data(), nullptr, nullptr,
                             int(format)) ||
        !PQpipelineSync(conn_)) {
      prepared_.erase(it);
      return brokenPipeline();
    }
    return Ok();
  }
  // A rising stamp instead of a clock: the entry with the smallest one was used least recently,
  // which is what evictOne looks for.
  it->second.used = ++uses_;
  if (!PQsendQueryPrepared(conn_, it->second.name.c_str(), int(values.size()), values.data(), nullptr, nullptr, int(format)))
    return pipelined_ ? brokenPipeline() : commerr::Fail(ConnError(ErrKind::kConnLost));
  return pipelined_ && !PQpipelineSync(conn_) ? brokenPipeline() : Ok();
}

// Gives up a connection whose pipeline was only partly sent, as it is unclear what the server will
// answer. The notes are reset here because no Await follows, and the message is fetched before
// PQfinish frees it.
Status Conn::brokenPipeline() {
  pipelinedKey_.clear();
  pipelined_ = false;
  planSet_ = false;
  Error e = ConnError(ErrKind::kConnLost);
  PQfinish(conn_);
  conn_ = nullptr;
  return commerr::Fail(e);
}

Result<bool> Conn::evictOne(const Context& ctx) {
  // A failed transaction refuses every statement but its end, DEALLOCATE too. False tells Send to
  // run the new statement unnamed instead.
  if (TxFailed() || prepared_.empty()) return false;
  auto victim = prepared_.begin();
  for (auto i = prepared_.begin(); i != prepared_.end(); ++i)
    if (i->second.used < victim->second.used) victim = i;
  // The name is our own ("orvo_N"), never outside input.
  std::string q = "DEALLOCATE " + victim->second.name;
  if (!PQsendQuery(conn_, q.c_str())) return commerr::Fail(ConnError(ErrKind::kConnLost));
  ORVO_TRY(Await(ctx));
  // Forgotten only after the server has confirmed; if the DEALLOCATE fails, both sides still know
  // the statement.
  prepared_.erase(victim);
  return true;
}

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = ORVO_TRY(Query(ctx, sql, params));
  return rows.Affected();
}

// Uses the simple protocol, which takes several statements in one text but no parameters. Without
// a begin of its own the script runs as one implicit transaction, and the first error ends it.
Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  if (!conn_) return commerr::Fail(MakeError(ErrKind::kConnLost, "pg: connection closed"));
  if (sql.find('\0') != std::string_view::npos)
    return commerr::Fail(MakeError(ErrKind::kClient, "pg: the script holds a NUL byte"));
  Observe(sql, {});
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return commerr::Fail(ConnError(ErrKind::kConnLost));
  ORVO_TRY(Await(ctx));
  return Ok();
}

Status Conn::Ping(const Context& ctx) {
  // An empty query makes a full round trip to the server without running a statement.
  ORVO_TRY(ExecScript(ctx, ""));
  return Ok();
}

// Checks an idle connection without a round trip, by reading what has already arrived. The turns
// are bounded, so a server that keeps sending notices cannot hold the caller here.
bool Conn::Alive() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
  // An idle connection only hears notices, notifications or its end; a
  // server that shuts down sends a message and then closes, which shows
  // only on the next read.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) return false;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_);
}

// Judges by libpq's local state alone: an end the server has sent but nobody has read yet does not
// show, unlike in Alive.
bool Conn::Usable() const { return conn_ && PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_); }

bool Conn::InTransaction() const {
  if (!conn_) return false;
  auto t = PQtransactionStatus(conn_);
  // A failed transaction counts as well, since it still needs its rollback; the migration driver
  // depends on that after a failed script. So does a command still in progress.
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
}

bool Conn::TxFailed() const { return conn_ && PQtransactionStatus(conn_) == PQTRANS_INERROR; }

}  // namespace orvo::util::pg
