/*
 * Applies a domain's outgoing rules to a queued message: they can block recipients, rewrite
 * addresses, add copies, divert the message to a moderator, choose a relay or produce a notice.
 * Actions leave the message alone and write into one shared ActionResult in rule order, so
 * conditions of later rules still see the addresses from before the run. GlobalRulesProcess turns
 * that state into a decision after the last rule. Each rule is validated before it is compiled and
 * run, and the actions rely on this for their arguments. BlockingRule runs the same tables for a
 * single sender and recipient, without a message.
 */
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/rules/address_rules/rewrite.h"
#include "mailengine/rules/conditions.h"
#include "mailengine/rules/outgoing_rules/premoderation.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/userdb/groups.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/util.h"

namespace orvo::mailengine::rules::outgoing_rules {

namespace {

namespace ms = plugins::actions::mailstorage;
using orvotypes::QueueMessage;
using ImapPtr = std::shared_ptr<orvotypes::ImapMessage>;
using Args = std::vector<std::string>;
using OPred = Pred<const QueueMessage&, const ImapPtr&>;
using OTable = CondTable<const QueueMessage&, const ImapPtr&>;

// ---- the accumulated effect of the matching rules ----

struct RejectInfo {
  // False also records a lifted block: an allow action overwrites the entry with false and does
  // not erase it.
  bool Reject = false;
  // The rule that wrote this entry last, which is the one named in logs and in the reason for a
  // discard.
  std::string RuleName;
};

struct RejectData {
  std::string rcpt;
  // Reasons are independent of each other, and one entry with Reject set is enough to block. The
  // map is sorted, so when several apply the alphabetically first is reported, for example "any"
  // before "external".
  std::map<std::string, RejectInfo> reject;  // reason word -> state
};

// The first entries of reject and modifiedRecepients and the recipients of the message share one
// index. Actions may change a recipient in place or append one, but must not remove or reorder
// any, or blocks would hit the wrong address.
struct ActionResult {
  std::vector<RejectData> reject;  // one per recipient as received
  std::string smartHost;
  std::string premoderation;
  std::string modifiedSender;
  std::vector<std::string> modifiedRecepients;
  // An input and not an effect: it is set before the rules run, and a value here marks a copy that
  // a moderator has already approved.
  std::string moderatedMsgSender;
  std::string response;
  // Without this flag no notice is built. send_response does not set it, so a response text alone,
  // with no block, rewrite, copy, moderation or relay beside it, produces nothing.
  bool anyActionProcessed = false;
};

// What one action row works on.
struct ActCall {
  const std::string& rule;
  const QueueMessage& info;
  ActionResult& res;
};
using OAct = ActFunc<ActCall&>;

std::string Lower(const std::string& s) { return helpers::StringSliceToLower({s})[0]; }

// The user-database groups of an address; a failed look-up is no groups.
std::vector<std::string> Groups(const Context& ctx, const std::string& email) {
  return plugins::actions::userdb::GetUserGroups(ctx, email).value_or(std::vector<std::string>{});
}

// Group names are compared exactly, including case. Since a failed look-up counts as no groups,
// the answer is then false, and a condition with "!=" holds.
bool InGroup(const Context& ctx, const std::string& email, const std::string& group) {
  auto g = Groups(ctx, email);
  return std::find(g.begin(), g.end(), group) != g.end();
}

// The text after the first "@"; empty without one.
std::string DomainOf(const std::string& address) {
  auto p = address.find('@');
  return p == std::string::npos ? std::string() : address.substr(p + 1);
}

// ---- conditions ----

Result<bool> GroupOp(const std::string& op) {
  if (op == "==") return true;
  if (op == "!=") return false;
  return commerr::Fail(errRulesUnknownOp());
}

// Maps each condition word to a function that checks its arguments and returns a predicate.
// Argument errors thus appear at compile time, where ValidateRule can catch them, before any
// message is tested. The arguments exclude the word itself: a[0] is the operator and a[1] the
// value.
const OTable& CondTableOut() {
  static const OTable table = {
      {"all", [](const Context&, const Args&) -> Result<OPred> {
         return OPred([](const Context&, const QueueMessage&, const ImapPtr&) -> Result<bool> { return true; });
       }},
      {"from", [](const Context&, const Args& a) -> Result<OPred> {
         if (a.size() < 2) return commerr::Fail(errRulesNoArgs());
         TextOp op = ORVO_TRY(ParseTextOp(a[0]));
         // Lowered once at compile time and kept in the predicate, so the row itself need not live
         // on.
         std::string v = Lower(a[1]);
         return OPred([op, v](const Context&, const QueueMessage& m, const ImapPtr&) -> Result<bool> {
           return TestText(op, m.SenderEmail, v);
         });
       }},
      {"to", [](const Context&, const Args& a) -> Result<OPred> {
         if (a.size() < 2) return commerr::Fail(errRulesNoArgs());
         TextOp op = ORVO_TRY(ParseTextOp(a[0]));
         std::string v = Lower(a[1]);
         return OPred([op, v](const Context&, const QueueMessage& m, const ImapPtr&) -> Result<bool> {
           return std::any_of(m.Recipients.begin(), m.Recipients.end(),
                              [&](const std::string& r) { return TestText(op, r, v); });
         });
       }},
      {"header", [](const Context&, const Args& a) -> Result<OPred> {
         HeaderTest t = ORVO_TRY(CompileHeaderCond(a));
         return OPred([t](const Context& ctx, const QueueMessage&, const ImapPtr& msg) -> Result<bool> {
           return TestHeader(ctx, t, msg);
         });
       }},
      {"body", [](const Context&, const Args& a) -> Result<OPred> {
         BodyTest t = ORVO_TRY(CompileBodyCond(a));
         return OPred([t](const Context& ctx, const QueueMessage&, const ImapPtr& msg) -> Result<bool> {
           // GlobalRulesProcess places a prepared text in the context, so the body conditions of
           // all its rules share it. Without one the text is built just for this test, and a null
           // message yields no text parts.
           if (BodyText* shared = BodyTextOf(ctx, msg.get())) return t(*shared);
           BodyText own([&] { return msg ? orvofuncs::MsgDecodedTextParts(ctx, msg) : std::vector<std::string>{}; });
           return t(own);
         });
       }},
      {"from_group", [](const Context&, const Args& a) -> Result<OPred> {
         if (a.size() < 2) return commerr::Fail(errRulesNoArgs());
         bool eq = ORVO_TRY(GroupOp(a[0]));
         std::string g = a[1];
         return OPred([eq, g](const Context& ctx, const QueueMessage& m, const ImapPtr&) -> Result<bool> {
           return InGroup(ctx, m.SenderEmail, g) == eq;
         });
       }},
      {"to_group", [](const Context&, const Args& a) -> Result<OPred> {
         if (a.size() < 2) return commerr::Fail(errRulesNoArgs());
         bool eq = ORVO_TRY(GroupOp(a[0]));
         std::string g = a[1];
         return OPred([eq, g](const Context& ctx, const QueueMessage& m, const ImapPtr&) -> Result<bool> {
           // As with "to", one recipient decides: "!=" is true as soon as any recipient is outside
           // the group, even if others are in it.
           return std::any_of(m.Recipients.begin(), m.Recipients.end(),
                              [&](const std::string& r) { return InGroup(ctx, r, g) == eq; });
         });
       }},
  };
  return table;
}

// ---- actions ----

// The kind of argument an action needs; checked by ValidateRule.
// Relay is the send_via_smart-host value, which is written into a header line
// of every queued copy.
enum class ArgKind { None, Text, Address, Count, Transform, Relay };

// Keeps the argument kind next to the function, so validation and execution work from the same
// list of words.
struct ActionDef {
  ArgKind arg;
  OAct fn;
};

// Overwrites what an earlier rule wrote for the same recipient and reason, so the last rule wins.
// reject_external followed by allow_external lets the recipient through, and the reverse order
// blocks it. A lifted "any" leaves a block for "external" standing.
void SetReason(ActionResult& res, size_t i, const char* reason, bool reject, const std::string& rule) {
  res.reject[i].reject[reason] = RejectInfo{reject, rule};
}

// The returned action keeps the bare pointer, so reason must be a string literal or something else
// that lives as long as the static table.
OAct SetAll(const char* reason, bool reject) {
  return [reason, reject](const Context&, ActCall& c, const Args&) -> Status {
    for (size_t i = 0; i < c.res.reject.size(); ++i) SetReason(c.res, i, reason, reject, c.rule);
    return Ok();
  };
}

// The type serves both as the name of the counter that is read and as the reason word. No allow
// action writes these two reasons, so a block set here stays.
OAct RejectByCount(const char* type) {
  return [type](const Context& ctx, ActCall& c, const Args& a) -> Status {
    const std::string& sender = c.info.SenderEmail;
    int64_t count = ORVO_TRY(ms::ReadDailySentMsgCount(ctx, util::SplitEmail(sender).Domain, sender, type));
    int64_t n = ORVO_TRY(ParseInt(a.at(0)));
    // The limit itself already blocks: with a limit of 100, a count of 99 passes and 100 does not.
    // A limit of 0 blocks from the first message.
    if (count >= n)
      for (size_t i = 0; i < c.res.reject.size(); ++i) SetReason(c.res, i, type, true, c.rule);
    return Ok();
  };
}

// Actions that need a value read it with a.at(0), which throws when it is absent. ValidateAction
// refuses such rows beforehand, so a new action that reads a value must not be entered as
// ArgKind::None without checking for it.
const std::map<std::string, ActionDef>& ActionDefs() {
  static const std::map<std::string, ActionDef> defs = {
      {"transform_from_address",
       {ArgKind::Transform, [](const Context&, ActCall& c, const Args& a) -> Status {
          // Works on the result of earlier rules, so rewrites chain: after "@d.org => @e.org" a
          // later rule sees the sender in e.org.
          std::string nv = ORVO_TRY(address_rules::TransformAddress(a.at(0), c.res.modifiedSender));
          // A rewrite that changes nothing does not count as an action, and so cannot trigger a
          // notice.
          if (nv != c.res.modifiedSender) {
            c.res.modifiedSender = std::move(nv);
            c.res.anyActionProcessed = true;
          }
          return Ok();
        }}},
      {"transform_to_address",
       {ArgKind::Transform, [](const Context&, ActCall& c, const Args& a) -> Status {
          // Covers the copies added by earlier copy_to actions as well, but not those added later.
          for (auto& r : c.res.modifiedRecepients) {
            std::string nv = ORVO_TRY(address_rules::TransformAddress(a.at(0), r));
            if (nv != r) {
              r = std::move(nv);
              c.res.anyActionProcessed = true;
            }
          }
          return Ok();
        }}},
      {"copy_to",
       {ArgKind::Address, [](const Context&, ActCall& c, const Args& a) -> Status {
          // Appended after the original recipients, at an index that has no reject entry, so the
          // blocks never remove a copy. Duplicates are not looked for.
          c.res.modifiedRecepients.push_back(a.at(0));
          c.res.anyActionProcessed = true;
          return Ok();
        }}},
      {"premoderation",
       {ArgKind::Address, [](const Context&, ActCall& c, const Args& a) -> Status {
          // Otherwise the approved copy would match the same rule again and go back to the
          // moderator without end.
          if (!c.res.moderatedMsgSender.empty()) return Ok();  // an approved copy
          c.res.premoderation = a.at(0);
          c.res.anyActionProcessed = true;
          return Ok();
        }}},
      {"send_via_smart-host",
       {ArgKind::Relay, [](const Context&, ActCall& c, const Args& a) -> Status {
          c.res.smartHost = a.at(0);
          c.res.anyActionProcessed = true;
          return Ok();
        }}},
      {"send_response",
       {ArgKind::Text, [](const Context&, ActCall& c, const Args& a) -> Status {
          // The last matching rule supplies the text; earlier ones are replaced, not joined.
          c.res.response = a.at(0);
          return Ok();
        }}},
      {"reject_any", {ArgKind::None, SetAll("any", true)}},
      {"reject_external",
       {ArgKind::None, [](const Context& ctx, ActCall& c, const Args&) -> Status {
          auto domains = ORVO_TRY(ms::GetLocalDomains(ctx));
          for (size_t i = 0; i < c.res.reject.size(); ++i) {
            // The index is valid for both lists because reject was built from these recipients,
            // which stay unchanged while the rules run. Domains must match exactly, so an address
            // in sub.d.org is external when only d.org is local.
            std::string d = DomainOf(c.info.Recipients[i]);
            if (std::find(domains.begin(), domains.end(), d) == domains.end())
              SetReason(c.res, i, "external", true, c.rule);
          }
          return Ok();
        }}},
      {"reject_groups",
       {ArgKind::Text, [](const Context&, ActCall& c, const Args& a) -> Status {
          // Compares the recipient with the address of the group itself; membership is the matter
          // of reject_in_group.
          for (size_t i = 0; i < c.res.reject.size(); ++i)
            if (c.info.Recipients[i] == a.at(0)) SetReason(c.res, i, "groups", true, c.rule);
          return Ok();
        }}},
      {"reject_in_group",
       {ArgKind::Text, [](const Context& ctx, ActCall& c, const Args& a) -> Status {
          for (size_t i = 0; i < c.res.reject.size(); ++i)
            if (InGroup(ctx, c.info.Recipients[i], a.at(0))) SetReason(c.res, i, "in_groups", true, c.rule);
          return Ok();
        }}},
      {"reject_external_count", {ArgKind::Count, RejectByCount("external_count")}},
      {"reject_internal_count", {ArgKind::Count, RejectByCount("internal_count")}},
      {"allow_any", {ArgKind::None, SetAll("any", false)}},
      {"allow_external", {ArgKind::None, SetAll("external", false)}},
      // With a group the two lift only the blocks of that group: the
      // recipient that is the group's address, the recipients in the group.
      // Without one (or with an empty one) they lift every such block.
      {"allow_groups",
       {ArgKind::None, [](const Context&, ActCall& c, const Args& a) -> Status {
          // ArgKind::None lets a row without a value through validation, so the list may be empty
          // here and must be tested before a[0] is read.
          const bool every = a.empty() || a[0].empty();
          for (size_t i = 0; i < c.res.reject.size(); ++i)
            if (every || c.info.Recipients[i] == a[0]) SetReason(c.res, i, "groups", false, c.rule);
          return Ok();
        }}},
      {"allow_in_group",
       {ArgKind::None, [](const Context& ctx, ActCall& c, const Args& a) -> Status {
          const bool every = a.empty() || a[0].empty();
          for (size_t i = 0; i < c.res.reject.size(); ++i)
            if (every || InGroup(ctx, c.info.Recipients[i], a[0])) SetReason(c.res, i, "in_groups", false, c.rule);
          return Ok();
        }}},
  };
  return defs;
}

const ActTable<ActCall&>& ActTableOut() {
  static const ActTable<ActCall&> table = [] {
    ActTable<ActCall&> t;
    for (const auto& [word, def] : ActionDefs()) t[word] = def.fn;
    return t;
  }();
  return table;
}

// Expects a row with at least the action word; ValidateRule drops empty rows first. Actions of
// kind None pass whatever else the row holds.
Status ValidateAction(const std::vector<std::string>& row) {
  auto it = ActionDefs().find(LowerWord(row[0]));
  if (it == ActionDefs().end()) return commerr::Fail("unknown action: " + row[0]);
  ArgKind kind = it->second.arg;
  if (kind == ArgKind::None) return Ok();
  // The console writes a value-taking action with its value; an empty value
  // is as good as none.
  if (row.size() < 2 || row[1].empty()) return commerr::Fail(errRulesNoArgs());
  const std::string& a = row[1];
  switch (kind) {
    case ArgKind::Count:
      // Only the error matters here; the action parses the number again when it runs.
      ORVO_TRY(ParseInt(a));
      break;
    case ArgKind::Transform:
      ORVO_TRY(address_rules::CheckTransformArg(a));
      break;
    case ArgKind::Relay:
      // A line break would end the header line early and turn the rest of the value into further
      // header text.
      if (!helpers::HeaderValueSafe(a)) return commerr::Fail("smart host value with a line break or NUL");
      break;
    case ArgKind::Address: {
      if (!helpers::HeaderValueSafe(a))
        return commerr::Fail(commerr::Wrap(errRulesInvalidEmail(), "invalid email: line break or NUL"));
      auto p = a.find('@');
      if (p == std::string::npos || a.find_first_not_of(" \t", p + 1) == std::string::npos)
        return commerr::Fail(commerr::Wrap(errRulesInvalidEmail(), "invalid email: " + a));
      break;
    }
    // Text needs no more than the non-empty value checked above.
    default:
      break;
  }
  return Ok();
}

// ---- the notice ----

Result<std::shared_ptr<QueueMessage>> createResponse(const Context& ctx, const std::string& domain,
                                                     const QueueMessage& info, const ImapPtr& imapMsg,
                                                     const std::string& text) {
  // Stays empty when there is no message or no header; the notice is still built.
  std::string subject;
  if (imapMsg)
    if (auto h = imapMsg->GetHeader()) {
      subject = h->Get("Subject");
      if (subject.empty()) subject = h->Get("subject");
    }
  std::string rcpts;
  for (size_t i = 0; i < info.Recipients.size(); ++i) rcpts += (i ? ", " : "") + info.Recipients[i];
  std::string body = fmt::format("{}\n\nID письма: {}\nТема: {}\nОтправитель: {}\nПолучатель: {}\n", text, info.ID,
                                 subject, info.SenderEmail, rcpts);
  // The recipient list may be empty, and indexing it then would be undefined.
  std::string msg = helpers::NewSimpleMessage(info.SenderEmail, info.Recipients.empty() ? "" : info.Recipients[0],
                                              text, body, std::chrono::system_clock::now());

  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Queue) return commerr::Fail("no queue store in the run");
  auto rw = ORVO_TRY(cv->Queue->GetTempReaderWriter(ctx));
  // From here on the temporary buffer has no other owner, so every failure has to leave through
  // this helper or the buffer would be left behind.
  auto drop = [&](Error e) -> Result<std::shared_ptr<QueueMessage>> {
    (void)rw->Destroy();
    return commerr::Fail(std::move(e));
  };
  // The text is written and synced before a queue message is made from the buffer.
  if (auto w = rw->Write(msg); !w) return drop(w.error());
  if (auto s = rw->Sync(); !s) return drop(s.error());
  auto helo = ctx_funcs::GetCtxParams(ctx)->Srv->ServerName->Get(ctx);
  if (!helo) return drop(helo.error());
  helpers::StringSet to;
  // The notice goes back to the sender of the message, from the delivery-daemon address of the
  // domain.
  to.Add(info.SenderEmail);
  auto m = util::NewQueueMessage(ctx, rw, "127.0.0.1", *helo, "delivery-daemon@" + domain, false, to, {});
  if (!m) return drop(m.error());
  return *m;
}

}  // namespace

