// The settings tree: every known settings key as a typed handle, by area.
// Built once per run over the run record and carried under "ctx_params".
#pragma once

#include <memory>

#include "qaxlibs/orvosettings/areas.h"
#include "qaxlibs/orvosettings/base.h"

namespace orvo::orvosettings {

class Settings {
 public:
  std::shared_ptr<srv::Srv> Srv;
  std::shared_ptr<auth::Auth> Auth;
  std::shared_ptr<smtp::SMTP> SMTP;
  std::shared_ptr<queue::Queue> Queue;
  std::shared_ptr<lmtp::LMTP> LMTP;
  std::shared_ptr<imap::IMAP> IMAP;
  std::shared_ptr<web::Web> Web;
  std::shared_ptr<http_svc::HTTP> HTTP;
  std::shared_ptr<spamav::SpamAV> SpamAV;
  std::shared_ptr<transport_encryption::TransportEnc> TransportEnc;
  std::shared_ptr<system::System> System;
  std::shared_ptr<log::Log> Log;
  std::shared_ptr<reports::Reports> Reports;
  std::shared_ptr<cals::Cals> Cals;
  std::shared_ptr<rules::AddressRules> AddressRules;
};

// Builds every handle over cv; touches no database.
std::shared_ptr<Settings> New(base::CVPtr cv);

}  // namespace orvo::orvosettings
