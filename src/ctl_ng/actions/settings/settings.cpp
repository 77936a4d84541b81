// The main settings page: the rows of every main setting, their checks before any write, and the save.
#include "ctl_ng/actions/settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "cfg/cfg.h"
#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "migration/migration.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"
#include "util/idna.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::settings {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace base = orvosettings::base;
using nlohmann::json;

constexpr char kBase[] = "/ctl";
constexpr char kTitle[] = "Основные настройки";
// The versions offered for outgoing TLS, in the order shown.
const std::vector<std::string> kTlsVersions = {"1.3", "1.2", "1.0"};
constexpr int64_t kMaxMessageMiB = 1024;
constexpr int64_t kMaxClients = 100000;
constexpr int64_t kDayMinutes = 24 * 60;
constexpr int64_t kYearHours = 365 * 24;
constexpr int64_t kYearMinutes = kYearHours * 60;

enum class Kind { kHeading, kText, kNumber, kPort, kNumberMin, kBox, kLines, kChoice };

using AnyHandle = std::variant<std::monostate, std::shared_ptr<base::String>, std::shared_ptr<base::Int64>,
                               std::shared_ptr<base::Bool>, std::shared_ptr<base::StringList>>;

// What a text field's trimmed value must be, when it is not; none when it is fine.
using TextCheck = std::optional<std::string> (*)(const std::string& v);

// One row of the form: a heading (label only) or a field whose key is the
// form field's name and the settings key of its handle. Numbers lie in
// [min, max]; a text field may have a check; a port a listener of this
// server binds is marked listens.
struct Field {
  Kind kind;
  std::string key;
  std::string label;
  AnyHandle handle;
  int64_t min = 0;
  int64_t max = 0;
  TextCheck check = nullptr;
  bool listens = false;
};

Field H(std::string text) { return {Kind::kHeading, "", std::move(text), {}}; }
template <typename HandlePtr>
Field F(Kind kind, HandlePtr h, std::string label) {
  return {kind, h->Name, std::move(label), AnyHandle(h)};
}
// A text field with a check.
Field T(std::shared_ptr<base::String> h, std::string label, TextCheck check) {
  Field f = F(Kind::kText, std::move(h), std::move(label));
  f.check = check;
  return f;
}
// A number from 1 to max (type 3), or from min to max with min shown (type 6).
Field N(std::shared_ptr<base::Int64> h, std::string label, int64_t max) {
  Field f = F(Kind::kNumber, std::move(h), std::move(label));
  f.min = 1, f.max = max;
  return f;
}
Field NMin(std::shared_ptr<base::Int64> h, std::string label, int64_t min, int64_t max) {
  Field f = F(Kind::kNumberMin, std::move(h), std::move(label));
  f.min = min, f.max = max;
  return f;
}
Field P(std::shared_ptr<base::Int64> h, std::string label, bool listens = true) {
  Field f = F(Kind::kPort, std::move(h), std::move(label));
  f.min = 1, f.max = 65535, f.listens = listens;
  return f;
}

// A name for the greeting and HELO/EHLO: a host name, an internationalised
// one as its ASCII form.
std::optional<std::string> ServerNameFault(const std::string& v) {
  if (v.empty()) return "не может быть пустым";
  auto ascii = util::IdnaDomainToPunycode(v);
  if (ascii && helpers::IsHostName(*ascii)) return std::nullopt;
  return "должно быть именем хоста: метки из букв, цифр и дефисов через точку, не длиннее 253 байт";
}

// Empty is every address.
std::optional<std::string> ListenIPFault(const std::string& v) {
  if (v.empty() || helpers::IsIPAddress(v)) return std::nullopt;
  return "должно быть адресом IPv4 или IPv6 (пустое поле: все адреса)";
}

// The separator splits "user*master" logins: one character that no domain
// of an address holds (neither in a name nor in an address literal), so
// that the master's domain stays whole.
std::optional<std::string> SeparatorFault(const std::string& v) {
  const bool ok = v.size() == 1 && v[0] > ' ' && v[0] < 0x7f && !std::isalnum(static_cast<unsigned char>(v[0])) &&
                  std::string_view("-.@[]:").find(v[0]) == std::string_view::npos;
  if (ok) return std::nullopt;
  return "должно быть одним символом, которого не бывает в домене адреса: не буквой, не цифрой, не пробелом и не "
         "одним из «-», «.», «@», «[», «]», «:»";
}

