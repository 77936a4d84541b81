// The migration-mode pages of the administrator's console.
#include "ctl_ng/actions/migration/migration.h"

#include <algorithm>
#include <utility>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/uc/uc.h"
#include "qaxlibs/orvomail/address.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::migration {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace mig = orvo::migration;
namespace text = orvosettings::text;

constexpr char kBase[] = "/ctl";

// Builds a page that has a title and content but no controls and no back action, as the notice for
// a switched-off migration mode needs.
tk::Result Framed(std::string title, el::El content) {
  tk::Result res;
  res.Title = std::move(title);
  return macros::Block(kBase, std::move(res), std::move(content));
}

// The lines of a textarea, each trimmed (a CR of a CRLF end included).
std::vector<std::string> Lines(const std::string& s) {
  // The result has at least one element: an empty string gives one empty line, and "a\r\nb\n"
  // gives "a", "b" and "". Callers that need real entries skip the empty ones themselves.
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = s.find('\n', from);
    out.push_back(text::TrimSpace(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from)));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

// Tells input with some content from blanks and bare punctuation: "::" has no word in it and
// fails.
bool HasAlnum(const std::string& s) { return !uc::Words(s, uc::SepIsNotAlphaNum).empty(); }

// A host or IPv4 address with an optional ":port", or "[IPv6]" with an
// optional ":port"; a bare IPv6 address is not a server line.
bool ServerLineOk(const std::string& line) {
  if (!HasAlnum(line)) return false;
  // Fewer than two colons means a host with at most one port separator, such as "mx1:25". Two or
  // more can only be accepted as bracketed IPv6.
  if (std::count(line.begin(), line.end(), ':') < 2) return true;
  std::string host = line;
  // Cuts off the port, so "[::1]:25" becomes "[::1]" and passes. A bare "::1" becomes ":" and
  // fails for lack of brackets. back() is valid because the first check has ruled out an empty
  // line.
  if (host.back() != ']') host = host.substr(0, host.rfind(':'));
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// One mailbox whose domain part is domain; line is lower-cased already.
bool AddressLineOk(const std::string& line, const std::string& domain) {
  if (line.find('@') == std::string::npos) return false;
  auto addr = orvomail::ParseAddress(line);
  if (!addr) return false;
  // The comparison uses the address the parser found, not the typed line.
  const std::string& a = addr->Address;
  const std::size_t at = a.find('@');
  if (at == std::string::npos) return false;
  const std::string rest = a.substr(at + 1);
  // An exact comparison. As the line is lower-cased, domain has to be lower case too for any
  // address to match.
  return rest.substr(0, rest.find('@')) == domain;
}

// One row of the table on the list page.
struct MigratingDom {
  std::string domain;
  std::string virtualDom;
  int64_t localMboxCnt = 0;
};

// Keeps the order of the domains it is given, which is why ListPage sorts them first. A lookup
// that fails for one domain fails the whole list, so no partial table is shown.
Result<std::vector<MigratingDom>> GetEnabledDomains(const Context& ctx, const std::vector<std::string>& domains) {
  std::vector<MigratingDom> out;
  for (const auto& d : domains) {
    if (!mig::EnabledForDom(ctx, d)) continue;
    auto v = ORVO_TRY(mig::VirtualDomByDom(ctx, d));
    auto n = ORVO_TRY(mig::CountLocalEmails(ctx, d));
    out.push_back({d, std::move(v), n});
  }
  return out;
}

}  // namespace

// Checks the fields in a fixed order and stops at the first problem, so a non-empty error means
// the other members may be incomplete. On success the result holds the cleaned values that Save
// writes. Servers are required, while mailbox addresses may be left empty.
Checked CheckFields(const std::string& domain, const std::string& virtualDomain, const std::string& servers,
                    const std::string& emails) {
  Checked c;
  c.virtualDomain = text::ToLower(text::TrimSpace(virtualDomain));
  if (!HasAlnum(c.virtualDomain)) {
    c.error = "Ошибка в виртуальном домене";
    return c;
  }
  const std::string srv = text::TrimSpace(servers);
  // Guarantees that at least one line is not empty, so a successful check yields at least one
  // server.
  if (!HasAlnum(srv)) {
    c.error = "Ошибка в списке серверов";
    return c;
  }
  // Every server line must pass: a typed server is never dropped unseen.
  for (auto& line : Lines(srv)) {
    if (line.empty()) continue;
    if (!ServerLineOk(line)) {
      c.error = "Ошибка в списке серверов";
      return c;
    }
    c.servers.push_back(std::move(line));
  }
  const std::string mails = text::TrimSpace(emails);
  // A domain may be in migration with no local mailboxes yet, so an empty field is a success.
  if (mails.empty()) return c;
  for (auto& raw : Lines(mails)) {
    std::string line = text::ToLower(raw);
    if (line.empty() || helpers::StringSliceContains(c.emails, line)) continue;
    if (!AddressLineOk(line, domain)) {
      c.error = "Ошибка в списке адресов локальных ящиков";
      return c;
    }
    c.emails.push_back(std::move(line));
  }
  return c;
}

