// IMAP sessions over the SQL mail storage, two of them on one folder with
// the other's command run between two statements of the first: every
// session's numbering stays the one its client was told.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "mailengine/imap/session/session.h"
#include "mailengine/mbox/mbox.h"
#include "plugins/modules/mailstorage/pgsql2/testutil/plugin_env.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testutil::PluginEnv;
namespace session = mailengine::imap::session;

// The settings the sessions read and a new user's INBOX (box) with the
// messages m1, m2 and m3: where most tests here start.
void FillInbox(PluginEnv& env, const std::string& lp, std::shared_ptr<Folder>& box) {
  ASSERT_TRUE(cfg::InitSettings(env.ctx));
  box = env.Inbox(lp);
  ASSERT_TRUE(box);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(env.Append(*box, "INBOX", test::Message(fmt::format("m{}", i))));
}

// One logged-in session of addr with the folder numbering its client keeps
// from the answers, as RFC 3501 has a client keep it: uids[n-1] is the UID
// of message n, 0 until an answer names it. Commands are served on the
// calling thread, so another session's command can run inside one of its
// statements.
class Client {
 public:
  Client(PluginEnv& env, const std::string& addr)
      : env_(env), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), sock_(io_) {
    sock_.connect(acc_.local_endpoint());
    auto made = session::Session::New(env.ctx, false, util::netconn::Connection::New(acc_.accept()));
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    if (!made) return;
    s_ = std::move(*made);
    auto mb = mailengine::mbox::MBox::NewMBox(env.ctx, addr);
    EXPECT_TRUE(mb) << (mb ? "" : mb.error().Text());
    if (mb) s_->Mbox = *mb;
    s_->authenticated = true;
  }
  ~Client() {
    if (s_ && s_->Mbox) s_->Mbox->Close(env_.ctx);
  }

  // Serves one command line (tag: its first word) and applies its untagged
  // answers to uids; the tagged line, or a description of the first answer
  // that disagrees with the numbering.
  std::string Cmd(const std::string& line) {
    const std::string tag = line.substr(0, line.find(' '));
    lines.clear();
    asio::write(sock_, asio::buffer(line + "\r\n"));
    s_->Process(env_.ctx);
    std::string bad;
    for (;;) {
      const std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.data().size());
      pollfd pfd{sock_.native_handle(), POLLIN, 0};
      if (held.find("\r\n") == std::string_view::npos && ::poll(&pfd, 1, 10000) <= 0) return "no answer";
      const std::size_t n = asio::read_until(sock_, buf_, "\r\n");
      std::string got(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n - 2);
      buf_.consume(n);
      if (got.rfind(tag + " ", 0) == 0) return bad.empty() ? got : bad;
      lines.push_back(got);
      if (bad.empty()) bad = apply(got);
    }
  }
  // Sends the lines at once, as a pipelining client does, and serves them
  // until the last one's tagged answer: every answer line, in order.
  std::vector<std::string> Pipelined(const std::vector<std::string>& cmds) {
    std::string all;
    for (const auto& c : cmds) all += c + "\r\n";
    asio::write(sock_, asio::buffer(all));
    const std::string last = cmds.back().substr(0, cmds.back().find(' ')) + " ";
    std::vector<std::string> out;
    while (out.empty() || out.back().rfind(last, 0) != 0) {
      s_->Process(env_.ctx);
      // Each Process serves one command or more: read up to the tagged line
      // of the last one it served (no more arrive once nothing is waiting).
      for (;;) {
        const std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.data().size());
        pollfd pfd{sock_.native_handle(), POLLIN, 0};
        if (held.find("\r\n") == std::string_view::npos && ::poll(&pfd, 1, 200) <= 0) break;
        const std::size_t n = asio::read_until(sock_, buf_, "\r\n");
        out.emplace_back(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n - 2);
        buf_.consume(n);
        if (out.back().rfind(last, 0) == 0) break;
      }
    }
    return out;
  }
  std::vector<uint64_t> uids;
  // The untagged answers of the last command.
  std::vector<std::string> lines;

 private:
  // "" when the line fits the numbering.
  std::string apply(const std::string& line) {
    unsigned long long n = 0, uid = 0;
    char word[16] = {};
    if (std::sscanf(line.c_str(), "* %llu %15s", &n, word) != 2) return "";
    const std::string w = word;
    if (w == "EXPUNGE") {
      if (n == 0 || n > uids.size()) return fmt::format("{} of {} messages", line, uids.size());
      uids.erase(uids.begin() + long(n - 1));
    } else if (w == "EXISTS") {
      if (n < uids.size()) return fmt::format("{} after {} messages", line, uids.size());
      uids.resize(n, 0);
    } else if (w == "FETCH" && std::sscanf(line.c_str(), "* %*u FETCH (UID %llu", &uid) == 1) {
      if (n == 0 || n > uids.size()) return fmt::format("{} of {} messages", line, uids.size());
      if (uids[n - 1] != 0 && uids[n - 1] != uid) return fmt::format("{}: the client has UID {}", line, uids[n - 1]);
      // A message it did not know yet lies between its neighbours' UIDs.
      for (std::size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] != 0 && i + 1 != n && (i + 1 < n ? uids[i] >= uid : uids[i] <= uid))
          return fmt::format("{}: out of order as message {}", line, n);
      }
      uids[n - 1] = uid;
    }
    return "";
  }

  PluginEnv& env_;
  asio::io_context io_;
  tcp::acceptor acc_;
  tcp::socket sock_;
  asio::streambuf buf_;
  std::unique_ptr<session::Session> s_;
};

class ImapSessions : public test::BoxSuite {};

