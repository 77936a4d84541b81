// The mail-storage pages of the administrator's console: list, type choice, settings form, check, add,
// update, delete and the storage plug-in's own pages.
#pragma once

#include <string>

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::mailstore {

// "mail_storages": one row per configured storage (the domain escaped), with
// the plug-in's own-pages button where the plug-in has pages.
pagekit::tk::Result ListPage(const Context& ctx, structs::Session& rec, Params params);
// "add_mail_storage": a drop list of the storage plug-ins, the first chosen.
pagekit::tk::Result SelectType(const Context& ctx, structs::Session& rec, Params params);
// "edit_mail_storage": the settings form of the storage at "idx" (from 1), or
// of a new one of "storage_type" for "idx" 0. A form coming back from a check
// shows the checked values and deletes their temporary copy. A negative or
// non-decimal "idx" gives the error page.
pagekit::tk::Result Edit(const Context& ctx, structs::Session& rec, Params params);
// "add_mail_storage_settings" / "update_mail_storage_settings": a domain
// without a letter or digit shows the form again with the refusal and stores
// nothing; otherwise the plug-in stores the form and the list is shown.
pagekit::tk::Result Add(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result Update(const Context& ctx, structs::Session& rec, Params params);
// "delete_mail_storage": removes the storage of "mail_domain" and "plugin_name".
pagekit::tk::Result Delete(const Context& ctx, structs::Session& rec, Params params);
// "mailstor_check": runs the plug-in's check on the typed form and shows the
// form again with the outcome; no settings stay under the temporary id.
pagekit::tk::Result CheckSettings(const Context& ctx, structs::Session& rec, Params params);
// "mailstor_ctl": the plug-in's own page "sub_action" for "MailDomain".
pagekit::tk::Result Ctl(const Context& ctx, structs::Session& rec, Params params);

// The confirmation of a storage's delete button.
inline constexpr char kDeleteQuestion[] =
    "Удалить хранилище? Данные почтовых ящиков домена остаются на диске или в базе данных и не удаляются.";

}  // namespace orvo::ctl_ng::actions::mailstore
