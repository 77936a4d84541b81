#include "plugins/modules/userdb/jsonfile/web/web.h"

namespace orvo::plugins::modules::userdb::jsonfile::web {

const std::map<std::string, Page>& Actions() {
  static const std::map<std::string, Page> table = {};
  return table;
}

}  // namespace orvo::plugins::modules::userdb::jsonfile::web
