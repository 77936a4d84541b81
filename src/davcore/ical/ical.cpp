// Calendar component tree: reading and writing its text form and its stored JSON form.
#include "davcore/ical/ical.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "davcore/ical/jsonform.h"
#include "davcore/ical/storedscan.h"

namespace orvo::davcore::ical {

namespace {

// Applies one line to the stack of open components; `done` receives the
// closed outermost component.
Status ApplyCalLine(ContentLine& line, std::vector<Component>& open, std::optional<Component>& done,
                    const Limits& lim) {
  // Once the outermost component is closed, any further line fails, so one text holds exactly one
  // calendar.
  if (done) return commerr::Fail(fmt::format("{} line after the end of the calendar", line.name));
  if (!line.group.empty()) return commerr::Fail(fmt::format("group prefix on calendar line {}", line.name));
  if (line.name == "BEGIN") {
    if (!IsName(line.value)) return commerr::Fail(fmt::format("bad component name {:.40?}", line.value));
    // Tested before the push: with a limit of 16, sixteen components may be open and the
    // seventeenth BEGIN fails.
    if (open.size() >= lim.max_depth) return commerr::Fail("components nested too deep");
    std::string name = Upper(line.value);
    if (open.empty() && name != "VCALENDAR") return commerr::Fail(fmt::format("calendar starts with BEGIN:{}", name));
    open.push_back(Component{std::move(name), {}, {}});
    return Ok();
  }
  if (open.empty()) return commerr::Fail(fmt::format("{} line outside BEGIN:VCALENDAR", line.name));
  if (line.name == "END") {
    // Names on the stack are already upper case, so "END:vevent" closes "BEGIN:VEVENT".
    if (Upper(line.value) != open.back().name)
      return commerr::Fail(fmt::format("END:{:.40} closes BEGIN:{}", line.value, open.back().name));
    // The component is moved out before pop_back destroys its slot; after that, back() is the
    // parent that receives it.
    Component c = std::move(open.back());
    open.pop_back();
    if (open.empty()) done = std::move(c);
    else open.back().children.push_back(std::move(c));
    return Ok();
  }
  // Takes the contents out of the caller's line, so ReadCalendar must not use its lines after this
  // pass.
  open.back().props.push_back(std::move(line));
  return Ok();
}

// Writes all properties before the children. A property that followed a child in the text read
// moves ahead of it, which leaves the tree equal because Component keeps the two in separate
// lists.
void AppendCalText(std::string& out, const Component& c) {
  AppendFolded(out, "BEGIN:" + c.name);
  for (const auto& p : c.props) AppendContentLine(out, p);
  for (const auto& ch : c.children) AppendCalText(out, ch);
  AppendFolded(out, "END:" + c.name);
}

void AppendCalProp(std::string& out, const ContentLine& p) {
  out += "{\"Name\":";
  AppendJSONString(out, p.name);
  out += ",\"Params\":";
  AppendParamMap(out, MergeParams(p.params));
  out += ",\"Value\":";
  AppendJSONString(out, p.value);
  out += '}';
}

// Groups properties by name, in the sorted order of the map. UID, ATTENDEE a, ATTENDEE b come out
// as ATTENDEE with [a, b], then UID: order within a name survives, order between names does not.
// The map holds views and pointers into `c`, so it must not outlive it.
void AppendCalJSON(std::string& out, const Component& c) {
  std::map<std::string_view, std::vector<const ContentLine*>> byName;
  for (const auto& p : c.props) byName[p.name].push_back(&p);
  out += "{\"Name\":";
  AppendJSONString(out, c.name);
  out += ",\"Props\":{";
  bool first = true;
  for (const auto& [name, props] : byName) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ":[";
    for (size_t i = 0; i < props.size(); ++i) {
      if (i) out += ',';
      AppendCalProp(out, *props[i]);
    }
    out += ']';
  }
  out += "},\"Children\":";
  // No children are written as null, not as an empty array; both JSON readers take null as none.
  if (c.children.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < c.children.size(); ++i) {
      if (i) out += ',';
      AppendCalJSON(out, c.children[i]);
    }
    out += ']';
  }
  out += '}';
}

