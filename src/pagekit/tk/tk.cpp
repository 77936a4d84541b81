// Page widgets of the consoles: inputs, selects, input groups, menu items and the paginator.
#include "pagekit/tk/tk.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace orvo::pagekit::tk {

namespace el = elements;

namespace {

// Entry i of an option row, empty when the row is shorter.
const std::string& RowEntry(const std::vector<std::string>& row, size_t i) {
  // The result is a reference that outlives this call, so the fallback must be static; for an
  // entry that exists, the reference points into row itself.
  static const std::string kEmpty;
  return i < row.size() ? row[i] : kEmpty;
}

// Two conventions for the third entry of a row meet here. With markedByText, as BsSelect and
// BsSelectOnChange pass it, the mark must equal "selected"; without it, as in DropList, a
// non-empty mark is enough. The row {"C", "c", "yes"} is thus unchosen in the former and chosen in
// the latter.
El SelectOf(Params attrs, const Rows& rows, bool markedByText) {
  Els options;
  options.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string& mark = RowEntry(row, 2);
    options.push_back(el::Option(RowEntry(row, 0), RowEntry(row, 1), markedByText ? mark == "selected" : !mark.empty()));
  }
  // A childless tag would self-close, which an HTML parser takes as an unclosed select.
  if (options.empty()) options.push_back(el::Text(""));
  return el::Select(std::move(attrs), std::move(options));
}

// s made safe inside a single-quoted script string: every character but
// letters, digits, "_-.:|" and non-ASCII bytes written as \xNN.
std::string ScriptString(const std::string& s) {
  // For example, a'b\c becomes a\x27b\x5cc, which the script engine reads back as the same name.
  std::string out;
  // Taken as unsigned so that the bytes of non-ASCII letters compare as 0x80 and above; as
  // negative signed values they would miss that test. What does get escaped is below 0x80, so two
  // hex digits suffice.
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c >= 0x80 || alnum || c == '_' || c == '-' || c == '.' || c == ':' || c == '|')
      out += char(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// The attributes shared by the controls of an input group named name.
Params GroupControlAttrs(const std::string& name) {
  // "aria-describedby" must match the id that Prepend gives the label's span, so the "basic-"
  // prefix has to change in both places together. As name is also the id, two groups of one name
  // on a page would clash.
  return {{"class", "form-control"}, {"name", name}, {"id", name}, {"aria-describedby", "basic-" + name}};
}

El Prepend(const std::string& name, const std::string& label) {
  return el::Div({{"class", "input-group-prepend"}},
                 {el::SpanLine({{"class", "input-group-text"}, {"id", "basic-" + name}}, {el::Text(label)})});
}

El InputGroup(const std::string& name, const std::string& label, El control) {
  return el::Div({{"class", "input-group mb-3"}}, {Prepend(name, label), std::move(control)});
}

El Append(const std::string& submit, const std::string& cls) {
  return el::Div({{"class", "input-group-append"}}, {Submit(submit, cls)});
}

// The three fixed attributes are assigned after extra arrives and so win over entries of the same
// name in it.
El SubmitInput(const std::string& title, const std::string& cls, Params extra) {
  extra["type"] = "submit";
  extra["class"] = cls;
  extra["value"] = title;
  return el::Input(std::move(extra));
}

}  // namespace

// The reference points into params when the key is found, so it must not be kept longer than
// params lives.
const std::string& Param(const Params& params, const std::string& key) {
  static const std::string none;
  auto it = params.find(key);
  return it == params.end() ? none : it->second;
}

Params CentredTable(const std::string& extraStyle) {
  std::string style = "margin-left: auto; margin-right: auto;";
  // The centring style ends in a semicolon, so extraStyle can follow as further declarations.
  if (!extraStyle.empty()) style += " " + extraStyle;
  return {{"class", "table w-auto"}, {"style", std::move(style)}};
}

El Alert(const std::string& kind, const std::string& text) {
  return el::DivLine({{"class", "alert alert-" + kind}, {"role", "alert"}}, {el::Text(text)});
}

