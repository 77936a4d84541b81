/*
 * Compiles mail rules into predicates, runs them on a message under delivery and edits the stored
 * rule lists. GlobalRulesProcess and Process each load a list and hand it to ParseAndRun, which
 * parses the item's body and lets RunRules take the rules in list order. A condition constructor
 * checks its arguments at compile time and returns a lambda that tests the message later. When the
 * test holds, the rule's actions change one DeliveryState, so later rules see what earlier ones
 * decided. Adding or updating a rule goes through the same CompileRule step as delivery does.
 */
#include "mailengine/rules/incoming.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/rules/incoming_actions.h"
#include "mailengine/rules/text_search/text_search.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/resources.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/util.h"

namespace orvo::mailengine::rules {

namespace ms = plugins::actions::mailstorage;
using orvotypes::DeliveryItem;
using orvotypes::DeliveryState;
using orvotypes::RuleStruct;

const Error& errRulesTooManyRules() {
  static const Error e = commerr::New("too many rules");
  return e;
}

// SpamScore wraps this error, and RunRules looks for it with commerr::Is to skip a single rule
// instead of ending the whole run.
const Error& errRulesBadSpamScore() {
  static const Error e = commerr::New("invalid spam score");
  return e;
}

namespace {

// Null means the system clock. The pointer is atomic so that SetNowFunc can swap it while other
// threads are testing date conditions.
std::atomic<NowFunc> nowFunc{nullptr};

// The pointer is loaded once into f, so the null test and the call see the same value even if
// SetNowFunc runs in between.
int64_t Now() {
  if (NowFunc f = nowFunc.load()) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2024-03-05", "2024-03-5" or "2024-03- 5": the first second of that UTC day.
Result<int64_t> ParseDay(const std::string& s) {
  // Indexes s without a bounds check, so the length must be tested before it is called.
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; i++)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  auto bad = [&] { return commerr::Fail(commerr::Errorf("invalid date: \"{}\"", s)); };
  // The length test has to stay first: the || chain stops there for short input, before s[4], s[7]
  // and the digit checks read past the end.
  if (s.size() < 9 || s.size() > 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4) || !digits(5, 2)) return bad();
  // What follows the second dash, one or two characters long. A leading space is dropped only when
  // a second character follows, so "2024-03- 5" gives "5" while a lone space fails the digit test
  // below.
  std::string day = s.substr(8);
  if (day.size() == 2 && day[0] == ' ') day = day.substr(1);
  if (day.empty() || !std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
  // std::stoi cannot throw here, because all three pieces are known to be short runs of digits.
  // Values that are digits but no real date, such as month 13 or 2023-02-29, are caught by ok()
  // below.
  std::chrono::year_month_day ymd{std::chrono::year(std::stoi(s.substr(0, 4))),
                                  std::chrono::month(unsigned(std::stoi(s.substr(5, 2)))),
                                  std::chrono::day(unsigned(std::stoi(day)))};
  if (!ymd.ok()) return bad();
  // Midnight UTC as epoch seconds: "2024-03-05" gives 1709596800.
  return int64_t(std::chrono::sys_seconds(std::chrono::sys_days(ymd)).time_since_epoch().count());
}

// A byte count: a decimal integer, optionally followed by k/K (x1024) or m/M (x1048576).
Result<int64_t> ParseSize(const std::string& s) {
  int64_t mult = 1;
  std::string num = s;
  if (!s.empty()) {
    char last = s.back();
    if (last == 'k' || last == 'K') mult = 1024;
    if (last == 'm' || last == 'M') mult = 1048576;
    // The suffix must go before ParseInt sees the text: "10k" becomes "10" with mult 1024, which
    // gives 10240.
    if (mult != 1) num.pop_back();
  }
  auto n = ParseInt(num);
  if (!n) return commerr::Fail(commerr::Errorf("invalid size: \"{}\"", s));
  int64_t out = 0;
  // A number that fits by itself can overflow once scaled: 9007199254740992k is 2^53 times 2^10,
  // one more than int64_t can hold, and is refused instead of wrapping.
  if (__builtin_mul_overflow(*n, mult, &out)) return commerr::Fail(commerr::Errorf("invalid size: \"{}\"", s));
  return out;
}

// The score of the message: the last field of the configured header, its
// digits, points and minus signs read as a number and cut toward zero.
Result<int64_t> SpamScore(const Context& ctx, const MsgPtr& msg) {
  std::string name = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->SpamAV->SpamScoreMimeHeader->Get(ctx));
  // With no header name configured, no message or no such field, the score is 0, so a condition
  // like "<= 0" or "= 0" matches a message that was never scored.
  if (name.empty() || !msg) return int64_t(0);
  auto h = msg->GetHeader();
  if (!h) return int64_t(0);
  auto fields = h->FieldsByKey(name);
  double score = 0;
  // Each field overwrites score, so the last one wins, but every field must be readable: a bad
  // earlier field fails the test even when the last one is good.
  while (fields && fields->Next()) {
    std::string kept;
    for (char c : fields->Value())
      if ((c >= '0' && c <= '9') || c == '.' || c == '-') kept += c;
    double v = 0;
    // The number has to use up all the kept characters. "score=7.9" keeps "7.9" and reads well;
    // "5-3" stops at the minus sign and is an error, as is a field with no digits at all.
    auto [p, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), v);
    if (kept.empty() || ec != std::errc() || p != kept.data() + kept.size())
      return commerr::Fail(commerr::Wrap(errRulesBadSpamScore(), fmt::format("invalid spam score: \"{}\"", kept)));
    score = v;
  }
  // Cutting toward zero means 7.9 counts as 7 and satisfies both "= 7" and "<= 7", while -0.5
  // counts as 0.
  score = std::trunc(score);
  // Converting a double outside the int64_t range is undefined behaviour, so values close to the
  // limits are clamped before the cast.
  if (score >= 9.2e18) return INT64_MAX;
  if (score <= -9.2e18) return INT64_MIN;
  return int64_t(score);
}

}  // namespace

