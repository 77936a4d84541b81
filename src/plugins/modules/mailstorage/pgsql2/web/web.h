// The console pages of the SQL mail storages ("mailstor_ctl" of the admin
// console): the start page, the paged mailbox list of a domain with its
// counts, sizes, quotas and table prefixes, and the deletes and recovery
// clean-ups of one mailbox, of the mailboxes shown, or of all of them.
//
// Every page answers a page result; a failure is the error page ("Ошибка",
// "ошибка сервера", the details in the debug journal only). Every control
// posts back to "/ctl" with the console action "mailstor_ctl", the page name
// in "sub_action" and the list's state (page, filter) in hidden fields.
//
// What a delete or clean-up covers is named by the form, never inferred
// from a page number: "email" is one mailbox; "delete" = "page" with
// "rows" (a JSON array of the addresses shown) is those mailboxes; only
// "delete" = "all" is every mailbox of the domain. Anything else (an empty
// address, a bare page number, page 0) acts on nothing. Only mailboxes
// registered in the page's own domain are touched.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pagekit/tk/tk.h"
#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/maildirexport/maildirexport.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::web {

using Params = pagekit::elements::Params;
// The storage's pool registry; the export job keeps it beyond the request.
using Pools = std::shared_ptr<ifaces::Dialect>;

// Mailboxes per list page.
inline constexpr int64_t kPageSize = 20;
// The console action every control posts.
inline constexpr const char* kConsoleAction = "mailstor_ctl";

// A page: the request context, the storage's pool registry, the mail domain
// and the posted values (with "sdbPluginRoot" set by Web).
using Page = std::function<pagekit::tk::Result(const Context& ctx, const Pools& pools, const std::string& domain,
                                               Params params)>;

// The page table, by page name; filled once and only read afterwards.
const std::map<std::string, Page>& Actions();

// The plug-in's Web: the page named page, with "sdbPluginRoot" = root put
// into the values and the exporter (when not null) into the context under
// "exporter". An unknown page name: ErrDoActionNotFound, untraced.
Result<std::any> Web(const Context& ctx, const Pools& pools, const std::string& root, const std::string& domain,
                     const std::string& page, const orvotypes::FormParams& params,
                     const std::shared_ptr<maildirexport::Exporter>& exporter);

// The table prefix of a mailbox registered in domain under exactly email; none when it is not.
Result<std::optional<std::string>> RegisteredPrefix(const Context& ctx, util::pg::Pool& pool, const std::string& domain,
                                                    const std::string& email);

// The value of key; the empty text when params lacks it.
const std::string& Value(const Params& params, const std::string& key);

// The error page; err, traced, goes to the debug journal only.
pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err);

// A control of these pages: a post form to "/ctl" with "action" =
// "mailstor_ctl", "sub_action" = page, "PluginName", "MailDomain" and every
// entry of values as hidden fields.
pagekit::tk::El MenuItem(const std::string& plugin, const std::string& domain, const std::string& page,
                         const std::string& text, Params values, const std::string& cls);
// The same, which the browser asks warn about before it posts.
pagekit::tk::El MenuConfirmItem(const std::string& plugin, const std::string& domain, const std::string& page,
                                const std::string& text, Params values, const std::string& warn,
                                const std::string& cls);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::web
