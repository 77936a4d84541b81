// The console's login session: one encrypted, time-stamped cookie per browser and the live session ids.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "web/server.h"

namespace orvo::ctl_ng::session {

inline constexpr const char* kCookieName = "orvoCtlSession";
// The session value holding the logged-in user: "admin" or a mail address.
inline constexpr const char* kUserKey = "OrvoUserName";
inline constexpr std::chrono::seconds kLifetime{3600};

// A session as read from a request: empty when the cookie is missing,
// forged, expired, made by another process or logged out.
struct Session {
  std::map<std::string, std::string> Values;
  std::string Id;  // the live id of a logged-in session; empty otherwise
  // What the login's credentials were when it was made (kept on the server
  // with the live id, never in the cookie): a login whose user's stamp is
  // another one now has ended.
  std::string Stamp;
};

// Cookie store with keys drawn from the cryptographic random source when it
// is made. The cookie value is AES-128-GCM over the values, the session id
// and the time of saving; it reads as empty once older than kLifetime. A
// session id stays live until Revoke or kLifetime after it was issued, and a
// cookie whose id is not live reads as empty. Thread-safe.
class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Aborts (std::runtime_error) when the random source gives no keys.
  explicit Store(Clock now = [] { return std::chrono::system_clock::now(); });

  // The process's store: made at the first call, kept until the process ends.
  static Store& Default();

  Session Read(const web::Request& req) const;
  // Sets the cookie of s on res. A session with values gets a new live id
  // (the one it had is revoked) that keeps s.Stamp, an empty one keeps none.
  // The cookie is Secure when reqCtx's request came over TLS.
  Status Save(const Context& reqCtx, Session& s, web::Response& res);
  // Ends the session id on the server: its cookies read as empty from now on.
  void Revoke(const std::string& id);

  // The anti-forgery token of a logged-in session (hex); empty without an id.
  std::string CsrfToken(const Session& s) const;
  // Whether token is the session's anti-forgery token (constant time).
  bool CsrfOk(const Session& s, std::string_view token) const;

 private:
  // The stamp of a live id; none when the id is not live.
  std::optional<std::string> LiveStamp(const std::string& id, std::chrono::system_clock::time_point now) const;

  Clock now_;
  unsigned char encKey_[16];
  unsigned char macKey_[32];
  mutable std::mutex mu_;
  struct Live {
    std::chrono::system_clock::time_point end;
    std::string stamp;
  };
  std::map<std::string, Live> live_;  // by id
};

// Of the process's store: the logged-in user of req (empty when none) and
// its anti-forgery token (empty when not logged in).
std::string CurrentUser(const web::Request& req);
std::string CsrfTokenFor(const web::Request& req);

}  // namespace orvo::ctl_ng::session
