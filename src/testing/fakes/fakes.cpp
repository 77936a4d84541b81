#include "testing/fakes/fakes.h"

namespace orvo::testing {

static std::unexpected<Error> NotHere() { return commerr::Fail("not implemented by the test plug-in"); }

Result<std::any> FakePluginBase::Do(const Context&, const std::string&, const orvotypes::DoArgs&) {
  return commerr::Fail("action not found");
}
Result<std::any> FakePluginBase::Web(const Context&, const std::string&, const std::string&,
                                     const orvotypes::FormParams&) {
  return NotHere();
}
Result<std::string> FakeUserDB::UserByEmail(const Context&, const std::string&, const std::string&) {
  return commerr::Fail("no user with this email");
}
Result<std::shared_ptr<orvotypes::ImapFolder>> FakeMailstorage::GetInbox(const Context&, const std::string&,
                                                                         const std::string&) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::ImapMessage>> FakeSmtpQueue::GetAsImapMessage(const Context&, std::string_view) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> FakeSmtpQueue::GetNewMsgReaderWriter(const Context&) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> FakeSmtpQueue::GetQueueItemReaderWriter(const Context&,
                                                                                               const std::string&) {
  return NotHere();
}
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> FakeSmtpQueue::GetTempReaderWriter(const Context&) {
  return NotHere();
}

}  // namespace orvo::testing
