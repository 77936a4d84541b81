// A maildir message file seen as an orvotypes::ImapMessage. The view classes
// are the queue stores' (smtpqueue/view); what differs is the source: a
// maildir view carries the message's info record, owns the open message file
// and its SeekBody and Close act on that file. Views of parts (by section
// number or from the multipart reader) keep the parent's info record and have
// no file: their SeekBody and Close fail with view::ErrInvalidArgument().
//
// The body is a one-pass stream: open the file anew for each traversal.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/smtpqueue/view/view.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

namespace view = ::orvo::plugins::modules::smtpqueue::view;

using rawRfc822message = view::rfc822message;
using rawRfc822header = view::rfc822header;
using rawRfc822headerFields = view::rfc822headerFields;
using rawRfc822multipartReader = view::rfc822multipartReader;

// The origin of a maildir view: the info record and, for a whole message,
// the open message file.
class rawRfc822source : public view::Source {
 public:
  rawRfc822source(std::shared_ptr<orvotypes::ImapMsgInfo> info, std::shared_ptr<orvotypes::MessageReaderWriter> file)
      : info_(std::move(info)), file_(std::move(file)) {}
  // Closes the file (the file's result unchanged); no file: invalid argument.
  Status Close() override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  std::shared_ptr<orvotypes::ImapMsgInfo> Info() override { return info_; }
  void SetInfo(std::shared_ptr<orvotypes::ImapMsgInfo> info) override { info_ = std::move(info); }
  std::shared_ptr<view::Source> ForSection() override { return std::make_shared<rawRfc822source>(info_, nullptr); }
  std::shared_ptr<view::Source> ForPart() override { return std::make_shared<rawRfc822source>(info_, nullptr); }

 private:
  std::shared_ptr<orvotypes::ImapMsgInfo> info_;
  std::shared_ptr<orvotypes::MessageReaderWriter> file_;
};

// Reads the header from file at its current position and makes a view that
// owns the file. When the header cannot be read the file is closed and the
// library's error returned traced.
Result<std::shared_ptr<orvotypes::ImapMessage>> NewRawMessage(const Context& ctx,
                                                              std::shared_ptr<orvotypes::MessageReaderWriter> file,
                                                              std::shared_ptr<orvotypes::ImapMsgInfo> info);

// Opens the existing message file at info->Params["path"] (beneath root when
// given, see msg::newFileReaderWriter) and makes a view over it. A file that
// no longer exists gives an error for which msg::IsGone holds.
Result<std::shared_ptr<orvotypes::ImapMessage>> OpenRawMessage(const Context& ctx,
                                                               std::shared_ptr<orvotypes::ImapMsgInfo> info,
                                                               const std::string& root = "");

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
