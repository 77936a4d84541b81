/*
 * Carries out the folder operations of MBox: create, delete, rename, select, subscribe, list and
 * status. A raw folder name is normalized and checked, compared with the storage's own lists, and
 * only then acted on through Inbox or subscription_. Inbox is the long-lived object through which
 * other folders are reached, and Selected is either that same object or a folder opened for the
 * selection. A selected folder other than Inbox has to be closed before it is replaced, moved or
 * removed, which closeSelected does. The two listing operations share filterFolders, which matches
 * full names against a reference and a pattern.
 */
#include <algorithm>
#include <map>

#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/resources.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::mailengine::mbox {

namespace ms = plugins::actions::mailstorage;
namespace oe = orvoerrors;

namespace {

// The comparison is exact and case-sensitive, so a name has to be normalized first: "inbox" would
// not be found as "INBOX".
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A string shorter than the prefix compares unequal, so it needs no length check. To test for a
// folder below another, pass the name with the separator appended, or "ab" would count as below
// "a".
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whole runs of quotes go from both ends and quotes inside stay; a string of nothing but quotes
// gives "".
std::string stripQuotes(const std::string& s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of('"') - b + 1);
}

// Whether pat matches all of s: "*" any run, "%" any run without sep.
bool globMatch(const std::string& pat, const std::string& s, const std::string& sep) {
  // reach[j]: pat[0..i) can match s[0..j).
  std::vector<char> reach(s.size() + 1, 0), next(s.size() + 1, 0);
  // Before any pattern character is read only the empty prefix matches. For "W%" against "W.x"
  // with separator ".", W reaches position 1, and "%" stays there because the next character is
  // the separator; position 3 is never reached, so there is no match.
  reach[0] = 1;
  for (char pc : pat) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j <= s.size(); ++j) {
      if (!reach[j]) continue;
      if (pc == '*') {
        for (size_t k = j; k <= s.size(); ++k) next[k] = 1;
        // This first reachable j has set every position from j to the end, so a later j could add
        // nothing.
        break;
      }
      if (pc == '%') {
        for (size_t k = j; k <= s.size(); ++k) {
          // Once the run from j holds the separator, each longer run holds it too. With an empty
          // separator "%" behaves like "*".
          if (!sep.empty() && s.substr(j, k - j).find(sep) != std::string::npos) break;
          next[k] = 1;
        }
      } else if (j < s.size() && s[j] == pc) {
        next[j + 1] = 1;
      }
    }
    // The old row becomes scratch space, which the next round clears before use.
    reach.swap(next);
  }
  return reach[s.size()] != 0;
}

// The name as it goes on the wire: in double quotes when it holds a blank or a quote.
std::string quoteName(const std::string& name) {
  // A name such as Work goes out bare, My Mail becomes "My Mail", and q"t becomes "q\"t".
  if (name.find_first_of(" \"") == std::string::npos) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Folder name in modified UTF-7 to its special-use role.
Result<std::map<std::string, std::string>> roleMap(const Context& ctx, const FolderPtr& inbox) {
  auto defs = ORVO_TRY(inbox->GetIMAPDefaultFolders(ctx));
  std::map<std::string, std::string> out;
  // Keys are encoded because listed names are looked up in this map as they stand. emplace keeps
  // the first entry, so when two roles name the same folder the one met first wins.
  for (const auto& [role, name] : defs) out.emplace(helpers::ToImap4Utf7(name), role);
  return out;
}

}  // namespace

// Separators are trimmed from both ends, then only the first level is compared with inbox
// regardless of case: ".inbox.Work." gives "INBOX.Work", while "Work.inbox" stays as it is. A name
// made of separators only gives "".
std::string MBox::NormalizeFolderName(const std::string& name) const {
  size_t b = name.find_first_not_of(pathSep_);
  if (b == std::string::npos) return "";
  std::string t = name.substr(b, name.find_last_not_of(pathSep_) - b + 1);
  auto parts = levels(t);
  if (!parts.empty() && lower(parts[0]) == "inbox") parts[0] = "INBOX";
  return join(parts, parts.size());
}

// Empty levels are kept: "qq..r" gives "qq", "" and "r", and "" gives one empty level, which
// checkNewName relies on. The scan moves on by the separator's length, so pathSep_ must not be
// empty.
std::vector<std::string> MBox::levels(const std::string& name) const {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t i = name.find(pathSep_, pos);
    if (i == std::string::npos) {
      out.push_back(name.substr(pos));
      return out;
    }
    out.push_back(name.substr(pos, i - pos));
    pos = i + pathSep_.size();
  }
}

