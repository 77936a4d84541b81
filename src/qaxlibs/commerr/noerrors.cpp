/*
 * Carries must-succeed failures as Panic exceptions and turns them back into Error values at a
 * boundary. PanicToError also converts std::exception types; exceptions outside both families pass
 * through it.
 */
#include "qaxlibs/commerr/noerrors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace orvo::noerrors {

std::string Panic::TypeName(const std::type_info& ti) {
  int status = 0;
  // __cxa_demangle returns malloc memory, hence std::free as deleter; on failure the raw name is
  // used.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(ti.name());
}

void Abort(Error err) { throw Panic(std::move(err)); }

Error PanicToError(const std::function<void()>& f) {
  try {
    f();
    return {};
  } catch (const Panic& p) {
    if (auto* e = std::get_if<Error>(&p.payload)) return *e;
    if (auto* s = std::get_if<std::string>(&p.payload)) return commerr::New(*s);
    const auto& o = std::get<Panic::Other>(p.payload);
    return commerr::Errorf("error type: {}; error value: {}", o.type, o.value);
  } catch (const std::exception& e) {
    // e is a reference to a polymorphic type, so typeid gives the thrown type.
    return commerr::Errorf("error type: {}; error value: {}", Panic::TypeName(typeid(e)), e.what());
  }
}

}  // namespace orvo::noerrors
