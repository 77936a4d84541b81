// Page tools of the console: the form as a parameter map, the error page and the settings-form rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::ctl_ng::tools {

// Each field once, with its first value trimmed of white space; a field
// posted without any value is left out.
pagekit::elements::Params Form2map(const std::map<std::string, std::vector<std::string>>& form);

// The value of key; the empty text when params lacks it.
using pagekit::tk::Param;

// The value of key, which is removed from params; an absent key gives the
// traced error "no such key: <key>".
Result<std::string> PopFromMap(const std::string& key, pagekit::elements::Params& params);

// The generic error page (pagekit::tk::ServerError); err, traced, goes to the
// debug journal only.
pagekit::tk::Result TracedServerError(const Context& ctx, const Error& err);

// The style block of a settings form: table cells padded by one character
// width left and right, text inputs at least 40 character widths wide.
pagekit::elements::El SettingsFormStyle();

// One table row of label and field per settings-form row, in order. A field
// shows the form value under its key when form has the key (even empty),
// else the row's default. Rows of an unknown code and malformed rows give
// no table row.
//   [1|2|8, key, label, text]   text, password, colour input
//   [3, key, label, int]        number input
//   [4, key, label, bool]       checkbox (a form value ticks it only when "on")
//   [5, key, label, [texts]]    text area, one text a line
//   [6, key, label, int, min]   number input with min
//   [7, key, label]             file input named "attachment-" + key
//   [9, key, label, text]       read-only text
//   [97, key, label, [[label, value, mark]...]]  select; a form value chooses the options of that value
//   [98, header]                bold header row
//   [99, [rows...]]             nested table of rows
pagekit::elements::Els ConstructParamsWithArgs(const orvotypes::ParamRows& rows,
                                               const pagekit::elements::Params& form);

}  // namespace orvo::ctl_ng::tools
