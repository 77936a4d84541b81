#include "plugins/modules/mailstorage/pgsql2/boxes/numberings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/boxes_testenv.h"
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "qaxlibs/helpers/bytesrw.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {
namespace {

using test::BoxEnv;
using test::Txt;

// A folder object's first refresh starts from the numbering another object
// of the process read last: while the folder's count and largest UID stay,
// the state statement sends no list of UIDs (its count and last UID are
// those of the numbering kept, not the "none" that asks for the list);
// after another session's expunge and delivery that keep the count, the
// next object reads the new list.
TEST_F(Boxes, AFirstRefreshTakesTheNumberingReadBefore) {
  BoxEnv env(db());
  const std::string user = env.NewUser();
  auto a = env.Inbox(user);
  ASSERT_TRUE(a);
  for (const char* s : {"n1", "n2", "n3"}) ASSERT_TRUE(env.Append(*a, "INBOX", test::Message(s)));
  ASSERT_TRUE(a->GetMboxInfo(env.ctx, false));
  // The end the state statement compares with ($4, $5): -1 asks for the list.
  auto refresh = [&](Folder& f) {
    std::vector<std::string> ends;
    Result<orvotypes::ImapMboxInfo> info;
    {
      util::pg::ObserveStatements watch([&](std::string_view sql, const util::pg::Params& p) {
        if (sql.find("uidvalidity") != std::string_view::npos && p.size() >= 5)
          ends.push_back(p[3].value.value_or("NULL") + "," + p[4].value.value_or("NULL"));
      });
      info = f.GetMboxInfo(env.ctx, true);
    }
    EXPECT_TRUE(info) << Txt(info.error());
    return ends;
  };
  auto uids = [&] {
    const auto ids = env.Uids(*a);
    return std::vector<uint64_t>(ids.begin(), ids.end());
  };
  auto u = uids();
  auto b = env.Inbox(user);
  ASSERT_TRUE(b);
  EXPECT_EQ(refresh(*b), std::vector<std::string>{fmt::format("3,{}", u.back())});
  EXPECT_EQ(b->ClientNumbering()->Uids(), u);

  const std::string msg = ifaces::Table(a->Prefix(), "message");
  env.Exec("delete from " + msg + " where id = $1", {int64_t(u[1])});
  ASSERT_TRUE(env.Append(*a, "INBOX", test::Message("n4")));
  const auto before = u;
  u = uids();
  ASSERT_EQ(u.size(), 3u);
  auto c = env.Inbox(user);
  ASSERT_TRUE(c);
  refresh(*c);
  EXPECT_EQ(c->ClientNumbering()->Uids(), u);
  // b's own numbering stays what its client was told until it refreshes.
  EXPECT_EQ(b->ClientNumbering()->Uids(), before);
  refresh(*b);
  EXPECT_EQ(b->ClientNumbering()->Uids(), u);
}

// SELECT's figures come from one moment of the folder: a message another
// session appends while they are read is either counted below UIDNEXT or
// not counted at all. The append runs just after the statement that reads
// UIDNEXT.
TEST_F(Boxes, SelectCountsOnlyMessagesBelowUidNext) {
  for (bool refreshed : {false, true}) {
    SCOPED_TRACE(refreshed ? "folder known" : "first refresh");
    BoxEnv env(db());
    const std::string lp = env.NewUser();
    auto a = env.Inbox(lp), b = env.Inbox(lp);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(env.Append(*b, "INBOX", test::Message("n1")));
    if (refreshed) {
      ASSERT_TRUE(a->GetMboxInfo(env.ctx, false));
    }
    ASSERT_TRUE(env.Append(*b, "INBOX", test::Message("n2")));
    Result<orvotypes::ImapMboxInfo> info;
    {
      bool stateRead = false;
      test::StepBefore other(
          [&](std::string_view sql) {
            if (stateRead) return true;
            stateRead = sql.find("uidnext") != std::string_view::npos;
            return false;
          },
          [&] { env.Append(*b, "INBOX", test::Message("n3")); });
      info = a->GetMboxInfo(env.ctx, false);
    }
    ASSERT_TRUE(info) << Txt(info.error());
    const auto& known = a->ClientNumbering()->Uids();
    EXPECT_EQ(info->Exists, known.size());
    ASSERT_FALSE(known.empty());
    EXPECT_LT(known.back(), info->Uidnext);
  }
}

// Drains an iterator into "num items" texts.
template <typename It>
std::vector<std::string> Rows(const Context& ctx, const std::shared_ptr<It>& it) {
  std::vector<std::string> out;
  while (it->Next(ctx)) {
    auto v = it->Val(ctx);
    if (!v) {
      out.push_back("error: " + Txt(v.error()));
    } else if constexpr (std::is_same_v<It, orvotypes::ImapSearchIter>) {
      out.push_back(std::to_string(*v));
    } else {
      out.push_back(std::to_string(v->Num) + " " + v->Items);
    }
  }
  EXPECT_TRUE(it->Close(ctx));
  return out;
}

// Two objects on one folder (two sessions): what one removes or adds does
// not change the numbers the other answers in until its next refresh.
TEST_F(Boxes, EachObjectKeepsTheNumbersItTold) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  auto a = env.Inbox(lp), b = env.Inbox(lp);
  ASSERT_TRUE(a && b);
  for (const char* s : {"n1", "n2", "n3", "n4"}) ASSERT_TRUE(env.Append(*a, "INBOX", test::Message(s)));
  ASSERT_TRUE(a->GetMboxInfo(env.ctx, false));
  auto bi = b->GetMboxInfo(env.ctx, false);
  ASSERT_TRUE(bi);
  EXPECT_EQ(bi->Exists, 4u);
  const auto uids = env.Uids(*b);
  ASSERT_TRUE(env.Flag(*a, "1", "\\Deleted", false));
  auto x = a->ExpungeReturnNums(env.ctx);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, (std::vector<uint64_t>{1}));
  ASSERT_TRUE(env.Append(*a, "INBOX", test::Message("n5")));

  // b: message 4 is still the fourth; the one a removed answers nothing, the
  // one a added is not numbered yet.
  auto f = b->GetFetchIter(env.ctx, "1:*", "(UID)", false);
  ASSERT_TRUE(f) << Txt(f.error());
  EXPECT_EQ(Rows(env.ctx, *f), (std::vector<std::string>{fmt::format("2 UID {}", uids[1]),
                                                         fmt::format("3 UID {}", uids[2]),
                                                         fmt::format("4 UID {}", uids[3])}));
  auto u = b->GetFetchIter(env.ctx, std::to_string(uids[3]), "(FLAGS)", true);
  ASSERT_TRUE(u);
  auto urows = Rows(env.ctx, *u);
  ASSERT_EQ(urows.size(), 1u);
  EXPECT_EQ(urows[0].rfind("4 ", 0), 0u) << urows[0];
  auto st = b->GetStoreIter(env.ctx, "3:4", "+FLAGS", "\\Flagged", false, false);
  ASSERT_TRUE(st) << Txt(st.error());
  auto srows = Rows(env.ctx, *st);
  ASSERT_EQ(srows.size(), 2u);
  EXPECT_EQ(srows[0].rfind("3 ", 0), 0u) << srows[0];
  EXPECT_EQ(srows[1].rfind("4 ", 0), 0u) << srows[1];
  auto se = b->GetSearchIter(env.ctx, "FLAGGED", false);
  ASSERT_TRUE(se) << Txt(se.error());
  EXPECT_EQ(Rows(env.ctx, *se), (std::vector<std::string>{"3", "4"}));
  // A message set in the criteria is read in b's numbers too.
  se = b->GetSearchIter(env.ctx, "3:4 FLAGGED", false);
  ASSERT_TRUE(se) << Txt(se.error());
  EXPECT_EQ(Rows(env.ctx, *se), (std::vector<std::string>{"3", "4"}));
  se = b->GetSearchIter(env.ctx, "2", true);
  ASSERT_TRUE(se) << Txt(se.error());
  EXPECT_EQ(Rows(env.ctx, *se), (std::vector<std::string>{std::to_string(uids[1])}));
  auto archive = b->GetFolder(env.ctx, "Archive");
  ASSERT_TRUE(archive);
  ASSERT_TRUE(b->CopyTo(env.ctx, "4", 0, 0, 0, *archive, false));
  EXPECT_EQ(env.Subjects(**archive), (std::vector<std::string>{"n4"}));
  // The copy has its header section too.
  auto af = (*archive)->GetFetchIter(env.ctx, "1", "(BODY.PEEK[HEADER.FIELDS (Subject)])", false);
  ASSERT_TRUE(af) << Txt(af.error());
  auto arows = Rows(env.ctx, *af);
  ASSERT_EQ(arows.size(), 1u);
  EXPECT_NE(arows[0].find("Subject: n4\r\n"), std::string::npos) << arows[0];

  // b's own expunge reports in b's numbers.
  ASSERT_TRUE(env.Flag(*b, std::to_string(uids[2]), "\\Deleted"));
  x = b->ExpungeReturnNums(env.ctx);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, (std::vector<uint64_t>{3}));

  // The refresh takes the folder as it is.
  bi = b->GetMboxInfo(env.ctx, false);
  ASSERT_TRUE(bi);
  EXPECT_EQ(bi->Exists, 3u);
  f = b->GetFetchIter(env.ctx, "3", "(UID)", false);
  ASSERT_TRUE(f);
  auto last = Rows(env.ctx, *f);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0], fmt::format("3 UID {}", uids[3]));
}

