// One SMTP session: the record of one connection, its command loop and the
// command handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/helpers/netreader.h"
#include "qaxlibs/orvofuncs/queue.h"
#include "util/netconn/netconn.h"

namespace orvo::mailengine::smtp::session {

// The results of the handlers that steer the command loop; compared with
// commerr::Is, also when traced.
const Error& ErrContinue();      // "continue"
const Error& ErrQuit();          // "quit"
const Error& ErrSyntaxError();   // "syntax error"
const Error& ErrStartTLS();      // "starttls"
const Error& ErrSmtpAuthOK();    // "auth ok"
const Error& ErrSmtpAuthFailed();  // "auth failed"
const Error& ErrSMTPBanned();    // "smtp client ip banned"
const Error& ErrValidateOK();    // "validate ok"
const Error& ErrValidateEmptyEmail();
const Error& ErrValidateEmailInvalid();
const Error& ErrValidateAuthRequired();
const Error& ErrValidateGreylisted();
const Error& ErrValidateBlacklisted();
const Error& ErrValidateSpfFailed();
// The SPF check met a temporary DNS error: the client is to try again.
const Error& ErrValidateSpfTempError();
const Error& ErrValidateIPDnsBlacklisted();
const Error& ErrValidateEmailNotOwnedByUser();
const Error& ErrValidateEmptyRcpt();
const Error& ErrValidateNotOpenRelay();
const Error& ErrValidateRcptUnknown();
const Error& ErrValidateMilterScanDiscard();
// An address at MAIL or RCPT that cannot be read (no at sign, no domain).
const Error& ErrValidateAddressSyntax();  // "validate fail. address syntax"

// Recipients one transaction takes (counted after alias expansion); RCPT
// beyond them answers 452.
inline constexpr std::size_t kMaxRecipients = orvofuncs::kMaxMessageRecipients;

// Limits of the line reader.
inline constexpr std::size_t kLineBufSize = 4096;
inline constexpr std::chrono::seconds kLineTimeout{300};

// The names of the AUTH mechanisms offered in EHLO.
const std::vector<std::string>& authMechNames();

class Session;

// The envelope checks of a session.
struct validator {
  // Sets Sender from the MAIL parameter.
  Error Mail(const Context& ctx, const std::string& text, Session& s) const;
  // Adds the recipients that one RCPT parameter stands for.
  Error Rcpt(const Context& ctx, const std::string& text, Session& s) const;
  // Every HELO name is accepted.
  Error Helo() const { return ErrValidateOK(); }
};

struct smtpCmdStruct {
  std::string cmd;
  std::string params;
};

class Session {
 public:
  using Handler = std::function<Error(const Context&, const std::string&)>;

  bool heloEhloGot = false;
  bool Authenticated = false;
  bool TLS = false;
  bool senderGot = false;
  bool AuthNeedTLS = false;
  std::string AuthID;
  std::string SenderIP;
  std::string Sender;
  std::string MasterUser;
  std::vector<std::string> DnsBlacklisted;
  helpers::StringSet Recipients;
  // The SIZE the client declared at MAIL; 0 without one.
  uint64_t declaredSize = 0;
  int8_t syntaxErrors = 0;
  std::string Sid;
  std::shared_ptr<util::netconn::Connection> Conn;
  std::string HeloHost;
  int SenderPort = 0;
  std::unique_ptr<helpers::NetReader> Reader;
  std::unique_ptr<util::netconn::Writer> Writer;
  std::map<std::string, Handler> cmdMap;
  validator validator_;
  bool sslAvailable = false;

  // The session of an accepted connection; tls is set for implicit TLS.
  static Result<std::unique_ptr<Session>> New(const Context& ctx, bool tls,
                                              std::shared_ptr<util::netconn::Connection> conn);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the greeting.
  Status Banner(const Context& ctx);
  // Reads one command line and serves it; a sentinel result or another error.
  Error Process(const Context& ctx);
  // Answers a syntax error and counts it: ErrSyntaxError, or ErrQuit at the third.
  Error syntaxError();
  // The command of a raw line; ErrSyntaxError when none matches.
  Result<smtpCmdStruct> parse(std::string_view line) const;
  // Replaces the connection with the TLS server side over it and points the
  // reader and writer at it. Bytes the client sent after the STARTTLS line
  // are an error (they arrived unprotected). Nothing learnt before the
  // upgrade is kept: the HELO name, the transaction and the login go.
  Status UpgradeTLS(const Context& ctx);

  // The transaction reset of RSET and of a completed DATA.
  void resetSession();
  // Writes one reply line; write errors show as a failing next read.
  void Reply(std::string_view text);

  Error cmdQuit(const Context& ctx, const std::string& params);
  Error cmdRset(const Context& ctx, const std::string& params);
  Error cmdEhlo(const Context& ctx, const std::string& params);
  Error cmdHelo(const Context& ctx, const std::string& params);
  Error cmdMail(const Context& ctx, const std::string& params);
  Error cmdRcpt(const Context& ctx, const std::string& params);
  Error cmdData(const Context& ctx, const std::string& params);
  Error cmdNoop(const Context& ctx, const std::string& params);
  Error cmdAuth(const Context& ctx, const std::string& params);
  Error cmdStarttls(const Context& ctx, const std::string& params);

 private:
  Session() = default;
  void debugLine(const Context& ctx, std::string_view line, const Error& err) const;
};

}  // namespace orvo::mailengine::smtp::session
