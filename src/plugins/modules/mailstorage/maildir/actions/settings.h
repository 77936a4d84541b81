// Settings of the maildir storage: the domain list, the per-domain keys under
// the plug-in's settings root, their console form, and the paths made from
// them (domain directory, inbox directory).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::maildir::actions {

inline constexpr std::string_view kPluginName = "maildirStorage";
// The inbox format every save writes.
inline constexpr std::string_view kInboxPathFormat = "%s/%s/.maildir";

// "plugins|2|maildirStorage"
const std::string& SettingsRoot();

// The settings of one domain. MaildirInboxPath is left empty by the reader.
struct MaildirParams {
  std::map<std::string, std::string> IMAPDefaultFolders;
  std::string MailDirRoot;
  std::string MaildirInboxPath;
  std::shared_ptr<orvotypes::SmartHost> SmartHost;  // null: no smart host
  int64_t DefaultUserQuota = 0;
  int64_t TrashAdditionalQuota = 0;
  int64_t QuotaNotifyThreshold = 0;
};
// Field names as keys; a missing smart host is null.
void to_json(nlohmann::json& j, const MaildirParams& p);

// Whether the domain is in the domain list (exact comparison).
bool DomainListed(const Context& ctx, const std::string& root, const std::string& domain);

// The settings reader: "unknown domain" when the domain is not listed.
Result<std::shared_ptr<MaildirParams>> GetSettings(const Context& ctx, const std::string& root,
                                                   const std::string& domain);
// "Archive", "Drafts", "Junk", "Sent", "Trash" -> stored names (plain text).
// The domain list is not consulted.
Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, const std::string& root,
                                                      const std::string& domain);
// Null when no host is stored; the password is included.
Result<std::shared_ptr<orvotypes::SmartHost>> BuildSmartHost(const Context& ctx, const std::string& root,
                                                             const std::string& domain);

// Stores a domain's settings from the form fields (the domain lower-cased).
Status SaveSettings(const Context& ctx, const std::string& root, const std::string& domain,
                    const orvotypes::FormParams& options);
// Removes a listed domain and all its keys ("no such mail domain" otherwise).
Status DeleteSettings(const Context& ctx, const std::string& root, const std::string& domain);

// The ten rows of the settings form, filled from p (the smart host shown
// without its password).
orvotypes::ParamRows FormRows(const MaildirParams& p);
// The rows of a new domain, filled from the defaults.
orvotypes::ParamRows EmptyFormRows();

// MailDirRoot of the domain; fails when it is not set.
Result<std::string> MailRoot(const Context& ctx, const std::string& root, const std::string& domain);
// MailDirRoot joined with the domain name (checked with tools::CheckPathName).
Result<std::string> DomainDir(const Context& ctx, const std::string& root, const std::string& domain);
// MailDirRoot joined with the stored inbox format filled with (domain,
// localPart), both checked (tools::InboxDir); a missing format is the default.
Result<std::string> InboxDir(const Context& ctx, const std::string& root, const std::string& domain,
                             const std::string& localPart);

// Whether path is a directory after following symbolic links; a dangling
// link or any other failure is an error.
Result<bool> IsDirectory(const std::string& path);
// Number of directories (links followed) in the domain directory, which is
// created (mode 0750) when missing. The domain list is not consulted.
Result<uint64_t> MboxCount(const Context& ctx, const std::string& root, const std::string& domain);

}  // namespace orvo::plugins::modules::mailstorage::maildir::actions
