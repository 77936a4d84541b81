// Stand-in plug-ins of each kind for registry and run-loop tests: they count
// Init, Open and Close and answer nothing else.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::testing {

// The counts are atomic, so a test can read them while another thread runs the plug-in. Atomics
// cannot be copied, which makes the fakes holding them non-copyable too.
struct PluginCounters {
  std::atomic<int> inits{0};
  // Among these fakes only FakeSmtpQueue raises opens and closes; in the others both stay 0.
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
};

// Answers the calls common to the plug-in kinds; a derived fake adds those of its own kind. Plugin
// is a virtual base so that this class and a kind's interface can share one Plugin object, with
// the overrides here serving both.
class FakePluginBase : public virtual orvotypes::Plugin {
 public:
  // An empty desc is replaced by one made from the name: "fakeQueue" gives "fakeQueue
  // description".
  FakePluginBase(std::string name, int64_t kind, std::string desc = "")
      : name_(std::move(name)), kind_(kind), desc_(desc.empty() ? name_ + " description" : std::move(desc)) {}
  Status DelSettings(const Context&, const std::string&) override { return Ok(); }
  Result<std::any> Do(const Context&, const std::string&, const orvotypes::DoArgs&) override;
  Result<std::string> GetDesc(const Context&) override { return desc_; }
  Result<orvotypes::ParamRows> GetEmptySettings(const Context&) override { return orvotypes::ParamRows{}; }
  Result<std::string> GetName(const Context&) override { return name_; }
  Result<int64_t> GetPType(const Context&) override { return kind_; }
  // Always empty, even after SetSettings, which reports success and drops what it was given.
  Result<orvotypes::ParamRows> GetSettings(const Context&, const std::string&) override {
    return orvotypes::ParamRows{};
  }
  Result<std::string> GetVersion(const Context&) override { return std::string("test"); }
  // Repeated calls succeed as well, so a plug-in initialised twice shows inits at 2.
  bool Init(const Context&) override {
    counters.inits++;
    return true;
  }
  bool IsShared(const Context&) override { return false; }
  Status SetSettings(const Context&, const std::string&, const orvotypes::FormParams&) override { return Ok(); }
  Result<std::any> Web(const Context&, const std::string&, const std::string&,
                       const orvotypes::FormParams&) override;
  bool WebExists(const Context&) override { return false; }

  // Public for tests to read. Nothing here resets it, so the counts run for the life of the
  // object.
  PluginCounters counters;

 protected:
  // Has to stay declared before desc_: members are initialised in this order, and the default
  // description reads name_ after the constructor's argument was moved into it.
  std::string name_;
  int64_t kind_;
  std::string desc_;
};

// A user database without users: lists come back empty and a lookup by address fails.
class FakeUserDB : public FakePluginBase, public orvotypes::UserDBPlugin {
 public:
  explicit FakeUserDB(std::string name = "fakeUserDB") : FakePluginBase(std::move(name), orvotypes::kUserDB) {}
  // A successful Result holding false: the login is refused, which is different from the database
  // failing.
  Result<bool> Auth(const Context&, const std::string&, const std::string&, const std::string&, bool) override {
    return false;
  }
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>> GetGALAllObjectsInfos(const Context&,
                                                                                       const std::string&) override {
    return std::vector<std::shared_ptr<orvotypes::GALObjectInfo>>{};
  }
  // Succeeds with a null pointer, so a caller has to test the pointer as well as the Result.
  Result<std::shared_ptr<orvotypes::GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string&,
                                                                     const std::string&) override {
    return std::shared_ptr<orvotypes::GALObjectInfo>{};
  }
  // Returns the address unchanged, with no change of case, and succeeds even for addresses
  // UserByEmail does not know.
  Result<std::string> NormalEmail(const Context&, const std::string&, const std::string& e) override { return e; }
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string&) override;
  Result<int64_t> UserQuotaMB(const Context&, const std::string&, const std::string&) override { return 0; }
};

