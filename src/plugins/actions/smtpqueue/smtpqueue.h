// Queue-store facade: opens the configured queue store for a run and serves
// the console's choice, form and check of it, the configuration dump, the
// dashboard's host and the parsing of messages through the store.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagekit/elements/elements.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::plugins::actions::smtpqueue {

using NamesDesc = std::vector<std::pair<std::string, std::string>>;

// The configured store, opened; null without an error when none is configured.
Result<std::shared_ptr<orvotypes::SmtpQueuePlugin>> GetQueue(const Context& ctx);
// As GetQueue, without Open.
Result<std::shared_ptr<orvotypes::SmtpQueuePlugin>> GetQueueNoOpen(const Context& ctx);
Result<NamesDesc> GetSmtpQueuePluginNamesDesc(const Context& ctx);
Result<std::string> GetQueueDesc(const Context& ctx, const std::string& pluginName);
Result<orvotypes::ParamRows> GetEmptyQueueSettings(const Context& ctx, const std::string& pluginName);
Result<orvotypes::ParamRows> LoadQueueSettings(const Context& ctx, const std::string& pluginName);
Status CheckSettings(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& form);
Result<pagekit::elements::Els> GetCheckSettingsBlock(const Context& ctx, const std::string& pluginName);
// Writes the plug-in's settings, then the choice (only when it changes).
Status SaveQueue(const Context& ctx, const std::string& pluginName, const orvotypes::FormParams& options);
// The number of items queued in the configured store (its "items_count"
// action; the store need not be opened by this call); 0 when none is
// configured.
Result<int64_t> QueueItemsCount(const Context& ctx);
// Parses a message held in memory through the configured store; "no queue
// exists" when none is configured.
Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf);
Result<std::any> Web(const Context& ctx, const std::string& pluginName, const std::string& action,
                     const orvotypes::FormParams& params);
// The run's open store's settings record; none when the run has no store.
Result<std::any> GetConfig(const Context& ctx);
// The database host of the run's open store; empty when the run has no store.
Result<std::string> GetHost(const Context& ctx);
// Tells the configured store that a queue pass has ended; failures only reach
// the debug journal.
void FinishProcess(const Context& ctx);

}  // namespace orvo::plugins::actions::smtpqueue
