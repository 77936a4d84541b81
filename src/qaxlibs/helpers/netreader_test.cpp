/*
 * Drives NetReader with a scripted stream, whose chunks decide where one read ends and the next
 * begins. This lets the tests put a line end, a run of CRs or a literal across reads and compare
 * the results with known ones. The stream also counts the deadlines set and can refuse them, which
 * shows how often ReadLine arms the timeout and what a failure leaves behind.
 */
#include "qaxlibs/helpers/netreader.h"

#include <deque>

#include <gtest/gtest.h>

#include "qaxlibs/orvotypes/security.h"

namespace orvo::helpers {
namespace {

// A stream that hands out the given chunks one Read at a time, then the end.
class ScriptConn : public Conn {
 public:
  // Scripts hold no empty chunks: Read would return 0 for one, which the contract of Conn rules
  // out.
  explicit ScriptConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  Status SetReadDeadline(std::chrono::steady_clock::time_point) override {
    // Counted before the refusal, so a refused deadline counts too.
    ++deadlines;
    if (failDeadline) return commerr::Fail("deadline refused");
    return Ok();
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (chunks_.empty()) return std::unexpected(orvotypes::ErrEOF());
    std::string& c = chunks_.front();
    // A chunk larger than the reader's buffer is handed out in pieces; what is left stays at the
    // front for the next Read.
    const std::size_t k = std::min(n, c.size());
    c.copy(buf, k);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  int deadlines = 0;
  bool failDeadline = false;

 private:
  std::deque<std::string> chunks_;
};

// An owned copy of a Line, whose bytes are valid only until the next call on the reader. Cases
// with a bare LF leave crs at 0.
struct Got {
  std::string line;
  bool tooLong;
  std::size_t crs = 0;
};

// Reads until the first error of whatever kind; in the table test that is the end of the stream.
std::vector<Got> ReadAllLines(NetReader& r) {
  std::vector<Got> out;
  for (;;) {
    auto l = r.ReadLine();
    if (!l) break;
    out.push_back({std::string(l->bytes), l->tooLong, l->crs});
  }
  return out;
}

// Each case names the line limit, the chunks as they arrive and the lines wanted. The limit counts
// CRs: with 4, "AB\r" fits and loses its CR, while "ABC\r" fills the buffer and comes back whole,
// marked too long. In the case "long line across reads" the CR counted is one that was itself
// discarded, and its LF comes only with the next chunk.
TEST(NetReader, ReadLine) {
  const struct {
    const char* name;
    std::size_t size;
    std::deque<std::string> chunks;
    std::vector<Got> want;
  } cases[] = {
      {"fits with CR", 4, {"AB\r\n"}, {{"AB", false, 1}}},
      {"CR fills buffer", 4, {"ABC\r\n"}, {{"ABC\r", true, 1}}},
      {"bare LF", 4, {"ABC\n"}, {{"ABC", false}}},
      {"several CRs", 16, {"QUIT\r\r\r\n"}, {{"QUIT", false, 3}}},
      {"empty line", 4, {"\r\nX\n"}, {{"", false, 1}, {"X", false}}},
      {"CR inside the line", 8, {"a\rb\r\n"}, {{"a\rb", false, 1}}},
      // The tail of a long line is discarded, never read as the next line.
      {"long line tail dropped", 6, {"ABCDEFGHIJ\r\nNOOP\r\n"}, {{"ABCDEF", true, 1}, {"NOOP", false, 1}}},
      {"long line across reads", 6, {"ABCDE", "FGH", "IJ\r", "\nNOOP\r\n"}, {{"ABCDEF", true, 1}, {"NOOP", false, 1}}},
      {"CRs across reads", 16, {"AB\r", "\r", "\n"}, {{"AB", false, 2}}},
      {"long line, bare LF", 4, {"ABCDEFG\n"}, {{"ABCD", true}}},
      {"split lines", 8, {"HE", "LO a\r", "\nMAIL", " x\r\n"}, {{"HELO a", false, 1}, {"MAIL x", false, 1}}},
      // A partial line at the end of the stream is dropped.
      {"partial at end", 8, {"DATA\r\nRCP"}, {{"DATA", false, 1}}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>(c.chunks);
    NetReader r(conn, c.size, std::chrono::seconds(5));
    const auto got = ReadAllLines(r);
    // Fatal, since the loop below indexes both lists by the same number.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.want[i].line) << c.name << " #" << i;
      EXPECT_EQ(got[i].tooLong, c.want[i].tooLong) << c.name << " #" << i;
      EXPECT_EQ(got[i].crs, c.want[i].crs) << c.name << " #" << i;
    }
    // The extra call is the last one, which met the end of the stream.
    EXPECT_EQ(conn->deadlines, static_cast<int>(c.want.size()) + 1) << c.name;  // one per call
  }
}

TEST(NetReader, Errors) {
  auto conn = std::make_shared<ScriptConn>(std::deque<std::string>{"A\r\n"});
  NetReader r(conn, 8, std::chrono::seconds(5));
  // The deadline is refused before anything is read, so "A" is still there for the next call once
  // the flag is cleared.
  conn->failDeadline = true;
  auto l = r.ReadLine();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(commerr::UnTrace(l.error()).Text(), "deadline refused");
  conn->failDeadline = false;
  EXPECT_EQ(r.ReadLine().value().bytes, "A");
  l = r.ReadLine();
  ASSERT_FALSE(l.has_value());
  // ReadLine wraps the connection's error, yet the end of the stream can still be recognised in
  // it.
  EXPECT_TRUE(commerr::Is(l.error(), orvotypes::ErrEOF()));
}

// Literal data after a command line, taken from the read-ahead and the stream.
TEST(NetReader, ReadSize) {
  auto conn = std::make_shared<ScriptConn>(std::deque<std::string>{"A1 APPEND {10}\r\n0123", "456", "789TAIL\r\n"});
  NetReader r(conn, 64, std::chrono::seconds(5));
  EXPECT_EQ(r.ReadLine().value().bytes, "A1 APPEND {10}");
  // Made of three parts: "0123" left over from the command line's chunk, "456", and the first
  // three bytes of the last chunk. "TAIL" must remain for ReadLine.
  EXPECT_EQ(r.ReadSize(10).value(), "0123456789");
  EXPECT_EQ(r.ReadLine().value().bytes, "TAIL");
  // Zero bytes need no read, so this succeeds although the stream has nothing left.
  EXPECT_EQ(r.ReadSize(0).value(), "");
  auto s = r.ReadSize(5);  // the stream ends first
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(commerr::Is(s.error(), orvotypes::ErrEOF()));
}

// Bytes sent in plain text right behind STARTTLS stay visible to the session
// and are not read from the new stream.
TEST(NetReader, ResetAfterStarttls) {
  auto plain = std::make_shared<ScriptConn>(std::deque<std::string>{"STARTTLS\r\nRSET\r\nMAIL FROM:<x>\r\n"});
  NetReader r(plain, 64, std::chrono::seconds(5));
  EXPECT_EQ(r.ReadLine().value().bytes, "STARTTLS");
  // 6 bytes of "RSET" and 15 of "MAIL FROM:<x>", line ends included.
  EXPECT_EQ(r.Buffered(), 21u);
  EXPECT_EQ(r.TakeBuffered(), "RSET\r\nMAIL FROM:<x>\r\n");
  EXPECT_EQ(r.Buffered(), 0u);

  auto plain2 = std::make_shared<ScriptConn>(std::deque<std::string>{"STARTTLS\r\nINJECTED\r\n"});
  NetReader r2(plain2, 64, std::chrono::seconds(5));
  EXPECT_EQ(r2.ReadLine().value().bytes, "STARTTLS");
  EXPECT_GT(r2.Buffered(), 0u);
  // Here the leftover is not taken first: Reset itself must drop "INJECTED", or it would come back
  // as the first line of the new stream.
  r2.Reset(std::make_shared<ScriptConn>(std::deque<std::string>{"EHLO tls\r\n"}));
  EXPECT_EQ(r2.Buffered(), 0u);
  EXPECT_EQ(r2.ReadLine().value().bytes, "EHLO tls");
}

}  // namespace
}  // namespace orvo::helpers
