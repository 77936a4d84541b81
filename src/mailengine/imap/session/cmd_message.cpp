// The message commands: APPEND, CHECK, CLOSE, EXPUNGE, SEARCH, FETCH, STORE,
// COPY and their UID forms.
#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "mailengine/imap/session/session.h"
#include "mailengine/imap/session/text.h"
#include "mailengine/parsers/parser_tools.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/rawmessage/textbody.h"
#include "util/util.h"

namespace orvo::mailengine::imap::session {

namespace oe = orvoerrors;
using text::Blank, text::BlankNameReply;

namespace {

const std::string& Param(const Params& p, const std::string& key) {
  static const std::string empty;
  auto it = p.find(key);
  return it == p.end() ? empty : it->second;
}

// "UID " for the UID form of a command, for its tagged OK.
std::string UidWord(const Params& p) { return Param(p, "uid").empty() ? "" : "UID "; }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ReadOnlyReply(const std::string& tag) { return fmt::format("{} NO [READ-ONLY] Mailbox not writeable.", tag); }

// The answer to a FETCH, STORE or COPY by number that named a message another
// session expunged (the client was not told yet): the others were answered
// or changed, or (COPY) nothing was copied.
std::string ExpungeIssuedReply(const std::string& tag) {
  return fmt::format("{} NO [EXPUNGEISSUED] Some of the requested messages no longer exist", tag);
}

// The charsets named in the BADCHARSET answer: the common ones the search
// decodes (any label the decoder knows is accepted).
const std::string& SearchCharsets() {
  static const std::string list = [] {
    std::vector<std::string> names;
    for (const char* n : {"UTF-8", "US-ASCII", "ISO-8859-1", "ISO-8859-2", "ISO-8859-15", "WINDOWS-1251",
                          "WINDOWS-1252", "KOI8-R", "KOI8-U"}) {
      if (rawmessage::LookupCharset(n)) names.emplace_back(n);
    }
    if (names.empty() || names.front() != "UTF-8") names.insert(names.begin(), "UTF-8");
    return fmt::format("{}", fmt::join(names, " "));
  }();
  return list;
}

// Closes it (when open) and lets it go. Its failure is the command's: Close
// may end what the command changed, and the tagged OK must not tell of a
// change that did not last.
template <typename It>
Status CloseIter(const Context& ctx, It& it) {
  if (!it) return Ok();
  auto st = it->Close(ctx);
  it.reset();
  return st;
}

// The same on a way out that already fails: a failure of Close only goes to
// the debug journal.
template <typename It>
void DropIter(const Context& ctx, It& it) {
  if (auto st = CloseIter(ctx, it); !st) journal::Debug(ctx, commerr::Trace(st.error()));
}

// The UID of every sequence number of the selected folder as the folder
// numbers now. A folder that keeps its own numbering answers it, messages
// removed by others since included: they keep their numbers until the folder
// drops them, so the list never reports them gone before. Of any other
// folder it is read with a FETCH, 0 where a message is no longer readable;
// at least count entries then.
Result<KnownUids> ViewUids(const Context& ctx, mbox::MBox& mb, uint64_t count) {
  if (auto own = ORVO_TRY(mb.Selected->NumberedUids(ctx))) return KnownUids::FromNumbers(*own);
  std::vector<uint64_t> uids;
  auto it = ORVO_TRY(mb.Fetch(ctx, "1:*", "UID", false));
  Status failed = Ok();
  while (it->Next(ctx)) {
    auto v = it->Val(ctx);
    if (!v) {
      failed = commerr::Fail(v.error());
      break;
    }
    uint64_t uid = 0;
    const std::string& t = v->Items;
    if (t.rfind("UID ", 0) == 0) {
      for (std::size_t i = 4; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
        uid = uid * 10 + static_cast<uint64_t>(t[i] - '0');
      }
    }
    if (v->Num == 0) continue;
    if (uids.size() < v->Num) uids.resize(v->Num, 0);
    uids[v->Num - 1] = uid;
  }
  if (auto closed = CloseIter(ctx, it); !closed && failed) failed = closed;
  if (!failed) return commerr::Fail(failed.error());
  if (uids.size() < count) uids.resize(count, 0);
  return KnownUids::FromNumbers(uids);
}

// The keywords of a flag list text ("(\\Seen kw)"): the names not starting
// with a backslash.
std::vector<std::string> KeywordsOf(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '(' || list[i] == ')')) ++i;
    std::size_t e = i;
    while (e < list.size() && list[e] != ' ' && list[e] != '(' && list[e] != ')') ++e;
    if (e > i && list[i] != '\\') out.emplace_back(list.substr(i, e - i));
    i = e;
  }
  return out;
}

