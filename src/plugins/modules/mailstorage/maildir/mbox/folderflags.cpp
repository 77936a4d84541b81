// The folder object's flag changes (see folderimpl.h).
#include "plugins/modules/mailstorage/maildir/mbox/folderimpl.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/mbox/folderfs.h"
#include "plugins/modules/mailstorage/maildir/mbox/follow.h"
#include "plugins/modules/mailstorage/maildir/flags/flags.h"
#include "plugins/modules/mailstorage/maildir/info/info.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// Finds the message's file under the name it has now (another session
// changed its flags): true when a file of the message was found, and the
// record's path is then that file's. A listing of cur/ may miss a file
// renamed while it runs: while the message keeps its row, cur/ is listed
// again, kRelocateListings times in all.
bool folder::Relocate(ImapMsgInfo& info) {
  for (int i = 0; i < kRelocateListings; ++i) {
    auto entries = ListDir(CurDir());
    if (!entries) return false;
    for (const auto& e : *entries) {
      if (e.dir || tools::SplitFileName(e.name).mid != info.Mid) continue;
      info.Params["path"] = CurDir() + "/" + e.name;
      return true;
    }
    auto row = info::FindInfo(conn_, info.Mid);
    if (!row || !*row) return false;  // expunged
  }
  return false;
}

Result<std::vector<std::string>> folder::MsgFlagNames(ImapMsgInfo& info) {
  const std::string& path = info.Params["path"];
  if (path.empty()) return std::unexpected(commerr::New("empty message path"));
  auto signs = ORVO_TRY(flags::FlagSignsNames(conn_));
  return flags::NamesOfLetters(signs, tools::SplitFileName(Base(path)).letters);
}

// The command's names in their stored form. Replacing and adding give new
// names a letter; when none is left the whole command is refused before
// any file changes. Removing allocates nothing: unknown names are dropped.
Result<std::vector<std::string>> folder::StoreNames(const Context& ctx, char op,
                                                  const std::vector<std::string>& names) {
  auto signs = ORVO_TRY(flags::FlagSignsNames(conn_));
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (IEquals(n, "\\Recent")) continue;
    std::optional<char> l;
    if (op == '-') {
      l = ORVO_TRY(flags::FindFlagSign(conn_, n));
    } else if (op == 0 || op == '+') {
      // A new name's letter outlasts a crash as the file names that carry
      // it do: not committed in a first look's unsynced window.
      if (relaxed_ && !ORVO_TRY(flags::FindFlagSign(conn_, n))) Unrelax(Unrelaxed::kWait);

      auto got = flags::FlagSign(conn_, n);
      if (!got) {
        journal::Debug(ctx, commerr::Trace(got.error()));
        return commerr::Fail(got.error());
      }
      l = *got;
      if (!signs.contains(*l)) signs = ORVO_TRY(flags::FlagSignsNames(conn_));
    }
    if (!l) continue;
    auto name = signs.find(*l);
    if (name == signs.end()) continue;
    if (std::find(out.begin(), out.end(), name->second) == out.end()) out.push_back(name->second);
  }
  return out;
}

// Renames the message's file to carry exactly the letters of names
// (sorted); the record's path follows.
Status folder::RenameToNames(ImapMsgInfo& info, const std::vector<std::string>& names) {
  std::string letters;
  for (const auto& n : names) {
    auto l = ORVO_TRY(flags::FindFlagSign(conn_, n));
    if (l && letters.find(*l) == std::string::npos) letters += *l;
  }
  std::string oldPath = info.Params["path"];
  std::string newPath = Dir(oldPath) + tools::MsgFileName(info.Mid, flags::SortedLetters(letters));
  if (newPath == oldPath) return Ok();
  // Past its follows a rename leaves the folder to one full scan and waits
  // for none.
  std::unique_lock lk(FollowMutex(path_), std::defer_lock);
  std::optional<UnfollowedChange> unfollowed;
  if (follows_ < kFollowsPerLook)
    lk.lock();
  else
    unfollowed.emplace(path_);
  auto base = lk.owns_lock() ? FollowBase() : nullptr;
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == ENOENT) return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), fmt::format("rename {}: {}", oldPath, std::strerror(e))));
    return commerr::Fail(SysErr("rename", oldPath, e));
  }
  info.Params["path"] = newPath;
  // Followed when the snapshot knew the file under its old name.
  const SnapMsg* m = base ? base->Find(info.Uid) : nullptr;
  if (m && m->mid == info.Mid && m->name == Base(oldPath) && Dir(oldPath) == CurDir() + "/") {
    auto next = FollowOf(base);
    next->Rename(std::size_t(m - base->msgs.data()), Base(newPath));
    Publish(next);
  }
  return Ok();
}

// One flag change of a message: op 0 replaces, '+' adds, '-' removes.
// Answers the number of names changed and the names afterwards. A file
// that another object renamed meanwhile is looked for under its new name
// and the change made from the flags it has there.
Result<FlagChange> folder::ChangeFlags(const Context&, ImapMsgInfo& info, char op,
                                       const std::vector<std::string>& names) {
  if (info.Params["path"].empty()) return std::unexpected(commerr::New("empty message path"));
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (int attempt = 0;; ++attempt) {
    auto cur = MsgFlagNames(info);
    if (cur && !helpers::FileExists(info.Params["path"]) && Relocate(info)) cur = MsgFlagNames(info);
    if (!cur) return commerr::Fail(cur.error());
    std::vector<std::string> target;
    int64_t count = 0;
    if (op == 0) {
      for (const auto& c : *cur)
        if (!has(names, c)) ++count;
      for (const auto& n : names)
        if (!has(*cur, n)) ++count;
      target = names;
    } else if (op == '+') {
      target = *cur;
      for (const auto& n : names)
        if (!has(target, n)) target.push_back(n), ++count;
    } else if (op == '-') {
      for (const auto& c : *cur) {
        if (has(names, c))
          ++count;
        else
          target.push_back(c);
      }
    } else {
      return FlagChange{0, *cur};
    }
    if (count == 0) return FlagChange{0, *cur};
    auto renamed = RenameToNames(info, target);
    if (!renamed && msg::IsGone(renamed.error()) && attempt < kRelocateTries && Relocate(info)) continue;
    if (!renamed) return commerr::Fail(renamed.error());
    auto after = ORVO_TRY(MsgFlagNames(info));
    return FlagChange{count, std::move(after)};
  }
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
