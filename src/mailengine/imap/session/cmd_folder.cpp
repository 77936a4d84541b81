// The folder commands: SELECT, EXAMINE, CREATE, DELETE, RENAME, SUBSCRIBE,
// UNSUBSCRIBE, LIST, LSUB, STATUS, GETQUOTA, GETQUOTAROOT.
#include <fmt/format.h>

#include "mailengine/imap/session/session.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/parsers/parser_tools.h"
#include "qaxlibs/orvoerrors/orvoerrors.h"

namespace orvo::mailengine::imap::session {

std::optional<std::string> Session::folderErrorReply(const Error& err, const std::string& tag,
                                                     const std::string& name) const {
  namespace oe = orvoerrors;
  const std::string shown = parsers::QuoteMboxNameIfNeeded(name);
  if (commerr::Is(err, oe::ErrImapMailboxInvalidName()))
    return fmt::format("{} NO [CANNOT] Invalid mailbox name. Name has one of ({})", tag,
                       fmt::join(mbox::MboxNameBadChars, ", "));
  if (commerr::Is(err, oe::ErrImapMailboxNameDoesNotExists()))
    return fmt::format("{} NO [TRYCREATE] Mailbox doesn't exist: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxNameExists()))
    return fmt::format("{} NO [CANNOT] Mailbox already exist: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxSystemFolder()))
    return fmt::format("{} NO [CANNOT] Protected mailbox: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxSharedFolderRoot())) return fmt::format("{} NO [CANNOT] Not material folder", tag);
  if (commerr::Is(err, oe::ErrImapMailboxHasSubfolder())) return fmt::format("{} NO [CANNOT] Mailbox has subfolder", tag);
  if (commerr::Is(err, oe::ErrImapMailboxNotEmpty()))
    return fmt::format("{} NO [CANNOT] Mailbox is not empty or permission denied", tag);
  if (commerr::Is(err, oe::ErrImapMailboxAlreadySubscribed()))
    return fmt::format("{} NO [CANNOT] Mailbox already subscribed: {}", tag, shown);
  if (commerr::Is(err, oe::ErrImapMailboxNotSubscribed()))
    return fmt::format("{} NO [CANNOT] Mailbox not subscribed: {}", tag, shown);
  return std::nullopt;
}

void Session::initFolderCmds() {}

}  // namespace orvo::mailengine::imap::session
