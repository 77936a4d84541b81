// The action table: the groups of this package, the recovery-folder actions
// and the groupware groups.
#include "plugins/modules/mailstorage/pgsql2/actions/actions.h"

#include "plugins/modules/mailstorage/pgsql2/books/books.h"
#include "plugins/modules/mailstorage/pgsql2/calendars/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/recovery/recovery.h"
#include "plugins/modules/mailstorage/pgsql2/resources/resources.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::actions {

const ActionTable& ActionMap() {
  static const ActionTable table = [] {
    ActionTable t;
    AddInfoActions(t);
    AddRuleActions(t);
    AddSharedFolderActions(t);
    AddCounterActions(t);
    recovery::AddActions(t);
    calendars::AddActions(t);
    books::AddActions(t);
    resources::AddActions(t);
    return t;
  }();
  return table;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::actions
