// A scripted in-memory mailbox for the engine's tests: folders with messages,
// subscriptions and rules in one shared record, every call logged, any call
// made to fail by method (and folder) name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/orvotypes/imap.h"

namespace orvo::mailengine::mbox::memtest {

struct MemMsg {
  uint64_t uid = 0;
  std::vector<std::string> flags;
  std::string body;
  orvotypes::TimePoint date;
};

struct MemFolderData {
  std::vector<MemMsg> msgs;
  uint64_t uidnext = 1;
  bool shared = false;
  int64_t usage = -1;  // bytes when >= 0, else the sum of the bodies
};

class MemMailbox : public std::enable_shared_from_this<MemMailbox> {
 public:
  static std::shared_ptr<MemMailbox> New();

  // A new object for the folder (INBOX included).
  std::shared_ptr<orvotypes::ImapFolder> Open(const std::string& name);
  MemFolderData& Data(const std::string& name) { return folders[name]; }
  void AddFolders(const std::vector<std::string>& names);
  void Put(const std::string& folder, std::string body, std::vector<std::string> flags = {});

  // Logs "method [folder]" and answers the error set for "method folder" or "method".
  Error Check(const std::string& method, const std::string& folder = "");
  // The logged entries that begin with prefix.
  std::vector<std::string> Logged(const std::string& prefix) const;

  std::map<std::string, MemFolderData> folders;  // "INBOX" included
  std::vector<std::string> order;                 // ListFolders, without INBOX
  std::vector<std::string> systemFolders;
  std::map<std::string, std::string> defaultFolders;
  std::vector<std::string> subscribed;
  std::vector<std::shared_ptr<orvotypes::RuleStruct>> rules;
  int ruleSaves = 0;
  std::map<std::string, Error> fail;
  std::vector<std::string> log;
  int openObjects = 0;        // folder and subscription objects not yet closed
  bool createOnOpen = true;   // GetFolder creates a missing folder
  bool nullFetchIter = false; // GetFetchIter answers no iterator and no error
  bool renameMovesTree = false;  // RenameFolder also moves the folders below it
  uint64_t uidvalidity = 17;
  uint64_t recent = 0;
  int destroyed = 0;          // new messages destroyed
};

}  // namespace orvo::mailengine::mbox::memtest
