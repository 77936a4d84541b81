// Migration mode: a local domain that moves from old mail servers mailbox by
// mailbox. Settings live in the settings database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::migration {

// The global switch (setting MigrationMode); a read failure goes to the debug
// journal and counts as off.
bool Enabled(const Context& ctx);

// The domain's switch ("MigrationMode|%s|Enabled"); a read failure goes to the
// debug journal and counts as off.
bool EnabledForDom(const Context& ctx, const std::string& domain);

// The real domain behind a virtual domain ("MigrationMode|Virtual2Dom|%s");
// none when unset, empty, or unreadable (the failure goes to the debug journal).
std::optional<std::string> DomByVirtual(const Context& ctx, const std::string& virtualDomain);

// The domain's virtual domain, empty when none.
Result<std::string> VirtualDomByDom(const Context& ctx, const std::string& domain);

// The address with the real domain in place of a virtual one; any other
// address (or one without "@") unchanged. Never fails.
Result<std::string> FromVirtual(const Context& ctx, const std::string& address);

// The lower-cased address in the virtual domain when its domain migrates,
// else the address unchanged.
Result<std::string> ToVirtual(const Context& ctx, const std::string& address);

// Whether the lower-cased address is among its domain's local e-mails; a
// read failure goes to the debug journal and gives false.
bool IsLocalEmail(const Context& ctx, const std::string& address);

Result<std::vector<std::string>> GetLocalEmails(const Context& ctx, const std::string& domain);
Result<int64_t> CountLocalEmails(const Context& ctx, const std::string& domain);

// The old servers as stored ("host[:port]", "ipv4[:port]", "[ipv6][:port]").
Result<std::vector<std::string>> GetOtherServers(const Context& ctx, const std::string& domain);

// The old servers' addresses: each entry without its port, resolved through
// util::dns (a literal address as it is); IPv6 in brackets; first occurrence
// of each kept. Entries that do not resolve are skipped.
Result<std::vector<std::string>> GetOtherServersIPs(const Context& ctx, const std::string& domain);

// Whether ip is among ips (as GetOtherServersIPs gives them): addresses are
// compared as addresses, so brackets, letter case and IPv6 spelling do not
// matter and an IPv4-mapped IPv6 address matches its IPv4 form.
bool IsOtherServerIP(const std::vector<std::string>& ips, std::string_view ip);

// Stores a domain's migration settings and turns the domain on. Local e-mails
// are lower-cased; other servers with a bare IPv6 address are dropped.
Status SetSettings(const Context& ctx, const std::string& domain, const std::string& virtualDomain,
                   const std::vector<std::string>& localEmails, const std::vector<std::string>& otherServers);

// Deletes a domain's migration settings and its virtual domain's reverse entry.
Status DelSettings(const Context& ctx, const std::string& domain);

}  // namespace orvo::migration
