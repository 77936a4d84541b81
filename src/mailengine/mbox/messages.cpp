/*
 * Carries out the mailbox commands that deal with messages: append, expunge, search, fetch, flag
 * changes and copy. Append and copy name a target folder, which is checked, opened and, when the
 * call owns the object, closed again whatever the outcome. Expunge, search, fetch, flag changes
 * and copy work on Selected and fail when no folder is selected. The folder object does the
 * storage work, while the code here prepares its arguments and chooses which error the caller
 * sees. Append also relies on the date parser, which turns the client's text into a time point and
 * a zone offset.
 */
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

#include "mailengine/mbox/mbox.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/rawmessage/io.h"
#include "qaxlibs/rawmessage/textbody.h"

namespace orvo::mailengine::mbox {

namespace oe = orvoerrors;

namespace {

// Tests the length first, so text that is too short answers false. The cast matters because
// isdigit is undefined for negative char values.
bool digits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Call it after digits() has accepted the same range: stoi throws on text that is no number.
// Fields here have at most four digits, so int cannot overflow.
int num(const std::string& s, size_t pos, size_t n) { return std::stoi(s.substr(pos, n)); }

std::vector<std::string> splitFlags(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t i = s.find(' ', pos);
    if (i == std::string::npos) i = s.size();
    // Runs of blanks give no empty flags, and an empty string gives an empty list.
    if (i > pos) out.push_back(s.substr(pos, i - pos));
    pos = i + 1;
  }
  return out;
}

// The flag-change text the folder takes: FLAGS, +FLAGS or -FLAGS.
std::string storeOp(const std::string& op) {
  // "+" becomes "+FLAGS" and an empty op becomes "FLAGS"; text such as "-FLAGS" passes unchanged.
  if (op.empty() || op == "+" || op == "-") return op + "FLAGS";
  return op;
}

}  // namespace

// Reads "17-Jul-2024 10:00:00 +0200", also with a one-digit day that may follow a blank. The shape
// is checked in full before a number is converted, so bad text ends in an error and not in an
// exception.
Result<orvotypes::InternalDate> ParseImapDateTime(const std::string& in) {
  static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  auto bad = [&] { return commerr::Fail(commerr::Errorf("invalid date-time {}", in)); };
  std::string s = in;
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  // Two digits are tried first; otherwise "17-" would be read as day 1 and the rest would not fit.
  size_t dayLen = digits(s, 0, 2) ? 2 : digits(s, 0, 1) ? 1 : 0;
  if (dayLen == 0) return bad();
  // With the day cut off, the remaining fields sit at fixed positions whether the day had one
  // digit or two.
  std::string rest = s.substr(dayLen);
  // "-Mon-YYYY HH:MM:SS +ZZZZ"
  if (rest.size() != 24 || rest[0] != '-' || rest[4] != '-' || rest[9] != ' ' || rest[12] != ':' ||
      rest[15] != ':' || rest[18] != ' ' || (rest[19] != '+' && rest[19] != '-'))
    return bad();
  if (!digits(rest, 5, 4) || !digits(rest, 10, 2) || !digits(rest, 13, 2) || !digits(rest, 16, 2) ||
      !digits(rest, 20, 4))
    return bad();
  std::string mon = rest.substr(1, 3);
  // Makes the month match in any letter case.
  for (auto& c : mon) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (mon == kMonths[i]) month = static_cast<int>(i) + 1;
  int day = num(s, 0, dayLen), year = num(rest, 5, 4);
  int hh = num(rest, 10, 2), mm = num(rest, 13, 2), ss = num(rest, 16, 2);
  int zh = num(rest, 20, 2), zm = num(rest, 22, 2);
  // Month 0 means the name was not found. Second 60 is let through for leap seconds and rolls over
  // in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (month == 0 || hh > 23 || mm > 59 || ss > 60 || zm > 59) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as day 0 or 30-Feb.
  if (!ymd.ok()) return bad();
  auto offset = hours{zh} + minutes{zm};
  auto local = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
  // Local time runs ahead of UTC for a plus zone, so the offset is taken off: 10:00 +0200 is 08:00
  // UTC.
  auto utc = rest[19] == '+' ? local - offset : local + offset;
  // The sign covers hours and minutes together: -0330 gives (3 * 60 + 30) * -1 = -210.
  int offMin = (zh * 60 + zm) * (rest[19] == '+' ? 1 : -1);
  return orvotypes::InternalDate(time_point_cast<system_clock::duration>(utc), offMin);
}

