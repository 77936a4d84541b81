// The mail-client and DAV connection blocks of the dashboard and the profile.
#include "ctl_ng/actions/dashboard/clients.h"

#include <fmt/format.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::dashboard {

namespace el = pagekit::elements;

namespace {

constexpr char kAdmin[] = "admin";
constexpr int64_t kDefaultDavPort = 8809;

el::El TextRow(const std::string& label, const std::string& value) {
  return BlockRow(el::Text(label), el::Text(value));
}

// Absent for the administrator (exact name), so his own login is never shown.
el::El LoginRow(const structs::Session& rec) {
  // The comparison is case-sensitive and covers the whole string. The null element returned here
  // tells ClientTable and DavRow to leave the row out.
  if (rec.User == kAdmin) return nullptr;
  return TextRow("Логин/Имя пользователя", rec.User);
}

// A failure to look at the files counts as no certificates.
bool TlsAvailable(const Context& ctx) { return util::CertKeyExists(ctx).value_or(false); }

// Builds the inner table for one protocol. An empty enc still yields its row, just with a blank
// value, so the table has four rows, or five with a login.
el::El ClientTable(const Context& ctx, int64_t port, const std::string& enc, const el::El& login) {
  const auto s = ctx_funcs::GetCtxParams(ctx);
  el::Els rows{TextRow("Server", s->Srv->ServerName->MustGet(ctx)), TextRow("Port", std::to_string(port)),
               TextRow("Шифрование", enc), TextRow("Проверка подлинности", "Простой пароль / Логин")};
  if (login) rows.push_back(login);
  return CentredTable("table", std::move(rows));
}

// url is shown as plain text, so GetDavBlocks can also pass a message here instead of an address.
el::El DavRow(const std::string& label, const std::string& url, const el::El& login) {
  el::Els rows{TextRow("URL", url)};
  if (login) rows.push_back(login);
  return BlockRow(el::Text(label), CentredTable("table w-auto", std::move(rows)));
}

}  // namespace

// The declaration in clients.h lets the helpers above call this before its definition.
el::El BlockRow(el::El label, el::El content) {
  return el::Tr({el::Th({{"scope", "row"}}, {std::move(label)}), el::Td({std::move(content)})});
}

el::El CentredTable(const std::string& cls, el::Els rows) {
  return el::Table({{"class", cls}, {"style", kCentre}}, {el::Tbody(std::move(rows))});
}

el::El GetMailBlock(const Context& ctx, const structs::Session& rec) {
  const auto s = ctx_funcs::GetCtxParams(ctx);
  // The plain ports are read even when TLS replaces them below, so a failing read of either one
  // aborts in both cases.
  int64_t imap = s->IMAP->PlainListenPort->MustGet(ctx);
  int64_t smtp = s->SMTP->PlainListenPort->MustGet(ctx);
  std::string enc;
  // Both ports and the label change together, so the page never pairs a TLS port with an empty
  // encryption value.
  if (TlsAvailable(ctx)) {
    imap = s->IMAP->SslListenPort->MustGet(ctx);
    smtp = s->SMTP->SslListenPort->MustGet(ctx);
    enc = "SSL/TLS";
  }
  // Built once and passed to both tables, so IMAP and SMTP show the same login.
  const el::El login = LoginRow(rec);
  el::El imapRow = BlockRow(el::Text("IMAP"), ClientTable(ctx, imap, enc, login));
  el::El smtpRow = BlockRow(el::Text("SMTP"), ClientTable(ctx, smtp, enc, login));
  return BlockRow(el::Text("Параметры подключения почтовых клиентов"),
                  CentredTable("table w-auto", {std::move(imapRow), std::move(smtpRow)}));
}

el::Els GetDavBlocks(const Context& ctx, const structs::Session& rec) {
  // cal copies card, so card must be declared first. Both texts and the null login stay as they
  // are without certificates.
  std::string card = "Сертификаты не подключены", cal = card;
  el::El login;
  if (TlsAvailable(ctx)) {
    const auto s = ctx_funcs::GetCtxParams(ctx);
    int64_t port = s->HTTP->SslPort->MustGet(ctx);
    // Only the DAV port has this fallback; the mail ports are shown as configured.
    if (port == 0) port = kDefaultDavPort;
    const std::string server = s->Srv->ServerName->MustGet(ctx);
    // The path brings its leading slash and the format adds the trailing one: port 0 ends up as
    // ":8809/carddav/".
    card = fmt::format("https://{}:{}{}/", server, port, "/carddav");
    cal = fmt::format("https://{}:{}{}/", server, port, "/caldav");
    login = LoginRow(rec);
  }
  return {DavRow("Параметры подключения адресных книг", card, login),
          DavRow("Параметры подключения календарей", cal, login)};
}

}  // namespace orvo::ctl_ng::actions::dashboard
