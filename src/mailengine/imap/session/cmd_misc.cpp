// The session commands: CAPABILITY, ID, NOOP, LOGOUT, STARTTLS, NAMESPACE.
#include <fmt/format.h>

#include "cfg/cfg.h"
#include "mailengine/imap/session/session.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::mailengine::imap::session {

namespace {

// s as the body of an IMAP quoted string.
std::string QuoteBody(std::string_view s) {
  // The caller adds the surrounding quotes. For example, a"b\c comes out as a\"b\\c, and an empty
  // s gives an empty body.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Error Session::cmdCapability(const Context&, const Params& p) {
  Reply(fmt::format("* CAPABILITY {} {}", "IMAP4rev1", fmt::join(getCaps(), " ")));
  // The tagged line goes last because the client takes it as the end of the command.
  Reply(fmt::format("{} OK Capabilities listed", p.at("tag")));
  return ErrContinue();
}

Error Session::cmdId(const Context&, const Params& p) {
  Reply(fmt::format(R"(* ID ("name" "Orvo" "version" "{}" "vendor" "Zemtrax-Works" "support-url" "{}"))",
                    QuoteBody(cfg::VERSION), kSupportURL));
  Reply(fmt::format("{} OK ID command completed", p.at("tag")));
  return ErrContinue();
}

Error Session::cmdNoop(const Context& ctx, const Params& p) {
  if (Mbox && Mbox->Selected) {
    trackSelected(ctx);
    auto info = Mbox->SelectedNoop(ctx);
    // Both error paths leave before the tagged OK, so a refresh that failed is not announced as
    // completed.
    if (!info) return commerr::Trace(info.error());
    // Changes in the selected mailbox have to go out before the tagged line, for instance "* 1
    // EXPUNGE", "* 3 EXISTS" and then the OK.
    if (auto st = selectedUpdate(ctx, *info); !st) return commerr::Trace(st.error());
  }
  Reply(fmt::format("{} OK NOOP completed", p.at("tag")));
  return ErrContinue();
}

Error Session::cmdLogout(const Context&, const Params& p) {
  // One write: the client has both lines as soon as it wakes.
  Reply(fmt::format("* BYE Logging out\r\n{} OK Logout completed.", p.at("tag")));
  return ErrLogout();
}

Error Session::cmdStartTLS(const Context&, const Params& p) {
  if (!sslAvailable) return SyntaxError(p.at("tag"));
  // This must go out in plain text before the handler returns, since the client starts its
  // handshake after reading it.
  Reply(fmt::format("{} OK Begin TLS negotiation now", p.at("tag")));
  return ErrStartTLS();
}

Error Session::cmdNamespace(const Context& ctx, const Params& p) {
  auto sep = ctx_funcs::GetCtxParams(ctx)->IMAP->PathSep->Get(ctx);
  if (!sep) return commerr::Trace(sep.error());
  // An empty setting falls back to ".", giving (("" ".")) for the personal namespace; the two NILs
  // announce no other users' and no shared namespaces.
  Reply(fmt::format(R"(* NAMESPACE (("" "{}")) NIL NIL)", QuoteBody(sep->empty() ? "." : *sep)));
  Reply(fmt::format("{} OK NAMESPACE command completed", p.at("tag")));
  return ErrContinue();
}

Error Session::cmdNotImplemented(const Context&, const Params& p) {
  Reply(fmt::format("{} NO not implemented", p.at("tag")));
  return ErrContinue();
}

}  // namespace orvo::mailengine::imap::session
