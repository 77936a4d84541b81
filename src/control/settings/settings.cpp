/*
 * Collects the parts of the configuration dump from the running server. General settings are read
 * one by one; for the settings store, mail storages, user databases and queue, a function asks the
 * plug-in for its configuration as a std::any and passes it through ConfigJson before adding it to
 * the Config. ConfigJson picks a converter by the type inside the any and then empties the secret
 * fields, so a new kind of store should go through it as well. Each of these functions fills a
 * different field of the Config it is given.
 */
#include "control/settings/settings.h"

#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <vector>

#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"
#include "plugins/modules/smtpqueue/pgsql/structs/structs.h"
#include "plugins/modules/smtpqueue/sqlitefiles/structs/structs.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"
#include "plugins/modules/userdb/ldap/structs/structs.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::control::settings {

namespace {

using nlohmann::json;
using PluginConfig = ctlwire::structs::PluginConfig;
namespace maildir = plugins::modules::mailstorage::maildir::actions;
namespace pgstorage = plugins::modules::mailstorage::pgsql2::structs;
namespace jsonfile = plugins::modules::userdb::jsonfile::structs;
namespace ldapstructs = plugins::modules::userdb::ldap::structs;
namespace queuefiles = plugins::modules::smtpqueue::sqlitefiles::structs;
namespace queuesql = plugins::modules::smtpqueue::pgsql::structs;

// ---- configuration records to JSON, field by field

json SmartHostJson(const orvotypes::SmartHost& s) {
  // The password is not copied at all, but its key stays, so the record keeps its shape.
  return json{{"Host", s.Host}, {"Port", s.Port}, {"User", s.User}, {"Pass", ""}};
}

json MaildirJson(const maildir::MaildirParams& p) {
  // A missing smart host becomes null, and the pointer /SmartHost/Pass then finds nothing to empty
  // in ConfigJson.
  return json{{"IMAPDefaultFolders", p.IMAPDefaultFolders},
              {"MailDirRoot", p.MailDirRoot},
              {"MaildirInboxPath", p.MaildirInboxPath},
              {"SmartHost", p.SmartHost ? SmartHostJson(*p.SmartHost) : json(nullptr)},
              {"DefaultUserQuota", p.DefaultUserQuota},
              {"TrashAdditionalQuota", p.TrashAdditionalQuota},
              {"QuotaNotifyThreshold", p.QuotaNotifyThreshold}};
}

using Converter = std::function<json(const std::any&)>;

// Pairs a record type with a converter that unpacks it from the any. any_cast gives a null pointer
// for a different type, so a converter may be called only with the type it is filed under;
// ConfigJson keeps to this by looking it up with the any's own type.
template <typename T>
std::pair<std::type_index, Converter> Conv(std::function<json(const T&)> f) {
  return {std::type_index(typeid(T)), [f](const std::any& a) { return f(*std::any_cast<T>(&a)); }};
}

// Every record type a plug-in's "get_config" answers.
const std::map<std::type_index, Converter>& Converters() {
  // The lookup needs the exact type, so a record and a shared_ptr to it are two entries, and a
  // plug-in that answers with a new type needs a new one here. The table is built once, on first
  // use, even when two calls arrive together.
  static const std::map<std::type_index, Converter> table = {
      Conv<json>([](const json& j) { return j; }),
      Conv<nlohmann::ordered_json>([](const nlohmann::ordered_json& j) { return json::parse(j.dump()); }),
      Conv<std::string>([](const std::string& s) { return json(s); }),
      Conv<std::map<std::string, std::string>>([](const std::map<std::string, std::string>& m) { return json(m); }),
      Conv<queuefiles::QueueParams>(
          [](const queuefiles::QueueParams& p) { return json{{"SMTPQueueDir", p.SMTPQueueDir}}; }),
      Conv<queuesql::ConnParams>([](const queuesql::ConnParams& p) { return json(p); }),
      Conv<jsonfile::JsonFileParams>([](const jsonfile::JsonFileParams& p) {
        return json{{"Dir", p.Dir}, {"MasterUsersGroup", p.MasterUsersGroup}};
      }),
      Conv<ldapstructs::LdapConnectionParams>([](const ldapstructs::LdapConnectionParams& p) {
        // The record converts to an ordered tree; writing it out and parsing it again gives the
        // plain json type, whose keys are sorted.
        nlohmann::ordered_json j = p;
        return json::parse(j.dump());
      }),
      Conv<maildir::MaildirParams>(MaildirJson),
      Conv<std::shared_ptr<maildir::MaildirParams>>([](const std::shared_ptr<maildir::MaildirParams>& p) {
        return p ? MaildirJson(*p) : json(nullptr);
      }),
      Conv<pgstorage::StorageParams>([](const pgstorage::StorageParams& p) { return json(p); }),
      Conv<std::shared_ptr<pgstorage::StorageParams>>([](const std::shared_ptr<pgstorage::StorageParams>& p) {
        return p ? json(*p) : json(nullptr);
      }),
      Conv<orvotypes::SmartHost>(SmartHostJson),
      Conv<std::shared_ptr<orvotypes::SmartHost>>([](const std::shared_ptr<orvotypes::SmartHost>& p) {
        return p ? SmartHostJson(*p) : json(nullptr);
      }),
  };
  return table;
}

// ---- secrets

// The secret fields of each plug-in's configuration record (JSON pointers).
const std::map<std::string, std::vector<std::string>, std::less<>>& SecretFields() {
  // An empty list differs from no entry: for a plug-in without an entry, ConfigJson also empties
  // keys that merely look secret. A pointer can reach into a nested record, as /SmartHost/Pass
  // does. The std::less<> comparison lets a string_view be looked up without making a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"sqliteSettingsDB", {}},
      {"pgsqlSettingsDB", {"/Pass"}},
      {"cockroachSettingsDB", {"/Pass"}},
      {"sqliteFilesSmtpQueue", {}},
      {"pgsqlSmtpQueue", {"/Pass"}},
      {"cockroachSmtpQueue", {"/Pass"}},
      {"jsonFileUserDB", {}},
      {"ldapUserDB", {"/ConnectPassword"}},
      {"maildirStorage", {"/SmartHost/Pass"}},
      {"pgStorage", {"/Pass", "/SmartHost/Pass"}},
  };
  return table;
}