// Compiles the conditions only for their errors and discards the result. Both callers in this file
// compile again to get the predicate they run.
Status ValidateRule(const Context& ctx, const orvotypes::RuleStruct& rule) {
  ORVO_TRY(CompileConditions(ctx, rule.Condition.get(), CondTableOut()));
  if (!rule.Action) return commerr::Fail("rule has no action record");
  for (const auto& row : rule.Action->Actions)
    if (!row.empty()) ORVO_TRY(ValidateAction(row));
  return Ok();
}

// Answers whether the rules would block this pair, without touching a message or writing to the
// session log. The result is empty when nothing blocks, otherwise the rule name with the reason,
// such as "Partners (external)". Header and body conditions are run with a null message.
Result<std::string> BlockingRule(const Context& ctx, const std::string& mailDomain, const std::string& sender,
                                 const std::string& recipient) {
  QueueMessage info;
  info.SenderEmail = Lower(sender);
  info.Recipients = {Lower(recipient)};
  auto rules = ORVO_TRY(ms::GetParsedOutgoingGlobalRules(ctx, mailDomain));
  // The same bound as in GlobalRulesProcess, so both judge by the same rules; the returned text is
  // not needed here.
  BoundList(rules);
  ActionResult res;
  // Actions index the reject list by recipient, so the single recipient needs its entry before any
  // rule runs.
  res.reject.push_back(RejectData{info.Recipients[0], {}});
  res.modifiedSender = info.SenderEmail;
  res.modifiedRecepients = info.Recipients;
  for (const auto& rule : rules) {
    if (rule.Disabled || !ValidateRule(ctx, rule)) continue;
    OPred pred = ORVO_TRY(CompileConditions(ctx, rule.Condition.get(), CondTableOut()));
    if (!ORVO_TRY(pred(ctx, info, nullptr))) continue;
    ActCall call{rule.Name, info, res};
    ORVO_TRY(RunActions<ActCall&>(ctx, rule.Action.get(), ActTableOut(), call));
  }
  const auto& rd = res.reject[0].reject;
  auto why = std::find_if(rd.begin(), rd.end(), [](const auto& kv) { return kv.second.Reject; });
  if (why == rd.end()) return std::string();
  return fmt::format("{} ({})", why->second.RuleName, why->first);
}

