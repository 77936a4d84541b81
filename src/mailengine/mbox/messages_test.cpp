/*
 * Runs an opened mailbox on a fake storage through append, status, expunge, store, fetch, search
 * and copy, and checks both the answers and what the storage was asked to do. Env.box holds the
 * state they share: the folders with their messages, a log of calls, a map of planted failures,
 * and counters of open and destroyed objects. A test fills the folders, opens the mailbox, acts,
 * compares the results with the log and counters, then closes it. Tables that build an Env in each
 * row keep planted failures and logged calls from leaking into the next row.
 */
#include <gtest/gtest.h>

#include "mailengine/mbox/env_test.h"
#include "mailengine/mbox/mbox.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::mailengine::mbox {
namespace {

using memtest::Env;
using memtest::Txt;
namespace oe = orvoerrors;
using namespace std::chrono;

// The day may have one digit, two digits or a leading blank, and the month may be in any case. The
// rest of the form is fixed: a named zone, a two-digit year, a one-digit hour or a trailing blank
// is refused, as is a day the calendar lacks, such as 29 February 2023.
TEST(ImapDateTime, Parse) {
  struct Case {
    std::string in;
    bool ok;
    sys_seconds want;
    int offset = 0;  // minutes east of UTC
  };
  // Builds the expected instant in UTC: 09:15 at +0300 is 06:15, and 09:15 at -0130 is 10:45.
  auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
  };
  for (const auto& c : std::vector<Case>{
           {"5-Mar-2024 09:15:00 +0300", true, at(2024, 3, 5, 6, 15, 0), 180},
           {" 5-Mar-2024 09:15:00 +0300", true, at(2024, 3, 5, 6, 15, 0), 180},
           {"05-mar-2024 09:15:00 -0130", true, at(2024, 3, 5, 10, 45, 0), -90},
           {"29-Feb-2024 23:59:59 +0000", true, at(2024, 2, 29, 23, 59, 59)},
           {"5-Mar-2024 09:15:00 EST", false, {}},
           {"29-Feb-2023 10:00:00 +0000", false, {}},
           {"5-Mar-24 09:15:00 +0300", false, {}},
           {"5-Mrz-2024 09:15:00 +0300", false, {}},
           {"5-Mar-2024 24:00:00 +0300", false, {}},
           {"5-Mar-2024 9:15:00 +0300", false, {}},
           {"5-Mar-2024 09:15:00 +0300 ", false, {}},
           {"", false, {}},
       }) {
    SCOPED_TRACE(c.in);
    auto t = ParseImapDateTime(c.in);
    // A mismatch ends the test here, so t is dereferenced below only when parsing succeeded.
    ASSERT_EQ(bool(t), c.ok);
    if (c.ok) {
      EXPECT_EQ(time_point_cast<seconds>(t->At), c.want);
      // The instant is already shifted to UTC, so the sender's zone survives only in this offset,
      // 180 or -90 minutes in the rows above.
      EXPECT_EQ(t->Offset, c.offset);
    }
  }
}

// The stored body is compared with this text byte for byte, so an append may neither add nor drop
// a line end.
const std::string kMsg = "Subject: appended\r\n\r\nbody\r\n";