// These four attributes are written over extra, so a caller's "method" or "action" has no effect;
// BsBaseInput merges the other way round.
El PostForm(const std::string& uri, Els children, Params extra) {
  extra["action"] = uri;
  extra["method"] = "post";
  extra["accept-charset"] = "utf-8";
  extra["enctype"] = "application/x-www-form-urlencoded";
  return el::Form(std::move(extra), std::move(children));
}

// Just the title and the block are filled in; the remaining members stay null or empty, which
// marks them as absent.
Result ServerError() {
  Result res;
  res.Title = "Ошибка";
  res.Block = Alert("danger", "ошибка сервера");
  return res;
}

El Hidden(const std::string& name, const std::string& value) {
  return el::Input({{"type", "hidden"}, {"name", name}, {"value", value}});
}

El Submit(const std::string& title, const std::string& cls) { return SubmitInput(title, cls, {}); }

El NamedSubmit(const std::string& name, const std::string& title, const std::string& cls) {
  return SubmitInput(title, cls, {{"name", name}});
}

El DisabledSubmit(const std::string& title, const std::string& cls) {
  return SubmitInput(title, cls, {{"disabled", ""}});
}

// The question is kept with its quote marks and sits on the button, whereas
// Menu::ConfirmedMenuItem strips them and puts it on the form.
El ConfirmedSubmit(const std::string& title, const std::string& cls, const std::string& warn) {
  return SubmitInput(title, cls, {{"data-confirm", warn}});
}

// The script writes to previousElementSibling, so the hidden input has to stay directly before the
// box. The box has an id but no name: a browser posts nothing for an unchecked box, and a named
// one would post the field a second time when checked. ScriptString is needed because name lands
// inside a quoted script string.
El Checkbox(const std::string& name, const std::string& cls, bool checked) {
  Params box{{"type", "checkbox"},
             {"class", cls},
             {"id", name},
             {"aria-describedby", "basic-" + name},
             {"onclick", fmt::format("(function(){{var cb_el = document.getElementById('{}'); "
                                     "if(cb_el.checked){{cb_el.previousElementSibling.value='on'}} "
                                     "else {{cb_el.previousElementSibling.value='off'}}}}());",
                                     ScriptString(name))}};
  if (checked) box["checked"] = "checked";
  return el::Span({}, {Hidden(name, checked ? "on" : "off"), el::Input(std::move(box))});
}

El BsSelect(const std::string& name, const Rows& rows) {
  return SelectOf({{"class", "form-control"}, {"name", name}}, rows, true);
}

El BsSelectOnChange(const std::string& name, const Rows& rows, const std::string& onChange) {
  return SelectOf({{"class", "form-control"}, {"name", name}, {"onchange", onChange}}, rows, true);
}

El BsBaseInput(const std::string& name, const std::string& label, const std::string& value,
               const std::string& type, const Params& extra) {
  Params attrs = GroupControlAttrs(name);
  attrs["type"] = type;
  attrs["value"] = value;
  // Merged last, so extra wins: value "given" with an extra {"value", "extra"} renders "extra".
  // Replacing "name" or "id" this way leaves the label's span on the original name.
  for (const auto& [k, v] : extra) attrs[k] = v;
  return InputGroup(name, label, el::Input(std::move(attrs)));
}

El BsInput(const std::string& name, const std::string& label, const std::string& value) {
  return BsBaseInput(name, label, value, "text");
}

El BsPassword(const std::string& name, const std::string& label, const std::string& value) {
  return BsBaseInput(name, label, value, "password");
}

// The value is not clamped to min: -7 with a minimum of 3 renders both as they are, and the limit
// is left to the browser.
El BsNumberMin(const std::string& name, const std::string& label, int64_t value, int64_t min) {
  return BsBaseInput(name, label, std::to_string(value), "number", {{"min", std::to_string(min)}});
}

