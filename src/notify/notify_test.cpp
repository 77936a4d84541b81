/*
 * Checks the notices by what lands in the queue: each test builds an Env, calls a notice method
 * and reads the envelope and raw message back through Items. A skipped notice also returns
 * success, so the tests count queued items and don't rely on the status alone. Bad addresses are
 * checked by the text of the error.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/sqlitefiles/sqlitefiles.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/sink.h"
#include "qaxlibs/orvofuncs/orvofuncs.h"
#include "qaxlibs/rawmessage/mimemessage.h"
#include "testing/memsettings/env.h"
#include "testing/memstorage/memstorage.h"
#include "testing/testctx.h"
#include "types/plugin_pool.h"

namespace orvo::notify {
namespace {

namespace sq = plugins::modules::smtpqueue::sqlitefiles;

// Local domains "example.com" and "other.org" served by an in-memory storage,
// the real SQLite-and-files queue store in a temporary directory.
struct Env {
  // The order of these members matters: they are destroyed in reverse, so the queue goes before
  // the temporary directory that holds its files, and the settings go last.
  testing::memsettings::SettingsEnv s;
  testing::TempDir tmp;
  std::shared_ptr<sq::SqliteFilesQueue> queue = std::make_shared<sq::SqliteFilesQueue>();
  std::shared_ptr<testing::memstorage::MemStorage> storage =
      std::make_shared<testing::memstorage::MemStorage>("memStorage");
  Env() {
    // The name given to the pool must be the same as PluginName below, since that name ties each
    // domain to this storage.
    auto pool = std::make_shared<types::PluginPool>();
    EXPECT_TRUE(pool->Set(s.ctx, "memStorage", orvotypes::kMailstorage, storage));
    s.cv->Plugins = pool;
    for (const char* d : {"example.com", "other.org"})
      EXPECT_TRUE(orvofuncs::SetMailStorage(s.ctx, {.MailDomain = d, .PluginName = "memStorage", .PluginDesc = "m"}));
    EXPECT_TRUE(s.db->SetString(s.ctx, "ServerName", "mx.example.com"));
    // Must be set before Open, so that the queue keeps its files in the temporary directory.
    EXPECT_TRUE(s.db->SetString(s.ctx, sq::SettingsRoot() + "|SMTPQueueDir", tmp.path()));
    EXPECT_TRUE(queue->Open(s.ctx));
    // Without this tempBuffer fails with "no queue store".
    s.cv->Queue = queue;
  }
  // The destructor body runs before any member is destroyed, so the context and the directory
  // still exist while the queue closes.
  ~Env() { (void)queue->Close(s.ctx); }

  struct Queued {
    std::string sender, rcpt, message;
  };
  // Returns copies of all queued items. A listing that fails is recorded as a test failure and
  // gives an empty vector, so callers can go on.
  std::vector<Queued> Items() {
    std::vector<Queued> out;
    auto items = queue->GetQueueItems(s.ctx);
    EXPECT_TRUE(items);
    if (!items) return out;
    for (const auto& it : *items) {
      auto rw = queue->GetQueueItemReaderWriter(s.ctx, it->QId);
      EXPECT_TRUE(rw && *rw);
      // EXPECT doesn't stop the test, so a reader that failed to open must be tested again here;
      // its message is then left empty.
      std::string msg = rw && *rw ? *(*rw)->ReadAll() : "";
      if (rw && *rw) (void)(*rw)->Close();
      out.push_back({it->SenderEmail, it->RcptEmail, msg});
    }
    return out;
  }
};

// Looks only above the first blank line, so body text can't match. A repeated header gives its
// last value, and a missing one an empty string.
std::string Header(const std::string& msg, const std::string& key) {
  auto end = msg.find("\r\n\r\n");
  auto v = mimemessage::GetKeyFromHeader(msg.substr(0, end), key);
  return v.empty() ? "" : v.back();
}

TEST(Notify, SenderNoticesGoToLocalSendersFromTheirDomainsDaemon) {
  journal::CaptureSink sink;
  Env e;
  // The upper-case domain matches the stored "example.com" without regard to case, so the
  // recipient's domain, which is not local, is never needed.
  auto n = NewNotification("m1@mx", "bob@EXAMPLE.COM", "carol@remote.net");
  ASSERT_TRUE(n.DeliveryRemoteSrvFail(e.s.ctx, "mx.remote.net [192.0.2.1]", "550 no such user"));
  auto items = e.Items();
  ASSERT_EQ(items.size(), 1u);
  // The delivery domain as it is stored, the envelope recipient the sender.
  EXPECT_EQ(items[0].sender, "delivery-daemon@example.com");  // NewQueueMessage lower-cases
  EXPECT_EQ(items[0].rcpt, "bob@example.com");
  const auto& m = items[0].message;
  // Written by the daemon, not in the sender's name; the failed message's
  // addresses are in the text.
  EXPECT_EQ(Header(m, "From"), "delivery-daemon@example.com");
  EXPECT_EQ(Header(m, "To"), "carol@remote.net");
  EXPECT_NE(m.find("Received:"), std::string::npos);
  // The body is base64, so the Russian text can be searched only after decoding.
  std::string text = testing::DecodeBase64(m.substr(m.find("\r\n\r\n")));
  // The text keeps the sender's spelling as passed in, although the envelope address is
  // lower-cased.
  EXPECT_NE(text.find("Отправитель: bob@EXAMPLE.COM\nПолучатель: carol@remote.net\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Сервер получателя: mx.remote.net [192.0.2.1]\n"), std::string::npos) << text;
  // queueNotice writes this line only when Debug is set and after AddToQueue has succeeded.
  EXPECT_TRUE(sink.Has(6, "[SMTP queue MID=m1@mx] queued remote_server_fail notify to sender: bob@EXAMPLE.COM"));
}

TEST(Notify, SkipsAndExternalSenders) {
  Env e;
  // The first three cases allow external notices, so their zero can't come from the external rule.
  // The last two differ only in the flag, which shows that the flag alone decides.
  struct Case {
    const char* sender;
    bool allowExternal;
    size_t queued;
  } cases[] = {
      {"delivery-daemon@other.org", true, 0},         // a notice about a notice
      {"empty-sender@not-exist.invalid", true, 0},    // the accepted empty sender
      {"calendars@example.com", true, 0},             // the calendar service address
      {"stranger@remote.net", false, 0},              // outside, default settings
      {"stranger@remote.net", true, 1},               // outside, allowed: from the rcpt's domain
  };
  e.storage->Answer("supports_cals_features", true);
  for (const auto& c : cases) {
    ASSERT_TRUE(e.s.db->SetBool(e.s.ctx, "AllowNotifyExternalUsers", c.allowExternal));
    // The cases share one queue, so each is measured by how much it grows.
    size_t before = e.Items().size();
    auto n = NewNotification("id", c.sender, "alice@other.org");
    ASSERT_TRUE(n.DeliveryMboxFull(e.s.ctx)) << c.sender;
    auto items = e.Items();
    ASSERT_EQ(items.size() - before, c.queued) << c.sender;
    // Only the last case queues anything, so back() is that notice. Its sender is outside, so the
    // daemon takes the recipient's domain.
    if (c.queued) {
      EXPECT_EQ(items.back().sender, "delivery-daemon@other.org");
    }
  }
  // Passes the skip rules but has no '@', so it fails the domain check before a buffer is made.
  auto bad = NewNotification("id", "nodomain", "alice@other.org");
  auto r = bad.DeliveryRetryExceeded(e.s.ctx, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "invalid sender");
  // Two spaces are trimmed to nothing, which is caught ahead of the domain check.
  auto empty = NewNotification("id", "  ", "alice@other.org");
  auto r2 = empty.DeliveryRetryThreshold(e.s.ctx, "x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(commerr::UnTrace(r2.error()).Text(), "empty sender");
}

TEST(Notify, QuotaNoticeToTheRecipient) {
  Env e;
  // The sender is outside and external notices are not switched on, yet the notice is queued,
  // because queueNotice sees the daemon address that replaced the sender.
  auto n = NewNotification("id", "someone@remote.net", "alice@OTHER.org");
  ASSERT_TRUE(n.DeliveryYourMboxQuotaThreshold(e.s.ctx, 93));
  // The object itself now holds the new sender, with the domain spelled as stored, not as
  // "OTHER.org".
  EXPECT_EQ(n.sender(), "delivery-daemon@other.org");
  auto items = e.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rcpt, "alice@other.org");
  EXPECT_EQ(Header(items[0].message, "From"), "delivery-daemon@other.org");
  // "Ящик заполнен на 93%" in the encoded Subject.
  auto subj = Header(items[0].message, "Subject");
  // "=?" opens a MIME encoded word, which a header needs to carry Cyrillic text.
  EXPECT_NE(subj.find("=?"), std::string::npos) << subj;
  // A recipient without a domain gives no address for the daemon, so the call fails before the
  // sender is replaced.
  auto bad = NewNotification("id", "someone@remote.net", "alice");
  auto r = bad.DeliveryYourMboxQuotaThreshold(e.s.ctx, 93);
  ASSERT_FALSE(r);
  EXPECT_EQ(commerr::UnTrace(r.error()).Text(), "invalid rcpt");
}

}  // namespace
}  // namespace orvo::notify
