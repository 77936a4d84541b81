/*
 * Tests the helpers of util.h against in-memory settings, temporary files and a socket pair.
 * SocketBuf imitates a session's buffered writer: its small buffer lets a test choose whether a
 * failure appears in the write or in the flush, and it reports a closed peer to AppendMsg.
 * SocketPair owns the two descriptors and reads what has arrived at the far end. The Restart test
 * works with real time and needs its calls and waits in the order given.
 */
#include "util/util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <streambuf>

#include <gtest/gtest.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvosettings/settings.h"
#include "testing/memsettings/env.h"
#include "testing/memsettings/memsettings.h"
#include "testing/testctx.h"

namespace orvo::util {
namespace {

using orvo::testing::memsettings::ErrInjected;
using orvo::testing::memsettings::MemSettings;

using Env = orvo::testing::memsettings::SettingsEnv;

TEST(NewQueueMessage, BuildsTheRecord) {
  Env env;
  ASSERT_TRUE(env.db->SetString(env.ctx, "ServerName", "Mail.Example.COM"));
  std::shared_ptr<orvotypes::MessageReaderWriter> body = helpers::NewBytesReaderWriter(env.ctx, "body");
  helpers::StringSet rcpts;
  rcpts.Extend({"Bob@Example.ORG", "carol@y.example", "DÖRTE@Y.example"});
  auto r = NewQueueMessage(env.ctx, body, "192.0.2.7", "Client.Example", "Alice@Example.COM", true, rcpts,
                           {"zone-a.example", "zone-b.example"});
  ASSERT_TRUE(r) << r.error().Text();
  const auto& m = **r;
  // 32 hex digits of a version 4 UUID (RFC 4122 variant), "@", the stored server name.
  EXPECT_TRUE(std::regex_match(m.ID, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}@Mail\\.Example\\.COM")))
      << m.ID;
  EXPECT_EQ(m.SenderEmail, "alice@example.com");
  // The comparison through a set leaves the order of the recipients open; the size check after it
  // catches duplicates, which the set would hide.
  EXPECT_EQ(std::set<std::string>(m.Recipients.begin(), m.Recipients.end()),
            (std::set<std::string>{"bob@example.org", "carol@y.example", "dörte@y.example"}));
  EXPECT_EQ(m.Recipients.size(), 3u);
  EXPECT_EQ(m.IP, "192.0.2.7");
  EXPECT_EQ(m.Helo, "Client.Example");
  EXPECT_TRUE(m.TLS);
  EXPECT_EQ(m.ListedAt, (std::vector<std::string>{"zone-a.example", "zone-b.example"}));
  EXPECT_EQ(m.ReaderWriter, body);

  // The same body with empty values is accepted, and the second ID has to differ although the
  // server name is the same.
  auto again = NewQueueMessage(env.ctx, body, "", "", "", false, {}, {});
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->ID, m.ID);
  EXPECT_TRUE((*again)->Recipients.empty());
}

// The null body does no harm, since the function returns on the failed read before it touches the
// body.
TEST(NewQueueMessage, ServerNameFailure) {
  Env env;
  env.db->FailRead("ServerName");
  auto r = NewQueueMessage(env.ctx, nullptr, "", "", "a@b", false, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
}

// In "@x.example" the "@" is at offset 0, so the local part is empty. In "a@" the domain starts at
// offset 2, the length of the string, where substr gives an empty string and does not throw. The
// umlauts show that lower-casing goes beyond ASCII.
TEST(SplitEmail, Parts) {
  struct Case {
    const char* in;
    EmailParts want;
  } cases[] = {
      {"  Alice@Example.COM \t", {"alice@example.com", "alice", "example.com"}},
      {"no-at-sign", {"no-at-sign", "no-at-sign", ""}},
      {"a@b.example@c.example", {"a@b.example@c.example", "a", "b.example"}},
      {"@x.example", {"@x.example", "", "x.example"}},
      {"a@", {"a@", "a", ""}},
      {"ÄNNE@Bücher.Example", {"änne@bücher.example", "änne", "bücher.example"}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = SplitEmail(c.in);
    EXPECT_EQ(p.Email, c.want.Email);
    EXPECT_EQ(p.LocalPart, c.want.LocalPart);
    EXPECT_EQ(p.Domain, c.want.Domain);
  }
}

// The raw strings show the bytes as they are: R"(")" is a single quote. In a\"b"c the first quote
// already has its backslash and stays, while the second follows a b and gets one. The pair of
// backslashes has no quote after it and is left alone.
TEST(EscapeQuotes, Quotes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(plain)", R"(plain)"},
      {R"(a"b)", R"(a\"b)"},
      {R"(")", R"(\")"},
      {R"("")", R"(\"\")"},
      {R"(a\"b)", R"(a\"b)"},  // already escaped
      {R"(a\"b"c)", R"(a\"b\"c)"},
      {R"(\\)", R"(\\)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeQuotes(c.in), c.want);
  }
}

// The trailing space makes the sender a different one: the function lower-cases but does not trim,
// unlike SplitEmail.
TEST(IsNotExistSender, Senders) {
  std::string upper(kNotExistSender);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(IsNotExistSender(std::string(kNotExistSender)));
  EXPECT_TRUE(IsNotExistSender(upper));
  EXPECT_FALSE(IsNotExistSender(""));
  EXPECT_FALSE(IsNotExistSender(std::string(kNotExistSender) + " "));
  EXPECT_FALSE(IsNotExistSender("someone@example.com"));
}

// A missing file and a directory are tried in both positions, so a check of just one of the two
// paths would be noticed. The file holds a single "x", which shows that its contents do not
// matter.
TEST(CertKeyExists, Files) {
  orvo::testing::TempDir dir;
  const std::string file = dir.path() + "/file.pem", missing = dir.path() + "/missing.pem", sub = dir.path() + "/d";
  std::ofstream(file) << "x";
  std::filesystem::create_directory(sub);
  struct Case {
    std::string cert, key;
    bool want;
  } cases[] = {
      {file, file, true},
      {missing, file, false},
      {file, missing, false},
      {file, sub, false},
      {sub, file, false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    // A new environment per case keeps the paths of one case out of the next.
    Env env;
    ASSERT_TRUE(env.db->SetString(env.ctx, "SslCert", c.cert));
    ASSERT_TRUE(env.db->SetString(env.ctx, "SslKey", c.key));
    auto r = CertKeyExists(env.ctx);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  Env env;
  // Only the second of the two settings fails, and the result has to be an error and not false.
  env.db->FailRead("SslKey");
  auto r = CertKeyExists(env.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrInjected()));
}

TEST(Restart, SignalsAfterAboutOneSecond) {
  // Three runs at once: a plain request, a request whose context ends right
  // after the call (as a console request does), and a run that stops first.
  std::shared_ptr<orvotypes::CtxValuesStruct> plain, ended, stopped;
  Context c1 = orvo::testing::CtxWithValues(&plain);
  auto [c2, cancel] = WithCancel(orvo::testing::CtxWithValues(&ended));
  Context c3 = orvo::testing::CtxWithValues(&stopped);

  const auto start = std::chrono::steady_clock::now();
  Restart(c1);
  Restart(c2);
  cancel();
  Restart(c3);
  // The run is closed right after the request, well before the second is over, so its thread
  // should leave at one of its next polls.
  stopped->Restart->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));  // does not wait for the timer

  // Nothing may arrive in the first 800 ms; the following wait is generous so that a slow machine
  // does not fail the test. The lower bound of 950 ms sits a little under the one second that
  // Restart waits.
  EXPECT_FALSE(plain->Restart->WaitFor(std::chrono::milliseconds(800)));
  EXPECT_TRUE(plain->Restart->WaitFor(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_TRUE(ended->Restart->WaitFor(std::chrono::seconds(5)));
  // This wait comes last on purpose: the other two requests have arrived by now, so the one for
  // the stopped run would be due as well.
  EXPECT_FALSE(stopped->Restart->WaitFor(std::chrono::milliseconds(500)));
}

// A buffered writer over one end of a socket pair, as a session's writer is;
// tells when the peer has closed the connection.
class SocketBuf : public std::streambuf, public ConnClosedReporter {
 public:
  explicit SocketBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  bool ConnClosed() const override { return closed_; }

 protected:
  // Called when the buffer is full. sync empties it first, so the sputc that stores c finds room
  // and does not come back here. An end-of-file argument means that there is no character to
  // store.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  // send may take fewer bytes than offered, so the loop goes on from where it stopped. The buffer
  // is reset only after the last byte has gone out. MSG_NOSIGNAL turns a write to a closed peer
  // into EPIPE; without it SIGPIPE would end the test process.
  int sync() override {
    for (char* p = pbase(); p < pptr();) {
      ssize_t n = ::send(fd_, p, pptr() - p, MSG_NOSIGNAL);
      if (n < 0) {
        closed_ = errno == EPIPE || errno == ECONNRESET;
        return -1;
      }
      p += n;
    }
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }

 private:
  int fd_;
  bool closed_ = false;
  // Sixteen bytes hold "short" and "* SEARCH" completely, so these leave with the flush, while 100
  // characters overflow during the write.
  char buf_[16];
};

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    // A test that closes this end itself sets it to -1, which keeps the descriptor from being
    // closed twice.
    if (fd[1] >= 0) ::close(fd[1]);
  }
  // MSG_DONTWAIT makes a missing message show up as an empty string instead of blocking the test.
  std::string ReadPeer() {
    char b[256];
    ssize_t n = ::recv(fd[1], b, sizeof b, MSG_DONTWAIT);
    return n > 0 ? std::string(b, n) : std::string();
  }
};

TEST(AppendMsg, WritesAndFlushes) {
  auto ctx = orvo::testing::CtxWithValues();
  SocketPair sp;
  SocketBuf buf(sp.fd[0]);
  std::ostream w(&buf);
  journal::CaptureSink sink;
  AppendMsg(ctx, w, "* SEARCH");  // shorter than the buffer: only the flush sends it
  EXPECT_EQ(sp.ReadPeer(), "* SEARCH");
  // The second message must arrive without the first, which shows that the buffer was reset after
  // sending.
  AppendMsg(ctx, w, " 1 2\r\n");
  EXPECT_EQ(sp.ReadPeer(), " 1 2\r\n");
  EXPECT_TRUE(sink.Lines().empty());
}

// Two lengths and two kinds of failure give four cases. The short text fits the buffer and fails
// in the flush, the long one fails in the write, and a debug line is expected only where the peer
// has not closed.
TEST(AppendMsg, Failures) {
  struct Case {
    const char* name;
    std::string text;
    bool peerClosed;  // else the descriptor is one that cannot be written
    bool debugLine;
  } cases[] = {
      {"peer closed, flush fails", "short", true, false},
      {"peer closed, write fails", std::string(100, 'x'), true, false},
      {"other flush failure", "short", false, true},
      {"other write failure", std::string(100, 'x'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = orvo::testing::CtxWithValues();
    SocketPair sp;
    int fd = sp.fd[0];
    if (c.peerClosed) {
      ::close(sp.fd[1]);
      sp.fd[1] = -1;
    } else {
      // send on descriptor -1 fails with EBADF, which SocketBuf does not count as a closed
      // connection. The real descriptor stays in sp, whose destructor closes it.
      fd = -1;
    }
    SocketBuf buf(fd);
    std::ostream w(&buf);
    journal::CaptureSink sink;
    AppendMsg(ctx, w, c.text);
    // AppendMsg returns nothing, so the state of the stream is how a caller learns of the failure.
    EXPECT_FALSE(w.good());
    EXPECT_EQ(sink.Contains("[DEBUG] AppendMsg"), c.debugLine);
  }
}

TEST(NullLogger, DropsOutput) {
  auto l = NullLogger();
  *l << "anything " << 42 << std::endl;
  // The endl also flushes, so the stream has to stay good through the write and the flush.
  EXPECT_TRUE(l->good());
}

}  // namespace
}  // namespace orvo::util
