/*
 * Keeps a mailbox's subscribed folder names in a SQLite table behind the IMAP subscription
 * interface. Subscribe, Subscribed and Unsubscribe first go through Ready, which opens the
 * database and adds the defaults on the first call and returns at once while it stays open. Close
 * hands the open handle on, so db_ is the state that ties the calls together.
 */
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
  subscription(std::string settingsRoot, std::string inboxDir, std::string mailDomain)
      : settingsRoot_(std::move(settingsRoot)), inboxDir_(std::move(inboxDir)), mailDomain_(std::move(mailDomain)) {}

  Status Close(const Context&) override {
    // Without an earlier successful Ready there is no handle to hand over.
    if (!db_.IsOpen()) return Ok();
    sql::KeepSubscriptionDb(inboxDir_, std::move(db_));
    return Ok();
  }

  Status Subscribe(const Context& ctx, const std::string& name) override {
    ORVO_TRY(Ready(ctx));
    return Add(name);
  }

  Result<std::vector<std::string>> Subscribed(const Context& ctx) override {
    ORVO_TRY(Ready(ctx));
    return List();
  }

  Status Unsubscribe(const Context& ctx, const std::string& name) override {
    ORVO_TRY(Ready(ctx));
    ORVO_TRY(tools::InSavepoint(db_, "unsubscribe", [&]() -> Status {
      // A name that is not in the list matches no row, and the call still returns Ok.
      auto st = ORVO_TRY(db_.Cached("DELETE FROM subscription WHERE folder = ?"));
      st->BindAll(name);
      ORVO_TRY(st->Run());
      return Ok();
    }));
    return Ok();
  }

 private:
  // The list is opened at its first use (a session that never looks at it
  // opens no file), and "INBOX" and the default folders it does not hold yet
  // are subscribed then, in one transaction; a failure leaves it closed, for
  // the next use to try again.
  Status Ready(const Context& ctx) {
    if (db_.IsOpen()) return Ok();
    db_ = ORVO_TRY(sql::OpenSubscriptionDb(inboxDir_));
    // The look at the list and the inserts share one write transaction, so no other session can
    // add the same defaults in between.
    Status st = tools::InWriteTx(db_, "default_subscriptions", [&]() -> Status {
      auto have = ORVO_TRY(List());
      auto has = [&](const std::string& n) { return std::find(have.begin(), have.end(), n) != have.end(); };
      if (!has("INBOX")) ORVO_TRY(Add("INBOX"));
      auto defs = ORVO_TRY(actions::GetDefDirs(ctx, settingsRoot_, mailDomain_));
      for (const auto& [role, name] : defs) {
        std::string u7 = helpers::ToImap4Utf7(name);
        // The comparison uses the encoded name, since that is the form stored; a name whose
        // encoding is empty is left out.
        if (u7.empty() || has(u7)) continue;
        ORVO_TRY(Add(u7));
      }
      return Ok();
    });
    // Replacing the handle makes IsOpen() false again; otherwise the next call would take a list
    // without its defaults for ready.
    if (!st) db_ = sq::Db();
    return st;
  }

  Status Add(const std::string& name) {
    // A savepoint can nest where a plain BEGIN cannot: Add runs on its own from Subscribe and
    // inside Ready's transaction.
    ORVO_TRY(tools::InSavepoint(db_, "subscribe", [&]() -> Status {
      auto st = ORVO_TRY(db_.Cached("INSERT INTO subscription(folder) VALUES (?)"));
      st->BindAll(name);
      ORVO_TRY(st->Run());
      return Ok();
    }));
    return Ok();
  }

  Result<std::vector<std::string>> List() {
    auto st = ORVO_TRY(db_.Cached("SELECT folder FROM subscription ORDER BY id"));
    // The cached statement outlives this call, so it has to be reset on every way out, also when
    // Step fails halfway.
    sq::ResetGuard g(*st);
    std::vector<std::string> out;
    while (true) {
      bool row = ORVO_TRY(st->Step());
      if (!row) break;
      out.push_back(st->Text(0));
    }
    return out;
  }

  sq::Db db_;
  std::string settingsRoot_;
  std::string inboxDir_;
  std::string mailDomain_;
};

}  // namespace

Result<std::shared_ptr<orvotypes::ImapSubscription>> newSubscription(const Context&,
                                                                     const std::string& settingsRoot,
                                                                     const std::string& inboxDir,
                                                                     const std::string& mailDomain) {
  return std::shared_ptr<orvotypes::ImapSubscription>(std::make_shared<subscription>(settingsRoot, inboxDir, mailDomain));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
