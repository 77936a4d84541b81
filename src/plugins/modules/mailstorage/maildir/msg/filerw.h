// Message files of a maildir folder (shared code in smtpqueue/msgfile/).
//
// New messages are created in tmp/ with mode 0600 and O_EXCL; existing message
// files are opened without O_CREAT, so a file that another session renamed
// away or expunged is an error (recognised with IsGone). The last path element
// is never followed when it is a symbolic link; with a root directory given,
// no element below the root may be one and the path may not leave the root.
//
//   Close    a second Close fails with ErrFileClosed() (untraced).
//   Destroy  Close (its failure, ErrFileClosed() included, traced; the file
//            stays), then removes the path; the removal's error unchanged.
//   ReOpen   Close must succeed (traced otherwise), then opens the same path
//            as an existing file; that failure unchanged.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/smtpqueue/msgfile/msgfile.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/security.h"

namespace orvo::plugins::modules::mailstorage::maildir::msg {

using smtpqueue::msgfile::ErrFileClosed;
using smtpqueue::msgfile::ErrFileGone;
using smtpqueue::msgfile::IsGone;
using smtpqueue::msgfile::OpenMode;

// Opens path at position 0 with an unset flag list; name is the bare file
// name (the last element of the path); root as above. An open failure is
// returned traced.
inline Result<std::shared_ptr<orvotypes::MessageReaderWriter>> newFileReaderWriter(const Context& ctx,
                                                                                   const std::string& path,
                                                                                   const std::string& name,
                                                                                   OpenMode mode,
                                                                                   const std::string& root = "") {
  return smtpqueue::msgfile::NewFileReaderWriter(ctx, path, name, mode, smtpqueue::msgfile::Variant::kMaildir,
                                                 root);
}

// Shortcuts: a new file (its bare name taken from path) and an existing one.
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMessageFile(const Context& ctx, const std::string& path,
                                                                       const std::string& root = "");
Result<std::shared_ptr<orvotypes::MessageReaderWriter>> OpenMessageFile(const Context& ctx,
                                                                        const std::string& path,
                                                                        const std::string& root = "");

}  // namespace orvo::plugins::modules::mailstorage::maildir::msg
