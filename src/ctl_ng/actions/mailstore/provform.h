// Pieces shared by the provider settings pages (mail storages, user-database providers).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"

namespace orvo::ctl_ng::actions::provform {

// The console URI of these pages.
inline constexpr char kBase[] = "/ctl";

// Attributes of the pages' content tables.
const pagekit::elements::Params& TableAttrs();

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
pagekit::elements::El TypeChoice(const std::string& cellText, const std::string& action,
                                 const std::string& selectName,
                                 const std::vector<std::pair<std::string, std::string>>& namesDesc);

// Parses a position: a decimal integer of at least 0; anything else is an error.
Result<int64_t> ParseIdx(const std::string& text);

}  // namespace orvo::ctl_ng::actions::provform
