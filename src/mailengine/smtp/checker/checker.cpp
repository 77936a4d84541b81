/*
 * Judges an SMTP client and its envelope sender by SPF, by the white and black lists and by
 * greylisting, and puts a received message through a milter. The session checks join lp and domain
 * into the sender address and log their outcome under sid, while MilterScan gets its sender as a
 * parameter. The scan settles the recipients first; only when the scanner also asks for header or
 * body changes does it read the message, destroy it and write a rebuilt one to a buffer from the
 * queue store. Storage errors go back to the caller, but a failed milter exchange counts as
 * acceptance.
 */
#include "mailengine/smtp/checker/checker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "greylist/greylist.h"
#include "logutils/logutils.h"
#include "milter/milter.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/users.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"
#include "qaxlibs/rawmessage/mimemessage.h"
#include "smtpacl/smtpacl.h"
#include "util/idna.h"
#include "util/spf/spf.h"

namespace orvo::mailengine::smtp::checker {

namespace {

namespace spf = util::spf;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The client address for the evaluation; text that is no address gives none.
std::string ParseIP(const std::string& text) {
  // Sixteen bytes are enough for either address family. The parsed bytes are dropped; only the
  // return value 1, meaning valid text, counts.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1) return text;
  return "";
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// A recipient as the scanner names it, with the angle brackets of the
// envelope form removed.
std::string Bare(const std::string& addr) {
  if (addr.size() >= 2 && addr.front() == '<' && addr.back() == '>') return addr.substr(1, addr.size() - 2);
  return addr;
}

// The scanner's recipients, each one of a local domain replaced by the
// addresses it expands to.
Result<std::vector<std::string>> Expand(const Context& ctx, const std::vector<std::string>& addrs,
                                        const std::set<std::string>& localDomains) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string addr = Bare(a);
    auto at = addr.find('@');
    // Only the domain is lower-cased, to match the set that MilterScan fills with lower-cased
    // names; ExpandAlias gets the address in the case the scanner used.
    if (at != std::string::npos && localDomains.contains(Lower(addr.substr(at + 1)))) {
      auto list = ORVO_TRY(plugins::actions::userdb::ExpandAlias(ctx, addr));
      // An address that is no alias expands to nothing and stands for itself.
      if (list.empty()) list.push_back(addr);
      out.insert(out.end(), list.begin(), list.end());
    } else {
      // An address of another domain, or one without "@", goes through as it is, without its
      // brackets.
      out.push_back(addr);
    }
  }
  return out;
}

// The header without the n-th (from 1) field named key and its folded lines.
std::string DelNthField(std::string_view header, std::string_view key, int64_t n) {
  // Copies the header line by line and leaves out the lines of one field. With n = 1 and "X-Dup:
  // a", " b", "X-Dup: c", the first line sets dropping, the folded line follows it out, and the
  // third counts as 2 and stays.
  std::string out;
  int64_t seen = 0;
  // Keeps its value from a field's first line to its folded lines, so these share the field's
  // fate.
  bool dropping = false;
  size_t at = 0;
  while (at < header.size()) {
    size_t eol = header.find("\r\n", at);
    const size_t next = eol == std::string_view::npos ? header.size() : eol + 2;
    std::string_view line = header.substr(at, (eol == std::string_view::npos ? header.size() : eol) - at);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!dropping) out.append(header.substr(at, next - at));
    } else {
      const auto colon = line.find(':');
      std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      // The count rises only on a line that has a colon and the wanted name, because && stops
      // before ++seen otherwise. The next unfolded line sets dropping anew, so just one field
      // goes.
      dropping = colon != std::string_view::npos && Lower(std::string(name)) == Lower(std::string(key)) && ++seen == n;
      if (!dropping) out.append(header.substr(at, next - at));
    }
    at = next;
  }
  // The header block carries no line end of its own after its last field.
  if (out.ends_with("\r\n") && !header.ends_with("\r\n")) out.resize(out.size() - 2);
  return out;
}

}  // namespace

bool checker::SpfPass(const Context& ctx, bool allowNoneOrNeutral) const {
  // A temporary DNS failure also gives false here; a caller that must tell it apart uses Spf.
  return Spf(ctx, allowNoneOrNeutral) == SpfVerdict::kPass;
}

