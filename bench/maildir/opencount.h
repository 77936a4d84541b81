// Message files (paths with a cur/, new/ or tmp/ level) opened so far by the
// process, counted by the wrappers in opencount.cpp.
#pragma once

namespace orvo::bench {
long MessageFileOpens();
}  // namespace orvo::bench
