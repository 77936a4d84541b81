/*
 * Checks the FETCH renderer against an in-memory folder, comparing whole response strings byte for
 * byte. MemFolder plays both the folder view and the IMAP folder, so one object lists the
 * messages, hands out their bytes and records flag changes. The fixture's Fetch drives an iterator
 * through Next, Val and Close, and One narrows that to a single message. Tests alter the folder's
 * messages and switches between calls to stage sessions that interfere, read-only folders and
 * storage failures. Further tests compare parts with Python's email package, header blocks with
 * the header reader, and dates and part paths with fixed texts. Several tests set the process-wide
 * TZ, since date text depends on it.
 */
#include "plugins/modules/mailstorage/maildir/mbox/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "plugins/modules/smtpqueue/view/view.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/rawmessage/io.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

using orvotypes::ImapMsgInfo;
using InfoPtr = std::shared_ptr<ImapMsgInfo>;

// An in-memory folder: messages as bytes with flag letters; ENVELOPE and
// BODYSTRUCTURE texts are markers naming the UID.
class MemFolder : public FolderView, public orvotypes::ImapFolder {
 public:
  // Bytes are what a message file would hold, and letters are the flag letters at the end of its
  // name. The date counts seconds from the epoch, so the default of 86400 is the start of 2
  // January 1970 UTC, the day the INTERNALDATE cases expect.
  struct Msg {
    uint64_t uid;
    std::string bytes;
    std::string letters;
    int64_t date = 86400;
    bool gone = false;  // removed by another session after listing
  };
  // Position gives the sequence number: index 0 is message 1. A gone message stays in the vector
  // so that the numbers of those after it do not shift.
  std::vector<Msg> msgs;
  bool readOnly = false;
  // Makes SetMessages fail with an error that does not mark a gone file, standing for a storage
  // failure while the iterator is being built.
  bool failSet = false;
  // Counts calls of OpenMessage and ReadMessage together, failed ones included, so a test can tell
  // how often content was asked for.
  int opens = 0;

  // The default letter S means an item that implies \Seen changes nothing, so no FLAGS item is
  // added to the response. Tests about flag changes must pass other letters.
  void Add(uint64_t uid, std::string bytes, std::string letters = "S") {
    msgs.push_back(Msg{uid, std::move(bytes), std::move(letters)});
  }

  // Message 7 with letters S gives "/d/cur/7.mid:2,S". The letters are part of the path, so a flag
  // change makes the old path stale, as a maildir rename does.
  static std::string PathOf(const Msg& m) { return fmt::format("/d/cur/{}.mid:2,{}", m.uid, m.letters); }

  // FolderView
  orvotypes::ImapFolder& Folder() override { return *this; }
  orvo::Result<MsgInfos> AllMessages(const Context& ctx) override { return SetMessages(ctx, "1:*", false); }
  // Returns a snapshot: each info carries the path as it was at listing time. Gone messages are
  // listed too, which lets a test reach the point where a listed file can no longer be found.
  orvo::Result<MsgInfos> SetMessages(const Context&, const std::string& set, bool uid) override {
    if (failSet) return commerr::Fail("folder database is locked");
    MsgInfos out;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // Sequence numbers start at 1. For a folder whose only message has UID 7, the key is 7 with
      // uid and 1 without.
      uint64_t key = uid ? msgs[i].uid : i + 1;
      if (InSet(set, key)) {
        auto info = std::make_shared<ImapMsgInfo>();
        info->Uid = msgs[i].uid;
        info->Num = i + 1;
        info->Mid = fmt::format("{}.mid", msgs[i].uid);
        info->Date = msgs[i].date;
        info->Size = static_cast<int64_t>(msgs[i].bytes.size());
        // ReadMessage, OpenMessage and SetSeen find the message again by this path alone, not by
        // UID or number.
        info->Params["path"] = PathOf(msgs[i]);
        out.push_back(info);
      }
    }
    return out;
  }
  orvo::Result<std::shared_ptr<orvotypes::ImapMessage>> OpenMessage(const Context& ctx, const InfoPtr& info) override {
    ++opens;
    Msg* m = ByPath(*info);
    if (!m) return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), "open: no such file or directory"));
    return smtpqueue::view::GetAsImapMessage(ctx, m->bytes);
  }
  orvo::Result<std::string> ReadMessage(const Context&, const InfoPtr& info) override {
    ++opens;
    Msg* m = ByPath(*info);
    // Wrapping msg::ErrFileGone is what sets a vanished file apart from other read failures: the
    // iterator is expected to skip the message instead of reporting an error.
    if (!m) return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), "open: no such file or directory"));
    return m->bytes;
  }
  orvo::Result<std::optional<char>> FlagLetter(const Context&, const std::string&) override { return std::nullopt; }
  // Names come out in the order of the letters, so "FS" gives \Flagged and then \Seen. A letter
  // missing from the table is dropped without an error.
  orvo::Result<std::vector<std::string>> FlagNames(const Context&, std::string_view letters) override {
    static const std::map<char, std::string> names = {{'D', "\\Draft"},    {'F', "\\Flagged"}, {'P', "$Forwarded"},
                                                      {'R', "\\Answered"}, {'S', "\\Seen"},    {'T', "\\Deleted"}};
    std::vector<std::string> out;
    for (char c : letters)
      if (auto it = names.find(c); it != names.end()) out.push_back(it->second);
    return out;
  }
  bool IsRecent(uint64_t) override { return false; }
  bool ReadOnly() override { return readOnly; }
  // Imitates the rename that sets a flag. Letters without S gain it and are sorted again, so "F"
  // becomes "FS"; letters that already have S stay as they are, and so does the path.
  Status SetSeen(const Context&, ImapMsgInfo& info) override {
    Msg* m = ByPath(info);
    if (!m) return commerr::Fail(commerr::Wrap(msg::ErrFileGone(), "rename: no such file or directory"));
    if (m->letters.find('S') == std::string::npos) {
      m->letters += 'S';
      std::sort(m->letters.begin(), m->letters.end());
    }
    // The caller's info must follow the new name. With the old path left in it, the next
    // ReadMessage for the same info would find no match and the message would look gone.
    info.Params["path"] = PathOf(*m);
    return Ok();
  }

  // ImapFolder: what FETCH reads.
  orvo::Result<orvotypes::ImapBodystructure> GetMsgBodystructure(const Context&, InfoPtr info) override {
    // The markers differ between the short and the extended form, "(B7)" and "(BS7)" for UID 7, so
    // a response that mixes up BODY and BODYSTRUCTURE does not compare equal.
    return orvotypes::ImapBodystructure{fmt::format("(B{})", info->Uid), fmt::format("(BS{})", info->Uid)};
  }
  orvo::Result<std::string> GetMsgEnvelopeFields(const Context&, InfoPtr info) override {
    return fmt::format("(E{})", info->Uid);
  }
  orvo::Result<orvotypes::TimePoint> GetMsgTime(const Context&, InfoPtr info) override {
    return orvotypes::TimePoint(std::chrono::seconds(info->Date));
  }

  using NameMap = std::map<std::string, std::string>;
