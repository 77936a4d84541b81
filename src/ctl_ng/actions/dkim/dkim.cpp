// The DKIM key pages of the administrator's console.
#include "ctl_ng/actions/dkim/dkim.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "dkim/dkim.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/helpers/helpers.h"
#include "util/idna.h"

namespace orvo::ctl_ng::actions::dkim {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace store = orvo::dkim;

constexpr char kBase[] = "/ctl";

// A domain as the mail services compare it: lower-cased, its "xn--" labels decoded (a name that
// does not decode is compared lower-cased as it stands).
std::string DomainKey(const std::string& domain) {
  const std::string lower = helpers::StringSliceToLower({domain}).front();
  auto unicode = util::IdnaToUnicode(lower);
  return unicode ? helpers::StringSliceToLower({*unicode}).front() : lower;
}

// The local domain that domain names, as the mail-storage list holds it; empty when none does.
Result<std::string> ServedDomain(const Context& ctx, const std::string& domain) {
  const std::string want = DomainKey(domain);
  if (want.empty()) return std::string();
  for (const auto& d : ORVO_TRY(plugins::actions::mailstorage::GetLocalDomains(ctx)))
    if (DomainKey(d) == want) return d;
  return std::string();
}

// The keyless local domains in the order of the mail-storage list.
Result<std::vector<std::string>> KeylessDomains(const Context& ctx) {
  auto domains = ORVO_TRY(plugins::actions::mailstorage::GetLocalDomains(ctx));
  std::vector<std::string> out;
  for (const auto& d : domains) {
    auto txt = store::GetDnsTxt(ctx, d);
    if (txt) continue;
    if (!commerr::Is(txt.error(), store::ErrNoDkimKeyForDomain())) return commerr::Fail(txt.error());
    out.push_back(d);
  }
  return out;
}

// The creation form. fixedDomain: the domain as text and hidden field, else
// a select of the keyless domains (the posted one chosen, else the first).
// form: the values the selector and size fields show (empty: their defaults).
tk::Result Form(const Context& ctx, const std::string& fixedDomain, const std::string& selector,
                const Params& form) {
  el::El domainCell;
  if (!fixedDomain.empty()) {
    domainCell = el::Td({el::Text(fixedDomain), tk::Hidden("mail_domain", fixedDomain)});
  } else {
    auto keyless = KeylessDomains(ctx);
    if (!keyless) return tools::TracedServerError(ctx, keyless.error());
    const std::string& posted = tools::Param(form, "mail_domain");
    const bool postedOffered = helpers::StringSliceContains(*keyless, posted);
    tk::Rows rows;
    for (const auto& d : *keyless) {
      const bool chosen = postedOffered ? d == posted : rows.empty();
      rows.push_back({d, d, chosen ? "selected" : ""});
    }
    domainCell = el::Td({tk::BsSelect("mail_domain", rows)});
  }
  const orvotypes::ParamRows fields{
      nlohmann::json::array({1, "selector", "Селектор", selector}),
      nlohmann::json::array({6, "bits", "Размер ключа в битах", kMinBits, kMinBits}),
  };
  el::Els trs{el::Tr({el::Td({el::Text("Домен")}), domainCell})};
  for (auto& r : tools::ConstructParamsWithArgs(fields, form)) trs.push_back(std::move(r));
  trs.push_back(el::Tr({el::Td({el::Text("")}),
                        el::Td({tk::Submit("Сохранить ключ", "btn btn-outline-success btn-block")})}));
  el::El html =
      tk::PostForm(kBase, {tk::Hidden("action", "save_dkim_key"), el::Table(tk::CentredTable(), {el::Tbody(trs)})});
  const std::string& err = tools::Param(form, "err_msg");
  tk::Result res;
  res.Title = "Создать ключ DKIM";
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{"dkim", {}});
  return macros::Block(kBase, std::move(res), el::Group({err.empty() ? nullptr : tk::Alert("danger", err), html}));
}

// The form again after a refused field: the posted values stay in the fields.
tk::Result Refused(const Context& ctx, Params params, std::string why) {
  const std::string domain = tools::Param(params, "mail_domain");
  // A domain that has a key came from "Пересоздать": its form fixes the domain.
  auto txt = store::GetDnsTxt(ctx, domain);
  if (!txt && !commerr::Is(txt.error(), store::ErrNoDkimKeyForDomain()))
    return tools::TracedServerError(ctx, txt.error());
  params["err_msg"] = std::move(why);
  return Form(ctx, txt ? domain : "", tools::Param(params, "selector"), params);
}

