// Traced errors: every failure travels as an Error; each function that passes
// one on adds a trace entry naming itself and its source location.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvo {

namespace commerr {
struct ErrorRec;
}

// Error is a shared handle to an error record. Two Errors are "the same error"
// when they share one record (identity), as for shared error values.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<commerr::ErrorRec> rec) : rec_(std::move(rec)) {}

  // The full text (for a traced error: original text, then the trace).
  std::string Text() const;
  const std::shared_ptr<commerr::ErrorRec>& Rec() const { return rec_; }
  bool Empty() const { return !rec_; }
  explicit operator bool() const { return bool(rec_); }
  // Identity comparison (same record).
  bool Same(const Error& o) const { return rec_ == o.rec_; }

 private:
  std::shared_ptr<commerr::ErrorRec> rec_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

namespace commerr {

struct ErrorRec {
  virtual ~ErrorRec() = default;
  virtual std::string Text() const = 0;
  // The error this one wraps (as a wrapping format would carry), if any.
  virtual Error Unwrap() const { return {}; }
};

// A plain error with a text, optionally wrapping another error.
struct PlainError : ErrorRec {
  std::string text;
  Error wrapped;
  std::string Text() const override { return text; }
  Error Unwrap() const override { return wrapped; }
};

// The traced error record: the original error and one entry per Trace call.
struct TracedError : ErrorRec {
  Error original;
  std::vector<std::string> trace;
  std::string Text() const override;
  Error OrigErr() const { return original; }
  // Adds the entry for loc and returns this record.
  TracedError& Append(const std::source_location& loc);
  bool Is(const Error& target) const;
};

// New makes a plain error with the text.
Error New(std::string text);
// Wrap makes a plain error with the text that carries `inner` for Is.
Error Wrap(Error inner, std::string text);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Trace adds an entry for the caller; a plain error becomes a new traced error.
Error Trace(Error err, const std::source_location& loc = std::source_location::current());
// Is reports whether err (or, when traced, its original) is or wraps target.
bool Is(const Error& err, const Error& target);
// UnTrace gives the original of a traced error, else err itself.
Error UnTrace(const Error& err);
bool IsTracedError(const Error& err);
// TracedRec gives the traced record of err, or null.
TracedError* TracedRec(const Error& err);

// The trace entry text for a call site: "name[.../dir/file:line]".
std::string TraceEntry(const std::source_location& loc);
// Qualified function name out of a compiler's pretty function signature.
std::string QualifiedName(std::string_view pretty);

// Shortcut: std::unexpected with the error traced at the caller.
inline std::unexpected<Error> Fail(Error err,
                                   const std::source_location& loc = std::source_location::current()) {
  return std::unexpected(Trace(std::move(err), loc));
}
inline std::unexpected<Error> Fail(std::string text,
                                   const std::source_location& loc = std::source_location::current()) {
  return std::unexpected(Trace(New(std::move(text)), loc));
}

namespace detail {
template <typename T>
T Take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void Take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace commerr

}  // namespace orvo

// ORVO_TRY(expr): evaluates a Result; on error returns it traced with the
// caller's location, else yields the value (nothing for Status).
#define ORVO_TRY(expr)                                                          \
  ({                                                                            \
    auto&& orvo_try_r_ = (expr);                                                \
    if (!orvo_try_r_.has_value())                                               \
      return std::unexpected(::orvo::commerr::Trace(std::move(orvo_try_r_.error()))); \
    ::orvo::commerr::detail::Take(std::move(orvo_try_r_));                      \
  })
