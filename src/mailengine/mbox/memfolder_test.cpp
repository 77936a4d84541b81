/*
 * Keeps a whole mail store in memory behind the folder, subscription and message interfaces. The
 * folder, subscription and new-message objects hold a shared pointer to one MemMailbox, so a
 * change made through one object shows in the others. A scripted call goes first through
 * MemMailbox::Check, which logs it and may answer an error set by the test; the folder's own work
 * follows only when no error came back. A new message gathers its text in its own buffer and joins
 * a folder when AddMsg reads it. Opened folders and subscriptions are counted in openObjects until
 * a Close succeeds, which lets a test find objects left open.
 */
#include "mailengine/mbox/memfolder_test.h"

#include <algorithm>

#include "qaxlibs/helpers/bytesrw.h"

namespace orvo::mailengine::mbox::memtest {

namespace {

using orvotypes::ImapFolder;

// Walks its own vector, so changes to the mailbox after the iterator was made do not show in it.
// Next has to be called before the first Val.
template <typename Iter, typename V>
class VecIter : public Iter {
 public:
  explicit VecIter(std::vector<V> v) : v_(std::move(v)) {}
  // Iterators are neither logged nor counted in openObjects.
  Status Close(const Context&) override { return Ok(); }
  bool Next(const Context&) override { return ++i_ < v_.size(); }
  // at() throws when Val is called before the first Next or after the end, instead of reading
  // outside the vector.
  Result<V> Val(const Context&) override { return v_.at(i_); }