// Built without BsBaseInput, which would add a "value"; browsers ignore a preset one on a file
// input.
El BsFile(const std::string& name, const std::string& label) {
  Params attrs = GroupControlAttrs(name);
  attrs["type"] = "file";
  return InputGroup(name, label, el::Input(std::move(attrs)));
}

El BsTextarea(const std::string& name, const std::string& label, const std::string& value, int64_t rows,
              int64_t cols) {
  Params attrs = GroupControlAttrs(name);
  // Just 0 selects the default; other numbers, negative ones included, are written as given.
  attrs["cols"] = std::to_string(cols == 0 ? 40 : cols);
  attrs["rows"] = std::to_string(rows == 0 ? 5 : rows);
  return InputGroup(name, label, el::TextArea(std::move(attrs), value));
}

namespace {

// A menu item's post form to uri: the hidden "action", the params as hidden inputs, then controls.
El MenuForm(const std::string& uri, const std::string& action, const Params& params, El control, Params extra = {}) {
  // Set after extra was passed in, so extra can add attributes such as "data-confirm" but cannot
  // redirect the form. Without an "enctype" the browser uses URL encoding, the same as PostForm
  // names.
  extra["method"] = "post";
  extra["accept-charset"] = "utf-8";
  extra["action"] = uri;
  // A param called "action" would be posted as a second field of that name, so callers should keep
  // it out of params.
  Els kids{Hidden("action", action)};
  for (const auto& [k, v] : params) kids.push_back(Hidden(k, v));
  kids.push_back(std::move(control));
  return el::Form(std::move(extra), std::move(kids));
}

El SmallInput(Params input, const std::string& submit, const std::string& cls) {
  input["class"] = "form-control";
  return el::DivLine({{"class", "input-group input-group-sm mb-3"}}, {el::Input(std::move(input)), Append(submit, cls)});
}

El DropList(const std::string& group, const std::string& label, const std::string& name, const std::string& submit,
            const std::string& cls, const Rows& rows) {
  // An empty label yields a null child, which leaves the prepended part out of the markup. Marks
  // follow the non-empty convention here, hence the false.
  return el::DivLine({{"class", group}}, {label.empty() ? nullptr : Prepend(name, label),
                                         SelectOf({{"class", "form-control"}, {"name", name}}, rows, false),
                                         Append(submit, cls)});
}

}  // namespace

El Menu::Item(const std::string& action, const std::string& name, const std::string& cls,
              const Params& params) const {
  return MenuForm(uri, action, params, Submit(name, cls));
}

El Menu::DisabledItem(const std::string& action, const std::string& name, const std::string& cls,
                      const Params& params) const {
  return MenuForm(uri, action, params, DisabledSubmit(name, cls));
}

// The button carries no name, so it adds no field to the post. The label's elements are passed on
// as they are, and text in them is escaped by el::Text.
El Menu::Button(const std::string& action, Els label, const std::string& cls, const Params& params) const {
  return MenuForm(uri, action, params,
                  el::CompactTag("button", {{"type", "submit"}, {"class", cls}}, std::move(label)));
}

El Menu::ConfirmedMenuItem(const std::string& action, const std::string& name, const std::string& cls,
                           const std::string& warn, const Params& params) const {
  std::string question = warn;
  // Erasing single bytes is harmless to UTF-8 text, since neither quote mark occurs inside a
  // multi-byte character.
  std::erase_if(question, [](char c) { return c == '\'' || c == '"'; });
  return MenuForm(uri, action, params, Submit(name, cls), {{"data-confirm", std::move(question)}});
}

El Menu::SmallInputItem(const std::string& action, const std::string& label, const std::string& name,
                        const std::string& submit, const std::string& cls, const Params& params) const {
  return MenuForm(uri, action, params,
                  SmallInput({{"type", "text"}, {"placeholder", label}, {"name", name}}, submit, cls));
}

