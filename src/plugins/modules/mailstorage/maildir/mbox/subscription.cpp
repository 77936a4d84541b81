#include "plugins/modules/mailstorage/maildir/mbox/subscription.h"

#include <algorithm>

#include "plugins/modules/mailstorage/maildir/actions/settings.h"
#include "plugins/modules/mailstorage/maildir/sql/sql.h"
#include "plugins/modules/mailstorage/maildir/tools/tools.h"
#include "qaxlibs/helpers/helpers.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace {

namespace sq = ::orvo::util::sqlite;

class subscription : public orvotypes::ImapSubscription {
 public:
  subscription(sq::Db db, std::string inboxDir) : db_(std::move(db)), inboxDir_(std::move(inboxDir)) {}

  Status Close(const Context&) override {
    if (!db_.IsOpen()) return Ok();
    sql::KeepSubscriptionDb(inboxDir_, std::move(db_));
    return Ok();
  }

  Status Subscribe(const Context&, const std::string& name) override {
    ORVO_TRY(tools::InSavepoint(db_, "subscribe", [&]() -> Status {
      auto st = ORVO_TRY(db_.Cached("INSERT INTO subscription(folder) VALUES (?)"));
      st->BindAll(name);
      ORVO_TRY(st->Run());
      return Ok();
    }));
    return Ok();
  }

  Result<std::vector<std::string>> Subscribed(const Context&) override {
    auto st = ORVO_TRY(db_.Cached("SELECT folder FROM subscription ORDER BY id"));
    sq::ResetGuard g(*st);
    std::vector<std::string> out;
    while (true) {
      bool row = ORVO_TRY(st->Step());
      if (!row) break;
      out.push_back(st->Text(0));
    }
    return out;
  }

  Status Unsubscribe(const Context&, const std::string& name) override {
    ORVO_TRY(tools::InSavepoint(db_, "unsubscribe", [&]() -> Status {
      auto st = ORVO_TRY(db_.Cached("DELETE FROM subscription WHERE folder = ?"));
      st->BindAll(name);
      ORVO_TRY(st->Run());
      return Ok();
    }));
    return Ok();
  }

 private:
  sq::Db db_;
  std::string inboxDir_;
};

Result<std::shared_ptr<orvotypes::ImapSubscription>> Open(const Context& ctx, const std::string& settingsRoot,
                                                          const std::string& inboxDir,
                                                          const std::string& mailDomain) {
  auto db = ORVO_TRY(sql::OpenSubscriptionDb(inboxDir));
  auto sub = std::make_shared<subscription>(std::move(db), inboxDir);
  auto have = ORVO_TRY(sub->Subscribed(ctx));
  auto has = [&](const std::string& n) { return std::find(have.begin(), have.end(), n) != have.end(); };
  if (!has("INBOX")) ORVO_TRY(sub->Subscribe(ctx, "INBOX"));
  auto defs = ORVO_TRY(actions::GetDefDirs(ctx, settingsRoot, mailDomain));
  for (const auto& [role, name] : defs) {
    std::string u7 = helpers::ToImap4Utf7(name);
    if (u7.empty() || has(u7)) continue;
    ORVO_TRY(sub->Subscribe(ctx, u7));
  }
  return std::shared_ptr<orvotypes::ImapSubscription>(std::move(sub));
}

}  // namespace

Result<std::shared_ptr<orvotypes::ImapSubscription>> newSubscription(const Context& ctx,
                                                                     const std::string& settingsRoot,
                                                                     const std::string& inboxDir,
                                                                     const std::string& mailDomain) {
  auto sub = Open(ctx, settingsRoot, inboxDir, mailDomain);
  if (!sub) return commerr::Fail(sub.error());
  return *sub;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
