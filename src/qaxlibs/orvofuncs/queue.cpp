/*
 * Queues an outgoing message once per recipient, wakes waiters when queue items arrive, and turns
 * text in other character sets into clean UTF-8. AddToQueue builds one header block per recipient,
 * offers the store the whole batch, falls back to single copies when the store has no batch
 * action, and then counts the change on the process-wide QueueWake. Waiters sleep in WaitUntil
 * until their condition holds, the deadline passes or their context ends. The text half does not
 * depend on the queue: ToUtf8 detects and converts, and both it and MsgDecodedTextParts pass their
 * results through CleanUtf8.
 */
#include "qaxlibs/orvofuncs/queue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/helpers/helpers.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::orvofuncs {
namespace {

// Destroys the body a call started with, on every way out.
class BodyGuard {
 public:
  BodyGuard(const Context& ctx, std::shared_ptr<orvotypes::MessageReaderWriter> rw)
      : ctx_(ctx), rw_(std::move(rw)) {}
  ~BodyGuard() {
    if (!rw_) return;
    // A destructor has no way to return the failure, so it only goes to the journal and the result
    // of the call is unaffected.
    if (auto st = rw_->Destroy(); !st) journal::Debug(ctx_, commerr::Trace(st.error()).Text());
  }
  BodyGuard(const BodyGuard&) = delete;
  BodyGuard& operator=(const BodyGuard&) = delete;

 private:
  Context ctx_;
  std::shared_ptr<orvotypes::MessageReaderWriter> rw_;
};

// The credential part of a smart-host value: what precedes the last "@".
std::string Credential(const std::string& smarthost) {
  // The last "@" is the separator because a password may contain one: "user:p@ss@relay" gives
  // "user:p@ss". Without an "@" there is no credential, and Scrub then has nothing to hide.
  auto at = smarthost.rfind('@');
  return at == std::string::npos ? std::string() : smarthost.substr(0, at);
}

// An error whose text might echo the queued header: the credential is blanked,
// the original stays reachable through Is.
Error Scrub(Error err, const std::string& secret) {
  // Needed before the search: an empty string is found at every position, so the replacement loop
  // would not end.
  if (secret.empty()) return err;
  Error bare = commerr::UnTrace(err);
  std::string text = bare.Text();
  // An error that does not contain the credential is returned as it came, with its trace.
  if (text.find(secret) == std::string::npos) return err;
  // Every occurrence is replaced. Stepping past the three stars keeps the search out of its own
  // replacement; with the secret "*" it would otherwise match forever.
  for (size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += 3) text.replace(p, secret.size(), "***");
  return commerr::Wrap(bare, text);
}

}  // namespace

const Error& ErrInvalidHeaderValue() {
  // One shared instance, so callers can recognise this error by comparing with commerr::Is.
  static const Error e = commerr::New("invalid argument");
  return e;
}

// Counts one change and wakes all waiters, since each may have a different condition. The count
// makes the event lasting: a thread that was not yet waiting still sees the higher number.
void QueueWake::Note() {
  {
    std::lock_guard lk(mu_);
    ++notes_;
  }
  cv_.notify_all();
}

// Wakes the waiters without counting a change, so that they check their conditions again.
// WaitUntil uses it for the end of the context.
void QueueWake::Poke() {
  // Under the lock: a waiter between its check and its wait still hears it.
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

// A caller can take this number before looking at the queue and let its ready function compare
// against it; a Note that falls between the look and the wait is then not lost.
uint64_t QueueWake::Notes() const {
  std::lock_guard lk(mu_);
  return notes_;
}

// Returns when ready holds, the deadline passes or ctx ends, and does not say which, so the caller
// has to check for itself. ready runs with mu_ held and receives the current count as its
// argument; it must not call Note, Notes or Poke on this object, which take the same mutex.
void QueueWake::WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point until,
                          const std::function<bool(uint64_t)>& ready) {
  // The end of ctx is seen through a flag of its own: the context's callbacks
  // may run under the context's lock, which ready's caller must not take here.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Registered before mu_ is taken, because the callback locks mu_ through Poke. The callback
  // holds its own reference to the flag, and sets it before poking so that the woken waiter finds
  // it set.
  const uint64_t id = ctx.OnDone([this, ended] {
    ended->store(true);
    Poke();
  });
  {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return ended->load() || ready(notes_); });
  }
  // Done after mu_ is released, as a callback running at this moment needs that mutex to finish.
  ctx.RemoveOnDone(id);
}

