// The run-time record and the plug-in interfaces of every plug-in kind.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/records.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::orvotypes {

// Plug-in kinds.
enum PType : int64_t {
  kUserDB = 1,
  kMailstorage = 2,
  kSmtpQueue = 3,
  kSettingsDb = 4,
  kMisc = 99,
};

// One row of a settings form: [type code, key, label, value (, extra)].
using ParamRow = nlohmann::json;
using ParamRows = std::vector<ParamRow>;
// Named arguments of Do.
using DoArgs = std::map<std::string, std::any>;
using FormParams = std::map<std::string, std::string>;

// The text argument `name` of a Do call; "argument %s is missing" or
// "argument %s is not a text" (traced) otherwise.
Result<std::string> TextArg(const DoArgs& args, const char* name);

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Status DelSettings(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::any> Do(const Context& ctx, const std::string& cmd, const DoArgs& args) = 0;
  virtual Result<std::string> GetDesc(const Context& ctx) = 0;
  virtual Result<ParamRows> GetEmptySettings(const Context& ctx) = 0;
  virtual Result<std::string> GetName(const Context& ctx) = 0;
  virtual Result<int64_t> GetPType(const Context& ctx) = 0;
  virtual Result<ParamRows> GetSettings(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> GetVersion(const Context& ctx) = 0;
  virtual bool Init(const Context& ctx) = 0;
  virtual bool IsShared(const Context& ctx) = 0;
  virtual Status SetSettings(const Context& ctx, const std::string& id, const FormParams& options) = 0;
  virtual Result<std::any> Web(const Context& ctx, const std::string& id, const std::string& action,
                               const FormParams& params) = 0;
  virtual bool WebExists(const Context& ctx) = 0;
};

class MiscPlugin : public virtual Plugin {};

class UserDBPlugin : public virtual Plugin {
 public:
  virtual Result<bool> Auth(const Context& ctx, const std::string& sourceID, const std::string& username,
                            const std::string& password, bool master) = 0;
  virtual Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& sourceID,
                                                       const std::string& alias) = 0;
  virtual Result<std::vector<std::shared_ptr<GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context& ctx, const std::string& sourceID) = 0;
  virtual Result<std::shared_ptr<GALObjectInfo>> GetGALObjectInfo(const Context& ctx, const std::string& sourceID,
                                                                  const std::string& email) = 0;
  virtual Result<std::string> NormalEmail(const Context& ctx, const std::string& sourceID,
                                          const std::string& email) = 0;
  virtual Result<std::string> UserByEmail(const Context& ctx, const std::string& sourceID,
                                          const std::string& email) = 0;
  virtual Result<int64_t> UserQuotaMB(const Context& ctx, const std::string& sourceID,
                                      const std::string& email) = 0;
  // A text that is another one once the password of the user with this
  // address has changed (a source that keeps the password's digest answers
  // that digest); failing as UserByEmail does for a user the source does not
  // know. A source that cannot tell answers what UserByEmail answers.
  virtual Result<std::string> PasswordStamp(const Context& ctx, const std::string& sourceID,
                                            const std::string& email) {
    return UserByEmail(ctx, sourceID, email);
  }
};

class MailstoragePlugin : public virtual Plugin {
 public:
  virtual Result<int64_t> GetDefaultQuota(const Context& ctx, const std::string& mailDomain) = 0;
  virtual Result<std::shared_ptr<ImapFolder>> GetInbox(const Context& ctx, const std::string& mailDomain,
                                                       const std::string& lp) = 0;
  virtual Result<uint64_t> GetMboxCount(const Context& ctx, const std::string& mailDomain) = 0;
  virtual Result<std::shared_ptr<SmartHost>> GetSmartHost(const Context& ctx, const std::string& mailDomain) = 0;
  virtual Result<int64_t> GetTrashAdditionalQuota(const Context& ctx, const std::string& mailDomain) = 0;
};

