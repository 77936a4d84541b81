// HTTPError: its text, its constructor and its lookup in an error's unwrapping chain.
#include "davcore/internal/http.h"

#include "davcore/internal/elements.h"

namespace orvo::davcore::internal {

// Builds errors that carry an HTTP status and finds them again: NewHTTPError wraps a reason, which
// may be empty, and FindHTTPError unwraps level by level until it meets such an error, a traced
// one or the end.
std::string HTTPError::Text() const {
  std::string out = fmt::format("{} {}", Code, StatusText(Code));
  if (Err) out += ": " + Err.Text();
  return out;
}

orvo::Error NewHTTPError(int code, orvo::Error err) {
  auto e = std::make_shared<HTTPError>();
  e->Code = code;
  e->Err = std::move(err);
  return orvo::Error(e);
}

const HTTPError* FindHTTPError(const orvo::Error& err) {
  orvo::Error cur = err;
  // The bound ends the walk even if a chain should loop.
  for (int guard = 0; cur && guard < 10000; ++guard) {
    if (commerr::IsTracedError(cur)) return nullptr;
    if (auto* h = dynamic_cast<const HTTPError*>(cur.Rec().get())) return h;
    cur = cur.Rec()->Unwrap();
  }
  return nullptr;
}

}  // namespace orvo::davcore::internal
