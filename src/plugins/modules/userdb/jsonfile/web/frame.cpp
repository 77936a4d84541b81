/*
 * Shared building blocks for the web pages of the JSON-file user database: menu items, forms,
 * lists, error display and the parsing of form input. Every link, button and form carries the same
 * routing values (sub_action, SourceID, PluginName) to /ctl, so that the next request finds its
 * page and source. Errors travel as the "errMsg" parameter: WithError puts it in and calls the
 * page again, and FormBlock shows it above the content.
 */
#include "plugins/modules/userdb/jsonfile/web/frame.h"

#include <charconv>

#include <fmt/format.h>

#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

namespace {

// Built on the first call and shared afterwards; initialization of a local static is thread-safe.
const tk::Menu& CtlMenu() {
  static const tk::Menu m = tk::NewMenu("/ctl");
  return m;
}

// Written after the caller's parameters, so the routing values win if p already holds one of these
// keys.
Params Routed(const std::string& sourceID, const std::string& pluginName, const std::string& action, Params p) {
  p["sub_action"] = action;
  p["SourceID"] = sourceID;
  p["PluginName"] = pluginName;
  return p;
}

}  // namespace

el::El MenuItem(const std::string& sourceID, const std::string& pluginName, const std::string& action,
                const std::string& name, const std::string& cls, Params params) {
  return CtlMenu().Item(kCtl, name, cls, Routed(sourceID, pluginName, action, std::move(params)));
}

el::El ConfirmedMenuItem(const std::string& sourceID, const std::string& pluginName, const std::string& action,
                         const std::string& name, const std::string& warn, const std::string& cls, Params params) {
  return CtlMenu().ConfirmedMenuItem(kCtl, name, cls, warn, Routed(sourceID, pluginName, action, std::move(params)));
}

el::El Button(const udb::LoadedJson& lj, const std::string& action, const std::string& name, const std::string& cls,
              Params params) {
  return MenuItem(lj.ID, lj.PluginName, action, name, cls, std::move(params));
}

// Takes plain ids, for pages that have no loaded document; Back below is the form for those that
// do.
std::shared_ptr<tk::BackAction> back(const std::string& page, const std::string& pluginName,
                                     const std::string& sourceID) {
  return std::make_shared<tk::BackAction>(
      tk::BackAction{kCtl, {{"sub_action", page}, {"PluginName", pluginName}, {"SourceID", sourceID}}});
}

std::shared_ptr<tk::BackAction> Back(const udb::LoadedJson& lj, const std::string& page) {
  return back(page, lj.PluginName, lj.ID);
}

std::string MapItemDefaultEmpty(const std::string& key, const Params& m) { return MapItemDefault(key, "", m); }

// The default applies only to a missing key. A key that is present with an empty value returns the
// empty value.
std::string MapItemDefault(const std::string& key, const std::string& defaultVal, const Params& m) {
  auto it = m.find(key);
  return it == m.end() ? defaultVal : it->second;
}

// params is a copy, so the message doesn't reach the caller's map. The other entries are kept,
// which lets the page show again what the user typed.
PageResult WithError(const Context& ctx, const std::string& msg, udb::LoadedJson& lj, Params params,
                     const Page& cb) {
  params["errMsg"] = msg;
  return cb(ctx, lj, params);
}

PageResult ErrSaveObjectEmptyField(const Context& ctx, const std::string& field, udb::LoadedJson& lj,
                                   const Params& params, const Page& cb) {
  return WithError(ctx, fmt::format("{} не может быть пустым", field), lj, params, cb);
}

// Draws the list page with fresh parameters, so nothing from the failed request carries over, and
// then puts the message above its block.
PageResult NotFound(const Context& ctx, udb::LoadedJson& lj, const Page& list, const std::string& msg) {
  auto r = ORVO_TRY(list(ctx, lj, Fresh(lj)));
  r.Block = FormBlock({{"errMsg", msg}}, r.Block);
  return r;
}

PageResult SavedThen(const Context& ctx, udb::LoadedJson& lj, const Page& next, const Params& params) {
  (void)lj.SaveDB(ctx);
  return next(ctx, lj, params);
}

