// Login, Logout and Index: the console's session handlers, and the login page.
#include "ctl_ng/views/login.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "cfg/defaults/defaults.h"
#include "cfg/ini.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/session/session.h"
#include "logutils/logutils.h"
#include "pagekit/htmlbuilder/htmlbuilder.h"
#include "pagekit/tk/tk.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "security/security.h"
#include "util/auth.h"
#include "web/form.h"
#include "web/middlewares/auth.h"

namespace orvo::ctl_ng::views {

namespace {

namespace http = boost::beast::http;
namespace hb = pagekit::htmlbuilder;

// Compared letter for letter: "Admin" is not the administrator and goes on to the user databases.
// A session of the administrator holds this same text, which CredentialStamp and Index test for.
constexpr const char* kAdmin = "admin";

// The first value of a form field; empty when absent.
std::string First(const web::Form& form, const std::string& name) {
  // A field posted twice counts with its first value, so "username=admin&username=x" gives
  // "admin". An absent field and an empty one look the same to the callers.
  auto it = form.Values.find(name);
  return it == form.Values.end() || it->second.empty() ? std::string() : it->second.front();
}

// The user of a login through the user databases; empty when refused.
std::string UserDbLogin(const Context& ctx, const std::string& user, const std::string& password) {
  // AuthHelper gets the password check and the lookup by e-mail as callbacks. Its error ends here
  // in the journal, so CheckLogin sees a failed lookup and a wrong password alike, as an empty
  // name.
  auto login = util::AuthHelper(
      ctx, user, password,
      [](const Context& x, const std::string& l, const std::string& p, bool m) {
        return plugins::actions::userdb::Auth(x, l, p, m);
      },
      [](const Context& x, const std::string& e) { return plugins::actions::userdb::UserByEmail(x, e); });
  if (!login) {
    journal::Debug(ctx, commerr::Trace(login.error()));
    return {};
  }
  return login->User;
}

// Failed logins and bans of the first run, when no settings database holds
// them: the limits and the whitelist a new settings database starts with,
// counted in this process. A ban ends BanTimeMinutes after it began; the
// failures of an address count within FailedAuthLookupMinutes of its first.
class FirstRunBans {
 public:
  using Clock = std::chrono::steady_clock;

  // One instance for the whole process, made on the first call; counts and bans therefore carry
  // over from request to request and are gone after a restart.
  static FirstRunBans& Default() {
    static FirstRunBans bans;
    return bans;
  }

  bool IsBanned(const std::string& ip) {
    if (Whitelisted(ip)) return false;
    std::lock_guard lk(mu_);
    // Expired bans go first, so that finding ip in the map is enough to know its ban still holds.
    DropExpired(Clock::now());
    return bans_.contains(ip);
  }

  // Counts one failure of ip; true when it banned ip.
  bool Failed(const std::string& ip) {
    if (Whitelisted(ip)) return false;
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    DropExpired(now);
    // try_emplace leaves an existing entry alone, so the window stays tied to the first failure
    // and later ones do not extend it.
    auto& f = failed_.try_emplace(ip, Failures{now, 0}).first->second;
    // With a limit of 3 the counts 1 and 2 return here, and the third failure goes on to the ban.
    if (++f.count < cfg::kMaxFailedAuthAttempts) return false;
    // The count goes with the ban, so an address whose ban has ended starts again from zero.
    failed_.erase(ip);
    bans_[ip] = now;
    logutils::SecurityWarn(fmt::format("Client IP {} banned.", ip));
    return true;
  }

 private:
  struct Failures {
    Clock::time_point first;
    int64_t count;
  };

  static bool Whitelisted(const std::string& ip) {
    return std::ranges::find(cfg::kFailedAuthWhitelist, ip) != std::end(cfg::kFailedAuthWhitelist);
  }

  // The caller holds mu_. No timer runs: old entries leave when IsBanned or Failed is next called
  // for an address outside the whitelist. An entry is gone as soon as its age equals the limit.
  void DropExpired(Clock::time_point now) {
    std::erase_if(failed_, [&](const auto& e) {
      return now - e.second.first >= std::chrono::minutes(cfg::kFailedAuthLookupMinutes);
    });
    std::erase_if(bans_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(cfg::kBanTimeMinutes); });
  }

