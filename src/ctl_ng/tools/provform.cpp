// Pieces shared by the provider settings pages (mail storages, user-database providers).
#include "ctl_ng/tools/provform.h"

#include <charconv>

#include "ctl_ng/macros/macros.h"
#include "ctl_ng/tools/tools.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/helpers/uc/uc.h"

namespace orvo::ctl_ng::tools::provform {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

// Assembles the pages of provider settings: ListPage shows the configured entries, FormRows and
// FormPage build the edit form, and PluginPage unwraps a page delivered as std::any. Checked shows
// the edit page again after a check and leaves the outcome in params under "err_msg" or "ok_msg";
// MessageBlock turns these into the alert above the form when the edit callback hands the params
// to FormPage.
bool HasWord(const std::string& value) { return !uc::Words(value, uc::SepIsNotAlphaNum).empty(); }

// An error hides a success message, and an empty text counts as absent. Returns null when neither
// key has text.
el::El MessageBlock(const el::Params& p) {
  auto it = p.find("err_msg");
  if (it != p.end() && !it->second.empty()) return tk::Alert("danger", it->second);
  it = p.find("ok_msg");
  if (it != p.end() && !it->second.empty()) return tk::Alert("success", it->second);
  return nullptr;
}

el::El SettingsForm(el::Els children) { return tk::PostForm(kBase, std::move(children), {{"id", "form"}}); }

el::El Cell(const std::string& cls, el::El child) { return el::Tag("td", {{"class", cls}}, {std::move(child)}); }

el::El Row(const std::string& label, el::El value) {
  return el::Tr({el::Td({el::Text(label)}), el::Td({std::move(value)})});
}

el::El TextInput(const std::string& name, const std::string& value) {
  return el::Input({{"type", "text"}, {"name", name}, {"class", "form-control"}, {"value", value}});
}

el::El TypeChoice(const std::string& cellText, const std::string& action, const std::string& selectName,
                  const std::vector<std::pair<std::string, std::string>>& namesDesc) {
  tk::Rows rows;
  // The pair is name and description, the option description first, then the name as its value.
  // rows.empty() is evaluated before the push, so it holds for the first pair alone and preselects
  // it.
  for (const auto& [name, desc] : namesDesc) rows.push_back({desc, name, rows.empty() ? "selected" : ""});
  auto menu = tk::NewMenu(kBase);
  return el::Table(
      tk::CentredTable(),
      {el::Tbody(
          {el::Tr({Cell("col-2", el::Text(cellText)),
                   Cell("col-3", menu.DropListItem(action, "", selectName, "Далее", "btn btn-outline-primary btn-block",
                                                   {{"idx", "0"}}, rows))})})});
}

tk::Result PluginPage(const Context& ctx, Result<std::any> page, const std::string& action) {
  if (!page) return TracedServerError(ctx, page.error());
  // The pointer form of any_cast gives null on another type instead of throwing, so a wrong result
  // becomes an error page. The pointer refers into page, which this function owns, so moving from
  // it is fine.
  auto* res = std::any_cast<tk::Result>(&*page);
  if (!res) return TracedServerError(ctx, commerr::New(action + " returns invalid result"));
  // Taken before the call because the order in which arguments are evaluated is not fixed, and
  // *res is moved from in the same call.
  el::El content = res->Block;
  return macros::Block(kBase, std::move(*res), std::move(content));
}

tk::Result ListPage(const ListTexts& t, const std::vector<ListRow>& rows) {
  auto menu = tk::NewMenu(kBase);
  el::El content;
  if (rows.empty()) {
    content = tk::Alert("secondary", t.empty);
  } else {
    el::Els trs;
    // The edit button identifies an entry by position, counted from 1: the first row posts idx
    // "1". TypeChoice posts "0", which no row here uses.
    for (size_t i = 0; i < rows.size(); ++i) {
      const ListRow& r = rows[i];
      el::Els cells{
          Cell("col-6", menu.Button(t.edit,
                                    {el::CompactTag("b", {}, {el::Text(r.name)}), el::Text(" "),
                                     el::CompactTag("sub", {}, {el::RawHTML("(" + r.desc + ")")})},
                                    "btn btn-outline-secondary btn-block", {{"idx", std::to_string(i + 1)}}))};
      if (r.ctl) {
        // A copy, since rows is const; "sub_action" is set last and replaces an entry of that
        // name.
        el::Params fields = *r.ctl;
        fields["sub_action"] = "main";
        cells.push_back(
            Cell("col-3", menu.Item(t.ctl, "Панель управления", "btn btn-outline-success btn-block", fields)));
      }
      trs.push_back(el::Tr(std::move(cells)));
    }
    content = el::Table(tk::CentredTable(), {el::Tbody(std::move(trs))});
  }
  tk::Result res;
  res.Title = t.title;
  res.Controls.push_back(
      el::Li({{"class", "mb-1"}}, {menu.Item(t.add, t.addLabel, "btn btn-outline-primary btn-sm btn-block", {})}));
  return macros::Block(kBase, std::move(res), std::move(content));
}

// Order on the page: the caller's rows, the settings rows, the check's rows, then the submit
// button. A failed check only leaves its rows out, and the form still appears. isNew changes
// nothing but the button's text.
el::Els FormRows(el::Els own, const orvotypes::ParamRows& rows, Result<el::Els> check, bool isNew) {
  // The empty form makes the fields show the defaults held in rows.
  for (auto& r : ConstructParamsWithArgs(rows, {})) own.push_back(std::move(r));
  if (check)
    for (auto& r : *check) own.push_back(std::move(r));
  own.push_back(el::Tr({el::Td({el::Text("")}),
                        el::Td({tk::Submit(isNew ? "Добавить" : "Обновить", "btn btn-outline-success btn-block")})}));
  return own;
}

tk::Result FormPage(std::string title, const std::string& back, const el::Params& params, el::Els children,
                    el::El deleteControl) {
  tk::Result res;
  res.Title = std::move(title);
  res.CSS = SettingsFormStyle();
  res.BackAction = std::make_shared<tk::BackAction>(tk::BackAction{back, {}});
  // A null control means that the page offers no deletion.
  if (deleteControl) res.Controls.push_back(el::Li({{"class", "mb-1"}}, {std::move(deleteControl)}));
  return macros::Block(kBase, std::move(res), el::Group({MessageBlock(params), SettingsForm(std::move(children))}));
}

// Runs no check itself: it takes the outcome, has edit build the page, and then drops the
// temporary entry named under tempKey.
tk::Result Checked(const Context& ctx, const Status& check, el::Params params,
                   const std::function<tk::Result(el::Params)>& edit, const std::string& tempKey,
                   const std::function<Status(const std::string&)>& drop) {
  if (!check) {
    // The journal gets the error with its trace, the page only the text without it.
    journal::Debug(ctx, commerr::Trace(check.error()));
    params["err_msg"] = commerr::UnTrace(check.error()).Text();
  } else {
    params["ok_msg"] = "Проверка пройдена";
  }
  // The name must be copied out now, since params is moved into edit below. A missing key gives an
  // empty name, which lacks the "temp_" prefix, so nothing is dropped.
  auto it = params.find(tempKey);
  const std::string temp = it == params.end() ? std::string() : it->second;
  tk::Result page = edit(std::move(params));
  // Normally gone already, and the delete's refusal says only that.
  if (temp.starts_with("temp_")) (void)drop(temp);
  return page;
}

Result<int64_t> ParseIdx(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so end must reach the end of the
  // text: "12" gives 12, "12a" fails. It skips no blanks and takes no "+"; "-1" parses but is
  // refused by the sign test, and a number too large sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0)
    return commerr::Fail("invalid idx: " + text);
  return n;
}

}  // namespace orvo::ctl_ng::tools::provform