// Whether a FETCH item list can show flags (FLAGS or a macro holding it).
bool AsksFlags(std::string_view query) {
  const std::string q = text::Upper(query);
  for (const char* w : {"FLAGS", "ALL", "FAST", "FULL"})
    if (q.find(w) != std::string::npos) return true;
  return false;
}

// The keywords (flags without a backslash) of the FLAGS item of a FETCH
// line's items that told does not hold, letter case aside: another session
// made them after this one's last FLAGS response and set them on the
// message meanwhile. Quoted strings and literals are skipped.
std::vector<std::string> UntoldKeywords(std::string_view items, const std::vector<std::string>& told) {
  std::vector<std::string> out;
  if (items.find("FLAGS (") == std::string_view::npos) return out;
  auto isTold = [&](std::string_view k) {
    return std::any_of(told.begin(), told.end(), [&](const std::string& t) {
      return t.size() == k.size() && std::equal(t.begin(), t.end(), k.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    });
  };
  int depth = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char c = items[i];
    if (c == '"') {
      for (++i; i < items.size() && items[i] != '"'; ++i)
        if (items[i] == '\\') ++i;
    } else if (c == '{') {
      std::size_t j = i + 1, n = 0;
      while (j < items.size() && std::isdigit(static_cast<unsigned char>(items[j])) && n <= items.size())
        n = n * 10 + std::size_t(items[j++] - '0');
      if (j > i + 1 && items.substr(j, 3) == "}\r\n") i = std::min(items.size(), j + 2 + n);
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && (i == 0 || items[i - 1] == ' ') && items.substr(i, 7) == "FLAGS (") {
      const std::size_t end = items.find(')', i + 7);
      if (end == std::string_view::npos) return out;
      for (std::string_view list = items.substr(i + 7, end - i - 7); !list.empty();) {
        const std::size_t sp = list.find(' ');
        const std::string_view k = list.substr(0, sp);
        if (!k.empty() && k[0] != '\\' && !isTold(k)) out.emplace_back(k);
        list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
      }
      return out;
    }
  }
  return out;
}

// A client that fetches message by message pipelines one "UID FETCH <uid>
// <items>" per message: such commands waiting in the reader are answered
// from one FETCH of all their UIDs, each command's line and tagged OK in
// order, as if served one after another. At most this many at once.
constexpr std::size_t kMergedFetches = 64;

// The UID of a set that names exactly one ("123"), else 0.
uint64_t SingleUid(std::string_view set) {
  if (set.empty() || set.size() > 10 || set[0] == '0') return 0;
  uint64_t v = 0;
  for (char c : set) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= 0xffffffffULL ? v : 0;
}

// Whether items may be fetched for several commands at once: they change
// nothing (no BODY[...] or RFC822 / RFC822.TEXT, which set \Seen), their
// answer starts with the UID the storage puts first (no UID item of their
// own) and they hold no literal.
bool MergeableItems(std::string_view items) {
  const std::string q = text::Upper(items);
  if (q.empty() || q.find("UID") != std::string::npos || q.find("BODY[") != std::string::npos) return false;
  if (q.find('{') != std::string::npos || q.find('\r') != std::string::npos || q.find('\n') != std::string::npos)
    return false;
  for (std::size_t at = q.find("RFC822"); at != std::string::npos; at = q.find("RFC822", at + 6)) {
    const std::string_view rest = std::string_view(q).substr(at + 6);
    if (!rest.starts_with(".SIZE") && !rest.starts_with(".HEADER")) return false;
  }
  return true;
}

using QueuedFetch = Session::QueuedFetch;