// Defines an override that fails with "not used", so a FETCH that strayed into such an operation
// would surface as an error. Parameter lists may contain commas because they pass through
// __VA_ARGS__, but the return type may not: the preprocessor would split it at the comma, hence
// the NameMap alias for the map type.
#define UNUSED_OP(ret, name, ...) \
  ret name(__VA_ARGS__) override { return commerr::Fail("not used"); }
  UNUSED_OP(Status, AddFolder, const Context&, const std::string&)
  UNUSED_OP(orvo::Result<std::string>, AddMsg, const Context&, std::shared_ptr<orvotypes::MessageReaderWriter>,
            orvotypes::InternalDate)
  UNUSED_OP(orvo::Result<uint64_t>, CheckRecent, const Context&, bool)
  UNUSED_OP(Status, Close, const Context&)
  UNUSED_OP(Status, CopyTo, const Context&, const std::string&, int64_t, int64_t, int64_t,
            std::shared_ptr<orvotypes::ImapFolder>, bool)
  UNUSED_OP(orvo::Result<std::vector<std::string>>, ExistingFlags, const Context&)
  UNUSED_OP(orvo::Result<std::vector<uint64_t>>, ExpungeReturnNums, const Context&)
  UNUSED_OP(orvo::Result<uint64_t>, GetCurrentMsgCount, const Context&)
  UNUSED_OP(orvo::Result<std::shared_ptr<orvotypes::ImapFetchIter>>, GetFetchIter, const Context&,
            const std::string&, const std::string&, bool)
  UNUSED_OP(orvo::Result<uint64_t>, GetFirstUnseenNum, const Context&)
  UNUSED_OP(orvo::Result<std::shared_ptr<orvotypes::ImapFolder>>, GetFolder, const Context&, const std::string&)
  UNUSED_OP(orvo::Result<NameMap>, GetIMAPDefaultFolders, const Context&)
  UNUSED_OP(orvo::Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>>, GetParsedRules, const Context&)
  UNUSED_OP(orvo::Result<std::shared_ptr<orvotypes::MessageReaderWriter>>, GetReaderWriterForNewMessage,
            const Context&)
  UNUSED_OP(orvo::Result<std::shared_ptr<orvotypes::ImapSearchIter>>, GetSearchIter, const Context&,
            const std::string&, bool)
  UNUSED_OP(orvo::Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>>, GetStoreIter, const Context&,
            const std::string&, const std::string&, const std::string&, bool, bool)
  UNUSED_OP(orvo::Result<std::shared_ptr<orvotypes::ImapSubscription>>, GetSubscription, const Context&)
  UNUSED_OP(orvo::Result<std::vector<std::string>>, GetSystemFolders, const Context&)
  UNUSED_OP(orvo::Result<uint64_t>, GetUidNext, const Context&)
  UNUSED_OP(orvo::Result<uint64_t>, GetUidValidity, const Context&)
  UNUSED_OP(orvo::Result<uint64_t>, GetUnseenCount, const Context&)
  UNUSED_OP(orvo::Result<int64_t>, GetUsage, const Context&)
  UNUSED_OP(orvo::Result<std::vector<std::string>>, ListFolders, const Context&)
  UNUSED_OP(Status, RemoveFolder, const Context&, const std::string&)
  UNUSED_OP(Status, RenameFolder, const Context&, const std::string&, const std::string&)
  UNUSED_OP(Status, SaveRules, const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>&)
  UNUSED_OP(Status, SetReadOnly, const Context&, bool)
#undef UNUSED_OP
  std::string GetName(const Context&) override { return "INBOX"; }
  // Answers from the same switch as ReadOnly, so the view side and the folder side cannot
  // disagree.
  bool IsReadOnly(const Context&) override { return readOnly; }
  bool IsRecovery(const Context&) override { return false; }
  bool Shared(const Context&) override { return false; }

 private:
  // "1", "2:4", "3:*" joined by commas.
  static bool InSet(const std::string& set, uint64_t key) {
    // The star becomes the largest 64-bit value, which makes "3:*" cover everything from 3 up.
    // Text that does not start with a number makes stoull throw, so sets in these tests must be
    // well formed.
    auto num = [](std::string_view s) { return s == "*" ? UINT64_MAX : std::stoull(std::string(s)); };
    std::string_view rest = set;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view r = rest.substr(0, comma);
      // Cuts off the range just taken. Without a comma the rest becomes empty, which ends the
      // loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t colon = r.find(':');
      // A single number is a range with equal ends. The ends may come in either order: "4:2"
      // selects the same keys as "2:4".
      uint64_t a = num(r.substr(0, colon)), b = colon == std::string_view::npos ? a : num(r.substr(colon + 1));
      if (key >= std::min(a, b) && key <= std::max(a, b)) return true;
    }
    return false;
  }
  // Matches the full path, so an info with outdated letters fails just as one for a gone message
  // does. The pointer refers into msgs and is valid only until that vector is changed in size. An
  // info without a "path" entry makes at() throw.
  Msg* ByPath(const ImapMsgInfo& info) {
    for (auto& m : msgs)
      if (!m.gone && PathOf(m) == info.Params.at("path")) return &m;
    return nullptr;
  }
};

// Builds an IMAP literal: the byte count in braces, CR LF, then the bytes. Lit("From") is "{4}",
// CR LF and "From".
std::string Lit(std::string_view s) { return fmt::format("{{{}}}\r\n{}", s.size(), s); }

