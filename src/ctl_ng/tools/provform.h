// Pieces shared by the provider settings pages (mail storages, user-database providers).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::ctl_ng::tools::provform {

// The console URI of these pages.
inline constexpr char kBase[] = "/ctl";

// Whether a name or a mail domain holds at least one letter or decimal digit.
bool HasWord(const std::string& value);

// The notice above a settings form: "err_msg" in red, else "ok_msg" in green,
// both escaped; null when neither is set.
pagekit::elements::El MessageBlock(const pagekit::elements::Params& p);

// The settings form (id "form") around children, posted to the console.
pagekit::elements::El SettingsForm(pagekit::elements::Els children);

// A "td" of class cls holding one element.
pagekit::elements::El Cell(const std::string& cls, pagekit::elements::El child);

// A label cell and a value cell.
pagekit::elements::El Row(const std::string& label, pagekit::elements::El value);

// The text input of a settings form (class "form-control"); the value is escaped by the renderer.
pagekit::elements::El TextInput(const std::string& name, const std::string& value);

// The type choice: a one-row table with cellText and a drop list posting
// action with "idx" = "0", selectName = the chosen plug-in's name.
pagekit::elements::El TypeChoice(const std::string& cellText, const std::string& action, const std::string& selectName,
                                 const std::vector<std::pair<std::string, std::string>>& namesDesc);

// The answer of a plug-in's own page framed for the console; an error or an
// answer that is no page result gives the error page ("<action> returns
// invalid result").
pagekit::tk::Result PluginPage(const Context& ctx, Result<std::any> page, const std::string& action);

// The texts and actions of a provider list page.
struct ListTexts {
  std::string title, empty;   // the page title; the notice of an empty list
  std::string edit, ctl;      // the actions of a row's button and of its own-pages button
  std::string add, addLabel;  // the add control
};

// One row: the name (text) and the plug-in's description (program text,
// its markup kept), both on the button, and, for a plug-in with own pages,
// the fields its own-pages button posts besides "sub_action" = "main".
struct ListRow {
  std::string name, desc;
  std::optional<pagekit::elements::Params> ctl;
};

// The list page: one row per entry, its button posting "idx" = the position from 1.
pagekit::tk::Result ListPage(const ListTexts& t, const std::vector<ListRow>& rows);

// The table rows of a settings form: own rows first, then the plug-in's rows
// with their own values, the plug-in's check rows (left out when they could
// not be had) and the submit row ("Добавить" for a new entry, else "Обновить").
pagekit::elements::Els FormRows(pagekit::elements::Els own, const orvotypes::ParamRows& rows,
                                Result<pagekit::elements::Els> check, bool isNew);

// The settings form page: the notice of params above the form of children,
// the form style, the back action and, where given, the delete control.
pagekit::tk::Result FormPage(std::string title, const std::string& back, const pagekit::elements::Params& params,
                             pagekit::elements::Els children, pagekit::elements::El deleteControl);

// The page after a check: "err_msg" = the check's own error text (the error
// traced to the debug journal) or "ok_msg" = "Проверка пройдена", then the
// form edit(params) shows. The temporary settings under params[tempKey] are
// deleted afterwards in any case (the form deletes them as it reads them
// back, unless it failed first).
pagekit::tk::Result Checked(const Context& ctx, const Status& check, pagekit::elements::Params params,
                            const std::function<pagekit::tk::Result(pagekit::elements::Params)>& edit,
                            const std::string& tempKey, const std::function<Status(const std::string&)>& drop);

// Parses a position: a decimal integer of at least 0; anything else is an error.
Result<int64_t> ParseIdx(const std::string& text);

}  // namespace orvo::ctl_ng::tools::provform