// The size as posted: an optionally signed decimal integer, nothing else.
std::optional<int> ParseBits(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

bool ValidSelector(std::string_view s) { return helpers::IsHostName(s); }

tk::Result ListPage(const Context& ctx, structs::Session&, Params) {
  auto domains = plugins::actions::mailstorage::GetLocalDomains(ctx);
  if (!domains) return tools::TracedServerError(ctx, domains.error());
  std::sort(domains->begin(), domains->end());
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& d : *domains) {
    auto txt = store::GetDnsTxt(ctx, d);
    if (!txt) {
      if (commerr::Is(txt.error(), store::ErrNoDkimKeyForDomain())) continue;
      return tools::TracedServerError(ctx, txt.error());
    }
    keyed.emplace_back(d, std::move(*txt));
  }

  el::El content;
  if (keyed.empty()) {
    content = tk::Alert("secondary", "Нет существующих ключей DKIM");
  } else {
    auto menu = tk::NewMenu(kBase);
    el::Els rows;
    for (const auto& [domain, txt] : keyed) {
      const el::Params p{{"mail_domain", domain}};
      el::El buttons = el::Div(
          {{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}},
          {menu.Item("dkim_genkey", "Пересоздать", "btn btn-outline-primary btn-sm btn-block", p),
           menu.ConfirmedMenuItem("delete_dkim_key", "Удалить", "btn btn-outline-danger btn-sm btn-block",
                                  fmt::format("Удалить DKIM домена {} ?", domain), p)});
      rows.push_back(
          el::Tr({el::Tag("td", {{"class", "col-3"}}, {el::Text(domain)}),
                  el::Tag("td", {{"class", "col-6"}},
                          {el::Span({{"style", "font-size: small; line-break: anywhere;"}}, {el::Text(txt)})}),
                  el::Tag("td", {{"class", "col-3"}}, {buttons})}));
    }
    el::Els head;
    for (const char* h : {"Домен", "TXT-запись для зоны DNS", "Действие"})
      head.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
    content = el::Table(tk::CentredTable(), {el::Thead({el::Tr(head)}), el::Tbody(rows)});
  }

  tk::Result res;
  res.Title = "Ключи DKIM";
  if (domains->size() != keyed.size()) {
    auto menu = tk::NewMenu(kBase);
    res.Controls.push_back(el::Li({{"class", "mb-1"}}, {menu.Item("dkim_genkey", "Добавить ключ DKIM",
                                                                  "btn btn-outline-primary btn-sm btn-block", {})}));
  }
  return macros::Block(kBase, std::move(res), content);
}

tk::Result GenPage(const Context& ctx, structs::Session&, Params params) {
  const std::string domain = tools::Param(params, "mail_domain");
  if (domain.empty()) return Form(ctx, "", "mail", {});
  auto cur = store::GetPrivKeySelector(ctx, domain);
  if (!cur) return tools::TracedServerError(ctx, cur.error());
  return Form(ctx, domain, cur->selector, {});
}

tk::Result Save(const Context& ctx, structs::Session& rec, Params params) {
  const std::string posted = tools::Param(params, "mail_domain");
  const std::string selector = tools::Param(params, "selector");
  // Every field is checked before a key is made: a refusal leaves the stored key as it was.
  // The key is kept under the served domain's own name, which the signing of its mail looks up.
  auto served = ServedDomain(ctx, posted);
  if (!served) return tools::TracedServerError(ctx, served.error());
  if (served->empty())
    return Refused(ctx, std::move(params), fmt::format("Домен «{}» не обслуживается сервером", posted));
  const std::string& domain = *served;
  if (!ValidSelector(selector))
    return Refused(ctx, std::move(params),
                   "Селектор: латинские буквы, цифры и дефисы, части до 63 знаков через точку");
  auto bits = ParseBits(tools::Param(params, "bits"));
  if (!bits || *bits < kMinBits || *bits > kMaxBits)
    return Refused(ctx, std::move(params),
                   fmt::format("Размер ключа в битах: целое число от {} до {}", kMinBits, kMaxBits));
  if (Status st = store::GenereateNewDkimKeyForDomain(ctx, domain, selector, *bits); !st)
    return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

tk::Result Delete(const Context& ctx, structs::Session& rec, Params params) {
  const std::string domain = tools::Param(params, "mail_domain");
  if (domain.empty()) return tools::TracedServerError(ctx, commerr::New("delete dkim key: no domain given"));
  if (Status st = store::RemoveDomainKey(ctx, domain); !st) return tools::TracedServerError(ctx, st.error());
  return ListPage(ctx, rec, {});
}

}  // namespace orvo::ctl_ng::actions::dkim
