// The folder commands: SELECT, EXAMINE, CREATE, DELETE, RENAME, SUBSCRIBE,
// UNSUBSCRIBE, LIST, LSUB, STATUS, GETQUOTA, GETQUOTAROOT.
//
// Name arguments arrive decoded by the argument parser (quotes and escapes
// removed); a reply shows a name as the client gave it, quoted when needed.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "mailengine/imap/session/session.h"
#include "mailengine/imap/session/text.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/parsers/parser_tools.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::mailengine::imap::session {

namespace oe = orvoerrors;
using text::Blank, text::BlankNameReply, text::Lower, text::Upper;

namespace {

// Serves a session's folder commands. addFolderCmds enters the handlers in the command table; a
// handler takes its arguments by key from Params, asks Mbox to do the work, then sends the
// untagged lines before the tagged one. Failures a command expects pass through folderFailure,
// which turns them into a tagged NO; the others go to CommandFailed or back to the caller as a
// traced error. doSelect also starts the session's record of the selected folder (trackedFolder_,
// knownPending_, knownUidnext_, toldFlags_), which cmdStatus and the message commands build on.
constexpr std::string_view kQuotaRoot = "User quota";
// Has to stay kQuotaRoot in quotes: cmdGetQuotaRoot hands this form out, and cmdGetQuota compares
// what the client sends back with kQuotaRoot.
constexpr std::string_view kQuotaRootQuoted = "\"User quota\"";

// The STATUS items answered, in the order of the answer.
const std::vector<std::string>& ValidStatEl() {
  // cmdStatus only looks an upper-cased item up here; the answer itself comes from its own chain
  // of tests. A name added here alone would be accepted and then left out of the answer.
  static const std::vector<std::string> v = {"MESSAGES", "RECENT", "UIDNEXT", "UIDVALIDITY", "UNSEEN", "DELETED", "SIZE"};
  return v;
}

// The LIST pattern that the reference and the mailbox argument stand for: a
// pattern that starts at the root (with the separator) stands alone, any other
// is read inside the reference. A first level reading inbox in any case is INBOX.
std::string CombinedPattern(const std::string& ref, const std::string& pattern, const std::string& sep) {
  // With separator "/", reference "Work/" and pattern "a*" give "Work/a*", while "/a*" gives "a*"
  // and drops the reference. No separator is added between the two. The test for an empty
  // separator is needed because every string starts with an empty one, which would drop the
  // reference each time.
  std::string out = (!sep.empty() && pattern.starts_with(sep)) ? pattern.substr(sep.size()) : ref + pattern;
  const auto end = sep.empty() ? std::string::npos : out.find(sep);
  // Only a whole first level counts: with separator ".", "InBox.%" has end 5 and becomes
  // "INBOX.%", while "inboxes" and "inbox*" stay as they are. Without a separator in the text, the
  // whole of it is the first level.
  if (Lower(out.substr(0, end)) == "inbox") out.replace(0, end == std::string::npos ? out.size() : end, "INBOX");
  return out;
}

// The entry the engine answers when no folder matched.
bool NoMatchEntry(const mbox::ListEntry& e) {
  // An entry is three lists: flags, separator, name. The name is compared in its quoted form, two
  // quote characters, so a real \Noselect folder, which has a name, does not match.
  return e.size() == 3 && e[0] == std::vector<std::string>{"\\Noselect"} && e[2] == std::vector<std::string>{"\"\""};
}

// An empty list gives an empty string, since front() on an empty vector is undefined.
std::string First(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }

}  // namespace