void SetNowFunc(NowFunc f) { nowFunc.store(f); }

// ---- conditions

Result<InPred> allMessages(const Context&, const std::vector<std::string>&) {
  return InPred([](const Context&, const DeliveryItem&, const MsgPtr&) -> Result<bool> { return true; });
}

// Expects an operator and a date. The date is parsed first, so when both are wrong the error is
// about the date.
Result<InPred> rulesCondDateProcess(const Context&, const std::vector<std::string>& args) {
  if (args.size() != 2) return commerr::Fail(errRulesNoArgs());
  int64_t day = ORVO_TRY(ParseDay(args[1]));
  const std::string& op = args[0];
  if (op != "=" && op != ">=" && op != "<=") return commerr::Fail(errRulesUnknownOp());
  // "=" sets both flags and so asks for a window of one day; "<=" and ">=" each drop one side of
  // it.
  bool after = op != "<=", before = op != ">=";
  return InPred([day, after, before](const Context&, const DeliveryItem&, const MsgPtr&) -> Result<bool> {
    // The clock is read when the message is tested, not when the rule is compiled.
    int64_t now = Now();
    // 86399 reaches the last second of the day. For "= 2024-03-05" the match runs from 1709596800
    // to 1709683199, both included; "<=" also takes in the whole named day.
    return (!after || now >= day) && (!before || now <= day + 86399);
  });
}

namespace {

// Shared by "from" and "to", which test the addresses of the delivery item and not the message's
// header fields. Arguments after the second are ignored, and the wanted text is lower-cased once
// here instead of at each test.
Result<InPred> envelopeCond(const std::vector<std::string>& args, bool sender) {
  if (args.size() < 2) return commerr::Fail(errRulesNoArgs());
  TextOp op = ORVO_TRY(ParseTextOp(args[0]));
  std::string value = text_search::LowerText(args[1]);
  return InPred([op, value, sender](const Context&, const DeliveryItem& item, const MsgPtr&) -> Result<bool> {
    return TestText(op, sender ? item.Sender : item.Rcpt, value);
  });
}

}  // namespace

