/*
 * Runs one received message through the content filter and turns the answers into a verdict.
 * Settings give the filter's address and time-out; a session is dialled, then the client,
 * envelope, header fields and body are sent in that order, followed by the end-of-message step.
 * The first decisive answer along the way cuts the conversation short, and its letter becomes the
 * verdict. Otherwise the end-of-message answer decides, and the changes collected there are sorted
 * into the result's fields. A failure at any point gives an error instead of a partial verdict.
 */
#include "milter/milter.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "milter/client.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/rawmessage/rawmessage.h"

namespace orvo::milter {

namespace {

Status CheckLetter(const Reply& r) {
  if (actionAcceptReject.find(r.code) == std::string_view::npos)
    return commerr::Fail("not accept/reject response");
  return Ok();
}

// The step's reply, checked.
Status Answered(Result<Reply> r) {
  // A transport or protocol error is passed on before the letter is looked at, since there is no
  // reply to dereference then.
  if (!r) return commerr::Fail(r.error());
  ORVO_TRY(CheckLetter(*r));
  return Ok();
}

// Strips every trailing NUL, not just one, so data with or without a terminator gives the same
// text.
std::string_view TrimNul(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// "name\0value\0" -> name, value.
Result<std::pair<std::string, std::string>> NameValue(std::string_view d, char code) {
  // Splits at the first NUL. The value may be empty, as "X-Dup\0\0" gives "X-Dup" and "", but a
  // missing separator is an error.
  auto nul = d.find('\0');
  if (nul == std::string_view::npos)
    return commerr::Fail(fmt::format("milter: broken '{}' action", std::string(1, code)));
  return std::pair<std::string, std::string>(std::string(d.substr(0, nul)), std::string(TrimNul(d.substr(nul + 1))));
}

// The three digits at the start of s, or 0.
int LeadingCode(std::string_view s) {
  // The casts matter: isdigit is undefined for negative char values, which bytes above 0x7f can
  // be.
  if (s.size() < 3 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1])) || !std::isdigit(static_cast<unsigned char>(s[2])))
    return 0;
  // A fourth character must be a separator, so "5501 x" gives 0 while a bare "550" is accepted.
  if (s.size() > 3 && s[3] != ' ' && s[3] != '-') return 0;
  return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

// "%d %s" of a reply-code answer; empty when it carries no text.
Result<std::string> ReplyMessage(const Reply& r) {
  // Other letters carry no code, so they give an empty message and not an error.
  if (r.code != 'y') return std::string();
  std::string_view d = TrimNul(r.data);
  const int code = LeadingCode(d);
  if (code == 0) return commerr::Fail(fmt::format("milter: bad reply code in {}", rawmessage::Quote(d)));
  std::string_view text = d.substr(3);
  if (!text.empty() && (text.front() == ' ' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::string();
  return fmt::format("{} {}", code, text);
}

// The SMTP reply lines of a reply-code answer. Only refusals (4xx, 5xx) are
// taken; every line of a multi-line reply carries the same code.
Result<std::vector<std::string>> ReplyLines(const Reply& r) {
  std::string_view d = TrimNul(r.data);
  std::vector<std::string_view> parts;
  // The bound includes d.size() so that text after the last newline, even if empty, gets its turn;
  // empty lines are then dropped.
  for (size_t at = 0; at <= d.size();) {
    size_t nl = d.find('\n', at);
    std::string_view line = d.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) parts.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  const int code = parts.empty() ? 0 : LeadingCode(parts.front());
  // An answer without lines has code 0 and fails here too.
  if (code < 400 || code > 599) return commerr::Fail(fmt::format("milter: bad reply code in {}", rawmessage::Quote(d)));
  std::vector<std::string> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (LeadingCode(parts[i]) != code)
      return commerr::Fail(fmt::format("milter: bad reply code in {}", rawmessage::Quote(d)));
    std::string_view text = parts[i].substr(3);
    if (!text.empty()) text.remove_prefix(1);
    // Separators are rebuilt from the position, whatever the filter sent: '-' on all lines but the
    // last. A last line without text becomes the bare code, as "421" does.
    const char sep = i + 1 < parts.size() ? '-' : ' ';
    out.push_back(text.empty() && sep == ' ' ? fmt::format("{}", code) : fmt::format("{}{}{}", code, sep, text));
  }
  return out;
}

// The connect step's family, port and address of the client: '4' or '6',
// with an IPv4-mapped IPv6 address sent as IPv4; 'U' when there is no address.
struct ConnectArgs {
  char family = 'U';
  std::string addr;
};
ConnectArgs ClientFamily(const std::string& addr) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return {'4', addr};
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      char v4[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, buf + 12, v4, sizeof v4);
      return {'4', v4};
    }
    return {'6', addr};
  }
  return {};
}