// B expunges message 2 just after A's NOOP refreshed the folder (its one
// statement read the new numbering and took the recent message delivered
// before, so that the update has news to tell). A's numbering still holds
// message 2 until its next update reports it; the FETCH and STORE by number
// in between mean what A's client holds.
TEST_F(ImapSessions, AnExpungeDuringAnUpdateIsToldByTheNextOne) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  Client a(env, lp + "@" + test::kDomain), b(env, lp + "@" + test::kDomain);
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  ASSERT_EQ(a.Cmd("a2 FETCH 1:* (UID)"), "a2 OK FETCH completed.");
  ASSERT_EQ(a.uids.size(), 3u);
  const std::vector<uint64_t> first = a.uids;
  ASSERT_EQ(b.Cmd("b1 SELECT INBOX"), "b1 OK [READ-WRITE] Select completed");
  ASSERT_EQ(b.Cmd("b2 STORE 2 +FLAGS.SILENT (\\Deleted)"), "b2 OK STORE completed.");
  ASSERT_TRUE(env.Append(*box, "INBOX", test::Message("m4")));

  EXPECT_EQ(a.Cmd("a3 NOOP"), "a3 OK NOOP completed");
  EXPECT_EQ(a.lines, (std::vector<std::string>{"* 4 EXISTS", "* 4 RECENT"}));
  EXPECT_EQ(b.Cmd("b3 EXPUNGE"), "b3 OK EXPUNGE completed.");
  // Message 2 is gone but still in A's numbering: the others are answered.
  EXPECT_EQ(a.Cmd("a4 FETCH 1:* (UID)"), "a4 NO [EXPUNGEISSUED] Some of the requested messages no longer exist");
  ASSERT_EQ(a.uids.size(), 4u);
  EXPECT_EQ(std::vector<uint64_t>(a.uids.begin(), a.uids.begin() + 3), first);
  // Message 3 of A's client is the third it was told of.
  EXPECT_EQ(a.Cmd("a5 STORE 3 +FLAGS.SILENT (\\Flagged)"), "a5 OK STORE completed.");
  EXPECT_EQ(b.Cmd(fmt::format("b4 UID FETCH {} (FLAGS)", first[2])), "b4 OK UID FETCH completed.");
  EXPECT_EQ(b.lines, std::vector<std::string>{fmt::format("* 2 FETCH (UID {} FLAGS (\\Flagged))", first[2])});

  EXPECT_EQ(a.Cmd("a6 NOOP"), "a6 OK NOOP completed");
  EXPECT_EQ(a.Cmd("a7 FETCH 1:* (UID)"), "a7 OK FETCH completed.");
  EXPECT_EQ(a.uids, (std::vector<uint64_t>{first[0], first[2], a.uids.back()}));
  EXPECT_GT(a.uids.back(), first[2]);
}

// The message of an APPEND to the selected folder is stored; the folder's
// figures read after it fail (the database went away between the two
// statements): the APPEND is answered OK, as it took the message, and the
// next command tells the news.
TEST_F(ImapSessions, AnAppendStoredIsAnsweredOkWhenTheReadAfterItFails) {
  if (db()->OnCluster()) GTEST_SKIP() << "the failure is made by renaming a table";
  PluginEnv env(db());
  ASSERT_TRUE(cfg::InitSettings(env.ctx));
  const std::string lp = PluginEnv::NewUser();
  auto box = env.Inbox(lp);
  ASSERT_TRUE(box);
  ASSERT_TRUE(env.Append(*box, "INBOX", test::Message("m1")));
  env.groups->known.insert(lp + "@" + test::kDomain);
  Client a(env, lp + "@" + test::kDomain);
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  const std::string table = ifaces::Table(box->Prefix(), "message");
  const std::string msg = "Subject: m2\r\n\r\nbody\r\n";
  bool stored = false;
  {
    test::StepBefore gone(
        [&](std::string_view sql) {
          if (stored) return true;
          stored = sql.find("insert into " + table) != std::string_view::npos;
          return false;
        },
        [&] { env.Exec(fmt::format("alter table {} rename to messages_gone", table)); });
    EXPECT_EQ(a.Cmd(fmt::format("a2 APPEND INBOX {{{}}}\r\n{}", msg.size(), msg)), "a2 OK APPEND completed.");
    ASSERT_TRUE(gone.Ran());
  }
  env.Exec("alter table messages_gone rename to " + table);
  EXPECT_EQ(env.Subjects(*box), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(a.Cmd("a3 NOOP"), "a3 OK NOOP completed");
  EXPECT_EQ(a.uids.size(), 2u);
}

// The database goes away as an APPEND stores its message (the statement
// that also tests the registration): the APPEND is a temporary failure and
// the session goes on, and the next APPEND stores the message once.
TEST_F(ImapSessions, AnAppendDuringADatabaseOutageKeepsTheSession) {
  if (db()->OnCluster()) GTEST_SKIP() << "the outage is made by ending the server's sessions";
  PluginEnv env(db());
  ASSERT_TRUE(cfg::InitSettings(env.ctx));
  const std::string lp = PluginEnv::NewUser();
  auto box = env.Inbox(lp);
  ASSERT_TRUE(box);
  env.groups->known.insert(lp + "@" + test::kDomain);
  Client a(env, lp + "@" + test::kDomain);
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  const std::string msg = "Subject: m1\r\n\r\nbody\r\n";
  const std::string append = fmt::format("APPEND INBOX {{{}}}\r\n{}", msg.size(), msg);
  {
    test::StepBefore outage("with r as (select exists (select 1 from mailboxes where email = ", [&] {
      env.Exec("select pg_terminate_backend(pid) from pg_stat_activity "
               "where datname = current_database() and pid <> pg_backend_pid()");
    });
    EXPECT_EQ(a.Cmd("a2 " + append), "a2 NO [UNAVAILABLE] Temporary failure, try again later");
    ASSERT_TRUE(outage.Ran());
  }
  EXPECT_EQ(a.Cmd("a3 " + append), "a3 OK APPEND completed.");
  EXPECT_EQ(env.Subjects(*box), std::vector<std::string>{"m1"});
}

// Each command waits for the database as few times as it can: the mailbox's
// registration is checked inside a statement the command sends anyway, and
// the flag names (for a FLAGS line on a keyword made elsewhere) are read
// again only when the refresh or the FETCH counted other flags than those
// last read. A single-UID FETCH of FLAGS sent three statements, then two,
// a NOOP three.
TEST_F(ImapSessions, CommandsCheckTheRegistrationInTheirOwnStatements) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  const auto uids = env.Uids(*box);
  Client a(env, lp + "@" + test::kDomain);
  struct Case {
    std::string line, ok;
    int statements;  // 0: not counted (the first refresh takes the recent messages)
  } cases[] = {
      {"a1 SELECT INBOX", "a1 OK [READ-WRITE] Select completed", 0},
      {"a2 NOOP", "a2 OK NOOP completed", 1},
      {fmt::format("a3 UID FETCH {} (UID FLAGS BODY.PEEK[HEADER])", uids[1]), "a3 OK UID FETCH completed.", 1},
      {fmt::format("a4 UID FETCH {} (UID FLAGS BODY.PEEK[HEADER])", uids[1]), "a4 OK UID FETCH completed.", 1},
      {fmt::format("a5 UID FETCH {} (BODY.PEEK[HEADER])", uids[1]), "a5 OK UID FETCH completed.", 1},
      {"a6 FETCH 1:* FLAGS", "a6 OK FETCH completed.", 1},
      {"a7 SEARCH UNSEEN", "a7 OK SEARCH completed.", 1},
      {"a8 STATUS INBOX (MESSAGES UNSEEN)", "a8 OK STATUS completed.", 0},
      {"a9 CHECK", "a9 OK CHECK completed", 1},
      {"a10 STORE 1 +FLAGS (\\Flagged)", "a10 OK STORE completed.", 0},
      {"a11 STORE 2:3 -FLAGS.SILENT (\\Seen)", "a11 OK STORE completed.", 0},
      {"a12 STORE 3 +FLAGS.SILENT (\\Deleted)", "a12 OK STORE completed.", 0},
      {"a13 EXPUNGE", "a13 OK EXPUNGE completed.", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    std::string answer;
    {
      util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) { sent.emplace_back(sql); });
      answer = a.Cmd(c.line);
    }
    EXPECT_EQ(answer, c.ok);
    std::string all;
    for (const auto& q : sent) all += "\n  " + q.substr(0, 160);
    for (const auto& q : sent) {
      EXPECT_NE(q.rfind("select count(*) from mailboxes", 0), 0u)
          << c.line << ": a statement only for the registration:" << all;
      // The flag list the session asks for after a command: answered from
      // the flags a statement of the command counted.
      EXPECT_NE(q.rfind("select exists (select 1 from mailboxes where email = $1::text), array(select name from", 0), 0u)
          << c.line << ": a statement only for the flag names:" << all;
    }
    if (c.statements) {
      EXPECT_EQ(int(sent.size()), c.statements) << c.line << ":" << all;
    }
  }
  // The open of another folder makes it when it is missing in one statement,
  // with no transaction around it.
  std::vector<std::string> sent;
  {
    util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) { sent.emplace_back(sql); });
    EXPECT_EQ(a.Cmd("a14 STATUS Sent (MESSAGES)"), "a14 OK STATUS completed.");
  }
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "begin"), 0);
}