 private:
  std::vector<V> v_;
  // Starts at the largest size_t so that the first ++ in Next wraps to 0. With two values Next
  // gives index 0, then 1, then 2 < 2 ends the walk; an empty vector ends at once with 0 < 0.
  size_t i_ = static_cast<size_t>(-1);
};

// A new message whose Write, Destroy and Close can be made to fail.
class MemRW : public orvotypes::MessageReaderWriter {
 public:
  // The folder name serves as the argument for Check, so a test can fail the writes for one folder
  // with the key "RW.Write INBOX" and leave the others working.
  MemRW(const Context& ctx, std::shared_ptr<MemMailbox> mb, std::string folder)
      : inner_(helpers::NewBytesReaderWriter(ctx, "")), mb_(std::move(mb)), folder_(std::move(folder)) {}
  Status Close() override {
    if (auto e = mb_->Check("RW.Close", folder_)) return std::unexpected(e);
    return inner_->Close();
  }
  Status Destroy() override {
    // Counted before Check, so a Destroy that is made to fail still shows in the counter.
    mb_->destroyed++;
    if (auto e = mb_->Check("RW.Destroy", folder_)) return std::unexpected(e);
    return Ok();
  }
  std::string FileName() override { return inner_->FileName(); }
  std::vector<std::string> GetFlags() override { return inner_->GetFlags(); }
  std::string Name() override { return inner_->Name(); }
  std::map<std::string, std::any> Params() override { return inner_->Params(); }
  Status ReOpen() override { return inner_->ReOpen(); }
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  Result<std::string> ReadAll() override { return inner_->ReadAll(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
  void SetFlags(std::vector<std::string> f) override { inner_->SetFlags(std::move(f)); }
  Result<int64_t> Size() override { return inner_->Size(); }
  Status Sync() override { return inner_->Sync(); }
  Result<size_t> Write(std::string_view b) override {
    // A scripted failure returns before the buffer is touched: none of b is written.
    if (auto e = mb_->Check("RW.Write", folder_)) return std::unexpected(e);
    return inner_->Write(b);
  }

 private:
  std::unique_ptr<orvotypes::MessageReaderWriter> inner_;
  std::shared_ptr<MemMailbox> mb_;
  std::string folder_;
};

// Has no list of its own: names go straight to the mailbox record and stay there after Close.
class MemSubscription : public orvotypes::ImapSubscription {
 public:
  explicit MemSubscription(std::shared_ptr<MemMailbox> mb) : mb_(std::move(mb)) {}
  Status Close(const Context&) override {
    if (auto e = mb_->Check("Sub.Close")) return std::unexpected(e);
    // Matches the increment in GetSubscription. A scripted "Sub.Close" failure returns above, so
    // the object goes on counting as open.
    mb_->openObjects--;
    return Ok();
  }
  Status Subscribe(const Context&, const std::string& name) override {
    if (auto e = mb_->Check("Subscribe", name)) return std::unexpected(e);
    // Neither duplicates nor unknown folders are refused: subscribing twice lists the name twice.
    mb_->subscribed.push_back(name);
    return Ok();
  }
  Result<std::vector<std::string>> Subscribed(const Context&) override {
    if (auto e = mb_->Check("Subscribed")) return std::unexpected(e);
    return mb_->subscribed;
  }
  Status Unsubscribe(const Context&, const std::string& name) override {
    if (auto e = mb_->Check("Unsubscribe", name)) return std::unexpected(e);
    // Removes each copy of the name; a name that was not subscribed is no error.
    std::erase(mb_->subscribed, name);
    return Ok();
  }

 private:
  std::shared_ptr<MemMailbox> mb_;
};

// Hides a return, so it stands first in a method, before any change to the record: a call made to
// fail then leaves the mailbox as it was. It needs mb_ in scope and a return type that takes
// std::unexpected.
#define MEM_CHECK(...) \
  if (auto e_ = mb_->Check(__VA_ARGS__)) return std::unexpected(e_)

// A handle that finds its folder by name. Several objects may stand for one folder and share its
// messages; the read-only state alone belongs to the single object.
class MemFolder : public ImapFolder {
 public:
  MemFolder(std::shared_ptr<MemMailbox> mb, std::string name) : mb_(std::move(mb)), name_(std::move(name)) {}

  Status AddFolder(const Context&, const std::string& name) override {
    MEM_CHECK("AddFolder", name);
    // Adding a folder that exists succeeds and changes nothing.
    if (!mb_->folders.contains(name)) mb_->AddFolders({name});
    return Ok();
  }
  Result<std::string> AddMsg(const Context&, std::shared_ptr<orvotypes::MessageReaderWriter> rw,
                             orvotypes::InternalDate date) override {
    MEM_CHECK("AddMsg", name_);
    auto& d = data();
    // Back to the start, so that ReadAll takes the whole body wherever earlier writes or reads
    // left the position.
    if (auto s = rw->Seek(0, 0); !s) return std::unexpected(s.error());
    auto body = rw->ReadAll();
    if (!body) return std::unexpected(body.error());
    // Reached after both reads succeeded, so a failed one uses up no uid. The first message of a
    // new folder gets uid 1 and leaves uidnext at 2. Of the date the time point is kept, not the
    // zone offset.
    d.msgs.push_back({d.uidnext++, rw->GetFlags(), *body, date.At});
    return std::to_string(d.msgs.back().uid);
  }
  Result<uint64_t> CheckRecent(const Context&, bool keepRecent) override {
    // The mode becomes part of the log entry, as in "CheckRecent INBOX keep". The count comes from
    // the mailbox, is the same for each folder, and is not reset by " end".
    MEM_CHECK("CheckRecent", name_ + (keepRecent ? " keep" : " end"));
    return mb_->recent;
  }
  Status Close(const Context&) override {
    MEM_CHECK("Close", name_);
    mb_->openObjects--;
    return Ok();
  }
  Status CopyTo(const Context&, const std::string& msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                std::shared_ptr<ImapFolder> dst, bool uid) override {
    // The quota figures go into the log so a test can see what the caller worked out: "CopyTo
    // INBOX Trash 1:2 100 40 0 uid" means quota 100, usage 40 and trash quota 0.
    MEM_CHECK("CopyTo", name_ + " " + dst->GetName(Context::Background()) + " " + msgSet + " " +
                            std::to_string(uQuota) + " " + std::to_string(usage) + " " +
                            std::to_string(trashQuota) + (uid ? " uid" : ""));
    auto& to = mb_->Data(dst->GetName(Context::Background()));
    // msgSet is logged but selects nothing: all messages are copied, with new uids from the
    // target's own counter.
    for (const auto& m : data().msgs) to.msgs.push_back({to.uidnext++, m.flags, m.body, m.date});
    return Ok();
  }
  Result<std::vector<std::string>> ExistingFlags(const Context&) override { return std::vector<std::string>{}; }
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context&) override {
    MEM_CHECK("ExpungeReturnNums", name_);
    std::vector<uint64_t> out;
    auto& msgs = data().msgs;
    // The number a message has after the removals before it, so it moves on just for messages that
    // stay. With four messages of which the second and third are deleted, the result is 2, 2.
    uint64_t num = 1;
    for (auto it = msgs.begin(); it != msgs.end();) {
      if (std::find(it->flags.begin(), it->flags.end(), "\\Deleted") != it->flags.end()) {
        out.push_back(num);
        it = msgs.erase(it);
      } else {
        ++it;
        ++num;
      }
    }
    return out;
  }
  Result<uint64_t> GetCurrentMsgCount(const Context&) override {
    MEM_CHECK("GetCurrentMsgCount", name_);
    return data().msgs.size();
  }
  Result<std::shared_ptr<orvotypes::ImapFetchIter>> GetFetchIter(const Context&, const std::string& msgSet,
                                                                 const std::string& query, bool) override {
    MEM_CHECK("GetFetchIter", name_ + " " + msgSet + " " + query);
    // Lets a test reach the caller's branch for a missing iterator that came without an error.
    if (mb_->nullFetchIter) return std::shared_ptr<orvotypes::ImapFetchIter>();
    std::vector<orvotypes::ImapFetchVal> v;
    // Gives all messages whatever msgSet and query ask. Numbers are positions from 1, not uids: if
    // uids 1 and 3 are left, the values are 1 with "UID 1" and 2 with "UID 3".
    for (size_t i = 0; i < data().msgs.size(); ++i) v.push_back({i + 1, "UID " + std::to_string(data().msgs[i].uid)});
    return std::make_shared<VecIter<orvotypes::ImapFetchIter, orvotypes::ImapFetchVal>>(v);
  }
  Result<uint64_t> GetFirstUnseenNum(const Context&) override {
    MEM_CHECK("GetFirstUnseenNum", name_);
    const auto& msgs = data().msgs;
    for (size_t i = 0; i < msgs.size(); ++i)
      if (std::find(msgs[i].flags.begin(), msgs[i].flags.end(), "\\Seen") == msgs[i].flags.end()) return i + 1;
    // Positions start at 1, so 0 is free to mean that no message is unseen.
    return uint64_t{0};
  }
  Result<std::shared_ptr<ImapFolder>> GetFolder(const Context&, const std::string& name) override {
    MEM_CHECK("GetFolder", name);
    if (!mb_->folders.contains(name)) {
      if (!mb_->createOnOpen) return std::unexpected(commerr::New("no such folder"));
      // Also puts the name into the listing order, so a folder created by opening it shows up in
      // ListFolders.
      mb_->AddFolders({name});
    }
    return mb_->Open(name);
  }
  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context&) override {
    MEM_CHECK("GetIMAPDefaultFolders");
    return mb_->defaultFolders;
  }
  Result<orvotypes::ImapBodystructure> GetMsgBodystructure(const Context&,
                                                           std::shared_ptr<orvotypes::ImapMsgInfo>) override {
    return orvotypes::ImapBodystructure{};
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, std::shared_ptr<orvotypes::ImapMsgInfo>) override {
    return std::string();
  }
  Result<orvotypes::TimePoint> GetMsgTime(const Context&, std::shared_ptr<orvotypes::ImapMsgInfo>) override {
    return orvotypes::TimePoint{};
  }
  std::string GetName(const Context&) override { return name_; }
  Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> GetParsedRules(const Context&) override {
    MEM_CHECK("GetParsedRules");
    // Copies, as a storage that reads its stored form would give.
    std::vector<std::shared_ptr<orvotypes::RuleStruct>> out;
    for (const auto& r : mb_->rules) {
      auto c = std::make_shared<orvotypes::RuleStruct>(*r);
      // Copying the rule copies just the pointer to its condition. Without a condition of its own,
      // a caller editing the returned rule would change the stored one. A null condition stays
      // null.
      if (r->Condition) c->Condition = std::make_shared<orvotypes::RuleConditionStruct>(*r->Condition);
      out.push_back(c);
    }
    return out;
  }
  Result<std::shared_ptr<orvotypes::MessageReaderWriter>> GetReaderWriterForNewMessage(const Context& ctx) override {
    MEM_CHECK("GetReaderWriterForNewMessage", name_);
    // The message is not in the folder yet; it gets there through AddMsg.
    return std::make_shared<MemRW>(ctx, mb_, name_);
  }
  Result<std::shared_ptr<orvotypes::ImapSearchIter>> GetSearchIter(const Context&, const std::string& query,
                                                                   bool uid) override {
    MEM_CHECK("GetSearchIter", name_ + " " + query + (uid ? " uid" : ""));
    std::vector<uint64_t> v;
    // The query is logged but filters nothing. Messages with uids 4 and 7 give 4, 7 for a uid
    // search and 1, 2 otherwise.
    for (size_t i = 0; i < data().msgs.size(); ++i) v.push_back(uid ? data().msgs[i].uid : i + 1);
    return std::make_shared<VecIter<orvotypes::ImapSearchIter, uint64_t>>(v);
  }
  Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> GetStoreIter(const Context&, const std::string& msgSet,
                                                                      const std::string& op,
                                                                      const std::string& flagsS, bool uid,
                                                                      bool silent) override {
    MEM_CHECK("GetStoreIter", name_ + " " + msgSet + " " + op + " (" + flagsS + ")" + (uid ? " uid" : "") +
                                  (silent ? " silent" : ""));
    // Yields no values and changes no flags; tests look at the log entry, such as "GetStoreIter
    // INBOX 1:2 +FLAGS (\Seen) uid silent".
    return std::make_shared<VecIter<orvotypes::ImapStoreFlagsIter, orvotypes::ImapStoreVal>>(
        std::vector<orvotypes::ImapStoreVal>{});
  }
  Result<std::shared_ptr<orvotypes::ImapSubscription>> GetSubscription(const Context&) override {
    MEM_CHECK("GetSubscription");
    mb_->openObjects++;
    return std::make_shared<MemSubscription>(mb_);
  }
  Result<std::vector<std::string>> GetSystemFolders(const Context&) override {
    MEM_CHECK("GetSystemFolders");
    return mb_->systemFolders;
  }
  Result<uint64_t> GetUidNext(const Context&) override {
    MEM_CHECK("GetUidNext", name_);
    return data().uidnext;
  }
  Result<uint64_t> GetUidValidity(const Context&) override {
    MEM_CHECK("GetUidValidity", name_);
    return mb_->uidvalidity;
  }
  Result<uint64_t> GetUnseenCount(const Context&) override {
    MEM_CHECK("GetUnseenCount", name_);
    uint64_t n = 0;
    for (const auto& m : data().msgs) n += std::find(m.flags.begin(), m.flags.end(), "\\Seen") == m.flags.end();
    return n;
  }
  Result<int64_t> GetUsage(const Context&) override {
    MEM_CHECK("GetUsage", name_);
    // A figure set by the test wins, so a full mailbox needs no large bodies. With the default -1,
    // bodies of 3 and 5 bytes give 8.
    if (data().usage >= 0) return data().usage;
    int64_t n = 0;
    for (const auto& m : data().msgs) n += static_cast<int64_t>(m.body.size());
    return n;
  }
  bool IsReadOnly(const Context&) override { return readOnly_; }
  bool IsRecovery(const Context&) override { return false; }
  Result<std::vector<std::string>> ListFolders(const Context&) override {
    MEM_CHECK("ListFolders");
    return mb_->order;
  }
  Status RemoveFolder(const Context&, const std::string& name) override {
    MEM_CHECK("RemoveFolder", name);
    // The map and the listing order are kept in step by hand. Removing an unknown folder succeeds.
    mb_->folders.erase(name);
    std::erase(mb_->order, name);
    return Ok();
  }
  Status RenameFolder(const Context&, const std::string& oldName, const std::string& newName) override {
    MEM_CHECK("RenameFolder", oldName + " " + newName);
    if (!mb_->folders.contains(oldName)) return std::unexpected(commerr::New("no such folder"));
    // All moves are gathered before the first one is made, because making them rewrites the names
    // in order.
    std::vector<std::pair<std::string, std::string>> moves{{oldName, newName}};
    if (mb_->renameMovesTree) {
      for (const auto& n : mb_->order)
        if (n.rfind(oldName + ".", 0) == 0) moves.emplace_back(n, newName + n.substr(oldName.size()));
    }
    for (const auto& [from, to] : moves) {
      // Taking the node out and giving it a new key moves the folder without copying its messages.
      // Each name in order needs its entry in folders, since extract gives an empty node for a
      // missing one.
      auto node = mb_->folders.extract(from);
      node.key() = to;
      mb_->folders.insert(std::move(node));
      std::replace(mb_->order.begin(), mb_->order.end(), from, to);
    }
    return Ok();
  }
  Status SaveRules(const Context&, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules) override {
    MEM_CHECK("SaveRules");
    mb_->rules = rules;
    mb_->ruleSaves++;
    return Ok();
  }
  Status SetReadOnly(const Context&, bool state) override {
    MEM_CHECK("SetReadOnly", name_ + (state ? " on" : " off"));
    // Kept for GetReader-side queries through IsReadOnly; the methods that change messages do not
    // consult it.
    readOnly_ = state;
    return Ok();
  }
  bool Shared(const Context&) override { return data().shared; }

