// The console page pieces of the queue store's pages: the page result that
// Web answers, post-form buttons on "/ctl", the pager and the error page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pagekit/elements/elements.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

namespace el = orvo::pagekit::elements;

// A back button: the console action and the form values it posts.
struct BackAction {
  std::string Action;
  el::Params Args;
};

// What a console page handler answers; the console frames it.
struct PageResult {
  std::string Title;
  el::El Block;
  std::string Script;
  std::string CSS;
  el::El SubMenu;
  el::Els Controls;
  std::optional<tools::BackAction> BackAction;
};

// Buttons as small post forms to the menu's address.
struct Menu {
  std::string Uri;

  // A form holding the hidden "action", one hidden input per param and a
  // submit input of class cls showing name.
  el::El Item(const std::string& action, const std::string& name, const std::string& cls,
              const el::Params& params) const;
  // As Item; the browser asks warn (quotes removed) before posting.
  el::El ConfirmedMenuItem(const std::string& action, const std::string& name, const std::string& cls,
                           const std::string& warn, const el::Params& params) const;
  // A one-field form: text input name (placeholder label, preset value) with
  // the submit button submit of class cls.
  el::El SmallInputValueItem(const std::string& action, const std::string& label, const std::string& name,
                             const std::string& submit, const std::string& value, const std::string& cls,
                             const el::Params& params) const;
};

// The page buttons around current: a window of up to five pages, the first
// and last pages added beyond it after/before "&nbsp;..&nbsp;".
el::El Paginator(int64_t total, int64_t current, const std::function<el::El(int64_t page, const std::string& cls)>& item);

// The error page: err goes to the debug journal, the page says "ошибка сервера".
PageResult TracedServerError(const Context& ctx, const Error& err);

// t in local time as DD.MM.YYYY hh:mm:ss.
std::string DateTime(int64_t t);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
