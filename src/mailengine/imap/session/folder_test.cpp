// The folder commands served by a logged-in session over a loopback
// connection, against a maildir domain (with an optional shared-folder root)
// and the JSON-file user database. Each script runs on a fresh mailbox.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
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

namespace orvo::mailengine::imap {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Lines = std::vector<std::string>;
// The server's answer to a literal such as {7} at the end of a line. It is untagged, so Replies
// reads on past it to the tagged line.
const std::string kCont = "+ Ready for literal data";

// The maildir storage with a shared-folder root (when root is set) and a
// deleted-message count that can be made to fail.
class TestMaildir : public plugins::modules::mailstorage::maildir::MaildirStorage {
 public:
  // While this is empty the storage says it has no shared folders. Scripts set it in their setup
  // step, before the mailbox is opened.
  std::string root;
  // A default-made Error tests as false and leaves the count working, so a test can switch the
  // failure on and off in the middle of a session.
  Error failDeleted;
  // Answers the shared-folder questions from the fields above and hands everything else to the
  // real maildir code. The injected failure therefore starts below the mailbox engine and travels
  // up to the client as a real storage error would.
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override {
    if (cmd == "have_shared_folders") return std::any(!root.empty());
    if (cmd == "get_shared_folder_root") return std::any(root);
    if (cmd == "get_deleted_msg_count" && failDeleted) return std::unexpected(failDeleted);
    return MaildirStorage::Do(ctx, cmd, args);
  }
};

// d.org on maildir with English default folders; bob has quotaMB.
struct Env : orvo::testing::memsettings::SettingsEnv {
  orvo::testing::TempDir dir;
  // The pool gets this same object, so changing root or failDeleted here takes effect in the
  // storage that the engine uses.
  std::shared_ptr<TestMaildir> storage = std::make_shared<TestMaildir>();
  // The order matters: plugins are registered under their names first, and CreateStorage and
  // SetUserDBProvider then refer to "maildirStorage" and "jsonFileUserDB" by those names. A failed
  // step is reported but does not stop the constructor.
  explicit Env(int quotaMB = 0) : SettingsEnv(true) {
    auto pool = std::make_shared<types::PluginPool>();
    cv->Plugins = pool;
    EXPECT_TRUE(pool->Set(ctx, "maildirStorage", orvotypes::kMailstorage, storage));
    auto udb = std::make_shared<plugins::modules::userdb::jsonfile::JsonUserDB>();
    EXPECT_TRUE(pool->Set(ctx, "jsonFileUserDB", orvotypes::kUserDB, udb));
    EXPECT_TRUE(cfg::InitSettings(ctx));
    EXPECT_TRUE(db->SetString(ctx, "SslCert", dir.path() + "/none.pem"));
    EXPECT_TRUE(db->SetString(ctx, "SslKey", dir.path() + "/none.pem"));
    // The domain's default quota is 0, so a limit for bob can come only from the user record
    // written below. The df values name the folders that LIST and LSUB later show with special-use
    // attributes.
    auto s = plugins::actions::mailstorage::CreateStorage(
        ctx, "d.org", "maildirStorage",
        {{"MailDirRoot", dir.path() + "/mail"}, {"smart_host", ""}, {"DefaultUserQuota", "0"},
         {"TrashAdditionalQuota", "0"}, {"QuotaNotifyThreshold", "90"}, {"dfArchive", "Archive"},
         {"dfDrafts", "Drafts"}, {"dfJunk", "Junk"}, {"dfSent", "Sent"}, {"dfTrash", "Trash"}});
    EXPECT_TRUE(s) << s.error().Text();
    // The id "s1" ties three things together: these settings, the provider's SourceID and the name
    // of the JSON file. They have to agree, or the provider would look for its users elsewhere.
    EXPECT_TRUE(udb->SetSettings(ctx, "s1", {{"Dir", dir.path()}, {"MasterUsersGroup", "masters"}}));
    EXPECT_TRUE(orvofuncs::SetUserDBProvider(
        ctx, {.Name = "users", .MailDomain = "d.org", .PluginName = "jsonFileUserDB", .PluginDesc = "u", .SourceID = "s1"}));
    namespace udbx = plugins::modules::userdb::jsonfile::udb;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a Conn opens bob's mailbox. A quotaMB of 1 shows up in the quota replies as a limit
    // of 1024.
    std::ofstream(dir.path() + "/" + udbx::FileName("s1"))
        << R"({"Users":[{"Uid":"u1","Email":"bob@d.org","Password":")" << udbx::Sha512Hex("pw")
        << R"(","Quota":)" << quotaMB << R"(}],"Groups":[]})";
  }
};

