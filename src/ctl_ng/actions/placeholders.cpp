// The start page of the admin console, empty for now.
#include "ctl_ng/actions/placeholders.h"

#include "ctl_ng/macros/macros.h"

namespace orvo::ctl_ng::actions::placeholders {

namespace el = pagekit::elements;

pagekit::tk::Result Dashboard(const Context&, structs::Session&, Params) {
  pagekit::tk::Result res;
  res.Title = "Информационная панель";
  return macros::Block("/ctl", std::move(res), el::Div({}));
}

}  // namespace orvo::ctl_ng::actions::placeholders
