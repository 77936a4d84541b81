/*
 * Tests the SMTP client end to end by running real sessions over loopback TCP and comparing both
 * what its calls return and what reached the peer. Most tests talk to an in-process thread that
 * answers from a table of prefixes and records the raw bytes; the last spawns a Python mail
 * server, so that TLS, AUTH and message decoding are judged by an independent implementation.
 * Sessions are opened through one helper that dials and reads the greeting under a single context.
 * The scripted server's thread runs until the client hangs up, sends QUIT or stays silent for ten
 * seconds, so tests close the client before they collect the recorded bytes.
 */
#include "qaxlibs/smtp/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "testing/testctx.h"

// POSIX leaves this declaration to the program; posix_spawn is given it so that the Python peer
// inherits the test's environment.
extern char** environ;

namespace orvo::smtp {
namespace {

using namespace std::chrono_literals;

// A one-connection SMTP peer on 127.0.0.1 that answers by a table of
// command prefixes and records every byte it receives.
class ScriptedServer {
 public:
  // The first rule whose prefix starts the received line wins, so a specific prefix must stand
  // before a general one. A line that no rule matches gets "250 ok".
  struct Rule {
    std::string prefix;
    std::string reply;  // raw bytes; empty: stay silent
  };

  // Binding and listening finish before the constructor returns, so a client can connect at once:
  // the kernel queues the connection until the thread accepts it.
  ScriptedServer(std::string greeting, std::vector<Rule> rules, std::string data_reply = "250 ok\r\n",
                 std::chrono::milliseconds data_delay = std::chrono::milliseconds(0))
      : greeting_(std::move(greeting)),
        rules_(std::move(rules)),
        data_reply_(std::move(data_reply)),
        data_delay_(data_delay) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0, which lets the kernel pick a free port; getsockname then reads back the
    // one chosen. Parallel test runs therefore do not collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body and not in the initializer list, because mu_ and received_ are declared
    // after th_ and Run uses both.
    th_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    // The thread must be gone before lfd_ is closed, as it polls and accepts on that descriptor.
    Join();
    ::close(lfd_);
  }
  // Waits for the session to end (the client closed or quit); the bytes received.
  std::string Join() {
    // A test may call Join and the destructor calls it again; joining a thread twice would throw.
    if (th_.joinable()) th_.join();
    return Received();
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Takes the lock because Run may still be appending; it returns a copy, so the caller holds no
  // reference into guarded state.
  std::string Received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  // Serves one connection, line by line, in one of two modes. In command mode a complete line is
  // looked up in rules_; in data mode lines are only recorded until the lone dot, which is
  // answered with data_reply_.
  void Run() {
    pollfd p{lfd_, POLLIN, 0};
    // The timeout keeps Join from hanging when a test fails before its client connects.
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept(lfd_, nullptr, nullptr);
    SendAll(fd, greeting_);
    std::string buf, line;
    bool in_data = false;
    for (;;) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0) break;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      {
        // Recorded before the line is interpreted, so received_ also holds message data and any
        // unfinished line.
        std::lock_guard l(mu_);
        received_ += c;
      }
      line += c;
      if (c != '\n') continue;
      if (in_data) {
        // The whole line must be a dot, so a stuffed line such as "..lead" stays part of the data.
        if (line == ".\r\n") {
          in_data = false;
          // Holds back only the reply to the end of data, to let a test outlast a client deadline
          // at exactly that point.
          std::this_thread::sleep_for(data_delay_);
          SendAll(fd, data_reply_);
        }
        line.clear();
        continue;
      }
      std::string reply = "250 ok\r\n";
      for (const auto& r : rules_)
        if (line.rfind(r.prefix, 0) == 0) {
          reply = r.reply;
          break;
        }
      SendAll(fd, reply);
      // Data mode follows only a 354 reply. With the default "250 ok" for DATA, the next lines
      // would still be looked up as commands.
      if (line == "DATA\r\n" && reply.rfind("354", 0) == 0) in_data = true;
      // Noted before line is cleared and acted on after the reply is sent, so the client can read
      // its answer before the connection closes.
      bool quit = line == "QUIT\r\n";
      line.clear();
      if (quit) break;
    }
    ::close(fd);
  }
  static void SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the test process when a client gives up in the middle of a long greeting. A short send
      // is continued by the loop.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }

  std::string greeting_;
  std::vector<Rule> rules_;
  std::string data_reply_;
  std::chrono::milliseconds data_delay_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
  // Guards received_ alone; the other fields are set before the thread starts and are only read
  // afterwards.
  std::mutex mu_;
  std::string received_;
};

Result<Client> Connect(const Context& ctx, const std::string& address, const std::string& host) {
  auto conn = DialTCP(ctx, address);
  if (!conn) return std::unexpected(conn.error());
  return NewClient(ctx, std::move(*conn), host);
}

// Drops the trace first, so that cases can compare the complete text and not just a part of it.
std::string ErrText(const Error& e) { return commerr::UnTrace(e).Text(); }

// Keywords are in capitals, as the client expects them. STARTTLS is not offered, so sessions using
// this reply stay unencrypted.
const std::string kEhloBoth = "250-srv\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8\r\n";

// Each case drives the client against a scripted server and checks the
// client's results and the exact bytes that reached the server.
TEST(SmtpClient, ConversationsOnTheWire) {
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Rule> rules;
    // Empty selects the plain "250 ok" when the server is built below.
    std::string data_reply;
    std::string host;  // server name given to the client
    // Runs the client; returns the text to compare with want_result.
    std::function<std::string(Client&)> run;
    std::string want_result;
    std::string want_wire;  // the bytes the server must have received
  };
  // Calls Mail without Hello, so the client has to introduce itself as "localhost" first. The
  // Extension lookup uses lower case on purpose: the name asked for matches in any case, whereas a
  // keyword announced in lower case counts for nothing. It ends with Close, which is why these
  // cases expect no QUIT on the wire.
  auto mail_only = [](Client& c) {
    auto st = c.Mail("a@b.example");
    std::string r = st ? "ok" : ErrText(st.error());
    auto ext = c.Extension("8bitmime");
    r += ext.first ? " 8bit" : " no8bit";
    (void)c.Close();
    return r;
  };
  std::vector<Case> cases = {
      {"both extensions announced", {{"EHLO", kEhloBoth}}, "", "localhost", mail_only, "ok 8bit",
       "EHLO localhost\r\nMAIL FROM:<a@b.example> BODY=8BITMIME SMTPUTF8\r\n"},
      {"EHLO refused, HELO accepted", {{"EHLO", "500 what\r\n"}, {"HELO", "250 hi\r\n"}}, "", "localhost", mail_only,
       "ok no8bit", "EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<a@b.example>\r\n"},
      {"keywords in lower case announce nothing", {{"EHLO", "250-srv\r\n250-8bitmime\r\n250 smtputf8\r\n"}}, "",
       "localhost", mail_only, "ok no8bit", "EHLO localhost\r\nMAIL FROM:<a@b.example>\r\n"},
      {"failed HELO is remembered",
       {{"EHLO", "500 no\r\n"}, {"HELO", "554 go away\r\n"}},
       "",
       "localhost",
       [&](Client& c) {
         std::string r = mail_only(c);
         // mail_only has already closed the connection, so getting "554 go away" again shows that
         // the result of the greeting is kept. The expected bytes confirm that nothing is sent a
         // second time.
         auto again = c.Mail("x@y.example");
         return r + " | " + (again ? "ok" : ErrText(again.error()));
       },
       "554 go away no8bit | 554 go away",
       "EHLO localhost\r\nHELO localhost\r\n"},
      {"Hello after Mail, and CR/LF in addresses",
       {{"EHLO", kEhloBoth}},
       "",
       "localhost",
       [](Client& c) {
         std::string r;
         // The embedded RSET must not become a command of its own; the expected bytes hold only
         // EHLO and the MAIL of the next, valid call.
         auto bad = c.Mail("a@b\r\nRSET");
         r += bad ? "sent" : ErrText(bad.error());
         (void)c.Mail("a@b.example");
         // Too late, since the valid Mail has already made the client send its EHLO; the call
         // reports an error and leaves the wire untouched.
         auto h = c.Hello("other.example");
         r += " | " + (h ? std::string("ok") : ErrText(h.error()));
         // A lone LF is enough for refusal, and no RCPT line reaches the server.
         auto rc = c.Rcpt("x\ny");
         r += " | " + (rc ? std::string("ok") : ErrText(rc.error()));
         (void)c.Close();
         return r;
       },
       "smtp: A line must not contain CR or LF | smtp: Hello called after other methods | smtp: A line must not "
       "contain CR or LF",
       "EHLO localhost\r\nMAIL FROM:<a@b.example> BODY=8BITMIME SMTPUTF8\r\n"},
      {"RCPT accepts 251 and refuses 550",
       {{"EHLO", kEhloBoth}, {"RCPT TO:<fwd", "251 will forward\r\n"}, {"RCPT TO:<bad", "550 5.1.1 no such user\r\n"}},
       "",
       "localhost",
       [](Client& c) {
         (void)c.Hello("me.example");
         (void)c.Mail("a@b.example");
         std::string r = c.Rcpt("fwd@x.example") ? "ok" : "fail";
         auto bad = c.Rcpt("bad@x.example");
         // The code appears twice in the expected "550 550 5.1.1 no such user": once from Code and
         // once from the error's own text. A zero would mean that the error was not a ReplyError.
         const ReplyError* re = bad ? nullptr : AsReplyError(bad.error());
         r += fmt::format(" | {} {}", re ? re->Code : 0, bad ? "" : ErrText(bad.error()));
         (void)c.Quit();
         return r;
       },
       "ok | 550 550 5.1.1 no such user",
       "EHLO me.example\r\nMAIL FROM:<a@b.example> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<fwd@x.example>\r\n"
       "RCPT TO:<bad@x.example>\r\nQUIT\r\n"},
      {"data transparency and final reply text",
       {{"EHLO", kEhloBoth}, {"DATA", "354 go ahead\r\n"}},
       "250-2.0.0 Ok\r\n250 queued as Q1\r\n",
       "localhost",
       [](Client& c) {
         (void)c.Mail("a@b.example");
         (void)c.Rcpt("r@x.example");
         // The writes split a line right after its first dot. The dot ending the first chunk is at
         // a line start and is doubled; the one opening the second chunk is not, so "." and ".two"
         // arrive as "...two". Bare LFs become CRLF, and the unfinished "end" gets a line break
         // before the closing dot.
         auto w = c.Data();
         if (!w) return ErrText(w.error());
         (void)w->Write(".lead\nmid\r\n.");
         (void)w->Write(".two\n\nend");
         // A multi-line reply comes back with its codes removed and its lines joined by LF.
         auto reply = w->Close();
         (void)c.Quit();
         return reply ? *reply : ErrText(reply.error());
       },
       "2.0.0 Ok\nqueued as Q1",
       "EHLO localhost\r\nMAIL FROM:<a@b.example> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<r@x.example>\r\nDATA\r\n"
       "..lead\r\nmid\r\n...two\r\n\r\nend\r\n.\r\nQUIT\r\n"},
      {"empty data and refused end of data",
       {{"EHLO", kEhloBoth}, {"DATA", "354 go ahead\r\n"}},
       "552 too big\r\n",
       "localhost",
       [](Client& c) {
         (void)c.Mail("a@b.example");
         (void)c.Rcpt("r@x.example");
         auto w = c.Data();
         // Closing without a Write still sends an empty line before the dot, hence the expected
         // "\r\n.\r\n" after DATA.
         auto reply = w->Close();
         (void)c.Close();
         return reply ? *reply : ErrText(reply.error());
       },
       "552 too big",
       "EHLO localhost\r\nMAIL FROM:<a@b.example> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<r@x.example>\r\nDATA\r\n"
       "\r\n.\r\n"},
      {"PLAIN answered with a challenge",
       {{"EHLO", kEhloBoth}, {"AUTH", "334 \r\n"}, {"*", "501 cancelled\r\n"}, {"QUIT", "221 bye\r\n"}},
       "",
       "localhost",
       [](Client& c) {
         // PLAIN has nothing to say to a further challenge, so the exchange is cancelled with "*".
         // The caller gets the mechanism's error and not the 501 that answers the cancellation.
         // The QUIT on the wire comes from Auth itself, as this case calls nothing else.
         auto a = PlainAuth("", "user", "s3cret", "localhost");
         auto st = c.Auth(*a);
         return st ? std::string("ok") : ErrText(st.error());
       },
       "unexpected server challenge",
       "EHLO localhost\r\nAUTH PLAIN AHVzZXIAczNjcmV0\r\n*\r\nQUIT\r\n"},
      {"PLAIN refused to a remote name without TLS",
       {{"EHLO", kEhloBoth}, {"QUIT", "221 bye\r\n"}},
       "",
       "mx.remote.example",
       [](Client& c) {
         // The mechanism's host matches the client's, so the refusal is due to the missing TLS on
         // a name that is not local. No AUTH line is sent, which keeps the password off the wire.
         auto a = PlainAuth("", "user", "s3cret", "mx.remote.example");
         auto st = c.Auth(*a);
         return st ? std::string("ok") : ErrText(st.error());
       },
       "unencrypted connection",
       "EHLO localhost\r\nQUIT\r\n"},
      {"PLAIN refused for another host",
       {{"EHLO", kEhloBoth}, {"QUIT", "221 bye\r\n"}},
       "",
       "localhost",
       [](Client& c) {
         // "localhost" would be accepted without TLS, but the credentials are meant for a
         // different host, so they are withheld.
         auto a = PlainAuth("", "user", "s3cret", "smarthost.example");
         auto st = c.Auth(*a);
         return st ? std::string("ok") : ErrText(st.error());
       },
       "wrong host name",
       "EHLO localhost\r\nQUIT\r\n"},
      {"AUTH refused with 535",
       {{"EHLO", kEhloBoth}, {"AUTH", "535 5.7.8 bad credentials\r\n"}, {"*", "501 x\r\n"}, {"QUIT", "221 bye\r\n"}},
       "",
       "127.0.0.1",
       [](Client& c) {
         // The loopback address counts as local just as "localhost" does, so the credentials go
         // out without TLS. After the 535 the client still sends "*" and QUIT, yet the 535 remains
         // the reported error.
         auto a = PlainAuth("", "user", "s3cret", "127.0.0.1");
         auto st = c.Auth(*a);
         const ReplyError* re = st ? nullptr : AsReplyError(st.error());
         return fmt::format("{} {}", re ? re->Code : 0, st ? "" : ErrText(st.error()));
       },
       "535 535 5.7.8 bad credentials",
       "EHLO localhost\r\nAUTH PLAIN AHVzZXIAczNjcmV0\r\n*\r\nQUIT\r\n"},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = std::make_unique<ScriptedServer>("220 scripted ESMTP\r\n", tc.rules,
                                                tc.data_reply.empty() ? "250 ok\r\n" : tc.data_reply);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto c = Connect(ctx, srv->Address(), tc.host);
    ASSERT_TRUE(c) << c.error().Text();
    std::string got = tc.run(*c);
    (void)c->Close();
    cancel();
    EXPECT_EQ(got, tc.want_result);
    // Join waits for the server thread to finish, so the comparison sees the complete session and
    // also catches stray bytes after the last expected command.
    EXPECT_EQ(srv->Join(), tc.want_wire);
  }
}