// The commands of a short writing session, each while another session
// writes to the same INBOX between them: the statements each sends. A
// refresh that takes recent messages takes them in its own statement (it
// sent a take of its own after it), an APPEND is stored by a statement that
// tests the registration (a test of its own came first), a folder list reads
// the shared folders with the own ones, and the open of COPY's target tests
// the registration as it makes sure of the folder; a COPY of a user without
// a quota reads no usage. The counts before: SELECT and NOOP 2, LIST 2,
// COPY 6 (then 4), APPEND 4.
TEST_F(ImapSessions, AWritingSessionSendsFewStatementsPerCommand) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  env.groups->known.insert(lp + "@" + test::kDomain);  // a user of no quota
  Client a(env, lp + "@" + test::kDomain);
  const std::string msg = "Subject: appended\r\n\r\nbody\r\n";
  struct Case {
    std::string line, ok;
    int statements;
  } cases[] = {
      {"a1 LIST \"\" \"*\"", "a1 OK LIST completed.", 1},
      {"a2 STATUS INBOX (MESSAGES UIDNEXT UNSEEN)", "a2 OK STATUS completed.", 1},
      {"a3 SELECT INBOX", "a3 OK [READ-WRITE] Select completed", 1},
      {"a4 FETCH 1:3 (UID FLAGS ENVELOPE BODY.PEEK[HEADER.FIELDS (From To Subject Date)])", "a4 OK FETCH completed.", 1},
      {"a5 FETCH 2 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1] BODY.PEEK[TEXT]<0.2048>)",
       "a5 OK FETCH completed.", 1},
      {"a6 COPY 1:2 Sent", "a6 OK COPY completed.", 3},
      {"a7 STORE 1 +FLAGS (\\Flagged)", "a7 OK STORE completed.", 1},
      {"a8 STORE 2 +FLAGS (\\Deleted)", "a8 OK STORE completed.", 1},
      {"a9 EXPUNGE", "a9 OK EXPUNGE completed.", 1},
      {fmt::format("a10 APPEND INBOX (\\Seen) {{{}}}\r\n{}", msg.size(), msg), "a10 OK APPEND completed.", 2},
      {"a11 NOOP", "a11 OK NOOP completed", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Another session's delivery: every refresh has a recent message to take.
    ASSERT_TRUE(env.Append(*box, "INBOX", test::Message(fmt::format("other{}", ++n))));
    std::vector<std::string> sent;
    std::string answer;
    {
      util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) { sent.emplace_back(sql); });
      answer = a.Cmd(c.line);
    }
    EXPECT_EQ(answer, c.ok) << c.line;
    std::string all;
    for (const auto& q : sent) all += "\n  " + q.substr(0, 120);
    EXPECT_EQ(int(sent.size()), c.statements) << c.line << ":" << all;
  }
  // What the session was told holds: every message of the folder, once.
  EXPECT_EQ(a.Cmd("a12 FETCH 1:* (UID)"), "a12 OK FETCH completed.");
  const auto stored = env.Uids(*box);
  EXPECT_EQ(a.uids, std::vector<uint64_t>(stored.begin(), stored.end()));
}