QueueWake& ProcessQueueWake() {
  // Created on first use and shared by the whole process, so producers and waiters meet on the
  // same count.
  static QueueWake w;
  return w;
}

std::string QueueDate(std::time_t t) {
  // Fixed English names, because the ones from strftime would follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  // Offset from UTC in minutes. The sign is split off first so that hours and minutes are both
  // computed from a positive number: -12600 seconds gives -210, then 210, printed as "-0330".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                     off % 60);
}

// Builds the header block of one recipient's copy. The two X-Orvo lines are written even when
// their values are empty, and the smart-host line carries the value in full, credential included.
// That is why AddToQueue passes store errors through Scrub.
std::string QueueHeader(const orvotypes::QueueMessage& m, const std::string& serverName, const std::string& rcpt,
                        const std::string& date, const std::string& smarthost, const std::string& moderatedMsgSender) {
  return fmt::format(
      "Received: from [{}] (helo={})\r\n\tby {} (Orvo mail server) with {}\r\n\t(envelope-from <{}>)\r\n\tid {}\r\n"
      "\tfor {}; {}\r\nX-Orvo-Smart-Host: {}\r\nX-Orvo-Moderated-Msg-Sender: {}\r\n",
      m.IP, m.Helo, serverName, m.TLS ? "ESMTPS" : "ESMTP", m.SenderEmail, m.ID, rcpt, date, smarthost,
      moderatedMsgSender);
}