Result<ContentLine> CalPropFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return commerr::Fail("a property is not a JSON object");
  ContentLine p;
  p.name = Upper(ORVO_TRY(TextMember(j, "Name")));
  // A property named BEGIN or END would open or close a component once the calendar is written as
  // text, so neither is accepted.
  if (!IsName(p.name) || p.name == "BEGIN" || p.name == "END")
    return commerr::Fail(fmt::format("bad property name {:.40?}", p.name));
  const auto params = j.find("Params");
  if (params != j.end()) p.params = ORVO_TRY(ParamsFromJSON(*params));
  p.value = ORVO_TRY(TextMember(j, "Value"));
  return p;
}

// The outermost component has depth 1, which gives the same nesting bound as the text reader.
// Unlike ReadCalendar, this accepts any valid name for the outermost component.
Result<Component> CompFromJSON(const nlohmann::json& j, size_t depth, const Limits& lim) {
  if (depth > lim.max_depth) return commerr::Fail("components nested too deep");
  if (!j.is_object()) return commerr::Fail("a component is not a JSON object");
  Component c;
  c.name = Upper(ORVO_TRY(TextMember(j, "Name")));
  if (!IsName(c.name)) return commerr::Fail(fmt::format("bad component name {:.40?}", c.name));
  const auto props = j.find("Props");
  if (props != j.end() && !props->is_null()) {
    if (!props->is_object()) return commerr::Fail("Props is not a JSON object");
    for (const auto& [name, list] : props->items()) {
      if (!list.is_array()) return commerr::Fail(fmt::format("Props member {:.40?} is not an array", name));
      // The member key is not compared with the property's own Name; the key decides only the
      // order, and the Name inside the object is what counts.
      for (const auto& pj : list) c.props.push_back(ORVO_TRY(CalPropFromJSON(pj)));
    }
  }
  const auto children = j.find("Children");
  if (children != j.end() && !children->is_null()) {
    if (!children->is_array()) return commerr::Fail("Children is not an array");
    for (const auto& cj : *children) c.children.push_back(ORVO_TRY(CompFromJSON(cj, depth + 1, lim)));
  }
  return c;
}

// ---- the stored form read in one pass ----

// Builds the component straight from the text; nullopt where the scanner
// gives up, and the tree reader decides.
class StoredReader {
 public:
  // `lim_` is a reference, so the limits must outlive the reader; CalendarFromJSON creates and
  // uses it within one statement.
  StoredReader(std::string_view s, const Limits& lim) : in_(s), lim_(lim) {}

  // Being stricter than CompFromJSON costs only a second parse, but accepting something it
  // refuses, or building a different tree, would change the result. Keep the checks below in step
  // with the tree reader.
  std::optional<Component> Read() {
    Component c;
    if (!Comp(c, 1) || !in_.AtEnd()) return std::nullopt;
    return c;
  }

 private:
  bool Prop(ContentLine& p) {
    bool name = false, params = false, value = false;
    const bool ok = in_.Members([&](const std::string& key) {
      if (key == "Name") {
        if (!StoredScanner::Once(name) || !in_.String(p.name)) return false;
        p.name = Upper(p.name);
        return IsName(p.name) && p.name != "BEGIN" && p.name != "END";
      }
      if (key == "Params") return StoredScanner::Once(params) && in_.Params(p.params);
      if (key == "Value") return StoredScanner::Once(value) && in_.String(p.value);
      return in_.Skip();
    });
    // Name and Value are required and Params may be missing, as in CalPropFromJSON.
    return ok && name && value;
  }

