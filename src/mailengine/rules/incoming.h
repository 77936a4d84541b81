// The incoming rules: a domain's global rules and a user's own rules, run at
// local delivery on the message under delivery. They decide where and how the
// message is stored (a DeliveryState that MBox::Deliver carries out) and may
// queue copies, redirects and automatic replies.
//
// Every rule is compiled anew for every message. Only the first
// kMaxRulesPerList rules of a list run (a warning line names the rest). A
// rule that does not compile (see ValidateRule; also one of more than
// kMaxConditionsPerRule conditions) is skipped with a warning, and so is a rule whose
// condition fails on the message alone (a spam score that does not read);
// failures of the stores and settings end the processing with their error.
// Mail an action queues is recorded in the queue store's seen-records per
// queue item, so a retried delivery does not queue it again. The copies and
// redirects of one delivery (global and user rules together) take at most
// orvofuncs::kMaxMessageRecipients recipients; one beyond is not queued (a
// warning line says so) and a redirect not queued leaves the message stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mailengine/mbox/mbox.h"
#include "mailengine/rules/conditions.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::mailengine::rules {

using MsgPtr = std::shared_ptr<orvotypes::ImapMessage>;
using MBoxPtr = std::shared_ptr<mbox::MBox>;

// Incoming predicates take the delivery item and the parsed message.
using InPred = Pred<const orvotypes::DeliveryItem&, const MsgPtr&>;
using InCondCtor = CondCtor<const orvotypes::DeliveryItem&, const MsgPtr&>;
using InCondTable = CondTable<const orvotypes::DeliveryItem&, const MsgPtr&>;
// Actions take the mailbox (null while global rules run), the item, the parsed
// message and the state they change.
using InActFunc = ActFunc<mbox::MBox*, const orvotypes::DeliveryItem&, const MsgPtr&, orvotypes::DeliveryState&>;
using InActTable = ActTable<mbox::MBox*, const orvotypes::DeliveryItem&, const MsgPtr&, orvotypes::DeliveryState&>;

// A spam-score field that does not read as a number (a fault of the message,
// not of the rule or the server); compare with commerr::Is.
const Error& errRulesBadSpamScore();  // "invalid spam score"
// A list that holds kMaxRulesPerList rules takes no more (AddRule).
const Error& errRulesTooManyRules();  // "too many rules"

// The clock of the date condition, in seconds since the epoch. Tests set
// their own; null restores the system clock.
using NowFunc = int64_t (*)();
void SetNowFunc(NowFunc f);

// Condition words: "all", "date", "from", "to", "header", "size", "body",
// "spam_score".
const InCondTable& condProc();
Result<InPred> allMessages(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesCondDateProcess(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesCondFromSmtpProcess(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesCondToSmtpProcess(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesCondHeaderProcess(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesCondSizeProcess(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesCondBodyProcess(const Context& ctx, const std::vector<std::string>& args);
Result<InPred> rulesSpamScoreProcess(const Context& ctx, const std::vector<std::string>& args);

// ctx carrying what the rules of one delivery of item share: the searchable
// text of its message (BodyText), prepared on the first body condition, and
// the count of the recipients its copies and redirects queued. The domain's
// and the user's rules of a delivery run under one such context; ctx itself
// when it carries that for item already. The item must outlive the context.
Context WithDelivery(const Context& ctx, const orvotypes::DeliveryItem& item);

// Compiles one rule's condition record through condProc.
Result<InPred> rulesProcessConditions(const Context& ctx, const orvotypes::RuleConditionStruct* cond);

// Action words: "to_folder", "copy_to_folder", "mark_as_seen",
// "mark_as_flagged", "reject", "stop", "redirect_to", "copy_to", "reply_msg".
const InActTable& actProc();
// Runs one rule's action rows in order; the first error ends them.
Status rulesProcessActions(const Context& ctx, mbox::MBox* mb, const orvotypes::DeliveryItem& item,
                           const MsgPtr& msg, orvotypes::DeliveryState& state, const orvotypes::RuleActionStruct* acts);

// Whether the rule compiles: its condition record (null is an error) and
// every action row (a known word, the argument it needs, one address with a
// domain for "copy_to" and "redirect_to", never a list). The error says what
// is wrong.
// A disabled rule is always accepted, so that a broken one can be switched off.
Status ValidateRule(const Context& ctx, const orvotypes::RuleStruct& rule);

// The global rules of mailDomain on the item, from a fresh state.
Result<orvotypes::DeliveryState> GlobalRulesProcess(const Context& ctx, const std::string& mailDomain,
                                                    const orvotypes::DeliveryItem& item);
// The user's own rules on top of state; nothing is read when state already
// says StopProcess.
Result<orvotypes::DeliveryState> Process(const Context& ctx, const MBoxPtr& mb, const orvotypes::DeliveryItem& item,
                                         orvotypes::DeliveryState state);

// Removes the automatic-reply marker: (true, body without every
// X-Orvo-Reply-Msg field) when the first such field is exactly "true",
// else (false, body unchanged).
std::pair<bool, std::string> CheckAndDeleteReplyHeader(const std::string& body);

// Stored rules by position (from 0). A position outside the list gives
// "no rule with this index"; Add and Update refuse a rule that ValidateRule
// refuses, with its error, before reading anything; Add refuses a list that
// holds kMaxRulesPerList rules with errRulesTooManyRules.
Result<orvotypes::RuleStruct> GetRule(const Context& ctx, const MBoxPtr& mb, int64_t idx);
Status AddRule(const Context& ctx, const MBoxPtr& mb, const orvotypes::RuleStruct& rule);
Status UpdateRule(const Context& ctx, const MBoxPtr& mb, const orvotypes::RuleStruct& rule, int64_t idx);
Status RemoveRule(const Context& ctx, const MBoxPtr& mb, int64_t idx);
Result<orvotypes::RuleStruct> GetGlobalRule(const Context& ctx, const std::string& mailDomain, int64_t idx);
Status AddGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule);
Status UpdateGlobalRule(const Context& ctx, const std::string& mailDomain, const orvotypes::RuleStruct& rule,
                        int64_t idx);
Status RemoveGlobalRule(const Context& ctx, const std::string& mailDomain, int64_t idx);

}  // namespace orvo::mailengine::rules
