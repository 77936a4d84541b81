/*
 * Checks the IMAP command parser by feeding it scripted wire text and comparing what it returns.
 * Feed plays the session's part: it passes the first line, hands over the bytes of each announced
 * literal with the line that follows, and asks for the finished command once no literal is due.
 * Two tables run through it, one of commands with their exact parameters and one of inputs that
 * must end in a syntax error. The tests after them call the parser directly where call order, byte
 * counts or refusal matter, or vary its limits, and the last ones cover the free functions and the
 * command table.
 */
#include "mailengine/parsers/imap_parser.h"

#include <gtest/gtest.h>

#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::mailengine::parsers {
namespace {

using Params = std::map<std::string, std::string>;

// The outcome of one scripted command. cmd starts as a failure, so a Fed that was never filled in
// cannot pass for a parsed command.
struct Fed {
  Result<ImapCmdParams> cmd = commerr::Fail("not run");
  std::vector<uint64_t> literal_sizes;  // what the parser asked for, in order
  std::string tag_at_literal;           // Tag() when the first literal was asked for
};

// Feeds a command as it comes over the wire ("{n}\r\n" then n bytes) the way
// the session does: a line, then for each literal its bytes and the next line.
Fed Feed(std::string_view wire, ParserLimits limits = {}) {
  Fed r;
  CommandParser p(limits);
  size_t pos = 0;
  // Returns the text up to the next CR LF and moves pos past it. Without a CR LF it returns the
  // rest and leaves pos at the end of wire, where a further call gives an empty line. That is what
  // follows a literal ending the script: after "new box" in "a1 SELECT {7}\r\nnew box" the parser
  // gets "".
  auto next_line = [&]() {
    size_t e = wire.find("\r\n", pos);
    std::string_view line = wire.substr(pos, e == std::string_view::npos ? e : e - pos);
    pos = e == std::string_view::npos ? wire.size() : e + 2;
    return line;
  };
  auto step = p.Line(next_line());
  // step is tested before it is read, because a syntax error may come from the first line or from
  // the line after any literal. Both cases leave the loop and are told apart below.
  while (step && step->need_literal) {
    // literal_sizes is still empty only at the first literal, so this check must come before the
    // push_back.
    if (r.literal_sizes.empty()) r.tag_at_literal = p.Tag();
    r.literal_sizes.push_back(step->literal_size);
    // substr would silently shorten a literal that runs past the end of wire. The check stops with
    // a text of its own, so a miscounted size in a test row shows up as a script mistake.
    if (pos + step->literal_size > wire.size()) {
      r.cmd = commerr::Fail("script ran out of literal bytes");
      return r;
    }
    std::string bytes(wire.substr(pos, step->literal_size));
    // pos must pass the literal before next_line runs in the call below, since the lambda reads
    // pos by reference. Otherwise the literal's own bytes would be taken for the rest of the
    // command line.
    pos += step->literal_size;
    step = p.Literal(std::move(bytes), next_line());
  }
  if (!step) {
    // Hands on the parser's own error, so that the tests can check its kind and text.
    r.cmd = std::unexpected(step.error());
    return r;
  }
  r.cmd = p.Finish();
  return r;
}

// One command that must parse. name becomes part of the test's name, so it has to be unique within
// the table and made of letters, digits and underscores. wire holds a CR LF after each literal
// marker but none is needed at the end of the command.
struct Good {
  const char* name;
  std::string wire;
  const char* cmd;
  bool uid;
  Params params;  // besides "tag" = a1
};

class Accepted : public ::testing::TestWithParam<Good> {};

TEST_P(Accepted, Params) {
  const Good& g = GetParam();
  Fed r = Feed(g.wire);
  // An ASSERT, because the checks below dereference the command and must not run on a failed
  // result.
  ASSERT_TRUE(r.cmd) << r.cmd.error().Text();
  EXPECT_EQ(r.cmd->Cmd, g.cmd);
  EXPECT_EQ(r.cmd->Uid, g.uid);
  // ArgNum is compared with the command table's entry, so a row need not repeat it. at() throws
  // when the row's cmd is not a name in the table.
  EXPECT_EQ(r.cmd->ArgNum, CmdCaps().at(g.cmd).ArgNum);
  // The whole map is compared, so an unexpected parameter fails the test as much as a missing one.
  // The rows can therefore tell an absent value from an empty one: APPEND without a flag list has
  // no "flags", while "()" gives "flags" as an empty string.
  Params want = g.params;
  want["tag"] = "a1";
  EXPECT_EQ(r.cmd->Params, want);
}

// Holds line ends, quotes and a backslash, so splitting at CR LF or removing escapes inside a
// literal would change it and fail the comparison. The APPEND rows take their literal size from
// size(), which is 41 here, so the text can be edited without recounting.
const std::string kMsg = "From: a@b\r\nSubject: x\r\n\r\nbody \"q\" \\ end\r\n";

INSTANTIATE_TEST_SUITE_P(
    Grammar, Accepted,
    ::testing::Values(
        // No-argument commands; trailing blanks do not count.
        Good{"noop", "a1 NOOP", "noop", false, {}},
        Good{"noop_blanks", "a1 noop   ", "noop", false, {}},
        Good{"capability", "a1 Capability", "capability", false, {}},
        Good{"logout", "a1 LOGOUT", "logout", false, {}},
        Good{"starttls", "a1 STARTTLS", "starttls", false, {}},
        Good{"check", "a1 CHECK", "check", false, {}},
        Good{"close", "a1 CLOSE", "close", false, {}},
        Good{"expunge", "a1 EXPUNGE", "expunge", false, {}},
        Good{"namespace", "a1 NAMESPACE", "namespace", false, {}},
        // ID: NIL or a list, as written.
        Good{"id_nil", "a1 ID nIl", "id", false, {{"params", "nIl"}}},
        Good{"id_list", "a1 ID (\"name\" \"x y\" \"v\" NIL)", "id", false,
             {{"params", "(\"name\" \"x y\" \"v\" NIL)"}}},
        // AUTHENTICATE: mechanism and optional initial response.
        Good{"auth", "a1 AUTHENTICATE PLAIN", "authenticate", false, {{"mech", "PLAIN"}}},
        Good{"auth_ir", "a1 AUTHENTICATE PLAIN AGFiAGM=", "authenticate", false,
             {{"mech", "PLAIN"}, {"creds", "AGFiAGM="}}},
        // LOGIN: atoms, quoted strings with escapes, literals with blanks and quotes.
        Good{"login_atoms", "a1 LOGIN joe secret", "login", false,
             {{"user", "joe"}, {"passwd", "secret"}}},
        Good{"login_quoted", "a1 LOGIN \"joe@x.org\" \"a \\\"b\\\" \\\\c\"", "login", false,
             {{"user", "joe@x.org"}, {"passwd", "a \"b\" \\c"}}},
        Good{"login_empty_quoted", "a1 LOGIN \"\" \"\"", "login", false,
             {{"user", ""}, {"passwd", ""}}},
        Good{"login_literals", "a1 LOGIN {3}\r\njoe {9}\r\n\"pa ss\"'`", "login", false,
             {{"user", "joe"}, {"passwd", "\"pa ss\"'`"}}},
        Good{"login_literal_not_scanned", "a1 LOGIN {3}\r\njoe {5}\r\n{3}\r\n", "login", false,
             {{"user", "joe"}, {"passwd", "{3}\r\n"}}},
        Good{"login_utf8", "a1 LOGIN j\xc3\xb6rg pw", "login", false,
             {{"user", "j\xc3\xb6rg"}, {"passwd", "pw"}}},
        // Mailbox commands: names decoded.
        Good{"select", "a1 SELECT INBOX", "select", false, {{"mbname", "INBOX"}}},
        Good{"select_literal", "a1 SELECT {7}\r\nnew box", "select", false,
             {{"mbname", "new box"}}},
        Good{"examine", "a1 EXAMINE \"My Box\"", "examine", false, {{"mbname", "My Box"}}},
        Good{"create", "a1 CREATE {7}\r\nnew box", "create", false, {{"mbname", "new box"}}},
        Good{"delete", "a1 DELETE a/b", "delete", false, {{"mbname", "a/b"}}},
        Good{"subscribe", "a1 SUBSCRIBE \"x\\\\y\"", "subscribe", false, {{"mbname", "x\\y"}}},
        Good{"unsubscribe", "a1 UNSUBSCRIBE x", "unsubscribe", false, {{"mbname", "x"}}},
        Good{"getquotaroot", "a1 GETQUOTAROOT INBOX", "getquotaroot", false,
             {{"mbname", "INBOX"}}},
        Good{"rename", "a1 RENAME \"old one\" {3}\r\nnew", "rename", false,
             {{"oldname", "old one"}, {"newname", "new"}}},
        Good{"list", "a1 LIST \"\" *", "list", false, {{"base", ""}, {"f", "*"}}},
        Good{"list_wild", "a1 LIST \"a/\" %/b*", "list", false, {{"base", "a/"}, {"f", "%/b*"}}},
        Good{"lsub", "a1 LSUB \"\" \"x ( [ + \\\\\"", "lsub", false,
             {{"base", ""}, {"f", "x ( [ + \\"}}},
        Good{"status", "a1 STATUS INBOX (MESSAGES  UNSEEN)", "status", false,
             {{"mbname", "INBOX"}, {"elements", "MESSAGES  UNSEEN"}}},
        Good{"getquota", "a1 GETQUOTA \"User quota\"", "getquota", false,
             {{"quotaroot", "User quota"}}},
        // APPEND: the message is the literal's bytes exactly.
        Good{"append", "a1 APPEND INBOX {" + std::to_string(kMsg.size()) + "}\r\n" + kMsg,
             "append", false, {{"mbname", "INBOX"}, {"message", kMsg}}},
        Good{"append_flags_date",
             "a1 APPEND \"Sent Items\" (\\Seen $X) \"01-Jan-2020 10:00:00 +0000\" {" +
                 std::to_string(kMsg.size()) + "}\r\n" + kMsg,
             "append", false,
             {{"mbname", "Sent Items"},
              {"flags", "\\Seen $X"},
              {"date", "01-Jan-2020 10:00:00 +0000"},
              {"message", kMsg}}},
        Good{"append_empty_flags", "a1 APPEND x () {1}\r\nM", "append", false,
             {{"mbname", "x"}, {"flags", ""}, {"message", "M"}}},
        Good{"append_date_only", "a1 APPEND x \"1-Feb-2021 00:00:00 +0100\" {1}\r\nM", "append",
             false, {{"mbname", "x"}, {"date", "1-Feb-2021 00:00:00 +0100"}, {"message", "M"}}},
        Good{"append_mbox_literal", "a1 APPEND {3}\r\na b {2}\r\n\r\n", "append", false,
             {{"mbname", "a b"}, {"message", "\r\n"}}},
        // FETCH: the query as written, sections with blanks and lists kept.
        Good{"uid_fetch", "a1 UID FETCH 1:* FLAGS", "fetch", true,
             {{"uid", "uid "}, {"msg_set", "1:*"}, {"query", "FLAGS"}}},
        Good{"fetch_section",
             "a1 FETCH 1,3:5 (UID  BODY.PEEK[HEADER.FIELDS (From \"To\")]<0.100> FLAGS)", "fetch",
             false,
             {{"msg_set", "1,3:5"},
              {"query", "(UID  BODY.PEEK[HEADER.FIELDS (From \"To\")]<0.100> FLAGS)"}}},
        Good{"fetch_items", "a1 fetch * BODY[1.2] RFC822.SIZE", "fetch", false,
             {{"msg_set", "*"}, {"query", "BODY[1.2] RFC822.SIZE"}}},
        // SEARCH: CHARSET unquoted, literals put back into the query quoted.
        Good{"search", "a1 SEARCH UNSEEN", "search", false, {{"query", "UNSEEN"}}},
        Good{"search_charset", "a1 SEARCH CHARSET UTF-8 TEXT hello", "search", false,
             {{"charset", "UTF-8"}, {"query", "TEXT hello"}}},
        Good{"search_charset_quoted", "a1 UID SEARCH charset \"utf-8\" OR (FROM a) (TO b)",
             "search", true,
             {{"uid", "uid "}, {"charset", "utf-8"}, {"query", "OR (FROM a) (TO b)"}}},
        Good{"search_literal", "a1 SEARCH CHARSET UTF-8 (SUBJECT {6}\r\na\"b\\ c) ALL", "search",
             false, {{"charset", "UTF-8"}, {"query", "(SUBJECT \"a\\\"b\\\\ c\") ALL"}}},
        // STORE: sign, data item as written, flags without parentheses.
        Good{"store_silent", "a1 STORE 1 +FLAGS.SILENT (\\Seen)", "store", false,
             {{"msg_set", "1"}, {"op", "+"}, {"data_part", "FLAGS.SILENT"}, {"flags", "\\Seen"}}},
        Good{"store_bare_flag", "a1 STORE 1:2 flags \\Deleted", "store", false,
             {{"msg_set", "1:2"}, {"op", ""}, {"data_part", "flags"}, {"flags", "\\Deleted"}}},
        Good{"uid_store_clear", "a1 UID STORE 5 -Flags ()", "store", true,
             {{"uid", "uid "}, {"msg_set", "5"}, {"op", "-"}, {"data_part", "Flags"}, {"flags", ""}}},
        // COPY.
        Good{"copy", "a1 COPY 1:2 Trash", "copy", false, {{"msg_set", "1:2"}, {"mbname", "Trash"}}},
        Good{"uid_copy_literal", "a1 uid copy 7 {8}\r\nOld Mail", "copy", true,
             {{"uid", "uid "}, {"msg_set", "7"}, {"mbname", "Old Mail"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One command that must be refused. Rows with tag_known set have to use the tag a1, because the
// test compares against that text.
struct Bad {
  const char* name;
  std::string wire;
  bool tag_known;  // the first word is a tag: the reply is tagged
};

class Rejected : public ::testing::TestWithParam<Bad> {};

TEST_P(Rejected, SyntaxError) {
  const Bad& b = GetParam();
  CommandParser p;
  Fed r = Feed(b.wire);
  ASSERT_FALSE(r.cmd) << "accepted: " << b.wire;
  // The kind of the error matters, not just the failure: a script that ran out of literal bytes
  // fails in Feed as well, with a text that does not come from the parser.
  EXPECT_TRUE(commerr::Is(r.cmd.error(), orvoerrors::ErrImapSyntaxError()))
      << r.cmd.error().Text();
  // Whether the first word is a tag decides tagged or untagged BAD.
  CommandParser q;
  // Only the first line goes to this second parser, because the tag and the command must be
  // settled there, before any literal is read. Without a CR LF, e is npos and substr takes the
  // whole text.
  size_t e = b.wire.find("\r\n");
  (void)q.Line(std::string_view(b.wire).substr(0, e));
  EXPECT_EQ(q.Tag(), b.tag_known ? "a1" : "") << b.wire;
  // No continuation for a line that names no command.
  if (q.Cmd().empty()) {
    // Covers "a1 FROB {5}": the line ends in a proper marker, yet asking for the 5 bytes would
    // invite data for a command that cannot run.
    EXPECT_TRUE(r.literal_sizes.empty()) << b.wire;
  }
}

// Some rows differ from an accepted one in a single detail. "a1 SELECT new box" has two arguments
// because the name is not quoted, and a tab does not separate words, so "a1\tNOOP" has no valid
// tag at all. A literal marker must be the last thing on its line, and even one blank after it is
// an error. A literal of size 0 is refused as APPEND's message although SEARCH takes one. The
// control_char text is split in two because a hex escape would otherwise swallow the B of BOX.
INSTANTIATE_TEST_SUITE_P(
    Grammar, Rejected,
    ::testing::Values(
        // Naming the command.
        Bad{"empty", "", false}, Bad{"blank", "   ", false}, Bad{"tag_only", "a1", true},
        Bad{"tag_uid", "a1 UID", true}, Bad{"unknown", "a1 FROB", true},
        Bad{"unknown_with_literal", "a1 FROB {5}\r\nhello", true},
        Bad{"unsupported", "a1 MOVE 2 Work", true}, Bad{"uid_login", "a1 UID LOGIN a b", true},
        Bad{"tab_after_tag", "a1\tNOOP", false}, Bad{"quoted_tag", "\"a1\" NOOP", false},
        Bad{"plus_tag", "+ NOOP", false}, Bad{"star_tag", "* NOOP", false},
        Bad{"quoted_command", "a1 \"NOOP\"", true},
        // Argument counts and shapes.
        Bad{"noop_arg", "a1 NOOP x", true}, Bad{"id_none", "a1 ID", true},
        Bad{"id_atom", "a1 ID foo", true}, Bad{"id_two", "a1 ID NIL NIL", true},
        Bad{"auth_none", "a1 AUTHENTICATE", true},
        Bad{"auth_three", "a1 AUTHENTICATE PLAIN a b", true},
        Bad{"auth_quoted", "a1 AUTHENTICATE \"PLAIN\"", true},
        Bad{"login_one", "a1 LOGIN joe", true}, Bad{"login_three", "a1 LOGIN a b c", true},
        Bad{"login_list", "a1 LOGIN (a) b", true},
        Bad{"select_none", "a1 SELECT", true}, Bad{"select_two", "a1 SELECT new box", true},
        Bad{"rename_one", "a1 RENAME a", true}, Bad{"list_one", "a1 LIST \"\"", true},
        Bad{"status_empty", "a1 STATUS INBOX ()", true},
        Bad{"status_blank", "a1 STATUS INBOX (  )", true},
        Bad{"status_bare", "a1 STATUS INBOX MESSAGES", true},
        Bad{"status_nested", "a1 STATUS INBOX (MESSAGES (X))", true},
        Bad{"getquota_blank", "a1 GETQUOTA \" \"", true},
        Bad{"getquota_none", "a1 GETQUOTA", true},
        Bad{"copy_three", "a1 COPY 1:2 Trash more", true},
        Bad{"copy_letter", "a1 COPY 1a Trash", true},
        Bad{"fetch_letter", "a1 FETCH 1:x FLAGS", true}, Bad{"fetch_no_items", "a1 FETCH 1", true},
        Bad{"uid_fetch_quoted_set", "a1 UID FETCH \"1\" FLAGS", true},
        Bad{"fetch_open_section", "a1 FETCH 1 BODY[HEADER", true},
        Bad{"search_none", "a1 SEARCH", true},
        Bad{"search_charset_only", "a1 SEARCH CHARSET UTF-8", true},
        Bad{"store_sign_only", "a1 STORE 1 + (\\Seen)", true},
        Bad{"store_bad_item", "a1 STORE 1 +LABELS (x)", true},
        Bad{"store_two", "a1 STORE 1 FLAGS", true},
        Bad{"store_four", "a1 STORE 1 FLAGS \\Seen \\Draft", true},
        Bad{"store_quoted_flag", "a1 STORE 1 FLAGS \"x\"", true},
        Bad{"append_flags_only", "a1 APPEND INBOX (\\Seen)", true},
        Bad{"append_date_only", "a1 APPEND INBOX \"01-Jan-2020 10:00:00 +0000\"", true},
        Bad{"append_quoted_message", "a1 APPEND INBOX \"From: a\"", true},
        Bad{"append_blank_date", "a1 APPEND INBOX \"  \" {1}\r\nM", true},
        Bad{"append_empty_message", "a1 APPEND INBOX {0}\r\n", true},
        Bad{"append_date_before_flags", "a1 APPEND x \"1-Feb-2021 00:00:00 +0100\" () {1}\r\nM",
            true},
        Bad{"append_after_literal", "a1 APPEND x {1}\r\nM extra", true},
        // Lexical errors.
        Bad{"unclosed_quote", "a1 SELECT \"INBOX", true},
        Bad{"unclosed_list", "a1 STATUS INBOX (MESSAGES", true},
        Bad{"stray_close", "a1 SELECT INBOX)", true},
        Bad{"quote_in_atom", "a1 SELECT IN\"BOX\"", true},
        Bad{"missing_blank", "a1 LOGIN \"a\"\"b\"", true},
        Bad{"literal_plus", "a1 LOGIN {5+}\r\nhello x", true},
        Bad{"literal_empty", "a1 LOGIN {} x", true},
        Bad{"literal_not_last", "a1 LOGIN {5} x", true},
        Bad{"literal_blank_after", "a1 LOGIN {5} ", true},
        Bad{"literal_other_digits", "a1 LOGIN \xd9\xa5 {\xd9\xa5}", true},
        Bad{"literal_huge", "a1 LOGIN {99999999999999999999999}", true},
        Bad{"literal_glued", "a1 LOGIN user{4}\r\npass", true},
        Bad{"control_char", std::string("a1 SELECT IN\x01" "BOX"), true},
        Bad{"tab_in_args", "a1 LOGIN a\tb", true},
        Bad{"nul_in_quoted", std::string("a1 SELECT \"a\0b\"", 16), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The SEARCH case announces its literals inside open parentheses, so a list has to stay open from
// one line to the next. Its second literal has size 0, which still needs a step of its own:
// need_literal tells whether bytes are due, not the size.
TEST(Literals, AskedForBeforeReading) {
  struct Case {
    std::string wire;
    std::vector<uint64_t> sizes;
  };
  const Case cases[] = {
      {"a1 LOGIN {3}\r\njoe {4}\r\npass", {3, 4}},
      {"a1 APPEND INBOX (\\Seen) {5}\r\nHello", {5}},
      {"a1 SEARCH OR (SUBJECT {1}\r\nx) (TO {0}\r\n)", {1, 0}},
      {"a1 LOGIN joe pass", {}},
  };
  for (const auto& c : cases) {
    Fed r = Feed(c.wire);
    ASSERT_TRUE(r.cmd) << c.wire << ": " << r.cmd.error().Text();
    EXPECT_EQ(r.literal_sizes, c.sizes) << c.wire;
    // tag_at_literal is filled only when a literal was asked for, so the case without literals has
    // nothing to compare.
    if (!c.sizes.empty()) {
      EXPECT_EQ(r.tag_at_literal, "a1");
    }
  }
}

// The session refuses a literal from its size alone: the command is known, no
// byte has been taken, and the parser takes nothing more.
TEST(Literals, RefusedBySize) {
  CommandParser p;
  auto step = p.Line("x9 APPEND INBOX {104857600}");
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->need_literal);
  EXPECT_EQ(step->literal_size, 104857600u);
  EXPECT_EQ(p.Tag(), "x9");
  EXPECT_EQ(p.Cmd(), "append");
  EXPECT_FALSE(p.Uid());
  // The marker itself counts, but the announced bytes do not until they arrive: Size() is 27 here.
  // The caller has to add literal_size before comparing with its limit, which gives 104857627.
  EXPECT_EQ(p.Size(), std::string_view("x9 APPEND INBOX {104857600}").size());
  // Finish must fail while a literal is pending, or a refused APPEND could be run without its
  // message.
  EXPECT_FALSE(p.Finish());

  // A literal whose bytes differ from the announced size is refused.
  CommandParser q;
  ASSERT_TRUE(q.Line("a1 LOGIN {3}"));
  // Two bytes were handed over where three were announced.
  EXPECT_FALSE(q.Literal("ab", " x"));
  // Literal without an announcement, and a line while one is due.
  CommandParser s;
  ASSERT_TRUE(s.Line("a1 NOOP"));
  EXPECT_FALSE(s.Literal("x", ""));
  CommandParser t;
  ASSERT_TRUE(t.Line("a1 LOGIN {3}"));
  // The text would have made a complete LOGIN if the parser had taken it as the literal and the
  // rest of the line. Bytes that are due can only come in through Literal.
  EXPECT_FALSE(t.Line("joe x"));
}

TEST(Literals, SizeCountsTextAndBytes) {
  CommandParser p;
  ASSERT_TRUE(p.Line("a1 LOGIN {3}"));
  auto step = p.Literal("joe", " {4}");
  ASSERT_TRUE(step && step->need_literal);
  // The first line has 12 characters, "joe" 3 and " {4}" 4, which makes 19. The 4 bytes of "pass"
  // bring it to 23 below. The CR LF after a marker is not counted, as it is removed before the
  // parser sees the line.
  EXPECT_EQ(p.Size(), 12u + 3u + 4u);
  ASSERT_TRUE(p.Literal("pass", ""));
  EXPECT_EQ(p.Size(), 12u + 3u + 4u + 4u);
  auto cmd = p.Finish();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Params.at("passwd"), "pass");
}

// Each bound is tried at its exact value and one past it: 20 words pass with a limit of 20 and
// fail with 19, and 4 nested lists pass with a depth of 4 while 5 fail. The tag and the command
// name do not count as tokens, or the first case would fail. The FETCH case opens 6 square
// brackets and closes them all, so it is refused for depth alone: brackets in a section share the
// limit of the lists.
TEST(Limits, TokensAndDepthAreBounded) {
  struct Case {
    std::string wire;
    ParserLimits limits;
    bool ok;
    const char* error_part;
  };
  std::string many = "a1 SEARCH";
  for (int i = 0; i < 20; ++i) many += " ALL";
  const Case cases[] = {
      {many, {20, 32}, true, ""},
      {many, {19, 32}, false, "more than 19 arguments"},
      {"a1 SEARCH " + std::string(4, '(') + "ALL" + std::string(4, ')'), {1000, 4}, true, ""},
      {"a1 SEARCH " + std::string(5, '(') + "ALL" + std::string(5, ')'), {1000, 4}, false,
       "nested deeper than 4"},
      {"a1 FETCH 1 BODY[" + std::string(5, '[') + std::string(6, ']'), {1000, 4}, false,
       "nested deeper than 4"},
      // Literals count as arguments too.
      {"a1 SEARCH {1}\r\na {1}\r\nb {1}\r\nc", {2, 32}, false, "more than 2 arguments"},
  };
  for (const auto& c : cases) {
    Fed r = Feed(c.wire, c.limits);
    EXPECT_EQ(bool(r.cmd), c.ok) << c.wire;
    // EXPECT_EQ does not stop the test, so r.cmd is checked again before its error is read. A case
    // that wrongly parsed has no error to look at.
    if (!c.ok && !r.cmd) {
      EXPECT_NE(r.cmd.error().Text().find(c.error_part), std::string::npos)
          << r.cmd.error().Text();
      EXPECT_TRUE(commerr::Is(r.cmd.error(), orvoerrors::ErrImapSyntaxError()));
    }
  }
  // The default bounds hold against a hostile line of a million parentheses.
  Fed deep = Feed("a1 SEARCH " + std::string(1000000, '('));
  // What counts is that the call returns an error at all: building or walking a million nested
  // lists by recursion could exhaust the stack.
  EXPECT_FALSE(deep.cmd);
}

// Only the leading words decide. The FETCH and APPEND lines are named although their arguments are
// not parsed, and the marker "{10}" asks for nothing here. UID before LOGIN gives no name, because
// the table does not allow that prefix for it.
TEST(ValidCmd, NamesTheCommand) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a1 NOOP", "noop"},
      {"a1 uid Fetch 1 FLAGS", "fetch"},
      {"a1 APPEND INBOX {10}", "append"},
      {"a1 UID LOGIN a b", std::nullopt},
      {"a1 UID", std::nullopt},
      {"a1", std::nullopt},
      {"a1 BLURB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidCmd(c.line), c.want) << c.line;
}

TEST(ImapCmdInput, OneLine) {
  auto cmd = ImapCmdInput("t LOGIN \"a b\" c");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Params.at("user"), "a b");
  // The same marker is fine for CommandParser, which would wait for 3 bytes. This function has one
  // line and no way to receive them, so it returns nothing.
  EXPECT_FALSE(ImapCmdInput("t LOGIN {3}"));  // a literal needs the pull parser
  EXPECT_FALSE(ImapCmdInput("t LOGIN"));
}

TEST(CmdCaps, Table) {
  const auto& caps = CmdCaps();
  // Adding or removing a command means changing this number and the one in the header's comment.
  EXPECT_EQ(caps.size(), 28u);
  for (const auto& [name, e] : caps) {
    // The name is stored twice, as the map key and in the entry, and the two must agree.
    EXPECT_EQ(name, e.Cmd);
    // The four commands that accept the UID prefix. The check runs both ways: one of them without
    // CanUID fails, and so does another command that has it.
    EXPECT_EQ(e.CanUID, name == "search" || name == "fetch" || name == "store" || name == "copy")
        << name;
  }
}

// Only the characters are checked, not the grammar of a message set, so "::," is accepted. Code
// that uses a set after this test must still cope with missing numbers and empty ranges. The empty
// string is refused, and so are bytes outside ASCII.
TEST(MsgSet, Characters) {
  for (const char* ok : {"1", "1:*", "1,3:5,*", "*", "::,"}) EXPECT_TRUE(isMsgSet(ok)) << ok;
  for (const char* bad : {"", "1a", "1 2", "$", "1;2", "\xd9\xa5"}) EXPECT_FALSE(isMsgSet(bad)) << bad;
}

}  // namespace
}  // namespace orvo::mailengine::parsers
