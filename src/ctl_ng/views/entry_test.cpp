// The two console entries called directly with a minted session cookie: first run, dispatch,
// the anti-forgery token, acting for another user, uploads, and failures that answer a page.
#include "ctl_ng/views/entry.h"

#include <gtest/gtest.h>

#include "cfg/cfg.h"
#include "ctl_ng/session/session.h"
#include "mailengine/mbox/env_test.h"
#include "pagekit/tk/testhtml.h"
#include "testing/memsettings/env.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::ctl_ng::views {
namespace {

namespace http = boost::beast::http;
namespace testhtml = pagekit::tk::testhtml;

// A settings-database plug-in whose form shows the posted "attachment" and "other" values.
class FormDB : public testing::memsettings::MemSettings {
 public:
  Result<std::string> GetName(const Context&) override { return std::string("formDB"); }
  // Both rows default to "none", so another value on the page shows that a posted field reached
  // the form.
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override {
    return orvotypes::ParamRows{nlohmann::json::array({1, "attachment", "A", "none"}),
                                nlohmann::json::array({1, "other", "O", "none"})};
  }
};

// The "name=value" cookie of a login of user.
std::string CookieFor(const Context& ctx, const std::string& user) {
  // The session holds nothing but the user key, which is what ReadLogin takes the user from.
  session::Session s;
  s.Values[session::kUserKey] = user;
  web::Response res;
  EXPECT_TRUE(session::Store::Default().Save(ctx, s, res));
  std::string c(res[http::field::set_cookie]);
  // A client sends back the pair without the cookie's attributes: "n=v; Path=/" is cut at position
  // 3 to "n=v". Without a ';' the whole text is kept, since npos is a valid length for substr.
  return c.substr(0, c.find(';'));
}

web::Request Req(http::verb verb, const std::string& target, const std::string& cookie, std::string body = "",
                 std::string type = "application/x-www-form-urlencoded") {
  // 11 is how Beast writes HTTP/1.1.
  web::Request req{verb, target, 11};
  req.set(http::field::cookie, cookie);
  if (verb == http::verb::post) req.set(http::field::content_type, type);
  req.body() = std::move(body);
  // Has to come after the body is set, because the content length is worked out from it.
  req.prepare_payload();
  return req;
}

// The body of a POST: the fields plus the token of cookie's session.
std::string Form(const std::string& cookie, const std::string& fields) {
  // The token belongs to the session in the cookie, so a throwaway GET carrying that cookie is
  // enough to get it. The fields "x=1" give "x=1&csrf_token=..."; empty fields give the token
  // without a leading '&'.
  std::string token = session::CsrfTokenFor(Req(http::verb::get, "/", cookie));
  return fields + (fields.empty() ? "" : "&") + "csrf_token=" + token;
}

std::string TitleOf(const web::Response& res) {
  const std::string& b = res.body();
  size_t s = b.find("<title>"), e = b.find("</title>");
  // "<title>" is 7 characters long, so the text starts at s + 7 and has e - s - 7 characters. A
  // page lacking either tag gives the empty text, which fails the comparison instead of making
  // substr throw.
  return s == std::string::npos || e == std::string::npos ? "" : b.substr(s + 7, e - s - 7);
}

struct FirstRun {
  // cv must stay declared before ctx: members are initialised in the order of declaration, and
  // CtxWithValues fills cv through the pointer. The other way round, the later initialisation of
  // cv would undo that.
  std::shared_ptr<orvotypes::CtxValuesStruct> cv;
  Context ctx = testing::CtxWithValues(&cv);
  testing::TempDir dir;
  std::string admin;
  FirstRun() {
    auto pool = std::make_shared<types::PluginPool>();
    (void)pool->Set(ctx, "formDB", orvotypes::kSettingsDb, std::make_shared<FormDB>());
    cv->Plugins = pool;
    cfg::Ini ini;
    ini.DataDir = dir.path();
    // The configuration is not part of the context, so each FirstRun sets it anew; nullopt stands
    // for no settings database.
    cfg::SetIni(ini);
    cfg::SetSettingsDB(std::nullopt);
    admin = CookieFor(ctx, "admin");
  }
};

// Without Settings, MainCtl shows the type choice for every action but the three of IsFormAction.
// The second case names one of these in the URL, but a GET is run as "main" and so gets the choice
// too; only the last case, a POST, reaches the form.
TEST(Entry, FirstRunShowsTheTypeChoiceButForTheFormActions) {
  FirstRun f;
  struct Case {
    http::verb verb;
    std::string target, fields, title;
  } cases[] = {
      {http::verb::get, "/ctl", "", "Выбор типа БД параметров"},
      {http::verb::get, "/ctl?action=edit_settingsdb&settingsdb_type=formDB", "", "Выбор типа БД параметров"},
      {http::verb::post, "/ctl", "action=settingsdb", "Выбор типа БД параметров"},
      {http::verb::post, "/ctl", "action=dkim", "Выбор типа БД параметров"},
      {http::verb::post, "/ctl", "action=edit_settingsdb&settingsdb_type=formDB", "Настройка новой БД параметров"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.fields);
    // The GET cases get a body with a token as well, but ReadRequest checks it for a POST only.
    auto res = MainCtl(f.ctx, Req(c.verb, c.target, f.admin, Form(f.admin, c.fields)));
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(TitleOf(res), "Панель управления Orvo | " + c.title);
    EXPECT_TRUE(res.body().starts_with("<!DOCTYPE html>\n"));
    // The page carries the session's token for the forms it posts.
    EXPECT_NE(res.body().find(session::CsrfTokenFor(Req(http::verb::get, "/", f.admin))), std::string::npos);
  }
}

// ReadRequest copies only the file named "attachment" into the parameters, encoded in Base64: the
// bytes "hi!" become "aGkh". The file "other" is left out, so its row keeps the default "none".
TEST(Entry, UploadsReachTheActionOnlyAsAttachment) {
  FirstRun f;
  // The parts are split by "--B", which has to match the boundary in the content type passed
  // below. The line break before a boundary belongs to the boundary, so the first file is exactly
  // the three bytes "hi!".
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nedit_settingsdb\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"settingsdb_type\"\r\n\r\nformDB\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
      session::CsrfTokenFor(Req(http::verb::get, "/", f.admin)) +
      "\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"a.bin\"\r\n\r\nhi!\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"other\"; filename=\"o.bin\"\r\n\r\nho!\r\n--B--\r\n";
  auto res = MainCtl(f.ctx, Req(http::verb::post, "/ctl", f.admin, body, "multipart/form-data; boundary=B"));
  auto fields = testhtml::Fields(res.body());
  EXPECT_NE(std::find(fields.begin(), fields.end(), "attachment=aGkh"), fields.end()) << res.body();
  EXPECT_NE(std::find(fields.begin(), fields.end(), "other=none"), fields.end());
}

// A settings database in memory and the in-memory mail storage serving
// bob@example.com, whose profile the user console shows.
struct WithDb : mailengine::mbox::memtest::Env {
  std::string admin = CookieFor(ctx, "admin");
  std::string alice = CookieFor(ctx, "bob@example.com");
};

TEST(Entry, DispatchAndRefusedRequests) {
  WithDb f;
  struct Case {
    const char* name;
    http::verb verb;
    std::string target, cookieOf, body;
    bool withToken;
    http::status status;
    std::string title;
  } cases[] = {
      {"GET runs main whatever it asks", http::verb::get, "/ctl?action=settingsdb", "admin", "", false,
       http::status::ok, "Информационная панель"},
      {"a posted page", http::verb::post, "/ctl", "admin", "action=settingsdb", true, http::status::ok,
       "БД параметров"},
      {"no action", http::verb::post, "/ctl", "admin", "x=1", true, http::status::bad_request, "Ошибка"},
      {"unknown action", http::verb::post, "/ctl", "admin", "action=Settingsdb", true, http::status::bad_request,
       "Ошибка"},
      {"user-only action", http::verb::post, "/ctl", "admin", "action=recovery_settings", true,
       http::status::bad_request, "Ошибка"},
      {"no token", http::verb::post, "/ctl", "admin", "action=settingsdb", false, http::status::bad_request,
       "Ошибка"},
      {"another session's token", http::verb::post, "/ctl", "alice", "action=settingsdb", true,
       http::status::bad_request, "Ошибка"},
      {"user console", http::verb::get, "/user_ctl", "alice", "", false, http::status::ok,
       "Профиль пользователя: bob@example.com"},
      {"own address", http::verb::post, "/user_ctl", "alice", "action=main&user_email=bob@example.com", true,
       http::status::ok, "Профиль пользователя: bob@example.com"},
      {"somebody else", http::verb::post, "/user_ctl", "alice", "action=main&user_email=carol@example.com", true,
       http::status::forbidden, "Ошибка"},
      {"admin action in the user console", http::verb::post, "/user_ctl", "alice", "action=settingsdb", true,
       http::status::bad_request, "Ошибка"},
      {"admin for a user", http::verb::post, "/user_ctl", "admin", "action=main&user_email=bob@example.com", true,
       http::status::ok, "Профиль пользователя: bob@example.com"},
      {"a user without a domain", http::verb::post, "/user_ctl", "admin", "action=main&user_email=bob@", true,
       http::status::bad_request, "Ошибка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any cookieOf other than "admin" means the mail user.
    const std::string& cookie = c.cookieOf == "admin" ? f.admin : f.alice;
    // "another session's token": alice's token with the admin's cookie.
    std::string body = c.body;
    // This case is recognised by its name, here and in the next line: the body carries the mail
    // user's token while the admin's cookie is sent. If the case is renamed, both comparisons must
    // follow, or token and cookie would match again.
    if (c.withToken) body = Form(std::string(c.name) == "another session's token" ? f.alice : cookie, c.body);
    const std::string& sent = std::string(c.name) == "another session's token" ? f.admin : cookie;
    auto req = Req(c.verb, c.target, sent, body);
    // The entries are called without the router, so its login checks do not run and the status
    // comes from the entry itself.
    auto res = c.target.starts_with("/user_ctl") ? UserCtl(f.ctx, req) : MainCtl(f.ctx, req);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(TitleOf(res), "Панель управления Orvo | " + c.title);
  }
}

TEST(Entry, TheUserMenuStaysOnTheUserActedFor) {
  WithDb f;
  auto res = UserCtl(f.ctx, Req(http::verb::post, "/user_ctl", f.admin, Form(f.admin, "action=main&user_email=bob@d.org")));
  int posts = 0;
  for (const auto& in : testhtml::TagsNamed(res.body(), "input"))
    if (in.At("name") == "user_email") {
      ++posts;
      EXPECT_EQ(in.At("value"), "bob@d.org");
    }
  // Keeps the test from passing on a page without such inputs, where the check in the loop would
  // never run.
  EXPECT_GE(posts, 2);
}

// With no user_email the record's user is the login "admin". It has no '@', so UserCtl redirects
// before it looks for a domain or runs an action.
TEST(Entry, TheAdministratorWithoutAUserGoesToHisConsole) {
  WithDb f;
  auto res = UserCtl(f.ctx, Req(http::verb::get, "/user_ctl", f.admin));
  EXPECT_EQ(res.result(), http::status::see_other);
  EXPECT_EQ(res[http::field::location], "/");
}

}  // namespace
}  // namespace orvo::ctl_ng::views