Result<InPred> rulesCondFromSmtpProcess(const Context&, const std::vector<std::string>& args) {
  return envelopeCond(args, true);
}

Result<InPred> rulesCondToSmtpProcess(const Context&, const std::vector<std::string>& args) {
  return envelopeCond(args, false);
}

// The arguments are compiled once and the result is copied into the lambda, so the predicate does
// not depend on args staying alive. The ctx used is the one given at test time, to which
// ParseAndRun has added the header text.
Result<InPred> rulesCondHeaderProcess(const Context&, const std::vector<std::string>& args) {
  HeaderTest test = ORVO_TRY(CompileHeaderCond(args));
  return InPred([test](const Context& ctx, const DeliveryItem&, const MsgPtr& msg) -> Result<bool> {
    return TestHeader(ctx, test, msg);
  });
}

Result<InPred> rulesCondSizeProcess(const Context&, const std::vector<std::string>& args) {
  if (args.size() != 2) return commerr::Fail(errRulesNoArgs());
  int64_t n = ORVO_TRY(ParseSize(args[1]));
  const std::string& op = args[0];
  if (op != "<" && op != ">" && op != "=") return commerr::Fail(errRulesUnknownOp());
  // One character is enough to tell the three operators apart, and it spares the lambda a string.
  char c = op[0];
  return InPred([n, c](const Context&, const DeliveryItem& item, const MsgPtr&) -> Result<bool> {
    // The size is that of the raw body in bytes, and "<" and ">" are strict: "> 10k" first matches
    // at 10241 bytes.
    int64_t size = int64_t(item.Body.size());
    return c == '<' ? size < n : c == '>' ? size > n : size == n;
  });
}

namespace {

// The text parts of the item's message, parsed anew; a message that does not
// parse has no text.
std::vector<std::string> ItemTextParts(const Context& ctx, const DeliveryItem& item) {
  std::vector<std::string> parts;
  auto m = plugins::actions::smtpqueue::GetAsImapMessage(ctx, item.Body);
  if (!m) {
    journal::Debug(ctx, fmt::format("rules: body condition: message parse failed: {}", m.error().Text()));
  } else if (*m) {
    parts = orvofuncs::MsgDecodedTextParts(ctx, *m);
    // The message was opened here, so it is closed here. The parts are already collected as
    // strings, so a failed close is only logged.
    if (auto s = (*m)->Close(); !s) journal::Debug(ctx, s.error());
  }
  return parts;
}

// WithDelivery stores the count under this key and QueuedRcpts reads it back, so both must use the
// same one.
constexpr const char* kQueuedKey = "rules_queued_rcpts";

}  // namespace

Context WithDelivery(const Context& ctx, const DeliveryItem& item) {
  // The body text and the recipient count are put into the context together, so finding the first
  // is taken to mean both are there. Returning ctx unchanged keeps a count already begun; a fresh
  // one would let a delivery start again from zero.
  if (BodyTextOf(ctx, &item)) return ctx;
  Context c =
      WithBodyText(ctx, &item, std::make_shared<BodyText>([ctx, &item] { return ItemTextParts(ctx, item); }));
  // The count sits behind a shared pointer, so an action holding only a const context can raise it
  // and later rules see the new value.
  return WithKeyed(c, kQueuedKey, &item, std::make_shared<size_t>(0));
}

// The lookup goes by the item's address, so pass the same object that was given to WithDelivery,
// not a copy.
size_t* incoming::QueuedRcpts(const Context& ctx, const DeliveryItem& item) {
  return KeyedOf<size_t>(ctx, kQueuedKey, &item);
}

Result<InPred> rulesCondBodyProcess(const Context&, const std::vector<std::string>& args) {
  BodyTest test = ORVO_TRY(CompileBodyCond(args));
  return InPred([test](const Context& ctx, const DeliveryItem& item, const MsgPtr&) -> Result<bool> {
    // Rules run through ParseAndRun share one prepared text. A predicate called with a plain
    // context still works, but then parses the body for this test alone.
    if (BodyText* shared = BodyTextOf(ctx, &item)) return test(*shared);
    BodyText own([&] { return ItemTextParts(ctx, item); });
    return test(own);
  });
}