// The whole lines at the front of pending that are "<tag> UID FETCH <uid>
// <items>" with these very items and UIDs ascending above after, up to the
// first line that is not, at most limit of them.
std::vector<QueuedFetch> QueuedUidFetches(std::string_view pending, std::string_view items, uint64_t after,
                                          std::size_t limit) {
  std::vector<QueuedFetch> out;
  while (out.size() < limit) {
    const auto lf = pending.find('\n');
    if (lf == std::string_view::npos) break;
    std::string_view line = pending.substr(0, lf);
    pending.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto sp = line.find(' ');
    if (sp == 0 || sp == std::string_view::npos) break;
    const std::string_view tag = line.substr(0, sp);
    const bool plainTag = std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
    if (!plainTag) break;
    std::string_view rest = line.substr(sp + 1);
    constexpr std::string_view kCmd = "UID FETCH ";
    if (rest.size() <= kCmd.size() || text::Upper(rest.substr(0, kCmd.size())) != kCmd) break;
    rest.remove_prefix(kCmd.size());
    const auto sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) break;
    const uint64_t uid = SingleUid(rest.substr(0, sp2));
    if (uid <= after || rest.substr(sp2 + 1) != items) break;
    out.push_back({std::string(tag), uid});
    after = uid;
  }
  return out;
}

// The UID an answer of a UID FETCH starts with ("UID 12 ..."), else 0.
uint64_t AnsweredUid(std::string_view items) {
  if (!items.starts_with("UID ")) return 0;
  items.remove_prefix(4);
  const auto e = items.find(' ');
  return SingleUid(items.substr(0, e));
}

bool SameFolder(const std::weak_ptr<orvotypes::ImapFolder>& w, const std::shared_ptr<orvotypes::ImapFolder>& f) {
  return f && !w.expired() && !w.owner_before(f) && !f.owner_before(w);
}

}  // namespace

void Session::selectionChanged() {
  trackedFolder_.reset();
  knownUids_.Clear();
  knownPending_.reset();
  knownUidnext_ = 0;
}

void Session::trackSelected(const Context& ctx, bool list) {
  if (!Mbox || !Mbox->Selected) {
    selectionChanged();
    return;
  }
  const bool same = SameFolder(trackedFolder_, Mbox->Selected);
  if (same && (!knownPending_ || !list)) return;
  // SELECT's list is at least as long as the EXISTS it told.
  const uint64_t told = same ? *knownPending_ : 0;
  const uint64_t uidnext = same ? knownUidnext_ : 0;
  auto uids = ViewUids(ctx, *Mbox, told);
  if (!uids) {
    // Without the list the next update reports no EXPUNGE lines.
    journal::Debug(ctx, commerr::Trace(uids.error()));
    selectionChanged();
    return;
  }
  knownUids_ = std::move(*uids);
  knownPending_.reset();
  knownUidnext_ = uidnext;
  trackedFolder_ = Mbox->Selected;
}

void Session::announceFlags(const Context& ctx, const std::vector<std::string>& extra) {
  if (!Mbox || !Mbox->Selected) return;
  auto have = Mbox->Selected->ExistingFlags(ctx);
  if (!have) {
    journal::Debug(ctx, commerr::Trace(have.error()));
    return;
  }
  // Flag names are compared without letter case.
  auto told = [this](const std::string& f) {
    const std::string l = text::Lower(f);
    return std::any_of(toldFlags_.begin(), toldFlags_.end(), [&](const auto& t) { return text::Lower(t) == l; });
  };
  bool added = false;
  for (const std::vector<std::string>* list : {static_cast<const std::vector<std::string>*>(&*have), &extra}) {
    for (const auto& f : *list) {
      if (told(f)) continue;
      toldFlags_.push_back(f);
      added = true;
    }
  }
  if (!added) return;
  const std::string all = fmt::format("{}", fmt::join(toldFlags_, " "));
  std::string block = fmt::format("* FLAGS ({})\r\n", all);
  if (!Mbox->Selected->IsReadOnly(ctx)) block += fmt::format("* OK [PERMANENTFLAGS ({} \\*)] Flags permitted.\r\n", all);
  Send(block);
}

Status Session::selectedUpdate(const Context& ctx, const orvotypes::ImapMboxInfo& info) {
  // Keywords others made come before the lines that may show them.
  announceFlags(ctx);
  const bool same = SameFolder(trackedFolder_, Mbox->Selected) && !knownPending_;
  // No message arrived (same UIDNEXT) and as many are numbered as the client
  // knows, all of which it knows: none was removed either.
  if (same && knownUidnext_ != 0 && info.Uidnext == knownUidnext_ && info.Exists == knownUids_.Count() &&
      !knownUids_.HasUnknown()) {
    Reply(fmt::format("* {} EXISTS\r\n* {} RECENT", info.Exists, info.Recent));
    return Ok();
  }
  KnownUids now = ORVO_TRY(ViewUids(ctx, *Mbox, info.Exists));
  if (same) expungeReply(ctx, knownUids_.GoneIn(now));
  knownUids_ = std::move(now);
  knownPending_.reset();
  // Read before the folder's last renumbering (see MBox::SelectedNoop).
  knownUidnext_ = info.Uidnext;
  trackedFolder_ = Mbox->Selected;
  // As many as the list the client now holds: each of them it can name.
  Reply(fmt::format("* {} EXISTS\r\n* {} RECENT", knownUids_.Count(), info.Recent));
  return Ok();
}

