// The sizes of a rule list that the rule editors refuse to store and the
// rules engines never run beyond, shared by both.
#pragma once

#include <cstddef>

namespace orvo::rules::structs {

// Condition rows of one rule. The engines skip a rule with more (with a
// warning line), as they skip any rule that does not compile.
inline constexpr std::size_t kMaxConditionsPerRule = 50;

// Rules of one list (a user's own, a domain's global list of one kind). The
// engines run the first this many and leave the rest with a warning line.
inline constexpr std::size_t kMaxRulesPerList = 100;

}  // namespace orvo::rules::structs
