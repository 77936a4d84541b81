// The message commands over loopback TCP against a real maildir domain: each
// session is served on its own task, the folder being chosen through the
// mailbox engine so that these cases stand on their own.
#include <dlfcn.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cfg/defaults/defaults.h"
#include "mailengine/imap/session/session.h"
#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/modules/mailstorage/maildir/maildir.h"
#include "plugins/modules/userdb/jsonfile/jsonfile.h"
#include "plugins/modules/userdb/jsonfile/udb/udb.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "testing/memsettings/env.h"
#include "types/plugin_pool.h"

namespace {

// The tagged answer (after the tag) to a command by number that named a
// message another session expunged.
const std::string kExpungeIssued = " NO [EXPUNGEISSUED] Some of the requested messages no longer exist";

// Armed by a case: run before the renameLeft-th rename from then on
// (renameat2, as the maildir storage renames its files), then dropped.
std::function<void()> renameHook;
std::atomic<int> renamesLeft{0};

}  // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  if (renamesLeft.load() > 0 && renamesLeft.fetch_sub(1) == 1) std::exchange(renameHook, nullptr)();
  return real(fromDir, from, toDir, to, flags);
}

namespace orvo::mailengine::imap {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Lines = std::vector<std::string>;
const std::string kCont = "+ Ready for literal data";

// d.org on maildir with the user bob, whose quota (KiB) the case chooses.
struct Env : orvo::testing::memsettings::SettingsEnv {
  orvo::testing::TempDir dir;
  explicit Env(int quotaKiB = 0) : SettingsEnv(true) {
    auto pool = std::make_shared<types::PluginPool>();
    cv->Plugins = pool;
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage,
                          std::make_shared<plugins::modules::mailstorage::maildir::MaildirStorage>()));
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    EXPECT_TRUE(cfg::InitSettings(ctx));
    auto s = plugins::actions::mailstorage::CreateStorage(
        ctx, "d.org", "maildirStorage",
        {{"MailDirRoot", dir.path() + "/mail"}, {"smart_host", ""}, {"DefaultUserQuota", "0"},
         {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}});
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", dir.path()}}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, {.Name = "users", .MailDomain = "d.org", .PluginName = "jsonFileUserDB", .PluginDesc = "u", .SourceID = "s1"}));
    namespace udbx = plugins::modules::userdb::jsonfile::udb;
    std::ofstream(dir.path() + "/" + udbx::FileName("s1"))
        << R"({"Users":[{"Uid":"u1","Email":"bob@d.org","Password":")" << udbx::Sha512Hex("pw")
        << R"(","Quota":)" << quotaKiB << "}]}";
  }
};

// One logged-in session of bob over a loopback connection.
class Sess {
 public:
  explicit Sess(Env& env) : env_(env), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(io_) {
    client_.connect(acc_.local_endpoint());
    auto made = session::Session::New(env.ctx, false, util::netconn::Connection::New(acc_.accept()));
    EXPECT_TRUE(made);
    s_ = std::move(*made);
    auto mb = mbox::MBox::NewMBox(env.ctx, "bob@d.org");
    EXPECT_TRUE(mb) << mb.error().Text();
    s_->Mbox = *mb;
    s_->authenticated = true;
  }
  ~Sess() { s_->Mbox->Close(env_.ctx); }

  session::Session& S() { return *s_; }
  mbox::MBox& M() { return *s_->Mbox; }
  // SELECT through the engine; the client is told the folder's flags as by
  // the command.
  bool Select(const std::string& name) {
    if (!s_->Mbox->SelectFolder(env_.ctx, name, false)) return false;
    s_->toldFlags_ = s_->Mbox->Selected->ExistingFlags(env_.ctx).value_or(std::vector<std::string>{});
    return true;
  }

  // Sends text and serves commands (one, or as many as given); the reply
  // bytes up to and with the line of tag, or up to the end of the stream.
  std::string Raw(const std::string& text, const std::string& tag, int commands = 1) {
    asio::write(client_, asio::buffer(text));
    auto served = std::async(std::launch::async, [this, commands] {
      Error res;
      for (int i = 0; i < commands; ++i) res = s_->Process(env_.ctx);
      return res;
    });
    std::string out;
    boost::system::error_code ec;
    for (;;) {
      // A reply that never comes fails the case instead of hanging it.
      const std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.data().size());
      pollfd pfd{client_.native_handle(), POLLIN, 0};
      if (held.find("\r\n") == std::string_view::npos && ::poll(&pfd, 1, 20000) <= 0) break;
      std::size_t n = asio::read_until(client_, buf_, "\r\n", ec);
      if (ec) break;
      std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
      buf_.consume(n);
      out += line;
      if (line.rfind(tag + " ", 0) == 0) break;
    }
    last_ = served.get();
    return out;
  }
  Lines Cmd(const std::string& text, const std::string& tag, int commands = 1) {
    Lines lines;
    const std::string out = Raw(text, tag, commands);
    for (std::size_t pos = 0; pos < out.size();) {
      const auto e = out.find("\r\n", pos);
      lines.push_back(out.substr(pos, e - pos));
      pos = e + 2;
    }
    return lines;
  }
  // The result of the last Process.
  const Error& Last() const { return last_; }

 private:
  Env& env_;
  asio::io_context io_;
  tcp::acceptor acc_;
  tcp::socket client_;
  asio::streambuf buf_;
  std::unique_ptr<session::Session> s_;
  Error last_;
};

std::string Msg(int i) { return fmt::format("Subject: m{}\r\nFrom: a@x.org\r\n\r\nbody {}\r\n", i, i); }

// An APPEND of message text as a literal, INBOX unless named.
std::string Append(const std::string& tag, const std::string& args, const std::string& msg) {
  return fmt::format("{} APPEND {} {{{}}}\r\n{}\r\n", tag, args, msg.size(), msg);
}

// A step: "<select NAME>" or "<examine NAME>" choose the folder through the
// engine, "<add NAME>" creates a folder; anything else is one command whose
// tag is its first word.
struct Step {
  std::string send;
  Lines want;
};