// Matches the words anywhere in the key and in either case of ASCII letters: "AuthToken" is
// lowered to "authtoken", which holds "token".
bool LooksSecret(std::string_view key) {
  std::string low(key);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const char* w : {"pass", "secret", "token"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// Goes through objects and arrays at any depth. The value of a matching key is replaced whole,
// even if it is an object or a list, so there is no need to go down into it. Without guess, only
// the exact names Pass and ConnectPassword match.
void BlankByName(json& j, bool guess) {
  if (j.is_array()) {
    for (auto& e : j) BlankByName(e, guess);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "Pass" || it.key() == "ConnectPassword" || (guess && LooksSecret(it.key())))
      it.value() = "";
    else
      BlankByName(it.value(), guess);
  }
}


}  // namespace

// An empty any gives JSON null. A record type with no converter is an error, so an unexpected
// record stops the dump instead of being left out unnoticed.
Result<json> ConfigJson(std::string_view pluginName, const std::any& value) {
  json j;
  if (value.has_value()) {
    auto it = Converters().find(std::type_index(value.type()));
    if (it == Converters().end())
      return commerr::Fail(commerr::Errorf("unknown configuration record of plug-in {}", pluginName));
    // Converters that write a tree out as text can throw, for instance on a string that is not
    // UTF-8; the exception becomes an ordinary error here.
    try {
      j = it->second(value);
    } catch (const json::exception& e) {
      return commerr::Fail(commerr::New(e.what()));
    }
  }
  auto list = SecretFields().find(pluginName);
  if (list != SecretFields().end()) {
    for (const auto& ptr : list->second) {
      json::json_pointer p(ptr);
      // Without the check, writing to /SmartHost/Pass when SmartHost is null would turn the null
      // into an object.
      if (j.contains(p)) j[p] = "";
    }
  }
  // Runs for listed plug-ins too, so a Pass at a place the list does not name is still emptied. A
  // key like "ApiToken" is emptied only when the plug-in has no entry.
  BlankByName(j, list == SecretFields().end());
  return j;
}