// Every row in page order. The largest numbers: a message size whose SIZE
// in bytes fits in 31 bits; a thread per connection; a day for a queue pass
// and a send; a year for bans, failure records and greylist records.
std::vector<Field> Fields(const orvosettings::Settings& s) {
  return {
      H("Общие"),
      T(s.Srv->ServerName, "Имя сервера (используется в приветствии SMTP и в HELO/EHLO)", ServerNameFault),
      F(Kind::kText, s.Web->InboxCn, "Понятный псевдоним для папки INBOX (отображается в WEB-панели)"),
      N(s.Srv->MsgSizeLimit, "Макс. размер письма в МБ", kMaxMessageMiB),
      F(Kind::kText, s.Srv->VarDir, "Каталог ФС для рабочих данных сервера"),
      H("IMAP"),
      T(s.IMAP->ListenIP, "IP, на котором слушать порт IMAP", ListenIPFault),
      P(s.IMAP->PlainListenPort, "Порт IMAP"),
      P(s.IMAP->SslListenPort, "Порт IMAPS (SSL)"),
      N(s.IMAP->MaxClients, "Макс. количество одновременных входящих соединений IMAP", kMaxClients),
      H("SMTP"),
      T(s.SMTP->ListenIP, "IP, на котором слушать порт SMTP", ListenIPFault),
      P(s.SMTP->PlainListenPort, "Порт SMTP"),
      P(s.SMTP->SslListenPort, "Порт SMTPS (SSL)"),
      N(s.SMTP->MaxClients, "Макс. количество одновременных входящих соединений SMTP", kMaxClients),
      H("LMTP"),
      F(Kind::kBox, s.LMTP->Delivery,
        "Включить доставку писем через LMTP (в противном случае будет запущен собственный сервер IMAP"),
      F(Kind::kText, s.LMTP->Host, "Хост LMTP, с которым будем соединяться"),
      P(s.LMTP->Port, "Порт LMTP", false),
      H("Очередь писем"),
      NMin(s.Queue->ConcurrentJobs, "Число параллельных обработчиков очереди SMTP", 1, 1000),
      NMin(s.Queue->JobTtlMinutes, "Максимальное время одного прохода обработки очереди SMTP (минут)", 1, kDayMinutes),
      H("Антиспам/антивирус"),
      F(Kind::kBox, s.SpamAV->MilterScan, "Включить поддержку антивируса и/или антиспама (протокол milter)"),
      F(Kind::kText, s.SpamAV->MilterHostPort,
        "Хост и порт milter для подключения к антивирусу/антиспаму (хост:порт)"),
      N(s.SpamAV->MilterNetTimeout, "Сетевой таймаут ответа антивируса/антиспама (сек)", 3600),
      F(Kind::kText, s.SpamAV->SpamScoreMimeHeader,
        "Имя заголовка письма для указания количества очков спама (устанавливается антиспамом)"),
      H("Авторизация"),
      T(s.Auth->MasterUserSep, "Разделитель логина мастер-пользователя", SeparatorFault),
      F(Kind::kBox, s.Auth->NeedTLS, "Требовать шифрования TLS/SSL для авторизации"),
      F(Kind::kBox, s.Auth->Security->Enable, "Включить систему защиты авторизации (бан)"),
      N(s.Auth->Security->FailedAuthLookupMinutes, "Время жизни записи о проваленной попытке авторизации (минуты)",
        kYearMinutes),
      N(s.Auth->Security->BanTimeMinutes, "Длительность бана (минуты)", kYearMinutes),
      N(s.Auth->Security->MaxFailedAuthAttempts, "Макс. количество провалов авторизации до бана", 1000),
      F(Kind::kLines, s.Auth->Security->FailedAuthWhitelist,
        "Список исключения IP системы защиты авторизации (192.168.0.1 или 192.168.0.0/24)"),
      H("Шифрование транспорта"),
      F(Kind::kText, s.TransportEnc->SslCert, "Путь до сертификата SSL"),
      F(Kind::kText, s.TransportEnc->SslKey, "Путь до закрытого ключа SSL"),
      H("Отправка писем"),
      F(Kind::kChoice, s.Queue->SendMessages->RemoteTLSMinVer, "Минимальная версия TLS для исходящих соединений SMTP"),
      F(Kind::kLines, s.Queue->SendMessages->AllowPlainTransferForDomains,
        "Домены получателей, для которых разрешена незашифрованная отправка (один на строку)"),
      NMin(s.Queue->SendMessages->TimeoutSec, "Максимальное время отправки одного письма (секунды)", 10,
           kDayMinutes * 60),
      H("Сессии SMTP. Доступ"),
      F(Kind::kBox, s.SMTP->Access->BlackWhiteLists, "Включить белые/чёрный списки IP/email отправителей"),
      F(Kind::kLines, s.SMTP->Access->FullAllowedHosts, "Список IP с полным доступом (один на строку)"),
      F(Kind::kBox, s.SMTP->Access->AllowEmptySenderForFullAllowedHosts,
        "Разрешить пустой email отправителя для IP с полным доступом"),
      H("Сессии SMTP. Greylist"),
      F(Kind::kBox, s.SMTP->GreyList->Enable, "Включить Greylist"),
      F(Kind::kLines, s.SMTP->GreyList->SkipDomains,
        "Список исключения доменов отправителей для greylist-а (один на строку)"),
      N(s.SMTP->GreyList->RecordLifetimeHours, "Срок жизни записи серого списка greylist-а (часы)", kYearHours),
      N(s.SMTP->GreyList->WhitelistRecordLifetimeHours, "Срок жизни записи белого списка greylist-а (часы)",
        kYearHours),
      N(s.SMTP->GreyList->CleanExpiredGreyRecordsIntervalSec, "Интервал очистки устаревших записей greylist-а (сек)",
        kDayMinutes * 60),
      H("Сессии SMTP. DNSBL"),
      F(Kind::kBox, s.SMTP->DNSBL->Enable, "Включить проверки DNSBL"),
      N(s.SMTP->DNSBL->ListedAtThreshold, "Количество списков DNSBL в которых найден отправитель для блокировки письма",
        100),
      H("Сессии SMTP. SPF"),
      F(Kind::kBox, s.SMTP->SPF->BlockSpfFailedSenders, "Блокировать письма, отправители которых не прошли проверку SPF"),
      F(Kind::kBox, s.SMTP->SPF->AllowSPFNoneOrNeutral,
        "Разрешить письма, для отправителей которых записи SPF неправильные, либо отсутствуют"),
      H("DAV-сервисы (адресные книги, календари, файлы...)"),
      P(s.HTTP->PlainPort, "Порт HTTP"),
      P(s.HTTP->SslPort, "Порт HTTPS"),
      H("Отчёты о доставке"),
      F(Kind::kBox, s.Reports->AllowNotifyExternalUsers,
        "Разрешить отправку внешним отправителям отчётов о проблемах доставки"),
      N(s.Reports->RetryBeforeNotify, "Количество попыток доставки, после которых отправителю будет послан отчёт о проблеме",
        1000),
      H("Журналирование"),
      F(Kind::kBox, s.Log->ConnOpenClose, "Журналировать начало и конец сессий (IMAP/SMTP)"),
      H("Миграция с/на другой сервера"),
      F(Kind::kBox, s.Srv->MigrationMode, "Включить режим миграции с другого сервера"),
  };
}

