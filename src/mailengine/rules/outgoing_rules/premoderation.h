// Carrying two outgoing-rule decisions through the queue to delivery: the
// moderation record and tag of a message held for premoderation, and the
// relay chosen by send_via_smart-host, through the queued header fields
// X-Orvo-Smart-Host and X-Orvo-Moderated-Msg-Sender.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::rules::outgoing_rules {

// The tag "[ORVO-MODERATION-ID: <id>]" at the end of the Subject of a held
// message's copy for the moderator.
inline constexpr std::string_view kModerationTagWord = "ORVO-MODERATION-ID";
inline constexpr std::string_view kSmartHostHeader = "X-Orvo-Smart-Host";
inline constexpr std::string_view kModeratedMsgSenderHeader = "X-Orvo-Moderated-Msg-Sender";

// "[ORVO-MODERATION-ID: 17]".
std::string ModerationTag(int64_t id);

// Stores a moderation record in the run's queue store: sender's message is
// held for moderator (both lower-cased), the only address that may release it.
// Its id, a random positive number that cannot be guessed from another.
Result<int64_t> AddModeratedMsgSender(const Context& ctx, const std::string& sender, const std::string& moderator);

struct ModeratedMsg {
  int64_t Id = 0;       // 0: no usable tag, ordinary mail
  std::string Sender;   // the moderated sender of the record
};

// The id of the tag at the very end of the Subject (the tag word in any letter
// case); 0 when the message carries no usable tag. Reads no store.
int64_t ModerationTagId(const std::shared_ptr<orvotypes::ImapMessageHeader>& header);

// The record named by the tag, held for approver: the caller passes the
// address of a sender who may approve (authenticated, of a local domain). No
// usable tag: {0, ""} without an error. A tag whose id has no record held for
// approver gives the store's error, naming the id.
Result<ModeratedMsg> TryGetModeratedMsgSender(const Context& ctx,
                                              const std::shared_ptr<orvotypes::ImapMessageHeader>& header,
                                              const std::string& approver);

Status DeleteModeratedMsgSender(const Context& ctx, int64_t id);

// Applies X-Orvo-Moderated-Msg-Sender at delivery and removes every such field.
// An id (the moderator's copy) appends the tag to the first Subject field, or
// adds a Subject field of the tag alone when there is none; an address (an
// approved copy) cuts the tag from the Subject and sets From to that address.
// Folded Subject values are unfolded. Never fails.
std::string TransformModeratedMsgHeaders(std::string_view header);

// The relay of the first X-Orvo-Smart-Host value "[user:pass@]host[:port]";
// none for no value or an empty first value. Never fails.
std::optional<orvotypes::SmartHost> TryGetSmartHost(const std::vector<std::string>& values);

}  // namespace orvo::mailengine::rules::outgoing_rules