// A logged-in session of bob on one end of a loopback connection; Cmd sends a
// line and serves it.
class Conn {
 public:
  // Port 0 lets the system pick a free port. One thread can do both ends because the kernel
  // completes the connect against the listening socket, and accept picks up the waiting connection
  // afterwards. Env has to be fully set up by now, since the mailbox is opened here.
  explicit Conn(Env& env) : env_(env), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(io_) {
    client_.connect(acc_.local_endpoint());
    auto made = session::Session::New(env.ctx, false, util::netconn::Connection::New(acc_.accept()));
    EXPECT_TRUE(made);
    s = std::move(*made);
    auto mb = mbox::MBox::NewMBox(env.ctx, "bob@d.org");
    EXPECT_TRUE(mb) << mb.error().Text();
    // Login is bypassed: the mailbox, the flag and the id are put in directly, so the tests need
    // no LOGIN exchange and see no greeting of one in their replies.
    s->Mbox = *mb;
    s->authenticated = true;
    s->authID = "bob@d.org";
  }
  // The mailbox is closed here while the session and its connection still exist; members are
  // destroyed only after this body.
  ~Conn() {
    if (s->Mbox) (void)s->Mbox->Close(env_.ctx);
  }

  // The reply lines to line (CR LF added) up to the tagged one, or, when the
  // session ends, up to a pause of the output; and the handler's result.
  std::pair<Error, Lines> Cmd(const std::string& line) {
    // A line may carry a literal, as in "d1 CREATE {7}\r\nnew box". The whole text is sent at
    // once, without waiting for the continuation line, which then appears among the replies.
    asio::write(client_, asio::buffer(line + "\r\n"));
    // Process runs to its end before Replies starts to read, so the output of one command has to
    // fit into the socket buffers. The tag is the text before the first space, "a1" for "a1 SELECT
    // INBOX".
    return Replies(line.substr(0, line.find(' ')), s->Process(env_.ctx));
  }