// The order in which a save writes the fields.
const std::vector<std::string> kWriteOrder = {
    "ServerName", "FullallowedHosts", "AllowEmptySenderForFullallowedHosts", "SMTPListenIP", "SMTPListenPort",
    "SMTPSListenPort", "SMTPMaxClients", "QueueConcurrentJobs", "QueueJobTtlMinutes", "LMTPDelivery", "LMTPHost",
    "LMTPPort", "IMAPListenIP", "IMAPListenPort", "IMAPSListenPort", "IMAPMaxClients", "WebInboxCn", "MsgSizeLimit",
    "MilterScan", "MilterHostPort", "MilterNetTimeout", "SpamScoreMimeHeader", "Vardir", "SslCert", "SslKey",
    "RemoteTLSMinVer", "SmtpAllowPlainForDomains", "QueueSendTimeoutSec", "MasterUserSep", "GreylistSkipDomains",
    "GreylistRecordLifetimeHours", "WhitelistRecordLifetimeHours", "CleanExpiredGreyrecordsIntervalSec",
    "DnsblListedAtThreshold", "AuthNeedTLS", "AuthSecurity", "FailedAuthLookupMinutes", "BanTimeMinutes",
    "MaxFailedAuthAttempts", "FailedAuthWhitelist", "BlockSpfFailedSenders", "AllowSPFNoneOrNeutral",
    "CheckGreylist", "SmtpAcl", "CheckDnsbl", "LogConnOpenClose", "DAVPortHTTP", "DAVPortHTTPS",
    "AllowNotifyExternalUsers", "RetryBeforeNotify", "MigrationMode"};

