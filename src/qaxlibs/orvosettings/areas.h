// The areas of the settings tree, one package each; every field is a handle
// of one settings key.
#pragma once

#include <memory>

#include "qaxlibs/orvosettings/base.h"

namespace orvo::orvosettings {

namespace srv {
// A plain aggregate of handles, not of values: copying it copies pointers, and both copies still
// work on the same stored settings. A default-constructed one holds null pointers, so areas are
// meant to come from New().
struct Srv {
  std::shared_ptr<base::String> ServerName;
  std::shared_ptr<base::Int64> MsgSizeLimit;
  std::shared_ptr<base::String> VarDir;
  std::shared_ptr<base::String> LocalhostIP;
  std::shared_ptr<base::Bool> MigrationMode;
};
// Each area namespace has its own New() with this same parameter, so calls name the area, as in
// srv::New(cv).
std::shared_ptr<Srv> New(base::CVPtr cv);
}  // namespace srv

namespace auth {
// The limits are bare integers, and the minutes are a unit by name only: nothing in the handles
// converts or range-checks them.
struct Security {
  std::shared_ptr<base::Bool> Enable;
  std::shared_ptr<base::Int64> MaxFailedAuthAttempts;
  std::shared_ptr<base::Int64> FailedAuthLookupMinutes;
  std::shared_ptr<base::Int64> BanTimeMinutes;
  std::shared_ptr<base::StringList> FailedAuthWhitelist;
};
struct Auth {
  std::shared_ptr<base::String> MasterUserSep;
  std::shared_ptr<base::Bool> NeedTLS;
  // The member has the same name as its type, so the type is written with its namespace; an
  // unqualified Security would change its meaning inside the struct, which C++ does not allow.
  // Access, SPF and the other nested parts below follow the same pattern.
  std::shared_ptr<auth::Security> Security;
};
std::shared_ptr<Auth> New(base::CVPtr cv);
}  // namespace auth

namespace smtp {
struct Access {
  std::shared_ptr<base::Bool> BlackWhiteLists;
  std::shared_ptr<base::StringList> FullAllowedHosts;
  std::shared_ptr<base::Bool> AllowEmptySenderForFullAllowedHosts;
};
// Units are mixed here: the two record lifetimes are in hours, the cleaning interval in seconds.
struct GreyList {
  std::shared_ptr<base::Bool> Enable;
  std::shared_ptr<base::Int64> RecordLifetimeHours;
  std::shared_ptr<base::Int64> WhitelistRecordLifetimeHours;
  std::shared_ptr<base::Int64> CleanExpiredGreyRecordsIntervalSec;
  std::shared_ptr<base::StringList> SkipDomains;
};
struct DNSBL {
  std::shared_ptr<base::Bool> Enable;
  std::shared_ptr<base::Int64> ListedAtThreshold;
};
struct SPF {
  std::shared_ptr<base::Bool> BlockSpfFailedSenders;
  std::shared_ptr<base::Bool> AllowSPFNoneOrNeutral;
};
// The listener settings are direct handles, while the checks are grouped in parts, reached for
// example as smtp->GreyList->Enable.
struct SMTP {
  std::shared_ptr<base::String> ListenIP;
  std::shared_ptr<base::Int64> PlainListenPort;
  std::shared_ptr<base::Int64> SslListenPort;
  std::shared_ptr<base::Int64> MaxClients;
  std::shared_ptr<smtp::Access> Access;
  std::shared_ptr<smtp::GreyList> GreyList;
  std::shared_ptr<smtp::DNSBL> DNSBL;
  std::shared_ptr<smtp::SPF> SPF;
};
std::shared_ptr<SMTP> New(base::CVPtr cv);
}  // namespace smtp

namespace queue {
// Belongs to Queue and is filled by its New(); it has no factory of its own.
struct SendMessages {
  std::shared_ptr<base::String> RemoteTLSMinVer;
  std::shared_ptr<base::StringList> AllowPlainTransferForDomains;
  std::shared_ptr<base::Int64> TimeoutSec;
};
struct Queue {
  std::shared_ptr<base::Int64> ConcurrentJobs;
  std::shared_ptr<base::Int64> JobTtlMinutes;
  // A list handle: Set() replaces all the numbers, while Append() and Exclude() change single
  // entries.
  std::shared_ptr<base::Int64List> RetryStrategy;
  std::shared_ptr<queue::SendMessages> SendMessages;
};
std::shared_ptr<Queue> New(base::CVPtr cv);
}  // namespace queue

namespace lmtp {
// Host and port are separate settings here, unlike MilterHostPort in the spamav area, which is one
// string.
struct LMTP {
  std::shared_ptr<base::Bool> Delivery;
  std::shared_ptr<base::String> Host;
  std::shared_ptr<base::Int64> Port;
};
std::shared_ptr<LMTP> New(base::CVPtr cv);
}  // namespace lmtp

namespace imap {
// The first four fields are named as in SMTP, but they are bound to IMAP keys, so the two
// listeners are configured independently.
struct IMAP {
  std::shared_ptr<base::String> ListenIP;
  std::shared_ptr<base::Int64> PlainListenPort;
  std::shared_ptr<base::Int64> SslListenPort;
  std::shared_ptr<base::Int64> MaxClients;
  // String::SetFromWeb() trims its input, so spaces around a separator entered that way are not
  // kept.
  std::shared_ptr<base::String> PathSep;
};
std::shared_ptr<IMAP> New(base::CVPtr cv);
}  // namespace imap

namespace web {
struct Web {
  std::shared_ptr<base::String> InboxCn;
};
std::shared_ptr<Web> New(base::CVPtr cv);
}  // namespace web

namespace http_svc {
struct HTTP {
  std::shared_ptr<base::Int64> PlainPort;
  std::shared_ptr<base::Int64> SslPort;
};
std::shared_ptr<HTTP> New(base::CVPtr cv);
}  // namespace http_svc

namespace spamav {
struct SpamAV {
  std::shared_ptr<base::Bool> MilterScan;
  std::shared_ptr<base::String> MilterHostPort;
  std::shared_ptr<base::Int64> MilterNetTimeout;
  std::shared_ptr<base::String> SpamScoreMimeHeader;
};
std::shared_ptr<SpamAV> New(base::CVPtr cv);
}  // namespace spamav

namespace transport_encryption {
// Both are plain strings to this layer, which neither opens nor checks them.
struct TransportEnc {
  std::shared_ptr<base::String> SslCert;
  std::shared_ptr<base::String> SslKey;
};
std::shared_ptr<TransportEnc> New(base::CVPtr cv);
}  // namespace transport_encryption

namespace system {
struct System {
  std::shared_ptr<base::StringList> UserDBProviders;
  std::shared_ptr<base::StringList> MailStorages;
  std::shared_ptr<base::String> SmtpQueue;
};
std::shared_ptr<System> New(base::CVPtr cv);
}  // namespace system

namespace log {
struct Log {
  std::shared_ptr<base::Bool> ConnOpenClose;
};
std::shared_ptr<Log> New(base::CVPtr cv);
}  // namespace log

namespace reports {
// Each field is independent; no rule between the flag and the number is enforced here.
struct Reports {
  std::shared_ptr<base::Bool> AllowNotifyExternalUsers;
  std::shared_ptr<base::Int64> RetryBeforeNotify;
};
std::shared_ptr<Reports> New(base::CVPtr cv);
}  // namespace reports

namespace cals {
// The window is given by two separate numbers of weeks, and their order is not checked here.
struct Cals {
  std::shared_ptr<base::Int64> ShowFromNWeeks;
  std::shared_ptr<base::Int64> ShowToNWeeks;
  std::shared_ptr<base::Bool> AllowFreebusy;
  std::shared_ptr<base::String> SenderLP;
};
std::shared_ptr<Cals> New(base::CVPtr cv);
}  // namespace cals

namespace rules {
struct AddressRules {
  std::shared_ptr<base::String> Rules;  // the address-rewriting rules as one JSON text
};
std::shared_ptr<AddressRules> New(base::CVPtr cv);
}  // namespace rules

}  // namespace orvo::orvosettings