// Joins the first n levels, which gives a superior's name for a smaller n; an n beyond the end
// means all levels.
std::string MBox::join(const std::vector<std::string>& parts, size_t n) const {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += pathSep_;
    out += parts[i];
  }
  return out;
}

// Meant for names that should exist already; a name with an empty level passes here and is left to
// the folder list to reject.
Status MBox::checkName(const std::string& name) const {
  for (const auto& bad : MboxNameBadChars)
    if (name.find(bad) != std::string::npos) return commerr::Fail(oe::ErrImapMailboxInvalidName());
  return Ok();
}

// A name about to be created may have no empty level either. This also refuses the empty name,
// since levels("") is one empty level.
Status MBox::checkNewName(const std::string& name) const {
  ORVO_TRY(checkName(name));
  for (const auto& level : levels(name))
    if (level.empty()) return commerr::Fail(oe::ErrImapMailboxInvalidName());
  return Ok();
}

// An empty result means there is no shared root, so callers test for that before comparing. The
// root is encoded to be comparable with listed names.
std::string MBox::sharedRoot(const Context& ctx) const {
  std::string root = ms::GetSharedFolderRoot(ctx, Dom);
  return root.empty() ? root : helpers::ToImap4Utf7(root);
}

// Sets owned to tell the caller whether it must close the result: Inbox is shared and stays open,
// another folder is opened just for this call. The name must be normalized, as only the exact
// "INBOX" is recognized.
Result<FolderPtr> MBox::openFolder(const Context& ctx, const std::string& name, bool& owned) {
  owned = false;
  if (name == "INBOX") return Inbox;
  auto f = ORVO_TRY(Inbox->GetFolder(ctx, name));
  owned = true;
  return f;
}

// Selected is emptied before the close, so even a failing close leaves no selection behind. Inbox
// is only let go, not closed, because MBox goes on using it.
Status MBox::closeSelected(const Context& ctx) {
  FolderPtr sel = std::move(Selected);
  Selected.reset();
  if (sel && sel != Inbox) ORVO_TRY(sel->Close(ctx));
  return Ok();
}

Result<std::vector<std::string>> MBox::ListMboxFolders(const Context& ctx) {
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  // Only the exact name goes; folders below it, such as INBOX.x, stay in the list.
  std::erase(list, std::string("INBOX"));
  return list;
}

Status MBox::AddFolder(const Context& ctx, const std::string& raw) {
  std::string name = NormalizeFolderName(raw);
  ORVO_TRY(checkNewName(name));
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  if (name == "INBOX" || contains(list, name)) return commerr::Fail(oe::ErrImapMailboxNameExists());
  auto parts = levels(name);
  // For a.b.c this asks for a, a.b and a.b.c in turn, existing superiors included, so the storage
  // has to accept a folder that is already there. A failure stops the loop and leaves the earlier
  // levels in place.
  for (size_t i = 1; i <= parts.size(); ++i) ORVO_TRY(Inbox->AddFolder(ctx, join(parts, i)));
  return Ok();
}

Status MBox::RemoveFolder(const Context& ctx, const std::string& raw) {
  std::string name = NormalizeFolderName(raw);
  ORVO_TRY(checkName(name));
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  auto sys = ORVO_TRY(Inbox->GetSystemFolders(ctx));
  std::string root = sharedRoot(ctx);
  // The order decides the answer when several refusals apply: a shared root with folders below it
  // is reported as the root, not as having subfolders.
  if (contains(sys, name)) return commerr::Fail(oe::ErrImapMailboxSystemFolder());
  if (!root.empty() && name == root) return commerr::Fail(oe::ErrImapMailboxSharedFolderRoot());
  if (name == "INBOX" || !contains(list, name)) return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  for (const auto& n : list)
    if (startsWith(n, name + pathSep_)) return commerr::Fail(oe::ErrImapMailboxHasSubfolder());
  {
    auto f = ORVO_TRY(Inbox->GetFolder(ctx, name));
    auto count = f->GetCurrentMsgCount(ctx);
    // The close comes before either result is looked at, so the folder is closed even when
    // counting failed.
    auto closed = f->Close(ctx);
    if (!count) return commerr::Fail(count.error());
    if (!closed) return commerr::Fail(closed.error());
    if (*count > 0) return commerr::Fail(oe::ErrImapMailboxNotEmpty());
  }
  // The selection is dropped before its folder disappears from the storage.
  if (Selected && Selected->GetName(ctx) == name) ORVO_TRY(closeSelected(ctx));
  ORVO_TRY(Inbox->RemoveFolder(ctx, name));
  return Ok();
}

