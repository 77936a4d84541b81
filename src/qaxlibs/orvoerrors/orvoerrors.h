// Shared error values of the common library; compare with commerr::Is.
#pragma once

#include "qaxlibs/commerr/commerr.h"

namespace orvo::orvoerrors {

#define ORVO_SHARED_ERROR(name) const Error& name();
ORVO_SHARED_ERROR(ErrUserDBNoSuchProvider)
ORVO_SHARED_ERROR(ErrMailStorageNoSuchStorage)
ORVO_SHARED_ERROR(ErrSmtpQueueNoQueue)
ORVO_SHARED_ERROR(ErrPluginsNoSuchPlugin)
ORVO_SHARED_ERROR(ErrImapMailboxOsError)
ORVO_SHARED_ERROR(ErrImapMailboxSameFolder)
ORVO_SHARED_ERROR(ErrImapMailboxInvalidName)
ORVO_SHARED_ERROR(ErrImapMailboxNameExists)
ORVO_SHARED_ERROR(ErrImapMailboxNameDoesNotExists)
ORVO_SHARED_ERROR(ErrImapMailboxBusy)
ORVO_SHARED_ERROR(ErrImapMailboxNotEmpty)
ORVO_SHARED_ERROR(ErrImapMailboxHasSubfolder)
ORVO_SHARED_ERROR(ErrImapMailboxAlreadySubscribed)
ORVO_SHARED_ERROR(ErrImapMailboxNotSubscribed)
ORVO_SHARED_ERROR(ErrImapMailboxSystemFolder)
ORVO_SHARED_ERROR(ErrImapMailboxSharedFolderRoot)
ORVO_SHARED_ERROR(ErrImapUserQuotaExceeded)
// A COPY by number named a message that another session expunged since.
ORVO_SHARED_ERROR(ErrImapMessageExpunged)
ORVO_SHARED_ERROR(ErrImapSyntaxError)
ORVO_SHARED_ERROR(ErrDoActionNotFound)
#undef ORVO_SHARED_ERROR

}  // namespace orvo::orvoerrors
