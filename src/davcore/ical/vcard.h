// Cards: properties of one BEGIN:VCARD block, its text form and its stored field map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davcore/ical/contentline.h"

namespace orvo::davcore::ical {

// A card: its properties (BEGIN and END excluded) in order, values kept as written.
struct Card {
  std::vector<ContentLine> props;
  bool operator==(const Card&) const = default;

  // First property named `pname` (upper case), or null.
  const ContentLine* Prop(std::string_view pname) const;
};

// One occurrence of a property in the field map. `value` is unescaped: "\n"
// and "\N" become a line break, "\\" a backslash, "\," a comma; "\;" stays as
// written, for ";" separates the parts of structured values. `params` is
// empty (null in JSON) when the line had no parameters.
struct Field {
  std::string value;
  std::optional<std::map<std::string, std::vector<std::string>>> params;
  std::string group;
  bool operator==(const Field&) const = default;
};
// Upper-case property name → its fields in the order of the card.
using FieldMap = std::map<std::string, std::vector<Field>>;

// Reads one card (empty lines around it allowed). A nested BEGIN, a missing
// or mismatched END or anything after the END is an error.
Result<Card> ReadCard(std::string_view text, const Limits& lim = {});
// BEGIN:VCARD, the properties in order, END:VCARD; CRLF, folded.
std::string WriteCard(const Card& card);

std::string UnescapeCardValue(std::string_view v);
std::string EscapeCardValue(std::string_view v);  // inverse of UnescapeCardValue

// Whether the property's value is a list (CATEGORIES, NICKNAME) or
// structured (N, ADR): there a bare comma separates values and an escaped one
// is text, so its stored field keeps the value as written (a raw line break
// written back as "\n").
bool ListValuedCardProperty(std::string_view name);
// The field value of a written property value, and back (inverses).
std::string UnescapeCardField(std::string_view name, std::string_view v);
std::string EscapeCardField(std::string_view name, std::string_view v);
// Appends EscapeCardField(name, v), the runs that need no escape at once.
void AppendCardField(std::string& out, std::string_view name, std::string_view v);

FieldMap ToFields(const Card& card);
// A card from a field map: VERSION first, then the other names in order.
Card FromFields(const FieldMap& fields);
// WriteCard(FromFields(fields)), written straight from the map.
std::string WriteCardFields(const FieldMap& fields);

// The stored form: {"NAME":[{"Value":..,"Params":{..} or null,"Group":..}],..},
// compact, keys in ascending byte order.
std::string FieldsToJSON(const FieldMap& fields);
// Reads the stored form in one pass into the map; what that pass does not
// take exactly goes to FieldsFromJSONTree, so that both answer alike.
Result<FieldMap> FieldsFromJSON(std::string_view json);
// The same through a JSON tree: slower, the reference of the one-pass reader.
Result<FieldMap> FieldsFromJSONTree(std::string_view json);

}  // namespace orvo::davcore::ical
