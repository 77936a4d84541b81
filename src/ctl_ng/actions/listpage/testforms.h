// Test helper: the post forms of a rendered list page, so a test can press a button as a browser would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl_ng/actions/actions.h"
#include "pagekit/tk/testhtml.h"
#include "qaxlibs/orvosettings/text.h"

namespace orvo::ctl_ng::actions::listpage::testforms {

// One form: the fields it posts (hidden and text inputs, "action" included)
// and the label of its submit button.
struct Form {
  Params fields;
  std::string button;
};

// The forms of html in document order.
inline std::vector<Form> Forms(const std::string& html) {
  std::vector<Form> out;
  for (const auto& t : pagekit::tk::testhtml::Tags(html)) {
    if (t.name == "form") out.emplace_back();
    if (t.name != "input" || out.empty()) continue;
    if (t.At("type") == "submit")
      out.back().button = t.At("value");
    else if (t.Has("name"))
      out.back().fields[t.At("name")] = t.At("value");
  }
  return out;
}

// The content and the controls of a page result, rendered.
inline std::string Content(const pagekit::tk::Result& r) { return pagekit::elements::Render(r.Block); }
inline std::string Controls(const pagekit::tk::Result& r) {
  std::string out;
  for (const auto& c : r.Controls) out += pagekit::elements::Render(c);
  return out;
}

// The text of the error alert above the content, "" without one.
inline std::string Alert(const pagekit::tk::Result& r) { return pagekit::tk::testhtml::AlertText(Content(r)); }

// The labels of the buttons among the controls, in order.
inline std::vector<std::string> ControlButtons(const pagekit::tk::Result& r) {
  std::vector<std::string> out;
  for (const auto& f : Forms(Controls(r))) out.push_back(f.button);
  return out;
}

// The value of field in every content form whose action is action, in order:
// the entries of the rows (the remove action, field "ip" or "email") or the
// numbers of the page buttons (the list action, field "page").
inline std::vector<std::string> Posted(const pagekit::tk::Result& r, const std::string& action,
                                       const std::string& field) {
  std::vector<std::string> out;
  for (const auto& f : Forms(Content(r)))
    if (f.fields.count("action") && f.fields.at("action") == action && f.fields.count(field))
      out.push_back(f.fields.at(field));
  return out;
}

// The fields of the nth form (from 0) of html whose button is label; empty when there is none.
inline Params Press(const std::string& html, const std::string& label, size_t nth = 0) {
  for (const auto& f : Forms(html))
    if (f.button == label && nth-- == 0) return f.fields;
  return {};
}

// The text of the count paragraph under the title.
inline std::string Count(const pagekit::tk::Result& r) {
  const std::string html = Content(r);
  auto p = html.find("<p style=\"text-align: center;");
  if (p == std::string::npos) return "";
  p = html.find('>', p) + 1;
  return orvosettings::text::TrimSpace(html.substr(p, html.find('<', p) - p));
}

// A browser's post to the console: form goes to the action of reg that its
// "action" names, without that field, as the request entry passes it on.
struct Poster {
  const Registry& reg;
  const Context& ctx;
  structs::Session rec;

  pagekit::tk::Result Post(Params form) {
    auto node = form.extract("action");
    if (node.empty() || !reg.count(node.mapped())) {
      ADD_FAILURE() << "no action posted, or not one of this page";
      return {};
    }
    return reg.at(node.mapped())(ctx, rec, std::move(form));
  }
  pagekit::tk::Result Post(const std::string& action, Params form) {
    form["action"] = action;
    return Post(std::move(form));
  }
  // Presses the nth button (from 0) labelled label among page's content and controls.
  pagekit::tk::Result Press(const pagekit::tk::Result& page, const std::string& label, size_t nth = 0) {
    auto form = testforms::Press(Content(page) + Controls(page), label, nth);
    if (form.empty()) {
      ADD_FAILURE() << "no button " << label;
      return {};
    }
    return Post(std::move(form));
  }
};

}  // namespace orvo::ctl_ng::actions::listpage::testforms
