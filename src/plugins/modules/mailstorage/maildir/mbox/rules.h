// The mailbox's own rule file: "orvo_rules.json" beside the INBOX directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/orvotypes/records.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

inline constexpr const char* kRulesFileName = "orvo_rules.json";

// The rule file of the folder directory dir (in dir's parent), created
// holding "[]" with mode 0640 when missing.
Result<std::string> RulesPath(const std::string& dir);
// Reads and decodes a rule file.
Result<std::vector<std::shared_ptr<orvotypes::RuleStruct>>> ReadRules(const std::string& path);
// Writes the rules with tab indentation: a temporary file beside path,
// flushed to disk, then renamed over path (mode 0640 for a new file, the
// old mode otherwise).
Status WriteRules(const std::string& path, const std::vector<std::shared_ptr<orvotypes::RuleStruct>>& rules);
// The same for any text: the atomic replacement the rule files use.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned newMode);

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
