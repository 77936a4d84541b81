// Settings-form rows rendered as table rows of label and field.
#include <optional>

#include "ctl_ng/tools/tools.h"

namespace orvo::ctl_ng::tools {

namespace {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;
using nlohmann::json;

// Renders settings rows, JSON arrays led by an integer code, as table rows.
// ConstructParamsWithArgs passes each row to RowOf, which builds headers (98) and nested tables
// (99) itself and leaves the field of a keyed row, laid out as code, key, label, default and
// extras, to FieldOf. The posted form travels along, and a value found there under the row's key
// takes the place of the default. A null element means that the row cannot be shown, and the
// caller drops it without an error.
el::El RowOf(const json& row, const el::Params& form);

el::El EmptyCell() { return el::Td({el::Text("")}); }

el::El LabelledRow(const std::string& label, el::El field) {
  return el::Tr({el::Td({el::Text(label)}), el::Td({std::move(field)})});
}

// extra brings the attributes special to one kind, such as "min"; the five set here overwrite
// entries of the same name.
el::El InputOf(const std::string& type, const std::string& key, const std::string& value, el::Params extra = {}) {
  extra["class"] = "form-control";
  extra["type"] = type;
  extra["name"] = key;
  extra["id"] = key;
  extra["value"] = value;
  return el::Input(std::move(extra));
}

// An integer element in decimal; none for another kind.
std::optional<std::string> Decimal(const json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  return j.dump();
}

// One element that is not a string rejects the whole array, while an empty array is valid and
// gives an empty text.
std::optional<std::string> JoinedLines(const json& j) {
  if (!j.is_array()) return std::nullopt;
  std::string out;
  for (const auto& item : j) {
    if (!item.is_string()) return std::nullopt;
    // item refers into j itself, so comparing addresses spots the first element and the break goes
    // only between lines: ["a.ru", "b.ru"] gives "a.ru\nb.ru".
    if (&item != &j.front()) out += '\n';
    out += item.get_ref<const std::string&>();
  }
  return out;
}

// The options of a select; a posted value chooses exactly the options of that value.
std::optional<tk::Rows> OptionRows(const json& j, const std::string* posted) {
  if (!j.is_array()) return std::nullopt;
  tk::Rows out;
  for (const auto& opt : j) {
    // An option is label, value and mark. A short or mistyped one voids the whole select, and the
    // size is tested first because indexing a const array past its end is undefined.
    if (!opt.is_array() || opt.size() < 3 || !opt[0].is_string() || !opt[1].is_string() || !opt[2].is_string())
      return std::nullopt;
    std::string value = opt[1].get<std::string>();
    // A posted value overrides the marks: with "two" marked and "one" posted, only "one" is
    // selected; with "four" posted, none is.
    std::string mark = posted ? (value == *posted ? "selected" : "") : opt[2].get<std::string>();
    out.push_back({opt[0].get<std::string>(), std::move(value), std::move(mark)});
  }
  return out;
}

// The field of a keyed row (codes 1 to 9 and 97); none for an unknown code or a malformed row.
el::El FieldOf(int64_t code, const json& row, const std::string& key, const std::string* posted) {
  // Stands in for a missing fourth element; being null it fails the type checks below, so a short
  // row is refused instead of read past its end.
  const json none;
  const json& def = row.size() > 3 ? row[3] : none;
  // The default's type is checked even when a posted value will replace it, so posting a key
  // cannot make a malformed row appear.
  auto text = [&]() -> std::optional<std::string> {
    if (!def.is_string()) return std::nullopt;
    return posted ? *posted : def.get<std::string>();
  };
  // The posted text is shown as typed, without parsing: "12a" over a default of 5432 stays "12a".
  auto number = [&]() -> std::optional<std::string> {
    auto d = Decimal(def);
    if (!d) return std::nullopt;
    return posted ? *posted : *d;
  };
  switch (code) {
    case 1:
    case 2:
      if (auto v = text()) return InputOf(code == 1 ? "text" : "password", key, *v, {{"autocomplete", "off"}});
      return nullptr;
    case 3:
      if (auto v = number()) return InputOf("number", key, *v);
      return nullptr;
    case 4:
      if (!def.is_boolean()) return nullptr;
      // Only the exact text "on" ticks the box; a posted "ON" or empty value clears it even where
      // the default is true.
      return tk::Checkbox(key, "form-control", posted ? *posted == "on" : def.get<bool>());
    case 5: {
      auto lines = JoinedLines(def);
      if (!lines) return nullptr;
      return el::TextArea({{"class", "form-control"}, {"cols", "40"}, {"rows", "5"}, {"name", key}, {"id", key}},
                          posted ? *posted : *lines);
    }
    case 6: {
      // The minimum is required and must be an integer, or the row is dropped. It only becomes an
      // attribute; the value is not compared with it here.
      auto v = number();
      auto min = row.size() > 4 ? Decimal(row[4]) : std::nullopt;
      if (!v || !min) return nullptr;
      return InputOf("number", key, *v, {{"min", *min}});
    }
    case 7:
      // Neither default nor posted value is used, so three elements are enough. The name gets the
      // prefix while the id stays the bare key: "Key" posts as "attachment-Key".
      return el::Input({{"class", "form-control"}, {"type", "file"}, {"name", "attachment-" + key}, {"id", key}});
    case 8:
      if (auto v = text()) return InputOf("color", key, *v);
      return nullptr;
    case 9:
      if (auto v = text()) return el::Text(*v);
      return nullptr;
    case 97:
      if (auto options = OptionRows(def, posted)) return tk::BsSelect(key, *options);
      return nullptr;
    default:
      return nullptr;
  }
}

el::El RowOf(const json& row, const el::Params& form) {
  if (!row.is_array() || row.size() < 2 || !row[0].is_number_integer()) return nullptr;
  const int64_t code = row[0].get<int64_t>();
  // 98 and 99 carry two elements and no key, so they are handled before the check for three.
  if (code == 98) {
    if (!row[1].is_string()) return nullptr;
    return el::Tr({el::Td({el::CompactTag("b", {}, {el::Text(row[1].get<std::string>())})}), EmptyCell()});
  }
  if (code == 99) {
    if (!row[1].is_array()) return nullptr;
    // Inner rows see the same form at any depth. A bad inner row is left out alone; the table
    // stays, even if nothing remains in it.
    el::Els nested;
    for (const auto& r : row[1])
      if (el::El e = RowOf(r, form)) nested.push_back(std::move(e));
    return el::Tr({EmptyCell(), el::Td({el::Table({{"class", "table"}}, {el::Tbody(std::move(nested))})})});
  }
  if (row.size() < 3 || !row[1].is_string() || !row[2].is_string()) return nullptr;
  const std::string& key = row[1].get_ref<const std::string&>();
  const auto it = form.find(key);
  // Null says that the key was not posted, which differs from an empty posted value: that one
  // blanks the default.
  el::El field = FieldOf(code, row, key, it == form.end() ? nullptr : &it->second);
  if (!field) return nullptr;
  return LabelledRow(row[2].get<std::string>(), std::move(field));
}

}  // namespace

el::Els ConstructParamsWithArgs(const orvotypes::ParamRows& rows, const el::Params& form) {
  el::Els out;
  for (const auto& row : rows)
    if (el::El e = RowOf(row, form)) out.push_back(std::move(e));
  return out;
}

}  // namespace orvo::ctl_ng::tools