 private:
  // Looks the name up on each call and creates an empty entry when there is none. The object keeps
  // the name it was opened with, even when that folder is renamed.
  MemFolderData& data() { return mb_->Data(name_); }

  std::shared_ptr<MemMailbox> mb_;
  std::string name_;
  bool readOnly_ = false;
};

}  // namespace

// Mailboxes have to be held by a shared_ptr, as Open calls shared_from_this.
std::shared_ptr<MemMailbox> MemMailbox::New() {
  auto mb = std::make_shared<MemMailbox>();
  // Put into the map but not into order, which is why ListFolders leaves INBOX out.
  mb->folders["INBOX"];
  return mb;
}

// Does not test that the folder exists and leaves no log entry; GetFolder does both before it
// comes here.
std::shared_ptr<orvotypes::ImapFolder> MemMailbox::Open(const std::string& name) {
  openObjects++;
  return std::make_shared<MemFolder>(shared_from_this(), name);
}

void MemMailbox::AddFolders(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (folders.contains(n)) continue;
    folders[n];
    order.push_back(n);
  }
}

void MemMailbox::Put(const std::string& folder, std::string body, std::vector<std::string> flags) {
  // An unknown folder is created in the map but not in order, so it stays out of ListFolders
  // unless AddFolders named it first.
  auto& d = folders[folder];
  d.msgs.push_back({d.uidnext++, std::move(flags), std::move(body), {}});
}

Error MemMailbox::Check(const std::string& method, const std::string& folder) {
  // Logged before the lookup, so failed calls appear in the log too.
  log.push_back(folder.empty() ? method : method + " " + folder);
  if (!folder.empty()) {
    // The folder is the text up to the first blank of the logged argument.
    if (auto it = fail.find(method + " " + folder.substr(0, folder.find(' '))); it != fail.end()) return it->second;
    // The whole argument comes second, for names with a blank or for one exact call. For
    // "GetFolder" with "My Box" the keys tried are "GetFolder My", "GetFolder My Box" and then
    // "GetFolder".
    if (auto it = fail.find(method + " " + folder); it != fail.end()) return it->second;
  }
  if (auto it = fail.find(method); it != fail.end()) return it->second;
  // An empty Error tests as false, which callers take as leave to go on.
  return Error{};
}

// Compares plain text from the start of the entry: the prefix "Subscribe" also finds "Subscribed".
// Entries come in call order.
std::vector<std::string> MemMailbox::Logged(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& l : log)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

}  // namespace orvo::mailengine::mbox::memtest