// The header and body constants below, joined, give exactly this text: 44 bytes of header with its
// empty line and 14 bytes of body, 58 in all. The partial range cases depend on these lengths. It
// has no Content-Type field, so it counts as a single part.
const std::string kPlain =
    "From: a@example.org\r\n"
    "Subject: hi\r\n"
    "X-A: 1\r\n"
    "\r\n"
    "line1\r\n"
    "line2\r\n";
// Includes the empty line that ends the header, since the HEADER section is expected to return it.
const std::string kPlainHeader = "From: a@example.org\r\nSubject: hi\r\nX-A: 1\r\n\r\n";
const std::string kPlainBody = "line1\r\nline2\r\n";

// A text part whose header holds invalid UTF-8, then a multipart/alternative part.
const std::string kMixedBody =
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "X-Bad: caf\xE9\r\n"
    "\r\n"
    "first\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>html</b>\r\n"
    "--inner--\r\n"
    "--outer--\r\n";
// The part tree is 1 (plain text) and 2 (multipart), with 2.1 (plain text) and 2.2 (HTML) inside
// the second.
const std::string kMixed =
    "From: b@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n"
    "\r\n" +
    kMixedBody;
// The expected content of part 2 of kMixed. It stops at "--inner--" without a line end, because
// the CR LF in front of a boundary line belongs to the boundary and not to the part.
const std::string kInnerBody =
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>html</b>\r\n"
    "--inner--";

class FetchTest : public ::testing::Test {
 protected:
  // INTERNALDATE is rendered in the local time zone here, so the expected "+0000" holds only under
  // UTC. The C library is told to read TZ again by tzset.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // The FETCH results as (number, text); the first error fails the test.
  std::vector<std::pair<uint64_t, std::string>> Fetch(const std::string& set, const std::string& query,
                                                      bool uid = false) {
    std::vector<std::pair<uint64_t, std::string>> out;
    auto it = NewFetchIter(ctx, folder, set, query, uid);
    EXPECT_TRUE(it.has_value()) << query << ": " << (it ? "" : it.error().Text());
    // EXPECT_TRUE does not stop the function, so this return keeps the loop from using an iterator
    // that was never made.
    if (!it) return out;
    // Next must come before each Val: it moves to a message that can be answered, and Val then
    // hands out its text. Gone messages produce no entry in the result.
    while ((*it)->Next(ctx)) {
      auto v = (*it)->Val(ctx);
      EXPECT_TRUE(v.has_value()) << query << ": " << (v ? "" : v.error().Text());
      if (!v) break;
      out.emplace_back(v->Num, v->Items);
    }
    // Reached after a Val error as well, since the loop is left by break, so the iterator is
    // closed in both cases.
    EXPECT_TRUE((*it)->Close(ctx).has_value());
    return out;
  }
  // Addresses the first message by its UID or by the number 1 and expects exactly one response.
  // The at(0) throws if the folder is empty, so a UID call needs a message added first.
  std::string One(const std::string& query, bool uid = false) {
    auto r = Fetch(uid ? std::to_string(folder.msgs.at(0).uid) : "1", query, uid);
    EXPECT_EQ(r.size(), 1u) << query;
    return r.empty() ? "" : r[0].second;
  }

  Context ctx = testing::CtxWithValues();
  MemFolder folder;
};

TEST_F(FetchTest, ItemsOfASinglePartMessage) {
  // UID 7 differs from sequence number 1, so a mix-up of the two shows in the results. An unknown
  // word inside a list, as in "(FLAGS FOO UID)", is passed over and the other items are answered.
  // For ranges, "<6.2>" skips "From: " and takes "a@", while "<500.10>" starts past the 58 bytes,
  // so the answer names 58 as its start and carries an empty literal.
  folder.Add(7, kPlain);
  const std::string size = fmt::format("RFC822.SIZE {}", kPlain.size());
  const std::string date = "INTERNALDATE \"02-Jan-1970 00:00:00 +0000\"";
  struct Case {
    std::string query;
    bool uid;
    std::string want;
  } cases[] = {
      {"ALL", false, "FLAGS (\\Seen) " + date + " " + size + " ENVELOPE (E7)"},
      {"(ALL)", false, "FLAGS (\\Seen) " + date + " " + size + " ENVELOPE (E7)"},
      {"fast", false, "FLAGS (\\Seen) " + date + " " + size},
      {"FULL", false, "FLAGS (\\Seen) " + date + " " + size + " ENVELOPE (E7) BODY (B7)"},
      {"(FLAGS FOO UID)", false, "FLAGS (\\Seen) UID 7"},
      {"(FLAGS FLAGS)", false, "FLAGS (\\Seen) FLAGS (\\Seen)"},
      {"FLAGS[]", false, "FLAGS (\\Seen)"},
      {"FLAGS", true, "UID 7 FLAGS (\\Seen)"},
      {"(FLAGS UID)", true, "FLAGS (\\Seen) UID 7"},
      {"BODY", false, "BODY (B7)"},
      {"BODY.PEEK", false, "BODY (B7)"},
      {"BODYSTRUCTURE", false, "BODYSTRUCTURE (BS7)"},
      {"BODYSTRUCTURE.PEEK", false, "BODYSTRUCTURE (BS7)"},
      {"RFC822.SIZE", false, size},
      {"BODY[]", false, "BODY[] " + Lit(kPlain)},
      {"RFC822", false, "RFC822 " + Lit(kPlain)},
      {"BODY[HEADER]", false, "BODY[HEADER] " + Lit(kPlainHeader)},
      {"body.peek[header]", false, "BODY[HEADER] " + Lit(kPlainHeader)},
      {"RFC822.HEADER", false, "RFC822.HEADER " + Lit(kPlainHeader)},
      {"BODY[HEADER.FIELDS (subject from)]", false,
       "BODY[HEADER.FIELDS (SUBJECT FROM)] " + Lit("From: a@example.org\r\nSubject: hi\r\n\r\n")},
      // No field selected: the header section is its empty line.
      {"BODY[HEADER.FIELDS (X-NONE)]", false, "BODY[HEADER.FIELDS (X-NONE)] {2}\r\n\r\n"},
      {"BODY.PEEK[HEADER.FIELDS.NOT (X-A FROM)]", false,
       "BODY[HEADER.FIELDS.NOT (X-A FROM)] " + Lit("Subject: hi\r\n\r\n")},
      {"BODY[TEXT]", false, "BODY[TEXT] " + Lit(kPlainBody)},
      {"RFC822.TEXT", false, "RFC822.TEXT " + Lit(kPlainBody)},
      {"BODY[1]", false, "BODY[1] " + Lit(kPlainBody)},
      {"BODY[0]", false, "BODY[0] " + Lit(kPlainBody)},
      {"BODY[2]", false, "BODY[2] {0}\r\n"},
      {"BODY[1.MIME]", false, "BODY[1.MIME] {0}\r\n"},
      {"BODY[1.HEADER]", false, "BODY[1.HEADER] {2}\r\n\r\n"},
      {"BODY[1.TEXT]", false, "BODY[1.TEXT] {0}\r\n"},
      // Partial ranges: start and count are cut to the content.
      {"BODY[]<0.4>", false, "BODY[]<0> " + Lit("From")},
      {"BODY[]<6.2>", false, "BODY[]<6> " + Lit("a@")},
      {"BODY[]<500.10>", false, fmt::format("BODY[]<{}> {{0}}\r\n", kPlain.size())},
      {"BODY[]<0.0>", false, "BODY[]<0> {0}\r\n"},
      {"BODY[TEXT]<5.100>", false, "BODY[TEXT]<5> " + Lit("\r\nline2\r\n")},
      {"BODY[HEADER]<0.5>", false, "BODY[HEADER]<0> " + Lit("From:")},
      {"BODY[HEADER.FIELDS (SUBJECT)]<9.100>", false, "BODY[HEADER.FIELDS (SUBJECT)]<9> " + Lit("hi\r\n\r\n")},
      {"BODY[1]<4.100>", false, "BODY[1]<4> " + Lit("1\r\nline2\r\n")},
      {"(UID BODY.PEEK[HEADER.FIELDS (FROM)]<0.4> RFC822.SIZE)", false,
       "UID 7 BODY[HEADER.FIELDS (FROM)]<0> " + Lit("From") + " " + size},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.query, c.uid), c.want) << c.query;
}

