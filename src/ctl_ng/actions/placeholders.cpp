// The start pages of both consoles, empty for now.
#include "ctl_ng/actions/placeholders.h"

#include "ctl_ng/macros/macros.h"

namespace orvo::ctl_ng::actions::placeholders {

namespace el = pagekit::elements;

pagekit::tk::Result Dashboard(const Context&, structs::Session&, Params) {
  pagekit::tk::Result res;
  res.Title = "Информационная панель";
  return macros::Block("/ctl", std::move(res), el::Div({}));
}

pagekit::tk::Result Profile(const Context&, structs::Session& rec, Params) {
  pagekit::tk::Result res;
  res.Title = "Профиль пользователя: " + rec.User;
  return macros::Block("/user_ctl", std::move(res), el::Div({}));
}

}  // namespace orvo::ctl_ng::actions::placeholders
