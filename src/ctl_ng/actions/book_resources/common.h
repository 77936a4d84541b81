// Page pieces the booking list and the booking wizard share.
#pragma once

#include <string>
#include <utility>

#include "ctl_ng/actions/book_resources/book_resources.h"
#include "pagekit/elements/elements.h"
#include "pagekit/tk/tk.h"

namespace orvo::ctl_ng::actions::book_resources::internal {

namespace el = pagekit::elements;
namespace tk = pagekit::tk;

inline constexpr char kBase[] = "/user_ctl";
// Rows on one page of the list; List derives its page count from the same number, so the two
// cannot drift apart.
inline constexpr int64_t kPageSize = 20;

inline el::El Li(el::El item, const std::string& style = "") {
  el::Params attrs{{"class", "mb-1"}};
  if (!style.empty()) attrs["style"] = style;
  return el::Li(std::move(attrs), {std::move(item)});
}

// Empty text gives a null element, so the time step can pass err_msg on without first testing
// whether there is one.
inline el::El Alert(const std::string& text) { return text.empty() ? nullptr : tk::Alert("danger", text); }

inline el::El WizardForm(el::Els kids) { return tk::PostForm(kBase, std::move(kids)); }

}  // namespace orvo::ctl_ng::actions::book_resources::internal
