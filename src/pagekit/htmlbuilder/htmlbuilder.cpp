/*
 * Renders tags whose children are held as std::any, so the kind of each child is found out during
 * rendering and not when the tree is built. The layout follows that of the pagekit elements,
 * except that the indentation step is a shared setting read at render time. Escaping is left to
 * the elements functions. The remaining functions assemble inputs and labelled input groups from
 * these tags.
 */
#include "pagekit/htmlbuilder/htmlbuilder.h"

namespace orvo::pagekit::htmlbuilder {

namespace {

// The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches the
// exact type: a std::shared_ptr<HtmlTag> stored without conversion to El falls through and renders
// nothing. Nested lists recurse with the same indent and separator, so grouping children does not
// move them.
void RenderChild(const std::any& child, int indent, const char* sep, std::string& out) {
  if (const El* el = std::any_cast<El>(&child)) {
    if (*el) {
      out += (*el)->Html(indent);
      out += sep;
    }
  } else if (const auto* list = std::any_cast<std::vector<El>>(&child)) {
    for (const auto& e : *list) {
      if (!e) continue;
      out += e->Html(indent);
      out += sep;
    }
  } else if (const auto* nested = std::any_cast<Children>(&child)) {
    for (const auto& c : *nested) RenderChild(c, indent, sep, out);
  }
}

}  // namespace

std::string HtmlTag::Html(int indent) const {
  const std::string pad(indent > 0 ? indent : 0, ' ');
  std::string out = pad;
  out += '<';
  out += tag_;
  out += elements::Map2Params(attrs_);
  // Counts entries, not what they render: a list with just an unsupported value still gets a start
  // and an end tag.
  if (children_.empty()) {
    out += " />";
    return out;
  }
  out += '>';
  const char* sep = compact_ ? "" : "\n";
  // Loaded anew for each non-compact tag with children, so changing the step during a rendering
  // can mix two steps in one page.
  const int child_indent = compact_ ? 0 : indent + childrenTabSize.load();
  out += sep;
  for (const auto& child : children_) RenderChild(child, child_indent, sep, out);
  if (!compact_) out += pad;
  out += "</";
  out += tag_;
  out += '>';
  return out;
}

El Tag(std::string name, Params params, Children children) {
  return std::make_shared<HtmlTag>(std::move(name), std::move(params), std::move(children), false);
}
El CompactTag(std::string name, Params params, Children children) {
  return std::make_shared<HtmlTag>(std::move(name), std::move(params), std::move(children), true);
}
El Text(std::string_view text) { return elements::Text(text); }
El Div(Params params, Children children) { return Tag("div", std::move(params), std::move(children)); }
El SpanLine(Params params, Children children) {
  return CompactTag("span", std::move(params), std::move(children));
}
El Input(Params params) { return Tag("input", std::move(params)); }
El Html(Params params, Children children) { return Tag("html", std::move(params), std::move(children)); }

El Hidden(std::string name, std::string value) {
  return Input({{"type", "hidden"}, {"name", std::move(name)}, {"value", std::move(value)}});
}

El Submit(std::string text, std::string cls) {
  return Input({{"type", "submit"}, {"class", std::move(cls)}, {"value", std::move(text)}});
}

El BsBaseInput(const std::string& name, std::string label, std::string value, std::string type,
               const Params& extra) {
  // The name also links label and input: "login" gives the input the id "login" and an
  // aria-describedby of "basic-login", the id of the label span below.
  Params attrs{{"class", "form-control"},
               {"name", name},
               {"type", std::move(type)},
               {"id", name},
               {"aria-describedby", "basic-" + name},
               {"value", std::move(value)}};
  // Assignment replaces a default completely: an extra class "wide" drops "form-control" and is
  // not appended to it.
  for (const auto& [k, v] : extra) attrs[k] = v;
  return Div({{"class", "input-group mb-3"}},
             {El(Div({{"class", "input-group-prepend"}},
                     {El(SpanLine({{"class", "input-group-text"}, {"id", "basic-" + name}},
                                  {Text(std::move(label))}))})),
              Input(std::move(attrs))});
}

El BsInput(const std::string& name, std::string label, std::string value) {
  return BsBaseInput(name, std::move(label), std::move(value), "text");
}
El BsPassword(const std::string& name, std::string label, std::string value) {
  return BsBaseInput(name, std::move(label), std::move(value), "password");
}

}  // namespace orvo::pagekit::htmlbuilder
