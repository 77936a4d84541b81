// The frame shared by the JSON-file console pages: menu buttons, routing
// fields, error alert, form and list frames, back actions, parameter reading.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"
#include "plugins/modules/userdb/jsonfile/web/web.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using Params = orvotypes::FormParams;
using PageResult = Result<tk::Result>;

// The console action every page posts.
inline constexpr const char* kCtl = "userdb_ctl";

// A button posting kCtl with params plus "sub_action" = action, "SourceID" and
// "PluginName"; ConfirmedMenuItem asks warn in the browser first.
el::El MenuItem(const std::string& sourceID, const std::string& pluginName, const std::string& action,
                const std::string& name, const std::string& cls, Params params = {});
el::El ConfirmedMenuItem(const std::string& sourceID, const std::string& pluginName, const std::string& action,
                         const std::string& name, const std::string& warn, const std::string& cls,
                         Params params = {});
// A button of the page lj belongs to (its source and plug-in).
el::El Button(const udb::LoadedJson& lj, const std::string& action, const std::string& name, const std::string& cls,
              Params params = {});

// The back action: kCtl with "sub_action" = page, "PluginName" and "SourceID".
std::shared_ptr<tk::BackAction> back(const std::string& page, const std::string& pluginName,
                                     const std::string& sourceID);
std::shared_ptr<tk::BackAction> Back(const udb::LoadedJson& lj, const std::string& page);

// The value of key, or "" / defaultVal when the key is absent (a present
// empty value gives "").
std::string MapItemDefaultEmpty(const std::string& key, const Params& m);
std::string MapItemDefault(const std::string& key, const std::string& defaultVal, const Params& m);

// params with "errMsg" = msg, shown by cb.
PageResult WithError(const Context& ctx, const std::string& msg, udb::LoadedJson& lj, Params params,
                     const Page& cb);
// WithError with "<field> не может быть пустым".
PageResult ErrSaveObjectEmptyField(const Context& ctx, const std::string& field, udb::LoadedJson& lj,
                                   const Params& params, const Page& cb);
// list (run with Fresh parameters) with msg in an error alert above it: the
// answer to an id that names no record (deleted meanwhile through another page).
PageResult NotFound(const Context& ctx, udb::LoadedJson& lj, const Page& list, const std::string& msg);
// Writes the changed document (a failed write is journalled by SaveDB and not
// shown), then shows next with params.
PageResult SavedThen(const Context& ctx, udb::LoadedJson& lj, const Page& next, const Params& params);
// Only "PluginName" and "SourceID" of lj, plus extra: what a page shows after
// a successful change.
Params Fresh(const udb::LoadedJson& lj, Params extra = {});

// The "alert alert-danger" div with params "errMsg", or null when it is empty.
el::El ErrorAlert(const Params& params);
// Hidden "SourceID", "action", "sub_action" = subAction, "PluginName".
el::Els RoutingFields(const udb::LoadedJson& lj, const std::string& subAction);
// The form frame: a form holding one "list-group" ul with items, then the
// hidden record id (when idName is not empty), the routing fields and the
// submit button captioned submit.
el::El FormFrame(const udb::LoadedJson& lj, el::Els items, const std::string& idName, const std::string& idValue,
                 const std::string& subAction, const std::string& submit);
// The error alert (when there is one) followed by form.
el::El FormBlock(const Params& params, el::El form);

// A list page: a "table" with the column heads and one row of cells per
// record (the last cell the row's buttons), or the "alert alert-dark" none
// text; the add button as control; back to "main". errMsg (when not empty)
// stands in an error alert above it.
struct ListLayout {
  std::string title;
  std::vector<std::string> heads;
  std::vector<std::pair<std::vector<std::string>, el::Els>> rows;  // texts, buttons
  std::string none;
  std::string addAction, addCaption;
};
tk::Result ListFrame(const udb::LoadedJson& lj, const ListLayout& layout, const std::string& errMsg = "");

// The posted one-a-line text as a list: lines trimmed, inner blanks removed,
// empty lines dropped.
std::vector<std::string> AddressLines(const std::string& text);
// The whole number of text, 0 when it is not one.
int64_t WholeNumber(const std::string& text);

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