Result<InPred> rulesSpamScoreProcess(const Context&, const std::vector<std::string>& args) {
  if (args.size() != 2) return commerr::Fail(errRulesNoArgs());
  int64_t n = ORVO_TRY(ParseInt(args[1]));
  const std::string& op = args[0];
  if (op != "=" && op != "<=" && op != ">=") return commerr::Fail(errRulesUnknownOp());
  // The first character tells "=", "<=" and ">=" apart, since the operator has been checked above.
  char c = op[0];
  return InPred([n, c](const Context& ctx, const DeliveryItem&, const MsgPtr& msg) -> Result<bool> {
    // An unreadable score leaves the predicate as an error, not as false, which lets RunRules warn
    // about the rule.
    int64_t score = ORVO_TRY(SpamScore(ctx, msg));
    return c == '=' ? score == n : c == '<' ? score <= n : score >= n;
  });
}

// Maps the condition word of a stored rule to the constructor that checks its arguments. Changing
// a word here makes stored rules that use it fail to compile, and they are then skipped.
const InCondTable& condProc() {
  static const InCondTable t = {
      {"all", allMessages},
      {"date", rulesCondDateProcess},
      {"from", rulesCondFromSmtpProcess},
      {"to", rulesCondToSmtpProcess},
      {"header", rulesCondHeaderProcess},
      {"size", rulesCondSizeProcess},
      {"body", rulesCondBodyProcess},
      {"spam_score", rulesSpamScoreProcess},
  };
  return t;
}

Result<InPred> rulesProcessConditions(const Context& ctx, const orvotypes::RuleConditionStruct* cond) {
  return CompileConditions<const DeliveryItem&, const MsgPtr&>(ctx, cond, condProc());
}

// ---- journal lines

namespace incoming {

// Global rules run without a mailbox, so their lines name the item's recipient instead.
void Info(mbox::MBox* mb, const DeliveryItem& item, std::string_view text) {
  if (mb)
    logutils::RulesProcessInfo(item.MID, mb->Lp, mb->Dom, text);
  else
    logutils::GlobalRulesProcessInfo(item.MID, item.Rcpt, text);
}

void Warn(mbox::MBox* mb, const DeliveryItem& item, std::string_view text) {
  if (mb)
    logutils::RulesProcessWarn(item.MID, mb->Lp, mb->Dom, text);
  else
    logutils::GlobalRulesProcessWarn(item.MID, item.Rcpt, text);
}

}  // namespace incoming

// ---- folder and flag actions

namespace {

using incoming::Info;

// The folder's name as the console shows it.
Result<std::string> DisplayName(const Context& ctx, const std::string& name) {
  // INBOX has a configurable display name; other names are decoded from the modified UTF-7 that
  // IMAP uses for folders.
  if (name == "INBOX") return ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->Web->InboxCn->Get(ctx));
  return helpers::FromImap4Utf7(name);
}

// The normalised folder name when the action may use it; empty when the
// action must do nothing (the shared-folder root, a folder not allowed).
// display receives the name for the log line.
Result<std::string> AllowedFolder(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item,
                                  const std::vector<std::string>& args, std::string& display) {
  if (args.empty()) return commerr::Fail(errRulesNoArgs());
  std::string name;
  std::vector<std::string> allowed;
  std::string domain;
  if (mb) {
    name = mb->NormalizeFolderName(args[0]);
    if (!mb->Inbox) return commerr::Fail("inbox is nil");
    // Added by hand, so INBOX is accepted whether or not ListFolders reports it.
    allowed.push_back("INBOX");
    auto listed = ORVO_TRY(mb->Inbox->ListFolders(ctx));
    allowed.insert(allowed.end(), listed.begin(), listed.end());
    domain = mb->Dom;
  } else {
    // Without a mailbox the choice is limited to the system folders of the recipient's domain, so
    // a global rule cannot name a user's own folder unless it is one of these too.
    name = ms::NormalizeSystemFolderName(ctx, args[0]);
    domain = util::SplitEmail(item.Rcpt).Domain;
    allowed = ORVO_TRY(ms::GetSystemFolders(ctx, domain));
  }
  // The root is encoded like name so that the two can be compared. An empty root switches this
  // check off.
  std::string root = helpers::ToImap4Utf7(ms::GetSharedFolderRoot(ctx, domain));
  if (!root.empty() && root == name) return std::string();
  display = ORVO_TRY(DisplayName(ctx, name));
  // The comparison is exact and is made on the normalised name, not on the text the rule holds.
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return std::string();
  return name;
}

