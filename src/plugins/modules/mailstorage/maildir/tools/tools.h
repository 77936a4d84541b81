// Names that become paths, message file names, directories under a domain
// directory, and the connection settings of the maildir SQLite side files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::mailstorage::maildir::tools {

namespace sqlite = orvo::util::sqlite;

// Longest name accepted for one path element (a directory entry).
inline constexpr std::size_t kMaxNameLen = 255;

// "invalid name": a local part, domain or file name that CheckPathName refuses.
const Error& ErrBadName();

// The shared check for every name that becomes one path element (local
// parts, domains): refuses empty, ".", "..", "/", NUL, control characters
// (below 0x20 and 0x7f) and names over kMaxNameLen bytes. The error wraps
// ErrBadName().
Status CheckPathName(std::string_view name);

// The check for an IMAP folder name (INBOX excluded) as the engine forms it:
// levels joined by sep; refuses an empty name, empty levels and levels "."
// or ".." (split on sep and on "/"), NUL and control characters, "^", and a
// directory name (FolderDirName) over kMaxNameLen bytes. The error wraps
// orvoerrors::ErrImapMailboxInvalidName().
Status CheckFolderName(std::string_view name, std::string_view sep = ".");

// The directory name of a folder below the inbox: "." + name with every "/"
// replaced by "^". No check.
std::string FolderDirName(std::string_view name);
// inboxDir + "/" + FolderDirName(name) after CheckFolderName(name, sep).
Result<std::string> FolderDir(const std::string& inboxDir, std::string_view name, std::string_view sep = ".");
// The folder name of a directory directly below the inbox: every "^" becomes
// "/" and the leading dots go; nullopt when dirName does not begin with "."
// or nothing is left.
std::optional<std::string> FolderNameFromDirName(std::string_view dirName);

// The inbox path format filled with domain and local part: each of exactly
// two "%s" is replaced (in order) by the checked value; "%%" stands for "%".
// Any other "%" sequence, or another number of "%s", is an error. An empty
// format is the default "%s/%s/.maildir". The values are never read as a
// format.
Result<std::string> FillInboxPath(std::string_view format, std::string_view domain, std::string_view localPart);
// root + "/" + FillInboxPath(...), the format's result refused when it is
// absolute or has an empty, "." or ".." element.
Result<std::string> InboxDir(const std::string& root, std::string_view format, std::string_view domain,
                             std::string_view localPart);

// Message file names: "<mid>:2,<letters>".
std::string MsgFileName(std::string_view mid, std::string_view letters);
struct FileNameParts {
  std::string_view mid;      // up to the first ":" (the whole name without one)
  std::string_view letters;  // between the first "," after that ":" and the next ","
};
FileNameParts SplitFileName(std::string_view name);
// The Unix seconds of a mid: the decimal number before its first "." (the
// whole mid when it has no "."); an error when that is not a number.
Result<int64_t> MidTime(std::string_view mid);
// A mid keeps the offset of its internal date's zone as its last "_"-piece:
// "e" (east of UTC) or "w" and four digits HHMM ("_e0200", "_w0500").
// MidWithOffset appends it; MidOffset reads it back as minutes east of UTC,
// none for a mid without one (stored before offsets were kept) or with a
// malformed one.
std::string MidWithOffset(std::string mid, int offsetMinutes);
std::optional<int> MidOffset(std::string_view mid);
// Whether name can be a message file of cur/: a valid path name whose mid
// reads with MidTime. Other files of cur/ are foreign and left alone.
bool IsMsgFileName(std::string_view name);

// mkdir -p with mode for every directory created.
Status MakeDirs(const std::string& path, mode_t mode = 0750);
// Opens rel below baseDir without following a symbolic link in any element
// of rel (baseDir itself is trusted). With O_CREAT in flags, missing
// intermediate directories are NOT created. Returns the descriptor.
Result<int> OpenUnder(const std::string& baseDir, std::string_view rel, int flags, mode_t mode = 0640);

// "file:" + dir + "/" + file, with "%", "?" and "#" percent-encoded so that
// no path chooses SQLite options.
std::string DbUri(const std::string& dir, std::string_view file);

// How long a connection waits for another connection's lock before the
// statement fails (a temporary failure, see IsTemporary).
inline constexpr int kBusyTimeoutMs = 30000;
// How long opening waits for the switch to WAL.
inline constexpr int kWalSwitchWaitMs = 10000;

// What the last user of a kept connection left with it for the next one
// (a folder object: the snapshot it last confirmed, held weakly, and the
// connection's change marks at that time); empty for a new connection.
struct SideDbNote {
  std::weak_ptr<const void> value;
  int64_t a = -1;
  int64_t b = -1;
};

// Opens dir/file read-write (created when missing, URI name, no mutex),
// journal mode WAL, busy timeout kBusyTimeoutMs, then foreign keys on when
// asked. The new file gets mode 0600. A connection that KeepSideDb kept for
// the same path is handed out instead when the file at the path is still the
// one it has open (its schema read, statements prepared, pages cached); its
// note goes to note.
Result<sqlite::Db> OpenSideDb(const std::string& dir, std::string_view file, bool foreignKeys,
                              SideDbNote* note = nullptr);

// The most connections KeepSideDb keeps in this process, and of one file.
inline constexpr std::size_t kKeptSideDbs = 32;
inline constexpr std::size_t kKeptSideDbsPerFile = 4;

// Takes the connection of a user done with dir/file (a closing folder object
// or subscription list) for a later OpenSideDb of the same path; the oldest
// kept one is closed beyond the limits above. A connection inside a
// transaction, with a statement still running, or whose file was renamed or
// removed is closed instead.
void KeepSideDb(const std::string& dir, std::string_view file, sqlite::Db db, SideDbNote note = {});

// Closes every kept connection of a file under dir (dir itself included):
// a folder removed or renamed.
void DropKeptSideDbs(const std::string& dir);

// Whether err comes from a lock held too long by another connection
// (SQLITE_BUSY/SQLITE_LOCKED): worth trying again later.
bool IsTemporary(const Error& err);

// Runs one statement of fixed text without parameters (a savepoint, a
// pragma) through the connection's prepared statements: prepared at its
// first run on the connection, not at each.
Status RunCached(sqlite::Db& db, std::string_view sql);

// Runs fn inside a named savepoint: released when fn succeeds, rolled back
// to and released when it fails. Nests inside transactions and savepoints.
// Outside a transaction it starts a deferred one: a step that reads and then
// writes can then fail at once with "database is locked" when another
// connection wrote in between; such steps belong in InWriteTx.
Status InSavepoint(sqlite::Db& db, std::string_view name, const std::function<Status()>& fn);
// Runs fn as one write unit towards other connections: in a transaction that
// takes the write lock first (BEGIN IMMEDIATE) when none is open, else in a
// savepoint of the caller's transaction. The transactions of one database
// file in this process take turns: one waiting for another is woken by its
// end, not by the polling of SQLite's busy handler.
Status InWriteTx(sqlite::Db& db, std::string_view name, const std::function<Status()>& fn);

}  // namespace orvo::plugins::modules::mailstorage::maildir::tools
