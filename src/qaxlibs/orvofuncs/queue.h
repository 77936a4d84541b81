// The one way into the SMTP queue, and the character-set helper of the SQL
// mail storages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::orvofuncs {

// The queue-store action AddToQueue calls once per recipient, and its arguments:
//   "rcpt"    std::string                              the recipient of this copy
//   "header"  std::vector<uint8_t>                     the trace header block
//   "message" std::shared_ptr<orvotypes::QueueMessage> envelope and body
// A store may answer the new item's id as std::string; AddToQueue uses it to
// withdraw the item (DeleteQueueItem) when a later recipient of the same call fails.
inline constexpr std::string_view kAddMessageForRcpt = "add_message_for_rcpt";
// The action that queues every copy of a message at once, all or none, which
// AddToQueue calls first (a store without it answers ErrDoActionNotFound):
//   "rcpts"   std::vector<std::string>                 the recipients, in order
//   "headers" std::vector<std::vector<uint8_t>>        one trace header block each
//   "message" std::shared_ptr<orvotypes::QueueMessage> envelope and body
// It answers the new items' ids as std::vector<std::string>.
inline constexpr std::string_view kAddMessageForRcpts = "add_message_for_rcpts";

// Recipients that one message may take into the queue (counted after alias
// expansion): an SMTP transaction, the scheduling mail of one calendar
// change, the copies and redirects of one local delivery.
inline constexpr std::size_t kMaxMessageRecipients = 100;

// A smart-host value, moderated-message value or server name with CR, LF or
// NUL, which would break out of its queued header line.
const Error& ErrInvalidHeaderValue();

// Queues m once per recipient, in order, each copy behind its own trace header
// block; all copies carry the same date. The body held by m->ReaderWriter is
// destroyed before returning, whatever the outcome. A store that answers
// kAddMessageForRcpts queues all copies or none; otherwise, on the first
// failure, the copies this call already queued are withdrawn and the error
// is returned. A call that queued copies notes ProcessQueueWake().
// smarthost ("[user:password@]host[:port]") goes into the queued header only;
// it is never written to a log line or an error. A value that would break
// its header line (ErrInvalidHeaderValue) queues nothing.
Status AddToQueue(const Context& ctx, const std::shared_ptr<orvotypes::QueueMessage>& m,
                  const std::string& smarthost, const std::string& moderatedMsgSender);

// Tells the queue loop that mail was queued, so that a pass starts soon
// rather than at the loop's next tick. AddToQueue notes every call that
// queued copies, once the store has taken them all.
class QueueWake {
 public:
  // One more call queued copies; wakes the waiters.
  void Note();
  // Wakes the waiters without a note, so that they check their condition
  // again (a waiter whose condition depends on more than the notes).
  void Poke();
  // The notes so far.
  uint64_t Notes() const;
  // Returns once ready(Notes()) holds (checked now and at every note and
  // poke), ctx has ended or until has passed. ready runs under the wake's
  // lock: it must not call into this object.
  void WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point until,
                 const std::function<bool(uint64_t notes)>& ready);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t notes_ = 0;
};

// The wake of this process's queue loop, which AddToQueue notes.
QueueWake& ProcessQueueWake();

// The header block of one queued copy.
std::string QueueHeader(const orvotypes::QueueMessage& m, const std::string& serverName, const std::string& rcpt,
                        const std::string& date, const std::string& smarthost, const std::string& moderatedMsgSender);

// t in the RFC 5322 form with a numeric zone, in local time:
// "Tue, 15 Dec 2026 04:43:41 +0000".
std::string QueueDate(std::time_t t);

// The result of ToUtf8: the detected name travels with the error too, for the
// callers' "get encoding: %s. Detected charset: %s" line.
struct Utf8Text {
  std::string Text;
  std::string Charset;  // as the detector named it; empty when detection failed
  Error Err;            // empty on success; Text is then empty
};

// Detects the character set of s from its first 1024 bytes and converts all of
// s to UTF-8 (decoders by WHATWG Encoding Standard label), without NUL bytes or
// invalid sequences.
Utf8Text ToUtf8(std::string_view s);

// The decoded texts of msg's text parts: msg itself when it is not a multipart,
// else its top-level text/* parts not marked as attachments, in part order. A
// part that cannot be decoded is left out after a debug line.
std::vector<std::string> MsgDecodedTextParts(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg);

// s without NUL bytes and with every invalid UTF-8 sequence dropped.
std::string CleanUtf8(std::string_view s);

}  // namespace orvo::orvofuncs
