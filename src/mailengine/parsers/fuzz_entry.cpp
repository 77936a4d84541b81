// Fuzz targets of the protocol command parsers: the IMAP command parser fed
// line by line with its literals, and the SMTP command matcher and token tools.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailengine/parsers/imap_parser.h"
#include "mailengine/parsers/parser_tools.h"
#include "mailengine/parsers/smtp_cmd.h"

namespace {

namespace p = orvo::mailengine::parsers;

// The next line of in (without its CRLF or LF), advancing in.
std::string_view NextLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

int orvo_fuzz_imap_command(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view whole = in;
  p::CommandParser parser;
  auto step = parser.Line(NextLine(in));
  // A literal is read only as far as the input goes, as a connection would.
  while (step && step->need_literal) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(step->literal_size, in.size()));
    std::string bytes(in.substr(0, n));
    in.remove_prefix(n);
    step = parser.Literal(std::move(bytes), NextLine(in));
  }
  if (step) {
    auto cmd = parser.Finish();
    if (cmd && (cmd->Params.find("tag") == cmd->Params.end() || cmd->Cmd.empty())) std::abort();
  }
  // The size counted never exceeds what was given.
  if (parser.Size() > whole.size()) std::abort();
  std::string_view first = whole;
  const std::string_view line = NextLine(first);
  (void)p::ValidCmd(line);
  (void)p::ImapCmdInput(line);
  (void)p::isMsgSet(line);
  (void)p::UnquoteMboxName(line);
  (void)p::QuoteMboxNameIfNeeded(line);
  return 0;
}

int orvo_fuzz_smtp_command(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto cmd = p::SmtpInput(in)) {
    if (cmd->Cmd.empty() || cmd->Params.size() > in.size()) std::abort();
  }
  (void)p::ByteTokens(in);
  for (int n : {-1, 1, 3}) (void)p::ImapTokenSplitter(in, n);
  return 0;
}