// Also the answer to a successful Save or Delete, which is why it works from the context alone and
// ignores the session and the parameters.
tk::Result ListPage(const Context& ctx, structs::Session&, Params) {
  if (!mig::Enabled(ctx)) return Framed("Ошибка", tk::Alert("danger", "Режим миграции выключен"));
  auto domains = plugins::actions::mailstorage::GetLocalDomains(ctx);
  if (!domains) return tools::TracedServerError(ctx, domains.error());
  // Fixes the order of the table, as the rows keep the order of this list.
  std::sort(domains->begin(), domains->end());
  auto rows = GetEnabledDomains(ctx, *domains);
  if (!rows) return tools::TracedServerError(ctx, rows.error());

  auto menu = tk::NewMenu(kBase);
  el::El content;
  if (rows->empty()) {
    content = tk::Alert("secondary", "Нет настроенных параметров миграции");
  } else {
    el::Els head;
    for (const char* h : {"Домен", "Виртуальный домен", "Количество локальных ящиков", "Действие"})
      head.push_back(el::Tag("th", {{"scope", "col"}}, {el::Text(h)}));
    el::Els trs;
    for (const auto& r : *rows) {
      // Both buttons of a row carry its domain, which is how Edit and Delete know what to act on.
      const el::Params dom = {{"mail_domain", r.domain}};
      el::El buttons = el::Div(
          {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
          {menu.Item("migration_edit", "Параметры", "btn btn-outline-primary btn-sm btn-block", dom),
           menu.ConfirmedMenuItem("migration_delete", "Удалить", "btn btn-outline-danger btn-sm btn-block",
                                  "Удалить параметры миграции домена " + r.domain + " ?", dom)});
      trs.push_back(el::Tr({el::Tag("td", {{"class", "col-3"}}, {el::Text(r.domain)}),
                            el::Tag("td", {{"class", "col-3"}}, {el::Text(r.virtualDom)}),
                            el::Tag("td", {{"class", "col-3"}}, {el::Text(std::to_string(r.localMboxCnt))}),
                            el::Tag("td", {{"class", "col-3"}}, {buttons})}));
    }
    content = el::Table(tk::CentredTable(), {el::Tag("thead", {}, {el::Tr(head)}), el::Tbody(trs)});
  }

  tk::Result res;
  res.Title = "Домены в режиме миграции";
  // The rows are a subset of the local domains, so equal sizes mean that every domain is already
  // in migration. The add button would then lead just to Edit's "no available domains" error.
  if (domains->size() != rows->size())
    res.Controls.push_back(el::Li({{"class", "mb-1"}}, {menu.Item("migration_edit", "Добавить домен",
                                                                  "btn btn-outline-primary btn-sm btn-block",
                                                                  {{"add", "true"}})}));
  return macros::Block(kBase, std::move(res), std::move(content));
}

// Serves two cases. Adding a domain offers a choice of domains and fills the fields from the
// request. Editing shows a fixed domain and fills the fields from the stored settings. Save also
// calls it to show a refused form again.
tk::Result Edit(const Context& ctx, structs::Session&, Params params) {
  const std::string domain = tools::Param(params, "mail_domain");
  const std::string add = tools::Param(params, "add");
  std::string virtualDomain;
  std::vector<std::string> servers, emails;
  el::El domainCell;
  // A refused addition comes back with its domain already chosen, so an empty domain is not enough
  // to recognise it. The add flag keeps it in this branch.
  if (domain.empty() || !add.empty()) {
    virtualDomain = tools::Param(params, "virtual_domain");
    servers = Lines(tools::Param(params, "other_servers"));
    emails = Lines(tools::Param(params, "local_emails"));
    auto domains = plugins::actions::mailstorage::GetLocalDomains(ctx);
    if (!domains) return tools::TracedServerError(ctx, domains.error());
    tk::Rows options;
    // Domains already in migration are left out, as they are changed through the other branch. The
    // domain chosen before a refusal is selected again.
    for (const auto& d : *domains)
      if (!mig::EnabledForDom(ctx, d)) options.push_back({d, d, d == domain ? "selected" : ""});
    if (options.empty()) return tools::TracedServerError(ctx, commerr::New("no available domains for migration"));
    domainCell = el::Td({tk::BsSelect("mail_domain", options)});
  } else {
    if (!mig::EnabledForDom(ctx, domain))
      return tools::TracedServerError(ctx, commerr::New("domain " + domain + " not enabled for migration"));
    auto v = mig::VirtualDomByDom(ctx, domain);
    if (!v) return tools::TracedServerError(ctx, v.error());
    auto s = mig::GetOtherServers(ctx, domain);
    if (!s) return tools::TracedServerError(ctx, s.error());
    auto e = mig::GetLocalEmails(ctx, domain);
    if (!e) return tools::TracedServerError(ctx, e.error());
    virtualDomain = std::move(*v);
    servers = std::move(*s);
    emails = std::move(*e);
    // The domain is shown as plain text, so a hidden field has to carry it to Save.
    domainCell = el::Td({el::Text(domain), tk::Hidden("mail_domain", domain)});
  }

  const orvotypes::ParamRows rows{
      nlohmann::json::array({1, "virtual_domain", "Виртуальный домен", virtualDomain}),
      nlohmann::json::array({5, "other_servers", "Другие серверы домена (хост:порт - по одному на строку)", servers}),
      nlohmann::json::array({5, "local_emails", "Адреса локальных ящиков (по одному на строку)", emails})};
  el::Els trs{el::Tr({el::Td({el::Text("Домен")}), domainCell})};
  for (auto& r : tools::ConstructParamsWithArgs(rows, {})) trs.push_back(std::move(r));
  trs.push_back(el::Tr({el::Td({el::Text("")}),
                        el::Td({tk::Submit("Сохранить параметры", "btn btn-outline-success btn-block")})}));
  el::Els inForm{tk::Hidden("action", "migration_save"), el::Table(tk::CentredTable(), {el::Tbody(trs)})};
  // Passes the flag on through Save. Without it a refused addition would be taken for an edit and
  // fail, since the domain is not enabled yet.
  if (!add.empty()) inForm.push_back(tk::Hidden("add", "true"));
  el::El form = tk::PostForm(kBase, inForm);

  // Set by Save when CheckFields refuses the input, and empty when the form is opened from the
  // list.
  const std::string& err = tools::Param(params, "err_msg");
  tk::Result res;
  res.Title = "Параметры миграции";
  res.CSS = tools::SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"migration", {}});
  return macros::Block(kBase, std::move(res), el::Group({err.empty() ? nullptr : tk::Alert("danger", err), form}));
}