// The list macro applies ORVO_CTL_READ to pairs of kind and name. The kind picks the reader, and
// the name is both the field and the setting's key: Int with MsgSizeLimit gives g.MsgSizeLimit =
// MustGetInt(ctx, "MsgSizeLimit"). A field and its setting must therefore be spelled alike.
Result<GeneralSettings> GetGeneralSettings(const Context& ctx) {
  GeneralSettings g;
#define ORVO_CTL_READ_Int(name) g.name = orvofuncs::MustGetInt(ctx, #name)
#define ORVO_CTL_READ_Bool(name) g.name = orvofuncs::MustGetBool(ctx, #name)
#define ORVO_CTL_READ_IntList(name) g.name = orvofuncs::MustGetIntList(ctx, #name)
#define ORVO_CTL_READ_StringList(name) g.name = orvofuncs::MustGetStringList(ctx, #name)
#define ORVO_CTL_READ_String(name) g.name = orvofuncs::MustGetString(ctx, #name)
// A reader reports failure by a panic, not by a result; PanicToError turns it into an Error, and
// the first one ends the whole read.
#define ORVO_CTL_READ(kind, name)                                                          \
  if (Error e = noerrors::PanicToError([&] { ORVO_CTL_READ_##kind(name); }); e) \
    return commerr::Fail(e);
  ORVO_CTL_GENERAL_SETTINGS(ORVO_CTL_READ)
#undef ORVO_CTL_READ
#undef ORVO_CTL_READ_Int
#undef ORVO_CTL_READ_Bool
#undef ORVO_CTL_READ_IntList
#undef ORVO_CTL_READ_StringList
#undef ORVO_CTL_READ_String
  return g;
}

// Without a settings store the field stays unset and the call still succeeds. The name the store
// reports serves as Name and PluginName, and also as the key into SecretFields.
Status GetSettingsDbSettings(const Context& ctx, Config& c) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Settings) return Ok();
  std::string name = ORVO_TRY(cv->Settings->GetName(ctx));
  std::string desc = ORVO_TRY(cv->Settings->GetDesc(ctx));
  std::any conf = ORVO_TRY(plugins::actions::settingsdb::GetConfig(ctx));
  json j = ORVO_TRY(ConfigJson(name, conf));
  c.SettingsDatabase = PluginConfig{.Name = name, .PluginName = name, .Description = desc, .MailDomain = "",
                                            .Config = std::move(j)};
  return Ok();
}

// Asks for the configuration by mail domain, so a plug-in listed for two domains gives two
// entries. An error from one storage ends the call, and with it the dump.
Status GetMailStorageSettings(const Context& ctx, Config& c) {
  auto list = ORVO_TRY(plugins::actions::mailstorage::GetStorageList(ctx));
  for (const auto& ms : list) {
    std::any conf = ORVO_TRY(plugins::actions::mailstorage::GetConfig(ctx, ms->MailDomain));
    json j = ORVO_TRY(ConfigJson(ms->PluginName, conf));
    // The list is made with its first entry, so a run with no storages leaves it unset, which the
    // response shows as null and not as [].
    if (!c.MailStorages) c.MailStorages.emplace();
    c.MailStorages->push_back(PluginConfig{.Name = ms->PluginName,
                                                   .PluginName = ms->PluginName,
                                                   .Description = ms->PluginDesc,
                                                   .MailDomain = ms->MailDomain,
                                                   .Config = std::move(j)});
  }
  return Ok();
}

// A user database is found by plug-in name and SourceID together. Name is the provider's own here,
// unlike for storages, where it repeats the plug-in's name; the secrets are still looked up by
// PluginName.
Status GetUserDbSettings(const Context& ctx, Config& c) {
  auto providers = ORVO_TRY(orvofuncs::GetUserProviders(ctx));
  for (const auto& p : providers) {
    std::any conf = ORVO_TRY(plugins::actions::userdb::GetConfig(ctx, p->PluginName, p->SourceID));
    json j = ORVO_TRY(ConfigJson(p->PluginName, conf));
    if (!c.UserDatabases) c.UserDatabases.emplace();
    c.UserDatabases->push_back(PluginConfig{.Name = p->Name,
                                                    .PluginName = p->PluginName,
                                                    .Description = p->PluginDesc,
                                                    .MailDomain = p->MailDomain,
                                                    .Config = std::move(j)});
  }
  return Ok();
}

// A run without a queue leaves SMTPQueue unset, which is not an error. The name is read before
// ConfigJson because it selects the secret fields.
Status GetQueueSettings(const Context& ctx, Config& c) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Queue) return Ok();
  std::any conf = ORVO_TRY(plugins::actions::smtpqueue::GetConfig(ctx));
  std::string name = ORVO_TRY(cv->Queue->GetName(ctx));
  std::string desc = ORVO_TRY(cv->Queue->GetDesc(ctx));
  json j = ORVO_TRY(ConfigJson(name, conf));
  c.SMTPQueue = PluginConfig{.Name = name, .PluginName = name, .Description = desc, .MailDomain = "",
                                     .Config = std::move(j)};
  return Ok();
}

}  // namespace orvo::control::settings