void Session::addMessageCmds(CmdTable& t) {
  t["append"] = &Session::cmdAppend;
  t["check"] = &Session::cmdCheck;
  t["close"] = &Session::cmdClose;
  t["expunge"] = &Session::cmdExpunge;
  t["search"] = &Session::cmdSearch;
  t["fetch"] = &Session::cmdFetch;
  t["store"] = &Session::cmdStore;
  t["copy"] = &Session::cmdCopy;
}

void Session::expungeReply(const Context&, const std::vector<uint64_t>& nums) {
  std::string lines;
  for (uint64_t n : nums) {
    if (n == 0) continue;
    fmt::format_to(std::back_inserter(lines), "* {} EXPUNGE\r\n", n);
    if (lines.size() >= kFetchPiece) {
      Send(lines);
      lines.clear();
    }
  }
  Send(lines);
}

Error Session::cmdAppend(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  if (!Mbox) return commerr::Trace(commerr::New("no mailbox"));
  const std::string name = parsers::UnquoteMboxName(Param(p, "mbname"));
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  trackSelected(ctx);  // before an append to the selected folder renumbers it
  auto info = Mbox->AppendMessage(ctx, name, Param(p, "flags"), Param(p, "date"), Param(p, "message"));
  if (!info) {
    const Error& e = info.error();
    if (commerr::Is(e, oe::ErrImapSyntaxError())) return SyntaxError(tag);
    if (commerr::Is(e, oe::ErrImapUserQuotaExceeded())) {
      Reply(fmt::format("{} NO [CANNOT] User quota exceeded", tag));
      return ErrContinue();
    }
    if (commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot())) {
      Reply(fmt::format("{} NO [CANNOT] Not material folder", tag));
      return ErrContinue();
    }
    if (commerr::Is(e, oe::ErrImapMailboxOsError())) {
      Reply(fmt::format("{} NO [CANNOT] OS error raised.", tag));
      return ErrLogout();
    }
    if (commerr::Is(e, oe::ErrImapMailboxInvalidName()) || commerr::Is(e, oe::ErrImapMailboxNameDoesNotExists())) {
      if (auto r = folderErrorReply(e, tag, name)) {
        Reply(*r);
        return ErrContinue();
      }
    }
    return CommandFailed(ctx, e, tag);
  }
  // Stored: the update is news the next command can tell as well.
  if (*info) {
    if (auto st = selectedUpdate(ctx, **info); !st) journal::Debug(ctx, commerr::Trace(st.error()));
  }
  Reply(fmt::format("{} OK APPEND completed.", tag));
  return ErrContinue();
}

Error Session::cmdCheck(const Context& ctx, const Params& p) {
  trackSelected(ctx);
  auto info = Mbox->SelectedNoop(ctx);
  if (!info) return commerr::Trace(info.error());
  if (auto st = selectedUpdate(ctx, *info); !st) return commerr::Trace(st.error());
  Reply(fmt::format("{} OK CHECK completed", p.at("tag")));
  return ErrContinue();
}

Error Session::cmdClose(const Context& ctx, const Params& p) {
  const auto& sel = Mbox->Selected;
  // The removed messages are not reported: CLOSE sends no EXPUNGE lines.
  if (!sel->IsReadOnly(ctx) && !sel->IsRecovery(ctx)) {
    auto nums = Mbox->ExpungeMessages(ctx);
    if (!nums) return commerr::Trace(nums.error());
  }
  if (sel != Mbox->Inbox) {
    if (auto st = sel->Close(ctx); !st) {
      Mbox->Selected.reset();
      return commerr::Trace(st.error());
    }
  }
  Mbox->Selected.reset();
  selectionChanged();
  Reply(fmt::format("{} OK CLOSE completed.", p.at("tag")));
  return ErrContinue();
}

