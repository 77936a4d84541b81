// Stand-in used while the library has no fuzz entry point: lets the fuzz build
// and scripts/run-fuzz work; run-fuzz skips fuzzers built on it.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_webdav_xml(const uint8_t*, size_t) { return 0; }
