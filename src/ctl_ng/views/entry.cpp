// The two console entries: read the form, build the request's record, run the action, frame the page.
#include "ctl_ng/views/entry.h"

#include <algorithm>
#include <optional>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/settingsdb/settingsdb.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/session/session.h"
#include "ctl_ng/tools/tools.h"
#include "ctl_ng/views/login.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/groupware.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "qaxlibs/journal/journal.h"
#include "web/form.h"

namespace orvo::ctl_ng::views {

namespace {

namespace http = boost::beast::http;
namespace tk = pagekit::tk;
namespace mailstorage = plugins::actions::mailstorage;
using Params = pagekit::elements::Params;

constexpr char kAdmin[] = "admin";

struct Input {
  std::string action;
  Params params;
};

// The request's login, decoded once: the session, its user and its anti-forgery token.
struct Caller {
  session::Session s;
  std::string user, token;
};

Caller ReadLogin(const web::Request& req) {
  auto& store = session::Store::Default();
  Caller l{store.Read(req), {}, {}};
  l.user = tools::Param(l.s.Values, session::kUserKey);
  l.token = store.CsrfToken(l.s);
  return l;
}

web::Response Html(const web::Request& req, http::status status, std::string body) {
  web::Response res{status, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The console's error page inside the frame the record allows, with status.
web::Response Failed(const Context& ctx, const web::Request& req, const structs::Session& rec, bool user,
                     http::status status, const Error& err) {
  tk::Result page = tools::TracedServerError(ctx, err);
  return Html(req, status, user ? macros::UserPage(rec, page) : macros::Page(rec, page));
}

// Whether st refuses the whole form (too many fields, or one too large).
bool FormTooLarge(const Status& st) {
  return !st && (commerr::Is(st.error(), web::ErrTooManyFields()) || commerr::Is(st.error(), web::ErrFieldTooLarge()));
}

// Reads the action and the parameters of req; an error says why it cannot.
Result<Input> ReadRequest(const Context& ctx, const web::Request& req, const Caller& login) {
  web::Form form;
  Input in;
  if (req.method() == http::verb::post) {
    // The session's token is looked up alone: a forged post costs no
    // decoding of the rest of its form.
    auto token = web::FirstValue(req, "csrf_token");
    if (!token || !session::Store::Default().CsrfOk(login.s, orvosettings::text::TrimSpace(*token)))
      return std::unexpected(commerr::Trace(commerr::New("the form does not carry this session's token")));
    // What cannot be parsed is left out and the action decides with what is
    // there; a form past the field limits is refused.
    if (Status st = web::ParseForm(req, form); !st) {
      if (FormTooLarge(st)) return std::unexpected(st.error());
      journal::Debug(ctx, commerr::Trace(st.error()));
    }
    in.params = tools::Form2map(form.Values);
    if (auto f = form.Files.find("attachment"); f != form.Files.end() && !f->second.empty())
      in.params["attachment"] = helpers::Base64Encode(f->second.front().Content);
    in.params.erase("csrf_token");
    in.action = ORVO_TRY(tools::PopFromMap("action", in.params));
    return in;
  }
  ORVO_TRY(web::ParseForm(req, form));
  in.params = tools::Form2map(form.Values);
  in.params.erase("csrf_token");
  in.params.erase("action");
  in.action = "main";
  return in;
}

bool IsFormAction(const std::string& a) {
  return a == "edit_settingsdb" || a == "save_settingsdb" || a == "settingsdb_check";
}

structs::Session NewRecord(const Caller& login, const Params& params) {
  structs::Session rec;
  const std::string& u = tools::Param(params, "user_email");
  rec.User = u.empty() ? login.user : u;
  rec.IsAdmin = login.user == kAdmin;
  rec.CsrfToken = login.token;
  return rec;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Status SetCtlSession(const Context& ctx, structs::Session& rec) {
  if (!ctx_funcs::GetCtxValues(ctx)->Settings) return Ok();
  rec.SmtpACL = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->SMTP->Access->BlackWhiteLists->Get(ctx));
  rec.MigrationMode = migration::Enabled(ctx);
  rec.HaveSharedFolders = mailstorage::HaveSharedFolders(ctx);
  rec.HaveCalsFeatures = mailstorage::HaveCalsFeatures(ctx);
  return Ok();
}

Status setUserCtlSession(const Context& ctx, structs::Session& rec) {
  if (!ctx_funcs::GetCtxValues(ctx)->Settings) return Ok();
  rec.HaveSharedFolders = Contains(ORVO_TRY(mailstorage::GetDomainsHaveSharedFolders(ctx)), rec.Domain);
  rec.HaveCalsFeatures = Contains(ORVO_TRY(mailstorage::GetDomainsSupportsCalsFeatures(ctx)), rec.Domain);
  rec.RecoveryEnabled = mailstorage::IsRecoveryEnabled(ctx, rec.Domain);
  return Ok();
}

web::Response MainCtl(const Context& ctx, const web::Request& req) {
  const Caller login = ReadLogin(req);
  auto in = ReadRequest(ctx, req, login);
  if (!in) {
    if (auto refused = FormRefused(req, std::unexpected(in.error()))) return std::move(*refused);
    structs::Session rec = NewRecord(login, {});
    return Failed(ctx, req, rec, false, http::status::bad_request, in.error());
  }
  structs::Session rec = NewRecord(login, in->params);
  tk::Result page;
  if (!ctx_funcs::GetCtxValues(ctx)->Settings && !IsFormAction(in->action)) {
    // First run: the settings database is chosen before anything else.
    page = actions::settingsdb::SelectType(ctx, rec, std::move(in->params));
  } else {
    if (Status st = SetCtlSession(ctx, rec); !st)
      return Failed(ctx, req, rec, false, http::status::internal_server_error, st.error());
    auto r = actions::Do(ctx, rec, in->action, std::move(in->params));
    if (!r) return Failed(ctx, req, rec, false, http::status::bad_request, commerr::Trace(r.error()));
    page = std::move(*r);
  }
  return Html(req, http::status::ok, macros::Page(rec, page));
}

web::Response UserCtl(const Context& ctx, const web::Request& req) {
  const Caller login = ReadLogin(req);
  auto in = ReadRequest(ctx, req, login);
  if (!in) {
    if (auto refused = FormRefused(req, std::unexpected(in.error()))) return std::move(*refused);
    structs::Session rec = NewRecord(login, {});
    return Failed(ctx, req, rec, true, http::status::bad_request, in.error());
  }
  structs::Session rec = NewRecord(login, in->params);
  // The administrator without a user to act for belongs in his own console.
  const size_t at = rec.User.find('@');
  if (at == std::string::npos) return Redirect(req, http::status::see_other, "/");
  const size_t end = rec.User.find('@', at + 1);
  rec.Domain = rec.User.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  if (rec.Domain.empty())
    return Failed(ctx, req, rec, true, http::status::bad_request,
                  commerr::Trace(commerr::Errorf("no mail domain in {}", rec.User)));
  if (rec.User != login.user && login.user != kAdmin)
    return Failed(ctx, req, rec, true, http::status::forbidden,
                  commerr::Trace(commerr::Errorf("{} may not act for {}", login.user, rec.User)));
  if (Status st = setUserCtlSession(ctx, rec); !st) {
    // The menu shows no feature that could not be asked for.
    structs::Session bare = NewRecord(login, in->params);
    return Failed(ctx, req, bare, true, http::status::internal_server_error, st.error());
  }
  in->params["mail_domain"] = rec.Domain;
  auto r = actions::UserDo(ctx, rec, in->action, std::move(in->params));
  if (!r) return Failed(ctx, req, rec, true, http::status::bad_request, commerr::Trace(r.error()));
  return Html(req, http::status::ok, macros::UserPage(rec, *r));
}

}  // namespace orvo::ctl_ng::views