Status AddToQueue(const Context& ctx, const std::shared_ptr<orvotypes::QueueMessage>& m,
                  const std::string& smarthost, const std::string& moderatedMsgSender) {
  if (!m) return commerr::Fail("no message to queue");
  // From here on each return destroys the body, success included, so a store has to be finished
  // with it when Do returns.
  BodyGuard guard(ctx, m->ReaderWriter);
  auto cv = ctx_funcs::GetCtxValues(ctx);
  auto params = ctx_funcs::GetCtxParams(ctx);
  if (!cv || !cv->Queue) return commerr::Fail(orvoerrors::ErrSmtpQueueNoQueue());
  if (!params) return commerr::Fail("no settings");
  // Each value fills one header line of every copy: a line break would add
  // header lines of its own.
  if (!helpers::HeaderValueSafe(smarthost) || !helpers::HeaderValueSafe(moderatedMsgSender))
    return commerr::Fail(ErrInvalidHeaderValue());
  // Taken once, so all copies of the message carry the same date.
  const std::string date = QueueDate(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  const std::string secret = Credential(smarthost);

  // Ids of the items queued so far (empty when the store did not name one).
  std::vector<std::pair<std::string, std::string>> queued;  // rcpt, id
  // Best effort undo for the one-by-one path. Its failures are journaled and do not replace the
  // error that caused it.
  auto withdraw = [&] {
    for (const auto& [rcpt, id] : queued) {
      if (id.empty()) {
        journal::Debug(ctx, fmt::format("queued copy for {} of {} cannot be withdrawn: the store gave no id", rcpt,
                                        m->ID));
        continue;
      }
      if (auto st = cv->Queue->DeleteQueueItem(ctx, id); !st)
        journal::Debug(ctx, Scrub(commerr::Trace(st.error()), secret).Text());
    }
  };

  // Nothing to queue counts as success and wakes nobody. The checks above still apply, so a
  // missing queue or a bad smart-host value is reported even without recipients.
  if (m->Recipients.empty()) return Ok();
  auto serverName = params->Srv->ServerName->Get(ctx);
  if (!serverName) return commerr::Fail(Scrub(serverName.error(), secret));
  if (!helpers::HeaderValueSafe(*serverName)) return commerr::Fail(ErrInvalidHeaderValue());
  // All headers are ready before the store is first called; headers[i] belongs to Recipients[i],
  // and both paths below rely on that pairing.
  std::vector<std::vector<uint8_t>> headers;
  headers.reserve(m->Recipients.size());
  for (const auto& rcpt : m->Recipients) {
    std::string header = QueueHeader(*m, *serverName, rcpt, date, smarthost, moderatedMsgSender);
    headers.emplace_back(header.begin(), header.end());
  }

  // All copies in one step where the store can; otherwise one by one.
  orvotypes::DoArgs all{{"rcpts", m->Recipients}, {"headers", headers}, {"message", m}};
  auto together = cv->Queue->Do(ctx, std::string(kAddMessageForRcpts), all);
  if (together) {
    // Counted only after the store has accepted everything, so a woken waiter does not look too
    // early.
    ProcessQueueWake().Note();
    return Ok();
  }
  // Only "action not found" means that the store lacks the batch action. After any other failure
  // the call ends here, because going on one by one could queue copies a second time.
  if (!commerr::Is(together.error(), orvoerrors::ErrDoActionNotFound()))
    return commerr::Fail(Scrub(together.error(), secret));

  for (size_t i = 0; i < m->Recipients.size(); ++i) {
    const std::string& rcpt = m->Recipients[i];
    orvotypes::DoArgs args{{"rcpt", rcpt}, {"header", std::move(headers[i])}, {"message", m}};
    auto res = cv->Queue->Do(ctx, std::string(kAddMessageForRcpt), args);
    if (!res) {
      // If the third of three recipients fails, the first two copies are deleted by id and the
      // third one's error is returned.
      withdraw();
      return commerr::Fail(Scrub(res.error(), secret));
    }
    // The pointer form of any_cast gives null for another type instead of throwing. Such a copy is
    // still recorded, with an empty id, so that withdraw can at least report it.
    const auto* id = std::any_cast<std::string>(&*res);
    queued.emplace_back(rcpt, id ? *id : std::string());
  }
  ProcessQueueWake().Note();
  return Ok();
}

// ToUtf8

std::string CleanUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == 0) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they keep len
    // at 0 and are dropped below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    }
    if (len == 0) {  // stray continuation or invalid lead byte
      ++i;
      continue;
    }
    // Drop the maximal invalid prefix, as a decoder would, and resume after it.
    size_t j = i + 1;
    bool ok = true;
    // On a bad byte j stops at that byte, so it is examined again as a possible start. For E2 82
    // 41 the check fails at 41: the first two bytes are dropped and "A" is kept. A sequence cut
    // off by the end of the input is dropped the same way.
    for (size_t k = 1; k < len; ++k, ++j) {
      unsigned char b = j < n ? p[j] : 0;
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= n || b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(s.substr(i, len));
    i = j;
  }
  return out;
}

