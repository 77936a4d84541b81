// The journal line writer: control bytes of a line escaped, one line per record.
#include "qaxlibs/journal/sink.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::journal {
namespace {

TEST(JournalEscape, ControlBytesEscapedOthersKept) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text and backslash kept", "user \\Seen 100%s", "user \\Seen 100%s"},
      {"CR LF and tab", "x\r\n<3>[System error] forged\tz", "x\\r\\n<3>[System error] forged\\tz"},
      {"other bytes below 0x20, NUL and DEL", std::string("a\x01\x1b[31m\0b\x7f", 10), "a\\x01\\x1b[31m\\x00b\\x7f"},
      {"UTF-8 kept", "\xc3\xa9l\xc3\xa8ve", "\xc3\xa9l\xc3\xa8ve"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.name;
}

// What Write puts on standard error for msgs, read back from a file fd 2 is
// pointed at meanwhile.
std::string StderrOf(const std::vector<std::pair<int, std::string>>& msgs) {
  std::FILE* f = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(f), 2);
  for (const auto& [p, m] : msgs) Write(p, m);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  std::fclose(f);
  return out;
}

TEST(JournalEscape, StderrLineCarriesNoLineOfItsOwn) {
  ::setenv("ORVO_JOURNAL", "stderr", 1);
  SetSink({});
  EXPECT_EQ(StderrOf({{6, "[IMAP] login failed for x\r\n<3>[System error] forged"},
                      {3, "IMAP_LINE: a1 LOGIN\nERROR: bad\n"},
                      {4, ""}}),
            "<6>[IMAP] login failed for x\\r\\n<3>[System error] forged\n"
            "<3>IMAP_LINE: a1 LOGIN\\nERROR: bad\n"
            "<4>\n");
}

}  // namespace
}  // namespace orvo::journal
