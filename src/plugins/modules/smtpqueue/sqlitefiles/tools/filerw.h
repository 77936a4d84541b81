// Spool files: the file-backed MessageReaderWriter of the queue store.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools {

enum class OpenMode {
  kExisting,  // the file must exist; it is never created
  kNew,       // the file must not exist; it is created with mode 0600
};

// Opens path read-write at position 0; name is the bare file name.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewFileReaderWriter(const Context& ctx,
                                                                            const std::string& path,
                                                                            const std::string& name, OpenMode mode);

// 32 lower-case hexadecimal digits of a new random UUID.
std::string NewHexID();

// The SMTPQueueDir setting under root; an unset or empty value is an error.
Result<std::string> QueueDir(const Context& ctx, const std::string& root);

// Creates dir and its missing parents with mode 0700.
Status MkdirAll(const std::string& dir);

// Flushes a directory's entries to the storage device.
Status SyncDir(const std::string& dir);

// A new, empty spool file in "<SMTPQueueDir>/spool".
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                                           const std::string& root);

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::tools
