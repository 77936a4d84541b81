/*
 * Forwards queue requests to a plug-in found in one of three ways: by a name the caller gives, by
 * the stored choice through configured(), or as the store already held in cv->Queue. Much of the
 * work travels as a named Do command, and answers of a known type are checked here before they are
 * returned. GetQueue opens the configured store but does not put it into cv->Queue; GetConfig and
 * GetHost see a store only once the caller has done so.
 */
#include "plugins/actions/smtpqueue/smtpqueue.h"

#include "plugins/actions/forms.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"

namespace orvo::plugins::actions::smtpqueue {

using orvotypes::SmtpQueuePlugin;

namespace {

Result<std::shared_ptr<SmtpQueuePlugin>> getPlugin(const Context& ctx, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto p = ORVO_TRY(cv->Plugins->Get(ctx, name, orvotypes::kSmtpQueue));
  // The registry serves every plug-in kind, so the cast narrows its result to the queue interface.
  // A mismatch becomes an error, which means a successful result is not null.
  auto q = std::dynamic_pointer_cast<SmtpQueuePlugin>(p);
  if (!q) return commerr::Fail("unsupported plugin interface");
  return q;
}

// The configured plug-in, or null when none is configured.
Result<std::shared_ptr<SmtpQueuePlugin>> configured(const Context& ctx) {
  auto choice = ORVO_TRY(orvofuncs::GetSmtpQueue(ctx));
  // A stored record with an empty name counts as no choice. A name the registry does not know is
  // an error instead, so callers can tell the two apart.
  if (!choice || choice->PluginName.empty()) return std::shared_ptr<SmtpQueuePlugin>{};
  return ORVO_TRY(getPlugin(ctx, choice->PluginName));
}

}  // namespace

Result<std::shared_ptr<SmtpQueuePlugin>> GetQueue(const Context& ctx) {
  auto q = ORVO_TRY(configured(ctx));
  if (q) ORVO_TRY(q->Open(ctx));
  return q;
}

Result<std::shared_ptr<SmtpQueuePlugin>> GetQueueNoOpen(const Context& ctx) { return ORVO_TRY(configured(ctx)); }

Result<NamesDesc> GetSmtpQueuePluginNamesDesc(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  return cv->Plugins->GetPluginNamesDesc(ctx, orvotypes::kSmtpQueue);
}

Result<std::string> GetQueueDesc(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->GetDesc(ctx);
}

Result<orvotypes::ParamRows> GetEmptyQueueSettings(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->GetEmptySettings(ctx);
}

Result<orvotypes::ParamRows> LoadQueueSettings(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->GetSettings(ctx, "");
}

Status CheckSettings(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& form) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  // The answer of the check is dropped; only its failure matters. Neither the choice nor the
  // settings are written by this function.
  ORVO_TRY(p->Do(ctx, "check", FormArgs(form)));
  return Ok();
}

Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return ORVO_TRY(CheckBlock(ctx, *p, {}));
}

Status SaveQueue(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& options) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  // Settings go first: if the plug-in refuses them, the former choice stays in force. If storing
  // the choice fails afterwards, the new settings remain written.
  ORVO_TRY(p->SetSettings(ctx, "", options));
  return orvofuncs::SetSmtpQueue(ctx, orvotypes::SmtpQueue{pluginName});
}

Result<int64_t> QueueItemsCount(const Context& ctx) {
  auto q = ORVO_TRY(configured(ctx));
  if (!q) return int64_t(0);
  auto v = ORVO_TRY(q->Do(ctx, "items_count", {}));
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The type must match
  // exactly, so a plug-in answering a plain int where int64_t is another type is refused.
  auto* n = std::any_cast<int64_t>(&v);
  if (!n) return commerr::Fail("unknown result type");
  return *n;
}

Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf) {
  auto q = ORVO_TRY(configured(ctx));
  if (!q) return commerr::Fail(orvoerrors::ErrSmtpQueueNoQueue());
  return q->GetAsImapMessage(ctx, buf);
}

Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& action,
                     const orvotypes::FormParams& params) {
  auto p = ORVO_TRY(getPlugin(ctx, pluginName));
  return p->Web(ctx, "", action, params);
}

Result<std::any> GetConfig(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  // A store that is configured but not held by this run also ends here, with an empty any.
  if (!cv->Queue) return std::any{};
  return ORVO_TRY(cv->Queue->Do(ctx, "get_config", {}));
}

Result<std::string> GetHost(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv->Queue) return std::string();
  auto v = ORVO_TRY(cv->Queue->Do(ctx, "get_host", {}));
  auto* s = std::any_cast<std::string>(&v);
  if (!s) return commerr::Fail("unknown result type");
  return *s;
}

// There is no Result to carry an error, so each step is tested by hand instead of with ORVO_TRY,
// and the first failure is logged and ends the call. It addresses the configured choice, not
// cv->Queue.
void FinishProcess(const Context& ctx) {
  auto choice = orvofuncs::GetSmtpQueue(ctx);
  if (!choice) {
    journal::Debug(ctx, choice.error());
    return;
  }
  if (!*choice || (*choice)->PluginName.empty()) return;
  auto p = getPlugin(ctx, (*choice)->PluginName);
  if (!p) {
    journal::Debug(ctx, p.error());
    return;
  }
  if (auto r = (*p)->Do(ctx, "finish_process", {}); !r) journal::Debug(ctx, r.error());
}

}  // namespace orvo::plugins::actions::smtpqueue
