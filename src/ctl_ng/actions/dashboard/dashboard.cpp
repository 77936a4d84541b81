// The administrator's dashboard: the page and its queue, domains and scanning blocks.
#include "ctl_ng/actions/dashboard/dashboard.h"

#include <fmt/format.h>

#include "ctl_ng/actions/dashboard/clients.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::ctl_ng::actions::dashboard {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace mailstorage = plugins::actions::mailstorage;
namespace userdb = plugins::actions::userdb;
namespace smtpqueue = plugins::actions::smtpqueue;

namespace {

// The label, marked red when the value beside it is empty.
el::El Marked(const std::string& label, bool empty) {
  // The style attribute is written in both cases: a filled value gives style="" and no colour, not
  // a span without the attribute.
  return el::Span({{"style", empty ? "background: #fbe1df;" : ""}}, {el::Text(label)});
}

el::El ValueRow(el::El label, el::El value) { return BlockRow(std::move(label), std::move(value)); }

}  // namespace

// Builds one entry per name from getAllDomains, in that order. A missing mail storage leaves
// MailStorageStr empty and the domain stays in the list, since a domain may be known only through
// a user provider. Any other storage error, or a failing provider lookup, ends the whole call.
Result<std::vector<DomainInfo>> getDomainInfos(const Context& ctx) {
  std::vector<DomainInfo> out;
  for (auto& domain : ORVO_TRY(getAllDomains(ctx))) {
    DomainInfo info{domain, {}, {}};
    auto ms = mailstorage::GetStorageByDomain(ctx, domain);
    if (ms) {
      // Starts with the description alone, so a storage without a host still has text and its
      // label is not marked. With a host it becomes, for example, "PostgreSQL, db.example.org".
      info.MailStorageStr = (*ms)->PluginDesc;
      // Storages that keep no host answer with an error.
      if (auto host = mailstorage::GetHost(ctx, domain); host && !host->empty()) info.MailStorageStr += ", " + *host;
    } else if (!commerr::Is(ms.error(), orvoerrors::ErrMailStorageNoSuchStorage())) {
      return commerr::Fail(std::move(ms.error()));
    }
    for (const auto& p : ORVO_TRY(userdb::GetProvidersByMailDomain(ctx, domain))) {
      std::string text = p->PluginDesc;
      // Providers that are no LDAP directory answer with an error.
      if (auto uris = userdb::GetLdapConnectionUris(ctx, p->PluginName, p->SourceID))
        for (const auto& u : *uris) text += ", " + u;
      info.UsersStorageStrs.push_back(std::move(text));
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<el::El> GetSmtpQueueBlock(const Context& ctx) {
  std::string text;
  // Two outcomes are kept apart here: an error leaves the function through ORVO_TRY, while a null
  // queue skips the body, so text stays empty and the row is shown with a marked label.
  if (auto q = ORVO_TRY(smtpqueue::GetQueueNoOpen(ctx))) {
    text = ORVO_TRY(q->GetDesc(ctx));
    // The host is optional: an error or an empty host leaves the description as it is.
    if (auto host = smtpqueue::GetHost(ctx); host && !host->empty()) text = fmt::format("{}, {}", text, *host);
  }
  return BlockRow(Marked("Очередь SMTP", text.empty()),
                  el::Div({{"style", "margin-left: auto; margin-right: auto; display: flex; justify-content: center;"}},
                          {el::Text(text)}));
}

Result<el::El> GetDomainsBlock(const Context& ctx) {
  el::Els rows;
  for (const auto& info : ORVO_TRY(getDomainInfos(ctx))) {
    el::Els users;
    for (const auto& u : info.UsersStorageStrs) users.push_back(el::Div({}, {el::Text(u)}));
    rows.push_back(BlockRow(
        el::Text(info.Domain),
        CentredTable("table",
                     {ValueRow(Marked("Хранилище", info.MailStorageStr.empty()), el::Text(info.MailStorageStr)),
                      ValueRow(Marked("Провайдеры БД пользователей", info.UsersStorageStrs.empty()),
                               el::Group(std::move(users)))})));
  }
  return BlockRow(el::Text("Интернет-домены"), CentredTable("table w-auto", std::move(rows)));
}

Result<el::El> GetAntispamBlock(const Context& ctx) {
  const auto s = ctx_funcs::GetCtxParams(ctx);
  // MustGet has no error result to check. A failing read throws out of this function, so it must
  // run under a guard such as the one in Page.
  const bool scan = s->SpamAV->MilterScan->MustGet(ctx);
  const std::string hostPort = s->SpamAV->MilterHostPort->MustGet(ctx);
  const std::string text =
      fmt::format("{}Статус: {}", hostPort.empty() ? "" : hostPort + ", ", scan ? "включен" : "выключен");
  return BlockRow(el::Text("Антиспам/антивирус"),
                  CentredTable("table w-auto", {ValueRow(el::Text("Milter-агент"), el::Text(text))}));
}

tk::Result Page(const Context& ctx, structs::Session& rec, Params) {
  el::Els rows;
  // Two error paths meet in this function: failed takes errors that blocks return, aborted takes
  // what is thrown inside the lambda. A return in the lambda leaves only the lambda, so both must
  // be checked after it.
  Error failed;
  Error aborted = noerrors::PanicToError([&] {
    // The list order is the order of rows on the page. These three share one signature; the blocks
    // below differ in arguments or result and are called one by one.
    for (auto block : {GetSmtpQueueBlock, GetDomainsBlock, GetAntispamBlock}) {
      auto row = block(ctx);
      if (!row) {
        failed = std::move(row.error());
        return;
      }
      rows.push_back(std::move(*row));
    }
    rows.push_back(GetMailBlock(ctx, rec));
    if (rec.HaveCalsFeatures)
      for (auto& r : GetDavBlocks(ctx, rec)) rows.push_back(std::move(r));
    auto dns = GetDnsBlock(ctx);
    if (!dns) {
      failed = std::move(dns.error());
      return;
    }
    rows.push_back(std::move(*dns));
  });
  // Both checks come before rows is used, so rows collected ahead of a failure are dropped and no
  // partial table is shown.
  if (aborted) return tools::TracedServerError(ctx, aborted);
  if (failed) return tools::TracedServerError(ctx, failed);
  tk::Result res;
  res.Title = "Информационная панель";
  return macros::Block("/ctl", std::move(res), el::Div({}, {CentredTable("table w-auto", std::move(rows))}));
}

}  // namespace orvo::ctl_ng::actions::dashboard