Status MBox::RenameFolder(const Context& ctx, const std::string& rawOld, const std::string& rawNew) {
  std::string oldName = NormalizeFolderName(rawOld), newName = NormalizeFolderName(rawNew);
  ORVO_TRY(checkName(oldName));
  ORVO_TRY(checkNewName(newName));
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  auto sys = ORVO_TRY(Inbox->GetSystemFolders(ctx));
  std::string root = sharedRoot(ctx);
  if (!root.empty() && (oldName == root || newName == root)) return commerr::Fail(oe::ErrImapMailboxSharedFolderRoot());
  if (contains(sys, oldName)) return commerr::Fail(oe::ErrImapMailboxSystemFolder());
  if (!contains(list, oldName)) return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  // Neither INBOX nor the old name itself is a possible target, even when the list does not show
  // INBOX.
  if (contains(list, newName) || newName == "INBOX" || newName == oldName)
    return commerr::Fail(oe::ErrImapMailboxNameExists());

  auto oldLv = levels(oldName), newLv = levels(newName);
  // The folders below the old name, with their new names; a new name in use
  // (a folder below the target, or the target inside the old tree) refuses
  // the whole rename before anything moved.
  std::vector<std::pair<std::string, std::string>> inferiors;
  for (const auto& n : list) {
    if (!startsWith(n, oldName + pathSep_)) continue;
    auto lv = levels(n);
    std::vector<std::string> to = newLv;
    // The levels after the old name are put behind the new one: renaming a to b.c turns a.x.y into
    // b.c.x.y.
    to.insert(to.end(), lv.begin() + static_cast<long>(oldLv.size()), lv.end());
    std::string target = join(to, to.size());
    // Renaming a to q is refused here when q is free but both a.b and q.b exist.
    if (contains(list, target)) return commerr::Fail(oe::ErrImapMailboxNameExists());
    inferiors.emplace_back(n, target);
  }
  // A target such as a.b.c.d below a need not be in the list, so the checks above can miss it.
  if (startsWith(newName, oldName + pathSep_)) return commerr::Fail(oe::ErrImapMailboxNameExists());

  // The selection is closed when it is moved and reopened under its new name.
  std::string selNew;
  // An Inbox selection is left alone. Otherwise selNew stays empty unless the selected folder is
  // the renamed one or below it.
  if (Selected && Selected != Inbox) {
    std::string sel = Selected->GetName(ctx);
    if (sel == oldName) selNew = newName;
    for (const auto& [from, to] : inferiors)
      if (sel == from) selNew = to;
    if (!selNew.empty()) ORVO_TRY(closeSelected(ctx));
  }
  for (const auto& [from, to] : inferiors) {
    // A storage that moves a folder's subtree with it has moved this one already.
    auto now = ORVO_TRY(Inbox->ListFolders(ctx));
    // The list is read anew in each round for this: after a.x took a.x.y along, the old name a.x.y
    // is gone and renaming it would fail or act on nothing.
    if (!contains(now, from)) continue;
    ORVO_TRY(Inbox->RenameFolder(ctx, from, to));
  }
  // Only the superiors are made, as the last level comes from the rename itself: for b.c that is
  // just b.
  for (size_t i = 1; i < newLv.size(); ++i) ORVO_TRY(Inbox->AddFolder(ctx, join(newLv, i)));
  ORVO_TRY(Inbox->RenameFolder(ctx, oldName, newName));
  // Reached only when all renames succeeded; after a failure on the way a closed selection stays
  // closed.
  if (!selNew.empty()) Selected = ORVO_TRY(Inbox->GetFolder(ctx, selNew));
  return Ok();
}

Result<orvotypes::ImapMboxInfo> MBox::getInfo(const Context& ctx, const FolderPtr& f, bool keepRecent) {
  return ORVO_TRY(f->GetMboxInfo(ctx, keepRecent));
}

