// An IMAP message set as one SQL condition over the numbered message table
// m (columns num and id). The text holds only column names and numbers the
// generator made itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::set {

class ConditionGenerator {
 public:
  // highest: what "*" stands for and the ceiling above which numbers are
  // dropped (the message count, or the largest UID for a UID set).
  static ConditionGenerator New(const Context& ctx, const std::string& set, uint64_t highest, bool uid);
  // "()" when the set selects nothing.
  std::string Condition() const;

  std::vector<uint64_t> nums;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  bool uid = false;
};

inline ConditionGenerator NewConditionGenerator(const Context& ctx, const std::string& set, uint64_t highest,
                                                bool uid) {
  return ConditionGenerator::New(ctx, set, highest, uid);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::set
