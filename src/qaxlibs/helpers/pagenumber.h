// The bound of the page numbers that the console's lists take.
#pragma once

#include <cstdint>

namespace orvo::helpers {

// The highest page number of a console list; a larger posted number reads as this one. It lies far
// past the end of any list, and (page - 1) times any page size stays far inside 64 bits.
inline constexpr int64_t kMaxPageNumber = 1'000'000;
inline int64_t ClampPageNumber(int64_t page) { return page > kMaxPageNumber ? kMaxPageNumber : page; }

}  // namespace orvo::helpers
