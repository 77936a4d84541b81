// The calendar pages of both consoles: the entry page, the owner's list and forms, the access lists, the shared list
// and the administrator's calendar defaults.
#pragma once

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/actions/cals/collection.h"

namespace orvo::ctl_ng::actions::cals {

// The calendars as the shared pages see them.
const collection::Kind& CalendarKind();

// "calendars": the administrator's "Общие настройки" and "Общие календари",
// a user's "Мои календари" and "Доступные мне".
pagekit::tk::Result Calendars(const Context& ctx, structs::Session& rec, Params params);
// "cals_domains": the administrator's choice of a domain with calendar features.
pagekit::tk::Result Domains(const Context& ctx, structs::Session& rec, Params params);
// "cals_my_list": the calendars the session's user owns in its domain.
pagekit::tk::Result MyList(const Context& ctx, structs::Session& rec, Params params);
// "cals_add_calendar_page": the form of a new calendar named "cal_name",
// with the calendar defaults of the settings.
pagekit::tk::Result AddCalendarPage(const Context& ctx, structs::Session& rec, Params params);
// "cals_add_calendar" and "cals_update_calendar": every field is checked
// first (week counts whole numbers, an empty add field counting 0; the
// colour "#" and six hexadecimal digits); a refused field gives the error
// page and stores nothing. The update needs a calendar the user owns.
pagekit::tk::Result AddCalendar(const Context& ctx, structs::Session& rec, Params params);
pagekit::tk::Result UpdateCalendar(const Context& ctx, structs::Session& rec, Params params);
// "cals_update_calendar_page": the properties form of a calendar the user owns.
pagekit::tk::Result UpdateCalendarPage(const Context& ctx, structs::Session& rec, Params params);
// "cals_delete_calendar": as collection::Delete.
pagekit::tk::Result DeleteCalendar(const Context& ctx, structs::Session& rec, Params params);
// "cals_shared_list": the calendars the user or his groups reach.
pagekit::tk::Result SharedList(const Context& ctx, structs::Session& rec, Params params);
// "cals_settings": the form of the four calendar defaults.
pagekit::tk::Result Settings(const Context& ctx, structs::Session& rec, Params params);
// "cals_settings_update": checks all four fields (the week counts whole
// decimal numbers), then stores them, writes the configuration file and
// shows the entry page; a refused field gives the error page and stores none.
pagekit::tk::Result SettingsUpdate(const Context& ctx, structs::Session& rec, Params params);

// Registers the calendar actions of the administrator's (admin) or the user's registry.
void Register(Registry& reg, bool admin);

}  // namespace orvo::ctl_ng::actions::cals
