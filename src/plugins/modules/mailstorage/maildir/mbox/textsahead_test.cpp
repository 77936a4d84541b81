#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// A FETCH of texts that no message has stored yet computes the next
// messages' texts ahead, on threads; what it answers is what commands of one
// message each answer: past the window of stored texts, around messages
// whose texts are stored, for a file another object renamed during the
// FETCH (found under its new name) and one removed by hand (skipped).
TEST(MaildirFolder, TextsComputedAheadAreThoseOfOneMessageAtATime) {
  constexpr int kN = 700;
  auto fill = [&](Env& env) {
    for (int i = 0; i < kN; ++i) {
      std::string bytes =
          i % 3 == 0 ? fmt::format("From: a@example.org\r\nSubject: m{}\r\nMIME-Version: 1.0\r\n"
                                   "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                   "Content-Type: text/plain\r\n\r\none {}\r\n--b\r\n"
                                   "Content-Type: text/html\r\n\r\n<p>two</p>\r\n--b--\r\n",
                                   i, i)
                     : Msg(fmt::format("s{}", i), size_t(20 + i));
      std::ofstream(fmt::format("{}/cur/{}.M{}P1.host:2,", env.inboxDir, 1700000000 + i, i)) << bytes;
    }
  };
  const std::string q = "(UID ENVELOPE BODYSTRUCTURE)";
  Env one;
  auto o = one.Inbox();
  ASSERT_TRUE(o);
  fill(one);
  ASSERT_TRUE(o->RefreshNumbers(one.ctx));
  std::vector<std::string> want;
  for (int n = 1; n <= kN; ++n) {
    auto got = Fetch(one, *o, std::to_string(n), q);
    ASSERT_EQ(got.size(), 1u);
    want.push_back(got[0]);
  }

  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  fill(e);
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  // Stored before: a run around them leaves them out.
  for (const char* n : {"40", "41", "300", "650"}) ASSERT_EQ(Fetch(e, *a, n, q).size(), 1u);
  ASSERT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), 4);
  auto it = a->GetFetchIter(e.ctx, "1:*", q, false);
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<std::string> got;
  auto b = e.Inbox();
  while ((*it)->Next(e.ctx)) {
    auto v = (*it)->Val(e.ctx);
    ASSERT_TRUE(v) << v.error().Text();
    got.push_back(fmt::format("{} {}", v->Num, v->Items));
    if (got.size() == 20) {
      e.Store(*b, "600", "+", "\\Flagged", false, true);
      for (const auto& n : CurNames(e.inboxDir)) {
        if (n.starts_with("1700000619.")) { ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + n)); }
      }
    }
  }
  EXPECT_TRUE((*it)->Close(e.ctx));
  want.erase(want.begin() + 619);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  EXPECT_EQ(SqlCount(e.inboxDir, "select count(*) from structure"), kN - 1);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