struct Case {
  std::string name;
  int messages;  // appended to INBOX before the steps
  std::vector<Step> steps;
  int quotaKiB = 0;
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  Env env(c.quotaKiB);
  Sess s(env);
  for (int i = 1; i <= c.messages; ++i) ASSERT_TRUE(s.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
  for (const auto& st : c.steps) {
    const auto sp = st.send.find(' ');
    const std::string word = st.send.substr(0, sp), arg = st.send.substr(sp + 1, st.send.size() - sp - 2);
    // As the SELECT command, the client is told the folder's flags.
    auto told = [&] { s.S().toldFlags_ = s.M().Selected->ExistingFlags(env.ctx).value_or(std::vector<std::string>{}); };
    if (word == "<select") {
      ASSERT_TRUE(s.M().SelectFolder(env.ctx, arg, false));
      told();
      continue;
    }
    if (word == "<examine") {
      ASSERT_TRUE(s.M().ExamineFolder(env.ctx, arg));
      told();
      continue;
    }
    if (word == "<add") {
      ASSERT_TRUE(s.M().AddFolder(env.ctx, arg));
      continue;
    }
    EXPECT_EQ(s.Cmd(st.send, word), st.want) << st.send.substr(0, 70);
  }
}

const std::string kDate = "\"5-Mar-2024 14:07:00 +0300\"";

TEST(ImapMessages, Append) {
  const std::string m = Msg(9);
  const std::vector<Case> cases = {
      // The appended message is recent for the session, whatever its date.
      {"into the selected folder the counters come first, elsewhere the OK alone",
       0,
       {{"<add Work>", {}},
        {"<select INBOX>", {}},
        {Append("a1", "INBOX (\\Seen \\Flagged) " + kDate, m), {kCont, "* 1 EXISTS", "* 1 RECENT", "a1 OK APPEND completed."}},
        {Append("a2", "Work", m), {kCont, "a2 OK APPEND completed."}},
        {"a3 FETCH 1 (FLAGS INTERNALDATE)\r\n",
         {"* 1 FETCH (FLAGS (\\Seen \\Flagged \\Recent) INTERNALDATE \"05-Mar-2024 14:07:00 +0300\")", "a3 OK FETCH completed."}}}},
      {"dates: a blank before a one-digit day is fine, another form is a counted error",
       0,
       {{Append("a1", "INBOX \" 5-Mar-2024 14:07:00 +0300\"", m), {kCont, "a1 OK APPEND completed."}},
        {Append("a2", "INBOX \"2024-03-05 14:07:00\"", m), {kCont, "a2 BAD Error in IMAP command"}},
        {Append("a3", "INBOX (\\Seen) \"5-Mar-2024 14:07:00\"", m), {kCont, "a3 BAD Error in IMAP command"}}}},
      {"folder refusals are not counted",
       0,
       {{Append("a1", "Nope", m), {kCont, "a1 NO [TRYCREATE] Mailbox doesn't exist: Nope"}},
        {Append("a2", "\"a^b\"", m), {kCont, "a2 NO [CANNOT] Invalid mailbox name. Name has one of (^)"}},
        {Append("a3", "\"\"", m), {kCont, "a3 NO [CANNOT] Invalid mailbox name. Name is empty"}},
        {Append("a4", "\"My Work\"", m), {kCont, "a4 NO [TRYCREATE] Mailbox doesn't exist: \"My Work\""}}}},
      // The message is the literal's bytes, whatever the command line around it holds.
      {"the message comes from the literal only",
       0,
       {{"<select INBOX>", {}},
        {Append("a1", "INBOX " + kDate, "Subject: " + kDate + " {3}\r\n\r\nbody"),
         {kCont, "* 1 EXISTS", "* 1 RECENT", "a1 OK APPEND completed."}},
        {"a2 FETCH 1 (RFC822.SIZE BODY[TEXT])\r\n", {"* 1 FETCH (RFC822.SIZE 48 BODY[TEXT] {4}", "body FLAGS (\\Seen \\Recent))", "a2 OK FETCH completed."}}}},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(ImapMessages, LiteralLimitAfterLogin) {
  Env env;
  ASSERT_TRUE(env.db->SetInt(env.ctx, "MsgSizeLimit", 1));
  Sess s(env);
  // 1 MiB and the allowance pass, the command line counted; one byte more
  // is refused before it is read.
  const std::size_t limit = 1024 * 1024 + session::kLiteralAllowance;
  const std::string big = "Subject: big\r\n\r\n" + std::string(limit - 100, 'x');
  EXPECT_EQ(s.Cmd(Append("a1", "INBOX", big), "a1"), (Lines{kCont, "a1 OK APPEND completed."}));
  EXPECT_EQ(s.Cmd(fmt::format("a2 APPEND INBOX {{{}}}\r\n", limit + 1), "a2"), (Lines{"a2 NO Literal too large"}));
  EXPECT_EQ(s.Cmd("a3 NOOP\r\n", "a3"), (Lines{"a3 OK NOOP completed"}));
}

TEST(ImapMessages, ExpungeCloseCheck) {
  const std::vector<Case> cases = {
      {"EXPUNGE reports each number as the client counts after the earlier lines",
       6,
       {{"<select INBOX>", {}},
        {"a1 STORE 2,5 +FLAGS.SILENT (\\Deleted)\r\n", {"a1 OK STORE completed."}},
        {"a2 EXPUNGE\r\n", {"* 2 EXPUNGE", "* 4 EXPUNGE", "a2 OK EXPUNGE completed."}},
        {"a3 EXPUNGE\r\n", {"a3 OK EXPUNGE completed."}},
        {"a4 FETCH 1:* UID\r\n",
         {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "* 3 FETCH (UID 4)", "* 4 FETCH (UID 6)", "a4 OK FETCH completed."}},
        // The session holds the messages that are left as recent (its selection took them).
        {"a5 CHECK\r\n", {"* 4 EXISTS", "* 4 RECENT", "a5 OK CHECK completed"}}}},
      {"CLOSE removes the deleted messages silently and ends the selection",
       3,
       {{"<select INBOX>", {}},
        {"a1 STORE 1 +FLAGS.SILENT (\\Deleted)\r\n", {"a1 OK STORE completed."}},
        {"a2 CLOSE\r\n", {"a2 OK CLOSE completed."}},
        {"a3 FETCH 1 UID\r\n", {"a3 NO mailbox selected"}},
        {"<select INBOX>", {}},
        {"a4 FETCH 1:* UID\r\n", {"* 1 FETCH (UID 2)", "* 2 FETCH (UID 3)", "a4 OK FETCH completed."}}}},
      {"CLOSE of another folder than INBOX",
       0,
       {{"<add Work>", {}},
        {"<select Work>", {}},
        {"a1 CLOSE\r\n", {"a1 OK CLOSE completed."}},
        {"a2 CHECK\r\n", {"a2 NO mailbox selected"}},
        {"<select INBOX>", {}},
        {"a3 CHECK\r\n", {"* 0 EXISTS", "* 0 RECENT", "a3 OK CHECK completed"}}}},
      {"a folder opened by EXAMINE is not changed",
       2,
       {{"<select INBOX>", {}},
        {"a1 STORE 1 +FLAGS.SILENT (\\Deleted)\r\n", {"a1 OK STORE completed."}},
        {"<examine INBOX>", {}},
        {"a2 STORE 2 +FLAGS (\\Flagged)\r\n", {"a2 NO [READ-ONLY] Mailbox not writeable."}},
        {"a3 EXPUNGE\r\n", {"a3 NO [READ-ONLY] Mailbox not writeable."}},
        {"a4 FETCH 2 BODY[TEXT]\r\n", {"* 2 FETCH (BODY[TEXT] {8}", "body 2", ")", "a4 OK FETCH completed."}},
        {"a5 CLOSE\r\n", {"a5 OK CLOSE completed."}},
        {"<select INBOX>", {}},
        {"a6 FETCH 1:* FLAGS\r\n", {"* 1 FETCH (FLAGS (\\Deleted))", "* 2 FETCH (FLAGS ())", "a6 OK FETCH completed."}}}},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(ImapMessages, SearchStoreCopy) {
  const std::vector<Case> cases = {
      {"SEARCH by number and by UID, without matches, with charsets",
       4,
       {{"<select INBOX>", {}},
        {"a1 STORE 1 +FLAGS.SILENT (\\Deleted)\r\n", {"a1 OK STORE completed."}},
        {"a2 EXPUNGE\r\n", {"* 1 EXPUNGE", "a2 OK EXPUNGE completed."}},
        {"a3 SEARCH ALL\r\n", {"* SEARCH 1 2 3", "a3 OK SEARCH completed."}},
        {"a4 UID SEARCH SUBJECT m3\r\n", {"* SEARCH 3", "a4 OK UID SEARCH completed."}},
        {"a5 SEARCH SUBJECT nothing\r\n", {"* SEARCH", "a5 OK SEARCH completed."}},
        {"a6 SEARCH CHARSET \"utf-8\" BODY \"body 4\"\r\n", {"* SEARCH 3", "a6 OK SEARCH completed."}},
        {"a7 SEARCH CHARSET BOGUS-8 ALL\r\n",
         {"a7 NO [BADCHARSET (UTF-8 US-ASCII ISO-8859-1 ISO-8859-2 ISO-8859-15 WINDOWS-1251 WINDOWS-1252 KOI8-R "
          "KOI8-U)] Unsupported charset"}}}},
      {"STORE replies: silent, unchanged, removed, UID form",
       2,
       {{"<select INBOX>", {}},
        {"a1 STORE 1:2 +FLAGS (\\Seen)\r\n",
         {"* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS (\\Seen))", "a1 OK STORE completed."}},
        {"a2 STORE 1 +FLAGS (\\Seen)\r\n", {"a2 OK STORE completed."}},
        {"a3 STORE 1 +Flags.Silent (\\Flagged)\r\n", {"a3 OK STORE completed."}},
        {"a4 STORE 1 -FLAGS (\\Seen)\r\n", {"* 1 FETCH (FLAGS (\\Flagged))", "a4 OK STORE completed."}},
        {"a5 UID STORE 2 FLAGS (\\Answered)\r\n", {"* 2 FETCH (UID 2 FLAGS (\\Answered))", "a5 OK UID STORE completed."}},
        {"a6 FETCH 1:2 FLAGS\r\n",
         {"* 1 FETCH (FLAGS (\\Flagged \\Recent))", "* 2 FETCH (FLAGS (\\Answered \\Recent))", "a6 OK FETCH completed."}}}},
      {"COPY: same folder, missing folder, plain and UID forms",
       3,
       {{"<add Work>", {}},
        {"<select INBOX>", {}},
        {"a1 COPY 1 INBOX\r\n", {"a1 NO [CANNOT] Selected mailbox and target are the same"}},
        {"a2 COPY 1 Nope\r\n", {"a2 NO [TRYCREATE] Mailbox doesn't exist: Nope"}},
        {"a3 COPY 1 \"\"\r\n", {"a3 NO [CANNOT] Invalid mailbox name. Name is empty"}},
        {"a4 COPY 1:2 Work\r\n", {"a4 OK COPY completed."}},
        {"a5 UID COPY 3 \"Work\"\r\n", {"a5 OK UID COPY completed."}},
        {"<select Work>", {}},
        {"a6 SEARCH SUBJECT m\r\n", {"* SEARCH 1 2 3", "a6 OK SEARCH completed."}},
        {"a7 FETCH 3 BODY.PEEK[HEADER.FIELDS (SUBJECT)]\r\n",
         {"* 3 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}", "Subject: m3", "", ")", "a7 OK FETCH completed."}}}},
      {"a FETCH item the storage cannot read is a counted error",
       1,
       {{"<select INBOX>", {}}, {"a1 FETCH 1 (BOGUS)\r\n", {"a1 BAD Error in IMAP command"}}}},
  };
  for (const auto& c : cases) RunCase(c);
}

// The directory of a folder of bob's mailbox ("" for INBOX, the .maildir
// directory): the one whose name ends with the folder's name and that holds
// a cur/ directory.
std::string FolderDir(Env& env, const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(env.dir.path() + "/mail")) {
    if (!e.is_directory() || !fs::is_directory(e.path() / "cur")) continue;
    const std::string base = e.path().filename().string();
    if (name.empty() ? base == ".maildir" : base.ends_with("." + name)) return e.path().string();
  }
  ADD_FAILURE() << "no directory of folder " << name;
  return env.dir.path() + "/none";
}

// Every command gets its tagged answer: a request the storage cannot read is
// the counted BAD; a failure of the storage (no flag letter left, a folder
// database or message file that cannot be read, a move that fails) is the
// tagged NO, not counted; the session goes on after each.
TEST(ImapMessages, EveryCommandAnswered) {
  namespace fs = std::filesystem;
  Env env;
  Sess s(env);
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(s.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
  for (const char* f : {"Work", "Old"}) ASSERT_TRUE(s.M().AddFolder(env.ctx, f));
  ASSERT_TRUE(s.Select("INBOX"));
  s.S().toldFlags_ = s.M().Selected->ExistingFlags(env.ctx).value_or(std::vector<std::string>{});
  const std::string no = " NO [UNAVAILABLE] Server error, try again later";
  std::string keywords;
  for (int i = 1; i <= 56; ++i) keywords += fmt::format("{}k{}", i > 1 ? " " : "", i);
  // The folder lists its flags by name.
  std::vector<std::string> names;
  for (int i = 1; i <= 56; ++i) names.push_back(fmt::format("k{}", i));
  std::sort(names.begin(), names.end());
  const std::string byName = fmt::format("{}", fmt::join(names, " "));
  struct Step {
    std::string send;
    Lines want;
    std::function<void()> before = nullptr;
  };
  const std::vector<Step> steps = {
      {"a1 SEARCH FOO\r\n", {"a1 BAD Error in IMAP command"}},
      {"a2 UID SEARCH SINCE notadate\r\n", {"a2 BAD Error in IMAP command"}},
      {"a3 SEARCH (SUBJECT m1\r\n", {"a3 BAD Error in IMAP command"}},
      // The selection took both messages as recent.
      {"a4 NOOP\r\n", {"* 2 EXISTS", "* 2 RECENT", "a4 OK NOOP completed"}},
      // 56 keywords take every letter; the 57th is refused before a file changes.
      // The keywords it makes are told, also by a silent STORE.
      {"a5 STORE 1 +FLAGS.SILENT (" + keywords + ")\r\n",
       {"* FLAGS ($Forwarded \\Answered \\Deleted \\Draft \\Flagged \\Seen " + byName + ")",
        "* OK [PERMANENTFLAGS ($Forwarded \\Answered \\Deleted \\Draft \\Flagged \\Seen " + byName + " \\*)] Flags permitted.",
        "a5 OK STORE completed."}},
      {"a6 STORE 2 +FLAGS (\\Seen k57)\r\n", {"a6" + no}},
      {"a7 FETCH 2 FLAGS\r\n", {"* 2 FETCH (FLAGS (\\Recent))", "a7 OK FETCH completed."}},
      // A folder whose database cannot be opened, one whose cur/ is a file.
      {Append("a8", "Old", Msg(3)), {kCont, "a8" + no},
       [&] {
         const std::string dir = FolderDir(env, "Old");
         for (const char* f : {"orvo_info.sqlite3", "orvo_info.sqlite3-wal", "orvo_info.sqlite3-shm"})
           fs::remove(dir + "/" + f);
         fs::create_directory(dir + "/orvo_info.sqlite3");
       }},
      {Append("a9", "Work", Msg(3)), {kCont, "a9" + no},
       [&] {
         const std::string dir = FolderDir(env, "Work");
         fs::remove_all(dir + "/cur");
         std::ofstream(dir + "/cur") << "";
       }},
      // Message files that cannot be read.
      {"b1 FETCH 1:2 BODY.PEEK[TEXT]\r\n", {"b1" + no},
       [&] {
         for (const auto& e : fs::directory_iterator(FolderDir(env, "") + "/cur")) {
           fs::remove(e.path());
           fs::create_directory(e.path());
         }
       }},
      {"b2 NOOP\r\n", {"* 2 EXISTS", "* 2 RECENT", "b2 OK NOOP completed"}},
  };
  for (const auto& st : steps) {
    if (st.before) st.before();
    const std::string tag = st.send.substr(0, st.send.find(' '));
    EXPECT_EQ(s.Cmd(st.send, tag), st.want) << st.send.substr(0, 60);
    EXPECT_TRUE(commerr::Is(s.Last(), session::ErrContinue()) || commerr::Is(s.Last(), orvoerrors::ErrImapSyntaxError()))
        << tag << ": " << s.Last().Text();
  }
  EXPECT_EQ(s.S().syntaxErrors, 3);
}

// Appends the messages to INBOX and selects it.
void SelectWith(Env& env, Sess& s, const std::vector<std::string>& msgs) {
  for (const auto& m : msgs) ASSERT_TRUE(s.M().AppendMessage(env.ctx, "INBOX", "", "", m));
  ASSERT_TRUE(s.Select("INBOX"));
}

// Each query (after prefix) answered with its "* SEARCH" line.
void ExpectSearches(Sess& s, const std::vector<std::pair<std::string, std::string>>& cases,
                    const std::string& prefix = "") {
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(s.Cmd("s1 SEARCH " + prefix + query + "\r\n", "s1"), (Lines{want, "s1 OK SEARCH completed."}))
        << query;
  }
}

// "{n}" CR LF and the bytes: an IMAP literal.
std::string Lit(const std::string& s) { return fmt::format("{{{}}}\r\n{}", s.size(), s); }

// A message with a forwarded message inside a forwarded message: part 1 is
// message A (multipart: 1.1 is message B, 1.2 text), part 2 message C (one
// text part), part 3 text.
const std::string kHeadB = "From: b@x.org\r\nSubject: Bravo memo\r\n\r\n";
const std::string kMsgB = kHeadB + "b text";
const std::string kHeadA = "From: a@x.org\r\nSubject: alpha\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n";
const std::string kTextA = "--a\r\nContent-Type: message/rfc822\r\n\r\n" + kMsgB +
                           "\r\n--a\r\nContent-Type: text/plain\r\n\r\na text\r\n--a--";
const std::string kHeadC = "From: c@x.org\r\nSubject: charlie\r\n\r\n";
const std::string kNested = "From: o@x.org\r\nSubject: outer\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
                            "--o\r\nContent-Type: message/rfc822\r\n\r\n" + kHeadA + kTextA +
                            "\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n" + kHeadC + "c text" +
                            "\r\n--o\r\nContent-Type: text/plain\r\n\r\nouter text\r\n--o--\r\n";

// RFC 3501 6.4.5: the part numbers of a message/rfc822 part go on in the
// message it holds, and HEADER, HEADER.FIELDS and TEXT after its number are
// that message's; MIME is the part's own header.
TEST(ImapMessages, PartsOfEncapsulatedMessages) {
  Env env;
  Sess s(env);
  SelectWith(env, s, {kNested});
  const std::string rfc822Mime = "Content-Type: message/rfc822\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", kHeadA + kTextA},
      {"1.HEADER", kHeadA},
      {"1.TEXT", kTextA},
      {"1.MIME", rfc822Mime},
      {"1.HEADER.FIELDS (SUBJECT)", "Subject: alpha\r\n\r\n"},
      {"1.1", kMsgB},
      {"1.1.HEADER", kHeadB},
      {"1.1.TEXT", "b text"},
      {"1.1.1", "b text"},
      {"1.1.MIME", rfc822Mime},
      {"1.1.HEADER.FIELDS.NOT (FROM)", "Subject: Bravo memo\r\n\r\n"},
      {"1.2", "a text"},
      {"1.2.MIME", "Content-Type: text/plain\r\n\r\n"},
      {"2.HEADER", kHeadC},
      {"2.TEXT", "c text"},
      {"2.1", "c text"},
      {"3", "outer text"},
      // Past the last part at each level.
      {"1.3", ""},
      {"1.1.2", ""},
      {"2.2", ""},
      {"4", ""},
      // A header section always ends with its empty line, also with no field selected.
      {"HEADER.FIELDS (XYZ)", "\r\n"},
      {"1.1.HEADER.FIELDS (XYZ)", "\r\n"},
      {"HEADER.FIELDS.NOT (FROM SUBJECT CONTENT-TYPE)", "\r\n"},
  };
  for (const auto& [sec, want] : cases) {
    EXPECT_EQ(s.Raw("t FETCH 1 BODY.PEEK[" + sec + "]\r\n", "t"),
              fmt::format("* 1 FETCH (BODY[{}] {})\r\nt OK FETCH completed.\r\n", sec, Lit(want)))
        << sec;
  }
  // BODYSTRUCTURE shows the same nesting, the envelopes of A, B and C inside.
  const std::string envA = R"((NIL "alpha" ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) ((NIL NIL "a" "x.org")) NIL NIL NIL NIL NIL))";
  const std::string envB = R"((NIL "Bravo memo" ((NIL NIL "b" "x.org")) ((NIL NIL "b" "x.org")) ((NIL NIL "b" "x.org")) NIL NIL NIL NIL NIL))";
  const std::string envC = R"((NIL "charlie" ((NIL NIL "c" "x.org")) ((NIL NIL "c" "x.org")) ((NIL NIL "c" "x.org")) NIL NIL NIL NIL NIL))";
  const std::string partB = fmt::format(R"(("message" "rfc822" NIL NIL NIL "7bit" {} {} ("text" "plain" NIL NIL NIL "7bit" 6 0) 3))",
                                        kMsgB.size(), envB);
  const std::string partA = fmt::format(
      R"(("message" "rfc822" NIL NIL NIL "7bit" {} {} ({}("text" "plain" NIL NIL NIL "7bit" 6 0) "mixed") {}))",
      kHeadA.size() + kTextA.size(), envA, partB, 15);
  const std::string partC =
      fmt::format(R"(("message" "rfc822" NIL NIL NIL "7bit" {} {} ("text" "plain" NIL NIL NIL "7bit" 6 0) 3))",
                  kHeadC.size() + 6, envC);
  EXPECT_EQ(s.Raw("b1 FETCH 1 BODY\r\n", "b1"),
            fmt::format("* 1 FETCH (BODY ({}{}(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 0) \"mixed\"))\r\n"
                        "b1 OK FETCH completed.\r\n",
                        partA, partC));
  // SEARCH reads the texts and headers of the messages inside as body text.
  const std::vector<std::pair<std::string, std::string>> searches = {
      {"BODY \"b text\"", "* SEARCH 1"},  {"BODY \"c text\"", "* SEARCH 1"}, {"TEXT bravo", "* SEARCH 1"},
      {"BODY charlie", "* SEARCH 1"},     {"SUBJECT bravo", "* SEARCH"},     {"BODY nowhere", "* SEARCH"},
  };
  ExpectSearches(s, searches);
}

// ENVELOPE with group syntax: RFC 3501's markers around each group's members.
TEST(ImapMessages, EnvelopeGroups) {
  Env env;
  Sess s(env);
  SelectWith(env, s,
             {"From: ann@x.org\r\nTo: group: a@b.org, c@d.org;\r\n"
              "Cc: x@y.org, Undisclosed recipients:;\r\nSubject: g\r\n\r\nbody\r\n"});
  const std::string ann = R"(((NIL NIL "ann" "x.org")))";
  EXPECT_EQ(s.Cmd("e1 FETCH 1 ENVELOPE\r\n", "e1"),
            (Lines{"* 1 FETCH (ENVELOPE (NIL \"g\" " + ann + " " + ann + " " + ann +
                       R"( ((NIL NIL "group" NIL)(NIL NIL "a" "b.org")(NIL NIL "c" "d.org")(NIL NIL NIL NIL)))"
                       R"( ((NIL NIL "x" "y.org")(NIL NIL "Undisclosed recipients" NIL)(NIL NIL NIL NIL)) NIL NIL NIL)))",
                   "e1 OK FETCH completed."}));
}

// SENTBEFORE, SENTON and SENTSINCE take the day the Date field writes,
// whatever its time and zone (RFC 3501 6.4.4).
TEST(ImapMessages, SentDateSearches) {
  Env env;
  Sess s(env);
  const char* dates[] = {
      "Sat, 24 Mar 2007 23:30:00 -0800",  // 25 Mar in UTC
      "Sun, 25 Mar 2007 00:15:00 +0900",  // 24 Mar in UTC
      "Sun, 25 Mar 2007 23:50:00 -0500",  // 26 Mar in UTC
      "26 Mar 2007 01:00 +1300",          // 25 Mar in UTC
      "Sat, 24 Mar 2007 08:00:00 GMT",
  };
  std::vector<std::string> msgs;
  for (const char* d : dates) msgs.push_back(fmt::format("Date: {}\r\nSubject: d\r\n\r\nx\r\n", d));
  SelectWith(env, s, msgs);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SENTBEFORE 25-Mar-2007", "* SEARCH 1 5"},
      {"SENTON 25-Mar-2007", "* SEARCH 2 3"},
      {"SENTON 24-Mar-2007", "* SEARCH 1 5"},
      {"SENTSINCE 26-Mar-2007", "* SEARCH 4"},
      {"SENTSINCE 25-Mar-2007", "* SEARCH 2 3 4"},
      {"NOT SENTON 25-Mar-2007", "* SEARCH 1 4 5"},
  };
  ExpectSearches(s, cases);
}

// FROM, TO, CC and BCC match the decoded display name and address of every
// legal way to write them.
TEST(ImapMessages, AddressSearches) {
  Env env;
  Sess s(env);
  const char* headers[] = {
      // 1: a quoted display name that is an encoded word
      "From: \"=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?=\" <jm@x.org>\r\nTo: t1@y.org\r\n",
      // 2: the name in a comment, partly encoded
      "From: jm2@x.org (=?UTF-8?Q?J=C3=B6rg?= Smith)\r\nTo: t2@y.org\r\n",
      // 3: a group whose member's name holds quoted pairs
      "From: Sales: \"Ann \\\"AJ\\\" Jones\" <aj@x.org>;\r\nTo: t3@y.org\r\n",
      // 4: a quoted local part, an encoded name, an empty group
      "From: z@x.org\r\nTo: \"john smith\"@x.org\r\nCc: =?utf-8?b?0JjQstCw0L0=?= <ivan@x.ru>\r\n"
      "Bcc: Undisclosed: ;\r\n",
  };
  std::vector<std::string> msgs;
  for (const char* h : headers) msgs.push_back(std::string(h) + "Subject: a\r\n\r\nx\r\n");
  SelectWith(env, s, msgs);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FROM \"jörg müller\"", "* SEARCH 1"},
      {"FROM \"JÖRG MÜLLER <JM@X.ORG>\"", "* SEARCH 1"},
      {"FROM jörg", "* SEARCH 1 2"},
      {"FROM \"jörg smith\"", "* SEARCH 2"},
      {"FROM \"ann \\\"aj\\\" jones\"", "* SEARCH 3"},
      {"FROM sales", "* SEARCH 3"},
      {"FROM x.org", "* SEARCH 1 2 3 4"},
      {"TO \"john smith@x.org\"", "* SEARCH 4"},
      {"TO y.org", "* SEARCH 1 2 3"},
      {"CC иван", "* SEARCH 4"},
      {"CC \"иван <ivan@x.ru>\"", "* SEARCH 4"},
      {"BCC undisclosed", "* SEARCH 4"},
      {"TO jörg", "* SEARCH"},
      {"HEADER From \"jörg müller\"", "* SEARCH 1"},
  };
  ExpectSearches(s, cases, "CHARSET UTF-8 ");
}