// FETCH names flag ids through the object's cache; a keyword another object
// made since is read from the table, not left out.
TEST_F(Boxes, FlagNamesOfKeywordsMadeElsewhere) {
  BoxEnv env(db());
  const std::string lp = env.NewUser();
  auto a = env.Inbox(lp), b = env.Inbox(lp);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(env.Append(*a, "INBOX", test::Message("n1")));
  // b takes the message as recent: a's FLAGS show the stored flags only.
  ASSERT_TRUE(b->GetMboxInfo(env.ctx, false));
  ASSERT_TRUE(a->GetMboxInfo(env.ctx, false));
  auto f = a->GetFetchIter(env.ctx, "1", "(FLAGS)", false);
  ASSERT_TRUE(f) << Txt(f.error());
  EXPECT_EQ(Rows(env.ctx, *f), (std::vector<std::string>{"1 FLAGS ()"}));
  for (const char* kw : {"Project$x", "\\Flagged"}) {
    auto st = b->GetStoreIter(env.ctx, "1", "+FLAGS", kw, false, true);
    ASSERT_TRUE(st) << Txt(st.error());
    Rows(env.ctx, *st);
  }
  f = a->GetFetchIter(env.ctx, "1", "(FLAGS)", false);
  ASSERT_TRUE(f) << Txt(f.error());
  EXPECT_EQ(Rows(env.ctx, *f), (std::vector<std::string>{"1 FLAGS (\\Flagged Project$x)"}));
}

}  // namespace
}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
