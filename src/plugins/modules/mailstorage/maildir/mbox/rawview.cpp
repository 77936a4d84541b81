/*
 * Parses an open message file into an IMAP message view and routes the view's seeks and closes
 * back to that file. OpenRawMessage checks the info record and opens its path, then NewRawMessage
 * reads the header. File and record end up in one source object, which the view calls for both.
 */
#include "plugins/modules/mailstorage/maildir/mbox/rawview.h"

#include "plugins/modules/mailstorage/maildir/msg/filerw.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

Status rawRfc822source::Close() {
  if (!file_) return commerr::Fail(view::ErrInvalidArgument());
  return file_->Close();
}

Result<int64_t> rawRfc822source::Seek(int64_t offset, int whence) {
  if (!file_) return commerr::Fail(view::ErrInvalidArgument());
  return file_->Seek(offset, whence);
}

Result<std::shared_ptr<orvotypes::ImapMessage>> NewRawMessage(const Context&,
                                                              std::shared_ptr<orvotypes::MessageReaderWriter> file,
                                                              std::shared_ptr<orvotypes::ImapMsgInfo> info) {
  // The reader gets its own reference to the file, so a failed parse can still close it here and a
  // good one can move it into the source.
  auto entity = rawmessage::Read(std::make_shared<rawmessage::MessageReader>(file));
  if (!entity) {
    (void)file->Close();
    return commerr::Fail(entity.error());
  }
  return view::NewView(std::move(*entity), std::make_shared<rawRfc822source>(std::move(info), std::move(file)));
}

Result<std::shared_ptr<orvotypes::ImapMessage>> OpenRawMessage(const Context& ctx,
                                                               std::shared_ptr<orvotypes::ImapMsgInfo> info,
                                                               const std::string& root) {
  if (!info) return commerr::Fail(view::ErrInvalidArgument());
  auto it = info->Params.find("path");
  // A missing and an empty path give the same error, so an empty string does not reach the open.
  if (it == info->Params.end() || it->second.empty()) return commerr::Fail("message info has no path");
  auto file = ORVO_TRY(msg::OpenMessageFile(ctx, it->second, root));
  return ORVO_TRY(NewRawMessage(ctx, std::move(file), std::move(info)));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
