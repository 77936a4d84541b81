// The shared-folder pages of both consoles: the domain choice, one level of the folder tree, the new-folder form, and the folders' access lists.
#pragma once

// Every page reads and changes folders only through the operations of
// shared_folders/tools, which decide who may change a folder. The forms post
// to "/ctl" when rec.User is "admin", else to "/user_ctl", and carry
// "mail_domain" = rec.Domain. A "page" that is not a whole number >= 0 gives
// the error page; any other failure shows what was obtained.

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::shared_folders::sf_acts {

inline constexpr int64_t kPageSize = 20;

// "shared_folder_domains" (administrator): a select of the domains whose
// storage keeps shared folders, posting "sf_folder_list".
pagekit::tk::Result Domains(const Context& ctx, structs::Session& rec, Params params);

// "sf_folder_list": one level ("base_dir", "" the top) for "search" and
// "page" (empty: 1), 20 rows a page, with its controls.
pagekit::tk::Result FolderList(const Context& ctx, structs::Session& rec, Params params);

// "sf_add_folder_page": the new-folder form of "base_dir", "err_msg" above it.
pagekit::tk::Result AddFolderPage(const Context& ctx, structs::Session& rec, Params params);

// "sf_add_folder": "cname" (dots and slashes made "_") created in "base_dir";
// then the new folder's edit page, or the form again with the message.
pagekit::tk::Result HandleAddFolder(const Context& ctx, structs::Session& rec, Params params);

// "sf_edit_folder": the links to the two access lists of "base_dir" "." "dir".
pagekit::tk::Result EditFolder(const Context& ctx, structs::Session& rec, Params params);

// "sf_delete_folder": deletes the folder "dir", the rows a page showed
// ("delete" = "page", their names in "rows", a JSON array of texts) or the
// whole level ("delete" = "all"); a post naming none of these deletes
// nothing. Then the level with the posted "search" and "page".
pagekit::tk::Result HandleDeleteFolder(const Context& ctx, structs::Session& rec, Params params);

// "sf_email_access" and "sf_group_access": one page of the folder's grants.
pagekit::tk::Result EmailAccess(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result GroupAccess(const Context& ctx, structs::Session& rec, Params params);

// "sf_add_email_access" and "sf_add_group_access": add the posted "email"
// (or "group", which must be one of the domain's groups), then the first
// page of the list.
pagekit::tk::Result HandleAddEmailAccess(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result HandleAddGroupAccess(const Context& ctx, structs::Session& rec, Params params);

// "sf_delete_email_access" and "sf_delete_group_access": remove the grant
// "email" ("group"), the rows a page showed or all, as the folder delete;
// then the list with the posted "search" and "page".
pagekit::tk::Result HandleDeleteEmailAccess(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result HandleDeleteGroupAccess(const Context& ctx, structs::Session& rec, Params params);

// Puts the pages into a registry: the domain choice only into the
// administrator's (admin set), the others into both.
void Register(Registry& r, bool admin);

}  // namespace orvo::ctl_ng::actions::shared_folders::sf_acts
