/*
 * Tests flag changes on a real maildir folder, both by what a client is told and by the letters
 * the file names in cur/ carry. A table drives single STOREs against one message, and a second
 * test hands out keyword letters until none is left. The last two tests let a writer thread rename
 * files through its own folder object while another object reads the same directory, since one
 * object may be used by only one thread at a time.
 */
#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

TEST(MaildirFolder, StoreRenamesWithSortedLettersAndTexts) {
  struct Case {
    const char* name;
    const char* letters;  // before
    const char* op;
    const char* flags;
    bool uid;
    bool silent;
    const char* wantLetters;
    // Empty when the command changed nothing or was silent; a message left without flags still
    // answers "FLAGS ()".
    const char* wantText;
  };
  // The first row traced: the file carries T (\Deleted), so replacing counts one name gone and two
  // new, and the file gets the two letters sorted to FS. The text follows the letters, hence
  // \Flagged before \Seen although the command had them the other way round.
  const Case cases[] = {
      {"replace", "T", "", "\\Seen \\Flagged", false, false, "FS", "FLAGS (\\Flagged \\Seen)"},
      {"replace same in other case", "S", "FLAGS", "\\seen", false, false, "S", ""},
      {"add existing", "S", "+", "\\SEEN", false, false, "S", ""},
      {"add sorts letters", "S", "+FLAGS", "(\\Draft \\Answered)", false, false, "DRS",
       "FLAGS (\\Draft \\Answered \\Seen)"},
      {"remove all", "FS", "-", "\\Seen \\Flagged", false, false, "", "FLAGS ()"},
      {"remove unknown keyword", "S", "-", "Nothing", false, false, "S", ""},
      {"uid store", "", "+", "\\Deleted", true, false, "T", "UID 1 FLAGS (\\Deleted)"},
      {"silent still renames", "", "+FLAGS.SILENT", "\\Flagged", false, false, "F", ""},
      {"silent flag", "", "+", "\\Flagged", false, true, "F", ""},
      {"unknown operation", "S", "*", "\\Flagged", false, false, "S", ""},
      {"letter without row dropped", "Sz", "+", "\\Flagged", false, false, "FS", "FLAGS (\\Flagged \\Seen)"},
      {"recent is not stored", "", "+", "\\Recent", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto inbox = e.Inbox();
    ASSERT_TRUE(inbox);
    std::string mid = e.Add(*inbox, Msg("s"));
    // Done before the look, so that the view the store works on already comes from the file with
    // these letters.
    e.SetLetters(e.inboxDir, mid, c.letters);
    ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
    auto texts = e.Store(*inbox, "1", c.op, c.flags, c.uid, c.silent);
    // One message gives one text, even if that text is empty.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], c.wantText);
    auto names = CurNames(e.inboxDir);
    ASSERT_EQ(names.size(), 1u);
    // Only letters of known names are written back, so the z of "Sz" is gone after an add that
    // concerns another flag.
    EXPECT_EQ(Letters(names[0]), c.wantLetters);
  }
}

TEST(MaildirFolder, KeywordLettersInOrderAndNoLetterLeft) {
  Env e;
  auto inbox = e.Inbox();
  ASSERT_TRUE(inbox);
  std::string mid = e.Add(*inbox, Msg("k"));
  ASSERT_TRUE(inbox->RefreshNumbers(e.ctx));
  auto texts = e.Store(*inbox, "1", "+", "Project k2 k3 k4");
  ASSERT_EQ(texts.size(), 1u);
  // Keywords take the free letters in order: A, B, C and then E, because D already stands for
  // \Draft.
  EXPECT_EQ(Letters(CurNames(e.inboxDir)[0]), "ABCE");
  // A keyword is reported as first stored, whatever case the client used.
  texts = e.Store(*inbox, "1", "", "PROJECT");
  EXPECT_EQ(texts, (std::vector<std::string>{"FLAGS (Project)"}));
  auto known = inbox->FlagLetter(e.ctx, "project");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, std::optional<char>('A'));
  auto unknown = inbox->FlagLetter(e.ctx, "never-used");
  ASSERT_TRUE(unknown);
  // Looking a name up must give it no letter, or it would use up a place in the pool that is
  // filled below.
  EXPECT_FALSE(unknown->has_value());

  // Fill the pool (56 keywords in all), then ask for one more.
  std::string many;
  // kw4 to kw55 are 52 names; with the four stored above that makes 56.
  for (int i = 4; i < 56; ++i) many += fmt::format(" kw{}", i);
  texts = e.Store(*inbox, "1", "+", many);
  ASSERT_EQ(texts.size(), 1u);
  auto flagsNow = inbox->ExistingFlags(e.ctx);
  ASSERT_TRUE(flagsNow);
  // The 56 keywords and the six flags that are not keywords.
  EXPECT_EQ(flagsNow->size(), 62u);
  std::string before = CurNames(e.inboxDir)[0];
  auto it = inbox->GetStoreIter(e.ctx, "1", "+", "\\Seen one-too-many", false, false);
  // The refusal comes while the iterator is made, before a first Next could rename a file.
  ASSERT_FALSE(it);
  EXPECT_TRUE(commerr::Is(it.error(), flags::ErrNoMoreSigns()));
  EXPECT_EQ(CurNames(e.inboxDir)[0], before);  // nothing changed, not even \Seen
}