checker::SpfVerdict checker::Spf(const Context& ctx, bool allowNoneOrNeutral) const {
  const std::string sender = lp + "@" + domain;
  auto ascii = util::IdnaToASCII(domain);
  // Without an ASCII form there is no name to look up. This ends as a lasting failure with a debug
  // line only, before the session warning below.
  if (!ascii) {
    journal::Debug(ctx, commerr::Trace(ascii.error()));
    return SpfVerdict::kFail;
  }
  const std::string asciiSender = lp + "@" + *ascii;
  auto r = spf::CheckHost(ctx, ParseIP(ip), *ascii, asciiSender, helo);
  // The log shows both forms of the sender only when the conversion changed the domain.
  const std::string senderText =
      asciiSender == sender ? fmt::format("({})", asciiSender) : fmt::format("({} [{}])", sender, asciiSender);
  const std::string_view result = spf::ToString(r.result);
  journal::Debug(ctx, commerr::Trace(commerr::Errorf("SPF check for host({}) and sender{}. Helo: ({}) result: {}",
                                                     ip, senderText, helo, result)));
  // by_default separates a neutral reached because nothing matched from one that a matching "?all"
  // gave; the latter fails even with allowNoneOrNeutral.
  const bool pass = r.result == spf::SpfResult::kPass ||
                    (allowNoneOrNeutral && (r.result == spf::SpfResult::kNone ||
                                            (r.result == spf::SpfResult::kNeutral && r.by_default)));
  if (!pass) {
    logutils::SMTPSessionWarn(sid, fmt::format("SPF check failed. Host: ({}), sender: {}, helo: ({}), result: ({})",
                                               ip, senderText, helo, result));
  }
  if (pass) return SpfVerdict::kPass;
  return r.result == spf::SpfResult::kTempError ? SpfVerdict::kTempFail : SpfVerdict::kFail;
}

bool checker::InWhitelist(const Context& ctx) const {
  // The IP goes first, and a hit returns at once, so at most one line is logged. This method does
  // not look at the black list: a client can be on both, and the caller decides which one wins.
  if (smtpacl::IsIPWhitelisted(ctx, ip)) {
    logutils::WhitelistInfo(sid, fmt::format("Sender server IP={} whitelisted", ip));
    return true;
  }
  const std::string sender = lp + "@" + domain;
  if (smtpacl::IsSenderWhitelisted(ctx, sender)) {
    logutils::WhitelistInfo(sid, fmt::format("Sender email={} whitelisted", sender));
    return true;
  }
  return false;
}

bool checker::InBlacklist(const Context& ctx) const {
  if (smtpacl::IsIPBlacklisted(ctx, ip)) {
    logutils::BlacklistWarn(sid, fmt::format("Sender server IP={} blacklisted", ip));
    return true;
  }
  const std::string sender = lp + "@" + domain;
  if (smtpacl::IsSenderBlacklisted(ctx, sender)) {
    logutils::BlacklistWarn(sid, fmt::format("Sender email={} blacklisted", sender));
    return true;
  }
  return false;
}

// Takes an IP and sender pair through three states. An unknown pair is stored as grey and refused,
// a grey one moves to the white list and passes, and a white one passes with its time refreshed.
// Each log line comes after its store update, so a failed update logs no decision.
Result<bool> checker::Greylisted(const Context& ctx) const {
  const std::string sender = lp + "@" + domain;
  auto g = ORVO_TRY(greylist::NewGreylist(ctx));
  if (g.Whitelisted(ctx, ip, sender)) {
    ORVO_TRY(g.RefreshWhitelist(ctx, ip, sender));
    return false;
  }
  if (!g.Greylisted(ctx, ip, sender)) {
    ORVO_TRY(g.AddInGrey(ctx, ip, sender));
    logutils::GreylistInfo(sid, fmt::format("Sender greylisted. {}@{} [{}]", lp, domain, ip));
    return true;
  }
  ORVO_TRY(g.MoveToWhitelist(ctx, ip, sender));
  logutils::GreylistInfo(sid, fmt::format("Sender whitelisted. {}@{} [{}]", lp, domain, ip));
  return false;
}