  bool Comp(Component& c, size_t depth) {
    if (depth > lim_.max_depth) return false;
    bool name = false, props = false, children = false;
    // The properties of each member of Props, to be put in member order.
    std::vector<std::pair<std::string, std::vector<ContentLine>>> groups;
    const bool ok = in_.Members([&](const std::string& key) {
      if (key == "Name") {
        if (!StoredScanner::Once(name) || !in_.String(c.name)) return false;
        c.name = Upper(c.name);
        return IsName(c.name);
      }
      if (key == "Props") {
        if (!StoredScanner::Once(props)) return false;
        if (in_.Null()) return true;
        return in_.Members([&](const std::string& member) {
          // `g` stays valid while its elements are read, because `groups` grows only at the next
          // member and nested components have a `groups` of their own.
          auto& g = groups.emplace_back(member, std::vector<ContentLine>());
          return in_.Elements([&] { return Prop(g.second.emplace_back()); });
        });
      }
      if (key == "Children") {
        if (!StoredScanner::Once(children)) return false;
        if (in_.Null()) return true;
        // The recursion fills the new child's own lists, never `c.children`, so the reference to
        // the child holds until it returns.
        return in_.Elements([&] { return Comp(c.children.emplace_back(), depth + 1); });
      }
      return in_.Skip();
    });
    if (!ok || !name || !StoredScanner::SortedOnce(groups, [](const auto& g) -> const std::string& { return g.first; }))
      return false;
    // Flattened only after the ordering step, so that `c.props` matches what CompFromJSON collects
    // by walking Props in key order.
    for (auto& g : groups)
      for (auto& p : g.second) c.props.push_back(std::move(p));
    return true;
  }

  StoredScanner in_;
  const Limits& lim_;
};

}  // namespace

// Returns the first match, compared exactly, so pass the name in upper case. The pointer is
// invalid once `props` changes.
const ContentLine* Component::Prop(std::string_view pname) const {
  for (const auto& p : props)
    if (p.name == pname) return &p;
  return nullptr;
}

// Looks at direct children only, not at deeper levels.
const Component* Component::Child(std::string_view cname) const {
  for (const auto& c : children)
    if (c.name == cname) return &c;
  return nullptr;
}

Result<Component> ReadCalendar(std::string_view text, const Limits& lim) {
  auto lines = ORVO_TRY(ParseContentLines(text, lim));
  // Counts on the flat list, so an oversized calendar is refused before any tree is built. A
  // VCALENDAR with VERSION and one VEVENT holding a UID counts as 2 components and 2 properties.
  size_t components = 0, props = 0;
  for (const auto& line : lines) {
    if (line.name == "BEGIN") ++components;
    else if (line.name != "END") ++props;
  }
  if (components > lim.max_components)
    return commerr::Fail(fmt::format("more than {} components in one calendar object", lim.max_components));
  if (props > lim.max_props)
    return commerr::Fail(fmt::format("more than {} properties in one calendar object", lim.max_props));
  std::vector<Component> open;
  std::optional<Component> done;
  for (auto& line : lines) ORVO_TRY(ApplyCalLine(line, open, done, lim));
  // Tested before `done`, which is also unset while a component is still open; this way the error
  // names the innermost unclosed one.
  if (!open.empty()) return commerr::Fail(fmt::format("missing END:{}", open.back().name));
  if (!done) return commerr::Fail("no BEGIN:VCALENDAR");
  return std::move(*done);
}

std::string WriteCalendar(const Component& c) {
  std::string out;
  AppendCalText(out, c);
  return out;
}

std::string CalendarToJSON(const Component& c) {
  std::string out;
  AppendCalJSON(out, c);
  return out;
}

// The one-pass reader reports no reason when it gives up, so the text is parsed again and every
// error comes from the tree reader.
Result<Component> CalendarFromJSON(std::string_view json, const Limits& lim) {
  if (auto c = StoredReader(json, lim).Read()) return std::move(*c);
  return CalendarFromJSONTree(json, lim);
}

// The fuzz target also calls this directly, to compare its result and error text with those of
// CalendarFromJSON.
Result<Component> CalendarFromJSONTree(std::string_view json, const Limits& lim) {
  const auto j = ORVO_TRY(ParseJSON(json));
  return CompFromJSON(j, 1, lim);
}

}  // namespace orvo::davcore::ical