// The wait for the reply to the end of data under its own context: it
// outlasts the client's deadline and ends with its own context, and the end
// of data is not sent once the client's deadline has passed.
TEST(SmtpClient, EndOfDataReplyUnderItsOwnContext) {
  // The two contexts are given opposite limits, so each outcome can be traced to one of them.
  struct Case {
    std::string name;
    std::chrono::milliseconds client_timeout;
    std::chrono::milliseconds pause_before_close;  // after the data is written
    std::string data_reply;                        // "": no reply at all
    std::chrono::milliseconds data_delay;
    std::chrono::milliseconds reply_cancel;  // the reply context is cancelled after this long
    std::string want;
    bool want_end_of_data;
  };
  // In the first case the client's context ends at 300 ms and the reply comes about 1000 ms after
  // the dot, so "queued" is possible only if the wait follows the reply context. In the third, the
  // 400 ms pause outlasts the 200 ms deadline before Close is called.
  const std::vector<Case> cases = {
      {"reply after the client's deadline", 300ms, 0ms, "250 queued\r\n", 1000ms, 10s, "queued", true},
      {"cancelled reply context ends the wait", 10s, 0ms, "", 0ms, 300ms, "context canceled", true},
      {"client's deadline passed before the end", 200ms, 400ms, "250 queued\r\n", 0ms, 10s,
       "context deadline exceeded", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv("220 scripted ESMTP\r\n", {{"EHLO", kEhloBoth}, {"DATA", "354 go ahead\r\n"}},
                       tc.data_reply, tc.data_delay);
    auto [ctx, cancel] = WithTimeout(Context::Background(), tc.client_timeout);
    auto c = Connect(ctx, srv.Address(), "localhost");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->Mail("a@b.example"));
    ASSERT_TRUE(c->Rcpt("r@x.example"));
    auto w = c->Data();
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE(w->Write("Subject: x\r\n\r\nbody\r\n"));
    std::this_thread::sleep_for(tc.pause_before_close);
    auto [rctx, rcancel] = WithCancel(Context::Background());
    // A second context used only to release the canceller early; cancelling it leaves rctx alone.
    auto [done, finish] = WithCancel(Context::Background());
    std::thread canceller([&, after = tc.reply_cancel, f = rcancel, d = done] {
      // The reply context is cancelled only if the wait runs out before finish() is called.
      if (!d.WaitFor(after)) f();
    });
    auto r = w->Close(rctx);
    // Must come before the join, which would otherwise last the full reply_cancel, ten seconds in
    // two of the cases.
    finish();
    canceller.join();
    rcancel();
    cancel();
    (void)c->Close();
    EXPECT_EQ(r ? *r : ErrText(r.error()), tc.want);
    std::string wire = srv.Join();
    // The data already ends in CRLF, so the dot follows directly. When the client's deadline has
    // passed, the recording must stop at "body\r\n".
    EXPECT_EQ(wire.ends_with("body\r\n.\r\n"), tc.want_end_of_data) << wire;
  }
}