TEST_F(FetchTest, SectionsOfAMultipartMessage) {
  // A part that does not exist gives an empty literal for its body, TEXT and MIME, but CR LF for
  // its header sections. The byte E9 in part 1 tells two ways of rendering apart: MIME replaces it
  // with the three bytes of U+FFFD, while HEADER.FIELDS returns it as stored.
  folder.Add(1, kMixed);
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"BODY[TEXT]", "BODY[TEXT] " + Lit(kMixedBody)},
      {"BODY[1]", "BODY[1] " + Lit("first")},
      // A multipart part as stored: boundaries included, headers of its parts kept.
      {"BODY[2]", "BODY[2] " + Lit(kInnerBody)},
      {"BODY[2.2]", "BODY[2.2] " + Lit("<b>html</b>")},
      {"BODY[2.2.HEADER]", "BODY[2.2.HEADER] " + Lit("Content-Type: text/html\r\n\r\n")},
      {"BODY[2.1.TEXT]", "BODY[2.1.TEXT] " + Lit("plain")},
      {"BODY[2.MIME]", "BODY[2.MIME] " + Lit("Content-Type: multipart/alternative; boundary=inner\r\n\r\n")},
      {"BODY[1.MIME]", "BODY[1.MIME] " + Lit("Content-Type: text/plain\r\nX-Bad: caf\xEF\xBF\xBD\r\n\r\n")},
      {"BODY[1.HEADER.FIELDS (X-BAD)]", "BODY[1.HEADER.FIELDS (X-BAD)] " + Lit("X-Bad: caf\xE9\r\n\r\n")},
      {"BODY[3]", "BODY[3] {0}\r\n"},
      {"BODY[2.3]", "BODY[2.3] {0}\r\n"},
      {"BODY[1.1]", "BODY[1.1] {0}\r\n"},
      {"BODY[3.HEADER]", "BODY[3.HEADER] {2}\r\n\r\n"},
      {"BODY[3.HEADER.FIELDS (A B)]", "BODY[3.HEADER.FIELDS (A B)] {2}\r\n\r\n"},
      {"BODY[3.HEADER.FIELDS.NOT (A)]", "BODY[3.HEADER.FIELDS.NOT (A)] {2}\r\n\r\n"},
      {"BODY[3.TEXT]", "BODY[3.TEXT] {0}\r\n"},
      {"BODY[3.MIME]", "BODY[3.MIME] {0}\r\n"},
      {"BODY[2]<2.5>", "BODY[2]<2> " + Lit("inner")},
  };
  // The query is wrapped in parentheses, so the sections also pass through the list form, which
  // must give the same text as a bare item.
  for (const auto& c : cases) EXPECT_EQ(One("(" + c.query + ")"), c.want) << c.query;
}

TEST_F(FetchTest, BareLineFeeds) {
  // A file written by another program with LF line ends.
  const std::string lf = "Subject: x\n\nl1\nl2\n";
  // BODY[1] and the header are expected with each LF turned into CR LF, so the 6 stored body bytes
  // become 8. TEXT, the whole message and RFC822.SIZE keep the stored form, 18 bytes in total.
  folder.Add(1, lf);
  EXPECT_EQ(One("BODY[1]"), "BODY[1] " + Lit("l1\r\nl2\r\n"));
  EXPECT_EQ(One("BODY[HEADER]"), "BODY[HEADER] " + Lit("Subject: x\r\n\r\n"));
  EXPECT_EQ(One("BODY[TEXT]"), "BODY[TEXT] " + Lit("l1\nl2\n"));
  EXPECT_EQ(One("BODY[]"), "BODY[] " + Lit(lf));
  EXPECT_EQ(One("RFC822"), "RFC822 " + Lit(lf));
  EXPECT_EQ(One("RFC822.SIZE"), fmt::format("RFC822.SIZE {}", lf.size()));
}

