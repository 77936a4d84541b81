// Message files: the file-backed MessageReaderWriter shared by the queue
// store's spool files and the maildir storage's message files.
//
// A reader-writer owns one open file (read-write, position 0, never truncated
// or opened for appending). A new file is created with mode 0600 and O_EXCL;
// an existing file is opened without O_CREAT, so a file that was removed or
// renamed away is an error (ENOENT, recognised with IsGone), never a new empty
// file. The two users differ only where their Variant says.
#pragma once

#include <memory>
#include <string>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::smtpqueue::msgfile {

// Close of a file that is already closed (maildir variant, and its Destroy after Close).
const Error& ErrFileClosed();
// Wrapped by the open error of a message file that does not exist.
const Error& ErrFileGone();
// Whether err is (or wraps) ErrFileGone().
bool IsGone(const Error& err);

enum class OpenMode {
  kExisting,  // the file must exist; it is never created
  kNew,       // the file must not exist; it is created with mode 0600
};

// Where the two users of message files behave differently:
//
//            kSpool                              kMaildir
//   Close    a closed file closes again (Ok);    a second Close fails with
//            a close failure traced              ErrFileClosed(); failures untraced
//   Destroy  Close (traced), then a path that    Close (traced; ErrFileClosed() after
//            is already gone is success          Close, the file stays), then the
//                                                removal's error unchanged
//   ReOpen   a failed open traced                Close must succeed; a failed open
//                                                unchanged
//   open     the last element may be a link      the last element is never followed
enum class Variant { kSpool, kMaildir };

// Opens path at position 0 with an empty flag list; name is the bare file name.
// root, when not empty, is a directory that path lies under: the open is
// resolved beneath it without following any symbolic link and may not leave it.
// An open failure is returned traced.
//
// Both variants: Read/ReadAll/Seek/Write/Sync return the file layer's results
// untraced (Read at the end gives orvotypes::ErrEOF()); Size comes from the
// open file's metadata, traced; FileName is the bare name, Name the path,
// Params a new empty map on each call.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewFileReaderWriter(const Context& ctx,
                                                                            const std::string& path,
                                                                            const std::string& name, OpenMode mode,
                                                                            Variant variant,
                                                                            const std::string& root = "");

}  // namespace orvo::plugins::modules::smtpqueue::msgfile