// What a kept connection needs before its next transaction: Idle() sees
// what the server sent unasked, Reset() checks the session, and SetContext()
// moves the I/O under a new deadline.
TEST(SmtpClient, KeptConnectionChecks) {
  // want_reset is compared only when want_idle is true, because a connection that is not idle gets
  // no Reset under a live context.
  struct Case {
    std::string name;
    std::string data_reply;
    std::string rset_reply;
    bool want_idle;
    std::string want_reset;  // "ok" or the error text
  };
  // The unasked 421 is part of data_reply, so it is sent together with the 250. Close must still
  // return "queued" and leave the extra line to be noticed by Idle.
  const std::vector<Case> cases = {
      {"quiet after its reply", "250 queued\r\n", "250 reset\r\n", true, "ok"},
      {"unasked 421 after the reply", "250 queued\r\n421 4.3.2 closing\r\n", "250 reset\r\n", false, ""},
      {"RSET refused", "250 queued\r\n", "421 4.3.2 busy\r\n", true, "421 4.3.2 busy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv("220 scripted ESMTP\r\n",
                       {{"EHLO", kEhloBoth}, {"DATA", "354 go ahead\r\n"}, {"RSET", tc.rset_reply}}, tc.data_reply);
    auto [first, cancelFirst] = WithCancel(Context::Background());
    auto c = Connect(first, srv.Address(), "localhost");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->Mail("a@b.example"));
    ASSERT_TRUE(c->Rcpt("r@x.example"));
    auto w = c->Data();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("Subject: x\r\n\r\nbody\r\n"));
    auto r = w->Close();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "queued");
    std::this_thread::sleep_for(100ms);  // the unasked line arrives
    EXPECT_EQ(c->Idle(), tc.want_idle);
    // The first context has ended: its client would fail every I/O now.
    cancelFirst();
    // Fails on the ended context without sending RSET; the check of the wire at the end of the
    // loop relies on that.
    auto again = c->Reset();
    EXPECT_EQ(again ? "ok" : ErrText(again.error()), "context canceled");
    if (tc.want_idle) {
      auto [next, cancelNext] = WithTimeout(Context::Background(), 5s);
      // An ended context does not spoil the connection: once replaced, the same client can send
      // RSET and read the reply.
      c->SetContext(next);
      auto st = c->Reset();
      EXPECT_EQ(st ? "ok" : ErrText(st.error()), tc.want_reset);
      if (!st) {
        const ReplyError* re = AsReplyError(st.error());
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(re->Code, 421);
      }
      cancelNext();
    }
    (void)c->Close();
    EXPECT_FALSE(c->Idle());
    std::string wire = srv.Join();
    // Requires RSET directly after the closing dot, so an RSET leaked by the cancelled call would
    // show up as a second one. For the connection that was not idle, no RSET may appear at all.
    EXPECT_EQ(wire.ends_with(".\r\nRSET\r\n"), tc.want_idle) << wire;
  }

  // A server that hung up is seen without any I/O.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Greets and hangs up at once. The greeting precedes the end of the stream, so Connect still
  // succeeds and only the later Idle call can reveal the hang-up.
  std::thread peer([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    (void)!::write(fd, "220 hi\r\n", 8);
    ::close(fd);
  });
  auto c = Connect(Context::Background(), fmt::format("127.0.0.1:{}", ntohs(a.sin_port)), "localhost");
  peer.join();
  ::close(lfd);
  ASSERT_TRUE(c) << c.error().Text();
  // Leaves time for the hang-up to reach the client's socket, as Idle does not wait for it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c->Idle());
}