template <typename T>
const std::shared_ptr<T>& As(const Field& f) {
  return std::get<std::shared_ptr<T>>(f.handle);
}

// The options of a choice field: the offered versions, and the stored value
// when it is none of them, so that a form saved unchanged keeps it.
tk::Rows ChoiceRows(const std::string& stored) {
  tk::Rows rows;
  for (const auto& v : kTlsVersions) rows.push_back({v, v, v == stored ? "selected" : ""});
  if (std::find(kTlsVersions.begin(), kTlsVersions.end(), stored) == kTlsVersions.end())
    rows.push_back({stored, stored, "selected"});
  return rows;
}

// The settings-form row of f with its stored value; aborts on a failed read.
orvotypes::ParamRow RowOf(const Context& ctx, const Field& f) {
  switch (f.kind) {
    case Kind::kHeading:
      return json::array({98, f.label});
    case Kind::kText:
      return json::array({1, f.key, f.label, As<base::String>(f)->MustGet(ctx)});
    case Kind::kNumber:
    case Kind::kPort:
      return json::array({3, f.key, f.label, As<base::Int64>(f)->MustGet(ctx)});
    case Kind::kNumberMin:
      return json::array({6, f.key, f.label, As<base::Int64>(f)->MustGet(ctx), f.min});
    case Kind::kBox:
      return json::array({4, f.key, f.label, As<base::Bool>(f)->MustGet(ctx)});
    case Kind::kLines:
      return json::array({5, f.key, f.label, As<base::StringList>(f)->MustGet(ctx)});
    case Kind::kChoice: {
      json options = json::array();
      for (const auto& r : ChoiceRows(As<base::String>(f)->MustGet(ctx))) options.push_back(r);
      return json::array({97, f.key, f.label, options});
    }
  }
  return nullptr;
}

std::string Named(const Field& f) { return fmt::format("«{}» ({})", f.label, f.key); }

// Why the posted value v of f cannot be saved; none when it can. Aborts on a failed read.
std::optional<std::string> Refusal(const Context& ctx, const Field& f, const std::string& v) {
  const std::string named = Named(f);
  switch (f.kind) {
    case Kind::kText: {
      if (!f.check) return std::nullopt;
      auto fault = f.check(orvosettings::text::TrimSpace(v));
      if (fault) return fmt::format("Поле {} {}", named, *fault);
      return std::nullopt;
    }
    case Kind::kNumber:
    case Kind::kPort:
    case Kind::kNumberMin: {
      auto n = orvosettings::text::ParseInt64(v);
      if (!n) return fmt::format("Поле {} должно быть целым числом", named);
      if (f.kind == Kind::kPort && (*n < f.min || *n > f.max))
        return fmt::format("Поле {} должно быть номером порта от {} до {}", named, f.min, f.max);
      if (*n < f.min) return fmt::format("Поле {} должно быть не меньше {}", named, f.min);
      if (*n > f.max) return fmt::format("Поле {} должно быть не больше {}", named, f.max);
      return std::nullopt;
    }
    case Kind::kChoice: {
      const std::string t = orvosettings::text::TrimSpace(v);
      if (std::find(kTlsVersions.begin(), kTlsVersions.end(), t) != kTlsVersions.end()) return std::nullopt;
      if (t == As<base::String>(f)->MustGet(ctx)) return std::nullopt;
      return fmt::format("Недопустимое значение поля {}", named);
    }
    default:
      return std::nullopt;
  }
}

// Two listeners on one port: the refusal naming the later field of the
// form and what holds the port already. Every listener counts, also one
// that is off in this run: the TLS ones start as soon as a certificate and
// key are in place, and SMTP with the queue store. The INI file's ports
// are those of the console and the control service. Callers checked that
// every port parses.
std::optional<std::string> PortClash(const std::vector<Field>& fields, const Params& params) {
  const auto& ini = cfg::GetIni();
  std::vector<std::pair<int64_t, std::string>> taken = {
      {ini.HttpPort, "веб-консолью (httpPort в файле INI)"},
      {ini.HttpsPort, "веб-консолью по HTTPS (httpsPort в файле INI)"},
      {ini.CtlPort, "службой управления (ctlPort в файле INI)"}};
  for (const auto& f : fields) {
    if (!f.listens) continue;
    const int64_t port = *orvosettings::text::ParseInt64(tools::Param(params, f.key));
    for (const auto& [p, holder] : taken)
      if (p == port) return fmt::format("Порт {} поля {} уже занят {}", port, Named(f), holder);
    taken.emplace_back(port, "полем " + Named(f));
  }
  return std::nullopt;
}

