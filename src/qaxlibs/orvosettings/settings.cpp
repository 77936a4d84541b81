/*
 * Builds the settings tree by giving each area's builder the same run record. The pointer is
 * copied, not moved, at each call because the next builder needs it too.
 */
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::orvosettings {

std::shared_ptr<Settings> New(base::CVPtr cv) {
  auto s = std::make_shared<Settings>();
  s->Srv = srv::New(cv);
  s->Auth = auth::New(cv);
  s->SMTP = smtp::New(cv);
  s->Queue = queue::New(cv);
  s->LMTP = lmtp::New(cv);
  s->IMAP = imap::New(cv);
  s->Web = web::New(cv);
  s->HTTP = http_svc::New(cv);
  s->SpamAV = spamav::New(cv);
  s->TransportEnc = transport_encryption::New(cv);
  s->System = system::New(cv);
  s->Log = log::New(cv);
  s->Reports = reports::New(cv);
  s->Cals = cals::New(cv);
  s->AddressRules = rules::New(cv);
  return s;
}

}  // namespace orvo::orvosettings
