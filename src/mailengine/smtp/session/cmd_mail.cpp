#include <charconv>
#include <optional>

#include "mailengine/smtp/session/session.h"
#include "mailengine/smtp/session/text.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::mailengine::smtp::session {

namespace {

// The SIZE parameter among the MAIL parameters after the path: 0 without
// one, none when its value is not a number. A value past 2^64-1 counts as
// 2^64-1.
std::optional<uint64_t> DeclaredSize(std::string_view params) {
  uint64_t size = 0;
  // The parameters come with single blanks between them.
  size_t pos = 0;
  while (pos < params.size()) {
    size_t end = params.find(' ', pos);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view word = params.substr(pos, end - pos);
    pos = end + 1;
    if (word.size() < 5 || text::Lower(word.substr(0, 5)) != "size=") continue;
    const std::string_view v = word.substr(5);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [last, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
    if (ec == std::errc::result_out_of_range) size = UINT64_MAX;
  }
  return size;
}

}  // namespace

Error Session::cmdMail(const Context& ctx, const std::string& params) {
  const auto space = params.find(' ');
  const std::string first = params.substr(0, space);
  if (!heloEhloGot) {
    Reply("503 You need HELO/EHLO first.");
    return ErrContinue();
  }
  Error res = validator_.Mail(ctx, first, *this);
  const auto size = DeclaredSize(space == std::string::npos ? std::string_view() : std::string_view(params).substr(space));
  if (commerr::Is(res, ErrValidateAddressSyntax()) || !size) {
    Reply("501 Syntax: MAIL FROM:<address>");
    return ErrContinue();
  }
  if (!commerr::Is(res, ErrValidateOK())) {
    journal::Debug(ctx, commerr::Trace(res));
    Reply("421 Temporary error. Try again later");
    return ErrQuit();
  }
  // A message declared larger than EHLO's SIZE is refused before its data.
  auto limit = ctx_funcs::GetCtxParams(ctx)->Srv->MsgSizeLimit->Get(ctx);
  if (!limit) return commerr::Trace(limit.error());
  if (*limit >= 0 && *size > static_cast<uint64_t>(*limit) * 1048576) {
    Reply("552 Message size limit exceeded.");
    return ErrContinue();
  }
  declaredSize = *size;
  Reply("250 OK");
  senderGot = true;
  return ErrContinue();
}

}  // namespace orvo::mailengine::smtp::session
