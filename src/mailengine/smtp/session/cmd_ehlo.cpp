/*
 * Answers EHLO with a multi-line reply whose AUTH and STARTTLS lines depend on the TLS state of
 * the session.
 */
#include <fmt/format.h>

#include "mailengine/smtp/session/session.h"
#include "mailengine/smtp/session/text.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"
#include "util/util.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdEhlo(const Context& ctx, const std::string& params) {
  const std::string host = text::TrimSpace(params);
  if (host.empty()) return syntaxError();
  HeloHost = host;
  (void)validator_.Helo();
  const auto tree = ctx_funcs::GetCtxParams(ctx);
  auto limit = tree->Srv->MsgSizeLimit->Get(ctx);
  if (!limit) return commerr::Trace(limit.error());
  std::string authLine;
  // Offered exactly when cmdAuth would not answer 538 for missing encryption.
  if (TLS || !AuthNeedTLS) authLine = fmt::format("250-AUTH {}\r\n", fmt::join(authMechNames(), " "));
  const std::string tlsLine = !TLS && sslAvailable ? "250-STARTTLS\r\n" : "";
  auto name = util::GreetingName(ctx);
  if (!name) return commerr::Trace(name.error());
  // The limit setting is multiplied into bytes: 10 is announced as 10485760.
  Reply(fmt::format("250-{}\r\n250-8BITMIME\r\n250-SIZE {}\r\n{}{}250-PIPELINING\r\n250 SMTPUTF8", *name,
                    *limit * 1048576, authLine, tlsLine));
  // Set last, so a failed settings read leaves cmdMail's greeting check as it was.
  heloEhloGot = true;
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