// Each match overwrites DestDir, so the last "to_folder" to run wins. A folder that may not be
// used is no error: the message stays where it was headed and the next action goes on.
Status rulesActProcessToFolder(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                               DeliveryState& st, const std::vector<std::string>& args) {
  std::string display;
  std::string name = ORVO_TRY(AllowedFolder(ctx, mb, item, args, display));
  if (name.empty() || st.DestDir == name) return Ok();
  st.DestDir = name;
  Info(mb, item, fmt::format("Destination folder changed to \"{}\".", display));
  return Ok();
}

Status rulesActProcessCopyToFolder(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                                   DeliveryState& st, const std::vector<std::string>& args) {
  std::string display;
  std::string name = ORVO_TRY(AllowedFolder(ctx, mb, item, args, display));
  // Avoids a second copy in the same place, judged by the state so far: "to_folder" followed by
  // "copy_to_folder" with the same folder adds nothing.
  if (name.empty() || name == st.DestDir ||
      std::find(st.CopyToDir.begin(), st.CopyToDir.end(), name) != st.CopyToDir.end())
    return Ok();
  st.CopyToDir.push_back(name);
  Info(mb, item, fmt::format("Copy message to folder \"{}\".", display));
  return Ok();
}

// Adds a flag once and logs only when it is new, so several rules marking the same message leave
// one entry and one line.
void AddFlag(mbox::MBox* mb, const DeliveryItem& item, DeliveryState& st, const std::string& flag,
             std::string_view text) {
  if (std::find(st.AddFlags.begin(), st.AddFlags.end(), flag) != st.AddFlags.end()) return;
  st.AddFlags.push_back(flag);
  Info(mb, item, text);
}

Status rulesActProcessMarkAsSeen(const Context&, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                                 DeliveryState& st, const std::vector<std::string>&) {
  AddFlag(mb, item, st, "\\Seen", "Mark message as seen.");
  return Ok();
}

Status rulesActProcessMarkAsFlagged(const Context&, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                                    DeliveryState& st, const std::vector<std::string>&) {
  AddFlag(mb, item, st, "\\Flagged", "Mark message as flagged.");
  return Ok();
}

// Both fields matter: Store keeps the message from being stored, and StopProcess keeps later rules
// from running. Process also tests StopProcess on entry, so a global rejection passed on to it
// keeps the user's rules from running.
Status rulesActProcessReject(const Context&, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                             DeliveryState& st, const std::vector<std::string>&) {
  st.Store = false;
  st.StopProcess = true;
  Info(mb, item, "Message rejected.");
  return Ok();
}

// Store, folders and flags stay as earlier actions set them; only the rules after this one are cut
// off.
Status rulesActProcessStop(const Context&, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr&,
                           DeliveryState& st, const std::vector<std::string>&) {
  st.StopProcess = true;
  Info(mb, item, "Process rules finished.");
  return Ok();
}

// What each action word needs of its arguments.
enum class ArgKind { None, Text, Address };
// Must list the same words as actProc. CheckActions looks here, so a word found only in actProc
// would make its rule be refused, and one found only here would pass the check with no function
// behind it.
const std::map<std::string, ArgKind>& actArgs() {
  static const std::map<std::string, ArgKind> m = {
      {"to_folder", ArgKind::Text},      {"copy_to_folder", ArgKind::Text}, {"mark_as_seen", ArgKind::None},
      {"mark_as_flagged", ArgKind::None}, {"reject", ArgKind::None},        {"stop", ArgKind::None},
      {"redirect_to", ArgKind::Address}, {"copy_to", ArgKind::Address},    {"reply_msg", ArgKind::Text},
  };
  return m;
}

}  // namespace