// Item texts around the piece size: on the connection always one FETCH line.
TEST(ImapMessages, LongFetchItems) {
  for (std::size_t textLen : {std::size_t{32768}, std::size_t{32769}, std::size_t{3 * 32768 + 5}}) {
    SCOPED_TRACE(textLen);
    Env env;
    Sess s(env);
    // The item text is "BODY[TEXT] {N}" CR LF and the N bytes; N has five digits.
    const std::size_t bodyLen = textLen - 20;
    std::string body;
    while (body.size() + 80 <= bodyLen) body += std::string(78, static_cast<char>('a' + body.size() % 26)) + "\r\n";
    body += std::string(bodyLen - body.size(), 'z');
    ASSERT_TRUE(s.M().AppendMessage(env.ctx, "INBOX", "", "", "Subject: big\r\n\r\n" + body));
    ASSERT_TRUE(s.Select("INBOX"));
    const std::string item = fmt::format("BODY[TEXT] {{{}}}\r\n{}", body.size(), body);
    ASSERT_EQ(item.size(), textLen);
    EXPECT_EQ(s.Raw("a1 FETCH 1 BODY.PEEK[TEXT]\r\n", "a1"),
              fmt::format("* 1 FETCH ({})\r\na1 OK FETCH completed.\r\n", item));
  }
}

