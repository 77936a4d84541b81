/*
 * Ties the sub_action names that the console's buttons and forms post to the functions that answer
 * them. Pages that only show something and handlers that change the document share one signature
 * and one table, so a new page must be entered here to be reachable; Web answers a name it does
 * not find with an "action not found" error.
 */
#include "plugins/modules/userdb/jsonfile/web/web.h"

#include "plugins/modules/userdb/jsonfile/web/pages.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

const std::map<std::string, Page>& Actions() {
  // Built on the first call, once even with several threads calling, and alive until the program
  // ends, so callers may keep the reference.
  static const std::map<std::string, Page> table = {
      {"main", pageMain},
      {"user_list", pageUserList},
      {"add_user", pageAddUser},
      {"save_new_user", handleSaveNewUser},
      {"edit_user", pageEditUser},
      {"update_user", handleUpdateUser},
      {"delete_user", handleDeleteUser},
      {"reset_user_password", pageResetUserPassword},
      {"save_new_password", handleSaveNewPassword},
      {"group_list", pageGroupList},
      {"add_group", pageAddGroup},
      {"save_new_group", handleSaveNewGroup},
      {"edit_group", pageEditGroup},
      {"delete_group", handleDeleteGroup},
      {"update_group", handleUpdateGroup},
      {"group_members", pageGroupMembers},
      {"delete_member_user_from_group", handleDeleteUserFromGroup},
      {"delete_member_group_from_group", handleDeleteGroupFromGroup},
      {"add_user_to_group", handleAddUserToGroup},
      {"add_group_to_group", handleAddGroupToGroup},
      {"redirect_list", pageRedirectList},
      {"add_redirect", pageAddRedirect},
      {"save_new_redirect", handleSaveNewRedirect},
      {"edit_redirect", pageEditRedirect},
      {"update_redirect", handleUpdateRedirect},
      {"delete_redirect", handleDeleteRedirect},
  };
  return table;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
