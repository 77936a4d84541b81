// The SMTP command matcher: a command line to its command word and the
// parameter text after the command's keywords.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::mailengine::parsers {

struct SmtpCmd {
  std::string Cmd;
  std::vector<std::string> Tokens;  // keyword tokens, lower case
};

struct SmtpCmdParams {
  std::string Cmd;
  std::string Params;
};

// The command table in matching order.
const std::vector<SmtpCmd>& smtpCmds();

// The first command whose keyword tokens begin the line (letter case
// ignored), with the rest of the line, white-space runs collapsed to single
// blanks, as its parameters; nothing when no command matches.
std::optional<SmtpCmdParams> SmtpInput(std::string_view line);

}  // namespace orvo::mailengine::parsers
