/*
 * Builds the settings tree area by area: each New() allocates one struct and fills its fields with
 * handles made by the base factories. Each handle gets its own copy of the shared cv pointer and
 * the key its store calls will use. No setting is read or written here; a handle turns to the
 * store when one of its methods is called, and Handle::Db() checks only then that the database is
 * open. The key strings tie the fields to the stored values, and several of them differ from the
 * field names.
 */
#include "qaxlibs/orvosettings/areas.h"

namespace orvo::orvosettings {

using base::NewBool;
using base::NewInt64;
using base::NewInt64List;
using base::NewString;
using base::NewStringList;

namespace srv {
// The key of VarDir is "Vardir", with a small d. Keys go to the store exactly as written here, so
// respelling one to match its field changes the name used by every store call of that handle.
std::shared_ptr<Srv> New(base::CVPtr cv) {
  // The initializers must stand in the order in which the struct declares its fields. A field left
  // out still compiles and is then a null pointer, which a caller meets only when using it.
  return std::make_shared<Srv>(Srv{
      .ServerName = NewString(cv, "ServerName"),
      .MsgSizeLimit = NewInt64(cv, "MsgSizeLimit"),
      .VarDir = NewString(cv, "Vardir"),
      .LocalhostIP = NewString(cv, "LocalhostIP"),
      .MigrationMode = NewBool(cv, "MigrationMode"),
  });
}
}  // namespace srv

namespace auth {
std::shared_ptr<Auth> New(base::CVPtr cv) {
  // The store gets the bare key without any area name, so keys must be distinct over the whole
  // tree: a plain "Enable" here would share its value with any other area using that key. Hence
  // "AuthSecurity" here and "CheckGreylist" for the grey list.
  auto sec = std::make_shared<Security>(Security{
      .Enable = NewBool(cv, "AuthSecurity"),
      .MaxFailedAuthAttempts = NewInt64(cv, "MaxFailedAuthAttempts"),
      .FailedAuthLookupMinutes = NewInt64(cv, "FailedAuthLookupMinutes"),
      .BanTimeMinutes = NewInt64(cv, "BanTimeMinutes"),
      .FailedAuthWhitelist = NewStringList(cv, "FailedAuthWhitelist"),
  });
  return std::make_shared<Auth>(Auth{
      .MasterUserSep = NewString(cv, "MasterUserSep"),
      .NeedTLS = NewBool(cv, "AuthNeedTLS"),
      .Security = sec,
  });
}
}  // namespace auth

namespace smtp {
std::shared_ptr<SMTP> New(base::CVPtr cv) {
  // The four parts are shared objects of their own, so a caller can keep one without holding the
  // whole area. The port keys differ by one letter: "SMTPListenPort" is the plain port,
  // "SMTPSListenPort" the SSL one. "FullallowedHosts" and "CleanExpiredGreyrecordsIntervalSec" use
  // a small letter where their fields have a capital.
  return std::make_shared<SMTP>(SMTP{
      .ListenIP = NewString(cv, "SMTPListenIP"),
      .PlainListenPort = NewInt64(cv, "SMTPListenPort"),
      .SslListenPort = NewInt64(cv, "SMTPSListenPort"),
      .MaxClients = NewInt64(cv, "SMTPMaxClients"),
      .Access = std::make_shared<smtp::Access>(smtp::Access{
          .BlackWhiteLists = NewBool(cv, "SmtpAcl"),
          .FullAllowedHosts = NewStringList(cv, "FullallowedHosts"),
          .AllowEmptySenderForFullAllowedHosts = NewBool(cv, "AllowEmptySenderForFullallowedHosts"),
      }),
      .GreyList = std::make_shared<smtp::GreyList>(smtp::GreyList{
          .Enable = NewBool(cv, "CheckGreylist"),
          .RecordLifetimeHours = NewInt64(cv, "GreylistRecordLifetimeHours"),
          .WhitelistRecordLifetimeHours = NewInt64(cv, "WhitelistRecordLifetimeHours"),
          .CleanExpiredGreyRecordsIntervalSec = NewInt64(cv, "CleanExpiredGreyrecordsIntervalSec"),
          .SkipDomains = NewStringList(cv, "GreylistSkipDomains"),
      }),
      .DNSBL = std::make_shared<smtp::DNSBL>(smtp::DNSBL{
          .Enable = NewBool(cv, "CheckDnsbl"),
          .ListedAtThreshold = NewInt64(cv, "DnsblListedAtThreshold"),
      }),
      .SPF = std::make_shared<smtp::SPF>(smtp::SPF{
          .BlockSpfFailedSenders = NewBool(cv, "BlockSpfFailedSenders"),
          .AllowSPFNoneOrNeutral = NewBool(cv, "AllowSPFNoneOrNeutral"),
      }),
  });
}
}  // namespace smtp

namespace queue {
std::shared_ptr<Queue> New(base::CVPtr cv) {
  // The retry strategy is a list of integers under "SMTPRetryStrategy", without the Queue prefix
  // that the two keys before it have.
  return std::make_shared<Queue>(Queue{
      .ConcurrentJobs = NewInt64(cv, "QueueConcurrentJobs"),
      .JobTtlMinutes = NewInt64(cv, "QueueJobTtlMinutes"),
      .RetryStrategy = NewInt64List(cv, "SMTPRetryStrategy"),
      .SendMessages = std::make_shared<queue::SendMessages>(queue::SendMessages{
          .RemoteTLSMinVer = NewString(cv, "RemoteTLSMinVer"),
          .AllowPlainTransferForDomains = NewStringList(cv, "SmtpAllowPlainForDomains"),
          .TimeoutSec = NewInt64(cv, "QueueSendTimeoutSec"),
      }),
  });
}
}  // namespace queue

namespace lmtp {
std::shared_ptr<LMTP> New(base::CVPtr cv) {
  return std::make_shared<LMTP>(LMTP{
      .Delivery = NewBool(cv, "LMTPDelivery"),
      .Host = NewString(cv, "LMTPHost"),
      .Port = NewInt64(cv, "LMTPPort"),
  });
}
}  // namespace lmtp

namespace imap {
std::shared_ptr<IMAP> New(base::CVPtr cv) {
  // The keys repeat the pattern of the SMTP listener, with the extra S again marking the SSL port.
  return std::make_shared<IMAP>(IMAP{
      .ListenIP = NewString(cv, "IMAPListenIP"),
      .PlainListenPort = NewInt64(cv, "IMAPListenPort"),
      .SslListenPort = NewInt64(cv, "IMAPSListenPort"),
      .MaxClients = NewInt64(cv, "IMAPMaxClients"),
      .PathSep = NewString(cv, "IMAPPathSep"),
  });
}
}  // namespace imap

namespace web {
std::shared_ptr<Web> New(base::CVPtr cv) { return std::make_shared<Web>(Web{.InboxCn = NewString(cv, "WebInboxCn")}); }
}  // namespace web

namespace http_svc {
std::shared_ptr<HTTP> New(base::CVPtr cv) {
  // Both ports are stored under DAV keys, so a search for the field names does not lead to the
  // stored values.
  return std::make_shared<HTTP>(HTTP{
      .PlainPort = NewInt64(cv, "DAVPortHTTP"),
      .SslPort = NewInt64(cv, "DAVPortHTTPS"),
  });
}
}  // namespace http_svc

namespace spamav {
std::shared_ptr<SpamAV> New(base::CVPtr cv) {
  return std::make_shared<SpamAV>(SpamAV{
      .MilterScan = NewBool(cv, "MilterScan"),
      .MilterHostPort = NewString(cv, "MilterHostPort"),
      .MilterNetTimeout = NewInt64(cv, "MilterNetTimeout"),
      .SpamScoreMimeHeader = NewString(cv, "SpamScoreMimeHeader"),
  });
}
}  // namespace spamav

namespace transport_encryption {
std::shared_ptr<TransportEnc> New(base::CVPtr cv) {
  return std::make_shared<TransportEnc>(TransportEnc{
      .SslCert = NewString(cv, "SslCert"),
      .SslKey = NewString(cv, "SslKey"),
  });
}
}  // namespace transport_encryption

namespace system {
std::shared_ptr<System> New(base::CVPtr cv) {
  // Two of these are lists and one is a single string; the factory must match the handle type
  // declared in the struct, or the initializer does not compile.
  return std::make_shared<System>(System{
      .UserDBProviders = NewStringList(cv, "UserDBProviders"),
      .MailStorages = NewStringList(cv, "MailStorages"),
      .SmtpQueue = NewString(cv, "SmtpQueue"),
  });
}
}  // namespace system

namespace log {
std::shared_ptr<Log> New(base::CVPtr cv) {
  return std::make_shared<Log>(Log{.ConnOpenClose = NewBool(cv, "LogConnOpenClose")});
}
}  // namespace log

namespace reports {
std::shared_ptr<Reports> New(base::CVPtr cv) {
  return std::make_shared<Reports>(Reports{
      .AllowNotifyExternalUsers = NewBool(cv, "AllowNotifyExternalUsers"),
      .RetryBeforeNotify = NewInt64(cv, "RetryBeforeNotify"),
  });
}
}  // namespace reports

namespace cals {
std::shared_ptr<Cals> New(base::CVPtr cv) {
  // Only the sender's key differs from its field: "CalSenderLP" against SenderLP.
  return std::make_shared<Cals>(Cals{
      .ShowFromNWeeks = NewInt64(cv, "ShowFromNWeeks"),
      .ShowToNWeeks = NewInt64(cv, "ShowToNWeeks"),
      .AllowFreebusy = NewBool(cv, "AllowFreebusy"),
      .SenderLP = NewString(cv, "CalSenderLP"),
  });
}
}  // namespace cals

namespace rules {
std::shared_ptr<AddressRules> New(base::CVPtr cv) {
  // The whole rule set is one string under one key, so changing a single rule means writing the
  // full text again.
  return std::make_shared<AddressRules>(AddressRules{.Rules = NewString(cv, "AddressRules")});
}
}  // namespace rules

}  // namespace orvo::orvosettings