// Greetings a server may send, good, malformed, hostile or none at all.
TEST(SmtpClient, GreetingsAndReplyLimits) {
  // Each line has 4 + 60 + 2 = 66 bytes, so the loop stops at 1986 lines, or 131076 bytes. All are
  // "220-" continuation lines well below the line limit, so only the limit on the whole reply can
  // end the reading.
  std::string many_lines;
  while (many_lines.size() <= 2 * kMaxReplyBytes) many_lines += "220-" + std::string(60, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string greeting;
    std::chrono::milliseconds timeout;
    std::string want;  // "" for success, else the error text
    int want_code;     // code of the reply error, 0 for none
  };
  // A reply needs three digits with a value of at least 100, then a space or a hyphen. The endless
  // line is 12288 bytes without a line break, against a limit of 4096.
  std::vector<Case> cases = {
      {"multi-line greeting", "220-first\r\n220 second\r\n", 10s, "", 0},
      {"refusal", "554 no service here\r\n", 10s, "554 no service here", 554},
      {"too short", "22\r\n", 10s, "short response: 22", 0},
      {"no separator", "220x hi\r\n", 10s, "short response: 220x hi", 0},
      {"letters for digits", "abc hello\r\n", 10s, "invalid response code: abc hello", 0},
      {"code below 100", "099 x\r\n", 10s, "invalid response code: 099 x", 0},
      {"endless line", std::string(3 * kMaxReplyLine, 'x'), 10s, "smtp: reply line too long", 0},
      {"endless reply", many_lines, 10s, "smtp: reply too long", 0},
      {"silent server", "", 300ms, "context deadline exceeded", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No Join is needed here: the destructor waits for the thread, which ends on QUIT or when
    // NewClient closes the connection after a bad greeting.
    ScriptedServer srv(tc.greeting, {{"QUIT", "221 bye\r\n"}});
    auto [ctx, cancel] = WithTimeout(Context::Background(), tc.timeout);
    auto start = std::chrono::steady_clock::now();
    auto c = Connect(ctx, srv.Address(), "localhost");
    if (tc.want.empty()) {
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_TRUE(c->Quit());
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(ErrText(c.error()), tc.want);
      const ReplyError* re = AsReplyError(c.error());
      EXPECT_EQ(re ? re->Code : 0, tc.want_code);
      if (tc.name == "silent server") {
        EXPECT_TRUE(commerr::Is(c.error(), ErrDeadlineExceeded()));
        // The server gives up by itself only after ten seconds, so finishing within five shows
        // that the client's own deadline ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      }
    }
    cancel();
  }
}

// A real SMTP server (aiosmtpd) on 127.0.0.1 with STARTTLS and AUTH PLAIN; each
// accepted message is written as JSON to a file.
const char kPeerScript[] = R"PY(
import base64, json, socket, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword
certfile, keyfile, out, maxver = sys.argv[1:5]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(certfile, keyfile)
if maxver == "1.2":
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
logins = []
def authenticator(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"user" and data.password == b"s3cret"
    logins.append({"mechanism": mechanism, "login": data.login.decode(), "ok": ok})
    return AuthResult(success=ok, handled=False)
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out, "w") as f:
            json.dump({"from": envelope.mail_from, "mail_options": envelope.mail_options,
                       "rcpt": envelope.rcpt_tos, "tls": session.ssl is not None, "logins": logins,
                       "content": base64.b64encode(envelope.original_content).decode()}, f)
        return "250 OK queued as ABC123"
c = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx, require_starttls=True,
               authenticator=authenticator, enable_SMTPUTF8=True, decode_data=False)
c.start()
print("READY", port, flush=True)
sys.stdin.read()
c.stop()
)PY";