Error Session::cmdExpunge(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  const auto& sel = Mbox->Selected;
  if (sel->IsReadOnly(ctx)) {
    Reply(ReadOnlyReply(tag));
    return ErrContinue();
  }
  if (sel->IsRecovery(ctx)) {
    Reply(fmt::format("{} NO [CANNOT] Can't delete from recovery folder.", tag));
    return ErrContinue();
  }
  trackSelected(ctx);
  auto nums = Mbox->ExpungeMessages(ctx);
  if (!nums) return commerr::Trace(nums.error());
  // The folder dropped these numbers from its own numbering, one after the
  // other, each counted after the removals before it.
  for (uint64_t n : *nums) knownUids_.EraseNum(n);
  expungeReply(ctx, *nums);
  Reply(fmt::format("{} OK EXPUNGE completed.", tag));
  return ErrContinue();
}

Error Session::cmdSearch(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  // The search keeps the folder's numbering as the client knows it.
  trackSelected(ctx, false);
  const std::string& charset = Param(p, "charset");
  if (p.contains("charset") && !rawmessage::LookupCharset(charset)) {
    Reply(fmt::format("{} NO [BADCHARSET ({})] Unsupported charset", tag, SearchCharsets()));
    return ErrContinue();
  }
  auto got = Mbox->Search(ctx, charset, Param(p, "query"), !Param(p, "uid").empty());
  if (!got) return CommandFailed(ctx, got.error(), tag);
  auto it = std::move(*got);
  // The numbers go out in pieces as they come, the line unbroken.
  std::string line = "* SEARCH";
  while (it && it->Next(ctx)) {
    auto v = it->Val(ctx);
    if (!v) {
      // The numbers found so far stay; the line is ended before the answer.
      Send(line + "\r\n");
      DropIter(ctx, it);
      return commerr::Trace(v.error());
    }
    if (*v == 0) continue;
    const fmt::format_int num(*v);
    line += ' ';
    line.append(num.data(), num.size());
    if (line.size() >= kFetchPiece) {
      Send(line);
      line.clear();
    }
  }
  const Status closed = CloseIter(ctx, it);
  line += "\r\n";
  Send(line);
  if (!closed) return CommandFailed(ctx, closed.error(), tag);
  Reply(fmt::format("{} OK {}SEARCH completed.", tag, UidWord(p)));
  return ErrContinue();
}

Error Session::cmdFetch(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  trackSelected(ctx, false);
  if (!Param(p, "uid").empty() && Reader) {
    const uint64_t uid = SingleUid(Param(p, "msg_set"));
    if (uid != 0 && Reader->HasLine() && MergeableItems(Param(p, "query"))) {
      auto queued = QueuedUidFetches(Reader->Pending(), Param(p, "query"), uid, kMergedFetches - 1);
      if (!queued.empty()) {
        queued.insert(queued.begin(), QueuedFetch{tag, uid});
        return fetchQueued(ctx, Param(p, "query"), queued);
      }
    }
  }
  auto got = Mbox->Fetch(ctx, Param(p, "msg_set"), Param(p, "query"), !Param(p, "uid").empty());
  if (!got) return CommandFailed(ctx, got.error(), tag);
  auto it = std::move(*got);
  // Keywords others made come before the lines; told once the storage made
  // the iterator, whose first read may also tell whether there are any.
  if (AsksFlags(Param(p, "query"))) announceFlags(ctx);
  // The lines are gathered and handed to the writer in pieces of about
  // kFetchBatch bytes; the first piece is kFetchFirstBatch, so that the
  // client reads the first lines while the rest are made.
  std::string out;
  std::size_t batch = kFetchFirstBatch;
  while (it && it->Next(ctx)) {
    auto v = it->Val(ctx);
    if (!v) {
      // The lines already made stay; a failing message is the server's.
      Send(out);
      DropIter(ctx, it);
      return CommandFailed(ctx, v.error(), tag);
    }
    const std::string& text = v->Items;
    // Named in the announcement whether or not the folder's list has them
    // yet: the line shows them.
    if (auto untold = UntoldKeywords(text, toldFlags_); !untold.empty()) {
      Send(out);
      out.clear();
      announceFlags(ctx, untold);
    }
    const fmt::format_int num(v->Num);
    out += "* ";
    out.append(num.data(), num.size());
    out += " FETCH (";
    if (text.size() <= kFetchPiece) {
      out += text;
      out += ")\r\n";
      if (out.size() >= batch) {
        Send(out);
        out.clear();
        batch = kFetchBatch;
      }
      continue;
    }
    // Long items go out in flushed pieces; the bytes are those of one line.
    Send(out);
    out.clear();
    for (std::size_t pos = 0; pos < text.size(); pos += kFetchPiece) {
      util::AppendMsg(ctx, *Writer, std::string_view(text).substr(pos, kFetchPiece));
    }
    Reply(")");
  }
  const bool missed = it && it->MissedSome();
  Send(out);
  if (auto closed = CloseIter(ctx, it); !closed) return CommandFailed(ctx, closed.error(), tag);
  if (missed && Param(p, "uid").empty()) {
    // The messages that exist went out; a number naming one that is gone
    // (another session expunged it, the client was not told yet) got none.
    // A UID set just leaves gone UIDs out.
    Reply(ExpungeIssuedReply(tag));
    return ErrContinue();
  }
  ReplyPipelined(fmt::format("{} OK {}FETCH completed.", tag, UidWord(p)));
  return ErrContinue();
}

