// The administrator's dashboard ("main" of "/ctl"): queue, domains, scanning,
// client settings, DAV addresses and the recommended DNS records, read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl_ng/actions/actions.h"

namespace orvo::ctl_ng::actions::dashboard {

// "main": the blocks in one table; the DAV rows only with rec.HaveCalsFeatures.
// Any failing block, a failing settings read included, makes the whole page
// the error page.
pagekit::tk::Result Page(const Context& ctx, structs::Session& rec, Params params);

// What the domains block shows of one domain.
struct DomainInfo {
  std::string Domain;                         // as configured
  std::string MailStorageStr;                 // storage description[, host]; empty without storage
  std::vector<std::string> UsersStorageStrs;  // per provider: description[, LDAP URI]...
};

// The storage domains in the order of MailStorages, then the domains that
// only user-database providers name, each text once (exact comparison).
Result<std::vector<std::string>> getAllDomains(const Context& ctx);
Result<std::vector<DomainInfo>> getDomainInfos(const Context& ctx);

// The block rows; settings reads abort (see Page).
Result<pagekit::elements::El> GetSmtpQueueBlock(const Context& ctx);
Result<pagekit::elements::El> GetDomainsBlock(const Context& ctx);
Result<pagekit::elements::El> GetAntispamBlock(const Context& ctx);
Result<pagekit::elements::El> GetDnsBlock(const Context& ctx);

// What the zone records of one domain are made of (names in ASCII form).
struct DnsInput {
  std::string domain;   // ASCII domain
  std::string server;   // ASCII ServerName
  std::string dkimTxt;  // the stored DKIM zone line; empty: none
  bool tls = false;     // certificate and key exist
  int64_t smtpPort = 0, smtpsPort = 0, imapsPort = 0, davsPort = 0;
};
// The recommended zone lines, in order: MX, SPF, DMARC, DKIM (when stored,
// its strings re-split to at most 255 bytes), the imap/smtp aliases, the
// submission service; with TLS the implicit-TLS submission, IMAPS, CardDAV and
// CalDAV services and the two DAV path records. Record names are padded to
// one column.
std::vector<std::string> DnsRecords(const DnsInput& in);

}  // namespace orvo::ctl_ng::actions::dashboard
