// IMAP folder model (declared here; the mail storages implement it).
#pragma once

namespace orvo::orvotypes {

class ImapFolder;
class ImapMessage;

}  // namespace orvo::orvotypes
