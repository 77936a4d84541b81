// The message numbering that the client of one folder object knows: the
// UIDs by sequence number as of the object's last refresh (GetMboxInfo, the
// SELECT, NOOP and CHECK of the mailbox engine). SEARCH, FETCH and STORE
// address the messages by UID and answer in these numbers, so after another
// task removed or added messages the object goes on answering in the
// numbers it told until the next refresh reports the change.
#pragma once

#include "plugins/modules/mailstorage/pgsql2/set/numbering.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::boxes {

using set::Numbering;

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::boxes
