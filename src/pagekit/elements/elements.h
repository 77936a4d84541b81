// HTML element tree of the console pages: elements are built per request,
// rendered once into text and dropped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::pagekit::elements {

// Anything that renders itself as HTML at an indentation (in spaces).
class Element {
 public:
  virtual ~Element() = default;
  virtual std::string Html(int indent) const = 0;
};

// A null El renders as nothing.
using El = std::shared_ptr<const Element>;
// Attributes of a tag; also the form parameters of console actions.
using Params = std::map<std::string, std::string>;
using Els = std::vector<El>;

// Escapes & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string HtmlEscape(std::string_view s);
// " name=\"value\"" for every attribute, values escaped.
std::string Map2Params(const Params& attrs);
// Renders el at indent; a null element gives "".
std::string Render(const El& el, int indent = 0);

// A tag element; a compact one renders on one line.
class HtmlTag : public Element {
 public:
  HtmlTag(std::string tag, Params attrs, Els elements, bool compact)
      : tag_(std::move(tag)), attrs_(std::move(attrs)), elements_(std::move(elements)), compact_(compact) {}
  std::string Html(int indent) const override;

 private:
  std::string tag_;
  Params attrs_;
  Els elements_;
  bool compact_;
};

// Markup rendered unchanged whatever the indentation; made by Text (which
// escapes) or RawHTML (which does not).
class HtmlText : public Element {
 public:
  explicit HtmlText(std::string markup) : markup_(std::move(markup)) {}
  std::string Html(int) const override { return markup_; }

 private:
  std::string markup_;
};

// Children rendered one after another with nothing between them.
class TagGroup : public Element {
 public:
  explicit TagGroup(Els elements) : elements_(std::move(elements)) {}
  std::string Html(int indent) const override;

 private:
  Els elements_;
};

El Tag(std::string name, Params params, Els children = {});
El CompactTag(std::string name, Params params, Els children = {});
// Text shown as it is: its & ' < > " are escaped (HtmlEscape).
El Text(std::string_view text);
// Markup put into the page unchanged: character references, a style sheet.
// Never for text that comes from outside; that goes in through Text.
El RawHTML(std::string markup);
El Group(Els children);

El Div(Params params, Els children = {});
El DivLine(Params params, Els children = {});
El Span(Params params, Els children = {});
El SpanLine(Params params, Els children = {});
El P(Params params, Els children = {});
El Ul(Params params, Els children = {});
El Li(Params params, Els children = {});
El Table(Params params, Els children = {});
El Thead(Els children = {});
El Tbody(Els children = {});
El Tr(Els children = {});
El Th(Params params, Els children = {});
El Td(Els children = {});
El Form(Params params, Els children = {});
El Select(Params params, Els children = {});
El Input(Params params);
El Img(Params params);
// The text of these three is escaped like Text's.
El TextArea(Params params, std::string_view text);
El TextButton(Params params, std::string_view text);
El Title(std::string_view text);
El Meta(Params params);
El Link(Params params);
El ScriptRemote(Params params);
El Head(Els children = {});
El Body(Els children = {});
El Html(Params params, Els children = {});
El Option(std::string_view label, std::string value, bool selected);

}  // namespace orvo::pagekit::elements

namespace orvo::pagekit::elements {

// The check button under a plug-in's settings form: one table row whose
// second cell holds a button that posts the whole (unsaved) form "form" to
// the console action consoleAction.
Els CheckButtonRow(const std::string& caption, const std::string& consoleAction);
// The button of that row alone (consoleAction is a constant of the caller).
El CheckButton(const std::string& caption, const std::string& consoleAction);

}  // namespace orvo::pagekit::elements