// A writer renaming flags and a reader walking the folder at the same time.
TEST(MaildirFolder, ConcurrentFlagRenamesAndExpungeWhileReading) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  const int n = 40;
  for (int i = 0; i < n; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto w = GetInbox(e.ctx, kRoot, e.inboxDir, kDomain);
    ASSERT_TRUE(w);
    for (int round = 0; round < 20; ++round) {
      // Even rounds set and odd rounds clear, so that each round has names to change; after round
      // 19 \Seen is off again.
      auto it = (*w)->GetStoreIter(e.ctx, "1:*", round % 2 ? "-" : "+", "\\Seen", false, true);
      ASSERT_TRUE(it);
      while ((*it)->Next(e.ctx)) ASSERT_TRUE((*it)->Val(e.ctx));
      (void)(*it)->Close(e.ctx);
    }
    // Expunge the even UIDs while the reader goes on.
    std::string set;
    // UIDs 2, 4 and so on to 40, half of the messages; the odd ones keep the reader's listings
    // from running empty.
    for (int u = 2; u <= n; u += 2) set += (set.empty() ? "" : ",") + std::to_string(u);
    auto del = (*w)->GetStoreIter(e.ctx, set, "+", "\\Deleted", true, true);
    ASSERT_TRUE(del);
    while ((*del)->Next(e.ctx)) ASSERT_TRUE((*del)->Val(e.ctx));
    (void)(*del)->Close(e.ctx);
    ASSERT_TRUE((*w)->ExpungeReturnNums(e.ctx));
    stop = true;
    (void)(*w)->Close(e.ctx);
  });
  int rounds = 0;
  // At least three rounds, even when the writer finishes first.
  while (!stop || rounds < 3) {
    ++rounds;
    auto all = b->AllMessages(e.ctx);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_FALSE(all->empty());
    for (const auto& info : *all) {
      auto data = b->ReadMessage(e.ctx, info);
      if (!data) {
        // A message may be expunged between the listing and its read, so "gone" is the one error
        // allowed here.
        EXPECT_TRUE(msg::IsGone(data.error())) << data.error().Text();
        continue;
      }
      EXPECT_NE(data->find("Subject: m"), std::string::npos);
    }
    auto view = b->GetCurrentMsgCount(e.ctx);
    ASSERT_TRUE(view);
    EXPECT_GT(*view, 0u);
  }
  writer.join();
  // The writer has ended, so this look must find exactly the 20 messages left, whatever the rounds
  // above counted.
  ASSERT_TRUE(b->CheckRecent(e.ctx, false));
  EXPECT_EQ(*b->GetCurrentMsgCount(e.ctx), uint64_t(n / 2));
  EXPECT_EQ(CurNames(e.inboxDir).size(), size_t(n / 2));
  EXPECT_TRUE(fs::is_empty(e.inboxDir + "/tmp"));
  EXPECT_EQ(e.Uids(*b, "1:*").size(), size_t(n / 2));
}

// Flag renames by another object never hide a message: while a writer sets
// and clears \Flagged on every message over and over, each FETCH, SEARCH and
// STORE of a reader reaches every message (a file renamed while a listing of
// cur/ runs may be missing from that listing, and a file may be renamed
// between the look at its name and its read or rename).
TEST(MaildirFolder, FlagRenamesHideNoMessageFromReaders) {
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  // Many files make a listing of cur/ last long enough for renames to fall into it.
  const size_t n = 1500;
  for (size_t i = 0; i < n; ++i) e.Add(*a, Msg(fmt::format("m{}", i)));
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  auto b = e.Inbox();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->RefreshNumbers(e.ctx));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto w = GetInbox(e.ctx, kRoot, e.inboxDir, kDomain);
    ASSERT_TRUE(w);
    for (int round = 0; !stop; ++round) {
      // Setting and clearing in turn keeps the files moving: a repeated "+" would change no name,
      // and ChangeFlags returns before the rename when its count is 0.
      auto it = (*w)->GetStoreIter(e.ctx, "1:*", round % 2 ? "-" : "+", "\\Flagged", false, true);
      ASSERT_TRUE(it);
      while ((*it)->Next(e.ctx)) ASSERT_TRUE((*it)->Val(e.ctx));
      (void)(*it)->Close(e.ctx);
    }
    (void)(*w)->Close(e.ctx);
  });
  // Bounds the test on a slow machine; a round already begun is still finished.
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 25 && Clock::now() < until; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto it = b->GetFetchIter(e.ctx, "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])", false);
    ASSERT_TRUE(it) << it.error().Text();
    size_t got = 0;
    while ((*it)->Next(e.ctx)) {
      auto v = (*it)->Val(e.ctx);
      ASSERT_TRUE(v) << v.error().Text();
      ++got;
    }
    // A message skipped without an error would show only in this mark and in the count below.
    EXPECT_FALSE((*it)->MissedSome());
    EXPECT_TRUE((*it)->Close(e.ctx));
    EXPECT_EQ(got, n);
    EXPECT_EQ(Search(e, *b, "ALL").size(), n);
    // The reader's own flag changes reach every message too.
    auto st = b->GetStoreIter(e.ctx, "1:*", round % 2 ? "-" : "+", "\\Answered", false, true);
    ASSERT_TRUE(st) << st.error().Text();
    // The writer may rename a file after ChangeFlags read its letters. The rename then fails with
    // ENOENT and is tried again from the letters under the name Relocate finds, so neither side's
    // flag is lost.
    size_t stored = 0;
    while ((*st)->Next(e.ctx)) {
      auto v = (*st)->Val(e.ctx);
      ASSERT_TRUE(v) << v.error().Text();
      ++stored;
    }
    EXPECT_FALSE((*st)->MissedSome());
    EXPECT_TRUE((*st)->Close(e.ctx));
    EXPECT_EQ(stored, n);
  }
  // The writer loops until it sees this, so it has to be set before the join.
  stop = true;
  writer.join();
  // One file for each message: the crossing renames neither lost nor doubled any.
  EXPECT_EQ(CurNames(e.inboxDir).size(), n);
  ASSERT_TRUE(b->Close(e.ctx));
  ASSERT_TRUE(a->Close(e.ctx));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
