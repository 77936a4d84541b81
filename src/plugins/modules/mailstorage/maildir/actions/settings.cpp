/*
 * Keeps the maildir settings of each mail domain in the settings database found in the context,
 * and derives form rows, directories and the mailbox count from them. Values live under
 * "root|domain|name", and a domain counts as configured while it is in the list
 * "root|mailDomains". SaveSettings turns posted form fields into stored values, GetSettings
 * gathers them into a MaildirParams, and FormRows turns that back into the form. The path helpers
 * build on MailRoot and read the store directly, without consulting the domain list. Operations
 * that touch several keys go through them in turn and stop at the first error.
 */
#include "plugins/modules/mailstorage/maildir/actions/settings.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::actions {

namespace fs = std::filesystem;
using orvotypes::ParamRow;
using orvotypes::ParamRows;
using orvotypes::SettingsDbPlugin;

namespace {

// Stored key name -> form field, in the order the reader and the form use.
struct FolderKey {
  const char* key;
  const char* field;
  const char* label;
  // Prefills the form of a new domain through EmptyFormRows; reading stored settings does not fall
  // back to it.
  const char* def;
};
constexpr FolderKey kFolders[] = {
    {"Archive", "dfArchive", "Архивная папка", "Архив"}, {"Drafts", "dfDrafts", "Папка черновиков", "Черновики"},
    {"Junk", "dfJunk", "Папка спама", "Спам"},           {"Sent", "dfSent", "Папка отправленных", "Отправленные"},
    {"Trash", "dfTrash", "Папка корзины", "Корзина"},
};
// Both clearing the smart host and deleting a domain walk this list, so a key added to
// SaveSmartHost must be added here too or it outlives them.
constexpr const char* kSmartHostKeys[] = {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"};

// The pointer is borrowed: the context values own the database, so it must not be kept beyond
// them.
Result<SettingsDbPlugin*> Db(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Settings) return commerr::Fail("no settings database");
  return cv->Settings.get();
}

// The name may contain the separator itself: "SmartHost|Host" of d.org becomes
// root|d.org|SmartHost|Host.
std::string Key(const std::string& root, const std::string& domain, std::string_view name) {
  return fmt::format("{}|{}|{}", root, domain, name);
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// An absent field and an empty one look the same to the callers: a missing smart_host clears the
// smart host, and a missing number is refused by ParseInt.
std::string Field(const orvotypes::FormParams& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

// Accepts a whole decimal number and nothing around it: from_chars skips no blanks and takes no
// plus sign, and for "12x" it stops before the x, which the end check refuses. Overflow is tested
// first, since the second test would report it as an invalid integer.
Result<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return commerr::Fail(commerr::Errorf("integer out of range: \"{}\"", s));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return commerr::Fail(commerr::Errorf("invalid integer: \"{}\"", s));
  return v;
}

// Keeps empty pieces and returns at least one, so back() and [0] are valid on the result: "a::b"
// gives "a", "" and "b", and "" gives a single empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

Status SaveSmartHost(const Context& ctx, SettingsDbPlugin& db, const std::string& root, const std::string& domain,
                     const std::string& text) {
  // An emptied field means no smart host: the credentials go along with the host.
  if (text.empty()) {
    for (const char* k : kSmartHostKeys) ORVO_TRY(db.Del(ctx, Key(root, domain, k)));
    return Ok();
  }
  auto at = Split(text, '@');
  auto hostPort = Split(at.back(), ':');
  // Parsed before anything is written: no half-stored smart host.
  int64_t port = ORVO_TRY(ParseInt(hostPort.size() < 2 ? std::string() : hostPort[1]));
  std::vector<std::string> cred;
  if (at.size() == 2 && !at[0].empty()) cred = Split(at[0], ':');
  const bool posted = cred.size() == 2 && !cred[0].empty() && !cred[1].empty();
  // The form shows no password: a field without one keeps the stored
  // credentials, but only for the host and port they were stored for, so
  // that they never go to a relay the form names anew.
  if (!posted) {
    auto host = db.GetString(ctx, Key(root, domain, "SmartHost|Host"));
    auto oldPort = db.GetInt(ctx, Key(root, domain, "SmartHost|Port"));
    // A stored host or port that cannot be read counts as a different one, so in doubt the
    // credentials are dropped.
    if (!host || !oldPort || *host != hostPort[0] || *oldPort != port) {
      // Deleted before the new host is written: if a later write fails, the old credentials are
      // not left paired with the new host.
      ORVO_TRY(db.Del(ctx, Key(root, domain, "SmartHost|User")));
      ORVO_TRY(db.Del(ctx, Key(root, domain, "SmartHost|Pass")));
    }
  }
  ORVO_TRY(db.SetString(ctx, Key(root, domain, "SmartHost|Host"), hostPort[0]));
  ORVO_TRY(db.SetInt(ctx, Key(root, domain, "SmartHost|Port"), port));
  if (posted) {
    ORVO_TRY(db.SetString(ctx, Key(root, domain, "SmartHost|User"), cred[0]));
    ORVO_TRY(db.SetString(ctx, Key(root, domain, "SmartHost|Pass"), cred[1]));
  }
  return Ok();
}

// Leaves the password out, as this text goes into the form. Posted back unchanged, it takes the
// branch of SaveSmartHost that keeps the stored credentials.
std::string SmartHostText(const std::shared_ptr<orvotypes::SmartHost>& sh) {
  if (!sh) return "";
  if (!sh->User.empty() && !sh->Pass.empty()) return fmt::format("{}@{}:{}", sh->User, sh->Host, sh->Port);
  return fmt::format("{}:{}", sh->Host, sh->Port);
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid; the
// cast makes the plug-in type appear as a number in the key.
const std::string& SettingsRoot() {
  static const std::string root = fmt::format("plugins|{}|{}", int64_t(orvotypes::kMailstorage), kPluginName);
  return root;
}

void to_json(nlohmann::json& j, const MaildirParams& p) {
  // SmartHost starts as null and is replaced if one is set, so the key is present either way.
  j = nlohmann::json{{"IMAPDefaultFolders", p.IMAPDefaultFolders},    {"MailDirRoot", p.MailDirRoot},
                     {"MaildirInboxPath", p.MaildirInboxPath},        {"SmartHost", nullptr},
                     {"DefaultUserQuota", p.DefaultUserQuota},        {"TrashAdditionalQuota", p.TrashAdditionalQuota},
                     {"QuotaNotifyThreshold", p.QuotaNotifyThreshold}};
  if (p.SmartHost) j["SmartHost"] = *p.SmartHost;
}

// A missing database reads as "not listed"; callers that must tell the two apart call Db first, as
// GetSettings does.
bool DomainListed(const Context& ctx, const std::string& root, const std::string& domain) {
  auto db = Db(ctx);
  if (!db) return false;
  return (*db)->StrListContains(ctx, root + "|mailDomains", domain);
}

// Returns the names under their stored keys, so walking the map goes from Archive to Trash
// alphabetically. One failed read fails the whole call.
Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, const std::string& root,
                                                      const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  std::map<std::string, std::string> out;
  for (const auto& f : kFolders) out[f.key] = ORVO_TRY(db->GetString(ctx, Key(root, domain, f.key)));
  return out;
}

Result<std::shared_ptr<orvotypes::SmartHost>> BuildSmartHost(const Context& ctx, const std::string& root,
                                                             const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  std::string host = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SmartHost|Host")));
  // The host decides whether a smart host exists: without one the result is a null pointer and a
  // success, so callers must test both.
  if (host.empty()) return std::shared_ptr<orvotypes::SmartHost>();
  auto sh = std::make_shared<orvotypes::SmartHost>();
  sh->Host = host;
  sh->Port = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "SmartHost|Port")));
  sh->User = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SmartHost|User")));
  sh->Pass = ORVO_TRY(db->GetString(ctx, Key(root, domain, "SmartHost|Pass")));
  return sh;
}

