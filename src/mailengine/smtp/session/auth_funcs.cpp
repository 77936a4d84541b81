/*
 * Carries out the PLAIN and LOGIN exchanges of SMTP AUTH and the login step they share. A
 * mechanism reads its base64 lines from the session, decodes them into user and password and
 * passes both to doAuth, which checks them, requires a mail storage for the mailbox, counts
 * failures against the client's IP and sets the session's login fields. Finish then decides
 * whether a reply is still owed, because doAuth itself answers only a success or a ban.
 */
#include "mailengine/smtp/session/auth_funcs.h"

#include <optional>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/smtp/session/text.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvotypes/security.h"
#include "security/security.h"

namespace orvo::mailengine::smtp::session {

namespace {

constexpr std::string_view kAuthFailedReply = "535 Incorrect authentication data";

// Gives 0 to 63, or -1 for a character outside the chosen alphabet; "+" is 62 in the standard one
// and -1 in the URL-safe one.
int Base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// One exchange line of a mechanism, trimmed. An over-long line is an error.
Result<std::string> ReadSaslLine(Session& s) {
  auto got = s.Reader->ReadLine();
  if (!got) return commerr::Fail(got.error());
  if (got->tooLong) return commerr::Fail(commerr::Errorf("auth line longer than {} bytes", kLineBufSize - 1));
  return text::TrimSpace(got->bytes);
}

// Sends the failure reply; the mechanism's result for every failed exchange.
Error Failed(Session& s) {
  s.Reply(kAuthFailedReply);
  return ErrSmtpAuthFailed();
}

// The result of doAuth as a mechanism passes it on.
Error Finish(Session& s, const std::string& user, const Error& res) {
  // These pass without a reply: success and ban were answered in doAuth, and ErrUnavailable is
  // left to the caller. Other errors get the 535 line, but only a real login failure is logged as
  // a warning.
  if (commerr::Is(res, ErrSmtpAuthOK()) || commerr::Is(res, ErrSMTPBanned()) || commerr::Is(res, ErrUnavailable()))
    return res;
  if (commerr::Is(res, ErrSmtpAuthFailed()))
    logutils::SMTPSessionWarn(
        s.Sid, fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", s.SenderIP, user));
  return Failed(s);
}

}  // namespace

Result<std::string> DecodeSaslBase64(std::string_view in) {
  // One "-" or "_" switches the whole text, so mixed alphabets fail: in "cHc+Pj4_" the "+" at byte
  // 3 is rejected.
  const bool url = in.find_first_of("-_") != std::string_view::npos;
  if (in.size() % 4 != 0) return commerr::Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts only in the third and fourth place of the last group; elsewhere "=" falls
      // through and is refused as an unknown character, as in "Y===" at byte 1.
      if (c == '=' && last && k >= 2) {
        ++fill;
        v[k] = 0;
        continue;
      }
      if (fill > 0) return commerr::Fail("illegal base64 data: bad padding");
      v[k] = Base64Value(c, url);
      if (v[k] < 0) return commerr::Fail(commerr::Errorf("illegal base64 data at input byte {}", i + k));
    }
    // Four 6-bit values make 24 bits. "YWI=" gives 24, 22, 8, 0, so n is 0x616200; with fill 1 the
    // bytes "a" and "b" are kept and the third is dropped.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (fill < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (fill < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

const std::map<std::string, authMech>& authMechs() {
  // The keys are upper case and compared exactly, so a name must be upper-cased before the lookup.
  static const std::map<std::string, authMech> mechs = {{"PLAIN", &authPLAIN}, {"LOGIN", &authLOGIN}};
  return mechs;
}

Error doAuth(const Context& ctx, const std::string& user, const std::string& password, const authHelper& auth,
             const findUserHelper& find, Session& s) {
  logutils::SMTPSessionInfo(s.Sid, fmt::format("Trying to auth. Client IP: {}. Username: {}", s.SenderIP, user));
  util::AuthResult res;
  bool ok = false;
  if (auto r = util::AuthHelper(ctx, user, password, auth, find); !r) {
    // Not a failed login: the user database could not be asked in time.
    if (commerr::Is(r.error(), ErrUnavailable())) return commerr::Trace(r.error());
    journal::Debug(ctx, r.error());
  } else if (auto st = plugins::actions::mailstorage::GetStorageByEmail(ctx, r->User); !st) {
    // A correct password is not enough: a mailbox without a storage counts as a failed login,
    // unless the lookup was merely unavailable.
    if (commerr::Is(st.error(), ErrUnavailable())) return commerr::Trace(st.error());
    journal::Debug(ctx, st.error());
  } else {
    res = std::move(*r);
    ok = !res.User.empty();
  }
  if (!ok) {
    auto banned = security::AuthFailed(ctx, s.SenderIP);
    if (!banned) return commerr::Trace(banned.error());
    // No reply here; Finish sends it, so the client gets just one.
    if (!*banned) return ErrSmtpAuthFailed();
    s.Reply("535 Incorrect authentication data. You have banned.");
    logutils::SMTPSessionWarn(
        s.Sid, fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}", s.SenderIP, user));
    return ErrSMTPBanned();
  }
  // Reached only after both lookups succeeded, so a failed attempt leaves these fields untouched.
  s.Authenticated = true;
  s.AuthID = std::move(res.User);
  s.MasterUser = std::move(res.MasterUser);
  s.Reply("235 Authentication successful");
  return ErrSmtpAuthOK();
}

Error authPLAIN(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                const std::string& initial) {
  std::string creds = text::TrimSpace(initial);
  if (creds.empty()) {
    s.Reply("334");
    auto line = ReadSaslLine(s);
    if (!line) {
      journal::Debug(ctx, line.error());
      return Failed(s);
    }
    creds = std::move(*line);
  }
  auto decoded = DecodeSaslBase64(creds);
  if (!decoded) {
    journal::Debug(ctx, decoded.error());
    return Failed(s);
  }
  // authzid NUL authcid NUL password; the authorisation identity is ignored.
  const std::string& d = *decoded;
  const auto nul1 = d.find('\0');
  const auto nul2 = nul1 == std::string::npos ? std::string::npos : d.find('\0', nul1 + 1);
  if (nul2 == std::string::npos) return Failed(s);
  const std::string user = d.substr(nul1 + 1, nul2 - nul1 - 1);
  // A third NUL ends the password and what follows is dropped.
  const auto nul3 = d.find('\0', nul2 + 1);
  const std::string password = d.substr(nul2 + 1, nul3 == std::string::npos ? std::string::npos : nul3 - nul2 - 1);
  return Finish(s, user, doAuth(ctx, user, password, auth, find, s));
}

Error authLOGIN(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                const std::string&) {
  // One challenge and its decoded answer; none after the failure reply.
  auto ask = [&](std::string_view challenge) -> std::optional<std::string> {
    s.Reply(challenge);
    auto line = ReadSaslLine(s);
    if (!line) {
      if (!commerr::Is(line.error(), util::netconn::ErrClosed()) && !commerr::Is(line.error(), orvotypes::ErrEOF()))
        journal::Debug(ctx, line.error());
      return std::nullopt;
    }
    auto decoded = DecodeSaslBase64(*line);
    // A cancelling "*" stops here, since one character is not a full base64 group.
    if (!decoded) {
      journal::Debug(ctx, decoded.error());
      return std::nullopt;
    }
    return std::move(*decoded);
  };
  auto user = ask("334 VXNlcm5hbWU6");
  if (!user) return Failed(s);
  auto password = ask("334 UGFzc3dvcmQ6");
  if (!password) return Failed(s);
  return Finish(s, *user, doAuth(ctx, *user, *password, auth, find, s));
}

}  // namespace orvo::mailengine::smtp::session
