// Page widgets of the consoles: the page result, form inputs in Bootstrap markup, menu items and the paginator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pagekit/elements/elements.h"

namespace orvo::pagekit::tk {

using El = elements::El;
using Els = elements::Els;
using Params = elements::Params;
// Option rows of the selects and drop lists: label, value, mark. A row with
// fewer entries reads the missing ones as empty.
using Rows = std::vector<std::vector<std::string>>;

// A side-menu entry of a page: posts Action with SubParams and "sub_action" = SubAction.
struct SubMenu {
  std::string Title;
  std::string Action;
  std::string SubAction;
  Params SubParams;
};

// The back button of a page: posts Action with Args as hidden fields.
struct BackAction {
  std::string Action;
  Params Args;
};

// What a console action or a plug-in page returns; a null El is absent.
struct Result {
  std::string Title;
  El Block;
  El Script;
  El CSS;
  std::vector<std::shared_ptr<tk::SubMenu>> SubMenu;
  Els Controls;
  std::shared_ptr<tk::BackAction> BackAction;
};

// The value of key in params; the empty text when params lacks it.
const std::string& Param(const Params& params, const std::string& key);

// The generic error page: the title "Ошибка" over the red notice "ошибка
// сервера". What went wrong is for the journal, not for the page.
Result ServerError();

// The attributes of a content table: class "table w-auto", centred in the
// page; extraStyle (such as a minimum width) goes after the centring.
Params CentredTable(const std::string& extraStyle = "");

// A notice box on one line: class "alert alert-<kind>" (kind "danger",
// "success", "secondary", ...) holding text.
El Alert(const std::string& kind, const std::string& text);

// A form posted to uri as the console reads it (utf-8, URL-encoded fields);
// extra attributes, such as an id, are added.
El PostForm(const std::string& uri, Els children, Params extra = {});

El Hidden(const std::string& name, const std::string& value);
El Submit(const std::string& title, const std::string& cls);
El NamedSubmit(const std::string& name, const std::string& title, const std::string& cls);
El DisabledSubmit(const std::string& title, const std::string& cls);
// A submit whose question warn goes into "data-confirm"; the console's script
// asks it before the form is posted.
El ConfirmedSubmit(const std::string& title, const std::string& cls, const std::string& warn);

// A hidden input name (= "on" or "off") followed by the visible box that
// keeps it in step, so the form always posts the field.
El Checkbox(const std::string& name, const std::string& cls, bool checked);

// A "form-control" select; a row is chosen when its mark is exactly "selected".
El BsSelect(const std::string& name, const Rows& rows);
El BsSelectOnChange(const std::string& name, const Rows& rows, const std::string& onChange);

// An input group: the label in a prepended span, then a "form-control"
// input; extra attributes replace those of the same name.
El BsBaseInput(const std::string& name, const std::string& label, const std::string& value,
               const std::string& type, const Params& extra = {});
El BsInput(const std::string& name, const std::string& label, const std::string& value);
El BsPassword(const std::string& name, const std::string& label, const std::string& value);
El BsNumberMin(const std::string& name, const std::string& label, int64_t value, int64_t min);
El BsFile(const std::string& name, const std::string& label);
// rows 0 means 5, cols 0 means 40.
El BsTextarea(const std::string& name, const std::string& label, const std::string& value, int64_t rows,
              int64_t cols);

// Menu items: each is a post form to uri holding the hidden "action", one
// hidden input per param and the item's own controls. Labels are text;
// Button's label is elements (text and tags, such as a name in bold).
struct Menu {
  std::string uri;

  El Item(const std::string& action, const std::string& name, const std::string& cls,
          const Params& params) const;
  El DisabledItem(const std::string& action, const std::string& name, const std::string& cls,
                  const Params& params) const;
  El Button(const std::string& action, Els label, const std::string& cls, const Params& params) const;
  // As Item; the form's "data-confirm" holds warn without its quote marks.
  El ConfirmedMenuItem(const std::string& action, const std::string& name, const std::string& cls,
                       const std::string& warn, const Params& params) const;
  // A text input (placeholder label, field name) and the submit button.
  El SmallInputItem(const std::string& action, const std::string& label, const std::string& name,
                    const std::string& submit, const std::string& cls, const Params& params) const;
  El SmallInputValueItem(const std::string& action, const std::string& label, const std::string& name,
                         const std::string& submit, const std::string& value, const std::string& cls,
                         const Params& params) const;
  El DateInputValueItem(const std::string& action, const std::string& name, const std::string& submit,
                        const std::string& value, const std::string& cls, const Params& params) const;
  // A labelled select and the submit button; a row is chosen when its mark is
  // not empty. An empty label leaves out the label part.
  El DropListItem(const std::string& action, const std::string& label, const std::string& name,
                  const std::string& submit, const std::string& cls, const Params& params, const Rows& rows) const;
  El SmallDropListItem(const std::string& action, const std::string& label, const std::string& name,
                       const std::string& submit, const std::string& cls, const Params& params,
                       const Rows& rows) const;
};

Menu NewMenu(std::string uri);

// The "Действия" drop-down of a table row: the toggle button and a menu
// aligned to the right holding each item in a "dropdown-item" span.
El ActionsDropDown(Els items);

// Builds the element of one page button: page number and class.
using PageItem = std::function<El(int64_t page, const std::string& cls)>;

// Buttons for a window of up to five pages around current (pages from 1),
// with page 1 and page total added beyond it, separated by "&nbsp;..&nbsp;".
// item is called for page 1 (when needed), page total (when needed), then the window.
El Paginator(int64_t total, int64_t current, const PageItem& item);

}  // namespace orvo::pagekit::tk
