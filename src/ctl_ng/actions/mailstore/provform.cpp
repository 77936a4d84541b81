// Pieces shared by the provider settings pages (mail storages, user-database providers).
#include "ctl_ng/actions/mailstore/provform.h"

#include <charconv>

#include "qaxlibs/helpers/uc/uc.h"

namespace orvo::ctl_ng::actions::provform {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

// Builds the parts that provider settings pages assemble and checks the position they get back.
// The builders take child elements by value and move them into the parent, so a caller hands over
// what it passes. Apart from one constant attribute list, created on the first call and returned
// by reference, nothing is kept between calls. ParseIdx reports bad input through its Result, for
// the caller to test before using the number.
const el::Params& TableAttrs() {
  static const el::Params p = {{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}};
  return p;
}

bool HasWord(const std::string& value) { return !uc::Words(value, uc::SepIsNotAlphaNum).empty(); }

el::El MessageBlock(const el::Params& p) {
  // An error wins over a success notice, so with both keys set only the red one appears. A key
  // that is present but empty counts as not set.
  auto it = p.find("err_msg");
  if (it != p.end() && !it->second.empty())
    return el::Div({{"class", "alert alert-danger"}, {"role", "alert"}}, {el::Text(el::HtmlEscape(it->second))});
  it = p.find("ok_msg");
  if (it != p.end() && !it->second.empty())
    return el::Div({{"class", "alert alert-success"}, {"role", "alert"}}, {el::Text(el::HtmlEscape(it->second))});
  return nullptr;
}

el::El SettingsForm(el::Els children) {
  return el::Form({{"id", "form"},
                   {"action", kBase},
                   {"method", "post"},
                   {"accept-charset", "utf-8"},
                   {"enctype", "application/x-www-form-urlencoded"}},
                  std::move(children));
}

el::El Cell(const std::string& cls, el::El child) { return el::Tag("td", {{"class", cls}}, {std::move(child)}); }

el::El Row(const std::string& label, el::El value) { return el::Tr({el::Td({el::Text(label)}), el::Td({std::move(value)})}); }

el::El TextInput(const std::string& name, const std::string& value) {
  return el::Input({{"type", "text"}, {"name", name}, {"class", "form-control"}, {"value", value}});
}

el::El TypeChoice(const std::string& cellText, const std::string& action, const std::string& selectName,
                  const std::vector<std::pair<std::string, std::string>>& namesDesc) {
  tk::Rows rows;
  // rows.empty() is evaluated before the push, so the first plug-in alone comes out preselected.
  for (const auto& [name, desc] : namesDesc) rows.push_back({desc, name, rows.empty() ? "selected" : ""});
  auto menu = tk::NewMenu(kBase);
  return el::Table(TableAttrs(),
                   {el::Tbody({el::Tr({Cell("col-2", el::Text(cellText)),
                                       Cell("col-3", menu.DropListItem(action, "", selectName, "Далее",
                                                                       "btn btn-outline-primary btn-block",
                                                                       {{"idx", "0"}}, rows))})})});
}

Result<int64_t> ParseIdx(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "12a", and ec catches overflow. "007" passes as 7,
  // while "-1" parses but fails the range test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0)
    return commerr::Fail("invalid idx: " + text);
  return n;
}

}  // namespace orvo::ctl_ng::actions::provform
