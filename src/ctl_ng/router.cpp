// The console's route table, access wrappers, compiled-in static files and recovery layer.
#include "ctl_ng/router.h"

#include <execinfo.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/url.hpp>

#include "ctl_ng/session/session.h"
#include "ctl_ng/views/entry.h"
#include "ctl_ng/views/login.h"
#include "davcore/internal/handler.h"
#include "logutils/logutils.h"
#include "qaxlibs/commerr/noerrors.h"

// The files compiled in by orvo_embed, by base name.
const std::map<std::string, std::string_view>& ctlStaticCss();
const std::map<std::string, std::string_view>& ctlStaticJs();
const std::map<std::string, std::string_view>& ctlStaticIcons();

namespace orvo::ctl_ng {

namespace {

namespace http = boost::beast::http;
using views::PlainText;
using views::Redirect;

// A route's handler; file is the {file} segment of the path, if the route has one.
using RouteHandler = std::function<web::Response(const Context&, const web::Request&, const std::string& file)>;

struct Route {
  std::string prefix;  // the exact path, or the text before "{file}"
  bool file = false;
  RouteHandler handler;
  bool cacheable = false;  // a compiled-in static file: browsers may keep it
};

// Pages, redirects and errors depend on the session and may show settings:
// no browser or proxy keeps them.
web::Response NoStore(web::Response res) {
  res.set(http::field::cache_control, "no-store");
  return res;
}

constexpr std::string_view kFileVar = "{file}";

// Only a pattern that ends in "{file}" is a file route: "/static/css/{file}" is cut to the prefix
// "/static/css/" with file set, while "/login" stays whole and must match in full.
Route MakeRoute(std::string pattern, RouteHandler h, bool cacheable = false) {
  const bool file = pattern.ends_with(kFileVar);
  if (file) pattern.resize(pattern.size() - kFileVar.size());
  return Route{std::move(pattern), file, std::move(h), cacheable};
}

// Fits a handler that needs no file name to the table's one signature by dropping the third
// argument.
RouteHandler Plain(web::Handler h) {
  return [h = std::move(h)](const Context& ctx, const web::Request& req, const std::string&) { return h(ctx, req); };
}

RouteHandler Static(web::Response (*h)(const web::Request&, const std::string&)) {
  return [h](const Context&, const web::Request& req, const std::string& file) { return h(req, file); };
}

// Takes the first fitting route in table order. The result points into routes, so the table must
// outlive its use, and file is written only when a file route matches.
const Route* Match(const std::vector<Route>& routes, const std::string& path, std::string& file) {
  for (const auto& r : routes) {
    if (!r.file) {
      if (path == r.prefix) return &r;
      continue;
    }
    if (!path.starts_with(r.prefix)) continue;
    std::string_view rest = std::string_view(path).substr(r.prefix.size());
    // What follows the prefix must be one non-empty segment: "/static/css/" leaves "" and
    // "/static/css/a/b.css" leaves "a/b.css", and both end as 404. The path is already decoded, so
    // "a%2Fb.css" is turned down in the same way.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    file = rest;
    return &r;
  }
  return nullptr;
}

// The clean form of a decoded path; a trailing "/" stays.
std::string Clean(const std::string& path) {
  std::string c = davcore::internal::CleanPath(path);
  // Puts back the slash that cleaning drops. Without it "/ctl/" would differ from its clean form
  // and be redirected to "/ctl" instead of answering 404.
  if (path.ends_with('/') && c != "/") c += '/';
  return c;
}

web::Response Serve(const std::vector<Route>& routes, const Context& ctx, const web::Request& req) {
  // Origin form begins with "/", so a target such as "*" fails here, before any route is tried.
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return NoStore(PlainText(req, http::status::bad_request, "Bad request"));
  const std::string path = target->path();
  if (const std::string clean = Clean(path); clean != path) {
    // clean is decoded text and has to be encoded again for the header: a "?" inside a name must
    // go out as "%3F", or it would start a query. "/" is added to the allowed set because pchars
    // lacks it. The query below is copied still encoded, so its "%2F" stays as sent.
    std::string loc = boost::urls::encode(clean, boost::urls::pchars + '/');
    if (target->has_query()) loc += "?" + std::string(target->encoded_query());
    return NoStore(Redirect(req, http::status::moved_permanently, loc));
  }
  std::string file;
  const Route* r = Match(routes, path, file);
  if (!r) return NoStore(PlainText(req, http::status::not_found, "404 page not found"));
  web::Response res = r->handler(ctx, req, file);
  // The choice goes by route, not by status, so a static route's own 404 also leaves without the
  // header.
  return r->cacheable ? res : NoStore(std::move(res));
}

// The calling thread's stack, one frame a line.
std::string Stack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // The names come as one allocated block, so a single free of the array releases them all. The
  // result is null when memory runs out, and each frame is then written as "?".
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

using Files = const std::map<std::string, std::string_view>& (*)();

web::Response ServeFile(const web::Request& req, Files files, const std::string& file, std::string_view suffix,
                        const char* suffixType) {
  const auto& m = files();
  auto it = m.find(file);
  if (it == m.end()) return PlainText(req, http::status::not_found, "Not found");
  web::Response res{http::status::ok, req.version()};
  // iends_with accepts an empty suffix for every name, so the size test is what keeps the icons'
  // null suffixType from being turned into a string. Icons, and names without the folder's suffix,
  // are typed by their bytes.
  const bool named = suffix.size() > 0 && boost::algorithm::iends_with(file, suffix);
  res.set(http::field::content_type, named ? std::string(suffixType) : DetectContentType(it->second));
  res.body() = std::string(it->second);
  return res;
}

}  // namespace

std::string DetectContentType(std::string_view b) {
  struct Sig {
    std::string_view bytes;
    const char* type;
  };
  // The icon signature starts with a zero byte and needs its explicit length. Taken as a plain
  // literal it would be an empty view, which every input starts with, so all input without an
  // earlier signature would count as an icon.
  static constexpr Sig kSigs[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
  };
  for (const auto& s : kSigs)
    if (b.starts_with(s.bytes)) return s.type;
  // unsigned char matters: a UTF-8 byte such as 0xC3 compares as 195 and passes as text, where a
  // signed char would be negative and fall below 0x20. Empty input has no control byte and counts
  // as text.
  for (unsigned char c : b)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

web::Response iconsHandler(const web::Request& req, const std::string& file) {
  return ServeFile(req, &ctlStaticIcons, file, "", nullptr);
}
web::Response cssHandler(const web::Request& req, const std::string& file) {
  return ServeFile(req, &ctlStaticCss, file, ".css", "text/css");
}
web::Response jsHandler(const web::Request& req, const std::string& file) {
  return ServeFile(req, &ctlStaticJs, file, ".js", "application/javascript; charset=utf-8");
}

web::Handler authRequired(web::Handler next) {
  return [next = std::move(next)](const Context& ctx, const web::Request& req) {
    // 303 makes the browser follow with GET, so a POST from a session that has ended reaches the
    // login page without its form being sent again.
    if (views::LoggedInUser(ctx, req).empty()) return Redirect(req, http::status::see_other, "/login");
    return next(ctx, req);
  };
}

web::Handler unauthRequired(web::Handler next) {
  return [next = std::move(next)](const Context& ctx, const web::Request& req) {
    if (!views::LoggedInUser(ctx, req).empty()) return Redirect(req, http::status::see_other, "/");
    return next(ctx, req);
  };
}

web::Handler userRequired(std::string user, web::Handler next) {
  return [user = std::move(user), next = std::move(next)](const Context& ctx, const web::Request& req) {
    // Looked up once, so both tests below judge the same answer. Testing for empty first spares a
    // logged-out browser a detour through "/".
    const std::string current = views::LoggedInUser(ctx, req);
    if (current.empty()) return Redirect(req, http::status::see_other, "/login");
    if (current != user) return Redirect(req, http::status::see_other, "/");
    return next(ctx, req);
  };
}

web::Handler Recovery(const Context& runCtx, web::Handler next) {
  // The logger is made once, from runCtx, when the handler is wrapped; the context of each request
  // plays no part in it.
  return [log = logutils::NewCtlLogger(runCtx), next = std::move(next)](const Context& ctx, const web::Request& req) {
    web::Response res;
    Error err;
    try {
      // res is assigned only if next returns. Whatever PanicToError lets through, such as a thrown
      // int, lands in the catch below, so nothing thrown by next gets past this layer.
      err = noerrors::PanicToError([&] { res = next(ctx, req); });
      if (!err) return res;
    } catch (...) {
      err = commerr::New("unknown exception");
    }
    log.Println(err, Stack());
    return NoStore(web::Response{http::status::internal_server_error, req.version()});
  };
}

web::Admission Admit(const Context& ctx, const web::Request& head) {
  web::Admission a;
  // Judged from the head alone, before the body is read. A logged-in request keeps the default
  // limit of web::Admission.
  if (views::LoggedInUser(ctx, head).empty()) a.MaxBodyBytes = kLoggedOutBodyBytes;
  return a;
}

web::Handler Router(const Context& runCtx) {
  // Copies of the returned handler share this one table through the pointer. It is const, so
  // requests can read it at the same time without a lock.
  auto routes = std::make_shared<const std::vector<Route>>(std::vector<Route>{
      MakeRoute("/static/icons/{file}", Static(&iconsHandler), true),
      MakeRoute("/static/css/{file}", Static(&cssHandler), true),
      MakeRoute("/static/js/{file}", Static(&jsHandler), true),
      MakeRoute("/login", Plain(unauthRequired(views::Login))),
      MakeRoute("/logout", Plain(authRequired(views::Logout))),
      MakeRoute("/", Plain(authRequired(views::Index))),
      MakeRoute("/ctl", Plain(userRequired("admin", views::MainCtl))),
      MakeRoute("/user_ctl", Plain(authRequired(views::UserCtl))),
  });
  return Recovery(runCtx, [routes](const Context& ctx, const web::Request& req) { return Serve(*routes, ctx, req); });
}

}  // namespace orvo::ctl_ng
