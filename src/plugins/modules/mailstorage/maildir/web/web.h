// The maildir storage's console pages ("mailstor_ctl" of the admin console): the start page, the
// paged mailbox list of a domain, the delete of one mailbox, and the export of a mailbox into a
// maildir tree below the export root.
//
// Every page answers a page result; a failure is the error page ("Ошибка", "ошибка сервера", the
// details in the debug journal only). Every button posts back to "/ctl" with the console action
// "mailstor_ctl", the page name in "sub_action", "PluginName" and "MailDomain". A mailbox is named
// by "email" = local part "@" the page's domain; the local part must be one directory name, so
// nothing outside the domain directory is ever removed or read.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/maildirexport/maildirexport.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::mailstorage::maildir::web {

using Params = pagekit::elements::Params;

// Mailboxes per list page.
inline constexpr int64_t kPageSize = 50;
inline constexpr const char* kConsoleAction = "mailstor_ctl";

// A page: the request context (carrying the exporter), the mail domain and the posted values
// (with "sdb_plugin_root" set by Web).
using Page = std::function<pagekit::tk::Result(const Context& ctx, const std::string& domain, Params params)>;

// "main", "mailboxes", "delete_mailbox", "page_export_mailbox", "export_mailbox".
const std::map<std::string, Page>& WebActions();

// The plug-in's Web: the page named page with "sdb_plugin_root" = root and the exporter (when not
// null) put into the context under "exporter". An unknown page: ErrDoActionNotFound, untraced.
Result<std::any> Web(const Context& ctx, const std::shared_ptr<maildirexport::Exporter>& exporter,
                     const std::string& root, const std::string& domain, const std::string& page,
                     const orvotypes::FormParams& params);

// The local part of email when it is local part "@" domain with a local part that is one
// directory name (no "/", "@", control byte; neither "." nor ".."); an error otherwise.
Result<std::string> MailboxLocalPart(const std::string& email, const std::string& domain);

// The folders of an export: ".maildir" and each directory directly in source/.maildir whose name
// begins with "." (as ".maildir/<name>"), in name order.
Result<std::vector<std::string>> ExportFolders(const std::string& source);
// The sum of the sizes of the regular files in the folders' "cur" directories.
Result<int64_t> EstimateSize(const Context& ctx, const std::string& source);
// Copies the regular files of each folder's "cur" into target/<folder>/cur (cur, new and tmp made
// 0700, files 0600, never overwriting), reporting progress after each file. Symbolic links and
// other entries are not copied. Stops with ErrCanceled when ctx ends.
orvo::Status CopyMailbox(const Context& ctx, maildirexport::Exporter& exporter, const std::string& root,
                         const std::string& email, const std::string& source, const std::string& target);

}  // namespace orvo::plugins::modules::mailstorage::maildir::web
