/*
 * Checks the text, message and file helpers against fixed expected values, mostly as tables of
 * input and result. Where output is random, as in the ids, the tests match its shape and compare
 * two results instead. File checks work in a temporary directory with real symbolic links. The
 * message test switches the process's time zone while it builds its main message and then restores
 * it, so the expected Date does not depend on the machine.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/regroups.h"
#include "qaxlibs/helpers/rfc2047.h"
#include "testing/testctx.h"

namespace orvo::helpers {
namespace {

using Strings = std::vector<std::string>;

TEST(Helpers, CaseMappingAndListOps) {
  // "ǅ" is a single title-case letter with separate lower and upper forms. The stray byte \xff
  // must pass through unchanged.
  EXPECT_EQ(StringSliceToLower({"ÄbC", "ПРИВЕТ", "ǅ", "x\xff"}), (Strings{"äbc", "привет", "ǆ", "x\xff"}));
  EXPECT_EQ(StringSliceToUpper({"straße", "ǆ", "i"}), (Strings{"STRAßE", "Ǆ", "I"}));
  EXPECT_EQ(StringSliceFilter([](const std::string& s) { return s.size() > 1; }, {"a", "bb", "c", "dd"}),
            (Strings{"bb", "dd"}));
  EXPECT_EQ(StringSliceExtend({"a", "b"}, {"b", "c"}), (Strings{"a", "b", "b", "c"}));
  EXPECT_EQ(StringSliceFuncMap([](const std::string& s) { return s + "!"; }, {"a", "b"}), (Strings{"a!", "b!"}));
  auto keys = StringStringMapKeys({{"x", "1"}, {"y", "2"}});
  // Sorted first, so that the check does not depend on the order of the returned keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Strings{"x", "y"}));
}

TEST(Helpers, CrlfAndBase64Lines) {
  // In "\r\r\n\n" the first LF already has its CR and only the second gains one; the lone "\r"
  // after "x" stays.
  const std::pair<std::string, std::string> crlf[] = {
      {"", ""}, {"\n", "\r\n"}, {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n"}, {"\r\r\n\n", "\r\r\n\r\n"}, {"x\r", "x\r"},
  };
  for (const auto& [in, want] : crlf) {
    EXPECT_EQ(StringCrlf(in), want);
    EXPECT_EQ(BytesCrlfs(in), want);
  }
  EXPECT_EQ(SplitBase64ToLines("abcdefg", 3), (Strings{"abc", "def", "g"}));
  EXPECT_EQ(SplitBase64ToLines("abcdef", 3), (Strings{"abc", "def"}));
  EXPECT_EQ(SplitBase64ToLines("", 3), Strings{});
}

TEST(Helpers, SendMsg) {
  std::ostringstream out;
  ASSERT_TRUE(SendMsg(out, "250 OK").has_value());
  EXPECT_EQ(out.str(), "250 OK\r\n");
  std::ostringstream broken;
  // A stream that is already bad ignores writes, which stands in for a broken connection.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(SendMsg(broken, "x").has_value());
}

TEST(Helpers, Imap4Utf7Strings) {
  // "/" stays outside the encoded runs, so the levels of a mailbox path remain visible.
  EXPECT_EQ(ToImap4Utf7("Tom & Jerry/Входящие"), "Tom &- Jerry/&BBIERQQ+BDQETwRJBDgENQ-");
  EXPECT_EQ(FromImap4Utf7("Tom &- Jerry/&BBIERQQ+BDQETwRJBDgENQ-"), "Tom & Jerry/Входящие");
  EXPECT_EQ(FromImap4Utf7("&BBIERQ"), "");  // malformed gives the empty text
  EXPECT_EQ(FromImap4Utf7("Входящие"), "");
}

TEST(Helpers, MessageIDfromTime) {
  using namespace std::chrono;
  // The added 5 ns survive only where system_clock counts in nanoseconds.
  const auto t = system_clock::time_point(seconds(1700000000)) + nanoseconds(5);
  const std::string a = MessageIDfromTime(t), b = MessageIDfromTime(t);
  // Of the 32 hex digits, the 13th is the version 4 and the 17th holds the variant, hence 8, 9, a
  // or b.
  const re2::RE2 re("1700000000\\.5-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(re2::RE2::FullMatch(a, re)) << a;
  // Both ids come from the same time, so only the random part can tell them apart.
  EXPECT_NE(a, b);
  const auto t2 = system_clock::time_point(seconds(1700000001)) + nanoseconds(999999999);
  // 21 characters cover ten digits of seconds, the dot, nine digits of nanoseconds and the dash.
  EXPECT_EQ(MessageIDfromTime(t2).substr(0, 21), "1700000001.999999999-");
}

TEST(Helpers, NewHexUUID) {
  const re2::RE2 re("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  auto a = NewHexUUID(), b = NewHexUUID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(re2::RE2::FullMatch(*a, re)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Helpers, FileExists) {
  orvo::testing::TempDir dir;
  const std::string file = dir.path() + "/f", link = dir.path() + "/l", dangling = dir.path() + "/d",
                    dlink = dir.path() + "/dl";
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/none").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), dlink.c_str()), 0);
  // Links are judged by their target: one to a file counts, one to a directory or to nothing does
  // not. A path below a regular file cannot be resolved, so it is false too.
  const std::pair<std::string, bool> cases[] = {
      {file, true}, {link, true}, {dir.path(), false}, {dangling, false}, {dlink, false},
      {dir.path() + "/none", false}, {file + "/below", false}, {"", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(FileExists(p), want) << p;
}

TEST(Helpers, ReGroupsToMap) {
  // The third group, around ":port", has no name and so lands under the empty key.
  const re2::RE2 re("(?P<user>[a-z]+)@(?P<host>[a-z.]+)(:(?P<port>\\d+))?");
  auto m = ReGroupsToMap(re, "to bob@example.org and amy@b.c:25");
  ASSERT_TRUE(m.has_value());
  // Only the first match is reported. It has no port, yet both optional groups are present with
  // empty text.
  EXPECT_EQ(*m, (std::map<std::string, std::string>{
                    {"user", "bob"}, {"host", "example.org"}, {"", ""}, {"port", ""}}));
  EXPECT_FALSE(ReGroupsToMap(re, "nobody here").has_value());

  const auto all = ReGroupsToMapMultiple(re, "to bob@example.org and amy@b.c:25");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("user"), "amy");
  EXPECT_EQ(all[1].at("port"), "25");
  EXPECT_EQ(all[1].at(""), ":25");
  EXPECT_TRUE(ReGroupsToMapMultiple(re, "none").empty());

  // Unnamed groups share the empty name and the last one wins.
  EXPECT_EQ(ReGroupsToMap(re2::RE2("(a)(b)"), "ab")->at(""), "b");
  // Empty matches: one per position, none right behind a match.
  EXPECT_EQ(ReGroupsToMapMultiple(re2::RE2("(x*)"), "axxb").size(), 3u);
  // An empty match must step over a whole character: "жж" has four bytes but three positions, at
  // offsets 0, 2 and 4.
  EXPECT_EQ(ReGroupsToMapMultiple(re2::RE2("(?P<c>)"), "жж").size(), 3u);
}

TEST(Helpers, NewSimpleMessage) {
  const char* oldTz = std::getenv("TZ");
  // Copied, because changing TZ may invalidate the pointer that getenv returned. An unset TZ is
  // told apart by oldTz being null.
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "EST+5", 1);
  ::tzset();
  using namespace std::chrono;
  // POSIX zone strings count hours west of Greenwich as positive, so "EST+5" turns 22:13:20 UTC
  // into 17:13:20 -0500.
  const auto date = system_clock::time_point(seconds(1700000000));  // 2023-11-14 22:13:20 UTC
  const std::string body(100, 'x');
  const std::string msg = NewSimpleMessage("a@x.org", "b@y.org\r\nBcc: evil@z", "Report", body, date);
  if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  const auto sep = msg.find("\r\n\r\n");
  ASSERT_NE(sep, std::string::npos);
  // sep + 2 keeps the CRLF of the last field, so every expected field can be searched for with its
  // line end.
  const std::string head = msg.substr(0, sep + 2), text = msg.substr(sep + 4);
  for (const char* f : {"Date: Tue, 14 Nov 2023 17:13:20 -0500\r\n", "From: a@x.org\r\n", "Subject: Report\r\n",
                        "MIME-Version: 1.0\r\n", "Content-Type: text/plain; charset=\"utf-8\"\r\n",
                        "Content-Transfer-Encoding: base64\r\n", "To: b@y.org  Bcc: evil@z\r\n"})
    EXPECT_NE(head.find(f), std::string::npos) << f << "\n" << head;
  // The CRLF in the recipient became two spaces, so "Bcc" must not start a line of its own.
  EXPECT_EQ(head.find("\nBcc"), std::string::npos);
  const std::string b64 = Base64Encode(body);
  // 100 bytes encode to 136 characters, split into lines of 76 and 60.
  EXPECT_EQ(text, b64.substr(0, 76) + "\r\n" + b64.substr(76));

  auto subject = [&](const std::string& s) {
    const std::string m = NewSimpleMessage("a", "b", s, "", date);
    // 9 is the length of "Subject: ".
    const auto p = m.find("Subject: ") + 9;
    return m.substr(p, m.find("\r\n", p) - p);
  };
  // The two Cyrillic subjects differ only by a comma, which moves the encoding from the q form to
  // the b form.
  const std::pair<std::string, std::string> subjects[] = {
      {"Report", "Report"},
      {"say \"hi\" now", "say \\\"hi\\\" now"},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"Отчёт готов", "=?utf-8?q?=D0=9E=D1=82=D1=87=D1=91=D1=82_=D0=B3=D0=BE=D1=82=D0=BE=D0=B2?="},
      {"Отчёт, готов", "=?utf-8?b?0J7RgtGH0ZHRgiwg0LPQvtGC0L7Qsg==?="},
  };
  for (const auto& [in, want] : subjects) EXPECT_EQ(subject(in), want) << in;
}

}  // namespace
}  // namespace orvo::helpers
