/*
 * Classifies connection errors and turns result rows into queue items. The two functions are
 * independent and keep no state between calls.
 */
#include "plugins/modules/smtpqueue/cockroach/tools/tools.h"

#include <array>

namespace orvo::plugins::modules::smtpqueue::cockroach::tools {

namespace {

// Takes a copy because it lowers the ASCII letters in place, so "Connection timed out" matches as
// well.
bool ReportsTimeout(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text.find("timeout expired") != std::string::npos || text.find("timed out") != std::string::npos;
}

}  // namespace

bool IsNetTimeout(const Error& err) {
  Error cur = err;
  // Each turn goes one step down the chain, to a trace's original or to the wrapped error, until
  // none is left. The bound ends the walk even if a chain should loop.
  for (int guard = 0; cur && guard < 1000; ++guard) {
    if (auto* p = dynamic_cast<const util::pg::PgError*>(cur.Rec().get())) {
      // The kind must fit as well as the text: an error of another kind that says "timed out" does
      // not count, and the walk goes on below it.
      if ((p->kind == util::pg::ErrKind::kConnect || p->kind == util::pg::ErrKind::kConnLost) &&
          ReportsTimeout(p->message))
        return true;
    }
    if (auto* t = commerr::TracedRec(cur)) {
      cur = t->original;
      continue;
    }
    cur = cur.Rec()->Unwrap();
  }
  return false;
}

Result<Items> ReadItems(const util::pg::Rows& rows) {
  static constexpr std::array<const char*, 10> kNames = {"id",           "retry_count", "last_try_time", "message_id",
                                                         "helo",         "ip",          "tls",           "recv_time",
                                                         "sender_email", "rcpt_email"};
  std::array<int, 10> col{};
  // Positions are looked up once, before any row is read, so a missing column fails even for an
  // empty result, and the order of columns in the query does not matter.
  for (size_t i = 0; i < kNames.size(); ++i) {
    col[i] = rows.Column(kNames[i]);
    if (col[i] < 0) return commerr::Fail(commerr::Errorf("queue item rows lack the column {}", kNames[i]));
  }
  Items out;
  // The col indexes follow kNames, so col[1] is retry_count; a change to that list has to be made
  // here too. The first value that does not convert ends the call with an error, and no partial
  // list is returned.
  for (int r = 0; r < rows.Count(); ++r) {
    auto it = std::make_shared<orvotypes::QueueItem>();
    it->QId = std::string(rows.Text(r, col[0]));
    it->RetryCount = ORVO_TRY(rows.Int(r, col[1]));
    it->LastTryTimestamp = ORVO_TRY(rows.Int(r, col[2]));
    it->MessageId = std::string(rows.Text(r, col[3]));
    it->Helo = std::string(rows.Text(r, col[4]));
    it->Ip = std::string(rows.Text(r, col[5]));
    it->Tls = ORVO_TRY(rows.Bool(r, col[6]));
    it->RecvTimestamp = ORVO_TRY(rows.Int(r, col[7]));
    it->SenderEmail = std::string(rows.Text(r, col[8]));
    it->RcptEmail = std::string(rows.Text(r, col[9]));
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::tools
