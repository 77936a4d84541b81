#include "plugins/modules/smtpqueue/pgsql/actions/actions.h"

#include "plugins/modules/smtpqueue/pgsql/tools/tools.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::actions {

namespace {

Result<std::any> getConfig(const Context& ctx, const Store&, const orvotypes::DoArgs& args) {
  auto it = args.find("sdb_plugin_root");
  const auto* root = it == args.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!root) return commerr::Fail("invalid argument");
  auto p = ORVO_TRY(tools::GetSettings(ctx, *root));
  p.Pass.clear();
  return std::any(p);
}

Result<std::any> notImplemented(const Context&, const Store&, const orvotypes::DoArgs&) {
  return commerr::Fail(tools::ErrNotImplemented());
}

}  // namespace

const std::map<std::string, Action>& DoActions() {
  static const std::map<std::string, Action> table = {
      {"add_message_for_rcpt", notImplemented}, {"get_config", getConfig},
      {"get_host", notImplemented},             {"get_check_block", notImplemented},
      {"check", notImplemented},                {"add_moderated_msg", notImplemented},
      {"get_moderated_msg", notImplemented},    {"delete_moderated_msg", notImplemented},
      {"finish_process", notImplemented},
  };
  return table;
}

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::actions
