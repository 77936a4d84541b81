// The Do actions of the JSON-file user database.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::modules::userdb::jsonfile::actions {

// Every action reads the text "sdb_plugin_root" (set by Do) and, except
// "get_check_block", the text "source_id". A missing argument, or one that is
// not a std::string, is an error.
using Action = std::function<Result<std::any>(const Context& ctx, const orvotypes::DoArgs& args)>;

// "get_check_block": pagekit::elements::Els, one table row with the button
// that posts the settings form to the console action "userdb_check".
Result<std::any> getCheckBlock(const Context& ctx, const orvotypes::DoArgs& args);
// "check": the source's Dir can hold a file, creating Dir (0700) when
// missing; the probe is a new uniquely named file "<source_id>.check.XXXXXX",
// removed again, so no existing file is touched. No value.
Result<std::any> check(const Context& ctx, const orvotypes::DoArgs& args);
// "get_config": structs::JsonFileParams (it holds no secret).
Result<std::any> getConfig(const Context& ctx, const orvotypes::DoArgs& args);
// "get_group_name_list", "get_group_email_list": std::vector<std::string> in
// document order, duplicates and empty values kept.
Result<std::any> getGroupNameList(const Context& ctx, const orvotypes::DoArgs& args);
Result<std::any> getGroupEmailList(const Context& ctx, const orvotypes::DoArgs& args);
// "user_is_member_of_group" ("email", "group"): bool; an address of no user
// is "no user with this email".
Result<std::any> userIsMemberOfGroup(const Context& ctx, const orvotypes::DoArgs& args);
// "user_groups" ("email"): std::vector<std::string>, empty for no user.
Result<std::any> userGroups(const Context& ctx, const orvotypes::DoArgs& args);

// The table Do looks action names up in (exact match). Read-only.
const std::map<std::string, Action>& DoActions();

}  // namespace orvo::plugins::modules::userdb::jsonfile::actions
