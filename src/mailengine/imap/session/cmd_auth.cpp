// LOGIN, AUTHENTICATE and the login step they share.
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "logutils/logutils.h"
#include "mailengine/imap/session/session.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/journal/journal.h"
#include "security/security.h"
#include "util/auth.h"
#include "util/netconn/netconn.h"

namespace orvo::mailengine::imap::session {

namespace {

// Shared by wrong passwords, unreadable lines and undecodable answers, so the client gets the same
// reply for each of them.
constexpr const char* kFailed = "{} NO Authentication failed.";

// Gives the 6-bit value of one character, such as 26 for 'a' and 52 for '0', or -1 outside the
// chosen alphabet. "=" also gives -1, so the caller has to deal with fill first.
int Base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Base64 with "=" fill required; the URL-safe alphabet when the text holds
// "-" or "_"; white space around it is ignored.
Result<std::string> DecodeBase64(std::string_view in) {
  while (!in.empty() && std::isspace(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && std::isspace(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  // One alphabet is chosen for the whole text, so input that mixes "+" with "-" fails at the "+".
  const bool url = in.find_first_of("-_") != std::string_view::npos;
  // Zero length passes this check and decodes to an empty string.
  if (in.size() % 4 != 0) return commerr::Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Fill counts only as the third or fourth character of the last group. Anywhere else "="
      // falls through to the lookup and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++fill;
        continue;
      }
      // Once fill has begun nothing else may follow: "YQ=x" fails at the "x".
      if (fill > 0) return commerr::Fail("illegal base64 data: bad fill");
      v[k] = Base64Value(c, url);
      if (v[k] < 0) return commerr::Fail(commerr::Errorf("illegal base64 data at input byte {}", i + k));
    }
    // Four 6-bit values make 24 bits, of which each fill character drops one byte. "YQ==" has the
    // values 24, 16, 0, 0, so n is 0x610000; with fill at 2 only the top byte 0x61, "a", is
    // written.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (fill < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Takes the response sent with the command or asks for one, decodes it and splits it at NUL bytes.
// The second part is the login and the third the password; the first is not used. Each way out
// goes through finishAuth, which settles the reply to the client.
Error saslPlain(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                const std::string& initial, const std::string& tag) {
  std::string resp = initial;
  if (resp.empty()) {
    s.Reply("+ ");  // the empty challenge
    if (!s.readSaslLine(ctx, resp)) return s.finishAuth(commerr::New("sasl line unreadable"), "", tag);
  }
  auto dec = DecodeBase64(resp);
  if (!dec) {
    journal::Debug(ctx, dec.error());
    return s.finishAuth(dec.error(), "", tag);
  }
  std::vector<std::string> parts;
  std::size_t b = 0;
  for (;;) {
    const auto nul = dec->find('\0', b);
    // A decoded answer of NUL "joe" NUL "pw" gives the parts "", "joe" and "pw". The last part is
    // added before the loop breaks, so text without a NUL still gives one part.
    parts.push_back(dec->substr(b, nul == std::string::npos ? std::string::npos : nul - b));
    if (nul == std::string::npos) break;
    b = nul + 1;
  }
  // Guards the use of parts[2] below.
  if (parts.size() < 3) return s.finishAuth(commerr::New("bad PLAIN response"), "", tag);
  return s.finishAuth(s.doAuth(ctx, parts[1], parts[2], auth, find, tag), parts[1], tag);
}

// Asks for two lines in turn, the login and then the password. The response sent with the command
// is left unnamed and ignored, so both prompts go out even if the client supplied one.
Error saslLogin(const Context& ctx, Session& s, const authHelper& auth, const findUserHelper& find,
                const std::string&, const std::string& tag) {
  std::string got[2];
  const char* prompts[2] = {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6"};
  for (int i = 0; i < 2; ++i) {
    s.Reply(prompts[i]);
    std::string line;
    if (!s.readSaslLine(ctx, line)) return s.finishAuth(commerr::New("sasl line unreadable"), "", tag);
    auto dec = DecodeBase64(line);
    if (!dec) {
      journal::Debug(ctx, dec.error());
      return s.finishAuth(dec.error(), "", tag);
    }
    got[i] = std::move(*dec);
  }
  return s.finishAuth(s.doAuth(ctx, got[0], got[1], auth, find, tag), got[0], tag);
}

// Adapts the user database call to the helper type that doAuth takes. The static is built once and
// lives until the program ends, so the returned reference stays valid.
const authHelper& FacadeAuth() {
  static const authHelper f = [](const Context& c, const std::string& l, const std::string& p, bool m) {
    return plugins::actions::userdb::Auth(c, l, p, m);
  };
  return f;
}

const findUserHelper& FacadeFind() {
  static const findUserHelper f = [](const Context& c, const std::string& e) {
    return plugins::actions::userdb::UserByEmail(c, e);
  };
  return f;
}

}  // namespace

// The keys are upper case because cmdAuthenticate raises the client's name before the lookup. A
// new mechanism added here also shows up in the "Use ..." hint for unknown names.
const std::map<std::string, saslMech>& authMechs() {
  static const std::map<std::string, saslMech> m = {{"PLAIN", &saslPlain}, {"LOGIN", &saslLogin}};
  return m;
}

// Reads one line of the client's answer. False stands for a closed connection, a read error or a
// line that is too long, and out is then left untouched. A plain close is not logged, as it is an
// ordinary way for a client to leave.
bool Session::readSaslLine(const Context& ctx, std::string& out) {
  auto got = Reader->ReadLine();
  if (!got) {
    if (!commerr::Is(got.error(), util::netconn::ErrClosed())) journal::Debug(ctx, got.error());
    return false;
  }
  if (got->tooLong) return false;
  out.assign(got->bytes);
  return true;
}

// Checks the credentials, requires a mail storage for the address and opens the mailbox, in that
// order. It returns ErrAuthOK with the session fields set, or an error with them unchanged. Only
// the banned case is answered here; for the others the reply is left to finishAuth and the
// command.
Error Session::doAuth(const Context& ctx, const std::string& login, const std::string& password,
                      const authHelper& auth, const findUserHelper& find, const std::string& tag) {
  logutils::IMAPSessionInfo(Sid, fmt::format("Trying to auth: Client IP: {}. Username: {}", SenderIP, login));
  std::string address, master;
  bool ok = false;
  auto r = util::AuthHelper(ctx, login, password, auth, find);
  if (!r) {
    // Not a failed login: the user database could not be asked in time.
    if (commerr::Is(r.error(), ErrUnavailable())) return commerr::Trace(r.error());
    journal::Debug(ctx, r.error());
  } else {
    address = r->User;
    master = r->MasterUser;
    auto st = plugins::actions::mailstorage::GetStorageByEmail(ctx, address);
    // An unavailable storage returns before the failure is reported to security::AuthFailed, so an
    // outage does not count against the client's address.
    if (!st && commerr::Is(st.error(), ErrUnavailable())) return commerr::Trace(st.error());
    if (!st) journal::Debug(ctx, st.error());
    // Correct credentials are not enough: without a storage or with an empty address the login is
    // treated as failed.
    ok = st.has_value() && !address.empty();
  }
  if (!ok) {
    auto banned = security::AuthFailed(ctx, SenderIP);
    if (!banned) return commerr::Trace(banned.error());
    if (!*banned) return ErrAuthFailed();
    // Sent here because the wording differs from the common failure reply. finishAuth passes
    // ErrBanned through without replying, which keeps the client from getting two tagged answers.
    Reply(fmt::format("{} NO Authentication failed. You have banned.", tag));
    logutils::IMAPSessionWarn(
        Sid, fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}", SenderIP, login));
    return ErrBanned();
  }
  // The session is logged in only with its mailbox open: a storage that
  // cannot open it now leaves it as it was.
  auto mb = mbox::MBox::NewMBox(ctx, address);
  if (!mb) {
    journal::Debug(ctx, mb.error());
    return commerr::Trace(mb.error());
  }
  authenticated = true;
  // Holds the address that the helper returned, which need not be the login as typed.
  authID = address;
  masterUser = master;
  // The session owns the mailbox from here on, and Engine closes it when the session ends.
  Mbox = std::move(*mb);
  return ErrAuthOK();
}

// Settles what the client is told after an attempt. Success, a ban and an unavailable service pass
// through without a reply; anything else gets the common NO and becomes ErrAuthFailed, so the
// commands need to tell only a few results apart.
Error Session::finishAuth(const Error& res, const std::string& user, const std::string& tag) {
  if (commerr::Is(res, ErrAuthOK()) || commerr::Is(res, ErrBanned()) || commerr::Is(res, ErrUnavailable())) return res;
  // Only credentials that were really checked give this warning. A bad Base64 answer or an
  // unreadable line gets the same reply without it.
  if (commerr::Is(res, ErrAuthFailed())) {
    logutils::IMAPSessionWarn(
        Sid, fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", SenderIP, user));
  }
  Reply(fmt::format(kFailed, tag));
  return ErrAuthFailed();
}

// Expects authID and masterUser as doAuth left them, so it may run only after ErrAuthOK. A
// non-empty masterUser selects the line that names both accounts. ErrContinue keeps the command
// loop in Engine going.
Error Session::loggedIn(const std::string& tag) {
  // The journal line first: a client that has the OK finds it written.
  if (!masterUser.empty()) {
    logutils::IMAPSessionInfo(Sid, fmt::format("Master-user ({}) logged in to mailbox ({}) from host ({})",
                                               masterUser, authID, SenderIP));
  } else {
    logutils::IMAPSessionInfo(Sid, fmt::format("User ({}) logged in from host ({})", authID, SenderIP));
  }
  // Goes out ahead of the tagged OK, which ends the command for the client.
  Reply(fmt::format("* CAPABILITY {} {}", "IMAP4rev1", fmt::join(getCaps(), " ")));
  Reply(fmt::format("{} OK Logged in.", tag));
  return ErrContinue();
}

namespace {

// Refuses only when the connection has no TLS and the setting demands it. True means that the
// tagged reply has been sent, so the caller must stop without sending another.
bool RefusePlain(Session& s, const std::string& tag) {
  if (s.TLS || !s.AuthNeedTLS) return false;
  s.Reply("* BAD Plaintext authentication not allowed without SSL/TLS");
  s.Reply(fmt::format("{} NO Plaintext authentication not allowed without SSL/TLS", tag));
  return true;
}

}  // namespace

// The arguments come unquoted from the tokenizer; they are taken as they are.
Error Session::cmdLogin(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  if (RefusePlain(*this, tag)) return ErrContinue();
  const std::string& user = p.at("user");
  Error res = finishAuth(doAuth(ctx, user, p.at("passwd"), FacadeAuth(), FacadeFind(), tag), user, tag);
  // Returned as it is, with no reply sent in this method, so that a service outage is not turned
  // into a logout.
  if (commerr::Is(res, ErrUnavailable())) return res;
  // A failed or banned login ends the session: Engine takes ErrLogout as a normal end and closes
  // the connection.
  if (!commerr::Is(res, ErrAuthOK())) return ErrLogout();
  return loggedIn(tag);
}

Error Session::cmdAuthenticate(const Context& ctx, const Params& p) {
  const std::string& tag = p.at("tag");
  if (RefusePlain(*this, tag)) return ErrContinue();
  std::string mech;
  // The cast to unsigned char matters, since toupper is undefined for negative values other than
  // EOF, which bytes above 127 may give as plain char.
  for (char c : p.at("mech")) mech += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = authMechs().find(mech);
  if (it == authMechs().end()) {
    std::vector<std::string> names;
    // The map is sorted by key, so the hint reads "Use LOGIN or PLAIN."
    for (const auto& [name, fn] : authMechs()) names.push_back(name);
    Reply(fmt::format("{} NO {} authentication mechanism not supported. Use {}.", tag, mech,
                      fmt::join(names, " or ")));
    // An unknown mechanism costs the client nothing: no credentials were checked, and it may try
    // another on the same connection.
    return ErrContinue();
  }
  auto creds = p.find("creds");
  // Absent credentials become an empty string, which makes saslPlain send its challenge and wait
  // for a line.
  Error res = it->second(ctx, *this, FacadeAuth(), FacadeFind(), creds == p.end() ? "" : creds->second, tag);
  if (commerr::Is(res, ErrUnavailable())) return res;
  if (!commerr::Is(res, ErrAuthOK())) return ErrLogout();
  return loggedIn(tag);
}

}  // namespace orvo::mailengine::imap::session
