/*
 * Answers HELO with a single line, storing the host as EHLO does but announcing no extensions.
 */
#include <fmt/format.h>

#include "mailengine/smtp/session/session.h"
#include "util/util.h"
#include "mailengine/smtp/session/text.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdHelo(const Context& ctx, const std::string& params) {
  const std::string host = text::TrimSpace(params);
  if (host.empty()) return syntaxError();
  HeloHost = host;
  (void)validator_.Helo();
  auto name = util::GreetingName(ctx);
  if (!name) return commerr::Trace(name.error());
  Reply(fmt::format("250 {}", *name));
  // cmdMail answers 503 until a greeting has got this far.
  heloEhloGot = true;
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
