// One IMAP session: the record of one connection, its command loop, the
// state rules and the command handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailengine/imap/session/known.h"
#include "mailengine/mbox/mbox.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/helpers/netreader.h"
#include "util/netconn/netconn.h"

namespace orvo::mailengine::imap::session {

// Results of the handlers that steer the command loop; compared with
// commerr::Is, also when traced. A counted syntax error gives
// orvoerrors::ErrImapSyntaxError().
const Error& ErrContinue();    // "continue"
const Error& ErrLogout();      // "logout"
const Error& ErrStartTLS();    // "starttls"
const Error& ErrAuthOK();      // "auth ok"
const Error& ErrAuthFailed();  // "auth failed"
const Error& ErrBanned();      // "imap client ip banned"

// Command lines up to this size; it holds an ID command at the limits of
// RFC 2971 (30 pairs, values of 1024 octets) and long message sets.
inline constexpr std::size_t kLineBufSize = 64 * 1024;
inline constexpr std::chrono::seconds kLineTimeout{600};
// Literals before login (as much as one line may hold); after it
// MsgSizeLimit (MiB) plus kLiteralAllowance.
inline constexpr std::size_t kPreAuthLiteralLimit = kLineBufSize;
inline constexpr std::size_t kLiteralAllowance = 64 * 1024;
// The continuation request before a literal's bytes.
inline constexpr const char* kLiteralContinue = "+ Ready for literal data";
// The support address that ID reports.
inline constexpr const char* kSupportURL = "https://support.zemtrax-works.example";

using Params = std::map<std::string, std::string>;

struct imapCmdStruct {
  std::string cmd;
  Params params;  // always "tag"
};

class Session;

// Checks credentials (login, password, master flag) and finds the mailbox of a login.
using authHelper = std::function<Result<bool>(const Context&, const std::string&, const std::string&, bool)>;
using findUserHelper = std::function<Result<std::string>(const Context&, const std::string&)>;
using saslMech = Error (*)(const Context&, Session&, const authHelper&, const findUserHelper&,
                           const std::string& initial, const std::string& tag);
// "PLAIN" and "LOGIN".
const std::map<std::string, saslMech>& authMechs();

class Session {
 public:
  using Handler = Error (Session::*)(const Context&, const Params&);
  using CmdTable = std::map<std::string, Handler>;

  std::string Sid;
  std::string SenderIP;
  std::string authID;
  std::string masterUser;
  int senderPort = 0;
  bool TLS = false;
  bool authenticated = false;
  bool sslAvailable = false;
  bool AuthNeedTLS = false;
  std::shared_ptr<util::netconn::Connection> Conn;
  std::shared_ptr<mbox::MBox> Mbox;
  int8_t syntaxErrors = 0;
  std::unique_ptr<helpers::NetReader> Reader;
  std::unique_ptr<util::netconn::Writer> Writer;

  // The session of an accepted connection; tls is set for implicit TLS. Fails
  // only when the certificate settings cannot be read.
  static Result<std::unique_ptr<Session>> New(const Context& ctx, bool tls,
                                              std::shared_ptr<util::netconn::Connection> conn);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Banner();
  std::vector<std::string> getCaps() const;
  // Reads one command and serves it: a control result or another error.
  Error Process(const Context& ctx);
  // Sends the tagged BAD and counts it: ErrImapSyntaxError, or ErrLogout
  // (after the BYE) at the fifth.
  Error SyntaxError(const std::string& tag);
  // The answer to a command that failed with err before its tagged reply: a
  // syntax error of the request (err wraps ErrImapSyntaxError) is the counted
  // BAD, any other failure (storage, settings) the tagged NO of
  // ServerFailureReply with err in the debug journal. The session goes on
  // (but for the fifth BAD).
  Error CommandFailed(const Context& ctx, const Error& err, const std::string& tag);
  // Points the connection, reader and writer at TLS over the connection.
  // Bytes the client sent after the STARTTLS line are an error.
  Status UpgradeTLS(const Context& ctx);
  // Writes reply lines (several joined by CR LF); a failed write shows as a
  // failing next read. Text whose last line is untagged (but BYE) stays in
  // the writer and goes out with the command's tagged line, so that a short
  // answer is one write (Process sends what is left before it waits for the
  // client); other text is sent at once, with what the writer holds.
  void Reply(std::string_view text);
  // Writes text as it is without flushing: the writer sends every few KiB,
  // the next Reply sends the rest. For the untagged lines of one command.
  void Send(std::string_view text);
  // A command's tagged line: as Reply, but while the client's next commands
  // are already read ahead (a whole line) it stays in the writer and goes out with their
  // replies (Process sends what is left before it waits for the client).
  void ReplyPipelined(std::string_view text);