Result<ScanResult> checker::MilterScan(const Context& ctx, const std::string& heloName, const std::string& sender,
                                       const std::shared_ptr<orvotypes::MessageReaderWriter>& message,
                                       const std::vector<std::string>& recipients) const {
  auto domains = ORVO_TRY(plugins::actions::mailstorage::GetLocalDomains(ctx));
  std::set<std::string> localDomains;
  for (const auto& d : domains) localDomains.insert(Lower(d));

  ScanResult res;
  // The set drops duplicate recipients, and it is filled before the early returns so that these
  // also hand back the full list.
  res.rcpts.Extend(recipients);
  const bool scan = ORVO_TRY(ctx_funcs::GetCtxParams(ctx)->SpamAV->MilterScan->Get(ctx));
  if (!scan) {
    res.accepted = true;
    return res;
  }

  // A port outside 1 to 65535 is sent as 0, since the bare cast would wrap: 70000 would become
  // 4464.
  const milter::Client client{.host = "", .addr = ip, .port = uint16_t(port > 0 && port < 65536 ? port : 0)};
  auto verdict = milter::CheckMsg(ctx, heloName, sender, recipients, message, client);
  if (!verdict) {
    const std::string why = commerr::UnTrace(verdict.error()).Text();
    journal::Debug(ctx, commerr::Trace(commerr::Wrap(verdict.error(), fmt::format("milter engine failed: {}", why))));
    res.accepted = true;
    return res;
  }
  const milter::lastAction& v = *verdict;
  auto info = [&](const std::string& text) { logutils::MilterInfo(sender, recipients, text); };
  // Returns a fresh result rather than res, so a refusal carries no recipients and no message.
  auto refuse = [&](const std::string& text) {
    logutils::MilterWarn(sender, recipients, text);
    return ScanResult{};
  };

  info(fmt::format("response: {}", v.ResMessage));
  if (!v.Accept) {
    ScanResult out = refuse("was not accepted.");
    out.verdict = v.Final;
    out.reply = v.Reply;
    return out;
  }

  if (!v.DelRcpts.empty()) {
    auto del = ORVO_TRY(Expand(ctx, v.DelRcpts, localDomains));
    res.rcpts.Exclude(del);
    info(fmt::format("del recipients: {}", Join(v.DelRcpts)));
    if (res.rcpts.Len() == 0) return refuse("no recipients. msg was not accepted.");
  }
  if (!v.AddRcpts.empty()) {
    auto add = ORVO_TRY(Expand(ctx, v.AddRcpts, localDomains));
    res.rcpts.Extend(add);
    info(fmt::format("add recipients: {}", Join(v.AddRcpts)));
  }

  res.accepted = true;
  // With recipient changes alone the message stays untouched and res.message stays null.
  if (v.Subject.empty() && v.AddHeaders.empty() && v.ChangeHeaders.empty() && v.Body.empty()) return res;

  auto cv = ctx_funcs::GetCtxValues(ctx);
  // The queue store and its buffer are obtained before the message is touched, so a failure here
  // leaves the received one intact.
  if (!cv || !cv->Queue) return commerr::Fail("no queue store in the run");
  auto tmp = ORVO_TRY(cv->Queue->GetTempReaderWriter(ctx));

  // The scan was handed this same object, so the read position is set back to the start.
  ORVO_TRY(message->Seek(0, SEEK_SET));
  // headerView and rest are views into this string, which therefore has to live until the new
  // message is put together.
  const std::string received = ORVO_TRY(message->ReadAll());
  ORVO_TRY(message->Destroy());

  auto [headerView, end] = mimemessage::GetHeaderBytesAndEndPtr(received);
  std::string header(headerView);
  const std::string_view rest =
      header.empty() ? std::string_view(received) : std::string_view(received).substr(end);

  // The header block has no line end after its last field, so each added field starts with its own
  // "\r\n".
  if (!v.Subject.empty()) {
    info(fmt::format("new subject: {}", v.Subject));
    header = mimemessage::DelKeyFromHeader(header, "Subject");
    header += "\r\nSubject: " + v.Subject;
  }
  if (!v.AddHeaders.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : v.AddHeaders) names.push_back(name);
    info(fmt::format("add headers: {}", Join(names)));
    for (const auto& [name, value] : v.AddHeaders) header += "\r\n" + name + ": " + value;
  }
  // Runs after the new subject and the added fields, so an index counts those fields as well.
  if (!v.ChangeHeaders.empty()) {
    std::vector<std::string> changes;
    for (const auto& c : v.ChangeHeaders) changes.push_back(fmt::format("{} (#{})", c.Key, c.Idx));
    info(fmt::format("change headers: {}", Join(changes)));
    for (const auto& c : v.ChangeHeaders) {
      // Counted anew for each change, because an earlier one may have added or removed a field of
      // this name.
      const auto have = int64_t(mimemessage::GetKeyFromHeader(header, c.Key).size());
      // An empty value removes that field; there is nothing to add when it is missing.
      if (c.Val.empty()) {
        if (c.Idx >= 1 && have >= c.Idx) header = DelNthField(header, c.Key, c.Idx);
      } else if (have >= 1 && have >= c.Idx) {
        // Reached when the numbered field exists. With one Subject in the header, a change to
        // Subject #2 goes to the branch below and is appended.
        header = mimemessage::ReplaceKeyInHeader(header, c.Key, int(c.Idx), c.Val);
      } else {
        header += "\r\n" + c.Key + ": " + c.Val;
      }
    }
  }
  // A message without a header block gets the new fields as its header, and
  // keeps all it had as its body, instead of the fields starting its body.
  const bool hadHeader = !headerView.empty();
  // Here the first added field left its leading "\r\n" at the very start, where it would read as a
  // blank line.
  if (!hadHeader && header.starts_with("\r\n")) header.erase(0, 2);
  std::string out;
  // A new body replaces everything after the header, so rest is not used.
  if (!v.Body.empty()) {
    info("body modified");
    out = header + "\r\n\r\n" + v.Body;
  } else if (hadHeader && header.empty()) {
    out = rest.substr(2);  // every field removed: the message starts with its blank line
  } else if (hadHeader || header.empty()) {
    // With a header, rest begins with the line end of the last field and the blank line, so
    // nothing goes between them. With no header and no new fields, rest is the whole message.
    out = header;
    out += rest;
  } else {
    // The first "\r\n" ends the last new field. If the message already starts with "\r\n", that
    // one serves as the blank line; otherwise a second is added.
    out = header + (rest.starts_with("\r\n") ? "\r\n" : "\r\n\r\n");
    out += rest;
  }
  // On a failed write the new buffer is destroyed so that it is not left behind. The caller gets
  // the write error, and an error from the clean-up is only logged.
  if (auto w = tmp->Write(out); !w) {
    if (auto d = tmp->Destroy(); !d) journal::Debug(ctx, d.error());
    return commerr::Fail(w.error());
  }
  res.message = std::move(tmp);
  return res;
}

}  // namespace orvo::mailengine::smtp::checker
