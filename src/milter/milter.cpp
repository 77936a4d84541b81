#include "milter/milter.h"

#include <cctype>
#include <cstdio>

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
  if (!r) return commerr::Fail(r.error());
  ORVO_TRY(CheckLetter(*r));
  return Ok();
}

std::string_view TrimNul(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// "name\0value\0" -> name, value.
Result<std::pair<std::string, std::string>> NameValue(std::string_view d, char code) {
  auto nul = d.find('\0');
  if (nul == std::string_view::npos)
    return commerr::Fail(fmt::format("milter: broken '{}' action", std::string(1, code)));
  return std::pair<std::string, std::string>(std::string(d.substr(0, nul)), std::string(TrimNul(d.substr(nul + 1))));
}

// "%d %s" of a reply-code answer; empty when it carries no text.
Result<std::string> ReplyMessage(const Reply& r) {
  if (r.code != 'y') return std::string();
  std::string_view d = TrimNul(r.data);
  if (d.size() < 3 || !std::isdigit(static_cast<unsigned char>(d[0])) ||
      !std::isdigit(static_cast<unsigned char>(d[1])) || !std::isdigit(static_cast<unsigned char>(d[2])))
    return commerr::Fail(fmt::format("milter: bad reply code in {}", rawmessage::Quote(d)));
  int code = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
  std::string_view text = d.substr(3);
  if (!text.empty() && (text.front() == ' ' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::string();
  return fmt::format("{} {}", code, text);
}

std::string AsText(std::string_view d) {
  std::string s(TrimNul(d));
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

Status ApplyModification(const Context& ctx, const Reply& m, lastAction& v) {
  switch (m.code) {
    case '+':
      v.AddRcpts.emplace_back(TrimNul(m.data));
      return Ok();
    case '-':
      v.DelRcpts.emplace_back(TrimNul(m.data));
      return Ok();
    case 'b':
      v.Body.append(m.data);
      return Ok();
    case 'h': {
      auto nv = ORVO_TRY(NameValue(m.data, m.code));
      v.AddHeaders.push_back(std::move(nv));
      return Ok();
    }
    case 'm': {
      if (m.data.size() < 4) return commerr::Fail("milter: broken 'm' action");
      uint32_t idx = (uint32_t(uint8_t(m.data[0])) << 24) | (uint32_t(uint8_t(m.data[1])) << 16) |
                     (uint32_t(uint8_t(m.data[2])) << 8) | uint32_t(uint8_t(m.data[3]));
      auto nv = ORVO_TRY(NameValue(std::string_view(m.data).substr(4), m.code));
      v.ChangeHeaders.push_back(ChangeHeader{std::move(nv.first), int64_t(idx), std::move(nv.second)});
      return Ok();
    }
    default:
      journal::Debug(ctx, fmt::format("unsupported milter modification action. CMD: '{}', DATA: {}",
                                      std::string(1, m.code), AsText(m.data)));
      return Ok();
  }
}

Result<lastAction> Exchange(const Context& ctx, Session& s, const std::string& serverName, const std::string& helo,
                            const std::string& sender, const std::vector<std::string>& rcpts,
                            const std::shared_ptr<orvotypes::MessageReaderWriter>& msg) {
  if (!msg) return commerr::Fail("milter: no message");
  ORVO_TRY(msg->Seek(0, SEEK_SET));
  rawmessage::RawEntity ent = ORVO_TRY(rawmessage::Read(std::make_shared<rawmessage::MessageReader>(msg)));

  // Replies before the end of the message are checked and otherwise change nothing.
  ORVO_TRY(Answered(s.Connect(serverName, '4', s.LocalPort(), s.LocalIP())));
  ORVO_TRY(Answered(s.Helo(helo)));
  ORVO_TRY(Answered(s.Mail({fmt::format("<{}>", sender)})));
  for (const auto& r : rcpts) ORVO_TRY(Answered(s.Rcpt({r})));
  if (ent.header.Len() > 0) {
    for (const auto& f : ent.header.FieldList()) ORVO_TRY(Answered(s.Header(f.key, f.value)));
    ORVO_TRY(Answered(s.HeaderEnd()));
  }

  EndResult end;
  bool ended = false;
  if (ent.body) {
    std::string chunk(kMaxBodyChunk, '\0');
    for (bool eof = false; !eof;) {
      size_t have = 0;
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
      if (have == 0) break;
      Reply r = ORVO_TRY(s.BodyChunk(std::string_view(chunk.data(), have)));
      if (r.code == 's') break;
      if (r.code != 'c') {
        end.final = std::move(r);
        ended = true;
        break;
      }
    }
  }
  if (!ended) end = ORVO_TRY(s.End());
  ORVO_TRY(CheckLetter(end.final));

  lastAction v;
  v.Accept = end.final.code == 'a' || end.final.code == 'c';
  v.ResMessage = ORVO_TRY(ReplyMessage(end.final));
  for (const auto& m : end.modifications) ORVO_TRY(ApplyModification(ctx, m, v));
  return v;
}

}  // namespace

Result<lastAction> CheckMsg(const Context& ctx, const std::string& helo, const std::string& sender,
                            const std::vector<std::string>& rcpts,
                            const std::shared_ptr<orvotypes::MessageReaderWriter>& msg) {
  auto params = ctx_funcs::GetCtxParams(ctx);
  if (!params) return commerr::Fail("milter: no settings tree in context");
  int64_t timeout = ORVO_TRY(params->SpamAV->MilterNetTimeout->Get(ctx));
  std::string hostPort = ORVO_TRY(params->SpamAV->MilterHostPort->Get(ctx));
  std::string serverName = ORVO_TRY(params->Srv->ServerName->Get(ctx));

  Options opt;
  opt.timeoutSec = timeout;
  std::unique_ptr<Session> s = ORVO_TRY(Session::Dial(ctx, hostPort, opt));
  auto v = Exchange(ctx, *s, serverName, helo, sender, rcpts, msg);
  s->Close();
  if (!v) return commerr::Fail(v.error());
  return v;
}

}  // namespace orvo::milter