// Leaves MaildirInboxPath unset in the record; InboxDir reads that value from the store itself.
Result<std::shared_ptr<MaildirParams>> GetSettings(const Context& ctx, const std::string& root,
                                                   const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  if (!DomainListed(ctx, root, domain)) return commerr::Fail("unknown domain");
  auto p = std::make_shared<MaildirParams>();
  p->IMAPDefaultFolders = ORVO_TRY(GetDefDirs(ctx, root, domain));
  p->MailDirRoot = ORVO_TRY(db->GetString(ctx, Key(root, domain, "MailDirRoot")));
  p->SmartHost = ORVO_TRY(BuildSmartHost(ctx, root, domain));
  p->DefaultUserQuota = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "DefaultUserQuota")));
  p->TrashAdditionalQuota = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "TrashAdditionalQuota")));
  p->QuotaNotifyThreshold = ORVO_TRY(db->GetInt(ctx, Key(root, domain, "QuotaNotifyThreshold")));
  // Zero stands for "not set", so a threshold of 0 cannot be told from a missing one and reads as
  // 90.
  if (p->QuotaNotifyThreshold == 0) p->QuotaNotifyThreshold = 90;
  return p;
}

Status SaveSettings(const Context& ctx, const std::string& root, const std::string& domainIn,
                    const orvotypes::FormParams& options) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  // Settings are stored under the lower-case name. The readers and DeleteSettings use the domain
  // as passed, so their callers must supply it in that form.
  std::string domain = Lower(domainIn);
  std::string list = root + "|mailDomains";
  // The check keeps a second save of the same domain from listing it twice.
  if (!db->StrListContains(ctx, list, domain)) ORVO_TRY(db->StrListAppend(ctx, list, domain));
  ORVO_TRY(db->SetString(ctx, Key(root, domain, "MailDirRoot"), Field(options, "MailDirRoot")));
  for (const auto& f : kFolders) ORVO_TRY(db->SetString(ctx, Key(root, domain, f.key), Field(options, f.field)));
  ORVO_TRY(SaveSmartHost(ctx, *db, root, domain, Field(options, "smart_host")));
  for (const char* k : {"DefaultUserQuota", "TrashAdditionalQuota"}) {
    int64_t v = ORVO_TRY(ParseInt(Field(options, k)));
    ORVO_TRY(db->SetInt(ctx, Key(root, domain, k), v));
  }
  // Not a form field: each save writes the built-in pattern, and InboxDir needs it to find a
  // mailbox.
  ORVO_TRY(db->SetString(ctx, Key(root, domain, "MaildirInboxPath"), std::string(kInboxPathFormat)));
  int64_t th = ORVO_TRY(ParseInt(Field(options, "QuotaNotifyThreshold")));
  ORVO_TRY(db->SetInt(ctx, Key(root, domain, "QuotaNotifyThreshold"), th));
  return Ok();
}

