/*
 * Copies the current row of a queue select into a new item by column position, so the indexes here
 * and the column order in kSelectItems must change together.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/tools/rows.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

std::shared_ptr<orvotypes::QueueItem> ItemFromRow(util::sqlite::Stmt& s) {
  auto it = std::make_shared<orvotypes::QueueItem>();
  it->QId = s.Text(0);
  it->RetryCount = s.Int(1);
  it->LastTryTimestamp = s.Int(2);
  it->MessageId = s.Text(3);
  it->Helo = s.Text(4);
  it->Ip = s.Text(5);
  it->Tls = s.Int(6) != 0;
  it->RecvTimestamp = s.Int(7);
  it->SenderEmail = s.Text(8);
  it->RcptEmail = s.Text(9);
  return it;
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