// COPYs of other messages of the same shape of set (a range, a list, by
// number or by UID) send the same statements, the messages' UIDs as values:
// a connection plans each once, not at every COPY. Each copies what it
// names.
TEST_F(ImapSessions, CopiesOfOtherMessagesSendTheSameStatements) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  ASSERT_TRUE(env.Append(*box, "INBOX", test::Message("m4")));
  env.groups->known.insert(lp + "@" + test::kDomain);
  Client a(env, lp + "@" + test::kDomain);
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  ASSERT_EQ(a.Cmd("a2 FETCH 1:* (UID)"), "a2 OK FETCH completed.");
  ASSERT_EQ(a.uids.size(), 4u);
  auto sent = [&](const std::string& line) {
    std::vector<std::string> texts;
    {
      util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) { texts.emplace_back(sql); });
      const std::string tag = line.substr(0, line.find(' '));
      const bool byUid = line.find(" UID ") != std::string::npos;
      EXPECT_EQ(a.Cmd(line), tag + (byUid ? " OK UID COPY completed." : " OK COPY completed.")) << line;
    }
    return texts;
  };
  const std::string u = std::to_string(a.uids[0]), v = std::to_string(a.uids[2]), w = std::to_string(a.uids[3]);
  const std::pair<std::string, std::string> pairs[] = {
      {"b1 COPY 1:2 Sent", "b2 COPY 3:4 Sent"},
      {"b3 COPY 1,3 Sent", "b4 COPY 2,4 Sent"},
      {"b5 UID COPY " + u + " Sent", "b6 UID COPY " + w + " Sent"},
      {"b7 UID COPY " + u + "," + v + " Sent", "b8 UID COPY " + u + "," + w + " Sent"},
  };
  for (const auto& [first, second] : pairs) {
    const auto one = sent(first), other = sent(second);
    EXPECT_FALSE(one.empty()) << first;
    EXPECT_EQ(one, other) << first << " / " << second;
  }
  auto sentBox = env.Inbox(lp);
  ASSERT_TRUE(sentBox);
  auto copied = sentBox->GetFolder(env.ctx, "Sent");
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)->GetCurrentMsgCount(env.ctx).value_or(0), 14u);
}

// A login and SELECT of a folder whose messages another session took as
// recent: the open's one read also tests the mailbox schema's version
// (where the dialect can fold it in) and that INBOX and the default folders
// are subscribed, so the login's subscriptions read nothing of their own;
// and the SELECT reads the flag names with the
// folder's state (they were a statement of their own after it). SELECT
// INBOX reads no folder list (nor the shared folders it lists), so it waits
// for the state alone.
TEST_F(ImapSessions, ALoginAndSelectReadNoRegistrationOrFlagsApart) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  {
    Client first(env, lp + "@" + test::kDomain);
    ASSERT_EQ(first.Cmd("f1 SELECT INBOX"), "f1 OK [READ-WRITE] Select completed");
  }
  std::vector<std::string> login, select;
  std::vector<std::string>* into = &login;
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) { into->emplace_back(sql); });
  Client a(env, lp + "@" + test::kDomain);
  into = &select;
  EXPECT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  std::string all;
  for (const auto& q : login) all += "\n  login: " + q.substr(0, 120);
  for (const auto& q : select) all += "\n  select: " + q.substr(0, 120);
  for (const auto& q : login) EXPECT_NE(q.rfind("select count(*) from mailboxes", 0), 0u) << all;
  // The open's check (the CockroachDB flavour reads the schema version
  // before it).
  EXPECT_EQ(login.size(), db()->Cockroach() ? 2u : 1u) << all;
  EXPECT_EQ(select.size(), 1u) << all;
  EXPECT_TRUE(std::any_of(a.lines.begin(), a.lines.end(), [](const std::string& l) {
    return l.rfind("* FLAGS (", 0) == 0 && l.find("\\Seen") != std::string::npos;
  })) << "no FLAGS line";
}

