// libFuzzer harness for the imap command parser.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_imap_command(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvo_fuzz_imap_command(data, size) == -1 ? -1 : 0;
}
