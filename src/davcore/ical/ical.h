// Calendar objects: the component tree, its text form and its stored JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "davcore/ical/contentline.h"

namespace orvo::davcore::ical {

// A component: upper-case name, properties in order, children in order.
// Properties carry no group; their values keep their escapes.
struct Component {
  std::string name;
  std::vector<ContentLine> props;
  std::vector<Component> children;
  bool operator==(const Component&) const = default;

  // First property named `pname` (upper case), or null.
  const ContentLine* Prop(std::string_view pname) const;
  // First direct child named exactly `cname`, or null.
  const Component* Child(std::string_view cname) const;
  // First direct child named "VEVENT", or null.
  const Component* FirstEvent() const { return Child("VEVENT"); }
};

// Reads exactly one VCALENDAR (empty lines around it allowed). Nesting deeper
// than lim.max_depth, more components or properties than lim allows, a
// missing or mismatched END, a group prefix or anything after the END is an
// error.
Result<Component> ReadCalendar(std::string_view text, const Limits& lim = {});
// Writes the tree as text: BEGIN line, properties, children, END line; CRLF, folded.
std::string WriteCalendar(const Component& c);

// The stored form: {"Name":..,"Props":{NAME:[{"Name":..,"Params":{..},"Value":..}]},
// "Children":[..] or null}, compact, keys of Props and Params in ascending
// byte order. Parameters of one name are joined into one array. Properties of
// different names thus come back in name order.
std::string CalendarToJSON(const Component& c);
// Reads the stored form; null Params or Children are accepted. The text is
// read in one pass into the tree; what that pass does not take exactly goes
// to CalendarFromJSONTree, so that both answer alike.
Result<Component> CalendarFromJSON(std::string_view json, const Limits& lim = {});
// The same through a JSON tree: slower, the reference of the one-pass reader.
Result<Component> CalendarFromJSONTree(std::string_view json, const Limits& lim = {});

}  // namespace orvo::davcore::ical