TEST_F(FetchTest, UnparsableHeaderStillGivesStoredBytes) {
  const std::string bad = "no colon here\r\n\r\nbody\r\n";
  folder.Add(1, bad);
  // Returning the whole message needs no parsed header, so a first line without a colon does no
  // harm here.
  EXPECT_EQ(One("(UID BODY.PEEK[])"), "UID 1 BODY[] " + Lit(bad));
  auto it = NewFetchIter(ctx, folder, "1", "BODY.PEEK[HEADER]", false);
  ASSERT_TRUE(it.has_value());
  // The query itself is valid, so building the iterator and moving to the message both succeed.
  // The bad header shows only when Val renders the item.
  ASSERT_TRUE((*it)->Next(ctx));
  auto v = (*it)->Val(ctx);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(commerr::Is(v.error(), errFetchIterMsgError())) << v.error().Text();
  EXPECT_FALSE(IsFetchSyntaxError(v.error()));
}

TEST_F(FetchTest, RangesApplyToEachMessageOnItsOwn) {
  // The header takes 14 bytes, so the messages are exactly 300 and 5000 bytes long.
  folder.Add(1, "Subject: a\r\n\r\n" + std::string(300 - 14, 'x'));
  folder.Add(2, "Subject: b\r\n\r\n" + std::string(5000 - 14, 'y'));
  // A count of 1000 is cut to 300 for the first message but must be 1000 again for the second. The
  // items are shared by the messages of a command, so a cut count stored in an item would wrongly
  // give 300 twice.
  auto r = Fetch("1:2", "BODY.PEEK[]<0.1000>");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].second.starts_with("BODY[]<0> {300}\r\nSubject: a")) << r[0].second.substr(0, 30);
  EXPECT_TRUE(r[1].second.starts_with("BODY[]<0> {1000}\r\nSubject: b")) << r[1].second.substr(0, 30);
  // The prefix plus exactly 1000 bytes: nothing may follow the cut content.
  EXPECT_EQ(r[1].second.size(), std::string("BODY[]<0> {1000}\r\n").size() + 1000);
}

TEST_F(FetchTest, SyntaxErrors) {
  // Several words need parentheses, a macro may not stand in a list, and FOO is an error when it
  // is the whole query. The range start of twenty nines does not fit in 64 bits. HEADER.FIELDS
  // needs a list of names, TEXT takes none, and MIME needs a part number.
  folder.Add(1, kPlain);
  struct Case {
    std::string query;
    const Error& want;
  } cases[] = {
      {"FLAGS UID", errFetchUnknownKW()},
      {"(ALL UID)", errFetchUnknownKW()},
      {"(RFC822.FOO)", errFetchUnknownKW()},
      {"FOO", errFetchUnknownKW()},
      {"", errFetchUnknownKW()},
      {"FLAGS[HEADER]", errFetchUnexpectedKWParam()},
      {"(UID RFC822.SIZE.X)", errFetchUnknownKW()},
      {"(UID FLAGS[]<0.1>)", errFetchUnexpectedKWParam()},
      {"BODY[]<99999999999999999999.1>", errFetchUnexpectedKWParam()},
      {"BODY[NOPE]", errFetchUnknownBodyParam()},
      {"BODY[HEADER.FIELDS.X (A)]", errFetchUnknownBodyParam()},
      {"BODY[HEADER.FIELDS]", errFetchNoHeaders()},
      {"BODY[TEXT (X)]", errFetchUnexpectedHeaders()},
      {"BODY[MIME]", errFetchMimeOnlyForPart()},
  };
  for (const auto& c : cases) {
    // The error must come from NewFetchIter, before a message is touched, so a bad query is
    // refused as a whole.
    auto it = NewFetchIter(ctx, folder, "1", c.query, false);
    ASSERT_FALSE(it.has_value()) << c.query;
    EXPECT_TRUE(commerr::Is(it.error(), c.want)) << c.query << ": " << it.error().Text();
    EXPECT_TRUE(IsFetchSyntaxError(it.error())) << c.query;
    EXPECT_TRUE(commerr::Is(it.error(), orvoerrors::ErrImapSyntaxError())) << c.query;
  }
  // A storage failure is no syntax error.
  folder.failSet = true;
  // The query is valid, so the failure can only come from listing the messages through
  // SetMessages.
  auto it = NewFetchIter(ctx, folder, "1", "FLAGS", false);
  ASSERT_FALSE(it.has_value());
  EXPECT_FALSE(IsFetchSyntaxError(it.error())) << it.error().Text();
}

