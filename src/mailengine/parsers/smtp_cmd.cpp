/*
 * Matches a command line against a fixed table and returns the command word with the text behind
 * its keywords. SmtpInput collapses white space first, tokenises the result and compares the
 * tokens with the table rows in order. It then cuts the keywords from the collapsed text itself,
 * so the parameters keep their spelling instead of being pieced together from tokens.
 */
#include "mailengine/parsers/smtp_cmd.h"

#include <unicode/uchar.h>

#include "mailengine/parsers/parser_tools.h"

namespace orvo::mailengine::parsers {

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Normalise(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    // Writing the blank before a word rather than after it leaves none at either end.
    if (!out.empty()) out += ' ';
    while (i < line.size() && !IsSpace(static_cast<unsigned char>(line[i]))) out += line[i++];
  }
  return out;
}

// Lower case by characters; keyword tokens are ASCII, so a token is compared
// after mapping each of its characters that the simple lower-casing maps into
// ASCII.
std::string LowerToken(std::string_view tok) {
  std::string out;
  for (std::size_t i = 0; i < tok.size();) {
    const auto b = static_cast<unsigned char>(tok[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // Multi-byte character: decode it leniently, lower-case it, re-encode.
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > tok.size()) len = 1;
    // The shift leaves the payload bits of the lead byte: for length 3 the mask is 0x0F, so E2 84
    // AA becomes 0x212A, which lower-cases to k.
    UChar32 r = len == 1 ? 0xFFFD : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(tok[i + k]) & 0x3F);
    if (auto enc = rune2bytes(u_tolower(r))) out += *enc;
    i += len;
  }
  return out;
}

}  // namespace

const std::vector<SmtpCmd>& smtpCmds() {
  static const std::vector<SmtpCmd> cmds = {
      {"quit", {"quit"}},         {"rset", {"rset"}},
      {"ehlo", {"ehlo"}},         {"helo", {"helo"}},
      {"mail", {"mail", "from", ":"}}, {"rcpt", {"rcpt", "to", ":"}},
      {"data", {"data"}},         {"noop", {"noop"}},
      {"auth", {"auth"}},         {"starttls", {"starttls"}},
  };
  return cmds;
}

std::optional<SmtpCmdParams> SmtpInput(std::string_view line) {
  const std::string norm = Normalise(line);
  const std::vector<std::string> tokens = ByteTokens(norm);
  if (tokens.empty()) return std::nullopt;
  for (const SmtpCmd& row : smtpCmds()) {
    // Keeps tokens[i] below in range: MAIL alone has one token against the three of its row.
    if (tokens.size() < row.Tokens.size()) continue;
    bool match = true;
    // Whole tokens are compared, so QUITX does not match quit.
    for (std::size_t i = 0; i < row.Tokens.size() && match; ++i) match = LowerToken(tokens[i]) == row.Tokens[i];
    if (!match) continue;
    std::string params = norm;
    auto trimBlanks = [](std::string& s) { s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' ')); };
    trimBlanks(params);
    for (const std::string& kw : row.Tokens) {
      // Blanks are trimmed after every keyword so that "mail from : x" loses its separate colon
      // too.
      params = TrimPrefixCI(params, kw);
      trimBlanks(params);
    }
    return SmtpCmdParams{row.Cmd, std::move(params)};
  }
  return std::nullopt;
}

}  // namespace orvo::mailengine::parsers
