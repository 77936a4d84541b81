// The folder object's folder tree (see folderimpl.h).
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Has no creation step of its own: the new folder is what opening it through OpenChild leaves on
// disk, and the object is closed again at once.
Status folder::AddFolder(const Context& ctx, const std::string& name) {
  auto f = ORVO_TRY(OpenChild(ctx, name));
  ORVO_TRY(f->Close(ctx));
  return Ok();
}

// The object is handed over open, so closing it is left to the caller.
Result<std::shared_ptr<orvotypes::ImapFolder>> folder::GetFolder(const Context& ctx, const std::string& name) {
  auto f = ORVO_TRY(OpenChild(ctx, name));
  return std::shared_ptr<orvotypes::ImapFolder>(f);
}

// Answers only those default folders that exist, in the order of the defaults and under their
// encoded names.
Result<std::vector<std::string>> folder::GetSystemFolders(const Context& ctx) {
  auto defs = ORVO_TRY(GetIMAPDefaultFolders(ctx));
  auto list = ORVO_TRY(ListFolders(ctx));
  std::set<std::string> have(list.begin(), list.end());
  std::vector<std::string> out;
  for (const auto& [role, name] : defs) {
    // ListFolders gives names in IMAP's modified UTF-7, so a default name must be encoded before
    // the lookup; one that encodes to nothing is skipped.
    std::string u7 = helpers::ToImap4Utf7(name);
    if (!u7.empty() && have.contains(u7)) out.push_back(u7);
  }
  return out;
}

// One flat pass finds inferiors too, since their directories lie beside their parent's in the
// inbox directory. Entries that are no directory or whose name does not decode to a folder name
// are left out.
Result<std::vector<std::string>> folder::ListFolders(const Context&) {
  auto entries = ORVO_TRY(ListDir(InboxDir()));
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.dir) continue;
    if (auto n = tools::FolderNameFromDirName(e.name)) out.push_back(*n);
  }
  return out;
}

// Removes this one directory; inferiors have directories of their own and stay. A directory that
// is already missing counts as success, as remove_all reports no error for it.
Status folder::RemoveFolder(const Context& ctx, const std::string& name) {
  std::string dir = ORVO_TRY(tools::FolderDir(InboxDir(), name, PathSep(ctx)));
  tools::DropKeptSideDbs(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Part of the tree may be gone by now. The cause goes to the journal only, and the caller sees a
  // busy mailbox.
  if (ec) {
    journal::Debug(ctx, commerr::Trace(commerr::Errorf("remove {}: {}", dir, ec.message())));
    return commerr::Fail(orvoerrors::ErrImapMailboxBusy());
  }
  return Ok();
}

// Plans every move first, checks the targets, then renames, undoing the finished moves if one
// fails.
Status folder::RenameFolder(const Context& ctx, const std::string& oldName, const std::string& newName) {
  std::string sep = PathSep(ctx);
  std::string inboxDir = InboxDir();
  std::string oldDir = ORVO_TRY(tools::FolderDir(inboxDir, oldName, sep));
  std::string newDir = ORVO_TRY(tools::FolderDir(inboxDir, newName, sep));
  struct stat st {};
  if (::lstat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return commerr::Fail(orvoerrors::ErrImapMailboxNameDoesNotExists());
  // The folder itself, then its inferiors (names beginning with old + sep).
  std::vector<std::pair<std::string, std::string>> moves{{oldDir, newDir}};
  auto entries = ORVO_TRY(ListDir(inboxDir));
  std::string prefix = oldName + sep;
  for (const auto& e : entries) {
    if (!e.dir) continue;
    auto n = tools::FolderNameFromDirName(e.name);
    if (!n || !n->starts_with(prefix)) continue;
    // With separator "/", renaming "a" to "b" turns "a/c" into "b/c"; "ab" is not touched because
    // the prefix is "a/".
    std::string target = newName + sep + n->substr(prefix.size());
    std::string to = ORVO_TRY(tools::FolderDir(inboxDir, target, sep));
    moves.emplace_back(inboxDir + "/" + e.name, to);
  }
  std::set<std::string> sources;
  for (const auto& m : moves) sources.insert(m.first);
  for (const auto& m : moves) {
    if (!sources.contains(m.second) && ::lstat(m.second.c_str(), &st) == 0)
      return commerr::Fail(orvoerrors::ErrImapMailboxNameExists());
  }
  // Kept connections close while their files are still at their paths.
  for (const auto& m : moves) tools::DropKeptSideDbs(m.first);
  std::vector<std::pair<std::string, std::string>> done;
  for (const auto& m : moves) {
    // A target created since the check above gives EEXIST here, where a plain rename would replace
    // an empty directory.
    if (::renameat2(AT_FDCWD, m.first.c_str(), AT_FDCWD, m.second.c_str(), RENAME_NOREPLACE) != 0) {
      // Saved because the renames back may overwrite errno.
      int e = errno;
      // Newest first, so the moves unwind in the opposite order; a failed step is journaled and
      // the rest still run.
      for (auto d = done.rbegin(); d != done.rend(); ++d) {
        if (::rename(d->second.c_str(), d->first.c_str()) != 0)
          journal::Debug(ctx, commerr::Trace(SysErr("rename back", d->second, errno)));
      }
      if (e == EEXIST || e == ENOTEMPTY) return commerr::Fail(orvoerrors::ErrImapMailboxNameExists());
      return commerr::Fail(SysErr("rename", m.first, e));
    }
    done.push_back(m);
  }
  return Ok();
}

// Folder directories sit directly in the inbox directory, so the parent of any other folder's path
// is the inbox.
std::string folder::InboxDir() const { return inbox_ ? path_ : fs::path(path_).parent_path().string(); }

// The name is resolved from the inbox, not from this folder, whichever folder object is asked.
Result<std::shared_ptr<folder>> folder::OpenChild(const Context& ctx, const std::string& name) {
  std::string dir = ORVO_TRY(tools::FolderDir(InboxDir(), name, PathSep(ctx)));
  auto f = std::make_shared<folder>(name, dir, domain_);
  f->SetRoot(sdbPluginRoot_);
  ORVO_TRY(f->Open(ctx));
  return f;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