TEST_F(FetchTest, ImplicitSeen) {
  // The flag is set before the items are rendered. "(FLAGS RFC822)" therefore shows \Seen in the
  // FLAGS item it asked for and gets no second one, while "BODY[TEXT]" has one appended. Even an
  // empty section such as BODY[1.MIME] marks the message, but PEEK forms, RFC822.HEADER and a
  // read-only folder leave the letters at "F".
  struct Case {
    std::string query;
    bool readOnly;
    std::string want;  // the response of the first FETCH
    std::string lettersAfter;
  } cases[] = {
      {"BODY[TEXT]", false, "BODY[TEXT] " + Lit(kPlainBody) + " FLAGS (\\Flagged \\Seen)", "FS"},
      {"BODY[]<0.4>", false, "BODY[]<0> " + Lit("From") + " FLAGS (\\Flagged \\Seen)", "FS"},
      {"RFC822.TEXT", false, "RFC822.TEXT " + Lit(kPlainBody) + " FLAGS (\\Flagged \\Seen)", "FS"},
      {"(FLAGS RFC822)", false, "FLAGS (\\Flagged \\Seen) RFC822 " + Lit(kPlain), "FS"},
      {"(UID BODY[1.MIME])", false, "UID 1 BODY[1.MIME] {0}\r\n FLAGS (\\Flagged \\Seen)", "FS"},
      {"BODY.PEEK[TEXT]", false, "BODY[TEXT] " + Lit(kPlainBody), "F"},
      {"RFC822.HEADER", false, "RFC822.HEADER " + Lit(kPlainHeader), "F"},
      {"(BODYSTRUCTURE BODYSTRUCTURE.PEEK BODY ENVELOPE)", false,
       "BODYSTRUCTURE (BS1) BODYSTRUCTURE (BS1) BODY (B1) ENVELOPE (E1)", "F"},
      {"BODY[TEXT]", true, "BODY[TEXT] " + Lit(kPlainBody), "F"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh message with the letter F alone, because an earlier case may have
    // turned it into "FS" and then no change would be reported.
    folder.msgs.clear();
    folder.Add(1, kPlain, "F");
    folder.readOnly = c.readOnly;
    EXPECT_EQ(One(c.query), c.want) << c.query;
    EXPECT_EQ(folder.msgs[0].letters, c.lettersAfter) << c.query;
  }
  // Already seen: no FLAGS item is added.
  folder.readOnly = false;
  folder.msgs.clear();
  folder.Add(1, kPlain, "S");
  EXPECT_EQ(One("BODY[TEXT]"), "BODY[TEXT] " + Lit(kPlainBody));
}

TEST_F(FetchTest, MessageGoneIsSkipped) {
  folder.Add(1, kPlain, "");
  folder.Add(2, kPlain, "");
  folder.Add(3, kPlain, "S");
  // NewFetchIter takes the listing at this point, with all three messages present. RFC822.HEADER
  // does not imply \Seen, so a gone file is noticed when it is read and not at a rename.
  auto it = NewFetchIter(ctx, folder, "1:3", "(UID RFC822.HEADER)", false);
  ASSERT_TRUE(it.has_value());
  // Another session expunges 1 and 3 after the listing.
  folder.msgs[0].gone = true;
  folder.msgs[2].gone = true;
  std::vector<uint64_t> nums;
  // Message 3 is the last one and is gone, so Next has to look ahead and answer false. Answering
  // true would leave Val with nothing to give, and the assertion below would fail.
  while ((*it)->Next(ctx)) {
    auto v = (*it)->Val(ctx);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    nums.push_back(v->Num);
    EXPECT_EQ(v->Items, "UID 2 RFC822.HEADER " + Lit(kPlainHeader));
  }
  EXPECT_EQ(nums, std::vector<uint64_t>{2});
  // Skipping must not be silent: the caller learns from this that the answer is incomplete
  // although no error was returned.
  EXPECT_TRUE((*it)->MissedSome());
  EXPECT_TRUE((*it)->Close(ctx).has_value());

  // With \Seen to set, a gone message is skipped at the rename.
  auto it2 = NewFetchIter(ctx, folder, "1:2", "BODY[TEXT]", false);
  // Message 1 is still gone but is listed again, and it lacks the letter S, so SetSeen is the
  // first call to miss its file.
  ASSERT_TRUE(it2.has_value());
  ASSERT_TRUE((*it2)->Next(ctx));
  auto v = (*it2)->Val(ctx);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Num, 2u);
  EXPECT_FALSE((*it2)->Next(ctx));
}

// FLAGS keeps the names of the few letter sets it met last: more sets than
// it keeps, met in turn and again after others pushed them out, each still
// give their own names; a message's items are handed out once.
TEST_F(FetchTest, FlagsOfManyLetterSetsInTurn) {
  // Letters are listed in sorted order and the names are expected in that same order, as FlagNames
  // returns them. The empty set must give "FLAGS ()".
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"", ""},
      {"S", "\\Seen"},
      {"F", "\\Flagged"},
      {"FS", "\\Flagged \\Seen"},
      {"RS", "\\Answered \\Seen"},
      {"T", "\\Deleted"},
      {"DS", "\\Draft \\Seen"},
      {"P", "$Forwarded"},
      {"PS", "$Forwarded \\Seen"},
      {"FRST", "\\Flagged \\Answered \\Seen \\Deleted"},
      {"DFPRST", "\\Draft \\Flagged $Forwarded \\Answered \\Seen \\Deleted"},
  };
  // Each set, then every set again in another order, then the first ones.
  std::vector<std::size_t> order;
  // The three passes over 11 sets make 28 messages: forward, backward, then every second set. Set
  // 0 is met as message 1, again as message 22 after all the others, and once more as message 23
  // right away, so both reuse and eviction of remembered names are exercised.
  for (std::size_t i = 0; i < sets.size(); ++i) order.push_back(i);
  for (std::size_t i = sets.size(); i-- > 0;) order.push_back(i);
  for (std::size_t i = 0; i < sets.size(); i += 2) order.push_back(i);
  for (std::size_t k = 0; k < order.size(); ++k) folder.Add(k + 1, kPlain, sets[order[k]].first);
  auto r = Fetch("1:*", "FLAGS");
  ASSERT_EQ(r.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    EXPECT_EQ(r[k].first, k + 1);
    EXPECT_EQ(r[k].second, "FLAGS (" + sets[order[k]].second + ")") << "message " << k + 1;
  }

  auto it = NewFetchIter(ctx, folder, "1", "(UID FLAGS)", false);
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*it)->Next(ctx));
  auto v = (*it)->Val(ctx);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Items, "UID 1 FLAGS ()");
  // A second Val without a Next in between fails instead of repeating the text, so a caller has to
  // keep the result of the first.
  EXPECT_FALSE((*it)->Val(ctx).has_value());
  EXPECT_FALSE((*it)->Next(ctx));
  EXPECT_TRUE((*it)->Close(ctx).has_value());
}

TEST_F(FetchTest, MessageFileReadOncePerMessageAndOnlyWhenNeeded) {
  folder.Add(1, kMixed);
  folder.Add(2, kPlain);
  Fetch("1:2", "(FLAGS UID RFC822.SIZE INTERNALDATE ENVELOPE BODYSTRUCTURE BODY)");
  // These items come from the listing and the folder's own lookups, so no file may be read for
  // them.
  EXPECT_EQ(folder.opens, 0);
  auto r = Fetch("1:2", "(BODY.PEEK[HEADER] BODY.PEEK[TEXT] RFC822.HEADER BODY.PEEK[2.1] BODY.PEEK[] BODY.PEEK[1])");
  // Six items that need content, over two messages, add up to two reads: the bytes and the parsed
  // form are shared by the items of one message.
  EXPECT_EQ(folder.opens, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0].second.find("BODY[2.1] " + Lit("plain")), std::string::npos);
  EXPECT_NE(r[0].second.find("BODY[1] " + Lit("first")), std::string::npos);
}