  // Handlers of the command table.
  Error cmdId(const Context& ctx, const Params& p);
  Error cmdCapability(const Context& ctx, const Params& p);
  Error cmdNoop(const Context& ctx, const Params& p);
  Error cmdLogout(const Context& ctx, const Params& p);
  Error cmdAuthenticate(const Context& ctx, const Params& p);
  Error cmdLogin(const Context& ctx, const Params& p);
  Error cmdStartTLS(const Context& ctx, const Params& p);
  Error cmdNamespace(const Context& ctx, const Params& p);
  // Commands the table has no handler for.
  Error cmdNotImplemented(const Context& ctx, const Params& p);

  // Folder commands (cmd_folder.cpp). Folder-error rows shared with APPEND and
  // COPY: the tagged NO for a mapped refusal, else nullopt.
  static void addFolderCmds(CmdTable& t);
  std::optional<std::string> folderErrorReply(const Error& err, const std::string& tag, const std::string& name) const;
  // FOLDER COMMANDS
  Error cmdSelect(const Context& ctx, const Params& p);
  Error cmdExamine(const Context& ctx, const Params& p);
  Error cmdCreate(const Context& ctx, const Params& p);
  Error cmdDelete(const Context& ctx, const Params& p);
  Error cmdRename(const Context& ctx, const Params& p);
  Error cmdSubscribe(const Context& ctx, const Params& p);
  Error cmdUnsubscribe(const Context& ctx, const Params& p);
  Error cmdList(const Context& ctx, const Params& p);
  Error cmdLsub(const Context& ctx, const Params& p);
  Error cmdStatus(const Context& ctx, const Params& p);
  Error cmdGetQuota(const Context& ctx, const Params& p);
  Error cmdGetQuotaRoot(const Context& ctx, const Params& p);
  // SELECT (select) and EXAMINE (!select); takes the new selection's message
  // list (trackSelected), which its EXISTS reports.
  Error doSelect(const Context& ctx, const std::string& name, bool select, const std::string& tag);
  // The answer to a refused folder operation: the NO of err when it is one of
  // rows, else CommandFailed.
  Error folderFailure(const Context& ctx, const Error& err, const std::string& tag, const std::string& name,
                      std::initializer_list<const Error& (*)()> rows);
  // Whether the message list of the selected folder is taken.
  bool trackingSelected() const;

