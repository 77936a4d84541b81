// The form as a parameter map, taking a field out of it, and the console's error page.
#include "ctl_ng/tools/tools.h"

#include <fmt/format.h>

#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::tools {

namespace el = pagekit::elements;

el::Params Form2map(const std::map<std::string, std::vector<std::string>>& form) {
  el::Params out;
  for (const auto& [name, values] : form)
    if (!values.empty()) out.emplace(name, orvosettings::text::TrimSpace(values.front()));
  return out;
}

const std::string& Param(const el::Params& params, const std::string& key) {
  static const std::string none;
  auto it = params.find(key);
  return it == params.end() ? none : it->second;
}

Result<std::string> PopFromMap(const std::string& key, el::Params& params) {
  auto node = params.extract(key);
  if (node.empty()) return commerr::Fail(fmt::format("no such key: {}", key));
  return std::move(node.mapped());
}

pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err) {
  journal::Debug(ctx, commerr::Trace(err));
  pagekit::tk::Result res;
  res.Title = "Ошибка";
  res.Block = el::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, {el::Text("ошибка сервера")});
  return res;
}

el::El SettingsFormStyle() {
  return el::Tag("style", {},
                 {el::Text("td { padding-left: 1ch !important; padding-right: 1ch !important; }\n"
                           "input[type=text] { min-width: 40ch; }")});
}

}  // namespace orvo::ctl_ng::tools
