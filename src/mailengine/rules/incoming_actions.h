// Inside the incoming rules package: the journal lines of one processing and
// the actions that queue mail (send_actions.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailengine/rules/incoming.h"

namespace orvo::mailengine::rules::incoming {

// User rules write under the mailbox's address, global rules under the
// envelope recipient (information lines with their own prefix).
void Info(mbox::MBox* mb, const orvotypes::DeliveryItem& item, std::string_view text);
void Warn(mbox::MBox* mb, const orvotypes::DeliveryItem& item, std::string_view text);

Status rulesActProcessCopyTo(const Context& ctx, mbox::MBox* mb, const orvotypes::DeliveryItem& item,
                             const MsgPtr& msg, orvotypes::DeliveryState& st, const std::vector<std::string>& args);
Status rulesActProcessRedirectTo(const Context& ctx, mbox::MBox* mb, const orvotypes::DeliveryItem& item,
                                 const MsgPtr& msg, orvotypes::DeliveryState& st,
                                 const std::vector<std::string>& args);
Status rulesActProcessReplyMsg(const Context& ctx, mbox::MBox* mb, const orvotypes::DeliveryItem& item,
                               const MsgPtr& msg, orvotypes::DeliveryState& st, const std::vector<std::string>& args);

// The recipients that the copies and redirects of the delivery of item have
// taken so far, kept by the context of WithDelivery; null outside one (then
// nothing bounds them).
size_t* QueuedRcpts(const Context& ctx, const orvotypes::DeliveryItem& item);

// The check of an address argument shared with ValidateRule: one address
// with a domain (util::IsSingleAddress), never a list of them.
Status CheckAddressArg(const std::string& address);

}  // namespace orvo::mailengine::rules::incoming
