// The console's page frame: document head, body with sidebar and footer, the two consoles' menus and Block.
#pragma once

#include <string>

#include "ctl_ng/structs/structs.h"
#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"

namespace orvo::ctl_ng::macros {

// The document head: charset, title "Панель управления Orvo | title"
// (escaped), the style sheet, icons, the jQuery, Bootstrap and console
// scripts, the "csrf-token" meta when csrfToken is not empty, then script
// and css when present.
pagekit::elements::El Head(const std::string& title, pagekit::elements::El script, pagekit::elements::El css,
                           const std::string& csrfToken = "");
// The body: a row of the given elements (the sidebar, the content column) and the footer.
pagekit::elements::El Body(pagekit::elements::Els elements);
// The sidebar list: the menu, the sub-menu after a separator (when any), the
// controls, a separator and the logout button.
pagekit::elements::El Sidebar(pagekit::elements::Els menu, pagekit::elements::Els subMenu,
                              pagekit::elements::Els controls);
// The administrator's menu on m (meant for "/ctl"): list items, shown by rec's flags.
pagekit::elements::Els Menu(const pagekit::tk::Menu& m, const structs::Session& rec);
// The mail user's menu on m (meant for "/user_ctl"); every entry posts "user_email" = rec.User.
pagekit::elements::Els UserMenu(const pagekit::tk::Menu& m, const structs::Session& rec);

// Completes a page's result: Block becomes the title paragraph (when the
// title is not empty) and content; controls get a leading separator; a back
// action becomes a separator and a "Назад" button posting to baseUri.
pagekit::tk::Result Block(const std::string& baseUri, pagekit::tk::Result res, pagekit::elements::El content);

// The whole administrator's document ("/ctl") and the whole mail user's document ("/user_ctl").
std::string Page(const structs::Session& rec, const pagekit::tk::Result& res);
std::string UserPage(const structs::Session& rec, const pagekit::tk::Result& res);

}  // namespace orvo::ctl_ng::macros
