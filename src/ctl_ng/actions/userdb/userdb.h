// The user-database provider pages of the administrator's console: list, type choice, settings form,
// check, add, update, delete and the provider plug-in's own pages.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::userdb {

// "userdb_providers": one row per provider (its name escaped), with the
// plug-in's own-pages button where the plug-in has pages.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
// "add_userdb_provider": a drop list of the user-database plug-ins, the first chosen.
pagekit::tk::Result SelectType(const Context& ctx, structs::Session& rec, Params params);
// "edit_userdb_provider": the settings form of the provider at "idx" (from
// 1), or of a new one of "provider_type" for "idx" 0. A form coming back from
// a check shows the checked values and deletes their temporary copy. A
// negative or non-decimal "idx" gives the error page.
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "add_usedb_provider_settings" / "update_userdb_provider_settings": a name,
// then a mail domain, without a letter or digit shows the form again with the
// refusal and stores nothing; otherwise the provider is stored and the list shown.
pagekit::tk::Result Add(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Update(const Context& ctx, structs::Session& rec, Params params);
// "delete_userdb_provider": removes the provider "id" of "plugin_name".
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);
// "userdb_check": runs the plug-in's check on the typed form and shows the
// form again with the outcome; no settings stay under the temporary id.
pagekit::tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params);
// "userdb_ctl": the plug-in's own page "sub_action" for the source "SourceID".
pagekit::tk::Result Ctl(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::userdb
