/*
 * Turns server events into single journal entries. Each function formats its arguments behind a
 * bracketed prefix with fmt and hands the result to journal::Write with a priority fixed in the
 * code, so the caller picks the severity by picking the function. The functions share no state and
 * need no call order. They return nothing, so a caller learns nothing here about the outcome of
 * the write.
 */
#include "logutils/logutils.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qaxlibs/journal/sink.h"

namespace orvo::logutils {

using journal::kErr;
using journal::kInfo;
using journal::kWarning;

// The caller's text is an argument and not the format string, so braces or percent signs in it
// come out unchanged: sid "S1" with text "hello 100%s" gives "[SMTP session SID=S1] hello 100%s".
void SMTPSessionInfo(std::string_view sid, std::string_view text) {
  journal::Write(kInfo, fmt::format("[SMTP session SID={}] {}", sid, text));
}
void SMTPSessionWarn(std::string_view sid, std::string_view text) {
  journal::Write(kWarning, fmt::format("[SMTP session SID={}] {}", sid, text));
}
void IMAPSessionInfo(std::string_view sid, std::string_view text) {
  journal::Write(kInfo, fmt::format("[IMAP session SID={}] {}", sid, text));
}
void IMAPSessionWarn(std::string_view sid, std::string_view text) {
  journal::Write(kWarning, fmt::format("[IMAP session SID={}] {}", sid, text));
}
void QueueMessageInfo(std::string_view mid, std::string_view text) {
  journal::Write(kInfo, fmt::format("[SMTP queue MID={}] {}", mid, text));
}
void RulesProcessInfo(std::string_view mid, std::string_view localPart, std::string_view domain,
                      std::string_view text) {
  journal::Write(kInfo, fmt::format("[Rules process MID={}] ({}@{}) {}", mid, localPart, domain, text));
}
void RulesProcessWarn(std::string_view mid, std::string_view localPart, std::string_view domain,
                      std::string_view text) {
  journal::Write(kWarning, fmt::format("[Rules process MID={}] ({}@{}) {}", mid, localPart, domain, text));
}
void GlobalRulesProcessInfo(std::string_view mid, std::string_view rcpt, std::string_view text) {
  journal::Write(kInfo, fmt::format("[Global rules process MID={}] ({}) {}", mid, rcpt, text));
}
void GlobalRulesProcessWarn(std::string_view mid, std::string_view rcpt, std::string_view text) {
  journal::Write(kWarning, fmt::format("[Rules process MID={}] ({}) {}", mid, rcpt, text));
}
void GreylistInfo(std::string_view sid, std::string_view text) {
  journal::Write(kInfo, fmt::format("[Greylist SID={}] {}", sid, text));
}
void WhitelistInfo(std::string_view sid, std::string_view text) {
  journal::Write(kInfo, fmt::format("[Whitelist SID={}] {}", sid, text));
}
void BlacklistWarn(std::string_view sid, std::string_view text) {
  journal::Write(kWarning, fmt::format("[Blacklist SID={}] {}", sid, text));
}
void InvalidIniSection(std::string_view section) {
  journal::Write(kErr, fmt::format("[SYSTEM] Invalid INI section ({})", section));
}
// The text is not trimmed, so a trailing newline from the caller stays in the entry.
void HTTPServerError(std::string_view text) { journal::Write(kErr, fmt::format("[HTTP] {}", text)); }
void HTTPSServerError(std::string_view text) { journal::Write(kErr, fmt::format("[HTTPS] {}", text)); }
void WEBInfo(std::string_view text) { journal::Write(kInfo, fmt::format("[WEB] {}", text)); }
void SystemInfo(std::string_view text) { journal::Write(kInfo, fmt::format("[System] {}", text)); }
void SystemError(std::string_view text) { journal::Write(kErr, fmt::format("[System error] {}", text)); }
// The text comes first in the arguments but second in the line: ("too many connections", "IMAP")
// gives "[IMAP] too many connections". Both are string_view, so swapped arguments still compile.
void ServiceWarning(std::string_view text, std::string_view service) {
  journal::Write(kWarning, fmt::format("[{}] {}", service, text));
}
void ServiceInfo(std::string_view text, std::string_view service) {
  journal::Write(kInfo, fmt::format("[{}] {}", service, text));
}
void ServiceError(std::string_view text, std::string_view service) {
  journal::Write(kErr, fmt::format("[{}] {}", service, text));
}
void SecurityWarn(std::string_view text) { journal::Write(kWarning, fmt::format("[Security] {}", text)); }
// Goes out at warning priority, so a reader who selects entries by priority sees these together
// with the real warnings.
void DebugLog(std::string_view text) { journal::Write(kWarning, fmt::format("[DEBUG] {}", text)); }
// The recipients are joined with ", " inside their own brackets, and an empty list leaves "to:
// []". Joining the vector relies on the fmt/ranges.h include.
void MilterWarn(std::string_view from, const std::vector<std::string>& rcpts, std::string_view text) {
  journal::Write(kWarning,
                 fmt::format("[Milter scanner] (from: [{}] to: [{}]) {}", from, fmt::join(rcpts, ", "), text));
}
void MilterInfo(std::string_view from, const std::vector<std::string>& rcpts, std::string_view text) {
  journal::Write(kInfo,
                 fmt::format("[Milter scanner] (from: [{}] to: [{}]) {}", from, fmt::join(rcpts, ", "), text));
}

}  // namespace orvo::logutils
