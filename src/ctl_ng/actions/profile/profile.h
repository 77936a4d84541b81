// The user console's own pages: the profile with the client connection settings, and the recovery-folder setting.
#pragma once

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::profile {

// "main" of "/user_ctl": opens (and closes) the mailbox of rec.User, then
// shows the mail-client block and, with rec.HaveCalsFeatures, the address-book
// and calendar blocks; titled with rec.User.
pagekit::tk::Result Page(const Context& ctx, structs::Session& rec, Params params);
// "recovery_settings": the box "Отображать папку восстановления", ticked
// when the folder of rec.User is shown, with "ok_msg" above it when set.
pagekit::tk::Result Settings(const Context& ctx, structs::Session& rec, Params params);
// "recovery_settings_update": hides the folder unless "show_recovery" is
// exactly "on", then shows the setting with "Настройки обновлены".
pagekit::tk::Result SettingsUpdate(const Context& ctx, structs::Session& rec, Params params);

}  // namespace orvo::ctl_ng::actions::profile
