// Auth and DAVUserPathCheck: the login and path steps of the DAV listeners.
#include "web/middlewares/auth.h"

#include <openssl/evp.h>

#include <any>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "plugins/actions/userdb/users.h"
#include "qaxlibs/journal/journal.h"
#include "security/security.h"
#include "util/auth.h"
#include "web/server.h"

namespace orvo::web::middlewares {

namespace {

namespace http = boost::beast::http;

struct Credentials {
  std::string user;
  std::string password;
};

// Standard base64 with "=" fill; none for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  size_t fill = 0;
  while (fill < 2 && fill < in.size() && in[in.size() - 1 - fill] == '=') ++fill;
  for (size_t i = 0; i + fill < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - fill);
  return out;
}

// The Basic credentials of the request's first Authorization header.
std::optional<Credentials> BasicCredentials(const web::Request& req) {
  constexpr std::string_view kPrefix = "Basic ";
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  if (v.size() < kPrefix.size() || !boost::beast::iequals(v.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto dec = DecodeBase64(v.substr(kPrefix.size()));
  if (!dec) return std::nullopt;
  const size_t colon = dec->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{dec->substr(0, colon), dec->substr(colon + 1)};
}

void Answer(Response& w, http::status st) {
  w.result(st);
  w.body().clear();
}

void Challenge(Response& w) {
  Answer(w, http::status::unauthorized);
  w.set(http::field::www_authenticate, kAuthChallenge);
}

Result<util::AuthResult> Login(const Context& ctx, const Credentials& c) {
  return util::AuthHelper(
      ctx, c.user, c.password,
      [](const Context& x, const std::string& l, const std::string& p, bool m) {
        return plugins::actions::userdb::Auth(x, l, p, m);
      },
      [](const Context& x, const std::string& e) { return plugins::actions::userdb::UserByEmail(x, e); });
}

// A refused login: counted for ip; 403 when it bans the address, else 401.
void Refused(Response& w, const Context& ctx, const std::string& ip) {
  auto banned = security::AuthFailed(ctx, ip);
  if (!banned) journal::Debug(ctx, commerr::Trace(banned.error()));
  if (banned && *banned) {
    journal::Debug(ctx, "banned");
    return Answer(w, http::status::forbidden);
  }
  Challenge(w);
}

}  // namespace

std::string CtxString(const Context& ctx, const char* key) {
  const std::any* v = ctx.Value(key);
  if (!v) return {};
  const auto* s = std::any_cast<std::string>(v);
  return s ? *s : std::string();
}

void Auth(Response& w, const Request& r, const Next& next) {
  const std::string ip = CtxString(r.ctx, web::kRemoteAddr);
  auto banned = security::IsBanned(r.ctx, ip);
  if (!banned) {
    // The ban list cannot be read: refuse rather than let a banned address in.
    journal::Debug(r.ctx, commerr::Trace(banned.error()));
    return Answer(w, http::status::service_unavailable);
  }
  if (*banned) return Answer(w, http::status::forbidden);

  auto creds = BasicCredentials(r.http);
  if (!creds) return Challenge(w);

  auto login = Login(r.ctx, *creds);
  if (!login) {
    // Not a failed login: the user database could not be asked in time.
    if (commerr::Is(login.error(), ErrUnavailable())) return Answer(w, http::status::service_unavailable);
    journal::Debug(r.ctx, login.error());
    return Refused(w, r.ctx, ip);
  }
  const size_t at = login->User.find('@');
  if (at == std::string::npos) {
    // The user database answered a mailbox without a domain: nothing below can serve it.
    journal::Debug(r.ctx, commerr::Errorf("mailbox \"{}\" has no domain", login->User));
    return Answer(w, http::status::internal_server_error);
  }
  Context ctx = WithValue(r.ctx, kCtxUser, login->User);
  ctx = WithValue(ctx, kCtxMasterUser, login->MasterUser);
  ctx = WithValue(ctx, kCtxDomain, login->User.substr(at + 1));
  next(w, Request{ctx, r.http, r.path});
}

void DAVUserPathCheck(Response& w, const Request& r, const Next& next) {
  // A path with an empty, "." or ".." segment inside it is no address the
  // server hands out: 403 when, read as a file path, it would name another
  // user's space, else 404.
  {
    std::vector<std::string_view> segs, clean;
    for (std::string_view rest = r.path; !rest.empty();) {
      const size_t slash = rest.find('/');
      segs.push_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    bool odd = false;
    for (size_t i = 1; i < segs.size(); ++i) {
      const auto s = segs[i];
      const bool last = i + 1 == segs.size();
      if ((s.empty() && !last) || s == "." || s == "..") odd = true;
      if (s == "..") {
        if (!clean.empty()) clean.pop_back();
      } else if (!s.empty() && s != ".") {
        clean.push_back(s);
      }
    }
    if (odd) {
      const bool other = clean.size() > 1 && clean[1] != CtxString(r.ctx, kCtxUser);
      Answer(w, other ? http::status::forbidden : http::status::not_found);
      w.set(http::field::content_type, "text/plain; charset=utf-8");
      w.body() = other ? "not your calendar space\n" : "no such path\n";
      return;
    }
  }
  // The third part of the path split at "/": "", "caldav", <segment>, ...
  std::string_view p = r.path;
  size_t first = p.find('/');
  size_t second = first == std::string_view::npos ? first : p.find('/', first + 1);
  if (second != std::string_view::npos) {
    std::string_view seg = p.substr(second + 1);
    seg = seg.substr(0, seg.find('/'));
    if (!seg.empty() && seg != CtxString(r.ctx, kCtxUser)) return Answer(w, http::status::forbidden);
  }
  next(w, r);
}

}  // namespace orvo::web::middlewares
