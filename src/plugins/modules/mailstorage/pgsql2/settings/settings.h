// Settings of the PostgreSQL mail storage: the domain list and the
// per-domain keys under the plug-in's settings root, their defaults, the
// console form, and the domain's smart host. Nothing is cached: every call
// reads or writes the run's settings database (CtxValuesStruct::Settings).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/modules/mailstorage/pgsql2/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::settings {

inline constexpr std::string_view kPluginName = "pgStorage";

// "plugins|2|pgStorage"
const std::string& SettingsRoot();
// "<root>|<domain>|<name>", e.g. Key(root, "example.org", "SmartHost|Pass").
std::string Key(const std::string& root, const std::string& domain, std::string_view name);
// The run's settings database; an error when the context carries none.
Result<orvotypes::SettingsDbPlugin*> Store(const Context& ctx);
// Whether the domain list ("<root>|mailDomains") holds domain, byte for byte.
// A settings database that cannot be read answers false.
bool DomainListed(const Context& ctx, const std::string& root, const std::string& domain);

// The defaults of a new domain: localhost:5432, database "orvo_mailboxes",
// user "orvo", no password, 40 connections, the connection's default TLS
// mode and CA file (both empty), the seven folder names, no
// recovery, no smart host, quotas 51200 and 100 MB, notice at 90 %.
structs::StorageParams EmptyParams();

// The record of a listed domain ("unknown domain" otherwise). A stored
// QuotaNotifyThreshold of 0 reads as 90; the first failing read ends it.
Result<structs::StorageParams> GetParams(const Context& ctx, const std::string& root, const std::string& domain);

// The 20 rows of the settings form. Neither password is shown: the "Pass"
// row is empty, and the smart host reads "user@host:port" (or "host:port").
// "SslMode" is a select (code 97) of the default ("") and the modes
// prefer, require, verify-ca and verify-full; "SslRootCert" a text row.
orvotypes::ParamRows FromParams(const structs::StorageParams& p);

// Stores a submitted form for the lower-cased domain, listing it first. A
// field that is absent reads as empty text. An empty "Pass" keeps the stored
// password of a listed domain only when Host, Port, MboxesDb and User are the
// stored ones; otherwise it clears it. "SslMode" must be empty or one of the modes of the form; another
// is refused before anything is written. "smart_host": empty deletes the
// four smart-host keys; otherwise "[user:pass@]host:port" writes host and
// port, and user and password only from that exact shape (one "@", two
// non-empty pieces before it); a text of another shape keeps the stored user
// and password when host and port are the stored ones, and clears them
// otherwise. A text without a port is refused before anything of the smart
// host is written.
// Integers are signed decimal. The first failure ends it; the keys written
// before it stay written. "Recovery" is never written.
Status Set(const Context& ctx, const std::string& root, const std::string& domain,
           const orvotypes::FormParams& fields);

// Unlists a listed domain and deletes its keys, except SharedRoot and
// QuotaNotifyThreshold; "no such mail domain" otherwise.
Status Del(const Context& ctx, const std::string& root, const std::string& domain);

// The domain's smart host, null when "SmartHost|Host" is empty; the password
// is included. The domain list is not consulted.
Result<std::shared_ptr<orvotypes::SmartHost>> BuildSmartHost(const Context& ctx, const std::string& root,
                                                             const std::string& domain);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::settings
