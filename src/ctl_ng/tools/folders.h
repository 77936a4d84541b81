// The folder choices of the rule editors' "to_folder" and "copy_to_folder" actions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::ctl_ng::tools {

// A choice: the label shown, then the folder's IMAP name (modified UTF-7).
using FolderChoice = std::pair<std::string, std::string>;

// With global set, the system folders of the mail domain userOrDomain; else
// the folders of the user userOrDomain, INBOX among them. INBOX comes first
// under the label of WebInboxCn, then the own folders by label in byte order
// (a folder's label is ".." once per level below the top, then its last
// part), then the folders below the domain's shared-folder root in the order
// listed, labelled with their decoded name whose separators read " :: ".
// The root itself is no choice. The user's mailbox is closed before the
// call returns. Fails when the folders, the path separator or the INBOX
// label cannot be read.
Result<std::vector<FolderChoice>> UserFolders(const Context& ctx, const std::string& userOrDomain, bool global);

// The shared-folder root (not encoded) of the domain userOrDomain, or of the
// domain of the address userOrDomain (the text after its first "@", up to a
// second one, lower-cased); empty when the domain has none.
std::string SharedFoldersPrefix(const Context& ctx, const std::string& userOrDomain);

}  // namespace orvo::ctl_ng::tools