const InActTable& actProc() {
  static const InActTable t = {
      {"to_folder", rulesActProcessToFolder},
      {"copy_to_folder", rulesActProcessCopyToFolder},
      {"mark_as_seen", rulesActProcessMarkAsSeen},
      {"mark_as_flagged", rulesActProcessMarkAsFlagged},
      {"reject", rulesActProcessReject},
      {"stop", rulesActProcessStop},
      {"redirect_to", incoming::rulesActProcessRedirectTo},
      {"copy_to", incoming::rulesActProcessCopyTo},
      {"reply_msg", incoming::rulesActProcessReplyMsg},
  };
  return t;
}

// The state is changed in place, so rows that ran before a failing one have already left their
// mark on it. GlobalRulesProcess and Process return the error instead of that half-changed state.
Status rulesProcessActions(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr& msg,
                           DeliveryState& state, const orvotypes::RuleActionStruct* acts) {
  return RunActions<mbox::MBox*, const DeliveryItem&, const MsgPtr&, DeliveryState&>(ctx, acts, actProc(), mb, item,
                                                                                     msg, state);
}

// ---- validation and the rule loop

namespace {

Status CheckActions(const orvotypes::RuleActionStruct* acts) {
  if (!acts) return commerr::Fail("rule has no action record");
  for (const auto& row : acts->Actions) {
    // An empty row names no action and does not make the rule invalid.
    if (row.empty()) continue;
    // The word goes through LowerWord because the keys of the table are in lower case.
    auto it = actArgs().find(LowerWord(row[0]));
    if (it == actArgs().end()) return commerr::Fail("unknown action: " + row[0]);
    if (it->second == ArgKind::None) continue;
    // Only the presence of the argument is checked: ["stop"] passes, ["to_folder"] does not.
    // Whether a named folder may be used is decided at delivery by AllowedFolder, since the list
    // of folders can change after the rule is saved.
    if (row.size() < 2) return commerr::Fail(errRulesNoArgs());
    if (it->second == ArgKind::Address) ORVO_TRY(incoming::CheckAddressArg(row[1]));
  }
  return Ok();
}

// The actions are checked before the predicate is handed out, so a rule whose third row is broken
// changes nothing, rather than applying two rows and then failing. If both halves are wrong, the
// condition's error is the one reported.
Result<InPred> CompileRule(const Context& ctx, const RuleStruct& rule) {
  InPred pred = ORVO_TRY(rulesProcessConditions(ctx, rule.Condition.get()));
  ORVO_TRY(CheckActions(rule.Action.get()));
  return pred;
}

void SkipRule(mbox::MBox* mb, const DeliveryItem& item, const std::string& name, const Error& err) {
  incoming::Warn(mb, item, fmt::format("Rule \"{}\" skipped: {}", name, commerr::UnTrace(err).Text()));
}

Status RunRules(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, const MsgPtr& msg, DeliveryState& st,
                std::vector<const RuleStruct*> rules) {
  // The list is taken by value because BoundList may shorten it; the caller's list stays whole.
  if (std::string cut = BoundList(rules); !cut.empty()) incoming::Warn(mb, item, cut);
  for (const RuleStruct* rule : rules) {
    // Disabled rules are passed over before compiling, so a broken one that is switched off causes
    // no warning. The null test covers empty entries in a user's list.
    if (!rule || rule->Disabled) continue;
    auto pred = CompileRule(ctx, *rule);
    if (!pred) {
      SkipRule(mb, item, rule->Name, pred.error());
      continue;
    }
    auto hit = (*pred)(ctx, item, msg);
    if (!hit) {
      // An unreadable spam score is the message's doing and costs only this rule. Any other
      // failure ends the run, because going on could deliver the message as if the rule had not
      // matched.
      if (!commerr::Is(hit.error(), errRulesBadSpamScore())) return commerr::Fail(hit.error());
      SkipRule(mb, item, rule->Name, hit.error());
      continue;
    }
    if (*hit) ORVO_TRY(rulesProcessActions(ctx, mb, item, msg, st, rule->Action.get()));
    // Tested after the rule's actions have run, so it ends the list and not the row that set it.
    if (st.StopProcess) break;
  }
  return Ok();
}

// Parses the item's message, runs the rules on it and closes it.
Status ParseAndRun(const Context& ctx, mbox::MBox* mb, const DeliveryItem& item, DeliveryState& st,
                   const std::vector<const RuleStruct*>& rules) {
  MsgPtr msg = ORVO_TRY(plugins::actions::smtpqueue::GetAsImapMessage(ctx, item.Body));
  if (!msg) return commerr::Fail("message is nil");
  // The status is kept instead of returned at once, so that the message is closed on the error
  // path too.
  Status s = RunRules(WithHeaderText(WithDelivery(ctx, item), msg), mb, item, msg, st, rules);
  if (auto c = msg->Close(); !c) journal::Debug(ctx, c.error());
  if (!s) return commerr::Fail(s.error());
  return Ok();
}

}  // namespace

