// The older element model used by the login page: tag children are untyped
// values (elements, lists of elements, nested Children lists), and its
// elements mix freely with pagekit elements.
#pragma once

#include <any>
#include <atomic>
#include <string>
#include <vector>

#include "pagekit/elements/elements.h"

namespace orvo::pagekit::htmlbuilder {

using El = elements::El;
using Params = elements::Params;
// Children of a tag: each entry an El, a std::vector<El>, a nested Children
// list (flattened in place), or anything else, which renders nothing.
using Children = std::vector<std::any>;

// Indentation step of a non-compact tag's children.
inline std::atomic<int> childrenTabSize{4};

class HtmlTag : public elements::Element {
 public:
  HtmlTag(std::string tag, Params attrs, Children children, bool compact)
      : tag_(std::move(tag)), attrs_(std::move(attrs)), children_(std::move(children)), compact_(compact) {}
  std::string Html(int indent) const override;

 private:
  std::string tag_;
  Params attrs_;
  Children children_;
  bool compact_;
};

El Tag(std::string name, Params params, Children children = {});
El CompactTag(std::string name, Params params, Children children = {});
// Text shown as it is (elements::Text: escaped).
El Text(std::string_view text);
El Div(Params params, Children children = {});
El SpanLine(Params params, Children children = {});
El Input(Params params);
El Html(Params params, Children children = {});
El Hidden(std::string name, std::string value);
El Submit(std::string text, std::string cls);
// An input-group div: a prepended label span and a form-control input; the
// extra attributes go last and win over the others.
El BsBaseInput(const std::string& name, std::string label, std::string value, std::string type,
               const Params& extra = {});
El BsInput(const std::string& name, std::string label, std::string value);
El BsPassword(const std::string& name, std::string label, std::string value);

}  // namespace orvo::pagekit::htmlbuilder