// BODY[n], BODY[n.TEXT], BODY[n.MIME] and the part count agree with Python's
// email package (the view's oracle script) over the view's corpus.
TEST_F(FetchTest, PartsAgreeWithPythonEmailOverCorpus) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) {
    ORVO_SKIP_OR_FAIL(python << " missing");
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(VIEW_TESTDATA))
    if (e.path().extension() == ".eml") files.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting keeps the command line and the order of failures
  // the same on every run.
  std::sort(files.begin(), files.end());
  // Stops a wrong or empty directory from letting the test pass with nothing compared.
  ASSERT_GE(files.size(), 7u);
  std::string cmd = fmt::format("{} {}", python, VIEW_ORACLE);
  // All files go to one Python process. The quotes keep a path with blanks as a single shell
  // argument.
  for (const auto& f : files) cmd += fmt::format(" '{}/{}'", VIEW_TESTDATA, f);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // The output can be longer than the buffer, so it is collected until end of file before pclose
  // waits for the process and reports its status.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  auto oracle = nlohmann::json::parse(out);

  // Decodes two hex digits to a byte: "0d0a" becomes CR LF. Bodies can hold bytes that JSON
  // strings cannot carry, which is why they travel as hex.
  auto unhex = [](const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return r;
  };
  // Adds the missing CR before a bare LF and leaves existing pairs alone, so "a\nb\r\n" becomes
  // "a\r\nb\r\n".
  auto crlf = [](const std::string& t) {
    std::string r;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) r.push_back('\r');
      r.push_back(t[i]);
    }
    return r;
  };
  // The literal of a response holding one item.
  auto literal = [](const std::string& resp) {
    // Looks for the first closing brace followed by CR LF, which ends the size of the literal:
    // "BODY[1] {5}\r\nfirst" gives "first". A response without one yields a visible marker in the
    // failure message.
    size_t at = resp.find("}\r\n");
    return at == std::string::npos ? std::string("<no literal>") : resp.substr(at + 3);
  };
  // The field names of a rendered header, canonical.
  auto names = [](const std::string& header) {
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos < header.size()) {
      size_t eol = header.find("\r\n", pos);
      std::string line = header.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      pos = eol == std::string::npos ? header.size() : eol + 2;
      // Continuation lines of folded fields and the final empty line carry no field name.
      if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
      std::string key = line.substr(0, line.find(':'));
      bool up = true;
      for (char& c : key) {
        // The first letter and each letter after a hyphen go to upper case, the others to lower
        // case: "content-TYPE" becomes "Content-Type". This makes the comparison independent of
        // how the message spelled the name.
        c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        up = c == '-';
      }
      r.push_back(key);
    }
    return r;
  };

  size_t checked = 0;
  for (const auto& f : files) {
    std::ifstream in(std::string(VIEW_TESTDATA) + "/" + f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    // One replaces the other, so the file under test is message 1 each time One asks for it.
    folder.msgs.clear();
    folder.Add(1, bytes);
    EXPECT_EQ(literal(One("BODY.PEEK[]")), bytes) << f;
    const auto& nodes = oracle.at(f);
    for (const auto& node : nodes) {
      auto path = node.at("path").get<std::vector<int>>();
      std::string ps = partNToStr(path);
      SCOPED_TRACE(f + " [" + ps + "]");
      ++checked;
      // The root has an empty path, and MIME without a part number is a syntax error, so only real
      // parts are compared. Field order and repeated names count as well.
      if (!path.empty()) {
        std::vector<std::string> want;
        for (const auto& fl : node.at("fields")) want.push_back(fl.at(0).get<std::string>());
        EXPECT_EQ(names(literal(One("BODY.PEEK[" + ps + ".MIME]"))), want);
      }
      size_t children = 0;
      for (const auto& other : nodes) {
        auto op = other.at("path").get<std::vector<int>>();
        // A direct child has a path exactly one longer with the same beginning. For [2], the paths
        // [2,1] and [2,2] count, while [2,1,1] and [1] do not. Testing the length first also keeps
        // std::equal from reading past the end of the shorter path.
        if (op.size() == path.size() + 1 && std::equal(path.begin(), path.end(), op.begin())) ++children;
      }
      if (node.at("type").get<std::string>().starts_with("multipart/")) {
        // Asks for the part after the last one: with two children at the root this is BODY[3],
        // which must be empty. It shows that the renderer does not find more parts than Python
        // does.
        std::string past = (ps.empty() ? "" : ps + ".") + std::to_string(children + 1);
        EXPECT_EQ(One("BODY.PEEK[" + past + "]"), "BODY[" + past + "] {0}\r\n");
      }
      // Nodes for which the oracle gives no body have nothing to compare beyond their fields and
      // part count.
      if (node.at("body").is_null()) continue;
      std::string body = unhex(node.at("body").get<std::string>());
      // The content of a message that is not multipart is addressed as part 1, though its path in
      // the oracle is empty.
      std::string sec = ps.empty() ? "1" : ps;
      // Numbered parts are compared with CR LF line ends and TEXT with the stored bytes, the same
      // difference the bare line feed test pins down.
      EXPECT_EQ(literal(One("BODY.PEEK[" + sec + "]")), crlf(body));
      EXPECT_EQ(literal(One("BODY.PEEK[" + (ps.empty() ? "" : ps + ".") + "TEXT]")), body);
    }
  }
  // Guards against an oracle that answers with few or no nodes, in which case the loops above
  // would prove nothing.
  EXPECT_GE(checked, 10u);
}

