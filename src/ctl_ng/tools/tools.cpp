// The form as a parameter map, taking a field out of it, and the console's error page.
#include "ctl_ng/tools/tools.h"

#include <fmt/format.h>

#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::tools {

namespace el = pagekit::elements;

el::Params Form2map(const std::map<std::string, std::vector<std::string>>& form) {
  el::Params out;
  // A field with the values " a " and "b" becomes "a". One holding only blanks stays in the map
  // with an empty value, so an action can tell it from a field that was not posted.
  for (const auto& [name, values] : form)
    if (!values.empty()) out.emplace(name, orvosettings::text::TrimSpace(values.front()));
  return out;
}

Result<std::string> PopFromMap(const std::string& key, el::Params& params) {
  // extract unlinks the entry and hands over its node, so lookup and removal are one step and the
  // value can be moved out. An absent key leaves params as it was.
  auto node = params.extract(key);
  if (node.empty()) return commerr::Fail(fmt::format("no such key: {}", key));
  return std::move(node.mapped());
}

pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  return pagekit::tk::ServerError();
}

el::El SettingsFormStyle() {
  return el::Tag("style", {},
                 {el::RawHTML("td { padding-left: 1ch !important; padding-right: 1ch !important; }\n"
                              "input[type=text] { min-width: 40ch; }")});
}

}  // namespace orvo::ctl_ng::tools
