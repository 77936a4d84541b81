// The STORE iterator: applies one flag change to every message of a set and
// answers the FETCH texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/modules/mailstorage/maildir/uids/uids.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

// The result of one flag change: how many names were removed plus added,
// and the message's names afterwards (in the order of its letters).
struct FlagChange {
  int64_t count = 0;
  std::vector<std::string> names;
};

struct StoreOp {
  char op = 0;  // 0 replace, '+' add, '-' remove, '?' anything else (no change)
  bool silent = false;
};
// Reads "", "+", "-" as well as "FLAGS", "+FLAGS", "-FLAGS" with an optional
// ".SILENT" (any letter case).
StoreOp ParseStoreOp(std::string_view op);
// The flag names of the command: a surrounding "(...)" is dropped, then the
// text is split at blanks; empty pieces go.
std::vector<std::string> SplitFlagText(std::string_view text);

using FlagChanger =
    std::function<Result<FlagChange>(const Context&, orvotypes::ImapMsgInfo&, char, const std::vector<std::string>&)>;

// A message whose file another session removed is skipped (no text) and
// counts as missed (MissedSome), as do the set's messages that it already
// lacks (missed: the folder left out gone ones).
std::shared_ptr<orvotypes::ImapStoreFlagsIter> NewStoreIter(uids::InfoIter it, FlagChanger change, char op,
                                                            std::vector<std::string> names, bool uid, bool silent,
                                                            bool missed = false);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