Error Session::fetchQueued(const Context& ctx, const std::string& query, const std::vector<QueuedFetch>& cmds) {
  std::string set;
  for (const auto& c : cmds) set += (set.empty() ? "" : ",") + std::to_string(c.uid);
  // The commands answered so far: the first was read, the others are taken
  // from the reader once answered. One that fails is answered with its
  // failure; those after it stay in the reader and are served on their own.
  std::size_t answered = 0;
  auto finish = [&] {
    for (std::size_t i = 1; i < answered; ++i) (void)Reader->ReadLine();
  };
  auto okUpTo = [&](uint64_t uid, std::string& out) {
    while (answered < cmds.size() && cmds[answered].uid < uid) {
      out += fmt::format("{} OK UID FETCH completed.\r\n", cmds[answered].tag);
      ++answered;
    }
  };
  auto got = Mbox->Fetch(ctx, set, query, true);
  if (!got) {
    answered = 1;
    finish();
    return CommandFailed(ctx, got.error(), cmds[0].tag);
  }
  auto it = std::move(*got);
  if (AsksFlags(query)) announceFlags(ctx);
  std::string out;
  while (it && it->Next(ctx)) {
    auto v = it->Val(ctx);
    const uint64_t uid = v ? AnsweredUid(v->Items) : 0;
    if (!v || uid == 0) {
      Send(out);
      DropIter(ctx, it);
      const std::string& failing = cmds[std::min(answered, cmds.size() - 1)].tag;
      answered = std::min(answered + 1, cmds.size());
      finish();
      if (!v) return CommandFailed(ctx, v.error(), failing);
      return CommandFailed(ctx, commerr::New("a FETCH answer without its UID"), failing);
    }
    okUpTo(uid, out);
    if (auto untold = UntoldKeywords(v->Items, toldFlags_); !untold.empty()) {
      Send(out);
      out.clear();
      announceFlags(ctx, untold);
    }
    const fmt::format_int num(v->Num);
    out += "* ";
    out.append(num.data(), num.size());
    out += " FETCH (";
    const std::string& text = v->Items;
    if (text.size() <= kFetchPiece) {
      out += text;
      out += ")\r\n";
    } else {
      Send(out);
      out.clear();
      for (std::size_t pos = 0; pos < text.size(); pos += kFetchPiece) {
        util::AppendMsg(ctx, *Writer, std::string_view(text).substr(pos, kFetchPiece));
      }
      out += ")\r\n";
    }
    okUpTo(uid + 1, out);
    if (out.size() >= kFetchBatch) {
      Send(out);
      out.clear();
    }
  }
  okUpTo(uint64_t(-1), out);
  finish();
  if (auto closed = CloseIter(ctx, it); !closed) journal::Debug(ctx, commerr::Trace(closed.error()));
  // As the last answer of a command alone: flushed unless more commands
  // wait (the last OK may have gone out with a full batch already).
  if (out.size() >= 2) {
    out.resize(out.size() - 2);
    ReplyPipelined(out);
  } else if (!Reader->HasLine()) {
    Writer->flush();
  }
  return ErrContinue();
}

