// The list page that the console's lists share: a count, one page of 20 rows with a delete button each, page
// buttons, the add and filter forms, and deletes of one row, of the rows shown, or of all rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::listpage {

inline constexpr int64_t kPageSize = 20;

// The texts and actions of one list. Every row posts removeAction with
// field = its entry; countAll and countFound hold one "{}" for the number.
struct Layout {
  std::string title;
  std::string listAction, addAction, removeAction;  // no add form when addAction is empty
  std::string field;                                // form field of the entry ("ip", "email")
  std::string addPlaceholder;
  std::string column;     // heading of the entry column
  std::string rowButton;  // the delete button of a row
  std::string countAll, countFound;
  std::string confirmPage, confirmAll;
  std::string tableClass;
};

// One page of a list and the number of entries matching the search.
struct Shown {
  std::vector<std::string> rows;
  int64_t total = 0;
};
using Lister = std::function<Result<Shown>(const std::string& search, int64_t page)>;

// "page" as a decimal number; missing or empty gives whenEmpty; a number
// below 0, or any other text that is not a whole decimal number, is an error.
// A number above helpers::kMaxPageNumber reads as that page.
Result<int64_t> PageNumber(const Params& params, int64_t whenEmpty);

// The ids a page delete posts for the rows it showed: a JSON array of whole
// numbers above 0; any other text is an error.
Result<std::vector<int64_t>> PageIds(const std::string& text);

// The list page for the posted "search" and "page" (empty: page 1). A page
// number that is not a number, or a failing list, gives the error page. A
// refusal of an add is shown above the list, the add form keeping the value
// posted in the layout's field.
pagekit::tk::Result Show(const Context& ctx, const Layout& l, Params params, const Lister& list,
                         const std::string& refusal = {});

// What a remove action was asked to delete. A delete of one row names its
// entry in the layout's field. The rows shown on a page are posted by their
// entries (field "rows", a JSON array of texts) with "delete" = "page"; the
// whole list only with "delete" = "all". Anything else (an empty entry, a
// bare page number, page 0) deletes nothing, so a malformed single delete
// never widens into a bulk one.
struct Removal {
  bool all = false;
  std::vector<std::string> entries;  // the entries to delete one by one (empty texts left out)
};
// The removal posted; "page" that is not a number or "rows" that is not a
// JSON array of texts is an error.
Result<Removal> ReadRemoval(const Layout& l, const Params& params);

// Deletes entry (exactly that text); deletes the whole list.
using RemoveOne = std::function<Status(const std::string& entry)>;
using RemoveAll = std::function<Status()>;
// Carries out the posted removal; the entries before a failing one stay deleted.
Status Remove(const Removal& r, const RemoveOne& one, const RemoveAll& all);

// params without the fields of a removal (the entry, "rows", "delete").
Params WithoutRemoval(const Layout& l, Params params);

}  // namespace orvo::ctl_ng::actions::listpage