// A keyword that another session made is announced (* FLAGS, PERMANENTFLAGS)
// before the first line that shows it, though the session's own reads of
// the flag names are spared while the flag count stays: by the FETCH of the
// message that has it, by the NOOP after a STORE elsewhere on another
// message, and by the next refresh after an APPEND elsewhere that carries a
// new keyword. Each once.
TEST_F(ImapSessions, KeywordsMadeElsewhereAreAnnouncedBeforeTheyShow) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  const auto uids = env.Uids(*box);
  env.groups->known.insert(lp + "@" + test::kDomain);
  Client a(env, lp + "@" + test::kDomain), b(env, lp + "@" + test::kDomain);
  // B takes the recent messages, so that A's FETCH lines show none.
  ASSERT_EQ(b.Cmd("b1 SELECT INBOX"), "b1 OK [READ-WRITE] Select completed");
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  const std::string fetch2 = fmt::format("UID FETCH {} (UID FLAGS)", uids[1]);
  ASSERT_EQ(a.Cmd("a2 " + fetch2), "a2 OK UID FETCH completed.");
  ASSERT_EQ(a.lines.size(), 1u);

  // Told by the FETCH that shows it, before its line.
  ASSERT_EQ(b.Cmd("b2 STORE 2 +FLAGS.SILENT (Alpha)"), "b2 OK STORE completed.");
  ASSERT_EQ(a.Cmd("a3 " + fetch2), "a3 OK UID FETCH completed.");
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(a.lines[0].rfind("* FLAGS (", 0), 0u) << a.lines[0];
  EXPECT_NE(a.lines[0].find("Alpha"), std::string::npos) << a.lines[0];
  EXPECT_NE(a.lines[1].find("PERMANENTFLAGS ("), std::string::npos) << a.lines[1];
  EXPECT_NE(a.lines[1].find("Alpha"), std::string::npos) << a.lines[1];
  EXPECT_EQ(a.lines[2], fmt::format("* 2 FETCH (UID {} FLAGS (Alpha))", uids[1]));
  ASSERT_EQ(a.Cmd("a4 " + fetch2), "a4 OK UID FETCH completed.");
  EXPECT_EQ(a.lines, std::vector<std::string>{fmt::format("* 2 FETCH (UID {} FLAGS (Alpha))", uids[1])});

  // Told by the NOOP after it was set elsewhere on a message A did not fetch.
  ASSERT_EQ(b.Cmd("b3 STORE 3 +FLAGS.SILENT (Beta)"), "b3 OK STORE completed.");
  ASSERT_EQ(a.Cmd("a5 NOOP"), "a5 OK NOOP completed");
  ASSERT_GE(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0].rfind("* FLAGS (", 0), 0u) << a.lines[0];
  EXPECT_NE(a.lines[0].find("Beta"), std::string::npos) << a.lines[0];
  ASSERT_EQ(a.Cmd("a6 NOOP"), "a6 OK NOOP completed");
  for (const auto& l : a.lines) EXPECT_EQ(l.find("FLAGS"), std::string::npos) << l;

  // An APPEND elsewhere with a keyword of its own: told with the update
  // that reports the new message, before its FETCH.
  const std::string msg = "Subject: m4\r\n\r\nbody\r\n";
  ASSERT_EQ(b.Cmd(fmt::format("b4 APPEND INBOX (Gamma) {{{}}}\r\n{}", msg.size(), msg)), "b4 OK APPEND completed.");
  ASSERT_EQ(a.Cmd("a7 NOOP"), "a7 OK NOOP completed");
  ASSERT_FALSE(a.lines.empty());
  EXPECT_NE(a.lines[0].find("Gamma"), std::string::npos) << a.lines[0];
  ASSERT_EQ(a.Cmd("a8 FETCH 4 (FLAGS)"), "a8 OK FETCH completed.");
  // B took it as recent with its APPEND's update.
  EXPECT_EQ(a.lines, std::vector<std::string>{"* 4 FETCH (FLAGS (Gamma))"});
}

// A client that fetches message by message pipelines one UID FETCH per
// message: the commands waiting are answered from one statement, each with
// its own line and tagged OK in order; a UID another session expunged gets
// its OK without a line, and a command of other items, another command or a
// UID out of order ends the run (served on its own, in its turn).
TEST_F(ImapSessions, PipelinedUidFetchesOfOneMessageEachShareAStatement) {
  PluginEnv env(db());
  ASSERT_TRUE(cfg::InitSettings(env.ctx));
  const std::string lp = PluginEnv::NewUser();
  auto box = env.Inbox(lp);
  ASSERT_TRUE(box);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(env.Append(*box, "INBOX", test::Message(fmt::format("m{}", i))));
  const auto u = env.Uids(*box);
  Client a(env, lp + "@" + test::kDomain), b(env, lp + "@" + test::kDomain);
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX"), "a1 OK [READ-WRITE] Select completed");
  ASSERT_EQ(b.Cmd("b1 SELECT INBOX"), "b1 OK [READ-WRITE] Select completed");
  ASSERT_EQ(b.Cmd("b2 STORE 3 +FLAGS.SILENT (\\Deleted)"), "b2 OK STORE completed.");
  ASSERT_EQ(b.Cmd("b3 EXPUNGE"), "b3 OK EXPUNGE completed.");
  auto fetch = [&](const std::string& tag, uint64_t uid, const std::string& items = "(RFC822.SIZE FLAGS)") {
    return fmt::format("{} UID FETCH {} {}", tag, uid, items);
  };
  auto line = [&](int num, uint64_t uid) {
    return fmt::format("* {} FETCH (UID {} RFC822.SIZE {} FLAGS (\\Recent))", num, uid,
                       test::Message(fmt::format("m{}", num)).size());
  };
  struct Case {
    std::string what;
    std::vector<std::string> cmds;
    std::vector<std::string> answers;
    int statements;
  } cases[] = {
      {"one message each, one expunged elsewhere",
       {fetch("c1", u[0]), fetch("c2", u[1]), fetch("c3", u[2]), fetch("c4", u[3])},
       {line(1, u[0]), "c1 OK UID FETCH completed.", line(2, u[1]), "c2 OK UID FETCH completed.",
        "c3 OK UID FETCH completed.", line(4, u[3]), "c4 OK UID FETCH completed."},
       1},
      {"other items, then a NOOP, then a UID below the one before",
       {fetch("d1", u[0]), fetch("d2", u[1], "(FLAGS)"), "d3 NOOP", fetch("d4", u[4]), fetch("d5", u[0])},
       {line(1, u[0]), "d1 OK UID FETCH completed.", fmt::format("* 2 FETCH (UID {} FLAGS (\\Recent))", u[1]),
        "d2 OK UID FETCH completed.", "* 3 EXPUNGE", "* 4 EXISTS", "* 4 RECENT", "d3 OK NOOP completed",
        fmt::format("* 4 FETCH (UID {} RFC822.SIZE {} FLAGS (\\Recent))", u[4], test::Message("m5").size()),
        "d4 OK UID FETCH completed.", line(1, u[0]), "d5 OK UID FETCH completed."},
       5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    int statements = 0;
    {
      util::pg::ObserveStatements watch([&](std::string_view, const util::pg::Params&) { ++statements; });
      got = a.Pipelined(c.cmds);
    }
    EXPECT_EQ(got, c.answers) << c.what;
    EXPECT_EQ(statements, c.statements) << c.what;
  }

  // Whole messages whose answers fill the writer's batches, the last one
  // right at the last tagged OK: each command is answered, the session goes on.
  std::vector<uint64_t> big;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(env.Append(*box, "INBOX", "Subject: big\r\n\r\n" + std::string(30000, char('a' + i)) + "\r\n"));
    big.push_back(uint64_t(env.Uids(*box).back()));
  }
  ASSERT_EQ(a.Cmd("e0 NOOP"), "e0 OK NOOP completed");
  std::vector<std::string> oks;
  int statements = 0;
  {
    util::pg::ObserveStatements watch([&](std::string_view, const util::pg::Params&) { ++statements; });
    for (const auto& l : a.Pipelined({fetch("e1", big[0], "(BODY.PEEK[])"), fetch("e2", big[1], "(BODY.PEEK[])"),
                                      fetch("e3", big[2], "(BODY.PEEK[])")}))
      if (l.rfind("e", 0) == 0) oks.push_back(l);
  }
  EXPECT_EQ(oks, (std::vector<std::string>{"e1 OK UID FETCH completed.", "e2 OK UID FETCH completed.",
                                           "e3 OK UID FETCH completed."}));
  EXPECT_EQ(statements, 1);
  EXPECT_EQ(a.Cmd("e4 NOOP"), "e4 OK NOOP completed");
}