class SmtpQueuePlugin : public virtual Plugin {
 public:
  virtual Status Close(const Context& ctx) = 0;
  virtual Status DeleteQueueItem(const Context& ctx, const std::string& qId) = 0;
  // buf: the whole message held in memory.
  virtual Result<std::shared_ptr<ImapMessage>> GetAsImapMessage(const Context& ctx, std::string_view buf) = 0;
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetNewMsgReaderWriter(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetQueueItemReaderWriter(const Context& ctx,
                                                                                const std::string& qId) = 0;
  virtual Result<std::vector<std::shared_ptr<QueueItem>>> GetQueueItems(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetTempReaderWriter(const Context& ctx) = 0;
  virtual Result<bool> IsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) = 0;
  virtual Status MarkAsSeen(const Context& ctx, const std::string& mId, const std::string& rcpt) = 0;
  // MarkAsSeen(mId, rcpt) followed by DeleteQueueItem(qId); a store that can
  // commits both at once. The seen mark is never lost while the item goes.
  virtual Status MarkAsSeenAndDelete(const Context& ctx, const std::string& mId, const std::string& rcpt,
                                     const std::string& qId) {
    if (auto st = MarkAsSeen(ctx, mId, rcpt); !st) return st;
    return DeleteQueueItem(ctx, qId);
  }
  virtual Status Open(const Context& ctx) = 0;
  virtual Status UpdateQueueRetry(const Context& ctx, const std::string& qId, int64_t retryCount,
                                  int64_t lastTryTime) = 0;
  // Whether a message of about bytes fits now; false when the store's disk
  // is (nearly) full. A store that cannot tell says true.
  virtual Result<bool> HasRoom(const Context&, uint64_t /*bytes*/) { return true; }
};

class SettingsDbPlugin : public virtual Plugin {
 public:
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Del(const Context& ctx, const std::string& name) = 0;
  virtual Status FloatListAppend(const Context& ctx, const std::string& name, double value) = 0;
  virtual bool FloatListContains(const Context& ctx, const std::string& name, double value) = 0;
  virtual Status FloatListExclude(const Context& ctx, const std::string& name, double value) = 0;
  virtual std::shared_ptr<BanList> GetBanList(const Context& ctx) = 0;
  virtual Result<bool> GetBool(const Context& ctx, const std::string& name) = 0;
  virtual std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) = 0;
  virtual Result<double> GetFloat(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<double>> GetFloatList(const Context& ctx, const std::string& name) = 0;
  virtual Result<int64_t> GetInt(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<int64_t>> GetIntList(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> GetString(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::string>> GetStringList(const Context& ctx, const std::string& name) = 0;
  virtual Status IntListAppend(const Context& ctx, const std::string& name, int64_t value) = 0;
  virtual bool IntListContains(const Context& ctx, const std::string& name, int64_t value) = 0;
  virtual Status IntListExclude(const Context& ctx, const std::string& name, int64_t value) = 0;
  virtual Status Open(const Context& ctx, const std::map<std::string, std::string>& params) = 0;
  virtual Status SetBool(const Context& ctx, const std::string& name, bool value) = 0;
  virtual Status SetFloat(const Context& ctx, const std::string& name, double value) = 0;
  virtual Status SetFloatList(const Context& ctx, const std::string& name, const std::vector<double>& values) = 0;
  virtual Status SetInt(const Context& ctx, const std::string& name, int64_t value) = 0;
  virtual Status SetIntList(const Context& ctx, const std::string& name, const std::vector<int64_t>& values) = 0;
  virtual Status SetString(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual Status SetStringList(const Context& ctx, const std::string& name,
                               const std::vector<std::string>& values) = 0;
  virtual Status StrListAppend(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual bool StrListContains(const Context& ctx, const std::string& name, const std::string& value) = 0;
  virtual Status StrListExclude(const Context& ctx, const std::string& name, const std::string& value) = 0;
  // Whether any value is stored under the key (the defaults step writes only absent keys).
  virtual Result<bool> Has(const Context& ctx, const std::string& name) = 0;
};

// The registry's interface.
class PluginEngine {
 public:
  virtual ~PluginEngine() = default;
  virtual Result<std::shared_ptr<Plugin>> Get(const Context& ctx, const std::string& name, int64_t pType) = 0;
  virtual Result<std::vector<std::shared_ptr<Plugin>>> GetAll(const Context& ctx, int64_t pType) = 0;
  virtual Result<std::vector<std::pair<std::string, std::string>>> GetPluginNamesDesc(const Context& ctx,
                                                                                       int64_t pType) = 0;
  virtual void Init(const Context& ctx) = 0;
  virtual int64_t MailstoragePluginCount(const Context& ctx) = 0;
  virtual int64_t MiscPluginCount(const Context& ctx) = 0;
  virtual Status Set(const Context& ctx, const std::string& name, int64_t pType, std::shared_ptr<Plugin> plugin) = 0;
  virtual int64_t SettingsDbPluginCount(const Context& ctx) = 0;
  virtual int64_t SmtpQueuePluginCount(const Context& ctx) = 0;
  virtual void Unset(const std::string& name, int64_t pType) = 0;
  virtual int64_t UserDBPluginCount(const Context& ctx) = 0;
};

// The restart signal of a run: Request from any task, the run loop waits.
class RestartSignal {
 public:
  // Sends a restart request; false when the run has already stopped.
  bool Request();
  // Waits until a request arrives or d passes; true on a request.
  bool WaitFor(std::chrono::milliseconds d);
  bool Requested();
  void Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool closed_ = false;
};

struct CtxValuesStruct {
  bool Debug = false;
  std::string NodeID;
  std::string DataDir;
  std::shared_ptr<SettingsDbPlugin> Settings;
  std::shared_ptr<PluginEngine> Plugins;
  std::shared_ptr<SmtpQueuePlugin> Queue;
  std::shared_ptr<RestartSignal> Restart;
  std::string Edition;
};

}  // namespace orvo::orvotypes