Status DeleteSettings(const Context& ctx, const std::string& root, const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  std::string list = root + "|mailDomains";
  if (!db->StrListContains(ctx, list, domain)) return commerr::Fail("no such mail domain");
  // Unlisted first, so that GetSettings already treats the domain as unknown while its values are
  // being removed.
  ORVO_TRY(db->StrListExclude(ctx, list, domain));
  // Has to name what SaveSettings stores; a key missing here would reappear when the domain is
  // added again. The mail directories are not touched.
  std::vector<std::string> keys{"MailDirRoot"};
  for (const auto& f : kFolders) keys.emplace_back(f.key);
  for (const char* k : kSmartHostKeys) keys.emplace_back(k);
  for (const char* k : {"DefaultUserQuota", "TrashAdditionalQuota", "MaildirInboxPath", "QuotaNotifyThreshold"})
    keys.emplace_back(k);
  for (const auto& k : keys) ORVO_TRY(db->Del(ctx, Key(root, domain, k)));
  return Ok();
}

// The second element of a row is the field name under which SaveSettings looks for the posted
// value, so the two must be changed together.
ParamRows FormRows(const MaildirParams& p) {
  ParamRows rows;
  rows.push_back(nlohmann::json::array({1, "MailDirRoot", "Корневой каталог почтовых ящиков", p.MailDirRoot}));
  for (const auto& f : kFolders) {
    auto it = p.IMAPDefaultFolders.find(f.key);
    // A folder missing from the map gives an empty input instead of dropping the row.
    rows.push_back(
        nlohmann::json::array({1, f.field, f.label, it == p.IMAPDefaultFolders.end() ? std::string() : it->second}));
  }
  rows.push_back(nlohmann::json::array(
      {1, "smart_host", "Смартхост (форматы: user:pass@host:port или host:port)", SmartHostText(p.SmartHost)}));
  rows.push_back(nlohmann::json::array({3, "DefaultUserQuota", "Квота по умолчанию, МБ", p.DefaultUserQuota}));
  rows.push_back(nlohmann::json::array(
      {3, "TrashAdditionalQuota", "Дополнительная квота для корзины, МБ", p.TrashAdditionalQuota}));
  rows.push_back(nlohmann::json::array(
      {6, "QuotaNotifyThreshold", "Уведомление после заполнения ящика, %", p.QuotaNotifyThreshold, 5}));
  return rows;
}

