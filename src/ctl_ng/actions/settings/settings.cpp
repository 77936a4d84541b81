// The main settings page: the rows of every main setting, their checks before any write, and the save.
#include "ctl_ng/actions/settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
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
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/orvosettings/text.h"
#include "util/util.h"

namespace orvo::ctl_ng::actions::settings {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
namespace base = orvosettings::base;
using nlohmann::json;

constexpr char kBase[] = "/ctl";
constexpr char kTitle[] = "Основные настройки";
const el::Params kTable = {{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}};
// The versions offered for outgoing TLS, in the order shown.
const std::vector<std::string> kTlsVersions = {"1.3", "1.2", "1.0"};

enum class Kind { kHeading, kText, kNumber, kPort, kNumberMin, kBox, kLines, kChoice };

using AnyHandle = std::variant<std::monostate, std::shared_ptr<base::String>, std::shared_ptr<base::Int64>,
                               std::shared_ptr<base::Bool>, std::shared_ptr<base::StringList>>;

// One row of the form: a heading (label only) or a field whose key is the
// form field's name and the settings key of its handle.
struct Field {
  Kind kind;
  std::string key;
  std::string label;
  AnyHandle handle;
  int64_t min = 0;
  bool required = false;
};

Field H(std::string text) { return {Kind::kHeading, "", std::move(text), {}}; }
template <typename HandlePtr>
Field F(Kind kind, HandlePtr h, std::string label, int64_t min = 0) {
  return {kind, h->Name, std::move(label), AnyHandle(h), min};
}

// Every row in page order.
std::vector<Field> Fields(const orvosettings::Settings& s) {
  Field serverName = F(Kind::kText, s.Srv->ServerName, "Имя сервера (используется в приветствии SMTP и в HELO/EHLO)");
  serverName.required = true;
  return {
      H("Общие"),
      serverName,
      F(Kind::kText, s.Web->InboxCn, "Понятный псевдоним для папки INBOX (отображается в WEB-панели)"),
      F(Kind::kNumber, s.Srv->MsgSizeLimit, "Макс. размер письма в МБ"),
      F(Kind::kText, s.Srv->VarDir, "Каталог ФС для рабочих данных сервера"),
      H("IMAP"),
      F(Kind::kText, s.IMAP->ListenIP, "IP, на котором слушать порт IMAP"),
      F(Kind::kPort, s.IMAP->PlainListenPort, "Порт IMAP"),
      F(Kind::kPort, s.IMAP->SslListenPort, "Порт IMAPS (SSL)"),
      F(Kind::kNumber, s.IMAP->MaxClients, "Макс. количество одновременных входящих соединений IMAP"),
      H("SMTP"),
      F(Kind::kText, s.SMTP->ListenIP, "IP, на котором слушать порт SMTP"),
      F(Kind::kPort, s.SMTP->PlainListenPort, "Порт SMTP"),
      F(Kind::kPort, s.SMTP->SslListenPort, "Порт SMTPS (SSL)"),
      F(Kind::kNumber, s.SMTP->MaxClients, "Макс. количество одновременных входящих соединений SMTP"),
      H("LMTP"),
      F(Kind::kBox, s.LMTP->Delivery,
        "Включить доставку писем через LMTP (в противном случае будет запущен собственный сервер IMAP"),
      F(Kind::kText, s.LMTP->Host, "Хост LMTP, с которым будем соединяться"),
      F(Kind::kPort, s.LMTP->Port, "Порт LMTP"),
      H("Очередь писем"),
      F(Kind::kNumberMin, s.Queue->ConcurrentJobs, "Число параллельных обработчиков очереди SMTP", 1),
      F(Kind::kNumberMin, s.Queue->JobTtlMinutes, "Максимальное время одного прохода обработки очереди SMTP (минут)",
        1),
      H("Антиспам/антивирус"),
      F(Kind::kBox, s.SpamAV->MilterScan, "Включить поддержку антивируса и/или антиспама (протокол milter)"),
      F(Kind::kText, s.SpamAV->MilterHostPort,
        "Хост и порт milter для подключения к антивирусу/антиспаму (хост:порт)"),
      F(Kind::kNumber, s.SpamAV->MilterNetTimeout, "Сетевой таймаут ответа антивируса/антиспама (сек)"),
      F(Kind::kText, s.SpamAV->SpamScoreMimeHeader,
        "Имя заголовка письма для указания количества очков спама (устанавливается антиспамом)"),
      H("Авторизация"),
      F(Kind::kText, s.Auth->MasterUserSep, "Разделитель логина мастер-пользователя"),
      F(Kind::kBox, s.Auth->NeedTLS, "Требовать шифрования TLS/SSL для авторизации"),
      F(Kind::kBox, s.Auth->Security->Enable, "Включить систему защиты авторизации (бан)"),
      F(Kind::kNumber, s.Auth->Security->FailedAuthLookupMinutes,
        "Время жизни записи о проваленной попытке авторизации (минуты)"),
      F(Kind::kNumber, s.Auth->Security->BanTimeMinutes, "Длительность бана (минуты)"),
      F(Kind::kNumber, s.Auth->Security->MaxFailedAuthAttempts, "Макс. количество провалов авторизации до бана"),
      F(Kind::kLines, s.Auth->Security->FailedAuthWhitelist,
        "Список исключения IP системы защиты авторизации (192.168.0.1 или 192.168.0.0/24)"),
      H("Шифрование транспорта"),
      F(Kind::kText, s.TransportEnc->SslCert, "Путь до сертификата SSL"),
      F(Kind::kText, s.TransportEnc->SslKey, "Путь до закрытого ключа SSL"),
      H("Отправка писем"),
      F(Kind::kChoice, s.Queue->SendMessages->RemoteTLSMinVer, "Минимальная версия TLS для исходящих соединений SMTP"),
      F(Kind::kLines, s.Queue->SendMessages->AllowPlainTransferForDomains,
        "Домены получателей, для которых разрешена незашифрованная отправка (один на строку)"),
      F(Kind::kNumberMin, s.Queue->SendMessages->TimeoutSec, "Максимальное время отправки одного письма (секунды)",
        10),
      H("Сессии SMTP. Доступ"),
      F(Kind::kBox, s.SMTP->Access->BlackWhiteLists, "Включить белые/чёрный списки IP/email отправителей"),
      F(Kind::kLines, s.SMTP->Access->FullAllowedHosts, "Список IP с полным доступом (один на строку)"),
      F(Kind::kBox, s.SMTP->Access->AllowEmptySenderForFullAllowedHosts,
        "Разрешить пустой email отправителя для IP с полным доступом"),
      H("Сессии SMTP. Greylist"),
      F(Kind::kBox, s.SMTP->GreyList->Enable, "Включить Greylist"),
      F(Kind::kLines, s.SMTP->GreyList->SkipDomains,
        "Список исключения доменов отправителей для greylist-а (один на строку)"),
      F(Kind::kNumber, s.SMTP->GreyList->RecordLifetimeHours, "Срок жизни записи серого списка greylist-а (часы)"),
      F(Kind::kNumber, s.SMTP->GreyList->WhitelistRecordLifetimeHours,
        "Срок жизни записи белого списка greylist-а (часы)"),
      F(Kind::kNumber, s.SMTP->GreyList->CleanExpiredGreyRecordsIntervalSec,
        "Интервал очистки устаревших записей greylist-а (сек)"),
      H("Сессии SMTP. DNSBL"),
      F(Kind::kBox, s.SMTP->DNSBL->Enable, "Включить проверки DNSBL"),
      F(Kind::kNumber, s.SMTP->DNSBL->ListedAtThreshold,
        "Количество списков DNSBL в которых найден отправитель для блокировки письма"),
      H("Сессии SMTP. SPF"),
      F(Kind::kBox, s.SMTP->SPF->BlockSpfFailedSenders, "Блокировать письма, отправители которых не прошли проверку SPF"),
      F(Kind::kBox, s.SMTP->SPF->AllowSPFNoneOrNeutral,
        "Разрешить письма, для отправителей которых записи SPF неправильные, либо отсутствуют"),
      H("DAV-сервисы (адресные книги, календари, файлы...)"),
      F(Kind::kPort, s.HTTP->PlainPort, "Порт HTTP"),
      F(Kind::kPort, s.HTTP->SslPort, "Порт HTTPS"),
      H("Отчёты о доставке"),
      F(Kind::kBox, s.Reports->AllowNotifyExternalUsers,
        "Разрешить отправку внешним отправителям отчётов о проблемах доставки"),
      F(Kind::kNumber, s.Reports->RetryBeforeNotify,
        "Количество попыток доставки, после которых отправителю будет послан отчёт о проблеме"),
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

// Why the posted value v of f cannot be saved; none when it can. Aborts on a failed read.
std::optional<std::string> Refusal(const Context& ctx, const Field& f, const std::string& v) {
  const std::string named = fmt::format("«{}» ({})", f.label, f.key);
  switch (f.kind) {
    case Kind::kText:
      if (f.required && orvosettings::text::TrimSpace(v).empty())
        return fmt::format("Поле {} не может быть пустым", named);
      return std::nullopt;
    case Kind::kNumber:
    case Kind::kPort:
    case Kind::kNumberMin: {
      auto n = orvosettings::text::ParseInt64(v);
      if (!n) return fmt::format("Поле {} должно быть целым числом", named);
      if (f.kind == Kind::kPort && (*n < 1 || *n > 65535))
        return fmt::format("Поле {} должно быть номером порта от 1 до 65535", named);
      if (f.kind == Kind::kNumberMin && *n < f.min)
        return fmt::format("Поле {} должно быть не меньше {}", named, f.min);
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
  el::El formEl = el::Form({{"action", kBase},
                            {"method", "post"},
                            {"accept-charset", "utf-8"},
                            {"enctype", "application/x-www-form-urlencoded"}},
                           {tk::Hidden("action", "update_settings"), el::Table(kTable, {el::Tbody(*rows)})});
  el::El notice;
  if (!err.empty())
    notice = el::Div({{"class", "alert alert-danger"}, {"role", "alert"}}, {el::Text(el::HtmlEscape(err))});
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
        for (const auto& f : Fields(*tree))
          if ((refusal = Refusal(ctx, f, tools::Param(params, f.key)))) return;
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