// Validates everything before the first write. A wrong domain ends in an error page, while a
// mistake in the fields returns to the form with a message.
tk::Result Save(const Context& ctx, structs::Session& rec, Params params) {
  const std::string domain = tools::Param(params, "mail_domain");
  // Only a local domain gets settings: a forged or empty name writes no keys.
  auto local = plugins::actions::mailstorage::MailStorageDomainExists(ctx, domain);
  if (!local) return tools::TracedServerError(ctx, local.error());
  if (!*local) return tools::TracedServerError(ctx, commerr::New("domain " + domain + " is not a local domain"));
  Checked c = CheckFields(domain, tools::Param(params, "virtual_domain"), tools::Param(params, "other_servers"),
                          tools::Param(params, "local_emails"));
  if (!c.error.empty()) {
    // The message is added to the submitted parameters, so Edit also receives the typed values and
    // the add flag.
    params["err_msg"] = c.error;
    return Edit(ctx, rec, std::move(params));
  }
  // Addresses come before servers here, the reverse of the order in CheckFields. Both are lists of
  // strings, so a swap may go unnoticed.
  if (Status st = mig::SetSettings(ctx, domain, c.virtualDomain, c.emails, c.servers); !st)
    return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  const std::string domain = tools::Param(params, "mail_domain");
  // The domain comes from the row's button, so an empty one means the request names nothing to
  // delete and is refused before the storage is touched.
  if (domain.empty()) return tools::TracedServerError(ctx, commerr::New("no mail domain to delete"));
  if (Status st = mig::DelSettings(ctx, domain); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

}  // namespace orvo::ctl_ng::actions::migration