// Makes data printable for the journal: inner NULs become spaces, so "X-Ins\0inserted\0" reads
// "X-Ins inserted".
std::string AsText(std::string_view d) {
  std::string s(TrimNul(d));
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Adds one requested change to v. Repeated calls accumulate, so the order of calls is the order in
// the lists and in the joined body.
Status ApplyModification(const Context& ctx, const Reply& m, lastAction& v) {
  switch (m.code) {
    case '+':
      v.AddRcpts.emplace_back(TrimNul(m.data));
      return Ok();
    case '-':
      v.DelRcpts.emplace_back(TrimNul(m.data));
      return Ok();
    case 'b':
      // Appended untrimmed, because NULs at the end of a piece may belong to the body.
      v.Body.append(m.data);
      return Ok();
    case 'h': {
      auto nv = ORVO_TRY(NameValue(m.data, m.code));
      v.AddHeaders.push_back(std::move(nv));
      return Ok();
    }
    case 'm': {
      if (m.data.size() < 4) return commerr::Fail("milter: broken 'm' action");
      // The index is four bytes, highest first: 00 00 00 02 gives 2. Going through uint8_t keeps
      // bytes above 0x7f from being sign-extended into the higher ones.
      uint32_t idx = (uint32_t(uint8_t(m.data[0])) << 24) | (uint32_t(uint8_t(m.data[1])) << 16) |
                     (uint32_t(uint8_t(m.data[2])) << 8) | uint32_t(uint8_t(m.data[3]));
      auto nv = ORVO_TRY(NameValue(std::string_view(m.data).substr(4), m.code));
      v.ChangeHeaders.push_back(ChangeHeader{std::move(nv.first), int64_t(idx), std::move(nv.second)});
      return Ok();
    }
    default:
      // An unknown change is noted and skipped, so it does not cost the message its verdict.
      journal::Debug(ctx, fmt::format("unsupported milter modification action. CMD: '{}', DATA: {}",
                                      std::string(1, m.code), AsText(m.data)));
      return Ok();
  }
}

Result<lastAction> Exchange(const Context& ctx, Session& s, const Client& client, const std::string& helo,
                            const std::string& sender, const std::vector<std::string>& rcpts,
                            const std::shared_ptr<orvotypes::MessageReaderWriter>& msg) {
  if (!msg) return commerr::Fail("milter: no message");
  // The caller may have read part of the message already; the scan must start at its first byte.
  ORVO_TRY(msg->Seek(0, SEEK_SET));
  rawmessage::RawEntity ent = ORVO_TRY(rawmessage::Read(std::make_shared<rawmessage::MessageReader>(msg)));

  // A reply other than continue before the end of the message is the verdict:
  // the filter answers no further step of this message. At RCPT a refusal
  // concerns that recipient only.
  EndResult end;
  bool ended = false;
  // Checks a reply and, unless it is continue, stores it as the final one and sets ended, which
  // every later step tests before sending.
  auto step = [&](Result<Reply> r) -> Status {
    ORVO_TRY(Answered(r));
    if (r->code != 'c') {
      end.final = std::move(*r);
      ended = true;
    }
    return Ok();
  };
  const ConnectArgs peer = ClientFamily(client.addr);
  const std::string host = client.host.empty() && !peer.addr.empty() ? fmt::format("[{}]", peer.addr) : client.host;
  ORVO_TRY(step(s.Connect(host, peer.family, client.port, peer.addr)));
  if (!ended) ORVO_TRY(step(s.Helo(helo)));
  if (!ended) ORVO_TRY(step(s.Mail({fmt::format("<{}>", sender)})));
  std::vector<std::string> refused;
  for (size_t i = 0; !ended && i < rcpts.size(); ++i) {
    Result<Reply> r = s.Rcpt({rcpts[i]});
    ORVO_TRY(Answered(r));
    // The refusal is recorded and the loop goes on to the next recipient. Accept or discard here
    // goes through step and ends the conversation.
    if (r->code == 'r' || r->code == 't' || r->code == 'y')
      refused.push_back(rcpts[i]);
    else
      ORVO_TRY(step(std::move(r)));
  }
  if (!ended && ent.header.Len() > 0) {
    for (const auto& f : ent.header.FieldList()) {
      ORVO_TRY(step(s.Header(f.key, f.value)));
      if (ended) break;
    }
    if (!ended) ORVO_TRY(step(s.HeaderEnd()));
  }

  if (!ended && ent.body) {
    std::string chunk(kMaxBodyChunk, '\0');
    for (bool eof = false; !eof;) {
      size_t have = 0;
      // Reads may return less than asked for, so the piece is filled until it is full or the body
      // ends.
      while (have < kMaxBodyChunk) {
        auto n = ent.body->Read(chunk.data() + have, kMaxBodyChunk - have);
        if (!n) {
          if (rawmessage::IsEOF(n.error())) {
            eof = true;
            break;
          }
          return commerr::Fail(n.error());
        }
        have += *n;
      }
      // Avoids an empty piece when the body is empty or its length is an exact multiple of the
      // piece size: 131070 bytes make two pieces, and the third round finds nothing.
      if (have == 0) break;
      Reply r = ORVO_TRY(s.BodyChunk(std::string_view(chunk.data(), have)));
      // Skip stops the body only; the end-of-message step still follows and brings the verdict.
      if (r.code == 's') break;
      if (r.code != 'c') {
        end.final = std::move(r);
        ended = true;
        break;
      }
    }
  }
  if (!ended) end = ORVO_TRY(s.End());
  // Replies to body pieces and to the end step have not been through Answered, so their letter is
  // checked here.
  ORVO_TRY(CheckLetter(end.final));

  lastAction v;
  // Recipients refused at RCPT come first; deletions the filter asks for are appended after them.
  v.DelRcpts = std::move(refused);
  v.Final = end.final.code;
  v.Accept = end.final.code == 'a' || end.final.code == 'c';
  v.ResMessage = ORVO_TRY(ReplyMessage(end.final));
  // ReplyMessage takes any three-digit code except 000, ReplyLines just 400 to 599, so a "250 ..."
  // answer fails the scan here.
  if (end.final.code == 'y') v.Reply = ORVO_TRY(ReplyLines(end.final));
  for (const auto& m : end.modifications) ORVO_TRY(ApplyModification(ctx, m, v));
  return v;
}

}  // namespace

Result<lastAction> CheckMsg(const Context& ctx, const std::string& helo, const std::string& sender,
                            const std::vector<std::string>& rcpts,
                            const std::shared_ptr<orvotypes::MessageReaderWriter>& msg, const Client& client) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  if (!params) return commerr::Fail("milter: no settings tree in context");
  int64_t timeout = ORVO_TRY(params->SpamAV->MilterNetTimeout->Get(ctx));
  std::string hostPort = ORVO_TRY(params->SpamAV->MilterHostPort->Get(ctx));

  Options opt;
  opt.timeoutSec = timeout;
  std::unique_ptr<Session> s = ORVO_TRY(Session::Dial(ctx, hostPort, opt));
  auto v = Exchange(ctx, *s, client, helo, sender, rcpts, msg);
  // Closed before the result is examined, so a failed exchange ends the session in the same way as
  // a good one.
  s->Close();
  if (!v) return commerr::Fail(v.error());
  return v;
}

}  // namespace orvo::milter
