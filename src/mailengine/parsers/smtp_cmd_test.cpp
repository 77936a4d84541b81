/*
 * Runs command lines through SmtpInput and checks whether a command is found, which one, and what
 * parameter text is left, covering letter case, uneven white space and missing keywords.
 */
#include "mailengine/parsers/smtp_cmd.h"

#include <gtest/gtest.h>

namespace orvo::mailengine::parsers {
namespace {

TEST(SmtpInput, Table) {
  struct Case {
    std::string line;
    // nullopt stands for a line that matches no command; params is then not compared.
    std::optional<std::string> cmd;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"QUIT", "quit", ""},
      {"  Quit  ", "quit", ""},
      {"quit now", "quit", "now"},
      {"QUITX", std::nullopt, ""},
      {"MAIL FROM:<a@b.c> SIZE=10  BODY=8BITMIME", "mail", "<a@b.c> SIZE=10 BODY=8BITMIME"},
      {"mail   from : <a@b.c>", "mail", "<a@b.c>"},
      {"MAIL FROM <a@b.c>", std::nullopt, ""},
      {"MAIL FROM:", "mail", ""},
      {"MAIL", std::nullopt, ""},
      {"RCPT TO:<x@y.z>", "rcpt", "<x@y.z>"},
      {"rcpt to:\t<x@y.z>   NOTIFY=NEVER", "rcpt", "<x@y.z> NOTIFY=NEVER"},
      {"EHLO  client.example   org", "ehlo", "client.example org"},
      {"helo x", "helo", "x"},
      {"DATA", "data", ""},
      {"noop", "noop", ""},
      {"RSET", "rset", ""},
      {"STARTTLS", "starttls", ""},
      {"AUTH PLAIN AGEAYg==", "auth", "PLAIN AGEAYg=="},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"VRFY x", std::nullopt, ""},
      {"<>", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = SmtpInput(c.line);
    // A mismatch here ends the test at once, since the lines below dereference both optionals and
    // rely on their agreeing.
    ASSERT_EQ(got.has_value(), c.cmd.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Cmd, *c.cmd) << c.line;
    EXPECT_EQ(got->Params, c.params) << c.line;
  }
}

}  // namespace
}  // namespace orvo::mailengine::parsers
