// Message files of a maildir folder: the file-backed MessageReaderWriter.
//
// A reader-writer owns one open file (read-write, position 0, never truncated
// or opened for appending). New messages are created in tmp/ with mode 0600
// and O_EXCL; existing message files are opened without O_CREAT, so a file
// that another session renamed away or expunged is an error (ENOENT,
// recognised with IsGone), never a new empty file. The last path element is
// never followed when it is a symbolic link; with a root directory given, no
// element below the root may be one and the path may not leave the root.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::maildir::msg {

// Close of a file that is already closed (and Destroy after Close).
const Error& ErrFileClosed();
// Wrapped by the open error of a message file that does not exist.
const Error& ErrFileGone();
// Whether err is (or wraps) ErrFileGone().
bool IsGone(const Error& err);

enum class OpenMode {
  kExisting,  // the file must exist; it is never created
  kNew,       // the file must not exist; it is created with mode 0600
};

// Opens path at position 0 with an unset flag list; name is the bare file
// name (the last element of the path). root, when not empty, is a directory
// that path lies under (the domain directory): the open is resolved beneath
// it without following any symbolic link. An open failure is returned traced.
//
// The reader-writer:
//   Close    closes the file; a second Close fails with ErrFileClosed() (untraced).
//   Destroy  Close (its failure, ErrFileClosed() included, traced; the file
//            stays), then removes the path; the removal's error unchanged.
//   ReOpen   Close must succeed (traced otherwise), then opens the same path
//            as an existing file; that failure unchanged (a removed file is
//            not re-created).
//   Read/ReadAll/Seek/Write/Sync  the file layer's results, untraced; Read at
//            the end gives orvotypes::ErrEOF().
//   Size     from the open file's metadata; traced.
//   FileName the bare name; Name the path; Params a new empty map each call.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> newFileReaderWriter(const Context& ctx,
                                                                            const std::string& path,
                                                                            const std::string& name, OpenMode mode,
                                                                            const std::string& root = "");

// Shortcuts: a new file (its bare name taken from path) and an existing one.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMessageFile(const Context& ctx, const std::string& path,
                                                                       const std::string& root = "");
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> OpenMessageFile(const Context& ctx,
                                                                        const std::string& path,
                                                                        const std::string& root = "");

}  // namespace orvo::plugins::modules::mailstorage::maildir::msg
