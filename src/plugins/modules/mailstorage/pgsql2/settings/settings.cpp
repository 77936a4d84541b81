/*
 * Keeps a mail domain's storage settings as separate keys in the context's settings database and
 * turns them into form rows. A submitted form goes through Set, which checks the fields and writes
 * them key by key; GetParams reads the keys back into one record, and FromParams lays that record
 * out as rows whose field names Set expects. The domain list is the gate: Set adds to it, while
 * GetParams and Del refuse a domain it does not hold. There is no transaction around the writes,
 * so checks and reads of old values have to come before the writes that depend on them.
 */
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::settings {

using orvotypes::ParamRows;
using orvotypes::SettingsDbPlugin;
using nlohmann::json;

namespace {

// A default folder: stored key, form field, label, default name.
struct FolderKey {
  // Names both the settings key and the entry in IMAPDefaultFolders; the form uses the separate
  // field name.
  const char* key;
  const char* field;
  const char* label;
  const char* def;
};
// The order here is the order of the form rows and of the writes in Set. Set, Del, FromParams and
// EmptyParams loop over this table, but GetParams has its own list of keys, so a new folder must
// be added there too.
constexpr FolderKey kFolders[] = {
    {"Archive", "dfArchive", "Архивная папка", "Архив"},
    {"Drafts", "dfDrafts", "Папка черновиков", "Черновики"},
    {"Junk", "dfJunk", "Папка спама", "Спам"},
    {"Sent", "dfSent", "Папка отправленных", "Отправленные"},
    {"Trash", "dfTrash", "Папка корзины", "Корзина"},
    {"SharedRoot", "dfSharedRoot", "Корневая папка общих папок", "Общие папки"},
};
// Shared by Del and by SetSmartHost when the field is emptied, so both remove the same four keys.
constexpr const char* kSmartHostKeys[] = {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"};

// Absent and empty fields look the same to callers: a missing "MaxConn" then fails as an invalid
// integer, while a missing "Host" is stored as empty text.
std::string Field(const orvotypes::FormParams& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// "+5433" skips one character and gives 5433. "+-5" keeps its plus so that from_chars refuses it,
// and a lone "+" is refused too.
Result<int64_t> ParseInt(std::string_view field, std::string_view s) {
  int64_t v = 0;
  // from_chars takes no "+"; a signed decimal may have one.
  size_t skip = s.size() > 1 && s[0] == '+' && s[1] != '-' ? 1 : 0;
  auto [p, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), v);
  // The number must fill the text and fit 64 bits: "54 32" stops at the space and
  // 99999999999999999999 is out of range.
  if (s.size() == skip || ec != std::errc() || p != s.data() + s.size())
    return commerr::Fail(commerr::Errorf("{}: invalid integer \"{}\"", field, s));
  return v;
}

// What a non-empty "smart_host" field stores: host and port from the text
// after the last "@" (pieces after a second ":" ignored), the credentials
// only from exactly one "@" preceded by two non-empty ":"-pieces.
struct SmartHostField {
  std::string host;
  int64_t port = 0;
  // Unset means the text gave no usable credentials; SetSmartHost then chooses between keeping and
  // clearing the stored ones.
  std::optional<std::pair<std::string, std::string>> cred;
};

Result<SmartHostField> ParseSmartHostField(std::string_view text) {
  // Searching from the end lets "a:b@c:d@h:4" still give host h and port 4, though its credentials
  // are not taken.
  const size_t at = text.rfind('@');
  const std::string_view hostPort = at == std::string_view::npos ? text : text.substr(at + 1);
  const size_t colon = hostPort.find(':');
  if (colon == std::string_view::npos)
    return commerr::Fail(commerr::Errorf("smart_host: no port in \"{}\"", hostPort));
  std::string_view port = hostPort.substr(colon + 1);
  // For "h:8:9" the text after the first colon is "8:9", cut here to "8".
  port = port.substr(0, port.find(':'));
  SmartHostField f{std::string(hostPort.substr(0, colon)), ORVO_TRY(ParseInt("smart_host", port)), std::nullopt};
  // A first "@" at another position than the last means there are several, so no credentials are
  // read.
  if (at == std::string_view::npos || text.find('@') != at) return f;
  const std::string_view cred = text.substr(0, at);
  const size_t c = cred.find(':');
  // Both pieces must be non-empty and there may be no second colon: "x:y" passes, while ":p2",
  // "x:" and "a:b:c" do not.
  if (c != std::string_view::npos && c > 0 && c + 1 < cred.size() && cred.find(':', c + 1) == std::string_view::npos)
    f.cred.emplace(std::string(cred.substr(0, c)), std::string(cred.substr(c + 1)));
  return f;
}

// Applies the smart-host field in three outcomes: empty text deletes the keys, full credentials
// replace the stored ones, and text without them keeps or clears what is stored.
Status SetSmartHost(const Context& ctx, SettingsDbPlugin& db, const std::string& root, const std::string& domain,
                    const std::string& text) {
  if (text.empty()) {
    for (const char* k : kSmartHostKeys) ORVO_TRY(db.Del(ctx, Key(root, domain, k)));
    return Ok();
  }
  // Parsed before anything is written: no half-stored smart host.
  auto f = ORVO_TRY(ParseSmartHostField(text));
  // A field without credentials keeps the stored ones only for the host and
  // port they were stored for: they never go to a relay the form names anew.
  bool keepCred = false;
  // The old host and port must be read before the two writes below replace them, or the comparison
  // would always match. With u:p@old:1 stored, "old:1" keeps the credentials and "u@old:2" does
  // not.
  if (!f.cred) {
    const std::string host = ORVO_TRY(db.GetString(ctx, Key(root, domain, "SmartHost|Host")));
    const int64_t port = ORVO_TRY(db.GetInt(ctx, Key(root, domain, "SmartHost|Port")));
    keepCred = f.host == host && f.port == port;
  }
  ORVO_TRY(db.SetString(ctx, Key(root, domain, "SmartHost|Host"), f.host));
  ORVO_TRY(db.SetInt(ctx, Key(root, domain, "SmartHost|Port"), f.port));
  if (keepCred) return Ok();
  // Reached when the relay changed and no credentials were given: the old pair is deleted, not
  // blanked.
  if (!f.cred) {
    ORVO_TRY(db.Del(ctx, Key(root, domain, "SmartHost|User")));
    ORVO_TRY(db.Del(ctx, Key(root, domain, "SmartHost|Pass")));
    return Ok();
  }
  ORVO_TRY(db.SetString(ctx, Key(root, domain, "SmartHost|User"), f.cred->first));
  ORVO_TRY(db.SetString(ctx, Key(root, domain, "SmartHost|Pass"), f.cred->second));
  return Ok();
}

// The TLS modes the form offers: empty keeps the default of the
// connection (util::pg::DefaultSslMode), the others are stored as named.
constexpr std::pair<const char*, const char*> kSslModes[] = {
    {"По умолчанию (prefer, или режим из PGSSLMODE)", ""},
    {"prefer: TLS, если сервер его предлагает", "prefer"},
    {"require: только TLS, без проверки сертификата", "require"},
    {"verify-ca: TLS, сертификат подписан CA", "verify-ca"},
    {"verify-full: TLS, сертификат CA на имя сервера", "verify-full"},
};

// Each option is label, value and a selected mark. An empty mode marks the first entry; a stored
// mode that is not in the table marks none.
json SslModeOptions(const std::string& mode) {
  json options = json::array();
  for (const auto& [label, value] : kSslModes)
    options.push_back(json::array({label, value, mode == value ? "selected" : ""}));
  return options;
}

// Empty passes without asking util::pg, because it is the value of the form's default option.
Status CheckSslMode(const std::string& mode) {
  if (mode.empty() || util::pg::IsSettableSslMode(mode)) return Ok();
  return commerr::Fail(
      commerr::Errorf("SslMode: \"{}\" is not one of prefer, require, verify-ca, verify-full", mode));
}

// The user appears only when a password is stored as well. The result "u@old:1" has no colon
// before the "@", so when it is posted back it parses as having no credentials, and SetSmartHost
// keeps the stored pair for the same host and port.
std::string SmartHostText(const std::shared_ptr<orvotypes::SmartHost>& sh) {
  if (!sh) return "";
  if (!sh->User.empty() && !sh->Pass.empty()) return fmt::format("{}@{}:{}", sh->User, sh->Host, sh->Port);
  return fmt::format("{}:{}", sh->Host, sh->Port);
}

// A folder missing from the record shows as an empty field, not as an error.
std::string Folder(const structs::StorageParams& p, const char* key) {
  auto it = p.IMAPDefaultFolders.find(key);
  return it == p.IMAPDefaultFolders.end() ? std::string() : it->second;
}

}  // namespace

// The pointer is borrowed from the context's values: callers must not delete it or keep it longer
// than they live.
Result<SettingsDbPlugin*> Store(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return cv->Settings.get();
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::string& SettingsRoot() {
  static const std::string root = fmt::format("plugins|{}|{}", int64_t(orvotypes::kMailstorage), kPluginName);
  return root;
}

std::string Key(const std::string& root, const std::string& domain, std::string_view name) {
  return fmt::format("{}|{}|{}", root, domain, name);
}

// Set stores names in lower case, so after saving "Mail.Example.ORG" only "mail.example.org" is
// found here.
bool DomainListed(const Context& ctx, const std::string& root, const std::string& domain) {
  auto db = Store(ctx);
  return db && (*db)->StrListContains(ctx, root + "|mailDomains", domain);
}

// Fills a record in memory only; nothing reaches the database until a form is passed to Set.
structs::StorageParams EmptyParams() {
  structs::StorageParams p;
  p.Host = "localhost";
  p.Port = 5432;
  p.MboxesDb = "orvo_mailboxes";
  p.User = "orvo";
  p.MaxConn = 40;
  for (const auto& f : kFolders) p.IMAPDefaultFolders[f.key] = f.def;
  // Added by hand because kFolders leaves this folder out, which also keeps it out of the writes
  // in Set.
  p.IMAPDefaultFolders["Recovery"] = "__RECOVERY__";
  p.DefaultUserQuota = 51200;
  p.TrashAdditionalQuota = 100;
  p.QuotaNotifyThreshold = 90;
  return p;
}

Result<structs::StorageParams> GetParams(const Context& ctx, const std::string& root, const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Store(ctx));
  // Keys that were never written read as empty text or 0, not as errors, so without this check an
  // unknown domain would come back as a blank record.
  if (!DomainListed(ctx, root, domain)) return commerr::Fail("unknown domain");
  auto str = [&](const char* k) { return db->GetString(ctx, Key(root, domain, k)); };
  auto num = [&](const char* k) { return db->GetInt(ctx, Key(root, domain, k)); };
  structs::StorageParams p;
  // For a domain written by Set alone, "Recovery" reads as empty, since Set has no write for it.
  for (const char* k : {"Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery", "SharedRoot"})
    p.IMAPDefaultFolders[k] = ORVO_TRY(str(k));
  p.Host = ORVO_TRY(str("Host"));
  p.Port = ORVO_TRY(num("Port"));
  p.MboxesDb = ORVO_TRY(str("MboxesDb"));
  p.User = ORVO_TRY(str("User"));
  p.Pass = ORVO_TRY(str("Pass"));
  p.MaxConn = ORVO_TRY(num("MaxConn"));
  p.SslMode = ORVO_TRY(str("SslMode"));
  p.SslRootCert = ORVO_TRY(str("SslRootCert"));
  p.RecoveryEnabled = ORVO_TRY(db->GetBool(ctx, Key(root, domain, "RecoveryEnabled")));
  p.SmartHost = ORVO_TRY(BuildSmartHost(ctx, root, domain));
  p.DefaultUserQuota = ORVO_TRY(num("DefaultUserQuota"));
  p.TrashAdditionalQuota = ORVO_TRY(num("TrashAdditionalQuota"));
  p.QuotaNotifyThreshold = ORVO_TRY(num("QuotaNotifyThreshold"));
  // A key that was never written also reads as 0 and so gets 90. The form then shows 90, and
  // saving it stores that number.
  if (p.QuotaNotifyThreshold == 0) p.QuotaNotifyThreshold = 90;
  return p;
}

// Each row holds a type code, field name, label and value, and the two rows of code 6 add a
// minimum. Set looks fields up by these names, so a renamed row would reach it as an absent field.
ParamRows FromParams(const structs::StorageParams& p) {
  ParamRows rows = {
      json::array({1, "Host", "Адрес сервера", p.Host}),
      json::array({3, "Port", "Порт сервера", p.Port}),
      json::array({1, "MboxesDb", "Имя базы данных", p.MboxesDb}),
      json::array({1, "User", "Имя пользователя", p.User}),
      // The stored password never leaves for a form; Set keeps it when the
      // field comes back empty.
      json::array({2, "Pass", "Пароль", ""}),
      json::array({6, "MaxConn", "Максимальное количество одновременных подключений", p.MaxConn, 1}),
      json::array({97, "SslMode", "Режим TLS соединения с базой данных", SslModeOptions(p.SslMode)}),
      json::array({1, "SslRootCert", "Файл сертификатов CA (для verify-ca и verify-full)", p.SslRootCert}),
  };
  for (const auto& f : kFolders) rows.push_back(json::array({1, f.field, f.label, Folder(p, f.key)}));
  // Display only: a posted "dfRecovery" is ignored by Set.
  rows.push_back(json::array({9, "dfRecovery", "Папка восстановления", Folder(p, "Recovery")}));
  rows.push_back(json::array({4, "RecoveryEnabled", "Включить папку восстановления", p.RecoveryEnabled}));
  rows.push_back(json::array(
      {1, "smart_host", "Смартхост (форматы: user:pass@host:port или host:port)", SmartHostText(p.SmartHost)}));
  rows.push_back(json::array({3, "DefaultUserQuota", "Квота по умолчанию, МБ", p.DefaultUserQuota}));
  rows.push_back(
      json::array({3, "TrashAdditionalQuota", "Дополнительная квота для корзины, МБ", p.TrashAdditionalQuota}));
  rows.push_back(
      json::array({6, "QuotaNotifyThreshold", "Уведомление после заполнения ящика, %", p.QuotaNotifyThreshold, 0}));
  return rows;
}

// Works in a fixed sequence: check the TLS mode, compare the old connection with the posted one,
// list the domain, then write the fields.
Status Set(const Context& ctx, const std::string& root, const std::string& domainIn,
           const orvotypes::FormParams& fields) {
  SettingsDbPlugin* db = ORVO_TRY(Store(ctx));
  std::string domain = domainIn;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  // Checked before anything is written: a refused mode changes nothing.
  ORVO_TRY(CheckSslMode(Field(fields, "SslMode")));
  const std::string list = root + "|mailDomains";
  // Taken before the domain is appended: it tells a new domain from a stored one, for the password
  // decision and to avoid listing a name twice.
  const bool known = db->StrListContains(ctx, list, domain);
  // The form shows no password: an empty field keeps the stored one, but
  // only for the server, database and user it was stored for; otherwise
  // whoever edits the form could have it sent to a server of their choosing.
  // Read before the writes replace them.
  bool keepPass = false;
  // A new domain has no password to keep, and a typed one is written whatever else the form says,
  // so both skip the comparison.
  if (known && Field(fields, "Pass").empty()) {
    const std::string host = ORVO_TRY(db->GetString(ctx, Key(root, domain, "Host")));
    const int64_t port = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "Port")));
    const std::string mboxesDb = ORVO_TRY(db->GetString(ctx, Key(root, domain, "MboxesDb")));
    const std::string user = ORVO_TRY(db->GetString(ctx, Key(root, domain, "User")));
    // A port that does not parse only makes keepPass false here; number("Port") below reports the
    // error. Comparing integers lets "+5433" match a stored 5433.
    auto posted = ParseInt("Port", Field(fields, "Port"));
    keepPass = posted && *posted == port && Field(fields, "Host") == host &&
               Field(fields, "MboxesDb") == mboxesDb && Field(fields, "User") == user;
  }
  // Listing comes before the keys, so if a later write fails, the partly stored domain can still
  // be reached by GetParams and Del.
  if (!known) ORVO_TRY(db->StrListAppend(ctx, list, domain));
  // Key and field are separate because folder fields have other names than their keys, such as
  // "Archive" and "dfArchive".
  auto text = [&](const char* key, const char* field) {
    return db->SetString(ctx, Key(root, domain, key), Field(fields, field));
  };
  // Parsing comes first, so a bad number leaves the old value of that key in place.
  auto number = [&](const char* key) -> Status {
    int64_t v = ORVO_TRY(ParseInt(key, Field(fields, key)));
    ORVO_TRY(db->SetInt(ctx, Key(root, domain, key), v));
    return Ok();
  };
  ORVO_TRY(text("Host", "Host"));
  ORVO_TRY(number("Port"));
  ORVO_TRY(text("MboxesDb", "MboxesDb"));
  ORVO_TRY(text("User", "User"));
  // Skipping the write is what keeps the password; an empty field that fails the comparison
  // overwrites it with empty text.
  if (!keepPass) ORVO_TRY(text("Pass", "Pass"));
  ORVO_TRY(number("MaxConn"));
  ORVO_TRY(text("SslMode", "SslMode"));
  ORVO_TRY(text("SslRootCert", "SslRootCert"));
  for (const auto& f : kFolders) ORVO_TRY(text(f.key, f.field));
  // The text is parsed only at this point: "hostonly" fails here with the connection and folder
  // keys already written, and the recovery flag and quotas not yet.
  ORVO_TRY(SetSmartHost(ctx, *db, root, domain, Field(fields, "smart_host")));
  // Browsers leave an unticked checkbox out of the form, so an absent field means false; "On",
  // "true" and "1" are false as well.
  ORVO_TRY(db->SetBool(ctx, Key(root, domain, "RecoveryEnabled"), Field(fields, "RecoveryEnabled") == "on"));
  for (const char* k : {"DefaultUserQuota", "TrashAdditionalQuota", "QuotaNotifyThreshold"}) ORVO_TRY(number(k));
  return Ok();
}

