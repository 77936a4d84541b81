/*
 * Runs search texts against small folders of real message files and checks which messages match,
 * which errors come back and which files had to be read. FakeView writes the given messages to a
 * temporary directory, serves them through the FolderView interface and records each file read,
 * flag lookup and header block offered to it; its public fields also inject keywords, stored
 * headers and failures. RunAll drives an iterator through Next, Val and Close, and Search reduces
 * its answer to the non-zero values. Several tests are tables of queries with the message numbers
 * expected for them. The set checker, the tokenizer and the header block reader are also called
 * directly, without an iterator.
 */
#include "plugins/modules/mailstorage/maildir/mbox/search.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "plugins/modules/mailstorage/maildir/mbox/imapmsgutils.h"
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/rawmessage/io.h"
#include "testing/testctx.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

using orvotypes::ImapFolder;
using orvotypes::ImapMsgInfo;
using orvotypes::TimePoint;

// Turns a UTC date and time into Unix seconds through the number of days since 1 January 1970: 2
// January 1970 at 01:00 gives 1 * 86400 + 3600 = 90000.
int64_t Ts(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  // The day count is widened to 64 bits before the multiplication, because the seconds of a date
  // after January 2038 no longer fit in 32 bits.
  return int64_t{sys_days(year_month_day{year(y), month(m), day(d)}).time_since_epoch().count()} * 86400 +
         hh * 3600 + mm * 60 + ss;
}

// Only the message count is read of the folder itself.
class CountFolder : public ImapFolder {
 public:
  // Set by FakeView once its messages are written, so it equals the highest message number.
  uint64_t count = 0;
  Result<uint64_t> GetCurrentMsgCount(const Context&) override { return count; }

// Makes a member the search has no use for fail instead of answering a made-up value, so a search
// that came to depend on it would show up as an error. The one text serves both Status and Result
// return types, and the macro is undefined again at the end of the class.
#define UNUSED return commerr::Fail("unused")
  Status AddFolder(const Context&, const std::string&) override { UNUSED; }
  Result<std::string> AddMsg(const Context&, std::shared_ptr<orvotypes::MessageReaderWriter>,
                             orvotypes::InternalDate) override {
    UNUSED;
  }
  Result<uint64_t> CheckRecent(const Context&, bool) override { UNUSED; }
  Status Close(const Context&) override { UNUSED; }
  Status CopyTo(const Context&, const std::string&, int64_t, int64_t, int64_t, std::shared_ptr<ImapFolder>,
                bool) override {
    UNUSED;
  }
  Result<std::vector<std::string>> ExistingFlags(const Context&) override { UNUSED; }
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context&) override { UNUSED; }
  Result<std::shared_ptr<orvotypes::ImapFetchIter>> GetFetchIter(const Context&, const std::string&,
                                                                 const std::string&, bool) override {
    UNUSED;
  }
  Result<uint64_t> GetFirstUnseenNum(const Context&) override { UNUSED; }
  Result<std::shared_ptr<ImapFolder>> GetFolder(const Context&, const std::string&) override { UNUSED; }
  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context&) override { UNUSED; }
  Result<orvotypes::ImapBodystructure> GetMsgBodystructure(const Context&, std::shared_ptr<ImapMsgInfo>) override {
    UNUSED;
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, std::shared_ptr<ImapMsgInfo>) override { UNUSED; }
  Result<TimePoint> GetMsgTime(const Context&, std::shared_ptr<ImapMsgInfo>) override { UNUSED; }
  std::string GetName(const Context&) override { return "INBOX"; }
  Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetParsedRules(const Context&) override { UNUSED; }
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetReaderWriterForNewMessage(const Context&) override {
    UNUSED;
  }
  Result<std::shared_ptr<orvotypes::ImapSearchIter>> GetSearchIter(const Context&, const std::string&,
                                                                   bool) override {
    UNUSED;
  }
  Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> GetStoreIter(const Context&, const std::string&,
                                                                      const std::string&, const std::string&, bool,
                                                                      bool) override {
    UNUSED;
  }
  Result<std::shared_ptr<orvotypes::ImapSubscription>> GetSubscription(const Context&) override { UNUSED; }
  Result<std::vector<std::string>> GetSystemFolders(const Context&) override { UNUSED; }
  Result<uint64_t> GetUidNext(const Context&) override { UNUSED; }
  Result<uint64_t> GetUidValidity(const Context&) override { UNUSED; }
  Result<uint64_t> GetUnseenCount(const Context&) override { UNUSED; }
  Result<int64_t> GetUsage(const Context&) override { UNUSED; }
  bool IsReadOnly(const Context&) override { return false; }
  bool IsRecovery(const Context&) override { return false; }
  Result<std::vector<std::string>> ListFolders(const Context&) override { UNUSED; }
  Status RemoveFolder(const Context&, const std::string&) override { UNUSED; }
  Status RenameFolder(const Context&, const std::string&, const std::string&) override { UNUSED; }
  Status SaveRules(const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>&) override { UNUSED; }
  Status SetReadOnly(const Context&, bool) override { UNUSED; }
  bool Shared(const Context&) override { return false; }
#undef UNUSED
};

// One message to be written to disk. Its place in the list gives its number, so lists are written
// in ascending UID order, the order in which the search walks a folder.
struct Msg {
  uint64_t uid;
  std::string letters;  // flag letters of the file name
  int64_t date;         // internal date
  std::string bytes;
};

