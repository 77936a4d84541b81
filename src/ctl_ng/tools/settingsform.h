// The pieces of the console's settings-form pages (settings database, queue store): the overview of the chosen
// plug-in, the type choice, the notice above the form and the form itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"

namespace orvo::ctl_ng::tools {

// The chosen plug-in: its edit button for editAction (label "Изменить параметры" with the description) and, when
// webExists, "Панель управления" for ctlAction with "sub_action" = "main" and "PluginName" = name.
pagekit::elements::El PluginOverview(const std::string& baseUri, const std::string& editAction,
                                     const std::string& ctlAction, const std::string& desc, const std::string& name,
                                     bool webExists);

// The choice of a plug-in type: label, then a drop list field of plugins (name, description; the first one
// selected) whose "Далее" posts action with "new" = "true".
pagekit::elements::El TypeChoice(const std::string& baseUri, const std::string& label, const std::string& action,
                                 const std::string& field,
                                 const std::vector<std::pair<std::string, std::string>>& plugins);

// The notice above a settings form: "err_msg" in red, else "ok_msg" in green, else none.
pagekit::elements::El FormMessage(const pagekit::elements::Params& params);

// The settings form (id "form") posting to baseUri: the hidden fields in order, then a table of the type row
// (typeLabel, desc), rows, and the save row "Сохранить параметры" that asks "Сервер будет перезапущен".
pagekit::elements::El SettingsForm(const std::string& baseUri, const std::string& typeLabel, const std::string& desc,
                                   pagekit::elements::Els rows,
                                   const std::vector<std::pair<std::string, std::string>>& hidden);

}  // namespace orvo::ctl_ng::tools
