// Value renderers, operator lists and example values that the option tables of all rule kinds share.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pagekit/elements/elements.h"
#include "rules/structs/structs.h"

namespace orvo::rules::rules_options {

// The example address of new condition rows and the example rewrite of the
// address transforms (any address at one host moved to another).
inline constexpr const char* kExampleAddress = "user@example.com";
inline constexpr const char* kExampleRewrite = "@old.example.com => @new.example.com";

// "=" "содержит", "!" "не содержит", "==" "совпадает", "!=" "не совпадает",
// "^" "начинается с", "$" "оканчивается на".
std::vector<structs::SchemaOp> TextOperators();
// "=" "содержит", "!" "не содержит".
std::vector<structs::SchemaOp> BodyOperators();
// "==" "совпадает", "!=" "не совпадает" (member of the group or not).
std::vector<structs::SchemaOp> GroupOperators();

// An input tag of class "form-control" with type, name = field and value
// (escaped by the attribute writer); extra attributes (pattern, title,
// placeholder) are added.
structs::ValInput InputOf(std::string type, pagekit::elements::Params extra = {});
// A "form-control" select of the choice rows [label, value] in their order,
// the option whose value equals the current value byte for byte selected.
// The rows are copied into the renderer.
structs::ValInput ChoiceSelect(structs::ChoiceRows choices);
// A one-line textarea of class "form-control" (with the extra attributes)
// holding the current value, escaped.
structs::ValInput TextArea(pagekit::elements::Params extra = {});
// An empty text: the row posts no value.
structs::ValInput Nothing();

// The schema map of a list of conditions or actions, each under its KW.
template <class T>
std::map<std::string, T> ByKeyword(std::vector<T> items) {
  std::map<std::string, T> m;
  for (auto& x : items) {
    std::string kw = x.KW;
    m.emplace(std::move(kw), std::move(x));
  }
  return m;
}

}  // namespace orvo::rules::rules_options