void Write(const Context& ctx, const Field& f, const std::string& v) {
  std::visit(
      [&](const auto& h) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(h)>, std::monostate>) h->SetFromWeb(ctx, v);
      },
      f.handle);
}

// The page: an optional red notice, then the form of rows.
tk::Result Shown(const Context& ctx, const Params& form, const std::string& err) {
  auto rows = GetParams(ctx, form);
  if (!rows) return tools::TracedServerError(ctx, rows.error());
  rows->push_back(el::Tr({el::Td({el::Text("")}),
                          el::Td({tk::ConfirmedSubmit("Обновить", "btn btn-outline-success btn-block",
                                                      "Сервер будет перезапущен")})}));
  el::El formEl =
      tk::PostForm(kBase, {tk::Hidden("action", "update_settings"), el::Table(tk::CentredTable(), {el::Tbody(*rows)})});
  el::El notice;
  if (!err.empty()) notice = tk::Alert("danger", err);
  tk::Result res;
  res.Title = kTitle;
  res.CSS = tools::SettingsFormStyle();
  return macros::Block(kBase, std::move(res), notice ? el::Group({notice, formEl}) : formEl);
}

}  // namespace

Result<el::Els> GetParams(const Context& ctx, const Params& form) {
  auto tree = ctx_funcs::GetCtxParams(ctx);
  orvotypes::ParamRows rows;
  if (Error err = noerrors::PanicToError([&] {
        for (const auto& f : Fields(*tree)) rows.push_back(RowOf(ctx, f));
      }))
    return commerr::Fail(err);
  return tools::ConstructParamsWithArgs(rows, form);
}

Result<std::optional<std::string>> CheckParams(const Context& ctx, const Params& params) {
  auto tree = ctx_funcs::GetCtxParams(ctx);
  std::optional<std::string> refusal;
  if (Error err = noerrors::PanicToError([&] {
        const auto fields = Fields(*tree);
        for (const auto& f : fields)
          if ((refusal = Refusal(ctx, f, tools::Param(params, f.key)))) return;
        refusal = PortClash(fields, params);
      }))
    return commerr::Fail(err);
  return refusal;
}

Status SetParams(const Context& ctx, const Params& params) {
  auto tree = ctx_funcs::GetCtxParams(ctx);
  std::map<std::string, Field> byKey;
  for (auto& f : Fields(*tree))
    if (f.kind != Kind::kHeading) byKey.emplace(f.key, std::move(f));
  if (Error err = noerrors::PanicToError([&] {
        for (const auto& key : kWriteOrder) Write(ctx, byKey.at(key), tools::Param(params, key));
      }))
    return commerr::Fail(err);
  ORVO_TRY(cfg::SaveCfg());
  util::Restart(ctx);
  return Ok();
}

tk::Result Page(const Context& ctx, structs::Session&, Params) { return Shown(ctx, {}, ""); }

tk::Result Update(const Context& ctx, structs::Session& rec, Params params) {
  auto refusal = CheckParams(ctx, params);
  if (!refusal) return tools::TracedServerError(ctx, refusal.error());
  if (*refusal) {
    // The posted values stay in the fields; a choice that is no option shows the stored one.
    const std::string& tls = tools::Param(params, "RemoteTLSMinVer");
    if (std::find(kTlsVersions.begin(), kTlsVersions.end(), tls) == kTlsVersions.end())
      params.erase("RemoteTLSMinVer");
    return Shown(ctx, params, **refusal);
  }
  if (Status st = SetParams(ctx, params); !st) return tools::TracedServerError(ctx, st.error());
  auto acl = ctx_funcs::GetCtxParams(ctx)->SMTP->Access->BlackWhiteLists->Get(ctx);
  if (!acl) return tools::TracedServerError(ctx, acl.error());
  rec.SmtpACL = *acl;
  rec.MigrationMode = migration::Enabled(ctx);
  return Shown(ctx, {}, "");
}

}  // namespace orvo::ctl_ng::actions::settings