// Pairs t with the offset the server's time zone has at that moment, summer time included.
// tm_gmtoff counts seconds east of UTC, so 3600 becomes 60 minutes.
orvotypes::InternalDate ServerInternalDate(orvotypes::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return orvotypes::InternalDate(t, static_cast<int>(tm.tm_gmtoff / 60));
}

// Gives back the normalized name, and callers must go on with that one, since the comparisons here
// were made with it.
Result<std::string> MBox::checkTarget(const Context& ctx, const std::string& raw) {
  std::string name = NormalizeFolderName(raw);
  ORVO_TRY(checkName(name));
  std::string root = sharedRoot(ctx);
  if (!root.empty() && name == root) return commerr::Fail(oe::ErrImapMailboxSharedFolderRoot());
  // INBOX is always there: no list read for it.
  if (name == "INBOX") return name;
  auto list = ORVO_TRY(Inbox->ListFolders(ctx));
  if (std::find(list.begin(), list.end(), name) == list.end())
    return commerr::Fail(oe::ErrImapMailboxNameDoesNotExists());
  return name;
}

Result<std::shared_ptr<orvotypes::ImapMboxInfo>> MBox::AppendMessage(const Context& ctx, const std::string& folder,
                                                                     const std::string& flags,
                                                                     const std::string& date,
                                                                     const std::string& msg) {
  std::string name = ORVO_TRY(checkTarget(ctx, folder));
  // Tested before the target is opened, so a refusal leaves nothing to close. The size of the new
  // message plays no part in the test.
  if (ORVO_TRY(IsQuotaExceeded(ctx))) return commerr::Fail(oe::ErrImapUserQuotaExceeded());
  bool owned = false;
  FolderPtr target = ORVO_TRY(openFolder(ctx, name, owned));
  // The steps sit in a lambda so that an early return leaves just the lambda, and the close below
  // it runs on each path.
  auto run = [&]() -> Status {
    auto flagList = splitFlags(flags);
    auto when = ServerInternalDate(std::chrono::system_clock::now());
    if (!date.empty()) {
      // Parsed before the new message is created, so a bad date leaves nothing behind to destroy.
      auto d = ParseImapDateTime(date);
      if (!d) {
        journal::Debug(ctx, commerr::Trace(d.error()));
        return commerr::Fail(oe::ErrImapSyntaxError());
      }
      when = *d;
    }
    auto rw = target->GetReaderWriterForNewMessage(ctx);
    if (!rw) {
      journal::Debug(ctx, commerr::Trace(rw.error()));
      // A store that may answer again is a temporary failure; anything else
      // is the storage's own fault.
      if (commerr::Is(rw.error(), ErrUnavailable())) return commerr::Fail(rw.error());
      return commerr::Fail(oe::ErrImapMailboxOsError());
    }
    if (auto w = (*rw)->Write(msg); !w) {
      journal::Debug(ctx, commerr::Trace(w.error()));
      // The half-written message is dropped before the error goes out. Should Destroy fail as
      // well, its error is returned instead.
      ORVO_TRY((*rw)->Destroy());
      return commerr::Fail(oe::ErrImapMailboxOsError());
    }
    (*rw)->SetFlags(flagList);
    if (auto a = target->AddMsg(ctx, *rw, when); !a) {
      // The storage failed: a server error, not the client's syntax.
      journal::Debug(ctx, commerr::Trace(a.error()));
      ORVO_TRY((*rw)->Destroy());
      return commerr::Fail(a.error());
    }
    // The folder has already taken the message, so a failure here is reported without a Destroy.
    if (auto c = (*rw)->Close(); !c) {
      journal::Debug(ctx, commerr::Trace(c.error()));
      return commerr::Fail(c.error());
    }
    return Ok();
  };
  Status s = run();
  // Read while the target is still open; the comparison with the selected folder comes after the
  // close.
  std::string targetName = target->GetName(ctx);
  if (owned) closeQuietly(ctx, target);
  if (!s) return commerr::Fail(s.error());
  // The message is stored: a failure to read the selected folder's figures
  // now only leaves its news to the next command, never turns the APPEND
  // into a refusal.
  if (Selected && Selected->GetName(ctx) == targetName) {
    auto info = getInfo(ctx, Selected, false);
    if (info) return std::make_shared<orvotypes::ImapMboxInfo>(std::move(*info));
    journal::Debug(ctx, commerr::Trace(info.error()));
  }
  // A null pointer is a success: the message is stored, but there are no figures for the selected
  // folder to report.
  return std::shared_ptr<orvotypes::ImapMboxInfo>();
}

