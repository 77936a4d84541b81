// The IMAP service's handling of one accepted connection.
#pragma once

#include <memory>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/netconn/netconn.h"

namespace orvo::mailengine::imap {

// Serves conn from the greeting to the end and closes it; implicitTLS is set
// for a connection the listener has already wrapped in TLS. The session
// lasts at most 1800 s on the connection's clock. Nil for a normal end.
Status Engine(const Context& ctx, std::shared_ptr<util::netconn::Connection> conn, bool implicitTLS);

}  // namespace orvo::mailengine::imap