// Work is selected in each row, so the target decides the answer: an append to INBOX returns no
// summary, while Work and its dotted spelling .Work. return one.
TEST(MBoxAppend, TargetsDatesFlagsAndSummary) {
  struct Case {
    std::string name, folder, flags, date;
    std::string stored;  // folder that gets the message
    std::vector<std::string> wantFlags;
    bool summary;  // answered with the selected folder's summary
  };
  for (const auto& c : std::vector<Case>{
           {"inbox any case", "iNbOx", "", "", "INBOX", {}, false},
           {"flags and date", "Work", "\\Seen \\Flagged", "5-Mar-2024 09:15:00 +0300", "Work", {"\\Seen", "\\Flagged"},
            true},
           {"blank before day", ".Work.", "\\Seen", " 5-Mar-2024 09:15:00 +0300", "Work", {"\\Seen"}, true},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.box->AddFolders({"Work"});
    auto mb = env.Open();
    ASSERT_TRUE(mb->SelectFolder(env.ctx, "Work", false));
    // Drops the calls made while opening and selecting, so that the GetFolder check below sees the
    // append alone.
    env.box->log.clear();
    // A message appended without a date is stamped with the time of the append, which cannot lie
    // before this reading.
    auto before = system_clock::now();
    auto r = mb->AppendMessage(env.ctx, c.folder, c.flags, c.date, kMsg);
    ASSERT_TRUE(r) << Txt(r.error());
    ASSERT_EQ(env.box->Data(c.stored).msgs.size(), 1u);
    const auto& m = env.box->Data(c.stored).msgs[0];
    EXPECT_EQ(m.body, kMsg);
    EXPECT_EQ(m.flags, c.wantFlags);
    if (c.date.empty()) {
      EXPECT_GE(m.date, before);
    } else {
      // 09:15 less the three hours of +0300 is 06:15 UTC, whether or not the day had a leading
      // blank.
      EXPECT_EQ(time_point_cast<seconds>(m.date), sys_days{year{2024} / 3 / 5} + hours{6} + minutes{15});
    }
    if (c.summary) {
      ASSERT_TRUE(*r);
      // The summary already counts the new message: it is the first one in Work, so Exists is 1
      // and the next UID is 2.
      EXPECT_EQ((*r)->Exists, 1u);
      EXPECT_EQ((*r)->Uidnext, 2u);
    } else {
      // The result is a success that holds an empty value, which is different from an error.
      EXPECT_FALSE(*r);
    }
    if (c.stored == "INBOX") {
      // The append reaches INBOX without asking the storage to open a folder.
      EXPECT_TRUE(env.box->Logged("GetFolder").empty());
    }
    // With Work selected three objects stay open; the Refusals test selects nothing and expects
    // two. One more would be an append target that was not closed.
    EXPECT_EQ(env.box->openObjects, 3) << "the target was left open";
    mb->Close(env.ctx);
  }
}

// Nothing is stored on any refusal; storage failures are server errors, not
// the client's syntax error.
// INBOX is always there: APPEND and STATUS of it read no folder list (a
// round trip for a database storage); any other folder is looked up in it.
TEST(MBoxTargets, InboxNeedsNoFolderList) {
  struct Case {
    std::string command, folder;
    size_t lists;
  };
  // The mixed-case rows check that the name is recognised as INBOX before the choice to read the
  // list is made.
  for (const auto& c : std::vector<Case>{{"APPEND", "INBOX", 0},
                                         {"APPEND", "inbox", 0},
                                         {"APPEND", "Work", 1},
                                         {"STATUS", "INBOX", 0},
                                         {"STATUS", "Inbox", 0},
                                         {"STATUS", "Work", 1}}) {
    SCOPED_TRACE(c.command + " " + c.folder);
    Env env;
    env.box->AddFolders({"Work"});
    auto mb = env.Open();
    // Opening the mailbox may read the list too, so the command's own reads are counted as a
    // difference.
    const size_t before = env.box->Logged("ListFolders").size();
    if (c.command == "APPEND")
      EXPECT_TRUE(mb->AppendMessage(env.ctx, c.folder, "", "", kMsg));
    else
      EXPECT_TRUE(mb->FolderStatus(env.ctx, c.folder, {"MESSAGES"}));
    EXPECT_EQ(env.box->Logged("ListFolders").size() - before, c.lists);
    mb->Close(env.ctx);
  }
}

TEST(MBoxAppend, Refusals) {
  struct Case {
    std::string name, folder, date;
    // Maps a storage call, with its folder where the key names one, to the text of the error it
    // shall return; an empty text becomes "list failed".
    std::map<std::string, std::string> fail;
    int64_t quotaMB;
    int64_t usageBytes;
    Error want;         // a shared value, or empty when wantText is the error's text
    std::string wantText;
    // Counts the removals of half-made messages: one after a failed write or a refused AddMsg,
    // none when no message object was obtained or when the message had already been added.
    int destroyed;
  };
  const int64_t M = 1024 * 1024;
  // The full mailbox row uses exactly 1 MiB of a 1 MB quota, so reaching the limit is enough for a
  // refusal. In the row "destroy fails" the error of the clean-up is reported in place of the
  // write's.
  for (const auto& c : std::vector<Case>{
           {"bad character", "Wo^rk", "", {}, 0, 0, oe::ErrImapMailboxInvalidName(), "", 0},
           {"shared root", "Shared", "", {}, 0, 0, oe::ErrImapMailboxSharedFolderRoot(), "", 0},
           {"missing folder", "Nope", "", {}, 0, 0, oe::ErrImapMailboxNameDoesNotExists(), "", 0},
           {"full mailbox", "Work", "", {}, 1, M, oe::ErrImapUserQuotaExceeded(), "", 0},
           {"quota unknown", "Work", "", {{"ListFolders", ""}}, 1, 0, {}, "list failed", 0},
           {"named zone", "Work", "5-Mar-2024 09:15:00 EST", {}, 0, 0, oe::ErrImapSyntaxError(), "", 0},
           {"no new message", "Work", "", {{"GetReaderWriterForNewMessage Work", "no space"}}, 0, 0,
            oe::ErrImapMailboxOsError(), "", 0},
           {"write fails", "Work", "", {{"RW.Write Work", "disk full"}}, 0, 0, oe::ErrImapMailboxOsError(), "", 1},
           {"destroy fails", "Work", "", {{"RW.Write Work", "disk full"}, {"RW.Destroy Work", "cannot remove"}}, 0, 0,
            {}, "cannot remove", 1},
           {"storage refuses", "Work", "", {{"AddMsg Work", "database is locked"}}, 0, 0, {}, "database is locked", 1},
           {"close fails", "Work", "", {{"RW.Close Work", "close failed"}}, 0, 0, {}, "close failed", 0},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.storage->Answer("have_shared_folders", true);
    env.storage->Answer("get_shared_folder_root", std::string("Shared"));
    env.udb->quotas["bob@example.com"] = c.quotaMB;
    env.box->AddFolders({"Work", "Shared"});
    // The usage is booked on INBOX while the append goes to Work, so the quota cannot be checked
    // against the target folder alone.
    env.box->Data("INBOX").usage = c.usageBytes;
    auto mb = env.Open();
    auto folders = env.box->folders.size();
    // Failures are planted after Open, so that the append meets them and the opening does not.
    for (const auto& [k, v] : c.fail) {
      env.box->fail[k] = commerr::New(v.empty() ? "list failed" : v);
    }
    auto r = mb->AppendMessage(env.ctx, c.folder, "", c.date, kMsg);
    ASSERT_FALSE(r);
    // Rows with a shared error are matched by identity, so added context does not matter. The
    // others compare the text and make sure that a storage failure is not taken for a syntax
    // error.
    if (c.want) {
      EXPECT_TRUE(commerr::Is(r.error(), c.want)) << Txt(r.error());
    } else {
      EXPECT_EQ(Txt(r.error()), c.wantText);
      EXPECT_FALSE(commerr::Is(r.error(), oe::ErrImapSyntaxError()));
    }
    // A refused append, such as the one to Nope, must not create its target.
    EXPECT_EQ(env.box->folders.size(), folders);
    // A message whose close failed was already added.
    EXPECT_EQ(env.box->Data("Work").msgs.size(), c.name == "close fails" ? 1u : 0u);
    EXPECT_EQ(env.box->destroyed, c.destroyed);
    EXPECT_EQ(env.box->openObjects, 2) << "the target was left open";
    mb->Close(env.ctx);
  }
  // No limit: a mailbox of any size takes the message.
  Env env;
  env.box->Data("INBOX").usage = 900 * M;
  auto mb = env.Open();
  EXPECT_TRUE(mb->AppendMessage(env.ctx, "INBOX", "", "", kMsg));
  mb->Close(env.ctx);
}

// The steps build on each other: the expunge removes b and c, and the store and fetch that follow
// work on the two messages left.
TEST(MBoxMessages, ExpungeStoreSearchFetch) {
  Env env;
  env.box->AddFolders({"Work"});
  for (auto [b, f] : std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", "\\Deleted"}, {"c", "\\Deleted"},
                                                                      {"d", ""}}) {
    env.box->Put("Work", b, f.empty() ? std::vector<std::string>{} : std::vector<std::string>{f});
  }
  auto mb = env.Open();
  ASSERT_TRUE(mb->SelectFolder(env.ctx, "Work", false));

  auto x = mb->ExpungeMessages(env.ctx);
  ASSERT_TRUE(x);
  // Numbers are reported as they stand at each removal: b goes as 2, c then moves up from 3 to 2
  // and goes as 2 again.
  EXPECT_EQ(*x, (std::vector<uint64_t>{2, 2}));
  env.box->fail["ExpungeReturnNums"] = commerr::New("db gone");
  auto xe = mb->ExpungeMessages(env.ctx);
  ASSERT_FALSE(xe);
  EXPECT_TRUE(commerr::IsTracedError(xe.error()));

  struct StoreCase {
    std::string op, want;
  };
  for (const auto& c : std::vector<StoreCase>{{"+", "+FLAGS"}, {"-", "-FLAGS"}, {"", "FLAGS"}}) {
    env.box->log.clear();
    ASSERT_TRUE(mb->Store(env.ctx, "1:*", c.op, "\\Seen \\Flagged", true, true));
    // The operator becomes part of the item name, the flags gain parentheses, and the two true
    // arguments appear as uid and silent.
    EXPECT_EQ(env.box->Logged("GetStoreIter"),
              (std::vector<std::string>{"GetStoreIter Work 1:* " + c.want + " (\\Seen \\Flagged) uid silent"}));
  }
  env.box->fail["GetStoreIter"] = commerr::New("no letter left");
  EXPECT_EQ(Txt(mb->Store(env.ctx, "1", "+", "kw", false, false).error()), "no letter left");

  auto it = mb->Fetch(env.ctx, "1:2", "(UID)", false);
  ASSERT_TRUE(it);
  std::vector<uint64_t> nums;
  while ((*it)->Next(env.ctx)) nums.push_back((*it)->Val(env.ctx)->Num);
  // After the expunge a and d are messages 1 and 2, so the set 1:2 covers the whole folder.
  EXPECT_EQ(nums, (std::vector<uint64_t>{1, 2}));
  (*it)->Close(env.ctx);
  mb->Close(env.ctx);
}

// A storage failure stays a server error; only the folder's own syntax
// answer, or no iterator at all, is the client's syntax error.
TEST(MBoxMessages, FetchErrors) {
  struct Case {
    std::string name;
    Error fail;
    bool nullIter;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"storage failure", commerr::New("cannot open message file"), false, "cannot open message file"},
           {"bad items", oe::ErrImapSyntaxError(), false, "syntax error"},
           {"no iterator", {}, true, "syntax error"},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    auto mb = env.Open();
    ASSERT_TRUE(mb->SelectFolder(env.ctx, "INBOX", false));
    if (c.fail) {
      env.box->fail["GetFetchIter"] = c.fail;
    }
    // Lets the storage answer with neither an error nor an iterator, which Fetch must turn into an
    // error itself.
    env.box->nullFetchIter = c.nullIter;
    ::orvo::journal::CaptureSink sink;
    auto r = mb->Fetch(env.ctx, "1", "BODY[]", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(Txt(r.error()), c.want);
    EXPECT_EQ(commerr::Is(r.error(), oe::ErrImapSyntaxError()), c.want == "syntax error");
    if (c.fail) {
      // A planted error must also reach the journal, even when the client is told of a syntax
      // error.
      EXPECT_TRUE(sink.Contains(c.want));
    }
    mb->Close(env.ctx);
  }
}

TEST(MBoxMessages, SearchCharsets) {
  struct Case {
    std::string charset, query, passed, err;
  };
  // Without a charset the bytes pass through untouched, even when they are not valid UTF-8. The
  // name is matched without regard to case or outer blanks. The windows-1251 row grows from 6
  // bytes of text to 12, as each Cyrillic letter takes two bytes in UTF-8.
  for (const auto& c : std::vector<Case>{
           {"", "SUBJECT \xcf\xf0", "SUBJECT \xcf\xf0", ""},
           {"utf-8", "SUBJECT \xd0\x9f", "SUBJECT \xd0\x9f", ""},
           {" UTF-8 ", "TEXT x", "TEXT x", ""},
           {"windows-1251", "SUBJECT \xcf\xf0\xe8\xe2\xe5\xf2", "SUBJECT \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
            ""},
           {"x-unknown", "ALL", "", "charset is nil"},
       }) {
    SCOPED_TRACE(c.charset);
    Env env;
    auto mb = env.Open();
    ASSERT_TRUE(mb->SelectFolder(env.ctx, "INBOX", false));
    env.box->log.clear();
    auto r = mb->Search(env.ctx, c.charset, c.query, true);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Txt(r.error()), c.err);
      // An unknown charset is refused before the storage is asked to search.
      EXPECT_TRUE(env.box->Logged("GetSearchIter").empty());
    } else {
      ASSERT_TRUE(r) << Txt(r.error());
      EXPECT_EQ(env.box->Logged("GetSearchIter"), (std::vector<std::string>{"GetSearchIter INBOX " + c.passed + " uid"}));
      (*r)->Close(env.ctx);
    }
    mb->Close(env.ctx);
  }
}

