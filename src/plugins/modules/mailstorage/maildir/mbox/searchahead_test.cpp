#include "plugins/modules/mailstorage/maildir/mbox/folder_testenv.h"
#include "plugins/modules/mailstorage/maildir/mbox/searchahead.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {
namespace {

// Message i holds the word in its body when i % 5 == 0, each time in
// another form: upper case, a base64 part, a quoted-printable soft break
// inside the word, the HTML part of an alternative, the header of an
// attached message; the others hold near misses. One message is larger
// than a run reads ahead.
std::string SearchMsgBytes(int i, bool large) {
  const bool hit = i % 5 == 0;
  const std::string head = fmt::format("From: a@example.org\r\nSubject: m{}\r\nMIME-Version: 1.0\r\n", i);
  const std::string pad = large ? std::string(BodyAhead::kMaxMessageBytes, 'p') + "\r\n" : "";
  switch ((i / 5) % 5) {
    case 0:
      return head + "Content-Type: text/plain\r\n\r\n" + pad + (hit ? "a NEEDLE here\r\n" : "a NEEDL E here\r\n");
    case 1:  // "the needle" / "the needlx"
      return head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             (hit ? "dGhlIG5lZWRsZQ==\r\n" : "dGhlIG5lZWRseA==\r\n");
    case 2:
      return head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             (hit ? "nee=\r\ndle\r\n" : "nee=\r\n dle\r\n");
    case 3:
      return head + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                    "plain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" +
             (hit ? "Needle" : "Noodle") + "</p>\r\n--b--\r\n";
    default:
      return head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
                    "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: " +
             (hit ? "needle" : "thread") + "\r\n\r\ninner\r\n--b--\r\n";
  }
}

// SEARCH with a body key reads the next messages' bodies ahead, on threads;
// what it answers is what reading one message at a time answers: in every
// form of body, for the message left to the command (larger than a run
// reads), through NOT and beside a header key, for a file another object
// renamed during the SEARCH (found under its new name) and one removed by
// hand (skipped).
TEST(MaildirFolder, SearchBodyReadAheadAnswersAsOneMessageAtATime) {
  constexpr int kN = 600, kLarge = 125, kRenamed = 400, kRemoved = 450;
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < kN; ++i)
    std::ofstream(fmt::format("{}/cur/{}.M{}P1.host:2,", e.inboxDir, 1700000000 + i, i)) << SearchMsgBytes(i, i == kLarge);
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  auto numsWhere = [&](auto keep) {
    std::vector<uint64_t> out;
    for (int i = 0; i < kN; ++i)
      if (keep(i)) out.push_back(uint64_t(i + 1));
    return out;
  };
  struct Case {
    const char* query;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"BODY needle", numsWhere([](int i) { return i % 5 == 0; })},
      {"NOT BODY needle", numsWhere([](int i) { return i % 5 != 0; })},
      {"SUBJECT m1 BODY needle", numsWhere([](int i) { return i % 5 == 0 && std::to_string(i).starts_with("1"); })},
      {"TEXT m12", numsWhere([](int i) { return std::to_string(i).starts_with("12"); })},
  };
  for (const auto& c : cases) EXPECT_EQ(Search(e, *a, c.query), c.want) << c.query;

  // A file renamed and one removed after the SEARCH began, before the run
  // that holds them is read.
  auto b = e.Inbox();
  auto it = a->GetSearchIter(e.ctx, "BODY needle", false);
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<uint64_t> got;
  for (int step = 0; (*it)->Next(e.ctx); ++step) {
    auto v = (*it)->Val(e.ctx);
    ASSERT_TRUE(v) << v.error().Text();
    if (*v) got.push_back(*v);
    if (step == 20) {
      e.Store(*b, std::to_string(kRenamed + 1), "+", "\\Flagged", false, true);
      for (const auto& n : CurNames(e.inboxDir)) {
        if (n.starts_with(fmt::format("{}.", 1700000000 + kRemoved))) { ASSERT_TRUE(fs::remove(e.inboxDir + "/cur/" + n)); }
      }
    }
  }
  EXPECT_TRUE((*it)->Close(e.ctx));
  EXPECT_EQ(got, numsWhere([](int i) { return i % 5 == 0 && i != kRemoved; }));
}

// A key before the body key that leaves most messages out (UNSEEN here,
// one message in 50) ends the reading ahead after the first run: the
// bodies of the messages it passes by are not read; the answer is as
// before.
TEST(MaildirFolder, SearchBodyOfFewMessagesReadsLittleAhead) {
  constexpr int kN = 600;
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  for (int i = 0; i < kN; ++i)
    std::ofstream(fmt::format("{}/cur/{}.M{}P1.host:2,{}", e.inboxDir, 1700000000 + i, i, i % 50 == 0 ? "" : "S"))
        << SearchMsgBytes(i, false);
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  std::vector<uint64_t> want;
  for (int i = 0; i < kN; i += 50) want.push_back(uint64_t(i + 1));
  const uint64_t before = BodyAhead::JobsRead();
  EXPECT_EQ(Search(e, *a, "UNSEEN BODY needle"), want);
  EXPECT_LE(BodyAhead::JobsRead() - before, 2 * BodyAhead::kFirstRun);
}

// The runs of all SEARCHes of the process hold at most the process's
// read-ahead bytes at once: three SEARCHes taken a step at a time together
// stay within a limit smaller than one run would read, and answer as
// before; what they held is given back when they end.
TEST(MaildirFolder, SearchesTogetherHoldAtMostTheProcessReadAhead) {
  constexpr int kN = 120;
  constexpr int64_t kLimit = 1 << 20;
  Env e;
  auto a = e.Inbox();
  ASSERT_TRUE(a);
  const std::string pad(60 << 10, 'p');
  for (int i = 0; i < kN; ++i)
    std::ofstream(fmt::format("{}/cur/{}.M{}P1.host:2,", e.inboxDir, 1700000000 + i, i))
        << fmt::format("Subject: m{}\r\n\r\n{}\r\n{}\r\n", i, pad, i % 3 == 0 ? "needle" : "noodle");
  ASSERT_TRUE(a->RefreshNumbers(e.ctx));
  std::vector<uint64_t> want;
  for (int i = 0; i < kN; i += 3) want.push_back(uint64_t(i + 1));

  const int64_t before = AheadBytes::InUse();
  AheadBytes::SetProcessLimit(kLimit);
  std::vector<std::shared_ptr<orvotypes::ImapSearchIter>> its;
  std::vector<std::vector<uint64_t>> got(3);
  for (int k = 0; k < 3; ++k) {
    auto it = a->GetSearchIter(e.ctx, "BODY needle", false);
    ASSERT_TRUE(it) << it.error().Text();
    its.push_back(std::move(*it));
  }
  int64_t most = 0;
  for (bool more = true; more;) {
    more = false;
    for (int k = 0; k < 3; ++k) {
      if (!its[k]->Next(e.ctx)) continue;
      more = true;
      auto v = its[k]->Val(e.ctx);
      ASSERT_TRUE(v) << v.error().Text();
      if (*v) got[k].push_back(*v);
      most = std::max(most, AheadBytes::InUse() - before);
    }
  }
  for (auto& it : its) EXPECT_TRUE(it->Close(e.ctx));
  its.clear();
  AheadBytes::SetProcessLimit(AheadBytes::kProcessBytes);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, kLimit);
  EXPECT_EQ(AheadBytes::InUse(), before);
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