// Serves line on c under the next tag of n (t1, t2, ...): the tagged answer
// after the tag.
std::string Tagged(Client& c, int& n, const std::string& line) {
  const std::string tag = fmt::format("t{}", ++n);
  return c.Cmd(tag + " " + line).substr(tag.size() + 1);
}

// A's FETCH of every message's flags and its SEARCH UNSEEN, each run twice
// (the second from what the first read, while nothing changed): after
// every kind of change, made by B, by A itself or outside any session, both
// runs answer what the folder holds now. A fresh session C, which may take
// what A read (the memo is the process's), answers the same.
TEST_F(ImapSessions, RepeatedFlagFetchesAndSearchesFollowEveryChange) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  const std::string addr = lp + "@" + test::kDomain;
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  const auto u = env.Uids(*box);
  env.groups->known.insert(addr);
  Client a(env, addr), b(env, addr);
  // B takes the recent messages, so that A's lines show none.
  ASSERT_EQ(b.Cmd("b0 SELECT INBOX"), "b0 OK [READ-WRITE] Select completed");
  ASSERT_EQ(a.Cmd("a0 SELECT INBOX"), "a0 OK [READ-WRITE] Select completed");
  const std::string msg = "Subject: m4\r\n\r\nbody\r\n";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> fetch;  // A's "FETCH 1:* (UID FLAGS)" lines, in order
    std::string tagged;              // its tagged answer after the tag
    std::string unseen;              // A's SEARCH UNSEEN line
  };
  int n = 0;
  auto cmd = [&](Client& c, const std::string& line) { return Tagged(c, n, line); };
  std::vector<uint64_t> m4;  // the UID of the message appended
  const std::vector<Step> steps = {
      {"nothing changed",
       [] {},
       {fmt::format("* 1 FETCH (UID {} FLAGS ())", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS ())", u[1]),
        fmt::format("* 3 FETCH (UID {} FLAGS ())", u[2])},
       "OK FETCH completed.",
       "* SEARCH 1 2 3"},
      {"B's STORE",
       [&] { EXPECT_EQ(cmd(b, "STORE 2 +FLAGS.SILENT (\\Seen)"), "OK STORE completed."); },
       {fmt::format("* 1 FETCH (UID {} FLAGS ())", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS (\\Seen))", u[1]),
        fmt::format("* 3 FETCH (UID {} FLAGS ())", u[2])},
       "OK FETCH completed.",
       "* SEARCH 1 3"},
      {"B's STORE of a new keyword",
       [&] { EXPECT_EQ(cmd(b, "STORE 1 +FLAGS.SILENT (Alpha)"), "OK STORE completed."); },
       {fmt::format("* 1 FETCH (UID {} FLAGS (Alpha))", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS (\\Seen))", u[1]),
        fmt::format("* 3 FETCH (UID {} FLAGS ())", u[2])},
       "OK FETCH completed.",
       "* SEARCH 1 3"},
      {"B's FETCH that marks \\Seen",
       [&] { EXPECT_EQ(cmd(b, "FETCH 3 BODY[TEXT]"), "OK FETCH completed."); },
       {fmt::format("* 1 FETCH (UID {} FLAGS (Alpha))", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS (\\Seen))", u[1]),
        fmt::format("* 3 FETCH (UID {} FLAGS (\\Seen))", u[2])},
       "OK FETCH completed.",
       "* SEARCH 1"},
      {"A's own STORE",
       [&] { EXPECT_EQ(cmd(a, "STORE 2 -FLAGS.SILENT (\\Seen)"), "OK STORE completed."); },
       {fmt::format("* 1 FETCH (UID {} FLAGS (Alpha))", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS ())", u[1]),
        fmt::format("* 3 FETCH (UID {} FLAGS (\\Seen))", u[2])},
       "OK FETCH completed.",
       "* SEARCH 1 2"},
      {"a flag set outside any session",
       [&] { EXPECT_TRUE(env.Flag(*box, std::to_string(u[0]), "\\Seen")); },
       {fmt::format("* 1 FETCH (UID {} FLAGS (\\Seen Alpha))", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS ())", u[1]),
        fmt::format("* 3 FETCH (UID {} FLAGS (\\Seen))", u[2])},
       "OK FETCH completed.",
       "* SEARCH 2"},
      {"B's EXPUNGE, not told to A yet",
       [&] {
         EXPECT_EQ(cmd(b, "STORE 3 +FLAGS.SILENT (\\Deleted)"), "OK STORE completed.");
         EXPECT_EQ(cmd(b, "EXPUNGE"), "OK EXPUNGE completed.");
       },
       {fmt::format("* 1 FETCH (UID {} FLAGS (\\Seen Alpha))", u[0]), fmt::format("* 2 FETCH (UID {} FLAGS ())", u[1])},
       "NO [EXPUNGEISSUED] Some of the requested messages no longer exist",
       "* SEARCH 2"},
      {"B's APPEND, told to A by its NOOP",
       [&] {
         EXPECT_EQ(cmd(b, fmt::format("APPEND INBOX (Beta) {{{}}}\r\n{}", msg.size(), msg)), "OK APPEND completed.");
         EXPECT_EQ(cmd(a, "NOOP"), "OK NOOP completed");
         m4 = {uint64_t(env.Uids(*box).back())};
       },
       {},
       "OK FETCH completed.",
       "* SEARCH 2 3"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<std::string> want = step.fetch;
    if (want.empty()) {
      want = {fmt::format("* 1 FETCH (UID {} FLAGS (\\Seen Alpha))", u[0]),
              fmt::format("* 2 FETCH (UID {} FLAGS ())", u[1]),
              fmt::format("* 3 FETCH (UID {} FLAGS (Beta))", m4.at(0))};
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      EXPECT_EQ(cmd(a, "FETCH 1:* (UID FLAGS)"), step.tagged);
      std::vector<std::string> got;
      for (const auto& l : a.lines)
        if (l.find(" FETCH ") != std::string::npos) got.push_back(l);
      EXPECT_EQ(got, want);
      EXPECT_EQ(cmd(a, "SEARCH UNSEEN"), "OK SEARCH completed.");
      EXPECT_EQ(a.lines, std::vector<std::string>{step.unseen});
    }
    // The first FETCH of the flags of a session with the numbering A was told.
    if (step.tagged.starts_with("NO")) continue;
    Client c(env, addr);
    EXPECT_EQ(cmd(c, "EXAMINE INBOX"), "OK [READ-ONLY] Examine completed");
    EXPECT_EQ(cmd(c, "FETCH 1:* (UID FLAGS)"), "OK FETCH completed.");
    EXPECT_EQ(c.lines, want);
    EXPECT_EQ(cmd(c, "SEARCH UNSEEN"), "OK SEARCH completed.");
    EXPECT_EQ(c.lines, std::vector<std::string>{step.unseen});
  }

  // The memo holds no \Recent: each session adds its own.
  ASSERT_TRUE(env.Append(*box, "INBOX", test::Message("m5")));
  Client d(env, addr);
  ASSERT_EQ(cmd(d, "SELECT INBOX"), "OK [READ-WRITE] Select completed");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(cmd(d, "FETCH 3:* (FLAGS)"), "OK FETCH completed.");
    EXPECT_EQ(d.lines, (std::vector<std::string>{"* 3 FETCH (FLAGS (Beta))", "* 4 FETCH (FLAGS (\\Recent))"}));
    EXPECT_EQ(cmd(d, "FETCH 1:* (FLAGS)"), "OK FETCH completed.");
    ASSERT_EQ(d.lines.size(), 4u);
    EXPECT_EQ(d.lines[3], "* 4 FETCH (FLAGS (\\Recent))");
  }

  // The repeated runs are answered from what the first read: a write past
  // the triggers (no write of the storage's own) leaves the change mark as
  // it was, and the answers too, until a change the mark counts.
  if (box->Remembers()) {
    ASSERT_EQ(cmd(d, "SEARCH UNSEEN"), "OK SEARCH completed.");
  ASSERT_EQ(d.lines, std::vector<std::string>{"* SEARCH 2 3 4"});
  const auto before = d.lines;
  ASSERT_TRUE(env.tdb->pool().Exec(env.ctx,
                                   "update " + ifaces::Table(box->Prefix(), "message") +
                                       " set seen = true, flags = '{}' where id = $1",
                                   {int64_t(m4.at(0))}));
  EXPECT_EQ(cmd(d, "FETCH 3 (FLAGS)"), "OK FETCH completed.");
  EXPECT_EQ(d.lines, std::vector<std::string>{"* 3 FETCH (FLAGS (Beta))"});
  EXPECT_EQ(cmd(d, "SEARCH UNSEEN"), "OK SEARCH completed.");
  EXPECT_EQ(d.lines, before);
  EXPECT_EQ(cmd(b, "STORE 1 +FLAGS.SILENT (\\Flagged)"), "OK STORE completed.");
  EXPECT_EQ(cmd(d, "FETCH 3 (FLAGS)"), "OK FETCH completed.");
  EXPECT_EQ(d.lines, std::vector<std::string>{"* 3 FETCH (FLAGS ())"});
  EXPECT_EQ(cmd(d, "SEARCH UNSEEN"), "OK SEARCH completed.");
  EXPECT_EQ(d.lines, std::vector<std::string>{"* SEARCH 2 4"});
  }

  // Flags read over a numbering older than the folder (a message came in
  // that A was not told of yet) hold for that numbering alone, also where
  // A's refresh writes nothing (B took the message as recent).
  ASSERT_TRUE(env.Append(*box, "INBOX", test::Message("m6")));
  EXPECT_EQ(cmd(b, "NOOP"), "OK NOOP completed");
  auto fetched = [&] {
    return std::count_if(a.lines.begin(), a.lines.end(), [](const std::string& l) { return l.find(" FETCH ") != std::string::npos; });
  };
  EXPECT_EQ(cmd(a, "FETCH 1:* (FLAGS)"), "OK FETCH completed.");
  EXPECT_EQ(fetched(), 3);
  EXPECT_EQ(cmd(a, "NOOP"), "OK NOOP completed");
  EXPECT_EQ(cmd(a, "FETCH 1:* (FLAGS)"), "OK FETCH completed.");
  EXPECT_EQ(fetched(), 5);
}

