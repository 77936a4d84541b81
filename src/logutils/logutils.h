// The server's journal lines: one function per kind of line, each with its
// fixed prefix and priority.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::logutils {

void SMTPSessionInfo(std::string_view sid, std::string_view text);
void SMTPSessionWarn(std::string_view sid, std::string_view text);
void IMAPSessionInfo(std::string_view sid, std::string_view text);
void IMAPSessionWarn(std::string_view sid, std::string_view text);
void QueueMessageInfo(std::string_view mid, std::string_view text);
void RulesProcessInfo(std::string_view mid, std::string_view localPart, std::string_view domain,
                      std::string_view text);
void RulesProcessWarn(std::string_view mid, std::string_view localPart, std::string_view domain,
                      std::string_view text);
void GlobalRulesProcessInfo(std::string_view mid, std::string_view rcpt, std::string_view text);
// Written under the same prefix as RulesProcessWarn.
void GlobalRulesProcessWarn(std::string_view mid, std::string_view rcpt, std::string_view text);
void GreylistInfo(std::string_view sid, std::string_view text);
void WhitelistInfo(std::string_view sid, std::string_view text);
void BlacklistWarn(std::string_view sid, std::string_view text);
void InvalidIniSection(std::string_view section);
void HTTPServerError(std::string_view text);
void HTTPSServerError(std::string_view text);
void WEBInfo(std::string_view text);
void SystemInfo(std::string_view text);
void SystemError(std::string_view text);
void ServiceWarning(std::string_view text, std::string_view service);
void ServiceInfo(std::string_view text, std::string_view service);
// "[%s] %s" (service, text) at priority 3.
void ServiceError(std::string_view text, std::string_view service);
void SecurityWarn(std::string_view text);
// Always written; the caller checks the debug flag.
void DebugLog(std::string_view text);
void MilterWarn(std::string_view from, const std::vector<std::string>& rcpts, std::string_view text);
void MilterInfo(std::string_view from, const std::vector<std::string>& rcpts, std::string_view text);

// The logger the console router gives its panic-recovery handler: every value
// becomes a debug line of the router's context.
class CtlLogger {
 public:
  explicit CtlLogger(Context ctx) : ctx_(std::move(ctx)) {}
  template <typename... T>
  void Println(const T&... v) const {
    (journal::Debug(ctx_, v), ...);
  }

 private:
  Context ctx_;
};

inline CtlLogger NewCtlLogger(Context ctx) { return CtlLogger(std::move(ctx)); }

}  // namespace orvo::logutils