Result<orvotypes::ImapMboxInfo> MBox::SelectFolder(const Context& ctx, const std::string& raw, bool keepRecent) {
  std::string name = NormalizeFolderName(raw);
  ORVO_TRY(checkName(name));
  std::string root = sharedRoot(ctx);
  if (!root.empty() && name == root) return commerr::Fail(oe::ErrImapMailboxSharedFolderRoot());
  // INBOX is always there: the folder list is read for another name only.
  if (name != "INBOX") {
    auto list = ORVO_TRY(Inbox->ListFolders(ctx));
    if (!contains(list, name)) return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  }
  // All name checks are done by now, so a refused name keeps the old selection, while a failing
  // open further down leaves none.
  ORVO_TRY(closeSelected(ctx));
  if (lower(name) == "inbox")
    Selected = Inbox;
  else
    Selected = ORVO_TRY(Inbox->GetFolder(ctx, name));
  // Inbox is one object used again and again, so a read-only mark from an earlier ExamineFolder
  // has to be taken off.
  ORVO_TRY(Selected->SetReadOnly(ctx, false));
  Selected->RestartRecent();
  return ORVO_TRY(getInfo(ctx, Selected, keepRecent));
}

Result<orvotypes::ImapMboxInfo> MBox::ExamineFolder(const Context& ctx, const std::string& name) {
  auto info = ORVO_TRY(SelectFolder(ctx, name, true));
  // This must follow SelectFolder, which switches read-only off.
  ORVO_TRY(Selected->SetReadOnly(ctx, true));
  return info;
}

Result<orvotypes::ImapMboxInfo> MBox::SelectedNoop(const Context& ctx) {
  if (!Selected) return commerr::Fail("no folder selected");
  // A read-only (examined) folder takes no message's recent state.
  return ORVO_TRY(getInfo(ctx, Selected, Selected->IsReadOnly(ctx)));
}

Status MBox::SubscribeFolder(const Context& ctx, const std::string& raw) {
  std::string name = NormalizeFolderName(raw);
  ORVO_TRY(checkName(name));
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  // INBOX may be missing from the storage's list, so it is let through by name.
  if (name != "INBOX" && !contains(list, name)) return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  auto subs = ORVO_TRY(subscription_->Subscribed(ctx));
  if (contains(subs, name)) return commerr::Fail(oe::ErrImapMailboxAlreadySubscribed());
  ORVO_TRY(subscription_->Subscribe(ctx, name));
  return Ok();
}

Status MBox::UnsubscribeFolder(const Context& ctx, const std::string& raw) {
  std::string name = NormalizeFolderName(raw);
  ORVO_TRY(checkName(name));
  auto sys = ORVO_TRY(Inbox->GetSystemFolders(ctx));
  if (contains(sys, name)) return commerr::Fail(oe::ErrImapMailboxSystemFolder());
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  if (name != "INBOX" && !contains(list, name)) return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  auto subs = ORVO_TRY(subscription_->Subscribed(ctx));
  if (!contains(subs, name)) return commerr::Fail(oe::ErrImapMailboxNotSubscribed());
  ORVO_TRY(subscription_->Unsubscribe(ctx, name));
  return Ok();
}

std::vector<std::string> MBox::filterFolders(const std::string& rawRef, const std::string& rawPattern,
                                             const std::vector<std::string>& list) const {
  std::string ref = stripQuotes(rawRef), pattern = stripQuotes(rawPattern);
  std::vector<std::string> candidates{"INBOX"};
  candidates.insert(candidates.end(), list.begin(), list.end());
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    bool refOk = false;
    // The reference has to match some beginning of the name, and the pattern has to match the
    // whole name; the two are not joined. Reference Work with pattern * keeps Work and Work.2024.
    // An empty reference matches the empty beginning and so admits every name.
    for (size_t k = 0; k <= c.size() && !refOk; ++k) refOk = globMatch(ref, c.substr(0, k), pathSep_);
    if (refOk && globMatch(pattern, c, pathSep_)) out.push_back(c);
  }
  return out;
}