// A user database of groups for the console's page tests: each group has a name, an address (or none) and its
// members. It answers "get_group_name_list" (the names, in order), "get_group_email_list" (the addresses of the
// groups that have one, in order) and "user_groups" (the names of the groups whose members hold the "email"), and
// expands a group's address to its members. It knows no user (every address with knowsAll); other actions fail as
// FakePluginBase's do.
class FakeGroupsUserDB : public FakeUserDB {
 public:
  struct Group {
    // An empty email means the group has no address; it is then left out of the address list and
    // cannot be expanded.
    std::string name, email;
    std::vector<std::string> members;
  };
  explicit FakeGroupsUserDB(std::string name = "groupsUserDB", std::vector<Group> g = {})
      : FakeUserDB(std::move(name)), groups(std::move(g)) {}
  // Groups of these names, without an address or members.
  static std::vector<Group> Named(const std::vector<std::string>& names);
  Result<std::any> Do(const Context& ctx, const std::string& cmd, const orvotypes::DoArgs& args) override;
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string&, const std::string& email) override;
  Result<std::string> UserByEmail(const Context& ctx, const std::string& id, const std::string& email) override;

  // Tests may change the list between calls, and the next call sees it because nothing is cached.
  // There is no lock, so it must not change while another thread is calling.
  std::vector<Group> groups;
  // Affects UserByEmail only: Auth still refuses every login.
  bool knowsAll = false;
};

// A mail store with no mail: quotas and the mailbox count are 0, and opening an inbox is an error.
class FakeMailstorage : public FakePluginBase, public orvotypes::MailstoragePlugin {
 public:
  explicit FakeMailstorage(std::string name = "fakeStorage")
      : FakePluginBase(std::move(name), orvotypes::kMailstorage) {}
  Result<int64_t> GetDefaultQuota(const Context&, const std::string&) override { return 0; }
  Result<std::shared_ptr<orvotypes::ImapFolder>> GetInbox(const Context&, const std::string&,
                                                          const std::string&) override;
  Result<uint64_t> GetMboxCount(const Context&, const std::string&) override { return 0; }
  // No smart host is a null pointer in a successful Result, unlike GetInbox, which fails.
  Result<std::shared_ptr<orvotypes::SmartHost>> GetSmartHost(const Context&, const std::string&) override {
    return std::shared_ptr<orvotypes::SmartHost>{};
  }
  Result<int64_t> GetTrashAdditionalQuota(const Context&, const std::string&) override { return 0; }
};

// A queue that stays empty and keeps no state but the counters. Calls that change an item report
// success without looking for it, while those that should hand out a message or a reader-writer
// fail.
class FakeSmtpQueue : public FakePluginBase, public orvotypes::SmtpQueuePlugin {
 public:
  explicit FakeSmtpQueue(std::string name = "fakeQueue") : FakePluginBase(std::move(name), orvotypes::kSmtpQueue) {}
  // Counted without regard to Open: a Close with no Open before it, or a second Close, still adds
  // one, so a test can compare the two counts.
  Status Close(const Context&) override {
    counters.closes++;
    return Ok();
  }
  Status DeleteQueueItem(const Context&, const std::string&) override { return Ok(); }
  Result<std::shared_ptr<orvotypes::ImapMessage>> GetAsImapMessage(const Context&, std::string_view) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetNewMsgReaderWriter(const Context&) override;
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetQueueItemReaderWriter(const Context&,
                                                                                  const std::string&) override;
  // An empty list, not an error, so a loop over the queue simply finds no work.
  Result<std::vector<std::shared_ptr<orvotypes::QueueItem>>> GetQueueItems(const Context&) override {
    return std::vector<std::shared_ptr<orvotypes::QueueItem>>{};
  }
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetTempReaderWriter(const Context&) override;
  // Stays false after MarkAsSeen for the same item, since that call records nothing.
  Result<bool> IsSeen(const Context&, const std::string&, const std::string&) override { return false; }
  Status MarkAsSeen(const Context&, const std::string&, const std::string&) override { return Ok(); }
  Status Open(const Context&) override {
    counters.opens++;
    return Ok();
  }
  // The retry values are dropped, and no later call gives them back.
  Status UpdateQueueRetry(const Context&, const std::string&, int64_t, int64_t) override { return Ok(); }
};

}  // namespace orvo::testing