namespace {

// Encoding Standard labels of the character sets the detector names, to the
// converter that implements that standard's decoder. The detector's other
// names (UTF-32, ISO-2022-CN/KR, the IBM EBCDIC ones) have no decoder there.
const std::map<std::string, std::string>& DecoderByLabel() {
  // Keys are lower case, as ToUtf8 lowers the detected name before the lookup. Some labels map to
  // a superset: "us-ascii" and "iso-8859-1" use windows-1252, so byte 0x93 becomes a curly quote
  // instead of a control character.
  static const std::map<std::string, std::string> m = {
      {"utf-8", "UTF-8"},
      {"utf-16be", "UTF-16BE"},
      {"utf-16le", "UTF-16LE"},
      {"utf-16", "UTF-16LE"},
      {"shift_jis", "windows-31j"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"gb18030", "GB18030"},
      {"gbk", "GB18030"},
      {"big5", "Big5-HKSCS"},
      {"euc-jp", "EUC-JP"},
      {"euc-kr", "windows-949"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-6", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"},
      {"iso-8859-8-i", "ISO-8859-8"},
      {"iso-8859-9", "windows-1254"},
      {"koi8-r", "KOI8-R"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
      {"windows-1253", "windows-1253"},
      {"windows-1254", "windows-1254"},
      {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"},
  };
  return m;
}

// Changes ASCII letters only and does not depend on the locale, which is enough for charset names.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Result<std::string> Detect(std::string_view sample) {
  UErrorCode st = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&st);
  if (U_FAILURE(st)) return commerr::Fail(fmt::format("charset detector: {}", u_errorName(st)));
  ucsdet_setText(det, sample.data(), static_cast<int32_t>(sample.size()), &st);
  const UCharsetMatch* match = U_SUCCESS(st) ? ucsdet_detect(det, &st) : nullptr;
  const char* name = match && U_SUCCESS(st) ? ucsdet_getName(match, &st) : nullptr;
  // Copied before the detector is closed, because the name it returns is not ours to keep. A null
  // match without an error code leaves out empty and is reported below as no match.
  std::string out = name && U_SUCCESS(st) ? std::string(name) : std::string();
  ucsdet_close(det);
  if (U_FAILURE(st)) return commerr::Fail(fmt::format("charset detector: {}", u_errorName(st)));
  if (out.empty()) return commerr::Fail("charset detector: no match");
  return out;
}

Result<std::string> Convert(std::string_view s, const std::string& from) {
  if (s.empty()) return std::string();
  UErrorCode st = U_ZERO_ERROR;
  // Each input byte yields at most 2 UTF-16 units, each at most 3 UTF-8 bytes.
  std::string out(s.size() * 6 + 16, '\0');
  // The buffer covers the worst case in one pass: 3 input bytes get 3 * 6 + 16 = 34 bytes. The
  // returned length is then used to cut off the unused rest.
  int32_t n = ucnv_convert("UTF-8", from.c_str(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                           static_cast<int32_t>(s.size()), &st);
  if (U_FAILURE(st)) return commerr::Fail(fmt::format("convert from {}: {}", from, u_errorName(st)));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Reports failure through Err instead of a Result, so Charset can still name the detected set when
// no decoder exists or the conversion fails.
Utf8Text ToUtf8(std::string_view s) {
  Utf8Text r;
  // Only the first 1024 bytes decide the charset; the conversion below covers the whole text.
  auto name = Detect(s.substr(0, 1024));
  if (!name) {
    r.Err = commerr::Trace(name.error());
    return r;
  }
  r.Charset = *name;
  const std::string label = Lower(r.Charset);
  // Already UTF-8, so the converter is skipped and CleanUtf8 alone removes what is malformed.
  if (label == "utf-8") {
    r.Text = CleanUtf8(s);
    return r;
  }
  auto it = DecoderByLabel().find(label);
  if (it == DecoderByLabel().end()) {
    r.Err = commerr::Trace(commerr::Errorf("no decoder for charset {}", r.Charset));
    return r;
  }
  auto text = Convert(s, it->second);
  if (!text) {
    r.Err = commerr::Trace(text.error());
    return r;
  }
  // Converted text is well formed but can still contain NUL characters, which CleanUtf8 removes.
  r.Text = CleanUtf8(*text);
  return r;
}

// MsgDecodedTextParts

std::vector<std::string> MsgDecodedTextParts(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg) {
  // Positions in the result are not part numbers: skipped parts and parts that fail to decode
  // leave no gap. A null message gives an empty list.
  std::vector<std::string> out;
  if (!msg) return out;
  auto add = [&](orvotypes::ImapMessage& e) {
    auto text = e.GetDecodedText();
    if (!text) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("GetDecodedText failed: {}", text.error().Text())));
      return;
    }
    out.push_back(CleanUtf8(*text));
  };
  auto reader = msg->MultipartReader();
  if (!reader) {
    // A message that is not multipart counts as its own single part, with no check of its media
    // type or disposition.
    add(*msg);
    return out;
  }
  for (;;) {
    auto part = reader->NextPart();
    if (!part) break;  // the end of the parts, or a failure: both end the list
    if (!*part) continue;
    auto header = (*part)->GetHeader();
    if (!header) continue;
    auto ct = header->ContentType();
    // A part without a readable content type is passed over, and so is a nested multipart, since
    // this loop does not descend into parts.
    if (!ct || !ct->MediaType.starts_with("text/")) continue;
    std::string disposition;
    if (auto fields = header->FieldsByKey("Content-Disposition"))
      while (fields->Next()) disposition = fields->Value();
    if (disposition.find("attachment") == std::string::npos) add(**part);
  }
  return out;
}

}  // namespace orvo::orvofuncs