  // The reply lines of a command with tag that ended with res.
  std::pair<Error, Lines> Replies(const std::string& tag, Error res) {
    // Only a session that goes on owes a tagged line to wait for. With any other result the end of
    // the output can be told only by silence.
    const bool goesOn = commerr::Is(res, session::ErrContinue());
    // The added space keeps tag "a1" from matching a line that starts with "a10".
    const std::string tagged = tag + " ";
    Lines out;
    std::string in;
    for (;;) {
      // Moves each complete line from in to out and keeps the rest for the next read. With "* 1
      // EXISTS\r\na1 O" in the buffer, one line is taken and "a1 O" stays.
      for (size_t crlf; (crlf = in.find("\r\n")) != std::string::npos; in.erase(0, crlf + 2)) {
        out.push_back(in.substr(0, crlf));
      }
      // Only the last line counts. If something follows the tagged line in the same read, the loop
      // goes on until the timeout, and the surplus line then makes the comparison fail.
      if (goesOn && !out.empty() && out.back().starts_with(tagged)) break;
      pollfd p{client_.native_handle(), POLLIN, 0};
      // The five seconds are a limit for a missing tagged line, not a usual delay; an ended
      // session costs 300 ms of quiet. A timeout and a poll error both end the reading with what
      // has been collected.
      if (::poll(&p, 1, goesOn ? 5000 : 300) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(client_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // An unfinished line is kept and marked, so it shows up as a mismatch instead of vanishing.
    if (!in.empty()) out.push_back(in + "<no CRLF>");
    return {res, out};
  }

 private:
  Env& env_;
  asio::io_context io_;  // outlives the session's connection
  tcp::acceptor acc_;
  tcp::socket client_;

 public:
  // Being the last member, it is destroyed first, before the sockets and io_.
  std::unique_ptr<session::Session> s;
};

// A step sends a command and expects exactly these reply lines ("{n}" in a
// line stands for a number); check (when set) looks at the session afterwards.
struct Step {
  // Sent as it stands, with CR LF added by Cmd. Its first word is the tag that the last expected
  // line has to carry.
  std::string send;
  Lines want;
  std::function<void(Env&, session::Session&)> check = nullptr;
};

// The parts run in a fixed order: setup on the bare Env, then the login, then fill through the
// open mailbox, then the steps. What must be known at login, such as the separator, belongs in
// setup.
struct Script {
  std::string name;
  std::vector<Step> steps;
  std::function<void(Env&)> setup = nullptr;        // before the mailbox is opened
  std::function<void(Env&, Conn&)> fill = nullptr;  // after
  // Megabytes for bob; 0 means no limit, which GETQUOTA answers with an empty resource list.
  int quotaMB = 0;
};

// Compares piece by piece around each hole. For "[UIDVALIDITY {n}] UIDs valid" against
// "[UIDVALIDITY 17] UIDs valid" the text before the hole is checked and cut, the digits 17 are
// skipped, and "] UIDs valid" is compared as a whole.
bool Match(std::string_view want, std::string_view got) {
  for (;;) {
    const auto hole = want.find("{n}");
    if (hole == std::string_view::npos) return want == got;
    // If got is shorter than the text before the hole, substr yields less and the comparison
    // fails, so the remove_prefix below never goes past its end.
    if (got.substr(0, hole) != want.substr(0, hole)) return false;
    got.remove_prefix(hole);
    want.remove_prefix(hole + 3);
    size_t digits = 0;
    while (digits < got.size() && std::isdigit(static_cast<unsigned char>(got[digits]))) ++digits;
    // A hole stands for at least one digit; an empty place is a mismatch.
    if (digits == 0) return false;
    got.remove_prefix(digits);
  }
}

bool Match(const Lines& want, const Lines& got) {
  // Comparing the counts first makes an extra or missing untagged line fail, and keeps got[i] in
  // range below.
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (!Match(want[i], got[i])) return false;
  return true;
}

std::string Show(const Lines& l) { return fmt::format("\n  {}", fmt::join(l, "\n  ")); }

// The steps share one session and one mailbox, so each builds on what the earlier ones left. A
// failed expectation does not stop the script, and later steps may then fail as a consequence.
void RunScript(const Script& sc) {
  SCOPED_TRACE(sc.name);
  Env env(sc.quotaMB);
  if (sc.setup) sc.setup(env);
  Conn c(env);
  if (sc.fill) sc.fill(env, c);
  for (const auto& st : sc.steps) {
    auto [res, got] = c.Cmd(st.send);
    EXPECT_TRUE(Match(st.want, got)) << st.send << "\nwant:" << Show(st.want) << "\ngot:" << Show(got);
    // Every step must leave the session running, refusals included; a command that ends it, such
    // as LOGOUT, cannot be a step here.
    EXPECT_TRUE(commerr::Is(res, session::ErrContinue())) << st.send << ": " << res.Text();
    if (st.check) st.check(env, *c.s);
  }
  // Checked once at the end, so it covers all steps, also those that are answered with BAD.
  EXPECT_EQ(c.s->syntaxErrors, 0) << "a reply was a counted syntax error";
}

const std::string kMsg = "Subject: x\r\n\r\nbody\r\n";  // 20 bytes

// Goes straight to the mailbox engine, so no reply lines reach the client. A failed ASSERT leaves
// only this helper; the calling script carries on with its steps.
void Append(Env& env, Conn& c, const std::string& folder, const std::string& flags, const std::string& msg = kMsg) {
  auto r = c.s->Mbox->AppendMessage(env.ctx, folder, flags, "", msg);
  ASSERT_TRUE(r) << r.error().Text();
}

void Create(Env& env, Conn& c, const std::string& name) {
  auto st = c.s->Mbox->AddFolder(env.ctx, name);
  ASSERT_TRUE(st) << st.error().Text();
}

std::string SelectedName(Env& env, session::Session& s) {
  return s.Mbox->Selected ? s.Mbox->Selected->GetName(env.ctx) : "<none>";
}

// The returned check runs long after this call, so it holds copies of both arguments. Without a
// selection the read-only test is skipped and the name alone decides.
auto SelectedIs(const std::string& name, bool readOnly = false) {
  return [name, readOnly](Env& env, session::Session& s) {
    EXPECT_EQ(SelectedName(env, s), name);
    if (s.Mbox->Selected) {
      EXPECT_EQ(s.Mbox->Selected->IsReadOnly(env.ctx), readOnly) << name;
    }
  };
}

const std::string kFlags = R"($Forwarded \Answered \Deleted \Draft \Flagged \Seen)";
const std::string kFlagsLine = "* FLAGS (" + kFlags + ")";
// The trailing \* tells the client that it may also create keywords of its own; the read-only form
// below lists no flag at all.
const std::string kPermLine = "* OK [PERMANENTFLAGS (" + kFlags + R"( \*)] Flags permitted.)";
const std::string kReadOnlyPerm = "* OK [PERMANENTFLAGS ()] Read-only mailbox.";
const std::string kClosed = "* OK [CLOSED] Previous mailbox closed.";
// The value differs from run to run, so only its being a number is checked.
const std::string kUidValidity = "* OK [UIDVALIDITY {n}] UIDs valid";
// This and the next text begin with a space because the step's tag is put in front, as in "a5 NO
// [CANNOT] ...".
const std::string kBlank = " NO [CANNOT] Invalid mailbox name. Name is empty";
const std::string kInvalid = " NO [CANNOT] Invalid mailbox name. Name has one of (^)";

void SharedRoot(Env& env) { env.storage->root = "Shared"; }

TEST(ImapFolders, SelectAndExamine) {
  // These lines follow from the two messages that the fill step appends: the first is \Seen, so
  // the first unseen one is number 2, and with UIDs 1 and 2 taken the next is 3.
  const Lines inbox = {kFlagsLine,         kPermLine, "* 2 EXISTS", "* 0 RECENT", "* OK [UNSEEN 2] Message 2 is first unseen",
                       kUidValidity, "* OK [UIDNEXT 3] Predicted next UID"};
  // Takes head by value and returns the extended copy, so inbox can be reused. {kClosed}, the
  // seven body lines and the tagged line make nine.
  auto with = [](Lines head, const Lines& body, const std::string& tagged) {
    head.insert(head.end(), body.begin(), body.end());
    head.push_back(tagged);
    return head;
  };
  Lines examined = inbox;
  // Positions 1 and 3 are the PERMANENTFLAGS and RECENT lines of inbox; a change in the order of
  // that list has to be followed here and below.
  examined[1] = kReadOnlyPerm;
  // The messages appended after the login are recent at the first SELECT only.
  Lines first = inbox;
  first[3] = "* 2 RECENT";
  RunScript({"select and examine",
       {
           {"a1 SELECT INBOX", with({}, first, "a1 OK [READ-WRITE] Select completed"), SelectedIs("INBOX")},
           // Every later selection starts with [CLOSED], also of the same folder.
           {"a2 SELECT INBOX", with({kClosed}, inbox, "a2 OK [READ-WRITE] Select completed"), SelectedIs("INBOX")},
           // All seen: no [UNSEEN] line. Its message is recent: no session took it yet.
           {"a3 SELECT Box",
            {kClosed, kFlagsLine, kPermLine, "* 1 EXISTS", "* 1 RECENT", kUidValidity,
             "* OK [UIDNEXT 2] Predicted next UID", "a3 OK [READ-WRITE] Select completed"},
            SelectedIs("Box")},
           // Refusals keep the selection.
           {"a4 SELECT Nowhere", {"a4 NO [TRYCREATE] Mailbox doesn't exist: Nowhere"}, SelectedIs("Box")},
           {"a5 SELECT \"\"", {"a5" + kBlank}, SelectedIs("Box")},
           {"a6 SELECT \"  \"", {"a6" + kBlank}},
           {"a7 SELECT a^b", {"a7" + kInvalid}, SelectedIs("Box")},
           {"a8 SELECT Shared", {"a8 NO [CANNOT] Not material folder"}, SelectedIs("Box")},
           {"a9 SELECT \"no such box\"", {"a9 NO [TRYCREATE] Mailbox doesn't exist: \"no such box\""}},
           {"b1 EXAMINE inbox", with({kClosed}, examined, "b1 OK [READ-ONLY] Examine completed"),
            SelectedIs("INBOX", true)},
           {"b2 SELECT INBOX", with({kClosed}, inbox, "b2 OK [READ-WRITE] Select completed"), SelectedIs("INBOX")},
           {"b3 EXAMINE Empty.",
            {kClosed, kFlagsLine, kReadOnlyPerm, "* 0 EXISTS", "* 0 RECENT", kUidValidity,
             "* OK [UIDNEXT 1] Predicted next UID", "b3 OK [READ-ONLY] Examine completed"},
            SelectedIs("Empty", true)},
       },
       SharedRoot,
       [](Env& env, Conn& c) {
         // The order of these two appends decides the UNSEEN number; swapped, the first unseen
         // message would be 1.
         Append(env, c, "INBOX", "\\Seen");
         Append(env, c, "INBOX", "");
         Create(env, c, "Box");
         Create(env, c, "Empty");
         Append(env, c, "Box", "\\Seen");
       }});
}

TEST(ImapFolders, CreateDeleteRename) {
  // The steps form a chain: e1 removes a.b.c and leaves a.b, s2 turns a into z.y and so a.b into
  // z.y.b, and s5 makes that q.y.b. Inserting or moving a step changes the listings after it.
  RunScript({"create, delete, rename",
       {
           // CREATE makes every level; a trailing separator is dropped.
           {"c1 CREATE a.b.c", {"c1 OK CREATE completed."}},
           {"c2 LIST \"\" a*",
            {R"(* LIST (\HasChildren) "." a)", R"(* LIST (\HasChildren) "." a.b)", R"(* LIST (\HasNoChildren) "." a.b.c)",
             "c2 OK LIST completed."}},
           {"c3 CREATE d.", {"c3 OK CREATE completed."}},
           {"c4 LIST \"\" d*", {R"(* LIST (\HasNoChildren) "." d)", "c4 OK LIST completed."}},
           {"c5 CREATE a", {"c5 NO [CANNOT] Mailbox already exist: a"}},
           {"c6 CREATE InBoX", {"c6 NO [CANNOT] Mailbox already exist: InBoX"}},
           {"c7 CREATE x^y", {"c7" + kInvalid}},
           {"c8 CREATE \"\"", {"c8" + kBlank}},
           {"c9 CREATE \"new box\"", {"c9 OK CREATE completed."}},
           {"d1 CREATE {7}\r\nnew box", {kCont, "d1 NO [CANNOT] Mailbox already exist: \"new box\""}},
           // DELETE refusals, in the engine's order of checks.
           {"d2 DELETE a", {"d2 NO [CANNOT] Mailbox has subfolder"}},
           {"d3 DELETE Full", {"d3 NO [CANNOT] Mailbox is not empty or permission denied"}},
           {"d4 DELETE Trash", {"d4 NO [CANNOT] Protected mailbox: Trash"}},
           {"d5 DELETE Shared", {"d5 NO [CANNOT] Protected mailbox: Shared"}},
           {"d6 DELETE INBOX", {"d6 NO [TRYCREATE] Mailbox doesn't exist: INBOX"}},
           {"d7 DELETE Nowhere", {"d7 NO [TRYCREATE] Mailbox doesn't exist: Nowhere"}},
           {"d8 DELETE a^", {"d8" + kInvalid}},
           {"d9 DELETE \"\"", {"d9" + kBlank}},
           {"e1 DELETE a.b.c", {"e1 OK DELETE completed."}},
           {"e2 LIST \"\" a*",
            {R"(* LIST (\HasChildren) "." a)", R"(* LIST (\HasNoChildren) "." a.b)", "e2 OK LIST completed."}},
           // RENAME: the new name is checked first.
           {"r1 RENAME \"\" \"\"", {"r1 NO [CANNOT] Invalid mailbox new name. Name is empty"}},
           {"r2 RENAME \"\" b", {"r2 NO [CANNOT] Invalid mailbox old name. Name is empty"}},
           {"r3 RENAME a \"new box\"", {"r3 NO [CANNOT] Mailbox already exist: \"new box\""}},
           {"r4 RENAME INBOX x", {"r4 NO [TRYCREATE] Mailbox doesn't exist: INBOX"}},
           {"r5 RENAME Trash x", {"r5 NO [CANNOT] Protected mailbox: Trash"}},
           {"r6 RENAME Shared x", {"r6 NO [CANNOT] Old or new name is name of not material folder"}},
           {"r7 RENAME a Shared", {"r7 NO [CANNOT] Old or new name is name of not material folder"}},
           {"r8 RENAME a b^", {"r8" + kInvalid}},
           {"r9 RENAME Nowhere x", {"r9 NO [TRYCREATE] Mailbox doesn't exist: Nowhere"}},
           {"s1 RENAME a a", {"s1 NO [CANNOT] Mailbox already exist: a"}},
           // The subtree moves along; missing parents of the new name are made.
           {"s2 RENAME a z.y", {"s2 OK RENAME completed."}},
           {"s3 LIST \"\" z*",
            {R"(* LIST (\HasChildren) "." z)", R"(* LIST (\HasChildren) "." z.y)", R"(* LIST (\HasNoChildren) "." z.y.b)",
             "s3 OK LIST completed."}},
           // The selected folder stays selected under its new name; DELETE of it ends the selection.
           {"s4 SELECT z.y.b", {kFlagsLine, kPermLine, "* 0 EXISTS", "* 0 RECENT", kUidValidity,
                                "* OK [UIDNEXT 1] Predicted next UID", "s4 OK [READ-WRITE] Select completed"}},
           {"s5 RENAME z q", {"s5 OK RENAME completed."}, SelectedIs("q.y.b")},
           {"s6 DELETE q.y.b", {"s6 OK DELETE completed."}, SelectedIs("<none>")},
           {"s7 LIST \"\" q*",
            {R"(* LIST (\HasChildren) "." q)", R"(* LIST (\HasNoChildren) "." q.y)", "s7 OK LIST completed."}},
       },
       SharedRoot,
       [](Env& env, Conn& c) {
         // The single message in this folder is what makes the DELETE in d3 be refused.
         Create(env, c, "Full");
         Append(env, c, "Full", "");
       }});
}

TEST(ImapFolders, Subscriptions) {
  // The refusals keep two cases apart: Play exists but is not subscribed, which gives CANNOT,
  // while Nowhere does not exist and gives TRYCREATE. In l3 the reference and the pattern join to
  // "Wo%", which matches Work.
  RunScript({"subscribe, unsubscribe, lsub",
       {
           {"l1 LSUB \"\" W*", {"l1 OK LSUB completed."}},
           {"s1 SUBSCRIBE Work", {"s1 OK SUBSCRIBE completed."}},
           {"s2 SUBSCRIBE Work", {"s2 NO [CANNOT] Mailbox already subscribed: Work"}},
           {"s3 SUBSCRIBE Nowhere", {"s3 NO [TRYCREATE] Mailbox doesn't exist: Nowhere"}},
           {"s4 SUBSCRIBE ^", {"s4" + kInvalid}},
           {"s5 SUBSCRIBE \"\"", {"s5" + kBlank}},
           {"s6 SUBSCRIBE \"new box\"", {"s6 OK SUBSCRIBE completed."}},
           // Only the special-use attribute; the default folders come subscribed.
           {"l2 LSUB \"\" *",
            {R"(* LSUB () "." INBOX)", R"(* LSUB (\Archive) "." Archive)", R"(* LSUB (\Drafts) "." Drafts)",
             R"(* LSUB (\Junk) "." Junk)", R"(* LSUB (\Sent) "." Sent)", R"(* LSUB (\Trash) "." Trash)",
             R"(* LSUB () "." Work)", R"(* LSUB () "." "new box")", "l2 OK LSUB completed."}},
           {"l3 LSUB Wo %", {R"(* LSUB () "." Work)", "l3 OK LSUB completed."}},
           {"u1 UNSUBSCRIBE Trash", {"u1 NO [CANNOT] Protected mailbox: Trash"}},
           {"u2 UNSUBSCRIBE Play", {"u2 NO [CANNOT] Mailbox not subscribed: Play"}},
           {"u3 UNSUBSCRIBE Nowhere", {"u3 NO [TRYCREATE] Mailbox doesn't exist: Nowhere"}},
           {"u4 UNSUBSCRIBE x^", {"u4" + kInvalid}},
           {"u5 UNSUBSCRIBE \"\"", {"u5" + kBlank}},
           {"u6 UNSUBSCRIBE \"new box\"", {"u6 OK UNSUBSCRIBE completed."}},
           {"l4 LSUB \"\" new*", {"l4 OK LSUB completed."}},
       },
       nullptr,
       [](Env& env, Conn& c) {
         // Folders made this way start unsubscribed, which is why l1 finds nothing for "W*"
         // although Work exists.
         Create(env, c, "Work");
         Create(env, c, "Play");
         Create(env, c, "new box");
       }});
}

TEST(ImapFolders, List) {
  // INBOX first, then the storage's order.
  const Lines all = {R"(* LIST (\HasNoChildren) "." INBOX)",        R"(* LIST (\HasChildren \Archive) "." Archive)",
                     R"(* LIST (\HasNoChildren) "." Archive.2024)", R"(* LIST (\HasNoChildren \Drafts) "." Drafts)",
                     R"(* LIST (\HasNoChildren \Junk) "." Junk)",   R"(* LIST (\HasNoChildren \Sent) "." Sent)",
                     R"(* LIST (\Noselect \HasNoChildren) "." Shared)", R"(* LIST (\HasNoChildren \Trash) "." Trash)",
                     R"(* LIST (\HasNoChildren) "." "new box")",     "l2 OK LIST completed."};
  // The % wildcard stops at the separator, so the expected list is the full one without
  // Archive.2024, the entry at index 2. The last line is replaced because it carries the tag.
  Lines top = all;
  top.erase(top.begin() + 2);
  top.back() = "l3 OK LIST completed.";
  RunScript({"list",
       {
           // An empty pattern asks for the separator.
           {"l1 LIST \"\" \"\"", {R"(* LIST (\Noselect) "." "")", "l1 OK LIST completed."}},
           {"l2 LIST \"\" *", all},
           {"l3 LIST \"\" %", top},
           // The reference and the pattern are read as one pattern.
           {"l4 LIST Archive. %", {R"(* LIST (\HasNoChildren) "." Archive.2024)", "l4 OK LIST completed."}},
           {"l5 LIST Archive. \"\"", {R"(* LIST (\Noselect) "." "")", "l5 OK LIST completed."}},
           {"l6 LIST Archive. .Trash", {R"(* LIST (\HasNoChildren \Trash) "." Trash)", "l6 OK LIST completed."}},
           // No match is no entry; other characters match only themselves.
           {"l7 LIST \"\" nothing*", {"l7 OK LIST completed."}},
           {R"(l8 LIST "" "x ( [ + \\")", {"l8 OK LIST completed."}},
           {"l9 LIST \"\" inbox", {R"(* LIST (\HasNoChildren) "." INBOX)", "l9 OK LIST completed."}},
           {"m1 LIST \"\" \"new*\"", {R"(* LIST (\HasNoChildren) "." "new box")", "m1 OK LIST completed."}},
       },
       SharedRoot,
       [](Env& env, Conn& c) {
         // This child is what gives Archive its \HasChildren attribute in the listings.
         Create(env, c, "Archive.2024");
         // The folder has the same name as the shared root, and so it is listed with \Noselect.
         Create(env, c, "Shared");
         Create(env, c, "new box");
       }});
  // The separator is changed in the setup step, before the mailbox is opened. It then shows in the
  // replies and in patterns: "a/" and "%" join to "a/%" and match a/b.
  RunScript({"list with another separator",
       {
           {"l1 LIST \"\" \"\"", {R"(* LIST (\Noselect) "/" "")", "l1 OK LIST completed."}},
           {"l2 LIST a/ %", {R"(* LIST (\HasNoChildren) "/" a/b)", "l2 OK LIST completed."}},
       },
       [](Env& env) { ASSERT_TRUE(env.db->SetString(env.ctx, "IMAPPathSep", "/")); },
       [](Env& env, Conn& c) { Create(env, c, "a/b"); }});
}

TEST(ImapFolders, Status) {
  std::vector<Step> foo;
  // All five carry the tag f1. That is no problem, since the replies to one step are read up to
  // its tagged line before the next is sent.
  for (int i = 0; i < 5; ++i) foo.push_back({"f1 STATUS INBOX (FOO)", {"f1 BAD Error in IMAP command STATUS: Invalid status item FOO."}});
  // In t4 the two spaces enclose an empty item, so the message names nothing before its final dot.
  std::vector<Step> steps = {
      // The fixed order, whatever the order asked; lower case accepted.
      {"t1 STATUS INBOX (UIDNEXT MESSAGES)", {"* STATUS INBOX (MESSAGES 3 UIDNEXT 4)", "t1 OK STATUS completed."}},
      // No session selected the folder: all its messages are recent.
      {"t2 STATUS inbox (size deleted unseen uidvalidity uidnext recent messages)",
       {"* STATUS inbox (MESSAGES 3 RECENT 3 UIDNEXT 4 UIDVALIDITY {n} UNSEEN 2 DELETED 1 SIZE 60)",
        "t2 OK STATUS completed."}},
      {"t3 STATUS INBOX (MESSAGES MESSAGES)", {"* STATUS INBOX (MESSAGES 3)", "t3 OK STATUS completed."}},
      {"t4 STATUS INBOX (MESSAGES  UNSEEN)", {"t4 BAD Error in IMAP command STATUS: Invalid status item ."}},
      {"t5 STATUS INBOX (MESSAGES BOGUS)", {"t5 BAD Error in IMAP command STATUS: Invalid status item BOGUS."}},
      {"t6 STATUS \"\" (MESSAGES)", {"t6" + kBlank}},
      {"t7 STATUS Nowhere (MESSAGES)", {"t7 NO [TRYCREATE] Mailbox doesn't exist: Nowhere"}},
      {"t8 STATUS Shared (MESSAGES)", {"t8 NO [CANNOT] Not material folder"}},
      {"t9 STATUS a^ (MESSAGES)", {"t9" + kInvalid}},
      {"u1 STATUS \"new box\" (SIZE MESSAGES)", {"* STATUS \"new box\" (MESSAGES 0 SIZE 0)", "u1 OK STATUS completed."},
       SelectedIs("<none>")},
  };
  steps.insert(steps.end(), foo.begin(), foo.end());  // not counted: the session goes on
  RunScript({"status", steps, SharedRoot, [](Env& env, Conn& c) {
         // The three messages explain the numbers expected above: the plain and the \Deleted one
         // lack \Seen, so UNSEEN is 2 and DELETED is 1; three times 20 bytes give SIZE 60, and the
         // next UID is 4.
         Append(env, c, "INBOX", "\\Seen");
         Append(env, c, "INBOX", "");
         Append(env, c, "INBOX", "\\Deleted");
         Create(env, c, "new box");
       }});
}

TEST(ImapFolders, Quota) {
  // The header and the blank line take 16 bytes, so the message is exactly 300 * 1024 = 307200
  // bytes and the usage is reported as 300, in units of 1024 bytes.
  const std::string big = "Subject: big\r\n\r\n" + std::string(300 * 1024 - 16, 'x');
  // GETQUOTA finds the root without regard to case and repeats the client's spelling, whereas
  // GETQUOTAROOT uses the server's own. In q4 the folder does not exist and the answer is still
  // the user's quota.
  RunScript({"quota of 1 MiB, 300 KiB used",
       {
           {"q1 GETQUOTAROOT INBOX",
            {R"(* QUOTAROOT INBOX "User quota")", R"(* QUOTA "User quota" (STORAGE 300 1024))",
             "q1 OK GETQUOTAROOT completed."}},
           {"q2 GETQUOTA \"user QUOTA\"", {R"(* QUOTA "user QUOTA" (STORAGE 300 1024))", "q2 OK GETQUOTA completed."}},
           {"q3 GETQUOTA other", {"q3 NO Quota root doesn't exist"}},
           {"q4 GETQUOTAROOT \"no such box\"",
            {R"(* QUOTAROOT "no such box" "User quota")", R"(* QUOTA "User quota" (STORAGE 300 1024))",
             "q4 OK GETQUOTAROOT completed."}},
           {"q5 GETQUOTAROOT \"\"", {"q5" + kBlank}},
       },
       nullptr, [&](Env& env, Conn& c) { Append(env, c, "INBOX", "", big); }, 1});
  // With quotaMB left at 0 the root is still named, but its resource list is empty.
  RunScript({"no quota",
       {
           {"q1 GETQUOTAROOT INBOX",
            {R"(* QUOTAROOT INBOX "User quota")", R"(* QUOTA "User quota" ())", "q1 OK GETQUOTAROOT completed."}},
           {"q2 GETQUOTA \"User quota\"", {R"(* QUOTA "User quota" ())", "q2 OK GETQUOTA completed."}},
       }});
}

// A storage or settings failure without a row of its own is the tagged NO,
// not counted, with the error in the debug journal; the session goes on
// (GETQUOTAROOT answers it after its QUOTAROOT line).
TEST(ImapFolders, Failures) {
  // Made before the environment and the session, so it is already in place when they run.
  journal::CaptureSink sink;
  Env env;
  Conn c(env);
  const std::string no = " NO [UNAVAILABLE] Server error, try again later";
  // The text is looked for in the journal below; the client gets just the general line in no.
  env.storage->failDeleted = commerr::New("deleted count unreadable");
  auto [res, got] = c.Cmd("x1 STATUS INBOX (DELETED)");
  // A single line is expected: no half-built STATUS reply may go out before the failure is
  // noticed.
  EXPECT_EQ(got, Lines{"x1" + no});
  EXPECT_TRUE(commerr::Is(res, session::ErrContinue())) << res.Text();
  EXPECT_EQ(c.s->syntaxErrors, 0);
  EXPECT_TRUE(sink.Contains("deleted count unreadable"));
  // The same session is used again, which shows that the failure left nothing behind in it.
  env.storage->failDeleted = Error();
  std::tie(res, got) = c.Cmd("x2 STATUS INBOX (DELETED)");
  // The inner parentheses keep the macro from splitting its arguments at the commas between the
  // braces.
  EXPECT_EQ(got, (Lines{"* STATUS INBOX (DELETED 0)", "x2 OK STATUS completed."}));

  std::string trashKey;
  // Only the end of the settings key is known here, so the whole key is searched for; the
  // assertion below stops the test if there is none.
  for (const auto& k : env.db->Keys())
    if (k.ends_with("|d.org|Trash")) trashKey = k;
  ASSERT_FALSE(trashKey.empty());
  for (const std::string cmd : {"l1 LIST \"\" *", "l2 LSUB \"\" *"}) {
    // Each command gets an environment of its own. The key found in env fits here too, as the same
    // constructor creates the domain.
    Env env2;
    Conn c2(env2);
    // Set only after the session is open, so the login is not hit and the error first shows in the
    // command itself.
    env2.db->FailRead(trashKey, commerr::New("settings down"));
    auto [res2, got2] = c2.Cmd(cmd);
    EXPECT_EQ(got2, Lines{cmd.substr(0, 2) + no}) << cmd << Show(got2);
    EXPECT_TRUE(commerr::Is(res2, session::ErrContinue())) << cmd;
  }

  namespace udbx = plugins::modules::userdb::jsonfile::udb;
  // Breaks the user file of the first environment while its session stays open. The errors
  // expected below rest on the quota being read from the file again, not kept from the login.
  std::ofstream(env.dir.path() + "/" + udbx::FileName("s1")) << "{not json";
  std::tie(res, got) = c.Cmd("q1 GETQUOTAROOT INBOX");
  EXPECT_EQ(got, (Lines{R"(* QUOTAROOT INBOX "User quota")", "q1" + no}));
  EXPECT_TRUE(commerr::Is(res, session::ErrContinue()));
  std::tie(res, got) = c.Cmd("q2 GETQUOTA \"User quota\"");
  EXPECT_EQ(got, Lines{"q2" + no}) << Show(got);
  EXPECT_TRUE(commerr::Is(res, session::ErrContinue()));
  // Covers the failed STATUS and both quota failures of this session.
  EXPECT_EQ(c.s->syntaxErrors, 0);
}

// The message list of a session starts at SELECT: a message removed by
// another session before the next command is reported as expunged, and
// STATUS of the selected folder counts the messages the session knows.
TEST(ImapFolders, SelectStartsTheSessionsView) {
  Env env;
  // Both sessions belong to bob and share one Env, so they see the same maildir, each through a
  // mailbox object of its own.
  Conn a(env);
  Append(env, a, "INBOX", "");
  Append(env, a, "INBOX", "");
  // The handler itself: the command table may wrap it.
  auto [res, got] = a.Replies("a1", a.s->cmdSelect(env.ctx, {{"tag", "a1"}, {"mbname", "INBOX"}}));
  // Seven untagged lines and the tagged one, as in the SELECT script. The check also guards the
  // index 2 below.
  ASSERT_EQ(got.size(), 8u) << Show(got);
  EXPECT_EQ(got[2], "* 2 EXISTS");

  Conn b(env);
  // b works through the engine, so its own client gets no replies. It has to select the folder
  // first, because Store takes "1" as a message of the selected folder.
  auto sel = b.s->Mbox->SelectFolder(env.ctx, "INBOX", false);
  ASSERT_TRUE(sel);
  auto st = b.s->Mbox->Store(env.ctx, "1", "+", "\\Deleted", false, true);
  ASSERT_TRUE(st) << st.error().Text();
  // Walks all results of Store, so that an error on any single message is noticed before the
  // expunge.
  while ((*st)->Next(env.ctx)) {
    auto v = (*st)->Val(env.ctx);
    ASSERT_TRUE(v) << v.error().Text();
  }
  (void)(*st)->Close(env.ctx);
  auto gone = b.s->Mbox->ExpungeMessages(env.ctx);
  ASSERT_TRUE(gone) << gone.error().Text();
  ASSERT_EQ(*gone, std::vector<uint64_t>{1});
  // The storage now holds three messages: one left after the expunge and these two.
  Append(env, b, "INBOX", "");
  Append(env, b, "INBOX", "");

  std::tie(res, got) = a.Cmd("a2 STATUS INBOX (MESSAGES)");
  // The answer is 2, not 3: a has not yet been told of the removal or of the new messages.
  EXPECT_EQ(got, (Lines{"* STATUS INBOX (MESSAGES 2)", "a2 OK STATUS completed."}));
  // NOOP brings a up to date: of its two messages one is removed and two are added, hence 3
  // EXISTS. The EXPUNGE line comes first, so the count that follows already allows for it.
  std::tie(res, got) = a.Cmd("a3 NOOP");
  // a keeps message 2 as recent; the two b added went to b, which had the
  // folder selected and was told first (its APPEND answers).
  EXPECT_EQ(got, (Lines{"* 1 EXPUNGE", "* 3 EXISTS", "* 1 RECENT", "a3 OK NOOP completed"}));
}

}  // namespace
}  // namespace orvo::mailengine::imap