  // Message commands (cmd_message.cpp).
  static void addMessageCmds(CmdTable& t);
  // MESSAGE COMMANDS
  // FETCH items longer than this go out in flushed pieces of this size.
  static constexpr std::size_t kFetchPiece = 32768;
  // FETCH lines are handed to the writer in pieces of about this size.
  static constexpr std::size_t kFetchBatch = 65536;
  // The first piece of a FETCH answer's lines, smaller.
  static constexpr std::size_t kFetchFirstBatch = 4096;
  Error cmdAppend(const Context& ctx, const Params& p);
  Error cmdCheck(const Context& ctx, const Params& p);
  Error cmdClose(const Context& ctx, const Params& p);
  Error cmdExpunge(const Context& ctx, const Params& p);
  Error cmdSearch(const Context& ctx, const Params& p);
  Error cmdFetch(const Context& ctx, const Params& p);
  Error cmdStore(const Context& ctx, const Params& p);
  Error cmdCopy(const Context& ctx, const Params& p);
  // "* n EXPUNGE" for each number in the order given; the folder gives each
  // number as counted after the removals before it (see ExpungeReturnNums).
  void expungeReply(const Context& ctx, const std::vector<uint64_t>& nums);
  // The message list the client knows of the selected folder (UIDs by
  // sequence number) is taken anew at the next message command; called after
  // SELECT and EXAMINE.
  void selectionChanged();
  // After the selected folder's numbers were refreshed (info): "* n EXPUNGE"
  // for the known messages that others removed, then "* n EXISTS" and
  // "* n RECENT". Other failures than of the writes end the session.
  Status selectedUpdate(const Context& ctx, const orvotypes::ImapMboxInfo& info);
  // Takes the known list when the selection changed since it was taken, and
  // (list set) the list SELECT left to be taken: before the first command
  // that may renumber the folder (NOOP, CHECK, APPEND, EXPUNGE, STATUS of
  // the selected folder), so that a session that only fetches, stores or
  // searches never reads the whole folder for it.
  void trackSelected(const Context& ctx, bool list = true);
  std::weak_ptr<orvotypes::ImapFolder> trackedFolder_;
  KnownUids knownUids_;
  // The flags the client was last told of the selected folder (FLAGS of
  // SELECT or EXAMINE, then of each announcement).
  std::vector<std::string> toldFlags_;
  // When the selected folder has a flag the client was not told, or extra
  // names one (the keywords a STORE sets): "* FLAGS (...)" and,
  // unless read-only, "* OK [PERMANENTFLAGS (... \*)]" naming all of them,
  // before any FETCH line can show one. A failure to read the folder's flags
  // only goes to the debug journal.
  void announceFlags(const Context& ctx, const std::vector<std::string>& extra = {});
  // A pipelined "UID FETCH <uid> ..." of the ones fetchQueued answers.
  struct QueuedFetch {
    std::string tag;
    uint64_t uid = 0;
  };
  // Answers the commands (UIDs ascending, the same items; the first read,
  // the others still in the reader) from one FETCH, each as if alone.
  Error fetchQueued(const Context& ctx, const std::string& query, const std::vector<QueuedFetch>& cmds);
  // The EXISTS that SELECT announced while the list is still to be taken.
  std::optional<uint64_t> knownPending_;
  // The UIDNEXT read before the folder took the numbering that the list
  // holds (0: unknown). While the folder answers the same UIDNEXT and as many
  // messages, and the list has no unreadable entry, nothing was removed.
  uint64_t knownUidnext_ = 0;

  // The common login step: ErrAuthOK, ErrAuthFailed, ErrBanned or an error.
  Error doAuth(const Context& ctx, const std::string& login, const std::string& password, const authHelper& auth,
               const findUserHelper& find, const std::string& tag);
  // The end of every mechanism: the NO for a failure, the result to return.
  Error finishAuth(const Error& res, const std::string& user, const std::string& tag);
  // One line of a SASL exchange; false (debug-logged) when it cannot be read.
  bool readSaslLine(const Context& ctx, std::string& out);

 private:
  Session() = default;
  Result<imapCmdStruct> parse(const Context& ctx, const std::string& line, std::string& tag,
                              std::string& composed);
  // The most bytes one command may bring in literals, by login state.
  Result<std::size_t> literalLimit(const Context& ctx) const;
  Error loggedIn(const std::string& tag);
  // The handler of every command of the parser's table, built once for all
  // sessions.
  static const CmdTable& cmdTable();
  void debugLine(const Context& ctx, std::string_view line, const Error& err) const;
  // Set by SyntaxError: the BAD of the command being served is sent.
  bool badSent_ = false;
};

// The tagged NO of a command the server could not carry out.
std::string ServerFailureReply(const std::string& tag);

// The refusal of a literal over the limit (answered with a tagged NO).
const Error& ErrLiteralTooLarge();  // "literal too large"

}  // namespace orvo::mailengine::imap::session
