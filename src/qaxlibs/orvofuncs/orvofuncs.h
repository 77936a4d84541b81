// Settings shortcuts by key text, and the registries of user-database
// sources, mail storages and the SMTP queue store kept in the settings database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::orvofuncs {

// Shortcuts: the key text is used unchanged; the must-forms abort with the
// traced store error.
std::string MustGetString(const Context& ctx, const std::string& name);
void MustSetString(const Context& ctx, const std::string& name, const std::string& value);
int64_t MustGetInt(const Context& ctx, const std::string& name);
void MustSetInt(const Context& ctx, const std::string& name, int64_t value);
bool MustGetBool(const Context& ctx, const std::string& name);
void MustSetBool(const Context& ctx, const std::string& name, bool value);
void MustDel(const Context& ctx, const std::string& name);
std::vector<int64_t> MustGetIntList(const Context& ctx, const std::string& name);
std::vector<std::string> MustGetStringList(const Context& ctx, const std::string& name);
bool StrListContains(const Context& ctx, const std::string& name, const std::string& searchVal);
void StringListMustAppend(const Context& ctx, const std::string& name, const std::string& value);
void StringListMustExclude(const Context& ctx, const std::string& name, const std::string& value);

// User-database sources, keyed by source id. A source id that is not listed
// in "UserDBProviders" gives orvoerrors::ErrUserDBNoSuchProvider() untraced.
Result<std::shared_ptr<orvotypes::UserDBProvider>> GetUserDBProvider(const Context& ctx, const std::string& sourceID);
// All listed sources in list order; an entry that cannot be read is skipped.
Result<std::vector<std::shared_ptr<orvotypes::UserDBProvider>>> GetUserProviders(const Context& ctx);
Status SetUserDBProvider(const Context& ctx, const orvotypes::UserDBProvider& udb);
Status DelUserDBProvider(const Context& ctx, const std::string& sourceID);

// The sources of a mail domain (matched byte for byte) and their plug-ins, index for index.
struct UserDBs {
  std::vector<std::string> SourceIDs;
  std::vector<std::shared_ptr<orvotypes::UserDBPlugin>> Plugins;
};
Result<UserDBs> GetUserDBs(const Context& ctx, const std::string& domain);

// Mail storages, keyed by mail domain; an unlisted domain gives
// orvoerrors::ErrMailStorageNoSuchStorage() untraced.
Result<std::shared_ptr<orvotypes::MailStorage>> GetMailStorage(const Context& ctx, const std::string& mailDomain);
Result<std::vector<std::shared_ptr<orvotypes::MailStorage>>> GetMailStorages(const Context& ctx);
Status SetMailStorage(const Context& ctx, const orvotypes::MailStorage& ms);
Status DelMailStorage(const Context& ctx, const std::string& mailDomain);

// The configured queue store: null when none is chosen; a read failure gives
// orvoerrors::ErrSmtpQueueNoQueue() untraced.
Result<std::shared_ptr<orvotypes::SmtpQueue>> GetSmtpQueue(const Context& ctx);
// Writes the plug-in name only when it differs from the stored one.
Status SetSmtpQueue(const Context& ctx, const orvotypes::SmtpQueue& q);

}  // namespace orvo::orvofuncs
