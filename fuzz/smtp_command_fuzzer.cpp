// libFuzzer harness for the smtp command parser.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_smtp_command(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvo_fuzz_smtp_command(data, size) == -1 ? -1 : 0;
}
