// Plain records that travel between engines, facades and plug-ins.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qaxlibs/orvotypes/security.h"

namespace orvo::orvotypes {

// Holds the plain data that the queue, the delivery steps, the mailbox rules and the settings
// pages hand to each other. A QueueMessage names all recipients of one message, while a QueueItem
// and a DeliveryItem each stand for one recipient. The structs check nothing themselves, and a
// copy shares whatever its shared_ptr members point to, including the read position of a message
// stream.
struct QueueMessage {
  std::shared_ptr<MessageReaderWriter> ReaderWriter;
  std::string IP;
  std::string Helo;
  std::string SenderEmail;
  std::vector<std::string> Recipients;
  bool TLS = false;
  std::string ID;
  std::vector<std::string> ListedAt;
};

// Carries no body: SmtpQueuePlugin::GetQueueItemReaderWriter opens it by QId, and UpdateQueueRetry
// takes new values for the retry count and last try time.
struct QueueItem {
  std::string QId;
  int64_t RetryCount = 0;
  int64_t LastTryTimestamp = 0;
  std::string MessageId;
  std::string Helo;
  std::string Ip;
  bool Tls = false;
  int64_t RecvTimestamp = 0;
  std::string SenderEmail;
  std::string RcptEmail;
};

struct DeliveryItem {
  std::string MID;
  std::string Helo;
  std::string IP;
  bool TLS = false;
  std::string Sender;
  std::string Rcpt;
  // Copies of the item share this one stream, so reading through one copy moves the position for
  // the others.
  std::shared_ptr<MessageReaderWriter> MsgRW;
  std::string Body;
};

// A fresh state asks for a plain delivery: stored in INBOX, with no copies, no added flags and no
// redirect.
struct DeliveryState {
  std::string DestDir = "INBOX";
  std::vector<std::string> CopyToDir;
  std::vector<std::string> AddFlags;
  bool Store = true;
  bool Redirected = false;
  bool StopProcess = false;
};

struct RuleConditionStruct {
  std::string Op;
  std::vector<std::vector<std::string>> Conditions;
};
struct RuleActionStruct {
  std::vector<std::vector<std::string>> Actions;
};
struct RuleStruct {
  std::string Name;
  bool Disabled = false;
  // Null in a fresh rule, as is Action, so check both before use.
  std::shared_ptr<RuleConditionStruct> Condition;
  std::shared_ptr<RuleActionStruct> Action;
};

struct MailStorage {
  std::string MailDomain;
  std::string PluginName;
  std::string PluginDesc;
};

struct UserDBProvider {
  std::string Name;
  std::string MailDomain;
  std::string PluginName;
  std::string PluginDesc;
  std::string SourceID;
  bool UseInGal = false;
};

struct SmtpQueue {
  std::string PluginName;
};

struct SmartHost {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
};

struct Pagination {
  std::string Search;
  int64_t PageNum = 0;
  int64_t PageSize = 0;
};

struct PaginationResult {
  // The reader must any_cast to exactly the type that was stored; another type throws, or gives
  // null in the pointer form.
  std::any Res;
  int64_t Total = 0;
};

struct GALObjectInfo {
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> AltEmails;
  std::string Phone;
  std::string Photo;
  std::string Birthday;
  std::string Address;
  std::string Organization;
  std::string Role;
};

// JSON forms with the field names as keys.
void to_json(nlohmann::json& j, const RuleStruct& r);
// nlohmann::json finds these functions by argument-dependent lookup, so they must stay in the
// namespace of their structs.
void from_json(const nlohmann::json& j, RuleStruct& r);
void to_json(nlohmann::json& j, const SmartHost& s);
void from_json(const nlohmann::json& j, SmartHost& s);

// Permission names of calendars and address books.
using CalsPermission = std::string;
using BooksPermission = std::string;
std::vector<CalsPermission> GetCalsPermissions();
std::vector<BooksPermission> GetBooksPermissions();
std::string GetCalsPermissionDesc(const CalsPermission& p);
std::string GetBooksPermissionDesc(const BooksPermission& p);

}  // namespace orvo::orvotypes
