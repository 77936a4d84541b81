// The pages of the JSON-file console, one function per page-table entry.
#pragma once

#include "plugins/modules/userdb/jsonfile/web/frame.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

// Main page and users. A "uid" that names no user (deleted meanwhile) shows
// the user list with "Пользователь не найден".
PageResult pageMain(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageUserList(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageAddUser(const Context& ctx, udb::LoadedJson& lj, const Params& params);
// Passwords are stored as "$6$" SHA-512-crypt digests with a fresh salt.
PageResult handleSaveNewUser(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageEditUser(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleUpdateUser(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleDeleteUser(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageResetUserPassword(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleSaveNewPassword(const Context& ctx, udb::LoadedJson& lj, const Params& params);

// Groups. A "gid" that names no group shows the group list with "Группа не
// найдена". The group the source names as its master users' group can be
// neither deleted nor renamed (its edit form says so).
PageResult pageGroupList(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageAddGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleSaveNewGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageEditGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleUpdateGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleDeleteGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageGroupMembers(const Context& ctx, udb::LoadedJson& lj, const Params& params);
// An id to add that names no user or group of the document is refused on the
// members page.
PageResult handleAddUserToGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleDeleteUserFromGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleAddGroupToGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleDeleteGroupFromGroup(const Context& ctx, udb::LoadedJson& lj, const Params& params);

// Redirects. A "rid" that names no redirect shows the redirect list with
// "Перенаправление не найдено".
PageResult pageRedirectList(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageAddRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleSaveNewRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult pageEditRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleUpdateRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params);
PageResult handleDeleteRedirect(const Context& ctx, udb::LoadedJson& lj, const Params& params);

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