// info is both input and output. On a normal return it holds the rewritten sender and the
// remaining recipients, under moderation the moderator is its only recipient, and on a discard its
// recipients are left as they were. An error while loading, testing or acting ends the whole run,
// whereas an invalid rule is merely skipped.
Result<ProcessResult> GlobalRulesProcess(const Context& ctx, const std::string& sid, const std::string& mailDomain,
                                         QueueMessage& info, const ImapPtr& imapMsg,
                                         const std::string& moderatedMsgSender) {
  // Done before anything else so that conditions, counters and the notice see the original sender
  // of an approved copy.
  if (!moderatedMsgSender.empty()) info.SenderEmail = moderatedMsgSender;
  auto rules = ORVO_TRY(ms::GetParsedOutgoingGlobalRules(ctx, mailDomain));
  if (std::string cut = BoundList(rules); !cut.empty()) logutils::SMTPSessionWarn(sid, cut);

  ActionResult res;
  // One entry per recipient, in the same order, before any action can append copies.
  for (const auto& r : info.Recipients) res.reject.push_back(RejectData{r, {}});
  res.modifiedSender = info.SenderEmail;
  res.modifiedRecepients = info.Recipients;
  res.moderatedMsgSender = moderatedMsgSender;

  // The header and body conditions of all the rules read one prepared copy
  // of the message's fields and text.
  const Context rctx =
      imapMsg ? WithHeaderText(WithBodyText(ctx, imapMsg.get(), std::make_shared<BodyText>([&ctx, &imapMsg] {
                                 // Captured by reference, which holds because both parameters
                                 // outlive rctx.
                                 return orvofuncs::MsgDecodedTextParts(ctx, imapMsg);
                               })),
                               imapMsg)
              : ctx;
  for (const auto& rule : rules) {
    if (rule.Disabled) continue;
    // One malformed rule is logged and passed over, so it cannot stop the mail of the whole domain
    // or the rules after it.
    if (auto v = ValidateRule(ctx, rule); !v) {
      logutils::SMTPSessionWarn(
          sid, fmt::format("Rule \"{}\" skipped: {}", rule.Name, commerr::UnTrace(v.error()).Text()));
      continue;
    }
    OPred pred = ORVO_TRY(CompileConditions(ctx, rule.Condition.get(), CondTableOut()));
    // Conditions get rctx with the prepared text, while the actions below need only the plain
    // context.
    if (!ORVO_TRY(pred(rctx, info, imapMsg))) continue;
    ActCall call{rule.Name, info, res};
    ORVO_TRY(RunActions<ActCall&>(ctx, rule.Action.get(), ActTableOut(), call));
    // Logged for each matching rule, even when its actions changed nothing.
    logutils::SMTPSessionInfo(sid, fmt::format("Applied outgoing rule: {}. Message ID: {}", rule.Name, info.ID));
  }

  // The decision, per recipient as received.
  std::vector<bool> blocked(res.reject.size(), false);
  size_t nBlocked = 0;
  std::string firstReason;
  for (size_t i = 0; i < res.reject.size(); ++i) {
    auto& rd = res.reject[i];
    auto why = std::find_if(rd.reject.begin(), rd.reject.end(), [](const auto& kv) { return kv.second.Reject; });
    if (why == rd.reject.end()) continue;
    logutils::SMTPSessionInfo(
        sid, fmt::format("Recipient blocked by outgoing rules. Recipient: {}, Rule: {}, Reason: {}, Message ID: {}",
                         rd.rcpt, why->second.RuleName, why->first, info.ID));
    // Only the first blocked recipient supplies the reason given for a discarded message.
    if (firstReason.empty()) firstReason = fmt::format("{} ({})", why->second.RuleName, why->first);
    rd.rcpt.clear();
    blocked[i] = true;
    ++nBlocked;
    // A block counts as an action, so a rule that rejects and also sends a response gets its
    // notice.
    res.anyActionProcessed = true;
  }

  ProcessResult out;
  // Built before the discard below, so the sender hears of a fully blocked message too, and before
  // info is rewritten, so the notice lists the original recipients. An approved copy gets no
  // notice.
  if (res.anyActionProcessed && !res.response.empty() && moderatedMsgSender.empty()) {
    out.response = ORVO_TRY(createResponse(ctx, mailDomain, info, imapMsg, res.response));
    logutils::SMTPSessionInfo(sid, fmt::format("Created response by outgoing rules. Response ID: {}, Message ID: {}",
                                               out.response->ID, info.ID));
  }

  // Copies do not save a message whose original recipients are all blocked, and moderation is not
  // reached either. With no recipients at all, 0 equals 0 and the message is discarded with an
  // empty reason.
  if (nBlocked == blocked.size()) {
    out.discard = true;
    out.reason = std::move(firstReason);
    return out;
  }

  std::vector<std::string> final;
  // For recipients a and b with a copy to c, a block on b leaves a and c. The index test keeps the
  // copies, which lie past the end of blocked.
  for (size_t i = 0; i < res.modifiedRecepients.size(); ++i)
    if (i >= blocked.size() || !blocked[i]) final.push_back(res.modifiedRecepients[i]);

  // Moderation overrides the rest: the rewritten sender, the filtered recipients and the relay are
  // not applied in this pass.
  if (!res.premoderation.empty()) {
    auto id = AddModeratedMsgSender(ctx, info.SenderEmail, res.premoderation);
    if (!id) {
      // The notice was not handed out: release its buffer.
      if (out.response && out.response->ReaderWriter) (void)out.response->ReaderWriter->Destroy();
      return commerr::Fail(id.error());
    }
    info.Recipients = {res.premoderation};
    // The stored record's id travels with the message in place of the sender's address.
    out.moderatedMsgSenderHeaderValue = std::to_string(*id);
    return out;
  }

  info.Recipients = std::move(final);
  info.SenderEmail = res.modifiedSender;
  if (!res.smartHost.empty()) {
    auto at = res.smartHost.rfind('@');
    std::string shown = at == std::string::npos ? res.smartHost : res.smartHost.substr(at + 1);
    logutils::SMTPSessionInfo(
        sid, fmt::format("Added smarthost from outgoing rules. Smarthost: {}, Message ID: {}", shown, info.ID));
  }
  // The full value is handed on, since the relay needs the login that the log leaves out.
  out.smarthost = res.smartHost;
  out.moderatedMsgSenderHeaderValue = moderatedMsgSender;
  return out;
}

}  // namespace orvo::mailengine::rules::outgoing_rules