Error Session::cmdStore(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  trackSelected(ctx, false);
  std::string part = Param(p, "data_part");
  std::transform(part.begin(), part.end(), part.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool silent = part.find("silent") != std::string::npos;
  const std::string flags(Trim(Param(p, "flags")));
  const auto& sel = Mbox->Selected;
  if (sel->IsReadOnly(ctx)) {
    Reply(ReadOnlyReply(tag));
    return ErrContinue();
  }
  if (flags.find("\\Deleted") != std::string::npos && sel->IsRecovery(ctx)) {
    Reply(fmt::format("{} NO [CANNOT] Can't delete from recovery folder.", tag));
    return ErrContinue();
  }
  auto got = Mbox->Store(ctx, Param(p, "msg_set"), Param(p, "op"), flags, !Param(p, "uid").empty(), silent);
  if (!got) return CommandFailed(ctx, got.error(), tag);
  auto it = std::move(*got);
  // The keywords the STORE sets (the storage took them) and those others
  // made are told before its FETCH lines; a silent STORE tells the ones it
  // sets. One that another session makes and sets on a message while the
  // lines go out is told before the line that shows it (so in FETCH too).
  std::vector<std::string> setting;
  if (!Param(p, "op").starts_with("-")) setting = KeywordsOf(flags);
  if (!silent || !setting.empty()) announceFlags(ctx, setting);
  while (it && it->Next(ctx)) {
    auto v = it->Val(ctx);
    if (!v) {
      DropIter(ctx, it);
      return CommandFailed(ctx, v.error(), tag);
    }
    if (silent || v->Items.empty()) continue;
    if (auto untold = UntoldKeywords(v->Items, toldFlags_); !untold.empty()) announceFlags(ctx, untold);
    Send(fmt::format("* {} FETCH ({})\r\n", v->Num, v->Items));
  }
  const bool missed = it && it->MissedSome();
  if (auto closed = CloseIter(ctx, it); !closed) return CommandFailed(ctx, closed.error(), tag);
  if (missed && Param(p, "uid").empty()) {
    // The messages that exist were changed; gone ones named by number not.
    Reply(ExpungeIssuedReply(tag));
    return ErrContinue();
  }
  Reply(fmt::format("{} OK {}STORE completed.", tag, UidWord(p)));
  return ErrContinue();
}

Error Session::cmdCopy(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  trackSelected(ctx, false);
  const std::string name = parsers::UnquoteMboxName(Param(p, "mbname"));
  if (Blank(name)) {
    Reply(BlankNameReply(tag));
    return ErrContinue();
  }
  // A storage without a recovery folder answers with an error: no check then.
  if (auto rec = plugins::actions::mailstorage::GetRecoveryName(ctx, Mbox->Dom); rec && *rec == name) {
    Reply(fmt::format("{} NO [CANNOT] Can't copy to recovery folder.", tag));
    return ErrContinue();
  }
  auto st = Mbox->Copy(ctx, Param(p, "msg_set"), name, !Param(p, "uid").empty());
  if (!st) {
    const Error& e = st.error();
    if (commerr::Is(e, oe::ErrImapMailboxSameFolder())) {
      Reply(fmt::format("{} NO [CANNOT] Selected mailbox and target are the same", tag));
      return ErrContinue();
    }
    if (commerr::Is(e, oe::ErrImapUserQuotaExceeded())) {
      Reply(fmt::format("{} NO [CANNOT] No space for messages to copy", tag));
      return ErrContinue();
    }
    if (commerr::Is(e, oe::ErrImapMessageExpunged())) {
      Reply(ExpungeIssuedReply(tag));
      return ErrContinue();
    }
    if (commerr::Is(e, oe::ErrImapMailboxSharedFolderRoot())) {
      Reply(fmt::format("{} NO [CANNOT] target mailbox is not material folder", tag));
      return ErrContinue();
    }
    if (commerr::Is(e, oe::ErrImapMailboxOsError())) {
      Reply(fmt::format("{} NO [CANNOT] OS error raised.", tag));
      return ErrLogout();
    }
    if (commerr::Is(e, oe::ErrImapMailboxInvalidName()) || commerr::Is(e, oe::ErrImapMailboxNameDoesNotExists())) {
      if (auto r = folderErrorReply(e, tag, name)) {
        Reply(*r);
        return ErrContinue();
      }
    }
    return CommandFailed(ctx, e, tag);
  }
  Reply(fmt::format("{} OK {}COPY completed.", tag, UidWord(p)));
  return ErrContinue();
}

}  // namespace orvo::mailengine::imap::session
