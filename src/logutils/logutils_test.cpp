/*
 * Pins the exact text and priority of journal lines, since a changed prefix would go unnoticed by
 * the compiler. A table pairs calls with the expected entry, and a loop runs each call against a
 * fresh CaptureSink and compares what arrived. A second test covers CtlLogger, whose output
 * depends on the debug flag of its context.
 */
#include "logutils/logutils.h"

#include <functional>

#include <gtest/gtest.h>

#include "qaxlibs/journal/sink.h"
#include "testing/testctx.h"

namespace orvo::logutils {
namespace {

// One row of the table: name only labels a failure, call produces the entry, and priority and line
// are what the sink must then hold. The text is compared whole, so spaces and newlines count.
struct LineCase {
  const char* name;
  std::function<void()> call;
  int priority;
  const char* line;
};

TEST(Logutils, EveryFunctionWritesItsLineAndPriority) {
  // The Milter rows capture this vector by reference, so it has to outlive the loop that runs
  // them.
  const std::vector<std::string> two{"a@x.org", "b@y.org"};
  const std::vector<LineCase> cases = {
      {"SMTPSessionInfo", [] { SMTPSessionInfo("S1", "hello 100%s"); }, 6, "[SMTP session SID=S1] hello 100%s"},
      {"SMTPSessionWarn", [] { SMTPSessionWarn("S1", "t"); }, 4, "[SMTP session SID=S1] t"},
      {"IMAPSessionInfo", [] { IMAPSessionInfo("I2", "t"); }, 6, "[IMAP session SID=I2] t"},
      {"IMAPSessionWarn", [] { IMAPSessionWarn("I2", "t"); }, 4, "[IMAP session SID=I2] t"},
      {"QueueMessageInfo", [] { QueueMessageInfo("M3", "t"); }, 6, "[SMTP queue MID=M3] t"},
      {"RulesProcessInfo", [] { RulesProcessInfo("M3", "joe", "ex.org", "t"); }, 6,
       "[Rules process MID=M3] (joe@ex.org) t"},
      {"RulesProcessWarn", [] { RulesProcessWarn("M3", "joe", "ex.org", "t"); }, 4,
       "[Rules process MID=M3] (joe@ex.org) t"},
      {"GlobalRulesProcessInfo", [] { GlobalRulesProcessInfo("M4", "r@ex.org", "t"); }, 6,
       "[Global rules process MID=M4] (r@ex.org) t"},
      {"GlobalRulesProcessWarn", [] { GlobalRulesProcessWarn("M4", "r@ex.org", "t"); }, 4,
       "[Rules process MID=M4] (r@ex.org) t"},
      {"GreylistInfo", [] { GreylistInfo("S5", "t"); }, 6, "[Greylist SID=S5] t"},
      {"WhitelistInfo", [] { WhitelistInfo("S5", "t"); }, 6, "[Whitelist SID=S5] t"},
      {"BlacklistWarn", [] { BlacklistWarn("S5", "t"); }, 4, "[Blacklist SID=S5] t"},
      {"InvalidIniSection", [] { InvalidIniSection("Log"); }, 3, "[SYSTEM] Invalid INI section (Log)"},
      {"HTTPServerError", [] { HTTPServerError("listen failed: x\n"); }, 3, "[HTTP] listen failed: x\n"},
      {"HTTPSServerError", [] { HTTPSServerError("t"); }, 3, "[HTTPS] t"},
      {"WEBInfo", [] { WEBInfo("t"); }, 6, "[WEB] t"},
      {"SystemInfo", [] { SystemInfo("Shutting down"); }, 6, "[System] Shutting down"},
      {"SystemError", [] { SystemError("t"); }, 3, "[System error] t"},
      {"ServiceWarning", [] { ServiceWarning("too many connections", "IMAP"); }, 4, "[IMAP] too many connections"},
      {"ServiceError", [] { ServiceError("accept: x", "SMTP"); }, 3, "[SMTP] accept: x"},
      {"SecurityWarn", [] { SecurityWarn("t"); }, 4, "[Security] t"},
      {"DebugLog", [] { DebugLog("t"); }, 4, "[DEBUG] t"},
      {"MilterWarn", [&] { MilterWarn("s@x.org", two, "virus"); }, 4,
       "[Milter scanner] (from: [s@x.org] to: [a@x.org, b@y.org]) virus"},
      {"MilterInfo", [&] { MilterInfo("s@x.org", two, "clean"); }, 6,
       "[Milter scanner] (from: [s@x.org] to: [a@x.org, b@y.org]) clean"},
      {"MilterInfo no recipients", [] { MilterInfo("s@x.org", {}, "t"); }, 6,
       "[Milter scanner] (from: [s@x.org] to: []) t"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so that the count of one below concerns this call alone.
    journal::CaptureSink sink;
    c.call();
    auto lines = sink.Lines();
    // An assertion that ends the test, because lines[0] below must not be read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].priority, c.priority) << c.name;
    EXPECT_EQ(lines[0].msg, c.line) << c.name;
  }
}

// Println writes one entry per argument instead of joining them, so two values must give two lines
// with debug on and none with it off.
TEST(Logutils, CtlLoggerWritesEachValueOnlyWithDebug) {
  for (bool debug : {true, false}) {
    journal::CaptureSink sink;
    auto ctx = testing::CtxWithValues(nullptr, debug);
    // A string and an integer together show that the values may differ in type within one call.
    NewCtlLogger(ctx).Println("first", 42);
    if (!debug) {
      EXPECT_TRUE(sink.Lines().empty());
      // Goes on to the next flag value, as the checks below hold only with debug on.
      continue;
    }
    auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Priority 4 is the warning level, the same one that DebugLog uses.
    EXPECT_TRUE(sink.Has(4, "[DEBUG] first"));
    EXPECT_TRUE(sink.Has(4, "[DEBUG] 42"));
  }
}

}  // namespace
}  // namespace orvo::logutils
