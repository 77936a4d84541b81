/*
 * Handles AUTH: it refuses the command in the wrong session state, splits the parameters into a
 * mechanism name and an optional initial response, and looks the name up in the mechanism table.
 * The mechanism found runs the exchange on this session, reaching the user store only through the
 * two callbacks it is given. Its result then decides whether the session goes on or quits.
 */
#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/smtp/session/auth_funcs.h"
#include "mailengine/smtp/session/session.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::mailengine::smtp::session {

Error Session::cmdAuth(const Context& ctx, const std::string& params) {
  if (Authenticated) {
    Reply("503 Already authenticated.");
    return ErrContinue();
  }
  if (HeloHost.empty()) {
    Reply("503 AUTH command used before EHLO");
    return ErrContinue();
  }
  if (!TLS && AuthNeedTLS) {
    Reply("538 Encryption required");
    return ErrContinue();
  }
  // Each blank splits, so two in a row give an empty piece: "PLAIN  x" makes three pieces and is a
  // syntax error. Empty parameters still give one empty piece, which keeps pieces[0] valid.
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto sp = params.find(' ', start);
    pieces.push_back(params.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (pieces.size() > 2) return syntaxError();
  std::string name = pieces[0];
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  const auto mech = authMechs().find(name);
  if (mech == authMechs().end()) {
    Reply(fmt::format("504 {} authentication mechanism not supported", name));
    return ErrContinue();
  }

  namespace udb = plugins::actions::userdb;
  const authHelper auth = [](const Context& c, const std::string& user, const std::string& password, bool master) {
    return udb::Auth(c, user, password, master);
  };
  const findUserHelper find = [](const Context& c, const std::string& email) { return udb::UserByEmail(c, email); };
  const Error res = mech->second(ctx, *this, auth, find, pieces.size() > 1 ? pieces[1] : std::string());

  // These two results quit without a journal entry, unlike the unexpected ones below.
  if (commerr::Is(res, ErrSMTPBanned()) || commerr::Is(res, ErrSmtpAuthFailed())) return ErrQuit();
  if (commerr::Is(res, ErrUnavailable())) return res;
  if (!commerr::Is(res, ErrSmtpAuthOK())) {
    journal::Debug(ctx, res);
    return ErrQuit();
  }
  if (!MasterUser.empty())
    logutils::SMTPSessionInfo(Sid, fmt::format("Master-user ({}) logged in to mailbox ({}) from host ({})",
                                               MasterUser, AuthID, SenderIP));
  else
    logutils::SMTPSessionInfo(Sid, fmt::format("User ({}) logged in from host ({})", AuthID, SenderIP));
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