// Runs the Python server as a child whose lifetime hangs on its standard input: the script serves
// until it reads end of file there, and the destructor causes that by closing the pipe. The port
// comes back in a "READY <port>" line on standard output.
class PeerProcess {
 public:
  // Starts the peer; empty Error on success.
  std::string Start(const std::string& dir, const std::string& maxver) {
    std::string script = dir + "/peer.py";
    std::ofstream(script) << kPeerScript;
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own input, or it would never see end of file
    // when the parent closes its copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string log = dir + "/peer.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"/usr/bin/python3", script, dir + "/cert.pem", dir + "/key.pem",
                                      dir + "/out.json", maxver};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // posix_spawn returns an error number. Resetting pid_ keeps the destructor from waiting for a
    // child that does not exist, while stdin_ is already stored and gets closed there.
    if (rc) {
      pid_ = -1;
      ::close(out[0]);
      return "cannot run /usr/bin/python3";
    }
    std::string line;
    // Reads until the line break, with up to 20 seconds for each byte. A child that dies early
    // ends the loop through end of file, because the parent has closed its copy of the write end;
    // the text so far then goes into the error.
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char ch;
      if (::read(out[0], &ch, 1) != 1 || ch == '\n') break;
      line += ch;
    }
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) return "peer did not start: " + line;
    port_ = std::stoi(line.substr(6));
    return "";
  }
  ~PeerProcess() {
    // Ask first, then force: end of file lets the script stop its server, 50 polls of 100 ms give
    // it about five seconds, and after that it is killed and reaped.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(100ms);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Probes the same interpreter path that Start runs, plus the openssl command line tool that
// creates the certificate.
bool HavePeer() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0 &&
         std::system("openssl version >/dev/null 2>&1") == 0;
}