// Unlike Set, this does not lower-case the name: "D.org" is refused when "d.org" is listed.
Status Del(const Context& ctx, const std::string& root, const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Store(ctx));
  const std::string list = root + "|mailDomains";
  if (!db->StrListContains(ctx, list, domain)) return commerr::Fail("no such mail domain");
  // Unlisting comes first, so if a delete below fails, GetParams already refuses the domain while
  // the keys not yet reached stay stored.
  ORVO_TRY(db->StrListExclude(ctx, list, domain));
  // Every key of the domain: one added again later inherits nothing, and a
  // check's temporary id leaves nothing behind.
  for (const char* k : {"Host", "Port", "MboxesDb", "User", "Pass", "MaxConn", "SslMode", "SslRootCert", "Recovery",
                        "RecoveryEnabled"})
    ORVO_TRY(db->Del(ctx, Key(root, domain, k)));
  // The table includes SharedRoot, so that key goes too.
  for (const auto& f : kFolders) ORVO_TRY(db->Del(ctx, Key(root, domain, f.key)));
  for (const char* k : kSmartHostKeys) ORVO_TRY(db->Del(ctx, Key(root, domain, k)));
  for (const char* k : {"DefaultUserQuota", "TrashAdditionalQuota", "QuotaNotifyThreshold"})
    ORVO_TRY(db->Del(ctx, Key(root, domain, k)));
  return Ok();
}

Result<std::shared_ptr<orvotypes::SmartHost>> BuildSmartHost(const Context& ctx, const std::string& root,
                                                             const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Store(ctx));
  std::string host = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SmartHost|Host")));
  // An empty host means no smart host, whether the key was deleted or never written; the other
  // three keys are then not read.
  if (host.empty()) return std::shared_ptr<orvotypes::SmartHost>();
  auto sh = std::make_shared<orvotypes::SmartHost>();
  sh->Host = std::move(host);
  sh->Port = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "SmartHost|Port")));
  // User and password may be empty, as after saving "h:25"; the result is still a smart host, one
  // without credentials.
  sh->User = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SmartHost|User")));
  sh->Pass = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SmartHost|Pass")));
  return sh;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::settings