// A folder of real message files in cur/ of a temporary directory, opened
// through the maildir message view.
class FakeView : public FolderView {
 public:
  // Writes each message to its own file and builds the record that a folder listing would give for
  // it. UID 3 with letters "S" becomes cur/1700000000.M3P1.host:2,S: the part before the colon is
  // the Mid, and the flag keys find their letters after the comma. Numbers start at 1 and have no
  // gaps.
  explicit FakeView(const std::vector<Msg>& msgs) {
    std::filesystem::create_directories(dir_.path() + "/cur");
    uint64_t num = 0;
    for (const auto& m : msgs) {
      auto info = std::make_shared<ImapMsgInfo>();
      info->Uid = m.uid;
      info->Num = ++num;
      info->Mid = fmt::format("1700000000.M{}P1.host", m.uid);
      info->Date = m.date;
      // The size is that of the bytes exactly as written, CRLFs included, which is what LARGER and
      // SMALLER compare with.
      info->Size = static_cast<int64_t>(m.bytes.size());
      info->Params["path"] = fmt::format("{}/cur/{}:2,{}", dir_.path(), info->Mid, m.letters);
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before a search can read it.
      std::ofstream(info->Params["path"], std::ios::binary) << m.bytes;
      infos_.push_back(info);
    }
    folder_.count = num;
  }

