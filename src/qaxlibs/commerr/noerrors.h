// PanicToError: runs a function and turns an abort escaping from it (the way
// the must-succeed operations give up) into a returned error.
#pragma once

#include <functional>
#include <string>
#include <typeinfo>
#include <variant>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::noerrors {

// The abort thrown by must-succeed operations. Its payload is an error, a
// text, or any other value (kept as its type name and its printed value).
struct Panic {
  struct Other {
    std::string type;
    std::string value;
  };
  std::variant<Error, std::string, Other> payload;

  explicit Panic(Error e) : payload(std::move(e)) {}
  explicit Panic(std::string s) : payload(std::move(s)) {}
  explicit Panic(Other o) : payload(std::move(o)) {}

  template <typename T>
  static Panic Of(const T& v) {
    return Panic(Other{TypeName(typeid(T)), fmt::format("{}", v)});
  }
  static std::string TypeName(const std::type_info& ti);
};

// Throws Panic with the error as payload.
[[noreturn]] void Abort(Error err);
// Throws Panic with the result's error traced at the caller unless it holds a value.
template <typename T>
T Must(Result<T> r, const std::source_location& loc = std::source_location::current()) {
  if (!r) Abort(commerr::Trace(std::move(r.error()), loc));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs f; returns no error when it returns normally, else the abort's payload
// as an error ("error type: %T; error value: %v" for other payloads).
Error PanicToError(const std::function<void()>& f);

}  // namespace orvo::noerrors