El Menu::SmallInputValueItem(const std::string& action, const std::string& label, const std::string& name,
                             const std::string& submit, const std::string& value, const std::string& cls,
                             const Params& params) const {
  return MenuForm(
      uri, action, params,
      SmallInput({{"type", "text"}, {"placeholder", label}, {"name", name}, {"value", value}}, submit, cls));
}

// A browser takes a date value as year-month-day, such as 2026-01-02, and shows an empty field for
// other forms.
El Menu::DateInputValueItem(const std::string& action, const std::string& name, const std::string& submit,
                            const std::string& value, const std::string& cls, const Params& params) const {
  return MenuForm(uri, action, params, SmallInput({{"type", "date"}, {"name", name}, {"value", value}}, submit, cls));
}

El Menu::DropListItem(const std::string& action, const std::string& label, const std::string& name,
                      const std::string& submit, const std::string& cls, const Params& params,
                      const Rows& rows) const {
  return MenuForm(uri, action, params, DropList("input-group mb-3", label, name, submit, cls, rows));
}

El Menu::SmallDropListItem(const std::string& action, const std::string& label, const std::string& name,
                           const std::string& submit, const std::string& cls, const Params& params,
                           const Rows& rows) const {
  return MenuForm(uri, action, params, DropList("input-group input-group-sm mb-3", label, name, submit, cls, rows));
}

Menu NewMenu(std::string uri) { return Menu{std::move(uri)}; }

El ActionsDropDown(Els items) {
  // Each item is replaced in place by a span wrapping it, so the vector can then be moved into the
  // menu as its children.
  for (auto& item : items) item = el::Span({{"class", "dropdown-item"}}, {std::move(item)});
  return el::Div({{"class", "dropdown"}},
                 {el::TextButton({{"class", "btn btn-link btn-sm btn-block dropdown-toggle"},
                                  {"type", "button"},
                                  {"data-toggle", "dropdown"},
                                  {"aria-expanded", "false"}},
                                 "Действия"),
                  el::Div({{"class", "dropdown-menu dropdown-menu-right border"}}, std::move(items))});
}

El Paginator(int64_t total, int64_t current, const PageItem& item) {
  constexpr char kOther[] = "btn btn-outline-secondary btn-lg btn-block";
  constexpr char kCurrent[] = "btn btn-secondary btn-lg btn-block";
  // The window normally starts two pages before current; near the end it starts at total - 4 so
  // that it still shows five. For total 10 and current 9 that is min(7, 6) = 6, giving 6 to 10.
  // The outer max keeps it at page 1 or later.
  const int64_t start = std::max<int64_t>(1, std::min(current - 2, total - 4));
  // Near the start the window is stretched to page 5, then cut at total: total 10 and current 1
  // give 1 to 5, total 3 and current 2 give 1 to 3.
  const int64_t end = std::min(std::max<int64_t>(current + 2, 5), total);
  // The second condition covers a total of 0, where the window is empty: page 1 is still offered,
  // followed by the dots.
  const bool firstOutside = start > 1 || end < 1;
  const bool lastOutside = total >= 1 && end < total;
  // Both outer buttons are built before the loop, though the last is placed after it, to keep the
  // promised call order: 1 10 3 4 5 6 7 for total 10 and current 5.
  El first = firstOutside ? item(1, kOther) : nullptr;
  El last = lastOutside ? item(total, kOther) : nullptr;
  Els kids;
  if (firstOutside) kids.insert(kids.end(), {first, el::RawHTML("&nbsp;..&nbsp;")});
  // A current page outside the range marks no button: page 15 of 10 shows 6 to 10, all in the
  // plain class.
  for (int64_t p = start; p <= end; ++p) kids.push_back(item(p, p == current ? kCurrent : kOther));
  if (lastOutside) kids.insert(kids.end(), {el::RawHTML("&nbsp;..&nbsp;"), last});
  return el::Div({{"class", "btn-group btn-lg btn-block px-0 d-flex justify-content-center"}}, std::move(kids));
}

}  // namespace orvo::pagekit::tk
