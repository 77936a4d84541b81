// The shared value renderers of the rule option tables.
#include "rules/rules_options/inputs.h"

#include "pagekit/tk/tk.h"

namespace orvo::rules::rules_options {

namespace el = pagekit::elements;
using structs::Options;
using structs::SchemaOp;
using structs::ValInput;

// "=" here means "contains" and "==" means equality, whereas the date, size and spam score
// conditions label "=" as equal.
std::vector<SchemaOp> TextOperators() {
  return {{"=", "содержит"},    {"!", "не содержит"},  {"==", "совпадает"},
          {"!=", "не совпадает"}, {"^", "начинается с"}, {"$", "оканчивается на"}};
}

std::vector<SchemaOp> BodyOperators() { return {{"=", "содержит"}, {"!", "не содержит"}}; }

std::vector<SchemaOp> GroupOperators() { return {{"==", "совпадает"}, {"!=", "не совпадает"}}; }

// The returned renderer owns its type and extra attributes, so it stays valid after the caller's
// arguments are gone.
ValInput InputOf(std::string type, el::Params extra) {
  return [type = std::move(type), extra = std::move(extra)](const Context&, const std::string& field,
                                                            const std::string& value, const Options*) {
    // Copied on each call, not moved, because the same renderer serves many rows.
    el::Params attrs = extra;
    // Set after the extras, so an extra attribute cannot replace class, type, name or value.
    attrs["class"] = "form-control";
    attrs["type"] = type;
    attrs["name"] = field;
    attrs["value"] = value;
    return el::Tag("input", std::move(attrs));
  };
}

// Works from its own copy of the rows; the current value decides only which options are marked.
ValInput ChoiceSelect(structs::ChoiceRows choices) {
  return [choices = std::move(choices)](const Context&, const std::string& field, const std::string& value,
                                        const Options*) {
    pagekit::tk::Rows rows;
    rows.reserve(choices.size());
    for (const auto& c : choices) {
      // [label, value, mark]; BsSelect escapes the label, the attribute
      // writer the value.
      std::vector<std::string> row = {c.size() > 0 ? c[0] : "", c.size() > 1 ? c[1] : ""};
      // Each row is compared separately, so duplicates are all marked. A choice without a value
      // counts as "" and is marked when the current value is empty.
      row.push_back(row[1] == value ? "selected" : "");
      rows.push_back(std::move(row));
    }
    return pagekit::tk::BsSelect(field, rows);
  };
}

// The value is passed as the element's content, so line breaks in it survive.
ValInput TextArea(el::Params extra) {
  return [extra = std::move(extra)](const Context&, const std::string& field, const std::string& value,
                                    const Options*) {
    el::Params attrs = extra;
    attrs["class"] = "form-control";
    attrs["name"] = field;
    return el::TextArea(std::move(attrs), value);
  };
}

// Unlike a null renderer, this one can be called without a check.
ValInput Nothing() {
  return [](const Context&, const std::string&, const std::string&, const Options*) { return el::Text(""); };
}

}  // namespace orvo::rules::rules_options