  // Guards both maps together, since Failed moves an address from one to the other in a single
  // step.
  std::mutex mu_;
  std::map<std::string, Failures> failed_;
  std::map<std::string, Clock::time_point> bans_;
};

// The checked user of the posted credentials; empty when the login is refused.
std::string CheckLogin(const Context& ctx, const std::string& user, const std::string& password,
                       const std::string& client) {
  // Worked out before the ban check but used only after it, in both branches below. The password
  // is compared only when the name matches.
  const bool admin = user == kAdmin && cfg::CheckAdminPassword(password);
  const auto cv = ctx_funcs::FindCtxValues(ctx);
  if (!cv || !cv->Settings) {
    // First run: only the administrator, failures counted in memory.
    auto& bans = FirstRunBans::Default();
    // Comes before the administrator's result, so a banned address is refused even with the right
    // password. This refusal is neither logged nor counted.
    if (bans.IsBanned(client)) return {};
    if (admin) return kAdmin;
    logutils::WEBInfo(fmt::format("Auth failed. Client [{}]", client));
    bans.Failed(client);
    return {};
  }
  // A ban list that cannot be read refuses the login, the administrator's included, and counts no
  // failure against the client.
  auto banned = security::IsBanned(ctx, client);
  if (!banned) {
    journal::Debug(ctx, commerr::Trace(banned.error()));
    return {};
  }
  if (*banned) return {};
  if (admin) return kAdmin;
  // A wrong administrator password also arrives here; the user databases then decide, and a
  // refusal counts as one failure like any other.
  std::string found = UserDbLogin(ctx, user, password);
  if (found.empty()) {
    logutils::WEBInfo(fmt::format("Auth failed. Client [{}]", client));
    if (auto r = security::AuthFailed(ctx, client); !r) journal::Debug(ctx, commerr::Trace(r.error()));
  }
  return found;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  // Two digits per byte, zero-padded, so byte 0x0a gives "0a" and the 32 bytes of SHA-256 give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

web::Response CheckPosted(const Context& ctx, const web::Request& req) {
  web::Form form;
  const Status parsed = web::ParseForm(req, form);  // what could be read counts, unless there was too much
  // Answered before CheckLogin, so a form past the limits does not count as a failed login. Other
  // parse errors go on with the fields that were read.
  if (auto refused = FormRefused(req, parsed)) return std::move(*refused);
  const std::string client = web::middlewares::CtxString(ctx, web::kRemoteAddr);
  const std::string user = CheckLogin(ctx, First(form, "username"), First(form, "password"), client);
  if (user.empty()) return Redirect(req, http::status::see_other, "/login");
  // The login lasts while the credentials stay what they are now.
  auto stamp = CredentialStamp(ctx, user);
  // Without a stamp LoggedInUser would have nothing to compare later, so no session is made and
  // the browser returns to the login page.
  if (!stamp) {
    journal::Debug(ctx, commerr::Trace(stamp.error()));
    return Redirect(req, http::status::see_other, "/login");
  }
  logutils::WEBInfo(fmt::format("Auth completed. User [{}]. Client [{}]", user, client));

  auto& store = session::Store::Default();
  session::Session s = store.Read(req);
  // User and stamp are set together: LoggedInUser checks the one against the other on later
  // requests. Other values of the session stay.
  s.Values[session::kUserKey] = user;
  s.Stamp = std::move(*stamp);
  const std::string rurl = First(form, "rurl");
  // The form is decoded by now, so LocalPath sees "%2F%2Fevil.example" as "//evil.example" and the
  // answer goes to "/".
  web::Response res = Redirect(req, http::status::see_other, LocalPath(rurl) ? rurl : "/");
  // Needs the finished response, because saving puts the session cookie on it. When saving fails,
  // the redirect still goes out.
  if (auto st = store.Save(ctx, s, res); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  return res;
}

}  // namespace

// Sends location as given. Callers pass a fixed path or one that LocalPath accepted; 303 makes the
// browser follow a POST with a GET.
web::Response Redirect(const web::Request& req, http::status status, const std::string& location) {
  web::Response res{status, req.version()};
  res.set(http::field::location, location);
  return res;
}

web::Response PlainText(const web::Request& req, http::status status, std::string text) {
  web::Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

// Raising or lowering the bound stops the build here until the text is changed to match.
static_assert(web::kMaxFieldBytes == 1024 * 1024, "kFieldTooLargeText names the bound");

std::optional<web::Response> FormRefused(const web::Request& req, const Status& st) {
  if (st) return std::nullopt;
  if (commerr::Is(st.error(), web::ErrTooManyFields()))
    return PlainText(req, http::status::payload_too_large, "Too many form fields");
  if (commerr::Is(st.error(), web::ErrFieldTooLarge()))
    return PlainText(req, http::status::payload_too_large, kFieldTooLargeText);
  return std::nullopt;
}

bool LocalPath(std::string_view rurl) {
  if (rurl.empty() || rurl[0] != '/') return false;
  // Browsers read "\" like "/", so either one in second place would begin a host name. The size
  // test lets "/" alone pass.
  if (rurl.size() > 1 && (rurl[1] == '/' || rurl[1] == '\\')) return false;
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and refused
  // as control characters. The check also keeps line ends out of the Location header.
  for (unsigned char c : rurl)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// returnPath travels in the hidden "rurl" field and is not checked here; CheckPosted checks what
// comes back.
std::string constructLoginPage(const std::string& returnPath) {
  hb::El form = pagekit::tk::PostForm(
      "/login",
      {hb::BsBaseInput("username", "Username", "", "text"), hb::BsBaseInput("password", "Password", "", "password"),
       hb::Hidden("rurl", returnPath), hb::Submit("Login", "btn btn-outline-primary btn-block")});
  hb::El body = hb::Tag("body", {}, {hb::Div({{"class", "container p-3"}}, {hb::Div({{"class", "container p-3"}}, {form})})});
  hb::El html = hb::Html({{"lang", "ru"}}, {macros::Head("Авторизация", nullptr, nullptr), body});
  return "<!DOCTYPE html>\n" + pagekit::elements::Render(html, 0);
}

web::Response Login(const Context& reqCtx, const web::Request& req) {
  if (req.method() == http::verb::post) return CheckPosted(reqCtx, req);
  if (req.method() != http::verb::get) return PlainText(req, http::status::bad_request, "Bad request");
  web::Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = constructLoginPage("/");
  return res;
}

web::Response Logout(const Context& reqCtx, const web::Request& req) {
  web::Form form;
  if (req.method() == http::verb::post)
    if (auto refused = FormRefused(req, web::ParseForm(req, form))) return std::move(*refused);
  auto& store = session::Store::Default();
  session::Session s = store.Read(req);
  // On a GET the form stays empty and the method alone refuses, so a token in the address does not
  // help.
  if (req.method() != http::verb::post || !store.CsrfOk(s, First(form, "csrf_token")))
    return PlainText(req, http::status::forbidden, "Forbidden");
  store.Revoke(s.Id);  // even when no new cookie can be made below
  // Emptied before saving, so that the session behind the new cookie names no user.
  s.Values.clear();
  web::Response res = Redirect(req, http::status::see_other, "/");
  if (auto st = store.Save(reqCtx, s, res); !st) journal::Debug(reqCtx, commerr::Trace(st.error()));
  return res;
}

Result<std::string> CredentialStamp(const Context& ctx, const std::string& user) {
  // The "admin" and "user" prefixes keep the two kinds apart: the same text gives a different
  // digest for each.
  if (user == kAdmin) return Sha256Hex("admin\n" + cfg::GetIni().AdminPassword);
  auto stamp = ORVO_TRY(plugins::actions::userdb::PasswordStamp(ctx, user));
  return Sha256Hex("user\n" + stamp);
}

std::string LoggedInUser(const Context& ctx, const web::Request& req) {
  auto& store = session::Store::Default();
  const session::Session s = store.Read(req);
  auto it = s.Values.find(session::kUserKey);
  if (it == s.Values.end() || it->second.empty()) return {};
  Result<std::string> now;
  // A panic during the lookup becomes an error in now, so it takes the same path below as a
  // returned one.
  if (Error err = noerrors::PanicToError([&] { now = CredentialStamp(ctx, it->second); })) now = std::unexpected(err);
  if (!now) {
    journal::Debug(ctx, commerr::Trace(now.error()));
    // A user no source knows any more is gone; a source that could not be
    // asked ends only this request.
    if (!commerr::Is(now.error(), ErrUnavailable())) store.Revoke(s.Id);
    return {};
  }
  // Revoking, rather than just answering empty, means that setting the old password again does not
  // revive a login already found stale.
  if (*now != s.Stamp) {
    logutils::WEBInfo(fmt::format("Session of user [{}] ended: the credentials changed since the login", it->second));
    store.Revoke(s.Id);
    return {};
  }
  return it->second;
}

web::Response Index(const Context&, const web::Request& req) {
  // A request without a login has an empty user and so goes to "/user_ctl" as well.
  return Redirect(req, http::status::see_other, session::CurrentUser(req) == kAdmin ? "/ctl" : "/user_ctl");
}

}  // namespace orvo::ctl_ng::views