  ImapFolder& Folder() override { return folder_; }
  // The records are handed out as shared pointers, so a change made through Infos() is seen by a
  // search started later.
  Result<MsgInfos> AllMessages(const Context&) override {
    if (listErr) return commerr::Fail(listErr);
    return infos_;
  }
  Result<MsgInfos> SetMessages(const Context&, const std::string&, bool) override { return commerr::Fail("unused"); }
  // Counts the attempt before looking at openErr, so failed opens are counted as well.
  Result<std::shared_ptr<orvotypes::ImapMessage>> OpenMessage(const Context& ctx,
                                                              const std::shared_ptr<ImapMsgInfo>& info) override {
    ++opens[info->Uid];
    if (openErr) return commerr::Fail(openErr);
    return OpenRawMessage(ctx, info);
  }
  // The way the search iterator gets at a file: its Open reads all the bytes here and parses them
  // from memory. A file that was removed makes OpenMessageFile fail, and that error is passed on
  // unchanged so that the iterator can tell a vanished message from a storage failure.
  Result<std::string> ReadMessage(const Context& ctx, const std::shared_ptr<ImapMsgInfo>& info) override {
    ++opens[info->Uid];
    if (openErr) return commerr::Fail(openErr);
    auto f = ORVO_TRY(msg::OpenMessageFile(ctx, info->Params["path"]));
    // The result is kept unopened, so the file is closed whether or not the read worked, and a
    // read error is returned only after that.
    auto data = f->ReadAll();
    (void)f->Close();
    return data;
  }
  // Offered blocks go to kept and not to stored, so what one search offers does not change what
  // CachedHeader answers to the next one.
  void KeepHeader(const ImapMsgInfo& info, std::string_view header) override { kept[info.Uid] = header; }
  // An unknown name gives an empty letter, which is not an error, and nothing is added to
  // keywords. KEYWORD then matches no message and UNKEYWORD matches all of them. The count goes up
  // before flagErr is looked at.
  Result<std::optional<char>> FlagLetter(const Context&, const std::string& name) override {
    ++flagLookups;
    if (flagErr) return commerr::Fail(flagErr);
    if (auto it = keywords.find(name); it != keywords.end()) return it->second;
    return std::optional<char>();
  }
  Result<std::vector<std::string>> FlagNames(const Context&, std::string_view) override {
    return commerr::Fail("unused");
  }
  bool IsRecent(uint64_t uid) override { return recent.contains(uid); }
  bool ReadOnly() override { return false; }
  // Without an entry in stored the answer is an empty optional, and header keys then have to open
  // the message file.
  Result<std::optional<std::string>> CachedHeader(const Context&, const ImapMsgInfo& info) override {
    if (auto it = stored.find(info.Uid); it != stored.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
  }
  Status SetSeen(const Context&, ImapMsgInfo&) override { return commerr::Fail("unused"); }

  MsgInfos& Infos() { return infos_; }

  // Flag names with the letter that stands for them in file names; FlagLetter looks names up
  // exactly as spelled here.
  std::map<std::string, char> keywords;
  std::set<uint64_t> recent;  // UIDs
  std::map<uint64_t, std::string> stored;  // header blocks the folder keeps, by UID
  std::map<uint64_t, std::string> kept;    // header blocks offered (KeepHeader)
  // An empty Error means no failure. Once set, each one makes its own call fail: listErr the
  // message list, openErr the opening or reading of a file, flagErr the flag lookup.
  Error listErr, openErr, flagErr;
  int flagLookups = 0;
  // ReadMessage counts here too, and it is the call the iterator makes. A UID whose file was not
  // asked for has no entry, so a whole-map comparison also catches files opened needlessly.
  std::map<uint64_t, int> opens;  // OpenMessage calls by UID

 private:
  // Each path in infos_ lies in this directory, so it has to exist for as long as messages may be
  // opened.
  testing::TempDir dir_;
  CountFolder folder_;
  MsgInfos infos_;
};

// Runs a search and answers every value the iterator yields, zeros included.
Result<std::vector<uint64_t>> RunAll(const Context& ctx, FolderView& v, const std::string& q, bool uid) {
  // An error in the search text or the message list returns here, before there is an iterator to
  // close.
  auto it = ORVO_TRY(NewSearchIter(ctx, v, q, uid));
  std::vector<uint64_t> out;
  Error err;
  while (it->Next(ctx)) {
    auto val = it->Val(ctx);
    if (!val) {
      // The loop stops at the first failing message, but the error is held back until the iterator
      // is closed.
      err = val.error();
      break;
    }
    out.push_back(*val);
  }
  // Close ends the hold on the folder's texts that the iterator took when it was made, so it must
  // also run after a failed Val.
  EXPECT_TRUE(it->Close(ctx).has_value());
  // On failure the values gathered so far are dropped: the caller gets either an answer for every
  // message or the error.
  if (err) return std::unexpected(err);
  return out;
}

// The non-zero values, as the session prints them.
std::vector<uint64_t> Search(const Context& ctx, FolderView& v, const std::string& q, bool uid = false) {
  // A failed search is recorded as a test failure along with its query and yields an empty list,
  // so the remaining rows of a table still run.
  auto r = RunAll(ctx, v, q, uid);
  EXPECT_TRUE(r.has_value()) << q << ": " << (r ? "" : r.error().Text());
  std::vector<uint64_t> out;
  if (r)
    for (auto x : *r)
      if (x) out.push_back(x);
  return out;
}

// The header passed in ends its last line with CRLF, so the CRLF added here forms the blank line
// that separates header and body.
std::string Mail(const std::string& header, const std::string& body) { return header + "\r\n" + body; }

// Five messages covering flags, headers, dates and sizes.
std::vector<Msg> FlagCorpus() {
  // Message numbers 1 to 5 carry the UIDs 3, 5, 8, 10 and 11, so no message has a UID equal to its
  // number and a mix-up of the two shows. Number 4 comes to 300 bytes through its 200-byte filler
  // and is the only one above 250. Number 3 has no Date field, and number 5 has one that does not
  // parse and has no body.
  return {
      {3, "S", Ts(2024, 2, 1, 0, 0, 0),
       Mail("From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Hello World\r\n"
            "Date: Thu, 01 Feb 2024 10:00:00 +0000\r\nX-Mailer: mutt\r\n",
            "The quick brown fox\r\n")},
      {5, "RS", Ts(2024, 2, 1, 23, 59, 59),
       Mail("From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nCc: carol@example.org\r\n"
            "Subject: Re: Hello  (two) blanks\r\nDate: Wed, 31 Jan 2024 23:30:00 -0200\r\n",
            "jumps over\r\n")},
      {8, "DF", Ts(2024, 2, 2, 0, 0, 0),
       Mail("From: carol@example.org\r\nBcc: dave@example.org\r\nSubject: Draft\r\nX-Mailer: \r\n", "lazy dog\r\n")},
      {10, "Ta", Ts(2023, 12, 31, 12, 0, 0),
       Mail("From: dave@example.org\r\nTo: Alice <alice@example.org>\r\nSubject: old\r\n"
            "Date: 31 Dec 23 12:00 EST\r\n",
            std::string(200, 'x') + "\r\n")},
      {11, "", Ts(2024, 3, 1, 8, 0, 0), Mail("Subject: nothing\r\nDate: garbage\r\n", "")},
  };
}

class SearchTest : public ::testing::Test {
 protected:
  Context ctx = testing::CtxWithValues();
};

TEST_F(SearchTest, KeyTableHasThirtyThreeWords) {
  // An assertion on the count, so that a word added to or dropped from the table is noticed even
  // if each remaining word still yields a key.
  ASSERT_EQ(SearchKeysKW().size(), 33u);
  FakeView v({});
  for (const auto& w : SearchKeysKW()) EXPECT_NE(NewSearchKey(w, v), nullptr) << w;
  EXPECT_NE(NewSearchKey("unseen", v), nullptr);
  // OR is an operator and not a key of the table, so it gives null just as an unknown word does.
  EXPECT_EQ(NewSearchKey("OR", v), nullptr);
  EXPECT_EQ(NewSearchKey("FOO", v), nullptr);
}

// Every key of the table, the operators and the sets over the flag corpus.
TEST_F(SearchTest, Keys) {
  FakeView v(FlagCorpus());
  // This is the letter in "Ta", the flags of message number 4, so KEYWORD $Label1 finds that
  // message alone.
  v.keywords["$Label1"] = 'a';
  // These are UIDs, standing for numbers 2 and 3. Number 2 is already seen, which is why NEW gives
  // 3 alone while RECENT gives both.
  v.recent = {5, 8};
  struct Case {
    std::string query;
    // Message numbers, also for queries that use the UID key: the key chooses by UID, while the
    // values yielded depend only on the uid argument of the search.
    std::vector<uint64_t> nums;
  };
  // In UID 12:* the star stands for 11, the largest UID; the range is ordered to 11:12 and cut to
  // 11, which is message 5. In 1:2:3,4 the first element does not parse and is dropped, leaving 4.
  // An empty group matches nothing, so NOT () matches everything. HEADER X-Mailer with an empty
  // string asks only that the field exist, so the blank field of message 3 counts.
  const std::vector<Case> cases = {
      {"ALL", {1, 2, 3, 4, 5}},
      {"all", {1, 2, 3, 4, 5}},
      {"ANSWERED", {2}},
      {"UNANSWERED", {1, 3, 4, 5}},
      {"DELETED", {4}},
      {"UNDELETED", {1, 2, 3, 5}},
      {"DRAFT", {3}},
      {"UNDRAFT", {1, 2, 4, 5}},
      {"FLAGGED", {3}},
      {"UNFLAGGED", {1, 2, 4, 5}},
      {"SEEN", {1, 2}},
      {"UNSEEN", {3, 4, 5}},
      {"KEYWORD $Label1", {4}},
      {"UNKEYWORD $Label1", {1, 2, 3, 5}},
      {"KEYWORD \\seen", {1, 2}},
      {"KEYWORD nosuchname", {}},
      {"UNKEYWORD nosuchname", {1, 2, 3, 4, 5}},
      {"RECENT", {2, 3}},
      {"NEW", {3}},
      {"OLD", {1, 4, 5}},
      {"FROM alice", {1}},
      {"FROM EXAMPLE.ORG", {1, 2, 3, 4}},
      {"TO alice", {2, 4}},
      {"CC carol", {2}},
      {"BCC dave", {3}},
      {"SUBJECT hello", {1, 2}},
      {"SUBJECT \"Hello  (two)\"", {2}},
      {"SUBJECT \"Hello (two)\"", {}},
      {"HEADER X-Mailer \"\"", {1, 3}},
      {"HEADER x-mailer MUTT", {1}},
      {"HEADER Subject re:", {2}},
      {"BODY fox", {1}},
      {"BODY hello", {}},
      {"TEXT hello", {1, 2}},
      {"TEXT fox", {1}},
      {"TEXT mutt", {1}},
      {"LARGER 250", {4}},
      {"SMALLER 250", {1, 2, 3, 5}},
      {"LARGER 250 SMALLER 250", {}},
      {"LARGER -1", {1, 2, 3, 4, 5}},
      {"UID 5:10", {2, 3, 4}},
      {"UID 11,3", {1, 5}},
      {"UID *", {5}},
      {"UID 12:*", {5}},
      {"UID 12", {}},
      // number sets
      {"2:4", {2, 3, 4}},
      {"4:2", {2, 3, 4}},
      {"*:2", {2, 3, 4, 5}},
      {"9", {}},
      {"9:*", {5}},
      {"1,3,5", {1, 3, 5}},
      {"1,,5", {1, 5}},
      {"UID 3,x,11", {1, 5}},
      {"1:2:3,4", {4}},
      {"0", {}},
      // operators
      {"SEEN ANSWERED", {2}},
      {"OR SEEN DRAFT", {1, 2, 3}},
      {"or draft (seen answered)", {2, 3}},
      {"NOT SEEN", {3, 4, 5}},
      {"not not seen", {1, 2}},
      {"NOT (SEEN ANSWERED)", {1, 3, 4, 5}},
      {"(SEEN) (ANSWERED)", {2}},
      {"((SEEN))", {1, 2}},
      {"()", {}},
      {"NOT ()", {1, 2, 3, 4, 5}},
      {"OR OR SEEN DRAFT DELETED", {1, 2, 3, 4}},
      {"OR (SEEN FROM bob) 4:*", {2, 4, 5}},
      {"UID 3:8 NOT 2", {1, 3}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(ctx, v, c.query), c.nums) << c.query;
}

TEST_F(SearchTest, Dates) {
  FakeView v(FlagCorpus());
  struct Case {
    std::string query;
    std::vector<uint64_t> nums;
  };
  // BEFORE is strict and SINCE includes its day: message 1, dated exactly at midnight of 1
  // February, is missed by BEFORE 1-Feb-2024 and found by SINCE 1-Feb-2024. Messages 3 and 5 have
  // no usable sent date and match none of the SENT keys, so the NOT in the last row brings them
  // in.
  const std::vector<Case> cases = {
      // internal dates: 1 = 1-Feb 00:00:00, 2 = 1-Feb 23:59:59, 3 = 2-Feb 00:00:00,
      // 4 = 31-Dec-2023 12:00, 5 = 1-Mar-2024 08:00
      {"ON 1-Feb-2024", {1, 2}},
      {"ON 01-feb-2024", {1, 2}},
      {"ON \" 1-Feb-2024\"", {1, 2}},
      {"BEFORE 1-Feb-2024", {4}},
      {"BEFORE 2-Feb-2024", {1, 2, 4}},
      {"SINCE 2-Feb-2024", {3, 5}},
      {"SINCE 1-Feb-2024", {1, 2, 3, 5}},
      // sent dates, the day as written: 1 = 1-Feb 10:00 +0000, 2 = 31-Jan
      // 23:30 -0200 (1-Feb in UTC), 4 = 31-Dec-2023 12:00 EST, 3 and 5 none
      // or unparsable
      {"SENTBEFORE 1-Feb-2024", {2, 4}},
      {"SENTON 1-Feb-2024", {1}},
      {"SENTON 31-Jan-2024", {2}},
      {"SENTSINCE 1-Jan-2024", {1, 2}},
      {"SENTON 31-Dec-2023", {4}},
      {"NOT SENTBEFORE 1-Feb-2024", {1, 3, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(ctx, v, c.query), c.nums) << c.query;
}

// Sent dates in the forms seen in mail.
TEST_F(SearchTest, SentDateForms) {
  struct Case {
    std::string date;
    bool on;  // SENTON 5-Mar-2024
  };
  // The zone does not shift the day, but it must still be well formed: a missing zone, +01 or
  // +0060 makes the whole date unparsable. Such a message simply does not match; the search itself
  // does not fail.
  const std::vector<Case> cases = {
      {"Tue, 5 Mar 2024 12:00:00 +0000", true},
      {"5 Mar 2024 12:00 +0000", true},
      {"Tue,  05 Mar 2024 23:59:59 +0000 (UTC)", true},
      // The day as written, whatever the zone makes of it in UTC.
      {"Tue, 5 Mar 2024 23:30:00 -0100", true},   // 6 Mar 00:30Z
      {"Wed, 6 Mar 2024 00:30:00 +0100", false},  // 5 Mar 23:30Z
      {"Tue, 5 Mar 24 12:00:00 GMT", true},
      {"Tue, 5 Mar 2024 20:00:00 PST", true},  // 6 Mar 04:00Z
      {"Tue, 5 Mar 2024 00:00:00 +1400", true},
      {"Tue, 5 Mar 2024 12:00:00 +0060", false},
      {"Tue, 5 Mar 2024 12:00:00 +01", false},
      {"Tue, 5 Mar 2024 12:00:00", false},      // no zone
      {"Tue, 31 Feb 2024 12:00:00 +0000", false},
      {"Tue, 5 Mar 2024 25:00:00 +0000", false},
      {"yesterday", false},
  };
  for (const auto& c : cases) {
    // Each date gets a folder of its own with a single message, so the number of hits is either 0
    // or 1. The internal date is 0, far from the day searched for, so a hit can come only from the
    // Date field.
    FakeView v({{1, "", 0, Mail("Date: " + c.date + "\r\n", "x\r\n")}});
    EXPECT_EQ(Search(ctx, v, "SENTON 5-Mar-2024").size(), c.on ? 1u : 0u) << c.date;
  }
}

TEST_F(SearchTest, HeaderAndBodyOverCharsets) {
  const std::string b64Utf8 = "0J/RgNC40LLQtdGCINC80LjRgA==";  // "Привет мир"
  // Each message stores its text in a different way: quoted-printable with a soft line break,
  // ISO-8859-1, KOI8-R, base64 and HTML inside nested multiparts, and a subject in upper case. A
  // UTF-8 key can find them only if decoding, charset conversion and case folding beyond ASCII all
  // take place.
  std::vector<Msg> msgs = {
      {1, "",  0,
       Mail("Subject: =?UTF-8?B?0J/RgNC40LLQtdGCINC80LjRgA==?=\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n",
            "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, soft=\r\nbreak\r\n")},
      {2, "", 0,
       Mail("Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
            "Content-Transfer-Encoding: 8bit\r\n",
            "d\xe9j\xe0 vu\r\n")},
      {3, "", 0,
       Mail("Subject: koi\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n",
            "\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2\r\n")},  // "Привет мир"
      {4, "", 0,
       Mail("Subject: mixed\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n",
            "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                b64Utf8 +
                "\r\n--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
                "--b2\r\nContent-Type: text/html\r\n\r\n<p>nested needle</p>\r\n--b2--\r\n"
                "--b1\r\nContent-Type: application/octet-stream\r\n\r\nbinaryword\r\n--b1--\r\n")},
      {5, "", 0, Mail("Subject: =?UTF-8?Q?=D0=9F=D0=A0=D0=98=D0=92=D0=95=D0=A2?=\r\n", "plain\r\n")},
  };
  FakeView v(msgs);
  struct Case {
    std::string query;
    std::vector<uint64_t> nums;
  };
  // The soft line break in message 1 disappears on decoding, so "softbreak" is found as one word.
  // Boundary strings and the octet-stream part are not body text, hence no hits for b1 and
  // binaryword. BODY leaves out the message's own header fields while TEXT includes them, so café,
  // which stands only in the subject of message 2, is found by TEXT alone.
  const std::vector<Case> cases = {
      {"SUBJECT \"привет МИР\"", {1}},
      {"SUBJECT привет", {1, 5}},  // upper-case Q-encoded word
      {"SUBJECT \"CAFÉ CRÈME\"", {2}},
      {"BODY \"grüße aus köln\"", {1}},
      {"BODY softbreak", {1}},
      {"BODY \"DÉJÀ\"", {2}},
      {"BODY \"ПРИВЕТ мир\"", {3, 4}},
      {"BODY needle", {4}},
      {"BODY binaryword", {}},
      {"BODY b1", {}},
      {"BODY café", {}},
      {"TEXT café", {2}},
      {"TEXT \"привет\"", {1, 3, 4, 5}},
      // one message read once for several content keys
      {"BODY needle BODY привет TEXT mixed", {4}},
      {"OR BODY nothing-here BODY needle", {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(ctx, v, c.query), c.nums) << c.query;
}

TEST_F(SearchTest, SyntaxErrors) {
  FakeView v(FlagCorpus());
  const Error kArg;  // an argument error: only the syntax error value
  struct Case {
    std::string query;
    Error kind;
  };
  // The year needs four digits, and the 20-digit size does not fit in 64 bits. A bare 1-Feb-2024
  // starts like a message number but is no valid set, so it is taken for an unknown key word. One
  // bad key spoils the whole text, even behind a valid one such as UNSEEN or inside a group.
  const std::vector<Case> cases = {
      {"OR SEEN", ErrInvalidSearchQuery()},
      {"NOT", ErrInvalidSearchQuery()},
      {"SUBJECT", ErrInvalidSearchQuery()},
      {"HEADER X-Mailer", ErrInvalidSearchQuery()},
      {"(SEEN", ErrInvalidSearchQuery()},
      {"((SEEN)", ErrInvalidSearchQuery()},
      {"SEEN )", ErrInvalidSearchQuery()},
      {"\"SEEN\"", ErrInvalidSearchQuery()},
      {"SUBJECT \"open", ErrInvalidSearchQuery()},
      {"BEFORE 1-Foo-2024", kArg},
      {"BEFORE 31-Feb-2024", kArg},
      {"BEFORE 1-Feb-24", kArg},
      {"SINCE 2024-02-01", kArg},
      {"LARGER ten", kArg},
      {"SMALLER 99999999999999999999", kArg},
      {"FOO", ErrUnknownSearchKey()},
      {"UNSEEN FOO", ErrUnknownSearchKey()},
      {"NOT (FOO)", ErrUnknownSearchKey()},
      {"1-Feb-2024", ErrUnknownSearchKey()},
      {"OR SEEN BAR", ErrUnknownSearchKey()},
  };
  for (const auto& c : cases) {
    auto r = NewSearchIter(ctx, v, c.query, false);
    ASSERT_FALSE(r.has_value()) << c.query;
    // The session chooses between BAD and NO by this value, so every kind of mistake in the search
    // text has to wrap it.
    EXPECT_TRUE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError())) << c.query << ": " << r.error().Text();
    // An empty Error tests false, so rows with kArg are checked for the syntax error alone.
    if (c.kind) {
      EXPECT_TRUE(commerr::Is(r.error(), c.kind)) << c.query << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(ErrInvalidSearchQuery().Text(), "invalid search query string");

  // Nesting is bounded: a hostile text fails instead of exhausting the stack.
  auto nested = [](const std::string& open, int n, const std::string& close) {
    // Puts n openers before SEEN and n closers after it: 2 with "NOT " gives NOT NOT SEEN, and 2
    // with "(" and ")" gives ((SEEN)).
    std::string q;
    for (int i = 0; i < n; ++i) q += open;
    q += "SEEN";
    for (int i = 0; i < n; ++i) q += close;
    return q;
  };
  // One hundred is the deepest nesting allowed. The number of NOTs is even, so they cancel out and
  // the result is that of SEEN.
  EXPECT_EQ(Search(ctx, v, nested("NOT ", 100, "")), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Search(ctx, v, nested("(", 100, ")")), (std::vector<uint64_t>{1, 2}));
  for (const auto& q : {nested("NOT ", 1000, ""), nested("(", 1000, ")"), nested("OR ALL ", 1000, "")}) {
    auto r = NewSearchIter(ctx, v, q, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidSearchQuery()));
  }
}

// LARGER and SMALLER compare strictly with the stored size.
TEST_F(SearchTest, Sizes) {
  const std::string m = Mail("Subject: s\r\n", "body\r\n");
  FakeView v({{1, "", 0, m}});
  // The message has 12 header bytes, 2 for the blank line and 6 for the body, so n is 20: LARGER
  // 19 finds it, LARGER 20 and SMALLER 20 do not, and SMALLER 21 does.
  const auto n = m.size();
  struct Case {
    std::string query;
    size_t hits;
  };
  const std::vector<Case> cases = {
      {fmt::format("LARGER {}", n - 1), 1}, {fmt::format("LARGER {}", n), 0},
      {fmt::format("SMALLER {}", n + 1), 1}, {fmt::format("SMALLER {}", n), 0},
      {fmt::format("LARGER +{}", n - 1), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(ctx, v, c.query).size(), c.hits) << c.query;
}

TEST_F(SearchTest, IteratorValues) {
  FakeView v(FlagCorpus());
  auto nums = RunAll(ctx, v, "OR SEEN DELETED", false);
  ASSERT_TRUE(nums.has_value());
  // One value comes for each message, and those that do not match hold their place as 0: numbers 3
  // and 5 are neither seen nor deleted.
  EXPECT_EQ(*nums, (std::vector<uint64_t>{1, 2, 0, 4, 0}));
  auto uids = RunAll(ctx, v, "OR SEEN DELETED", true);
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(*uids, (std::vector<uint64_t>{3, 5, 0, 10, 0}));
  EXPECT_EQ(Search(ctx, v, "ALL", true), (std::vector<uint64_t>{3, 5, 8, 10, 11}));

  // Val before Next and after the end fails; Close is always fine.
  auto it = NewSearchIter(ctx, v, "ALL", false);
  ASSERT_TRUE(it.has_value());
  EXPECT_FALSE((*it)->Val(ctx).has_value());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((*it)->Next(ctx));
  EXPECT_FALSE((*it)->Next(ctx));
  // Calling Next again after the end keeps answering false and leaves no current message, which is
  // why Val fails below.
  EXPECT_FALSE((*it)->Next(ctx));
  EXPECT_FALSE((*it)->Val(ctx).has_value());
  EXPECT_TRUE((*it)->Close(ctx).has_value());
}

TEST_F(SearchTest, EmptyFolder) {
  FakeView v({});
  // In an empty folder the star stands for 0, and a set with a largest value of 0 matches nothing.
  // The text must still parse, since an empty folder is no reason for an error.
  EXPECT_EQ(Search(ctx, v, "UID 1:*", true), std::vector<uint64_t>{});
  EXPECT_EQ(Search(ctx, v, "1:*"), std::vector<uint64_t>{});
  EXPECT_EQ(Search(ctx, v, "ALL"), std::vector<uint64_t>{});
}

// A file removed after the list was taken is left out when the search must
// open it; the rest is searched. Keys that need no file answer from the
// record as listed.
TEST_F(SearchTest, VanishedMessageIsSkipped) {
  struct Case {
    std::string query;
    std::vector<uint64_t> vals;
  };
  // The file removed below is that of UID 5, which is seen and answered. ALL and ANSWERED are
  // decided from its listed record, so it is still yielded there. In SEEN SUBJECT hello the flag
  // matches, so the subject has to be read from the missing file and the value becomes 0.
  const std::vector<Case> cases = {
      {"TEXT \"\"", {3, 0, 8, 10, 11}},
      {"SEEN SUBJECT hello", {3, 0, 0, 0, 0}},
      {"ALL", {3, 5, 8, 10, 11}},
      {"OR ANSWERED SUBJECT hello", {3, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    FakeView v(FlagCorpus());
    auto it = NewSearchIter(ctx, v, c.query, true);
    ASSERT_TRUE(it.has_value());
    // Removed only after the iterator was made, so the message is already in the walk's list when
    // its file disappears.
    std::filesystem::remove(v.Infos()[1]->Params["path"]);
    std::vector<uint64_t> vals;
    while ((*it)->Next(ctx)) {
      auto val = (*it)->Val(ctx);
      // A vanished message must come back as the value 0 and not as an error, or a single expunge
      // would end the whole search.
      ASSERT_TRUE(val.has_value()) << c.query << ": " << val.error().Text();
      vals.push_back(*val);
    }
    EXPECT_EQ(vals, c.vals) << c.query;
  }
}

// Flag, UID, number, date and size keys never open a file; header, body and
// sent-date keys open a message's file once, and only when the cheap keys
// beside them leave the result open.
TEST_F(SearchTest, OpensFilesOnlyWhenNeeded) {
  // FlagCorpus: uid 3 "S", 5 "RS", 8 "DF", 10 "Ta", 11 "".
  struct Case {
    std::string query;
    std::vector<uint64_t> nums;
    std::vector<uint64_t> opened;  // UIDs whose file is opened (once each)
    // The same when the folder keeps every header block: only body keys open.
    std::vector<uint64_t> openedStored;
  };
  // DRAFT is evaluated before SENTSINCE although it is written after it, so only UID 8 is opened.
  // With stored headers, SUBJECT and FROM narrow the BODY jumps row to UID 5, the one file read.
  // TEXT example finds its word in four stored headers and opens only UID 11, whose header lacks
  // it. In the last row UID 10 stays closed because its 300 bytes already fail SMALLER 250.
  const std::vector<Case> cases = {
      {"UNSEEN", {3, 4, 5}, {}, {}},
      {"SEEN", {1, 2}, {}, {}},
      {"UID 1:5", {1, 2}, {}, {}},
      {"LARGER 250", {4}, {}, {}},
      {"SINCE 2-Feb-2024", {3, 5}, {}, {}},
      {"NOT DELETED", {1, 2, 3, 5}, {}, {}},
      {"OR SEEN FLAGGED", {1, 2, 3}, {}, {}},
      {"ALL 2:4 KEYWORD $Label1 OLD", {4}, {}, {}},
      {"SUBJECT hello", {1, 2}, {3, 5, 8, 10, 11}, {}},
      {"SUBJECT hello FROM bob BODY jumps", {2}, {3, 5, 8, 10, 11}, {5}},
      {"UNSEEN SUBJECT o", {4, 5}, {8, 10, 11}, {}},
      {"SUBJECT o UNSEEN", {4, 5}, {8, 10, 11}, {}},
      {"OR SEEN SUBJECT draft", {1, 2, 3}, {8, 10, 11}, {}},
      {"NOT (SEEN SUBJECT hello)", {3, 4, 5}, {3, 5}, {}},
      {"OR (UNSEEN TEXT lazy) (SEEN ANSWERED)", {2, 3}, {8, 10, 11}, {8, 10, 11}},
      {"TEXT example", {1, 2, 3, 4}, {3, 5, 8, 10, 11}, {11}},
      {"SENTSINCE 1-Jan-2024 DRAFT", {}, {8}, {}},
      {"NOT SENTBEFORE 1-Feb-2024 SMALLER 250", {1, 3, 5}, {3, 5, 8, 11}, {}},
  };
  for (const auto& c : cases) {
    // Each query runs twice on a fresh view, first with no stored header and then with the header
    // block of every message stored. The matches must be the same; only the files opened may
    // differ.
    for (bool stored : {false, true}) {
      FakeView v(FlagCorpus());
      v.keywords["$Label1"] = 'a';
      if (stored)
        for (const auto& m : FlagCorpus()) v.stored[m.uid] = std::string(HeaderBlock(m.bytes));
      EXPECT_EQ(Search(ctx, v, c.query), c.nums) << c.query << (stored ? " (stored)" : "");
      // Maps are compared whole, so a file opened twice and a file opened without need both make
      // the test fail.
      std::map<uint64_t, int> want;
      std::map<uint64_t, std::string> offered;
      for (auto uid : stored ? c.openedStored : c.opened) want[uid] = 1;
      for (const auto& m : FlagCorpus())
        if (want.contains(m.uid)) offered[m.uid] = std::string(HeaderBlock(m.bytes));
      EXPECT_EQ(v.opens, want) << c.query << (stored ? " (stored)" : "");
      // Every file read offers its header block for the next search.
      EXPECT_EQ(v.kept, offered) << c.query << (stored ? " (stored)" : "");
    }
  }
}

TEST_F(SearchTest, StorageFailures) {
  {
    FakeView v(FlagCorpus());
    v.openErr = commerr::New("disk on fire");
    // This error does not say that the file is gone, so the message is not skipped: Val fails and
    // the search ends with the storage error.
    auto r = RunAll(ctx, v, "SUBJECT x", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::Is(r.error(), v.openErr));
    EXPECT_FALSE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError()));
    // A search that needs no file does not meet the failure.
    EXPECT_EQ(Search(ctx, v, "SEEN"), (std::vector<uint64_t>{1, 2}));
  }
  {
    FakeView v(FlagCorpus());
    v.listErr = commerr::New("db locked");
    // The walk over the folder is set up before the query is parsed, so a failing message list
    // already shows when the iterator is made.
    auto r = NewSearchIter(ctx, v, "ALL", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::Is(r.error(), v.listErr));
  }
  {
    FakeView v(FlagCorpus());
    v.flagErr = commerr::New("flag table");
    // The letter is looked up while the query is parsed, so this failure too comes from making the
    // iterator. Although it arises during parsing, it must not count as a syntax error.
    auto r = NewSearchIter(ctx, v, "KEYWORD x", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::Is(r.error(), v.flagErr));
    EXPECT_FALSE(commerr::Is(r.error(), orvoerrors::ErrImapSyntaxError()));
  }
  {
    FakeView v(FlagCorpus());
    // The first two messages still give their values; the third makes Val fail, and RunAll then
    // returns the error in their place.
    v.Infos()[2]->Uid = 0;
    auto r = RunAll(ctx, v, "ALL", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(commerr::Is(r.error(), ErrZeroUid()));
  }
  {
    FakeView v(FlagCorpus());
    Context cctx = ctx;
    auto [c, cancel] = WithCancel(cctx);
    auto it = NewSearchIter(c, v, "ALL", false);
    ASSERT_TRUE(it.has_value());
    cancel();
    // Next does not look at the context, so it still succeeds after the cancellation. ALL reads no
    // file, and such a search checks the context only on every 256th Val, starting with the first,
    // which is the one called below.
    ASSERT_TRUE((*it)->Next(c));
    EXPECT_FALSE((*it)->Val(c).has_value());
  }
}

// KEYWORD looks the letter up once at parse time and never allocates: an
// unknown name stays unknown for the next search too.
TEST_F(SearchTest, KeywordLooksUpOnly) {
  FakeView v(FlagCorpus());
  EXPECT_EQ(Search(ctx, v, "KEYWORD Junk"), std::vector<uint64_t>{});
  // One lookup serves all five messages, because the letter is fixed when the key is made and not
  // asked for at each match.
  EXPECT_EQ(v.flagLookups, 1);
  v.keywords["Junk"] = 'a';
  EXPECT_EQ(Search(ctx, v, "KEYWORD Junk"), std::vector<uint64_t>{4});
  // System names never reach the flag table.
  EXPECT_EQ(Search(ctx, v, "KEYWORD \\Answered UNKEYWORD \\DELETED"), std::vector<uint64_t>{2});
  // Still 2, one for each Junk search: the two system names in between were resolved without the
  // flag table, in any case of letters.
  EXPECT_EQ(v.flagLookups, 2);
}

TEST_F(SearchTest, SetChecker) {
  struct Case {
    std::string set;
    uint64_t largest;
    std::vector<uint64_t> in;   // values 1..12 that match
  };
  // With a largest value of 5, 9:3 is ordered to 3:9 and cut to 3:5, and 7:* becomes 5:7 and is
  // cut to 5, while 6:8 lies wholly above and matches nothing. Elements that do not parse, such as
  // a:3 and 1:2:3, are dropped without affecting their neighbours.
  const std::vector<Case> cases = {
      {"3:9", 5, {3, 4, 5}},
      {"9:3", 5, {3, 4, 5}},
      {"*", 5, {5}},
      {"7:*", 5, {5}},
      {"6:8", 5, {}},
      {"1:*", 0, {}},
      {"2,2,4", 10, {2, 4}},
      {"1,a:3,7", 10, {1, 7}},
      {"", 10, {}},
      {"1:2:3", 10, {}},
      {"10:12", 12, {10, 11, 12}},
  };
  // Must exist before the sets are parsed, since it is to catch the debug lines written for the
  // dropped elements.
  journal::CaptureSink sink;
  for (const auto& c : cases) {
    auto ch = NewSearchSetChecker(ctx, c.set, c.largest);
    std::vector<uint64_t> got;
    // Starts at 0, which no row lists, so it also checks that 0 never matches.
    for (uint64_t i = 0; i <= 12; ++i)
      if (ch.Match(i)) got.push_back(i);
    EXPECT_EQ(got, c.in) << c.set << " / " << c.largest;
  }
  EXPECT_TRUE(sink.Contains("\"a\""));
}

TEST_F(SearchTest, Tokens) {
  // Parentheses split words even without white space around them, but inside the quoted string
  // they are plain text. The backslash escapes are resolved, and a tab separates like a blank.
  auto t = SearchTokens("OR(SEEN \"a \\\"b\\\\ (c)\")x\ty");
  ASSERT_TRUE(t.has_value());
  std::vector<std::pair<std::string, bool>> got;
  for (auto& k : *t) got.emplace_back(k.val, k.quoted);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"OR", false}, {"(", false}, {"SEEN", false}, {"a \"b\\ (c)", true}, {")", false}, {"x", false},
                     {"y", false}}));
  // An empty quoted string is a valid token: HEADER with an empty text depends on it.
  EXPECT_TRUE(SearchTokens("\"\"").has_value());
  EXPECT_FALSE(SearchTokens("\"abc").has_value());
}

// The header keys read one field of a stored block without building the
// header: the values and the refusals must be the header reader's.
TEST(HeaderBlockValues, AsTheHeaderReader) {
  struct Case {
    std::string block, name;
  };
  // The rows vary what the two readers could treat differently: letter case, padding, folding with
  // blanks and tabs, bare LF line ends, a missing blank line, and a same-named line in the body
  // that must not be picked up. Encoded words stay as written, since decoding them belongs to a
  // later step.
  const std::vector<Case> cases = {
      {"Subject: Invoice 12\r\nFrom: a@b\r\n\r\n", "subject"},
      {"SUBJECT:  padded \t \r\nsubject: second\r\n\r\n", "subject"},
      {"Subject: folded\r\n  over\r\n\tthree lines  \r\nTo: x\r\n\r\n", "subject"},
      {"Subject: a\n b\nX: c\n\n", "subject"},
      {"Subject:\r\n   \r\n late\r\n\r\n", "subject"},
      {"Subject : spaced name\r\n\r\n", "subject"},
      {"X-Subject: no\r\nSubjectX: no\r\n\r\n", "subject"},
      {"Subject: cr\r\r\n\r\n", "subject"},
      {": empty name\r\n more\r\nSubject: after\r\n\r\n", "subject"},
      {"Subject: ends without blank line", "subject"},
      {"Subject: one\r\n\r\nSubject: in the body\r\n", "subject"},
      {"Subject: =?utf-8?q?caf=C3=A9?=\r\n\r\n", "subject"},
      // Refused by the reader.
      {" starts folded\r\nSubject: x\r\n\r\n", "subject"},
      {"Subject: x\r\nno colon here\r\n\r\n", "subject"},
      {"Subject: x\r\nBad Name: y\r\n\r\n", "subject"},
      {"Subject: x\r\nName\r\n : on the next line\r\n\r\n", "subject"},
      {"", "subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // The full header reader supplies the expected result, so the table needs no expected values
    // of its own.
    auto e = rawmessage::Read(std::make_shared<rawmessage::StringReader>(c.block));
    std::vector<std::string> got;
    const bool ok = HeaderBlockValues(c.block, c.name, got);
    // Both must agree on whether the block is acceptable at all. The loop skips refused blocks
    // because got may then already hold values from before the bad line, and there is nothing to
    // compare them with.
    ASSERT_EQ(ok, e.has_value());
    if (!ok) continue;
    std::vector<std::string> want;
    // Collects the values in stored order, so a repeated field such as the two subjects of the
    // second row must come out in the same sequence.
    for (auto it = e->header.FieldsByKey(c.name); it.Next();) want.push_back(it.Value());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
