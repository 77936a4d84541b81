/*
 * Builds a tree of shared, read-only elements and turns it into HTML text by recursion: a tag
 * writes its start tag, asks its children for their markup at a deeper indent, then closes itself.
 * The builder functions just assemble nodes, and no page text exists until Html or Render is
 * called on the root. Text is escaped when its node is made, attribute values when their tag is
 * rendered, so callers pass both unescaped. Whether a tag adds line feeds and padding around its
 * children depends on the one flag by which Tag and CompactTag differ.
 */
#include "pagekit/elements/elements.h"

namespace orvo::pagekit::elements {

// Works in a single pass over the input, so the ampersands it writes are not escaped again;
// calling it on its own result would be a second escape, "&lt;" becoming "&amp;lt;". The five
// characters are ASCII, so multi-byte UTF-8 sequences pass through untouched.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The map is sorted by name, so the order of attributes does not depend on how the caller listed
// them: {type, name} comes out as name, then type. Names are written as they are; just the values
// are escaped.
std::string Map2Params(const Params& attrs) {
  std::string out;
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    out += HtmlEscape(value);
    out += '"';
  }
  return out;
}

std::string Render(const El& el, int indent) { return el ? el->Html(indent) : std::string(); }

std::string HtmlTag::Html(int indent) const {
  // A negative count would turn into a huge size_t and make the string constructor throw, hence
  // the clamp.
  const std::string pad(indent > 0 ? indent : 0, ' ');
  std::string out = pad;
  out += '<';
  out += tag_;
  out += Map2Params(attrs_);
  // Counts entries, null ones included: a list holding one null goes on to a separate end tag,
  // which Meta and Link rely on.
  if (elements_.empty()) {
    out += " />";
    return out;
  }
  out += '>';
  const char* sep = compact_ ? "" : "\n";
  // Children of a compact tag continue its line, so they start at 0. Otherwise a tag at 4 passes 8
  // on.
  const int child_indent = compact_ ? 0 : indent + 4;
  out += sep;
  for (const auto& child : elements_) {
    // Skipped before the separator is added, so an absent child leaves no blank line behind.
    if (!child) continue;
    out += child->Html(child_indent);
    out += sep;
  }
  if (!compact_) out += pad;
  out += "</";
  out += tag_;
  out += '>';
  return out;
}

// The parent has already passed its child indent, and the group adds 4 more: under a Tr at 0 the
// group gets 4 and its cells start at column 8. No line feed goes between the cells; the parent
// adds one after the whole group.
std::string TagGroup::Html(int indent) const {
  std::string out;
  for (const auto& child : elements_)
    if (child) out += child->Html(indent + 4);
  return out;
}

El Tag(std::string name, Params params, Els children) {
  return std::make_shared<HtmlTag>(std::move(name), std::move(params), std::move(children), false);
}
El CompactTag(std::string name, Params params, Els children) {
  return std::make_shared<HtmlTag>(std::move(name), std::move(params), std::move(children), true);
}
El Text(std::string_view text) { return std::make_shared<HtmlText>(HtmlEscape(text)); }
El RawHTML(std::string markup) { return std::make_shared<HtmlText>(std::move(markup)); }
El Group(Els children) { return std::make_shared<TagGroup>(std::move(children)); }

El Div(Params params, Els children) { return Tag("div", std::move(params), std::move(children)); }
El DivLine(Params params, Els children) { return CompactTag("div", std::move(params), std::move(children)); }
El Span(Params params, Els children) { return Tag("span", std::move(params), std::move(children)); }
El SpanLine(Params params, Els children) { return CompactTag("span", std::move(params), std::move(children)); }
El P(Params params, Els children) { return Tag("p", std::move(params), std::move(children)); }
El Ul(Params params, Els children) { return Tag("ul", std::move(params), std::move(children)); }
El Li(Params params, Els children) { return Tag("li", std::move(params), std::move(children)); }
El Table(Params params, Els children) { return Tag("table", std::move(params), std::move(children)); }
El Thead(Els children) { return Tag("thead", {}, std::move(children)); }
El Tbody(Els children) { return Tag("tbody", {}, std::move(children)); }
El Tr(Els children) { return Tag("tr", {}, std::move(children)); }
El Th(Params params, Els children) { return Tag("th", std::move(params), std::move(children)); }
El Td(Els children) { return Tag("td", {}, std::move(children)); }
El Form(Params params, Els children) { return Tag("form", std::move(params), std::move(children)); }
El Select(Params params, Els children) { return Tag("select", std::move(params), std::move(children)); }
El Input(Params params) { return Tag("input", std::move(params)); }
El Img(Params params) { return Tag("img", std::move(params)); }
// Compact because a browser takes white space inside a textarea as part of its value; padding
// would end up in the submitted text.
El TextArea(Params params, std::string_view text) { return CompactTag("textarea", std::move(params), {Text(text)}); }
El TextButton(Params params, std::string_view text) { return CompactTag("button", std::move(params), {Text(text)}); }
El Title(std::string_view text) { return CompactTag("title", {}, {Text(text)}); }
// One absent child: a separate end tag instead of a self-closed tag.
El Meta(Params params) { return Tag("meta", std::move(params), {nullptr}); }
El Link(Params params) { return Tag("link", std::move(params), {nullptr}); }
// The text child makes the list non-empty and so forces "</script>"; HTML does not honour a
// self-closed script tag.
El ScriptRemote(Params params) { return CompactTag("script", std::move(params), {Text("")}); }
El Head(Els children) { return Tag("head", {}, std::move(children)); }
El Body(Els children) { return Tag("body", {}, std::move(children)); }
El Html(Params params, Els children) { return Tag("html", std::move(params), std::move(children)); }

El Option(std::string_view label, std::string value, bool selected) {
  Params attrs{{"value", std::move(value)}};
  // The attribute is left out when not selected, since its mere presence selects the option,
  // whatever the value.
  if (selected) attrs["selected"] = "selected";
  return CompactTag("option", std::move(attrs), {Text(label)});
}

}  // namespace orvo::pagekit::elements

namespace orvo::pagekit::elements {

// The script removes the form's elements named "action" before appending its own hidden one, so a
// single action is posted. consoleAction lands inside a single-quoted JavaScript literal, and the
// browser decodes the attribute's escapes before running it, so it must hold no quote or
// backslash.
El CheckButton(const std::string& caption, const std::string& consoleAction) {
  const std::string script =
      "var f = document.getElementById('form');"
      " f.querySelectorAll('[name=action]').forEach(function (e) { e.remove(); });"
      " var h = document.createElement('input'); h.type = 'hidden'; h.name = 'action';"
      " h.value = '" + consoleAction + "'; f.appendChild(h); f.submit();";
  return TextButton({{"class", "btn btn-outline-success btn-block"}, {"onclick", script}}, caption);
}

Els CheckButtonRow(const std::string& caption, const std::string& consoleAction) {
  return {Tr({Td({Text("")}), Td({CheckButton(caption, consoleAction)})})};
}

}  // namespace orvo::pagekit::elements