TEST(MBoxCopy, TargetsQuotaFiguresAndErrors) {
  struct Case {
    std::string name, selected, target;
    std::map<std::string, std::string> fail;
    Error want;
    std::string wantText;
  };
  // Names are compared after normalising, so .Work is the same folder as Work, and Inbox the same
  // as INBOX.
  for (const auto& c : std::vector<Case>{
           {"copies", "Work", "Archive", {}, {}, ""},
           {"into inbox", "Work", "inbox", {}, {}, ""},
           {"same folder", "Work", ".Work", {}, oe::ErrImapMailboxSameFolder(), ""},
           {"inbox onto itself", "INBOX", "Inbox", {}, oe::ErrImapMailboxSameFolder(), ""},
           {"missing target", "Work", "Nope", {}, oe::ErrImapMailboxNameDoesNotExists(), ""},
           {"shared root", "Work", "Shared", {}, oe::ErrImapMailboxSharedFolderRoot(), ""},
           {"bad character", "Work", "A^", {}, oe::ErrImapMailboxInvalidName(), ""},
           {"quota stop", "Work", "Archive", {{"CopyTo", "quota"}}, oe::ErrImapUserQuotaExceeded(), ""},
           {"usage unknown", "Work", "Archive", {{"GetUsage Archive", "usage failed"}}, {}, "usage failed"},
           {"target cannot be opened", "Work", "Archive", {{"GetFolder Archive", "open failed"}}, {}, "open failed"},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    env.storage->Answer("have_shared_folders", true);
    env.storage->Answer("get_shared_folder_root", std::string("Shared"));
    env.storage->SetTrashAdditionalQuota(50);
    env.udb->quotas["bob@example.com"] = 2;
    env.box->AddFolders({"Work", "Archive", "Shared"});
    // The two messages hold 3000 + 2048 = 5048 bytes, or 4.93 KiB, which is passed on as 4.
    env.box->Put("Work", std::string(3000, 'x'));
    env.box->Put("INBOX", std::string(2048, 'y'));
    auto mb = env.Open();
    ASSERT_TRUE(mb->SelectFolder(env.ctx, c.selected, false));
    for (const auto& [k, v] : c.fail) {
      // The word "quota" is a marker for the shared quota error, which the Is check can match;
      // other texts become plain errors.
      env.box->fail[k] = v == "quota" ? oe::ErrImapUserQuotaExceeded() : commerr::New(v);
    }
    env.box->log.clear();
    auto s = mb->Copy(env.ctx, "1:*", c.target, true);
    if (!c.want && c.wantText.empty()) {
      ASSERT_TRUE(s) << Txt(s.error());
      std::string dst = mb->NormalizeFolderName(c.target);
      // Quota 2 MB, usage (3000 + 2048 bytes) 4 KiB, trash quota 2 + 50 MB.
      EXPECT_EQ(env.box->Logged("CopyTo"),
                (std::vector<std::string>{"CopyTo " + c.selected + " " + dst + " 1:* 2048 4 53248 uid"}));
    } else {
      ASSERT_FALSE(s);
      if (c.want) {
        EXPECT_TRUE(commerr::Is(s.error(), c.want)) << Txt(s.error());
      } else {
        EXPECT_EQ(Txt(s.error()), c.wantText);
      }
      // Only the quota row fails inside CopyTo; the other errors must come before any copying
      // starts. The test for an empty map has to stand first, because its begin() cannot be
      // dereferenced.
      if (c.fail.empty() || c.fail.begin()->first != "CopyTo") {
        EXPECT_TRUE(env.box->Logged("CopyTo").empty());
      }
    }
    // A selected INBOX adds no open object, while a selected Work is the third.
    EXPECT_EQ(env.box->openObjects, c.selected == "INBOX" ? 2 : 3) << "the target was left open";
    mb->Close(env.ctx);
  }
}

}  // namespace
}  // namespace orvo::mailengine::mbox