// Standard Base64 with padding, independent of the client's own encoder. Three bytes form a 24-bit
// value that is cut into four 6-bit indexes: "ab" gives 24, 22 and 8, thus "YWI=". The uint8_t
// casts keep bytes above 0x7f from being sign-extended into the neighbouring bits.
std::string B64(std::string_view in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0) |
                 (i + 2 < in.size() ? uint8_t(in[i + 2]) : 0);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

TEST(SmtpClient, RealServerWithStartTLSAndPlain) {
  if (!HavePeer()) {
    ORVO_SKIP_OR_FAIL("python3-aiosmtpd or openssl missing");
  }
  testing::TempDir dir;
  // The certificate is self-signed, so the same file serves as the server's certificate and as the
  // trusted root in the verifying cases.
  std::string gen = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
      dir.path());
  ASSERT_EQ(std::system(gen.c_str()), 0);

  // Mixes CRLF with bare LF, includes a line that is only a dot, and lacks a final line break. The
  // literal is split after \xbc because the following "d" would otherwise be read as part of the
  // hex escape.
  const std::string message = "Subject: h\xc3\xa9llo\r\n\r\n.dot line\r\nb\xc3\xbc" "dy\n.\nend";
  // What the server must hold after removing the stuffed dots: the same text with all line ends as
  // CRLF and the last line completed.
  const std::string received = "Subject: h\xc3\xa9llo\r\n\r\n.dot line\r\nb\xc3\xbc" "dy\r\n.\r\nend\r\n";
  struct Case {
    std::string name;
    std::string server_max;  // "1.2" caps the server, "-" leaves its defaults
    TLSConfig tls;
    std::string password;  // empty: no AUTH
    std::string want_err;  // prefix of the expected error; empty for delivery
  };
  std::string ca = dir.path() + "/cert.pem";
  // The opportunistic case gives a name that the certificate lacks and no root, and must still
  // deliver. The next-to-last case trusts the root but asks for another name, so only the name
  // check can fail it.
  std::vector<Case> cases = {
      {"verified certificate and PLAIN", "-", {TLS1_2_VERSION, "localhost", false, ca}, "s3cret", ""},
      {"opportunistic, no verification", "-", {TLS1_2_VERSION, "client.example", true, ""}, "", ""},
      {"wrong password", "-", {TLS1_2_VERSION, "localhost", false, ca}, "wr0ngpass", "535 "},
      {"certificate for another name", "-", {0, "mail.other.example", false, ca}, "", "smtp: TLS handshake"},
      {"minimum above what the server offers", "1.2", {TLS1_3_VERSION, "localhost", false, ca}, "",
       "smtp: TLS handshake"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes the previous case's result, so that the file read below can only come from this
    // delivery.
    std::remove((dir.path() + "/out.json").c_str());
    // A fresh server for each case also starts with an empty login list, which the count at the
    // end depends on.
    PeerProcess peer;
    std::string perr = peer.Start(dir.path(), tc.server_max);
    ASSERT_EQ(perr, "");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto c = Connect(ctx, peer.Address(), "localhost");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->Hello("client.example"));
    EXPECT_TRUE(c->Extension("starttls").first);
    Status st = c->StartTLS(tc.tls);
    std::string reply;
    if (st) {
      EXPECT_TRUE(c->IsTLS());
      // What was announced before the handshake must no longer count: the server does not offer
      // STARTTLS inside TLS.
      EXPECT_FALSE(c->Extension("STARTTLS").first);
      if (!tc.password.empty()) {
        auto a = PlainAuth("", "user", tc.password, "localhost");
        st = c->Auth(*a);
      }
    }
    // Each step runs only if the one before succeeded, so st ends up holding the first failure,
    // whichever stage it came from.
    if (st) st = c->Mail("sender@example.com");
    if (st) st = c->Rcpt("rcpt@example.org");
    if (st) {
      auto w = c->Data();
      if (!w) st = std::unexpected(w.error());
      if (st) st = w->Write(message);
      if (st) {
        auto r = w->Close();
        if (r) reply = *r;
        else st = std::unexpected(r.error());
      }
    }
    if (st) st = c->Quit();
    (void)c->Close();
    cancel();

    if (!tc.want_err.empty()) {
      ASSERT_FALSE(st);
      // Takes the full text and not ErrText, so the searches for the password below cover all that
      // the error would print.
      std::string text = st.error().Text();
      EXPECT_EQ(text.rfind(tc.want_err, 0), 0u) << text;
      // Searching for an empty string would succeed at position 0, so cases without a password
      // look for a byte that the text should not contain.
      EXPECT_EQ(text.find(tc.password.empty() ? "\x01" : tc.password), std::string::npos);
      // Also looks for the credentials in their encoded form, as sent on the AUTH line. The length
      // 6 is explicit because the literal contains NUL bytes, at which a plain string constructor
      // would stop.
      EXPECT_EQ(text.find(B64(std::string("\0user\0", 6) + tc.password)), std::string::npos);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(reply, "OK queued as ABC123");
    std::ifstream in(dir.path() + "/out.json");
    ASSERT_TRUE(in);
    auto got = nlohmann::json::parse(in);
    EXPECT_EQ(got["from"], "sender@example.com");
    EXPECT_EQ(got["mail_options"], nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}));
    EXPECT_EQ(got["rcpt"], nlohmann::json::array({"rcpt@example.org"}));
    EXPECT_EQ(got["tls"], true);
    // The peer stores the body in Base64 so that JSON can carry its exact bytes; encoding the
    // expected text the same way compares them byte for byte.
    EXPECT_EQ(got["content"], B64(received));
    EXPECT_EQ(got["logins"].size(), tc.password.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace orvo::smtp