Result<std::vector<uint64_t>> MBox::ExpungeMessages(const Context& ctx) {
  if (!Selected) return commerr::Fail("no folder selected");
  return ORVO_TRY(Selected->ExpungeReturnNums(ctx));
}

Result<std::shared_ptr<orvotypes::ImapSearchIter>> MBox::Search(const Context& ctx, const std::string& charset,
                                                                const std::string& query, bool uid) {
  if (!Selected) return commerr::Fail("no folder selected");
  std::string q = query;
  if (!charset.empty()) {
    // An unknown charset is refused before a reader is built for it.
    if (!rawmessage::LookupCharset(charset)) return commerr::Fail("charset is nil");
    auto tb = rawmessage::TextBodyReader("", charset, std::make_shared<rawmessage::StringReader>(query));
    if (tb.err) return commerr::Fail(tb.err);
    // q held the raw query; the decoded text replaces it.
    q.clear();
    std::array<char, 4096> buf;
    while (true) {
      auto n = tb.reader->Read(buf.data(), buf.size());
      if (!n) {
        // The end of the text arrives as an error and is the normal way out of the loop. Other
        // errors end the search, so a partly decoded query does not reach the folder.
        if (rawmessage::IsEOF(n.error())) break;
        return commerr::Fail(n.error());
      }
      q.append(buf.data(), *n);
    }
  }
  return ORVO_TRY(Selected->GetSearchIter(ctx, q, uid));
}

Result<std::shared_ptr<orvotypes::ImapFetchIter>> MBox::Fetch(const Context& ctx, const std::string& msgSet,
                                                              const std::string& items, bool uid) {
  if (!Selected) return commerr::Fail("no folder selected");
  auto it = Selected->GetFetchIter(ctx, msgSet, items, uid);
  if (!it) {
    // The folder's own answer: its syntax error for a bad request, any
    // other failure a server error.
    journal::Debug(ctx, commerr::Trace(it.error()));
    return commerr::Fail(it.error());
  }
  // The folder may answer without an error and without an iterator. Turning that into a syntax
  // error spares callers a null pointer.
  if (!*it) return commerr::Fail(oe::ErrImapSyntaxError());
  return *it;
}

Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> MBox::Store(const Context& ctx, const std::string& msgSet,
                                                                   const std::string& op, const std::string& flags,
                                                                   bool uid, bool silent) {
  if (!Selected) return commerr::Fail("no folder selected");
  return ORVO_TRY(Selected->GetStoreIter(ctx, msgSet, storeOp(op), flags, uid, silent));
}

Status MBox::Copy(const Context& ctx, const std::string& msgSet, const std::string& folder, bool uid) {
  if (!Selected) return commerr::Fail("no folder selected");
  std::string name = ORVO_TRY(checkTarget(ctx, folder));
  bool owned = false;
  FolderPtr target = ORVO_TRY(openFolder(ctx, name, owned));
  auto run = [&]() -> Status {
    // Compares names, not pointers, because two objects can stand for the same folder. It sits
    // inside the lambda so that an owned target is still closed after the refusal.
    if (Selected->GetName(ctx) == target->GetName(ctx)) return commerr::Fail(oe::ErrImapMailboxSameFolder());
    // Without a quota the copy tests no usage: none is read.
    const int64_t q = ORVO_TRY(GetQuota(ctx));
    // With quota 0 the folder gets 0 for quota, usage and trash; with a quota of 100 both other
    // figures are read, and a failure to read either stops the copy before it starts.
    const int64_t usage = q > 0 ? ORVO_TRY(MbUsage(ctx)) : 0;
    const int64_t trash = q > 0 ? ORVO_TRY(getTrashAdditionalQuota(ctx)) : 0;
    ORVO_TRY(Selected->CopyTo(ctx, msgSet, q, usage, trash, target, uid));
    return Ok();
  };
  Status s = run();
  // Closed before the result is looked at, so a failed copy releases its target too.
  if (owned) closeQuietly(ctx, target);
  if (!s) return commerr::Fail(s.error());
  return Ok();
}

}  // namespace orvo::mailengine::mbox