// The source's own values replace any PluginName or SourceID in extra.
Params Fresh(const udb::LoadedJson& lj, Params extra) {
  extra["PluginName"] = lj.PluginName;
  extra["SourceID"] = lj.ID;
  return extra;
}

// Returns null when there is no message; FormBlock relies on that to leave the form unwrapped.
el::El ErrorAlert(const Params& params) {
  const std::string msg = MapItemDefaultEmpty("errMsg", params);
  if (msg.empty()) return nullptr;
  return tk::Alert("danger", msg);
}

// Hidden-field counterpart of Routed. A form posts straight to /ctl, so it also has to name the
// action itself.
el::Els RoutingFields(const udb::LoadedJson& lj, const std::string& subAction) {
  return {tk::Hidden("SourceID", lj.ID), tk::Hidden("action", kCtl), tk::Hidden("sub_action", subAction),
          tk::Hidden("PluginName", lj.PluginName)};
}

el::El FormFrame(const udb::LoadedJson& lj, el::Els items, const std::string& idName, const std::string& idValue,
                 const std::string& subAction, const std::string& submit) {
  // An empty idName leaves the id field out, for forms that have no record id to send.
  if (!idName.empty()) items.push_back(tk::Hidden(idName, idValue));
  for (auto& f : RoutingFields(lj, subAction)) items.push_back(std::move(f));
  items.push_back(tk::Submit(submit, "btn btn-outline-success"));
  return tk::PostForm("/ctl", {el::Ul({{"class", "list-group"}}, std::move(items))});
}

el::El FormBlock(const Params& params, el::El form) {
  el::El alert = ErrorAlert(params);
  if (!alert) return form;
  return el::Group({std::move(alert), std::move(form)});
}

tk::Result ListFrame(const udb::LoadedJson& lj, const ListLayout& layout, const std::string& errMsg) {
  tk::Result r;
  r.Title = layout.title;
  el::El body;
  // Without rows the headings are not used and a notice takes the table's place; the add button
  // and the back action below are set in both cases.
  if (layout.rows.empty()) {
    body = tk::Alert("dark", layout.none);
  } else {
    el::Els heads;
    for (const auto& h : layout.heads) heads.push_back(el::Th({{"scope", "col"}}, {el::Text(h)}));
    el::Els trs;
    for (const auto& [texts, buttons] : layout.rows) {
      el::Els cells;
      for (const auto& t : texts) cells.push_back(el::Td({el::Text(t)}));
      // Each row gets one cell more than it has texts, for its buttons, so the headings need an
      // entry for that column to line up.
      cells.push_back(
          el::Td({el::Div({{"class", "btn-group btn-lg btn-block px-0"}, {"role", "group"}}, buttons)}));
      trs.push_back(el::Tr(std::move(cells)));
    }
    body = el::Table({{"class", "table"}}, {el::Thead({el::Tr(std::move(heads))}), el::Tbody(std::move(trs))});
  }
  r.Block = FormBlock({{"errMsg", errMsg}}, std::move(body));
  r.Controls = {el::Li({{"class", "mb-1"}},
                       {Button(lj, layout.addAction, layout.addCaption, "btn btn-outline-primary btn-sm btn-block")})};
  r.BackAction = Back(lj, "main");
  return r;
}

// Splits at each "\n" and passes the pieces to the helper. For "a\r\nb" the pieces are "a\r" and
// "b"; a final newline adds an empty last piece, and empty text gives a single empty one.
std::vector<std::string> AddressLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return helpers::StringSliceWoSpaces(lines);
}

// Returns 0 for anything that is not entirely a number in range, so "12a", " 12", empty text and
// an overflow all look like a typed "0". Negative values such as "-1" are accepted.
int64_t WholeNumber(const std::string& text) {
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars rejects a leading plus sign, so one is skipped here: "+5" gives 5. In "+-5" the
  // plus is kept on purpose, which makes the parse fail instead of returning -5.
  if (b != e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The test of p against e refuses trailing characters: from_chars alone would read 12 from "12a"
  // and report success.
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
