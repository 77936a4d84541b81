/*
 * Keeps moderation records in the run's queue store and carries a record's id through mail as a
 * bracketed Subject tag. AddModeratedMsgSender yields the id, TransformModeratedMsgHeaders writes
 * it into the moderator's copy, and TryGetModeratedMsgSender reads it back from a later message to
 * find the moderated sender. The same transform puts that sender into From when the header field
 * holds an address instead of an id. Writing, recognising and cutting the tag rely on one bracket
 * format, so they must change together. The relay parser at the end stands apart and touches no
 * store.
 */
#include "mailengine/rules/outgoing_rules/premoderation.h"

#include <any>

#include <fmt/format.h>

#include "mailengine/rules/conditions.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/rawmessage/mimemessage.h"

namespace orvo::mailengine::rules::outgoing_rules {

namespace {

Result<std::shared_ptr<orvotypes::SmtpQueuePlugin>> Queue(const Context& ctx) {
  auto cv = ctx_funcs::GetCtxValues(ctx);
  if (!cv || !cv->Queue) return commerr::Fail("no queue store in the run");
  return cv->Queue;
}

// Text with n separators gives n + 1 pieces, so even empty input yields one empty piece and
// callers may index [0] unchecked. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  out.push_back(s);
  return out;
}

// A header value as GetKeyFromHeader gives it, with its folds removed.
std::string Unfold(std::string_view v) {
  // Only the line break goes; the blank that starts the continuation stays, so "Quarterly\r\n
  // report" becomes "Quarterly report".
  std::string out;
  for (char c : v)
    if (c != '\n' && c != '\r') out += c;
  return out;
}

std::string AsciiLower(std::string_view s) { return LowerWord(s); }

// Addresses as the SMTP session lower-cases them.
std::string AddressLower(const std::string& s) { return helpers::StringSliceToLower({s})[0]; }

}  // namespace

std::string ModerationTag(int64_t id) { return fmt::format("[{}: {}]", kModerationTagWord, id); }

Result<int64_t> AddModeratedMsgSender(const Context& ctx, const std::string& sender, const std::string& moderator) {
  auto q = ORVO_TRY(Queue(ctx));
  std::any r = ORVO_TRY(
      q->Do(ctx, "add_moderated_msg", {{"sender", AddressLower(sender)}, {"moderator", AddressLower(moderator)}}));
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an integer
  // of another width ends in the error below.
  if (auto* id = std::any_cast<int64_t>(&r)) return *id;
  return commerr::Fail("add_moderated_msg: the store's answer is not a 64-bit integer");
}

int64_t ModerationTagId(const std::shared_ptr<orvotypes::ImapMessageHeader>& header) {
  if (!header) return 0;
  std::string subject = header->Get("Subject");
  if (subject.empty()) subject = header->Get("subject");
  if (subject.empty()) return 0;
  std::string lower = AsciiLower(subject);
  std::string mark = fmt::format("[{}: ", AsciiLower(kModerationTagWord));
  // The position found in the lower-cased copy also cuts the original, so lower-casing has to keep
  // byte offsets.
  auto p = lower.find(mark);
  if (p == std::string::npos) return 0;
  std::string rest = subject.substr(p + mark.size());
  if (rest.ends_with(']')) rest.pop_back();
  return ParseInt(rest).value_or(0);
}

Result<ModeratedMsg> TryGetModeratedMsgSender(const Context& ctx,
                                              const std::shared_ptr<orvotypes::ImapMessageHeader>& header,
                                              const std::string& approver) {
  const int64_t id = ModerationTagId(header);
  // Ordinary mail leaves here before the store is asked for, so it succeeds even in a run without
  // one.
  if (id == 0) return ModeratedMsg{};
  auto q = ORVO_TRY(Queue(ctx));
  auto r = q->Do(ctx, "get_moderated_msg", {{"id", id}, {"moderator", AddressLower(approver)}});
  if (!r)
    return commerr::Fail(commerr::Wrap(r.error(), fmt::format("moderated message {}: {}", id,
                                                               commerr::UnTrace(r.error()).Text())));
  if (auto* s = std::any_cast<std::string>(&*r)) return ModeratedMsg{id, *s};
  return commerr::Fail(fmt::format("get_moderated_msg {}: the store's answer is not a text", id));
}

Status DeleteModeratedMsgSender(const Context& ctx, int64_t id) {
  auto q = ORVO_TRY(Queue(ctx));
  ORVO_TRY(q->Do(ctx, "delete_moderated_msg", {{"id", id}}));
  return Ok();
}

std::string TransformModeratedMsgHeaders(std::string_view header) {
  // Read before the deletion below, which removes the field; only the first value decides what
  // happens.
  auto values = mimemessage::GetKeyFromHeader(header, kModeratedMsgSenderHeader);
  std::string h = mimemessage::DelKeyFromHeader(header, kModeratedMsgSenderHeader);
  if (values.empty() || values[0].empty()) return h;

  auto subjects = mimemessage::GetKeyFromHeader(h, "Subject");
  auto id = ParseInt(values[0]);
  if (id && *id != 0) {
    // The moderator's copy: the tag travels in the Subject, the only place
    // the approval is recognised from, so a copy without one gets it alone.
    std::string tag = ModerationTag(*id);
    if (subjects.empty()) return h.empty() ? "Subject: " + tag : mimemessage::AppendKeyToHeader(h, "Subject", tag);
    return mimemessage::ReplaceKeyInHeader(h, "Subject", 1, Unfold(subjects[0]) + " " + tag);
  }

  // An approved copy: values[0] is the moderated sender.
  if (subjects.empty() || subjects[0].empty()) return h;
  std::string subject = Unfold(subjects[0]);
  std::string tagStart = fmt::format("[{}: ", kModerationTagWord);
  // Cuts from the blank before the tag to the end of the value: "Fwd: Report [ORVO-MODERATION-ID:
  // 17] (ok)" becomes "Fwd: Report".
  if (auto p = subject.find(" " + tagStart); p != std::string::npos)
    subject.resize(p);
  else if (subject.starts_with(tagStart))  // the Subject made of the tag alone
    subject.clear();
  h = mimemessage::ReplaceKeyInHeader(h, "Subject", 1, subject);
  return mimemessage::ReplaceKeyInHeader(h, "From", 1, values[0]);
}

std::optional<orvotypes::SmartHost> TryGetSmartHost(const std::vector<std::string>& values) {
  if (values.empty() || values[0].empty()) return std::nullopt;
  auto at = Split(values[0], '@');
  std::string_view creds, host;
  if (at.size() == 2) {
    creds = at[0];
    host = at[1];
  } else {
    host = at[0];
  }
  orvotypes::SmartHost sh;
  auto hp = Split(host, ':');
  sh.Host = std::string(hp[0]);
  // A port that does not parse becomes 0, as in "relay:abc"; pieces after the second are ignored,
  // so "relay:25:x" gives 25.
  if (hp.size() >= 2) sh.Port = ParseInt(std::string(hp[1])).value_or(0);
  if (!creds.empty()) {
    auto up = Split(creds, ':');
    // Credentials count only as exactly two pieces; "user" or "u:p:q" leaves User and Pass unset
    // while the host is still used.
    if (up.size() == 2) {
      sh.User = std::string(up[0]);
      sh.Pass = std::string(up[1]);
    }
  }
  return sh;
}

}  // namespace orvo::mailengine::rules::outgoing_rules