Status ValidateRule(const Context& ctx, const RuleStruct& rule) {
  // A disabled rule is never compiled; it is checked when it is enabled.
  if (rule.Disabled) return Ok();
  // The predicate is thrown away; compiling alone runs the checks, and no message is needed.
  ORVO_TRY(CompileRule(ctx, rule));
  return Ok();
}

Result<DeliveryState> GlobalRulesProcess(const Context& ctx, const std::string& mailDomain, const DeliveryItem& item) {
  auto rules = ORVO_TRY(ms::GetParsedGlobalRules(ctx, mailDomain));
  DeliveryState st;
  std::vector<const RuleStruct*> ptrs;
  // r must be a reference: the pointers lead into rules, which has to stay alive and unchanged
  // until ParseAndRun returns.
  for (const auto& r : rules) ptrs.push_back(&r);
  ORVO_TRY(ParseAndRun(ctx, nullptr, item, st, ptrs));
  return st;
}

Result<DeliveryState> Process(const Context& ctx, const MBoxPtr& mb, const DeliveryItem& item, DeliveryState state) {
  // Comes before the mailbox check, so a stopped state is returned as it is even when mb is null.
  if (state.StopProcess) return state;
  if (!mb) return commerr::Fail("mbox is nil");
  auto rules = ORVO_TRY(mb->GetParsedRules(ctx));
  std::vector<const RuleStruct*> ptrs;
  // These pointers do not own the rules; the local list keeps them alive during the run.
  for (const auto& r : rules) ptrs.push_back(r.get());
  ORVO_TRY(ParseAndRun(ctx, mb.get(), item, state, ptrs));
  return state;
}

// ---- stored rules

namespace {

// With three rules, 0 to 2 pass and -1 and 3 fail; with an empty list nothing does. The sign is
// tested before the cast to unsigned.
bool InList(int64_t idx, size_t n) { return idx >= 0 && uint64_t(idx) < n; }

// Takes the count before the new rule is added, so a list can reach the limit but not pass it.
// Update and remove do not ask, so a list already over the limit can still be edited.
Status RoomFor(size_t stored) {
  if (stored >= ::orvo::rules::structs::kMaxRulesPerList) return commerr::Fail(errRulesTooManyRules());
  return Ok();
}

// Checks mb for its callers, which is why they load the list before they use mb to save it.
Result<mbox::Rules> UserRules(const Context& ctx, const MBoxPtr& mb) {
  if (!mb) return commerr::Fail("mbox is nil");
  return ORVO_TRY(mb->GetParsedRules(ctx));
}

}  // namespace

Result<RuleStruct> GetRule(const Context& ctx, const MBoxPtr& mb, int64_t idx) {
  auto rules = ORVO_TRY(UserRules(ctx, mb));
  if (!InList(idx, rules.size())) return commerr::Fail(ms::kNoRuleWithIndex);
  const auto& r = rules[size_t(idx)];
  // Hands out a copy, so changing the result does not touch the stored rule. An empty entry reads
  // as a default rule.
  return r ? *r : RuleStruct{};
}

