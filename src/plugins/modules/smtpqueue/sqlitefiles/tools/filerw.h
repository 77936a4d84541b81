// Spool files: the queue store's message files (shared code in msgfile/) and
// the spool directory helpers.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/smtpqueue/msgfile/msgfile.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

using msgfile::OpenMode;

// Opens path read-write at position 0; name is the bare file name.
inline Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewFileReaderWriter(const Context& ctx,
                                                                                   const std::string& path,
                                                                                   const std::string& name,
                                                                                   OpenMode mode) {
  return msgfile::NewFileReaderWriter(ctx, path, name, mode, msgfile::Variant::kSpool);
}

// 32 lower-case hexadecimal digits of a new random UUID.
std::string NewHexID();

// The SMTPQueueDir setting under root; an unset or empty value is an error.
Result<std::string> QueueDir(const Context& ctx, const std::string& root);

// Creates dir and its missing parents with mode 0700.
Status MkdirAll(const std::string& dir);

// A new, empty spool file in "<SMTPQueueDir>/spool".
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                                           const std::string& root);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
