// The client connection blocks shared by the dashboard and the user's profile:
// mail-client settings and the CalDAV/CardDAV addresses, one table row each.
#pragma once

#include <string>

#include "ctl_ng/structs/structs.h"
#include "pagekit/elements/elements.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::ctl_ng::actions::dashboard {

// The style attribute that centres a table.
inline constexpr const char* kCentre = "margin-left: auto; margin-right: auto;";

// A block row: "tr" of a "th" (scope "row") holding label and a "td" holding content.
pagekit::elements::El BlockRow(pagekit::elements::El label, pagekit::elements::El content);
// A "table" of class cls, centred, whose "tbody" holds rows.
pagekit::elements::El CentredTable(const std::string& cls, pagekit::elements::Els rows);

// "Параметры подключения почтовых клиентов": the "IMAP" and "SMTP" tables with
// ServerName, the TLS ports and "SSL/TLS" when certificate and key exist (the
// plain ports and no encryption otherwise), and the login row of rec.User
// unless it is exactly the administrator's name. A failing settings read
// aborts (the caller turns it into its error page).
pagekit::elements::El GetMailBlock(const Context& ctx, const structs::Session& rec);

// The rows "Параметры подключения адресных книг" and "Параметры подключения
// календарей", in that order: with certificate and key the addresses
// https://ServerName:DAVPortHTTPS/carddav/ and .../caldav/ (port 8809 when 0)
// and the login row; without them "Сертификаты не подключены" and no login row.
// Aborts on a failing settings read like GetMailBlock.
pagekit::elements::Els GetDavBlocks(const Context& ctx, const structs::Session& rec);

}  // namespace orvo::ctl_ng::actions::dashboard