// Commands sent together: a FETCH's tagged line may wait in the writer for
// the next command's reply, but every reply arrives in order once the
// commands read ahead are served.
TEST(ImapMessages, PipelinedFetches) {
  Env env;
  Sess s(env);
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(s.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
  ASSERT_TRUE(s.Select("INBOX"));
  EXPECT_EQ(s.Cmd("p1 FETCH 1 UID\r\np2 UID FETCH 2 UID\r\np3 NOOP\r\np4 FETCH 2 UID\r\n", "p4", 4),
            (Lines{"* 1 FETCH (UID 1)", "p1 OK FETCH completed.", "* 2 FETCH (UID 2)", "p2 OK UID FETCH completed.",
                   "* 2 EXISTS", "* 2 RECENT", "p3 OK NOOP completed", "* 2 FETCH (UID 2)", "p4 OK FETCH completed."}));
}

// Two sessions on one INBOX: the one that did not expunge keeps its numbers
// until it is told, then learns of the change at its next NOOP.
TEST(ImapMessages, TwoSessionsOneExpunges) {
  Env env;
  Sess a(env), b(env);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(a.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
  ASSERT_TRUE(a.Select("INBOX"));
  ASSERT_TRUE(b.Select("INBOX"));

  EXPECT_EQ(a.Cmd("a1 STORE 2 +FLAGS.SILENT (\\Deleted)\r\n", "a1"), (Lines{"a1 OK STORE completed."}));
  EXPECT_EQ(a.Cmd("a2 EXPUNGE\r\n", "a2"), (Lines{"* 2 EXPUNGE", "a2 OK EXPUNGE completed."}));

  // b still numbers as before: 3 is m3, 4 is m4; 2 is gone and yields nothing.
  EXPECT_EQ(b.Cmd("b1 FETCH 3:4 (UID BODY[HEADER.FIELDS (SUBJECT)])\r\n", "b1"),
            (Lines{"* 3 FETCH (UID 3 BODY[HEADER.FIELDS (SUBJECT)] {15}", "Subject: m3", "", " FLAGS (\\Seen))",
                   "* 4 FETCH (UID 4 BODY[HEADER.FIELDS (SUBJECT)] {15}", "Subject: m4", "", " FLAGS (\\Seen))",
                   "b1 OK FETCH completed."}));
  EXPECT_EQ(b.Cmd("b2 STORE 3 +FLAGS (\\Flagged)\r\n", "b2"),
            (Lines{"* 3 FETCH (FLAGS (\\Flagged \\Seen))", "b2 OK STORE completed."}));
  // A number naming the gone message: NO; its UID: left out, OK.
  EXPECT_EQ(b.Cmd("b3 FETCH 2 UID\r\n", "b3"), (Lines{"b3" + kExpungeIssued}));
  EXPECT_EQ(b.Cmd("b3u UID FETCH 2 UID\r\n", "b3u"), (Lines{"b3u OK UID FETCH completed."}));

  // a sees b's change on m3, which is its number 2.
  EXPECT_EQ(a.Cmd("a3 FETCH 2 (UID FLAGS)\r\n", "a3"), (Lines{"* 2 FETCH (UID 3 FLAGS (\\Flagged \\Seen \\Recent))", "a3 OK FETCH completed."}));

  EXPECT_EQ(b.Cmd("b4 NOOP\r\n", "b4"), (Lines{"* 2 EXPUNGE", "* 3 EXISTS", "* 0 RECENT", "b4 OK NOOP completed"}));
  EXPECT_EQ(b.Cmd("b5 FETCH 2 UID\r\n", "b5"), (Lines{"* 2 FETCH (UID 3)", "b5 OK FETCH completed."}));
}

// A message file removed by hand while the folder is selected: a FETCH that
// needs it answers NO after the messages that could be read; a new session
// no longer counts it.
TEST(ImapMessages, FetchOfFileRemovedByHand) {
  namespace fs = std::filesystem;
  Env env;
  Sess a(env);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(a.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
  ASSERT_TRUE(a.Select("INBOX"));
  int removed = 0;
  for (const char* sub : {"/cur", "/new"}) {
    for (const auto& e : fs::directory_iterator(FolderDir(env, "") + sub)) {
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Subject: m2") != std::string::npos) removed += fs::remove(e.path()) ? 1 : 0;
    }
  }
  ASSERT_EQ(removed, 1);
  auto body = [](int i, const std::string& item, const std::string& tail) {
    const std::string m = Msg(i);
    return Lines{fmt::format("* {} FETCH ({} {{{}}}", i, item, m.size()), fmt::format("Subject: m{}", i),
                 "From: a@x.org", "", fmt::format("body {}", i), tail};
  };
  // a's selection took the messages as recent.
  Lines want = body(1, "BODY[]", " FLAGS (\\Seen \\Recent))");
  for (auto& l : body(3, "BODY[]", " FLAGS (\\Seen \\Recent))")) want.push_back(l);
  want.push_back("a1" + kExpungeIssued);
  EXPECT_EQ(a.Cmd("a1 FETCH 1:* BODY[]\r\n", "a1"), want);
  // A UID set leaves the gone UID out.
  EXPECT_EQ(a.Cmd("a2 UID FETCH 2 BODY.PEEK[]\r\n", "a2"), (Lines{"a2 OK UID FETCH completed."}));
  // The session goes on: the others are read as before.
  want = body(3, "UID 3 BODY[]", ")");
  want.push_back("a3 OK UID FETCH completed.");
  EXPECT_EQ(a.Cmd("a3 UID FETCH 3 BODY.PEEK[]\r\n", "a3"), want);

  Sess b(env);
  const Lines sel = b.Cmd("b1 SELECT INBOX\r\n", "b1");
  EXPECT_NE(std::find(sel.begin(), sel.end(), "* 2 EXISTS"), sel.end());
  EXPECT_EQ(b.Cmd("b2 FETCH 1:* UID\r\n", "b2"), (Lines{"* 1 FETCH (UID 1)", "* 2 FETCH (UID 3)", "b2 OK FETCH completed."}));
}

// What another session removes is reported at the next NOOP, counted as the
// client numbers: also when SELECT's list was not yet read (only FETCH
// since), when as many messages arrived as went (same count), after an own
// EXPUNGE, and after NOOPs that found nothing. RECENT is the storage's and
// left out here.
TEST(ImapMessages, OtherSessionsChangesAtNoop) {
  struct Step {
    char who;  // 'a' is checked, 'b' the other session
    std::string send;
    Lines want;
  };
  struct NoopCase {
    std::string name;
    std::vector<Step> steps;
  };
  const std::string del = "+FLAGS.SILENT (\\Deleted)\r\n";
  const std::vector<NoopCase> cases = {
      {"list not read yet, a middle message removed",
       {{'a', "a2 FETCH 1 UID\r\n", {"* 1 FETCH (UID 1)", "a2 OK FETCH completed."}},
        {'b', "b1 UID STORE 2 " + del, {}},
        {'b', "b2 EXPUNGE\r\n", {}},
        // Message 2 of a's numbering is gone: the others are answered.
        {'a', "a3 FETCH 2:3 UID\r\n", {"* 3 FETCH (UID 3)", "a3" + kExpungeIssued}},
        {'a', "a4 NOOP\r\n", {"* 2 EXPUNGE", "* 3 EXISTS", "a4 OK NOOP completed"}},
        {'a', "a5 FETCH 2 UID\r\n", {"* 2 FETCH (UID 3)", "a5 OK FETCH completed."}}}},
      {"list not read yet, the last message removed",
       {{'b', "b1 UID STORE 4 " + del, {}},
        {'b', "b2 EXPUNGE\r\n", {}},
        {'a', "a2 NOOP\r\n", {"* 4 EXPUNGE", "* 3 EXISTS", "a2 OK NOOP completed"}}}},
      {"as many arrived as went",
       {{'a', "a2 NOOP\r\n", {"* 4 EXISTS", "a2 OK NOOP completed"}},
        {'b', "b1 UID STORE 1 " + del, {}},
        {'b', "b2 EXPUNGE\r\n", {}},
        {'b', Append("b3", "INBOX", Msg(5)), {}},
        {'a', "a3 NOOP\r\n", {"* 1 EXPUNGE", "* 4 EXISTS", "a3 OK NOOP completed"}},
        {'a', "a4 FETCH 4 UID\r\n", {"* 4 FETCH (UID 5)", "a4 OK FETCH completed."}}}},
      {"quiet NOOPs, then a removal",
       {{'a', "a2 NOOP\r\n", {"* 4 EXISTS", "a2 OK NOOP completed"}},
        {'a', "a3 NOOP\r\n", {"* 4 EXISTS", "a3 OK NOOP completed"}},
        {'b', "b1 UID STORE 3 " + del, {}},
        {'b', "b2 EXPUNGE\r\n", {}},
        {'a', "a4 NOOP\r\n", {"* 3 EXPUNGE", "* 3 EXISTS", "a4 OK NOOP completed"}}}},
      {"an own EXPUNGE first",
       {{'a', "a2 STORE 1 " + del, {"a2 OK STORE completed."}},
        {'a', "a3 EXPUNGE\r\n", {"* 1 EXPUNGE", "a3 OK EXPUNGE completed."}},
        {'a', "a4 NOOP\r\n", {"* 3 EXISTS", "a4 OK NOOP completed"}},
        {'b', "b1 UID STORE 3 " + del, {}},
        {'b', "b2 EXPUNGE\r\n", {}},
        {'a', "a5 NOOP\r\n", {"* 2 EXPUNGE", "* 2 EXISTS", "a5 OK NOOP completed"}},
        {'a', "a6 FETCH 1:* UID\r\n", {"* 1 FETCH (UID 2)", "* 2 FETCH (UID 4)", "a6 OK FETCH completed."}}}},
      {"a STATUS of the selected folder in between",
       {{'a', "a2 NOOP\r\n", {"* 4 EXISTS", "a2 OK NOOP completed"}},
        {'b', "b1 UID STORE 1 " + del, {}},
        {'b', "b2 EXPUNGE\r\n", {}},
        {'a', "a3 STATUS INBOX (MESSAGES RECENT UIDNEXT)\r\n", {"* STATUS INBOX (MESSAGES 4 RECENT 3 UIDNEXT 5)", "a3 OK STATUS completed."}},
        {'a', "a4 FETCH 2 UID\r\n", {"* 2 FETCH (UID 2)", "a4 OK FETCH completed."}},
        {'a', "a5 NOOP\r\n", {"* 1 EXPUNGE", "* 3 EXISTS", "a5 OK NOOP completed"}},
        {'a', "a6 FETCH 1 UID\r\n", {"* 1 FETCH (UID 2)", "a6 OK FETCH completed."}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Sess a(env), b(env);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(a.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
    auto sel = a.Cmd("a1 SELECT INBOX\r\n", "a1");
    ASSERT_FALSE(sel.empty());
    EXPECT_EQ(sel.back(), "a1 OK [READ-WRITE] Select completed");
    EXPECT_NE(std::find(sel.begin(), sel.end(), "* 4 EXISTS"), sel.end());
    b.Cmd("b0 SELECT INBOX\r\n", "b0");
    for (const auto& st : c.steps) {
      const std::string tag = st.send.substr(0, st.send.find(' '));
      Sess& s = st.who == 'a' ? a : b;
      Lines got = s.Cmd(st.send, tag);
      if (st.who != 'a') continue;
      std::erase_if(got, [](const std::string& l) { return l.starts_with("* ") && l.ends_with(" RECENT"); });
      EXPECT_EQ(got, st.want) << st.send;
    }
  }
}

// A keyword that another session makes and sets on a message while a
// STORE's FETCH lines go out is told (FLAGS) before the line that shows it.
TEST(ImapMessages, KeywordMadeMeanwhileIsToldBeforeTheLineShowingIt) {
  Env env;
  Sess a(env), b(env);
  constexpr int kN = 18;
  for (int i = 1; i <= kN; ++i) ASSERT_TRUE(a.M().AppendMessage(env.ctx, "INBOX", "", "", Msg(i)));
  ASSERT_EQ(a.Cmd("a1 SELECT INBOX\r\n", "a1").back(), "a1 OK [READ-WRITE] Select completed");
  b.Cmd("b1 SELECT INBOX\r\n", "b1");
  // A's 17th rename (past the changes it follows one by one, so under no
  // lock of the folder's) waits for B's STORE on the last message.
  bool ran = false;
  renameHook = [&] {
    ran = b.Cmd("b2 STORE 18 +FLAGS.SILENT ($Other)\r\n", "b2").back() == "b2 OK STORE completed.";
  };
  renamesLeft = 17;
  const Lines got = a.Cmd("a2 STORE 1:18 +FLAGS ($Mine)\r\n", "a2");
  renamesLeft = 0;
  renameHook = nullptr;
  ASSERT_TRUE(ran);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "a2 OK STORE completed.");
  auto listed = [](const std::string& line, const std::string& from) {
    std::vector<std::string> out;
    const auto at = line.find(from);
    if (at == std::string::npos) return out;
    const auto end = line.find(')', at);
    std::string_view list = std::string_view(line).substr(at + from.size(), end - at - from.size());
    while (!list.empty()) {
      const auto sp = list.find(' ');
      out.emplace_back(list.substr(0, sp));
      list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
    }
    return out;
  };
  std::set<std::string> told;
  int fetched = 0;
  bool shown = false;
  for (const auto& l : got) {
    if (l.starts_with("* FLAGS (")) {
      for (const auto& f : listed(l, "* FLAGS (")) told.insert(f);
    } else if (l.find(" FETCH (") != std::string::npos) {
      ++fetched;
      for (const auto& f : listed(l, "FLAGS (")) {
        if (f.starts_with("\\")) continue;
        EXPECT_TRUE(told.contains(f)) << l;
        shown = shown || f == "$Other";
      }
    }
  }
  EXPECT_EQ(fetched, kN);
  EXPECT_TRUE(shown) << "the last line shows the other session's keyword";
}

}  // namespace
}  // namespace orvo::mailengine::imap
