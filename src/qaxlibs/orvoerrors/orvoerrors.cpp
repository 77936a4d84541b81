/*
 * Provides fixed error values through functions that take no arguments. Each function builds its
 * Error from a text on the first call and returns a reference to that same object from then on.
 * One macro produces all of them, and it is undefined at the end because it has no use beyond this
 * list.
 */
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::orvoerrors {

// The static sits inside the function, so it is built once even when threads race, and is ready
// for callers that run during static initialization.
#define ORVO_SHARED_ERROR(name, text)      \
  const Error& name() {                    \
    static const Error e = commerr::New(text); \
    return e;                              \
  }
ORVO_SHARED_ERROR(ErrUserDBNoSuchProvider, "no userdb provider with this source id")
ORVO_SHARED_ERROR(ErrMailStorageNoSuchStorage, "no mailstorage for this domain")
ORVO_SHARED_ERROR(ErrSmtpQueueNoQueue, "no queue exists")
ORVO_SHARED_ERROR(ErrPluginsNoSuchPlugin, "plugin not found")
ORVO_SHARED_ERROR(ErrImapMailboxOsError, "mailbox. os error")
ORVO_SHARED_ERROR(ErrImapMailboxSameFolder, "same folder")
ORVO_SHARED_ERROR(ErrImapMailboxInvalidName, "invalid name of mailbox")
ORVO_SHARED_ERROR(ErrImapMailboxNameExists, "mailbox with same name exists")
ORVO_SHARED_ERROR(ErrImapMailboxNameDoesNotExists, "mailbox does not exists")
ORVO_SHARED_ERROR(ErrImapMailboxBusy, "mailbox busy")
ORVO_SHARED_ERROR(ErrImapMailboxNotEmpty, "mailbox not empty")
ORVO_SHARED_ERROR(ErrImapMailboxHasSubfolder, "mailbox has subfolder")
ORVO_SHARED_ERROR(ErrImapMailboxAlreadySubscribed, "mailbox already subscribed")
ORVO_SHARED_ERROR(ErrImapMailboxNotSubscribed, "mailbox not subscibed")
ORVO_SHARED_ERROR(ErrImapMailboxSystemFolder, "system folder")
ORVO_SHARED_ERROR(ErrImapMailboxSharedFolderRoot, "shared folder root")
ORVO_SHARED_ERROR(ErrImapUserQuotaExceeded, "user quota exceeded")
ORVO_SHARED_ERROR(ErrImapMessageExpunged, "message expunged")
ORVO_SHARED_ERROR(ErrImapSyntaxError, "syntax error")
ORVO_SHARED_ERROR(ErrDoActionNotFound, "action not found")
#undef ORVO_SHARED_ERROR

}  // namespace orvo::orvoerrors
