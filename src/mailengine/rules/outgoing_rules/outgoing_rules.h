// The outgoing rules: the global rules a local mail domain applies to the
// mail its own users send, run by SMTP DATA before the message is queued.
// Rules may block recipients (and lift the blocks in later rules; the allow
// actions of groups, given a group, lift only that group's blocks), add copy
// recipients, rewrite addresses, choose a relay, hold the message for
// premoderation and send the sender a notice.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::rules::outgoing_rules {

struct ProcessResult {
  // Every recipient as received is blocked: the message is not queued.
  bool discard = false;
  // With discard: the first blocking rule and its reason, as "NAME (REASON)".
  std::string reason;
  // The notice for the sender, to be queued also when discard is set.
  std::shared_ptr<orvotypes::QueueMessage> response;
  // The value of X-Orvo-Smart-Host.
  std::string smarthost;
  // The value of X-Orvo-Moderated-Msg-Sender: the moderation id when the
  // message goes to its moderator, else the input moderatedMsgSender.
  std::string moderatedMsgSenderHeaderValue;
};

// Runs mailDomain's outgoing rules on info (sender and recipients lower-cased)
// and replaces info's sender and recipients with the outcome. A non-empty
// moderatedMsgSender (the message is an approved copy) first becomes info's
// sender. An enabled rule that does not pass ValidateRule is skipped with a
// warning line, and so are the rules past the first kMaxRulesPerList; any
// other error ends the call and no notice is left behind.
Result<ProcessResult> GlobalRulesProcess(const Context& ctx, const std::string& sid, const std::string& mailDomain,
                                         orvotypes::QueueMessage& info,
                                         const std::shared_ptr<orvotypes::ImapMessage>& imapMsg,
                                         const std::string& moderatedMsgSender);

// The first rule of mailDomain's outgoing rules that would block mail from
// sender to recipient, as "NAME (REASON)"; empty when the mail would pass.
// The rules run as GlobalRulesProcess runs them, on a message without header
// fields or body, and nothing is stored, queued or counted.
Result<std::string> BlockingRule(const Context& ctx, const std::string& mailDomain, const std::string& sender,
                                 const std::string& recipient);

// Whether the rule compiles: its condition record through this engine's
// condition table, and every action row (known word, required argument, a
// numeric count limit, a rewriting pattern that compiles, a domain in the
// address of copy_to and premoderation). Reads nothing of the environment.
Status ValidateRule(const Context& ctx, const orvotypes::RuleStruct& rule);

}  // namespace orvo::mailengine::rules::outgoing_rules