Status AddRule(const Context& ctx, const MBoxPtr& mb, const RuleStruct& rule) {
  ORVO_TRY(ValidateRule(ctx, rule));
  auto rules = ORVO_TRY(UserRules(ctx, mb));
  ORVO_TRY(RoomFor(rules.size()));
  // The new rule goes last and so runs after the existing ones. The entry holds its own copy,
  // independent of the caller's object.
  rules.push_back(std::make_shared<RuleStruct>(rule));
  ORVO_TRY(mb->SaveRules(ctx, rules));
  return Ok();
}

Status UpdateRule(const Context& ctx, const MBoxPtr& mb, const RuleStruct& rule, int64_t idx) {
  ORVO_TRY(ValidateRule(ctx, rule));
  auto rules = ORVO_TRY(UserRules(ctx, mb));
  if (!InList(idx, rules.size())) return commerr::Fail(ms::kNoRuleWithIndex);
  // The slot gets a new object instead of a change through the old pointer, so whoever still holds
  // the old rule sees it unchanged.
  rules[size_t(idx)] = std::make_shared<RuleStruct>(rule);
  ORVO_TRY(mb->SaveRules(ctx, rules));
  return Ok();
}

Status RemoveRule(const Context& ctx, const MBoxPtr& mb, int64_t idx) {
  auto rules = ORVO_TRY(UserRules(ctx, mb));
  if (!InList(idx, rules.size())) return commerr::Fail(ms::kNoRuleWithIndex);
  // Later rules move down by one: after removing index 1 from A, B, C, rule C is at 1, so indexes
  // read earlier no longer fit.
  rules.erase(rules.begin() + idx);
  ORVO_TRY(mb->SaveRules(ctx, rules));
  return Ok();
}

Result<RuleStruct> GetGlobalRule(const Context& ctx, const std::string& mailDomain, int64_t idx) {
  auto rules = ORVO_TRY(ms::GetParsedGlobalRules(ctx, mailDomain));
  if (!InList(idx, rules.size())) return commerr::Fail(ms::kNoRuleWithIndex);
  // Global lists hold the rules by value, so there is no empty entry to handle here as in GetRule.
  return rules[size_t(idx)];
}

Status AddGlobalRule(const Context& ctx, const std::string& mailDomain, const RuleStruct& rule) {
  ORVO_TRY(ValidateRule(ctx, rule));
  auto rules = ORVO_TRY(ms::GetParsedGlobalRules(ctx, mailDomain));
  // Checked before anything is changed, so a refused rule leaves the stored list as it was.
  ORVO_TRY(RoomFor(rules.size()));
  rules.push_back(rule);
  ORVO_TRY(ms::SaveGlobalRules(ctx, mailDomain, rules));
  return Ok();
}

Status UpdateGlobalRule(const Context& ctx, const std::string& mailDomain, const RuleStruct& rule, int64_t idx) {
  ORVO_TRY(ValidateRule(ctx, rule));
  auto rules = ORVO_TRY(ms::GetParsedGlobalRules(ctx, mailDomain));
  if (!InList(idx, rules.size())) return commerr::Fail(ms::kNoRuleWithIndex);
  // Replaces the rule in place, which keeps its turn in the order of running.
  rules[size_t(idx)] = rule;
  ORVO_TRY(ms::SaveGlobalRules(ctx, mailDomain, rules));
  return Ok();
}

Status RemoveGlobalRule(const Context& ctx, const std::string& mailDomain, int64_t idx) {
  auto rules = ORVO_TRY(ms::GetParsedGlobalRules(ctx, mailDomain));
  if (!InList(idx, rules.size())) return commerr::Fail(ms::kNoRuleWithIndex);
  // The remaining rules are saved without being validated, so a broken neighbour does not block a
  // removal.
  rules.erase(rules.begin() + idx);
  ORVO_TRY(ms::SaveGlobalRules(ctx, mailDomain, rules));
  return Ok();
}

}  // namespace orvo::mailengine::rules
