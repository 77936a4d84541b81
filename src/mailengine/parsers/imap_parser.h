// The IMAP command-argument parser: one tokenizer for every command (atoms,
// quoted strings, literals, parenthesised lists) and one argument processor
// per command form, turning a command into its name, UID flag and named
// parameters.
//
// A command arrives as a line, possibly ending in a literal marker "{n}", then
// n bytes and the rest of the line, and so on. CommandParser is a pull parser:
// it reports the size of every announced literal before a byte of it is read,
// so the session can refuse it (with the tag and command already known) or
// answer "+" and hand the bytes over.
//
//   CommandParser p;
//   auto step = p.Line(first_line);              // CR LF removed
//   while (step && step->need_literal) {
//     if (p.Size() + step->literal_size > limit) -> tagged NO/BAD with p.Tag()
//     send "+ ..."; read literal_size bytes; read the rest of the line;
//     step = p.Literal(std::move(bytes), rest);
//   }
//   if (!step) -> BAD with p.Tag() (untagged when it is empty)
//   A refused literal ends the command: the client sends no byte of a
//   synchronising literal before "+", so the next line is a new command.
//   auto cmd = p.Finish();                      // the parsed command or BAD
//
// Parameter values: string arguments (mailbox names, LOGIN's user and password,
// LIST's reference and pattern, CHARSET, the quota root, APPEND's date) are
// the decoded strings: quotes and escapes removed, literals as their bytes.
// Texts the storage parses (FETCH and SEARCH queries, flag lists, STATUS items,
// ID's list) are the client's text as written, with any literal in them put
// back as a quoted string. APPEND's "message" is its literal's bytes.
// Pure; no state outside one parser object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::mailengine::parsers {

// A parsed command.
struct ImapCmdParams {
  std::string Cmd;  // lower case, as in CmdCaps
  bool Uid = false;
  int ArgNum = 0;
  std::map<std::string, std::string> Params;  // always "tag"
};

// One lexical token of the arguments.
struct ImapToken {
  enum class Kind { kAtom, kString, kList };
  Kind kind = Kind::kAtom;
  bool literal = false;     // kString that came as a literal
  std::string value;        // atom text, or the decoded string (not for literals)
  int lit = -1;             // index of the literal's bytes
  size_t begin = 0, end = 0;  // span in the command's text as written
  std::vector<ImapToken> items;  // kList
};

class CommandParser;

// The arguments of one command, as the processors see them.
struct CmdArgs {
  CommandParser* parser = nullptr;
  const std::vector<ImapToken>* args = nullptr;

  // The string value of an atom or string token.
  const std::string& Value(const ImapToken& t) const;
  // The value, moved out for a literal (read it once).
  std::string Take(const ImapToken& t) const;
  // The client's text from token from to token to (inclusive), literals
  // re-quoted.
  std::string Text(size_t from, size_t to) const;
  // The text between the parentheses of a list token.
  std::string Inner(const ImapToken& t) const;
  // The text of offsets [b, e), literals at b..e re-quoted.
  std::string Span(size_t b, size_t e) const;
};

using ImapProcessor =
    std::function<std::optional<ImapCmdParams>(const CmdArgs&, ImapCmdParams)>;

// An entry of the command table.
struct ImapCmd {
  std::string Cmd;
  int ArgNum = 0;
  bool CanUID = false;
  ImapProcessor Process;
};

// The command table: 28 commands by lower-case name.
const std::map<std::string, ImapCmd>& CmdCaps();

// Bounds that keep a hostile command small.
struct ParserLimits {
  size_t max_tokens = 1000;  // atoms, strings and lists, at any depth
  size_t max_depth = 32;     // nesting of parenthesised lists
};

class CommandParser {
 public:
  struct Step {
    bool need_literal = false;
    uint64_t literal_size = 0;  // when need_literal
  };

  explicit CommandParser(ParserLimits limits = {});

  // The first line of the command, or after Literal the rest of the line.
  // Errors wrap orvoerrors::ErrImapSyntaxError; after one the parser is done.
  Result<Step> Line(std::string_view line);
  // The bytes of the announced literal and the line that follows them.
  Result<Step> Literal(std::string bytes, std::string_view rest);
  // The parsed command, once no literal is pending.
  Result<ImapCmdParams> Finish();

  // Set once the first word of the first line is a valid tag, also when the
  // command is unknown or the rest is rejected; empty otherwise.
  const std::string& Tag() const { return tag_; }
  const std::string& Cmd() const { return cmd_; }
  bool Uid() const { return uid_; }
  // Bytes of the command so far (text and literals).
  size_t Size() const { return size_; }

 private:
  friend struct CmdArgs;
  Status Scan(std::string_view line, Step& step);
  Status Head();
  Status Push(ImapToken tok);
  std::string Quoted(int lit) const;

  ParserLimits limits_;
  std::string text_;  // lines as written, literals left out
  std::vector<std::pair<size_t, int>> lit_at_;  // literal index at text offset
  std::vector<std::string> literals_;
  std::vector<ImapToken> top_;               // all top-level tokens
  std::vector<ImapToken> open_;              // lists being built
  size_t tokens_ = 0;
  size_t size_ = 0;
  bool pending_ = false;  // a literal is announced
  bool failed_ = false;
  bool sep_ok_ = true;  // a blank or "(" came before the next token
  uint64_t announced_ = 0;
  const ImapCmd* entry_ = nullptr;
  bool head_done_ = false;
  bool fetch_ = false;  // FETCH: bracket sections in atoms
  std::string tag_, cmd_;
  bool uid_ = false;
};

// The tag a line starts with: its first blank-separated word when that is
// made of tag characters (atom characters but "+"); empty otherwise.
std::string LineTag(std::string_view line);

// The command a line names (lower case), or nothing: the second word, or the
// third after UID, must be in CmdCaps and allow the prefix.
std::optional<std::string> ValidCmd(std::string_view line);

// The full parse of one line without literals; nothing on any syntax error.
std::optional<ImapCmdParams> ImapCmdInput(std::string_view line);

// Whether text is non-empty and made only of digits, ":", "," and "*".
bool isMsgSet(std::string_view text);

}  // namespace orvo::mailengine::parsers