TEST(InternalDateText, LocalZone) {
  // In a POSIX TZ string the sign counts westward: "XYZ-3" lies three hours east and prints +0300,
  // while "ABC+05:30" lies west, prints -0530 and moves the date back to 1 January. The 2024 case
  // checks that single-digit day, hour, minute and second are padded with a zero.
  struct Case {
    const char* tz;
    int64_t secs;
    std::string want;
  } cases[] = {
      {"UTC", 86400, "02-Jan-1970 00:00:00 +0000"},
      {"XYZ-3", 86400, "02-Jan-1970 03:00:00 +0300"},
      {"ABC+05:30", 86400, "01-Jan-1970 18:30:00 -0530"},
      {"UTC", 1709802301, "07-Mar-2024 09:05:01 +0000"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(InternalDateText(orvotypes::TimePoint(std::chrono::seconds(c.secs))), c.want) << c.tz;
  }
  // TZ belongs to the whole process, so it is put back for the tests that run afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
}

// A date with its zone is shown in that zone, whatever the local one.
TEST(InternalDateText, GivenZone) {
  // The local zone is 180 minutes east, an offset that no case below uses, so a date rendered in
  // local time by mistake cannot match.
  setenv("TZ", "XYZ-3", 1);
  tzset();
  struct Case {
    int64_t secs;
    // Minutes east of UTC, negative to the west: -570 is nine and a half hours west, so 86400
    // reads 14:30 on 1 January. An offset of 6000 minutes is exactly 100 hours, and its hour field
    // grows to three digits, "+10000", instead of being cut.
    int offset;
    std::string want;
  } cases[] = {
      {1174775400, 120, "25-Mar-2007 00:30:00 +0200"},
      {1174797000, -300, "24-Mar-2007 23:30:00 -0500"},
      {1174797000, 0, "25-Mar-2007 04:30:00 +0000"},
      {86400, -570, "01-Jan-1970 14:30:00 -0930"},
      // Offsets of a hundred hours or more.
      {86400, 6000, "06-Jan-1970 04:00:00 +10000"},
      {86400, -6001, "28-Dec-1969 19:59:00 -10001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InternalDateText(orvotypes::TimePoint(std::chrono::seconds(c.secs)), c.offset), c.want) << c.offset;
  setenv("TZ", "UTC", 1);
  tzset();
}

// The header sections are rendered from the header block without the
// parsed header: what they give must be what the parsed header gives, and a
// block must be refused exactly when the header reader refuses it.
TEST(RenderHeaderBlock, AgreesWithTheHeaderReader) {
  // RenderHeaderBlock expects the wanted names in upper case, while the names in the block may
  // have any case.
  const std::vector<std::string> subjFrom = {"SUBJECT", "FROM"};
  struct Case {
    std::string block;
    const std::vector<std::string>* names;  // null: every field
    bool exclude;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"From: a\r\nTo: b\r\nSubject: s\r\n\r\n", &subjFrom, false, "From: a\r\nSubject: s\r\n\r\n"},
      {"From: a\r\nTo: b\r\nSubject: s\r\n\r\n", &subjFrom, true, "To: b\r\n\r\n"},
      {"From: a\r\nTo: b\r\n\r\n", nullptr, false, "From: a\r\nTo: b\r\n\r\n"},
      // Bare LF, CR CR LF, names in any case, blanks before the colon.
      {"sUbJeCt: x\nFrom : y\r\r\n\n", &subjFrom, false, "sUbJeCt: x\r\nFrom : y\r\n\r\n"},
      // Folded fields keep their lines; trailing blanks and blank lines go.
      {"Subject: a\r\n\tb  \r\n \r\nX: 1\r\n\r\n", &subjFrom, false, "Subject: a\r\n\tb\r\n\r\n"},
      {"X: 1\r\nSubject: a \t\r\n", &subjFrom, false, "Subject: a\r\n\r\n"},
      // A field without a name is dropped with its continuation lines.
      {"Subject: a\r\n: nameless\r\n subject: no\r\n\r\n", nullptr, false, "Subject: a\r\n\r\n"},
      // Only the block up to its first empty line counts.
      {"To: b\r\n\r\nSubject: body\r\n", &subjFrom, false, "\r\n"},
      {"", nullptr, false, "\r\n"},
      {"no colon\r\n\r\n", &subjFrom, false, std::nullopt},
      {" Subject: leading fold\r\n\r\n", &subjFrom, false, std::nullopt},
      {"Sub ject: x\r\n\r\n", &subjFrom, false, std::nullopt},
      {"Subject: a\r\nX\x01: b\r\n\r\n", &subjFrom, false, std::nullopt},
      {"Subject: a\r\nfolded\r\n name: b\r\n\r\n", &subjFrom, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Text already in the buffer shows two rules at once: a rendered header is appended after it,
    // and a refused block leaves it untouched.
    std::string out = "kept";
    bool ok = RenderHeaderBlock(c.block, c.names, c.exclude, out);
    auto parsed = rawmessage::Read(std::make_shared<rawmessage::StringReader>(c.block));
    // Both must accept or both refuse, even where the broken line is not a selected field, as with
    // the control character in the name after "Subject: a".
    EXPECT_EQ(ok, parsed.has_value()) << c.block;
    if (!c.want) {
      EXPECT_FALSE(ok) << c.block;
      EXPECT_EQ(out, "kept") << c.block;
      continue;
    }
    EXPECT_EQ(out, "kept" + *c.want) << c.block;
    // A disagreement was already reported above; this only avoids using a header that does not
    // exist.
    if (!parsed) continue;
    // The same selection made from the parsed fields.
    std::string want;
    for (const auto& f : parsed->header.FieldList()) {
      std::string key = f.key;
      for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      bool listed = c.names && std::find(c.names->begin(), c.names->end(), key) != c.names->end();
      // With a list, a field is skipped when it is listed and the list excludes, or when it is not
      // listed and the list selects. Without a list each field is kept.
      if (c.names && listed == c.exclude) continue;
      std::string_view raw = *f.raw;
      while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
      // Line ends are put between fields here and the last one is closed below, so "From: a" and
      // "Subject: s" are joined by a single CR LF.
      want += want.empty() ? "" : "\r\n";
      want += raw;
    }
    // With no field selected only the empty line remains. Otherwise the first CR LF ends the last
    // field and the second is the empty line.
    want += want.empty() ? "\r\n" : "\r\n\r\n";
    EXPECT_EQ(out, "kept" + want) << c.block;
  }
}

TEST(PartPath, Conversions) {
  auto ctx = testing::CtxWithValues();
  // Empty pieces between dots are skipped, so ".3..4" gives {3, 4}. The number 99999999999 is
  // larger than an int can hold, and it voids the whole path, including the valid 1 before it, so
  // the result is empty and not a shorter path that names another part.
  EXPECT_EQ(partNToIntSlice(ctx, "1.2."), (std::vector<int>{1, 2}));
  EXPECT_EQ(partNToIntSlice(ctx, ".3..4"), (std::vector<int>{3, 4}));
  EXPECT_EQ(partNToIntSlice(ctx, ""), std::vector<int>{});
  EXPECT_EQ(partNToIntSlice(ctx, "1.99999999999"), std::vector<int>{});
  EXPECT_EQ(partNToStr({1, 2, 3}), "1.2.3");
  EXPECT_EQ(partNToStr({}), "");
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