Result<std::vector<ListEntry>> MBox::ListFolders(const Context& ctx, const std::string& ref,
                                                 const std::string& pattern) {
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  auto kept = filterFolders(ref, pattern, list);
  auto roles = ORVO_TRY(roleMap(ctx, Inbox));
  std::string root = sharedRoot(ctx);
  std::string qsep = "\"" + pathSep_ + "\"";
  std::vector<ListEntry> out;
  for (const auto& name : kept) {
    std::vector<std::string> attrs;
    if (!root.empty() && name == root) attrs.push_back("\\Noselect");
    // Children are looked for in the full list, not in the kept names, so Work has children even
    // when the pattern "%" hides Work.2024.
    bool children = std::any_of(list.begin(), list.end(),
                                [&](const std::string& n) { return startsWith(n, name + pathSep_); });
    attrs.push_back(children ? "\\HasChildren" : "\\HasNoChildren");
    if (auto it = roles.find(name); it != roles.end()) attrs.push_back("\\" + it->second);
    out.push_back({attrs, {qsep}, {quoteName(name)}});
  }
  // When nothing matches, one entry with an empty name still tells the client the separator.
  if (out.empty()) out.push_back({{"\\Noselect"}, {qsep}, {"\"\""}});
  return out;
}

Result<std::vector<ListEntry>> MBox::ListSubscribedFolders(const Context& ctx, const std::string& ref,
                                                           const std::string& pattern) {
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  auto kept = filterFolders(ref, pattern, list);
  auto roles = ORVO_TRY(roleMap(ctx, Inbox));
  auto subs = ORVO_TRY(subscription_->Subscribed(ctx));
  std::string qsep = "\"" + pathSep_ + "\"";
  std::vector<ListEntry> out;
  for (const auto& name : kept) {
    // Starting from the storage's list leaves out subscriptions whose folder no longer exists.
    if (!contains(subs, name)) continue;
    std::vector<std::string> attrs;
    if (auto it = roles.find(name); it != roles.end()) attrs.push_back("\\" + it->second);
    out.push_back({attrs, {qsep}, {quoteName(name)}});
  }
  // A subscribed folder that the pattern does not match shows the superiors
  // of it that the pattern matches and that are not subscribed themselves,
  // marked \Noselect: with "%" a subscribed "a/b" under an unsubscribed "a"
  // answers "a" (with "*" it answers "a/b" itself).
  std::vector<std::string> superiors;
  for (const auto& s : subs) {
    if (contains(kept, s) || (s != "INBOX" && !contains(list, s))) continue;
    auto lv = levels(s);
    // Stops short of the last level, so only proper superiors are collected: a.b.c yields a and
    // a.b.
    for (size_t k = 1; k < lv.size(); ++k) {
      std::string up = join(lv, k);
      if (!contains(subs, up) && !contains(superiors, up)) superiors.push_back(std::move(up));
    }
  }
  if (superiors.empty()) return out;
  std::vector<std::string> shown;
  for (auto& name : filterFolders(ref, pattern, superiors)) {
    // filterFolders puts INBOX in front on its own, so it counts only if it is a real superior
    // here; when it is, it comes back twice and shown drops the second.
    if (!contains(superiors, name) || contains(shown, name)) continue;
    out.push_back({{"\\Noselect"}, {qsep}, {quoteName(name)}});
    shown.push_back(std::move(name));
  }
  return out;
}

Result<orvotypes::ImapMboxInfo> MBox::getStatusInfo(const Context& ctx, const FolderPtr& f,
                                                    const std::vector<std::string>& items) {
  // The counts together, so that MESSAGES and UIDNEXT agree.
  orvotypes::ImapMboxInfo i = ORVO_TRY(f->GetStatusCounts(ctx, items));
  for (const auto& item : items) {
    // These three values each take a call of their own and are fetched only on request. Passing
    // true to CheckRecent leaves the messages' recent state as it is, and an item name not handled
    // here is simply passed over.
    if (item == "RECENT") {
      i.Recent = ORVO_TRY(f->CheckRecent(ctx, true));
    } else if (item == "SIZE") {
      i.Size = static_cast<uint64_t>(ORVO_TRY(f->GetUsage(ctx)));
    } else if (item == "DELETED") {
      i.Deleted = ORVO_TRY(ms::GetDelMsgCount(ctx, Lp, Dom, f->GetName(ctx)));
    }
  }
  return i;
}

Result<orvotypes::ImapMboxInfo> MBox::FolderStatus(const Context& ctx, const std::string& raw,
                                                   const std::vector<std::string>& items) {
  std::string name = ORVO_TRY(checkTarget(ctx, raw));
  bool owned = false;
  auto f = ORVO_TRY(openFolder(ctx, name, owned));
  auto info = getStatusInfo(ctx, f, items);
  // Closed before the result is examined, so a failing item does not leave the folder open.
  if (owned) closeQuietly(ctx, f);
  if (!info) return commerr::Fail(info.error());
  return *info;
}

}  // namespace orvo::mailengine::mbox