// Goes through FormRows, so a new domain gets the same rows as an existing one. The quotas are in
// megabytes: 51200 is 50 GB.
ParamRows EmptyFormRows() {
  MaildirParams p;
  p.MailDirRoot = "/var/mail";
  for (const auto& f : kFolders) p.IMAPDefaultFolders[f.key] = f.def;
  p.DefaultUserQuota = 51200;
  p.TrashAdditionalQuota = 100;
  p.QuotaNotifyThreshold = 90;
  return FormRows(p);
}

Result<std::string> MailRoot(const Context& ctx, const std::string& root, const std::string& domain) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  std::string dir = ORVO_TRY(db->GetString(ctx, Key(root, domain, "MailDirRoot")));
  // An empty root has to stop here: joined with d.org it would give the relative path "d.org",
  // below whatever the working directory is.
  if (dir.empty()) return commerr::Fail(commerr::Errorf("MailDirRoot of {} is not set", domain));
  return dir;
}

Result<std::string> DomainDir(const Context& ctx, const std::string& root, const std::string& domain) {
  // Checked before the join, because fs::path drops the left side when the right one is absolute:
  // "/var/mail" joined with "/etc" is "/etc".
  ORVO_TRY(tools::CheckPathName(domain));
  std::string dir = ORVO_TRY(MailRoot(ctx, root, domain));
  return (fs::path(dir) / domain).string();
}

Result<std::string> InboxDir(const Context& ctx, const std::string& root, const std::string& domain,
                             const std::string& localPart) {
  SettingsDbPlugin* db = ORVO_TRY(Db(ctx));
  std::string dir = ORVO_TRY(MailRoot(ctx, root, domain));
  std::string format = ORVO_TRY(db->GetString(ctx, Key(root, domain, "MaildirInboxPath")));
  return ORVO_TRY(tools::InboxDir(dir, format, domain, localPart));
}

// Follows links, so a link to a directory counts as one. A path that does not exist is an error,
// not false.
Result<bool> IsDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return commerr::Fail(commerr::Errorf("stat {}: {}", path, std::strerror(errno)));
  return S_ISDIR(st.st_mode);
}

// Counts the subdirectories of the domain directory. The directory is created when missing, so a
// new domain counts 0 instead of failing.
Result<uint64_t> MboxCount(const Context& ctx, const std::string& root, const std::string& domain) {
  std::string dir = ORVO_TRY(DomainDir(ctx, root, domain));
  ORVO_TRY(tools::MakeDirs(dir, 0750));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return commerr::Fail(commerr::Errorf("open {}: {}", dir, std::strerror(errno)));
  // The names are gathered first and examined after the close, so an early return on a failed stat
  // leaves no directory handle open.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Saved at once, since closedir may overwrite errno.
  int readErr = errno;
  // A failed close is just logged: the names have been read by then.
  if (::closedir(d) != 0) journal::Debug(ctx, commerr::Errorf("close {}: {}", dir, std::strerror(errno)));
  if (readErr != 0) return commerr::Fail(commerr::Errorf("read {}: {}", dir, std::strerror(readErr)));
  uint64_t n = 0;
  // Plain files such as the rule files are skipped, but an entry that disappears after the listing
  // fails the whole count.
  for (const auto& name : names)
    if (ORVO_TRY(IsDirectory((fs::path(dir) / name).string()))) ++n;
  return n;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::actions