// A FETCH that reads the flags of every message beside other items leaves
// them for the process: a FETCH of the flags and a SEARCH of flag keys are
// then answered by a look at the folder's change mark alone, with what the
// folder holds, until a change; flags read over a numbering older than the
// folder answer no UID SEARCH, which names only the messages A was told of.
TEST_F(ImapSessions, FlagKeysAnsweredFromTheFlagsAWiderFetchRead) {
  PluginEnv env(db());
  const std::string lp = PluginEnv::NewUser();
  const std::string addr = lp + "@" + test::kDomain;
  std::shared_ptr<Folder> box;
  ASSERT_NO_FATAL_FAILURE(FillInbox(env, lp, box));
  const auto u = env.Uids(*box);
  env.groups->known.insert(addr);
  Client a(env, addr), b(env, addr);
  int n = 0;
  auto cmd = [&](Client& c, const std::string& line) { return Tagged(c, n, line); };
  ASSERT_EQ(cmd(b, "SELECT INBOX"), "OK [READ-WRITE] Select completed");
  ASSERT_EQ(cmd(b, "STORE 1 +FLAGS.SILENT (\\Seen \\Flagged)"), "OK STORE completed.");
  ASSERT_EQ(cmd(b, "STORE 2 +FLAGS.SILENT (Alpha \\Answered)"), "OK STORE completed.");
  ASSERT_EQ(cmd(a, "SELECT INBOX"), "OK [READ-WRITE] Select completed");
  const bool memo = box->Remembers();
  // Statements, and those that read the message rows.
  int statements = 0, rowReads = 0;
  util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params&) {
    ++statements;
    if (sql.find("_message\"") != std::string_view::npos) ++rowReads;
  });
  auto lookedAtTheMarkAlone = [&] { return statements == 1 && rowReads == 0; };

  struct Search {
    const char* criteria;
    std::string line;
  };
  auto searches = [&](const std::vector<Search>& table) {
    for (const auto& s : table) {
      SCOPED_TRACE(s.criteria);
      statements = rowReads = 0;
      EXPECT_EQ(cmd(a, s.criteria), s.criteria[0] == 'U' ? "OK UID SEARCH completed." : "OK SEARCH completed.");
      EXPECT_EQ(a.lines, std::vector<std::string>{s.line});
      if (memo) { EXPECT_TRUE(lookedAtTheMarkAlone()) << statements << " statements, " << rowReads << " of the rows"; }
    }
  };
  EXPECT_EQ(cmd(a, "UID FETCH 1:* (UID FLAGS RFC822.SIZE)"), "OK UID FETCH completed.");
  statements = rowReads = 0;
  EXPECT_EQ(cmd(a, "FETCH 1:* (FLAGS)"), "OK FETCH completed.");
  EXPECT_EQ(a.lines, (std::vector<std::string>{"* 1 FETCH (FLAGS (\\Flagged \\Seen))",
                                               "* 2 FETCH (FLAGS (\\Answered Alpha))", "* 3 FETCH (FLAGS ())"}));
  if (memo) { EXPECT_TRUE(lookedAtTheMarkAlone()) << statements << " statements, " << rowReads << " of the rows"; }
  searches({
      {"SEARCH UNSEEN", "* SEARCH 2 3"},
      {"SEARCH SEEN", "* SEARCH 1"},
      {"SEARCH flagged unseen", "* SEARCH"},
      {"SEARCH UNFLAGGED", "* SEARCH 2 3"},
      {"SEARCH NOT ANSWERED", "* SEARCH 1 3"},
      {"SEARCH KEYWORD alpha", "* SEARCH 2"},
      {"SEARCH UNKEYWORD ALPHA", "* SEARCH 1 3"},
      {"SEARCH KEYWORD Nowhere", "* SEARCH"},
      {"SEARCH OR FLAGGED KEYWORD Alpha", "* SEARCH 1 2"},
      {"SEARCH ALL UNDELETED UNDRAFT", "* SEARCH 1 2 3"},
      {"UID SEARCH UNSEEN", fmt::format("* SEARCH {} {}", u[1], u[2])},
  });
  // A key beside the flags is read from the rows.
  statements = rowReads = 0;
  EXPECT_EQ(cmd(a, "SEARCH UNSEEN LARGER 1"), "OK SEARCH completed.");
  EXPECT_EQ(a.lines, std::vector<std::string>{"* SEARCH 2 3"});
  EXPECT_EQ(rowReads, 1);

  // B's change: read again, then (A's FETCH with the headers) kept again.
  ASSERT_EQ(cmd(b, "STORE 3 +FLAGS.SILENT (\\Seen)"), "OK STORE completed.");
  EXPECT_EQ(cmd(a, "SEARCH UNSEEN"), "OK SEARCH completed.");
  EXPECT_EQ(a.lines, std::vector<std::string>{"* SEARCH 2"});
  EXPECT_EQ(cmd(a, "FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (Subject)])"), "OK FETCH completed.");
  searches({{"SEARCH SEEN", "* SEARCH 1 3"}, {"SEARCH UNSEEN", "* SEARCH 2"}});

  // A message A was not told of yet: A's flags and UIDs are those of its
  // numbering.
  ASSERT_TRUE(env.Append(*box, "INBOX", test::Message("m4")));
  const uint64_t m4 = uint64_t(env.Uids(*box).back());
  EXPECT_EQ(cmd(b, "NOOP"), "OK NOOP completed");
  EXPECT_EQ(cmd(a, "UID FETCH 1:* (UID FLAGS RFC822.SIZE)"), "OK UID FETCH completed.");
  EXPECT_EQ(a.lines.size(), 3u);
  EXPECT_EQ(cmd(a, "UID SEARCH UNSEEN"), "OK UID SEARCH completed.");
  EXPECT_EQ(a.lines, std::vector<std::string>{fmt::format("* SEARCH {}", u[1])});
  EXPECT_EQ(cmd(a, "SEARCH UNSEEN"), "OK SEARCH completed.");
  EXPECT_EQ(a.lines, std::vector<std::string>{"* SEARCH 2"});
  EXPECT_EQ(cmd(a, "NOOP"), "OK NOOP completed");
  EXPECT_EQ(cmd(a, "UID SEARCH UNSEEN"), "OK UID SEARCH completed.");
  EXPECT_EQ(a.lines, std::vector<std::string>{fmt::format("* SEARCH {} {}", u[1], m4)});
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
