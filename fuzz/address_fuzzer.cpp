// libFuzzer harness for the address parsers.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_address(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // -1 keeps the input out of the corpus; any other value means "done".
  return orvo_fuzz_address(data, size) == -1 ? -1 : 0;
}
