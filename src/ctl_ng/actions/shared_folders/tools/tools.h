// Shared-folder operations of the console: one level of the folder tree, folder names, who may change a folder, and the folders' grants.
#pragma once

// Paths are stored names relative to the domain's shared root: components in
// modified UTF-7 joined by ".". Every operation works in s.Domain as s.User,
// with the administrator's rights when s.IsAdmin is set. None reports a
// storage failure: it is written to the debug journal and the operation goes
// on with an empty result. A session that may not act changes nothing and
// reads nothing: a user (not the administrator) whose address is not of
// s.Domain, a path that is not well formed, a folder that another user owns.

#include <cstdint>
#include <string>
#include <vector>

#include "ctl_ng/structs/structs.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/groupware.h"

namespace orvo::ctl_ng::actions::shared_folders::tools {

inline constexpr char kSep = '.';

// dir when base is empty, else base "." dir.
std::string U7join(const std::string& base, const std::string& dir);
// The components decoded and joined by " :: "; "" for "".
std::string U7Dir2Path(const std::string& path);
// The path without its last component; "" for "" and a single component.
std::string BaseDirParent(const std::string& baseDir);
// The component of name right below baseDir; "" when name is not below it.
std::string getPart(const std::string& baseDir, const std::string& name);

// Whether dir is one component the storage reads back as it was given: not
// empty, no separator or "/", no IMAP wildcard or control character, valid
// modified UTF-7.
bool ValidDir(const std::string& dir);
// Whether path is "" (the top level) or components that each pass ValidDir.
bool ValidPath(const std::string& path);

// One level of the tree: a row per component below baseDir (its record, Name
// set to the component), in the byte order of the decoded components, and
// the number of matching records of every depth. The search matches the
// decoded name without regard to case (Cyrillic included). pageNum < 1: all.
struct Level {
  std::vector<orvotypes::SharedFolderMeta> rows;
  int64_t total = 0;
};
Level ListFolder(const Context& ctx, const structs::Session& s, const std::string& baseDir, const std::string& search,
                 int64_t pageNum, int64_t pageSize);

// Whether the session may change path (delete, grant, remove grants): the
// administrator, or the user who created its record.
bool MayChange(const Context& ctx, const structs::Session& s, const std::string& path);

// Creates baseDir "." dir; "" on success, else the message to show. A user
// (not the administrator) creates below a level only when he owns it.
std::string AddFolder(const Context& ctx, const structs::Session& s, const std::string& baseDir,
                      const std::string& dir);
// Deletes each baseDir "." dir that the session may change, in order; the
// others are passed over. Subfolders keep their records.
void DeleteFolders(const Context& ctx, const structs::Session& s, const std::string& baseDir,
                   const std::vector<std::string>& dirs);
// Deletes every folder of the level that the session may change.
void DeleteAllFolders(const Context& ctx, const structs::Session& s, const std::string& baseDir);

// One page of the grants of path, to addresses or (groups) to groups, sorted,
// and their number; nothing for a folder the session may not read.
struct Grants {
  std::vector<std::string> entries;
  int64_t total = 0;
};
Grants ListFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, bool groups,
                        const std::string& search, int64_t pageNum, int64_t pageSize);
// Adds the grant to email, or to group when email is empty, when the session
// may change path; an empty grantee changes nothing.
void AddFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, const std::string& email,
                     const std::string& group);
// Removes each named grant (groups: group grants) when the session may change path.
void DelFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, bool groups,
                     const std::vector<std::string>& entries);
// Every grant of that kind of path, when the session may change it.
void DelAllFolderAccess(const Context& ctx, const structs::Session& s, const std::string& path, bool groups);

// The groups of s.Domain's user databases, sorted, once each; none on a failure.
std::vector<std::string> GetGroups(const Context& ctx, const structs::Session& s);

}  // namespace orvo::ctl_ng::actions::shared_folders::tools