// Only builds the text and leaves the sending to the caller; APPEND and COPY use it too, for their
// target folder. An error without a text of its own gives nullopt, and the caller must then answer
// in another way.
std::optional<std::string> Session::folderErrorReply(const Error& err, const std::string& tag,
                                                     const std::string& name) const {
  const std::string shown = parsers::QuoteMboxNameIfNeeded(name);
  if (commerr::Is(err, oe::ErrImapMailboxInvalidName()))
    return fmt::format("{} NO [CANNOT] Invalid mailbox name. Name has one of ({})", tag,
                       fmt::join(mbox::MboxNameBadChars, ", "));
  // TRYCREATE tells the client that creating the mailbox first may let the command succeed.
  if (commerr::Is(err, oe::ErrImapMailboxNameDoesNotExists()))
    return fmt::format("{} NO [TRYCREATE] Mailbox doesn't exist: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxNameExists()))
    return fmt::format("{} NO [CANNOT] Mailbox already exist: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxSystemFolder()))
    return fmt::format("{} NO [CANNOT] Protected mailbox: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxSharedFolderRoot())) return fmt::format("{} NO [CANNOT] Not material folder", tag);
  if (commerr::Is(err, oe::ErrImapMailboxHasSubfolder())) return fmt::format("{} NO [CANNOT] Mailbox has subfolder", tag);
  if (commerr::Is(err, oe::ErrImapMailboxNotEmpty()))
    return fmt::format("{} NO [CANNOT] Mailbox is not empty or permission denied", tag);
  if (commerr::Is(err, oe::ErrImapMailboxAlreadySubscribed()))
    return fmt::format("{} NO [CANNOT] Mailbox already subscribed: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxNotSubscribed()))
    return fmt::format("{} NO [CANNOT] Mailbox not subscribed: {}", tag, shown);
  return std::nullopt;
}

// The rows are the errors that are ordinary answers for the calling command. An error needs both a
// place in rows and a text in folderErrorReply to become a NO; one that has a text but is not
// listed goes to CommandFailed, so a command that begins to return a new folder error needs it
// added to its list.
Error Session::folderFailure(const Context& ctx, const Error& err, const std::string& tag, const std::string& name,
                             std::initializer_list<const Error& (*)()> rows) {
  // The rows are functions that return the error to compare with, called here one by one until one
  // matches. An empty list matches nothing.
  const bool mapped = std::any_of(rows.begin(), rows.end(), [&](auto row) { return commerr::Is(err, row()); });
  if (mapped) {
    if (auto reply = folderErrorReply(err, tag, name)) {
      Reply(*reply);
      return ErrContinue();
    }
  }
  return CommandFailed(ctx, err, tag);
}

// Compares the folder objects, not their names. True does not mean that knownUids_ is filled:
// after doSelect the folder is tracked while knownPending_ still waits for the first reading of
// the list.
bool Session::trackingSelected() const {
  return Mbox && Mbox->Selected && !trackedFolder_.expired() && trackedFolder_.lock() == Mbox->Selected;
}

void Session::addFolderCmds(CmdTable& t) {
  // The keys are the command names in lower case, and the handlers share one signature so that the
  // table can hold them.
  t["select"] = &Session::cmdSelect;
  t["examine"] = &Session::cmdExamine;
  t["create"] = &Session::cmdCreate;
  t["delete"] = &Session::cmdDelete;
  t["rename"] = &Session::cmdRename;
  t["subscribe"] = &Session::cmdSubscribe;
  t["unsubscribe"] = &Session::cmdUnsubscribe;
  t["list"] = &Session::cmdList;
  t["lsub"] = &Session::cmdLsub;
  t["status"] = &Session::cmdStatus;
  t["getquota"] = &Session::cmdGetQuota;
  t["getquotaroot"] = &Session::cmdGetQuotaRoot;
}

// The handlers here read their arguments with at(), so the keys must be present even when a value
// is blank.
Error Session::cmdSelect(const Context& ctx, const Params& p) { return doSelect(ctx, p.at("mbname"), true, p.at("tag")); }

Error Session::cmdExamine(const Context& ctx, const Params& p) {
  return doSelect(ctx, p.at("mbname"), false, p.at("tag"));
}

Error Session::doSelect(const Context& ctx, const std::string& name, bool select, const std::string& tag) {
  // Taken before the open below, which sets Selected to the new folder; afterwards nothing would
  // tell whether an earlier mailbox has to be reported closed.
  const bool wasSelected = Mbox->Selected != nullptr;
  // A blank name is answered before Mbox is asked, so the current selection and its tracking stay
  // as they were.
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  auto info = select ? Mbox->SelectFolder(ctx, name, false) : Mbox->ExamineFolder(ctx, name);
  if (!info) {
    return folderFailure(ctx, info.error(), tag, name,
                         {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxSharedFolderRoot,
                          oe::ErrImapMailboxNameDoesNotExists});
  }
  // Read before any line is sent, so a failure here leaves no partial answer.
  auto flags = Mbox->Selected->ExistingFlags(ctx);
  if (!flags) return commerr::Trace(flags.error());
  // The session's message list starts here: the messages numbered now, as
  // many as EXISTS tells. It is read when a command first needs it.
  selectionChanged();
  // These fields are set after selectionChanged, which clears the first three of them; the other
  // order would lose the new folder's values.
  trackedFolder_ = Mbox->Selected;
  // A set value marks the list as not read yet. trackSelected later takes it as the least number
  // of entries when it reads the UIDs with a FETCH: told 5 and finding 3, it fills up to 5 with
  // zeros, so that the numbers the client knows still exist.
  knownPending_ = info->Exists;
  // selectedUpdate compares this with a later UIDNEXT: the same value means that no message
  // arrived, and 0 means that it is not known.
  knownUidnext_ = info->Uidnext;
  // announceFlags later sends only flags missing from this list, so it must hold what the FLAGS
  // line below tells.
  toldFlags_ = *flags;
  const uint64_t exists = info->Exists;
  const std::string list = fmt::format("{}", fmt::join(*flags, " "));
  std::string block;
  // Has to be the first line of the block: it parts the responses about the old mailbox from those
  // about the new one.
  if (wasSelected) block += "* OK [CLOSED] Previous mailbox closed.\r\n";
  block += fmt::format("* FLAGS ({})\r\n", list);
  // The \* tells the client that it may make new keywords. EXAMINE gets an empty list, as nothing
  // can be changed in a read-only mailbox.
  block += select ? fmt::format("* OK [PERMANENTFLAGS ({} \\*)] Flags permitted.\r\n", list)
                  : std::string("* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n");
  block += fmt::format("* {} EXISTS\r\n* {} RECENT\r\n", exists, info->Recent);
  // Here Unseen is a message number, not a count. Numbers start at 1, so 0 stands for no unseen
  // message and the line is left out.
  if (info->Unseen != 0) block += fmt::format("* OK [UNSEEN {0}] Message {0} is first unseen\r\n", info->Unseen);
  block += fmt::format("* OK [UIDVALIDITY {}] UIDs valid\r\n", info->Uidvalidity);
  // Ends without CRLF, unlike the lines above it, because Reply ends the line itself.
  block += fmt::format("* OK [UIDNEXT {}] Predicted next UID", info->Uidnext);
  Reply(block);
  Reply(select ? fmt::format("{} OK [READ-WRITE] Select completed", tag)
               : fmt::format("{} OK [READ-ONLY] Examine completed", tag));
  return ErrContinue();
}

Error Session::cmdCreate(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& name = p.at("mbname");
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  // Other folder errors are not listed, so they go to CommandFailed even where folderErrorReply
  // has a text for them.
  if (auto st = Mbox->AddFolder(ctx, name); !st) {
    return folderFailure(ctx, st.error(), tag, name, {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxNameExists});
  }
  Reply(fmt::format("{} OK CREATE completed.", tag));
  return ErrContinue();
}

Error Session::cmdDelete(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& name = p.at("mbname");
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  if (auto st = Mbox->RemoveFolder(ctx, name); !st) {
    // Tested ahead of folderFailure because DELETE words it differently: folderErrorReply would
    // call it "Not material folder", and here the client is told that the mailbox is protected.
    if (commerr::Is(st.error(), oe::ErrImapMailboxSharedFolderRoot())) {
      Reply(fmt::format("{} NO [CANNOT] Protected mailbox: {}", tag, parsers::QuoteMboxNameIfNeeded(name)));
      return ErrContinue();
    }
    return folderFailure(ctx, st.error(), tag, name,
                         {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxNameDoesNotExists,
                          oe::ErrImapMailboxHasSubfolder, oe::ErrImapMailboxNotEmpty, oe::ErrImapMailboxSystemFolder});
  }
  Reply(fmt::format("{} OK DELETE completed.", tag));
  return ErrContinue();
}

Error Session::cmdRename(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& oldName = p.at("oldname");
  const std::string& newName = p.at("newname");
  // The new name is checked first, so with both names blank the reply speaks of the new one.
  if (Blank(newName)) {
    Reply(fmt::format("{} NO [CANNOT] Invalid mailbox new name. Name is empty", tag));
    return ErrContinue();
  }
  if (Blank(oldName)) {
    Reply(fmt::format("{} NO [CANNOT] Invalid mailbox old name. Name is empty", tag));
    return ErrContinue();
  }
  auto st = Mbox->RenameFolder(ctx, oldName, newName);
  if (!st) {
    const Error& e = st.error();
    // The reply speaks of both names because the error does not tell which of them it is about.
    if (commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot())) {
      Reply(fmt::format("{} NO [CANNOT] Old or new name is name of not material folder", tag));
      return ErrContinue();
    }
    // A name that exists already can only be the new one. For RENAME a b the client reads "already
    // exist: b" when b is taken, but "doesn't exist: a" when a is missing.
    const std::string& shown = commerr::Is(e, oe::ErrImapMailboxNameExists()) ? newName : oldName;
    return folderFailure(ctx, e, tag, shown,
                         {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxNameDoesNotExists,
                          oe::ErrImapMailboxNameExists, oe::ErrImapMailboxSystemFolder});
  }
  Reply(fmt::format("{} OK RENAME completed.", tag));
  return ErrContinue();
}

Error Session::cmdSubscribe(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& name = p.at("mbname");
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  if (auto st = Mbox->SubscribeFolder(ctx, name); !st) {
    return folderFailure(ctx, st.error(), tag, name,
                         {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxAlreadySubscribed,
                          oe::ErrImapMailboxNameDoesNotExists});
  }
  Reply(fmt::format("{} OK SUBSCRIBE completed.", tag));
  return ErrContinue();
}

Error Session::cmdUnsubscribe(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& name = p.at("mbname");
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  if (auto st = Mbox->UnsubscribeFolder(ctx, name); !st) {
    return folderFailure(ctx, st.error(), tag, name,
                         {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxNotSubscribed,
                          oe::ErrImapMailboxNameDoesNotExists, oe::ErrImapMailboxSystemFolder});
  }
  Reply(fmt::format("{} OK UNSUBSCRIBE completed.", tag));
  return ErrContinue();
}

// LIST and LSUB read the reference and the pattern as one pattern (RFC 3501
// 6.3.8). An empty LIST pattern asks for the separator alone; it is the only
// case answered with the empty \Noselect name.
Error Session::cmdList(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  auto sepSetting = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
  if (!sepSetting) return commerr::Trace(sepSetting.error());
  // The fallback keeps sep from being empty, so CombinedPattern does not take its paths without a
  // separator from here.
  const std::string sep = sepSetting->empty() ? "." : *sepSetting;
  const std::string& pattern = p.at("f");
  // Decided on the pattern alone, whatever the reference holds, and without asking the engine for
  // folders.
  if (pattern.empty()) {
    Reply(fmt::format("* LIST (\\Noselect) \"{}\" \"\"", sep));
    Reply(fmt::format("{} OK LIST completed.", tag));
    return ErrContinue();
  }
  // The reference goes to the engine empty because it is already part of the pattern: "Work." and
  // "%" arrive as "Work.%".
  auto entries = Mbox->ListFolders(ctx, "", CombinedPattern(p.at("base"), pattern, sep));
  if (!entries) return commerr::Trace(entries.error());
  for (const auto& e : *entries) {
    // Sent on, this entry would look like the answer to an empty pattern. A search without matches
    // gets the tagged OK alone.
    if (NoMatchEntry(e)) continue;
    // Separator and name are printed as the engine gives them, already quoted where needed;
    // quoting them again here would spoil them.
    Reply(fmt::format("* LIST ({}) {} {}", fmt::join(e.at(0), " "), First(e.at(1)), First(e.at(2))));
  }
  Reply(fmt::format("{} OK LIST completed.", tag));
  return ErrContinue();
}

Error Session::cmdLsub(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  auto sepSetting = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
  if (!sepSetting) return commerr::Trace(sepSetting.error());
  const std::string sep = sepSetting->empty() ? "." : *sepSetting;
  const std::string& pattern = p.at("f");
  // An empty pattern asks LSUB for nothing: the client gets the tagged OK and no separator line.
  if (!pattern.empty()) {
    auto entries = Mbox->ListSubscribedFolders(ctx, "", CombinedPattern(p.at("base"), pattern, sep));
    if (!entries) return commerr::Trace(entries.error());
    for (const auto& e : *entries) {
      Reply(fmt::format("* LSUB ({}) {} {}", fmt::join(e.at(0), " "), First(e.at(1)), First(e.at(2))));
    }
  }
  Reply(fmt::format("{} OK LSUB completed.", tag));
  return ErrContinue();
}

Error Session::cmdStatus(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& name = p.at("mbname");
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  std::vector<std::string> items;
  const std::string& elements = p.at("elements");
  // Splits at single spaces: "messages unseen" finds the space at 8, takes 8 characters, goes on
  // at 9 and ends with the rest. An empty text or a doubled space makes an empty item, which the
  // check below refuses.
  for (size_t pos = 0;;) {
    const size_t sp = elements.find(' ', pos);
    items.push_back(Upper(elements.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos)));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  const auto& valid = ValidStatEl();
  for (const auto& item : items) {
    // One unknown item refuses the whole command before the folder is looked at, so no partial
    // STATUS line goes out.
    if (std::find(valid.begin(), valid.end(), item) == valid.end()) {
      Reply(fmt::format("{} BAD Error in IMAP command STATUS: Invalid status item {}.", tag, item));
      return ErrContinue();
    }
  }
  // The selected folder's counters may renumber it: the session's list first.
  const bool ofSelected = Mbox->Selected && Mbox->NormalizeFolderName(name) == Mbox->Selected->GetName(ctx);
  // Fills knownUids_, whose count the MESSAGES item uses below. If the list can't be read, the
  // tracking is dropped and the answer keeps the count from FolderStatus.
  if (ofSelected) trackSelected(ctx);
  // RECENT takes no message's recent state and leaves the selected
  // folder's numbering as the client was told it.
  auto info = Mbox->FolderStatus(ctx, name, items);
  if (!info) {
    return folderFailure(ctx, info.error(), tag, name,
                         {oe::ErrImapMailboxInvalidName, oe::ErrImapMailboxSharedFolderRoot,
                          oe::ErrImapMailboxNameDoesNotExists});
  }
  // The items were upper-cased when split, so an exact comparison is enough.
  auto asked = [&](const char* item) { return std::find(items.begin(), items.end(), item) != items.end(); };
  // Of the selected folder the message count is the session's own: what
  // arrived or went since is told by the message commands' updates.
  if (asked("MESSAGES") && ofSelected && trackingSelected()) info->Exists = knownUids_.Count();
  std::vector<std::string> answers;
  // The order is fixed here and not taken from the request, and a repeated item is answered once:
  // "UNSEEN MESSAGES UNSEEN" gives MESSAGES and then UNSEEN.
  if (asked("MESSAGES")) answers.push_back(fmt::format("MESSAGES {}", info->Exists));
  if (asked("RECENT")) answers.push_back(fmt::format("RECENT {}", info->Recent));
  if (asked("UIDNEXT")) answers.push_back(fmt::format("UIDNEXT {}", info->Uidnext));
  if (asked("UIDVALIDITY")) answers.push_back(fmt::format("UIDVALIDITY {}", info->Uidvalidity));
  if (asked("UNSEEN")) answers.push_back(fmt::format("UNSEEN {}", info->Unseen));
  if (asked("DELETED")) answers.push_back(fmt::format("DELETED {}", info->Deleted));
  if (asked("SIZE")) answers.push_back(fmt::format("SIZE {}", info->Size));
  Reply(fmt::format("* STATUS {} ({})", parsers::QuoteMboxNameIfNeeded(name), fmt::join(answers, " ")));
  Reply(fmt::format("{} OK STATUS completed.", tag));
  return ErrContinue();
}

namespace {

// The resource list of the one quota root: empty without a quota.
Result<std::string> QuotaResources(const Context& ctx, mbox::MBox& mb) {
  // The limit is read first, so the usage is not asked for when there is no quota. A failure of
  // either call is returned to the caller.
  const int64_t quota = ORVO_TRY(mb.GetQuota(ctx));
  // Zero and negative limits both count as no quota; the callers then send an empty list, "()".
  if (quota <= 0) return std::string();
  const int64_t usage = ORVO_TRY(mb.MbUsage(ctx));
  // The QUOTA response wants the usage before the limit.
  return fmt::format("STORAGE {} {}", usage, quota);
}

}  // namespace

Error Session::cmdGetQuota(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& root = p.at("quotaroot");
  const auto b = root.find_first_not_of('"');
  // Takes the quotes off both ends: in "User quota" with its quotes, b is 1 and the last other
  // character is at 10, which leaves 10 characters. An empty root, or one of quotes alone, becomes
  // empty and is refused below.
  const std::string bare = b == std::string::npos ? std::string() : root.substr(b, root.find_last_not_of('"') - b + 1);
  // Letter case does not matter, so "USER QUOTA" names the root too.
  if (Lower(bare) != Lower(kQuotaRoot)) {
    Reply(fmt::format("{} NO Quota root doesn't exist", tag));
    return ErrContinue();
  }
  auto res = QuotaResources(ctx, *Mbox);
  if (!res) return commerr::Trace(res.error());
  // Shows the root as the client wrote it, while cmdGetQuotaRoot sends the fixed spelling.
  Reply(fmt::format("* QUOTA {} ({})", parsers::QuoteMboxNameIfNeeded(root), *res));
  Reply(fmt::format("{} OK GETQUOTA completed.", tag));
  return ErrContinue();
}

Error Session::cmdGetQuotaRoot(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const std::string& name = p.at("mbname");
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  // The name is only checked for being blank and then shown; it is not looked up, because all
  // mailboxes share the one quota root.
  Reply(fmt::format("* QUOTAROOT {} {}", parsers::QuoteMboxNameIfNeeded(name), kQuotaRootQuoted));
  auto res = QuotaResources(ctx, *Mbox);
  if (!res) return commerr::Trace(res.error());
  Reply(fmt::format("* QUOTA {} ({})", kQuotaRootQuoted, *res));
  Reply(fmt::format("{} OK GETQUOTAROOT completed.", tag));
  return ErrContinue();
}

}  // namespace orvo::mailengine::imap::session
