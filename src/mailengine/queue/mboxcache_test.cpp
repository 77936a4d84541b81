// The pass's cache of opened mailboxes: lending, limits, and that a lent
// mailbox still sees what other mailbox objects changed meanwhile.
#include "mailengine/queue/mboxcache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mailengine/queue/errors.h"
#include "mailengine/queue/local.h"
#include "mailengine/queue/queue_testenv.h"

namespace orvo::mailengine::queue {
namespace {

using testenv::QueueEnv;
using testenv::Txt;

std::shared_ptr<mbox::MBox> Take(QueueEnv& env, MBoxCache& c, const std::string& address) {
  auto mb = c.Take(env.ctx, address);
  EXPECT_TRUE(mb) << (mb ? "" : Txt(mb.error()));
  return mb ? *mb : nullptr;
}

TEST(MBoxCache, LendsOneObjectPerDeliveryAndReusesIdleOnes) {
  QueueEnv env;
  MBoxCache cache;
  auto a = Take(env, cache, "bob@d.org");
  auto b = Take(env, cache, "bob@d.org");  // a is still out: a second object
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  cache.Give(env.ctx, "bob@d.org", a, true);
  cache.Give(env.ctx, "bob@d.org", b, true);
  EXPECT_EQ(cache.IdleCount(), 2u);
  auto ann = Take(env, cache, "ann@d.org");
  EXPECT_NE(ann, a);
  EXPECT_NE(ann, b);
  EXPECT_EQ(Take(env, cache, "bob@d.org"), b);  // the most recently given back
  // A failed delivery's mailbox is closed, not kept.
  cache.Give(env.ctx, "ann@d.org", ann, false);
  EXPECT_EQ(ann->Inbox, nullptr);
  EXPECT_EQ(cache.IdleCount(), 1u);
  cache.CloseAll(env.ctx);
  EXPECT_EQ(cache.IdleCount(), 0u);
  EXPECT_EQ(a->Inbox, nullptr);
}

TEST(MBoxCache, ClosesBeyondCountAndIdleLimits) {
  QueueEnv env;
  {
    MBoxCache cache(2);
    auto bob = Take(env, cache, "bob@d.org"), ann = Take(env, cache, "ann@d.org"),
         carol = Take(env, cache, "carol@d.org");
    for (auto& [addr, mb] : {std::pair{"bob@d.org", bob}, {"ann@d.org", ann}, {"carol@d.org", carol}})
      cache.Give(env.ctx, addr, mb, true);
    EXPECT_EQ(cache.IdleCount(), 2u);
    EXPECT_EQ(bob->Inbox, nullptr);  // the oldest went
    EXPECT_NE(carol->Inbox, nullptr);
  }
  MBoxCache cache(8, std::chrono::milliseconds(1));
  auto bob = Take(env, cache, "bob@d.org");
  cache.Give(env.ctx, "bob@d.org", bob, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto again = Take(env, cache, "bob@d.org");
  EXPECT_NE(again, bob);
  EXPECT_EQ(bob->Inbox, nullptr);
  EXPECT_EQ(cache.IdleCount(), 0u);
}

orvotypes::DeliveryItem Item(const std::string& rcpt, const std::string& body) {
  orvotypes::DeliveryItem di;
  di.MID = "q1";
  di.Sender = "ann@d.org";
  di.Rcpt = rcpt;
  di.Body = body;
  return di;
}

std::string Msg(size_t kib) {
  std::string line(1022, 'x');
  std::string body = "From: ann@d.org\r\nSubject: s\r\n\r\n";
  for (size_t i = 0; i < kib; ++i) body += line + "\r\n";
  return body;
}

// Deliveries through the cache see a folder removed and mail stored by other
// mailbox objects (an IMAP session, another process) since the last delivery.
TEST(MBoxCache, LentMailboxSeesChangesMadeElsewhere) {
  QueueEnv env;
  auto cache = std::make_shared<MBoxCache>();
  auto ctx = WithMBoxCache(env.ctx, cache);

  auto di = Item("carol@d.org", Msg(1));
  ASSERT_TRUE(DeliverMsg(ctx, di, "carol@d.org"));
  ASSERT_EQ(cache->IdleCount(), 1u);
  {
    // carol's quota is 1 MB: another session fills her Sent folder.
    auto other = mbox::MBox::NewMBox(env.ctx, "carol@d.org");
    ASSERT_TRUE(other) << Txt(other.error());
    auto st = (*other)->AppendMessage(env.ctx, "Sent", "", "", Msg(1100));
    ASSERT_TRUE(st) << Txt(st.error());
    ASSERT_TRUE((*other)->Close(env.ctx));
  }
  auto full = Item("carol@d.org", Msg(1));
  auto st = DeliverMsg(ctx, full, "carol@d.org");
  ASSERT_FALSE(st);
  EXPECT_TRUE(commerr::Is(st.error(), ErrQueueQuotaExceeded())) << Txt(st.error());
  EXPECT_EQ(env.Mails("carol").size(), 1u);

  // bob's whole mailbox removed while his opened mailbox is idle: the next
  // delivery opens it anew and stores the copy.
  auto b1 = Item("bob@d.org", Msg(1));
  ASSERT_TRUE(DeliverMsg(ctx, b1, "bob@d.org"));
  std::filesystem::remove_all(env.MailDir("bob", ""));
  auto b2 = Item("bob@d.org", Msg(2));
  auto st2 = DeliverMsg(ctx, b2, "bob@d.org");
  ASSERT_TRUE(st2) << Txt(st2.error());
  ASSERT_EQ(env.Mails("bob").size(), 1u);
  EXPECT_EQ(env.Mails("bob")[0], b2.Body);
}

// One pass with several workers and many messages per mailbox: every copy
// stored once, none lost.
TEST(MBoxCache, PassDeliversEveryMessageOnce) {
  QueueEnv env;
  for (int i = 0; i < 12; ++i)
    env.Queue("ann@d.org", {"bob@d.org", "carol@d.org"},
              "From: ann@d.org\r\nMessage-ID: <p" + std::to_string(i) + "@c>\r\n\r\nbody " + std::to_string(i) +
                  "\r\n");
  env.Pass();
  if (!env.Items().empty()) {
    ADD_FAILURE() << "items left after the pass";
    for (const auto& l : env.sink.Lines())
      if (l.priority <= 4) ADD_FAILURE() << l.msg;
  }
  for (const char* u : {"bob", "carol"}) {
    auto mails = env.Mails(u);
    ASSERT_EQ(mails.size(), 12u) << u;
    std::set<std::string> bodies;
    for (const auto& m : mails) bodies.insert(m.substr(m.find("\r\n\r\n")));
    EXPECT_EQ(bodies.size(), 12u) << u;
  }
}

}  // namespace
}  // namespace orvo::mailengine::queue
