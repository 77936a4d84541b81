// libFuzzer harness for the encoded-word (RFC 2047) decoder.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_rfc2047(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // -1 keeps the input out of the corpus; any other value means "done".
  return orvo_fuzz_rfc2047(data, size) == -1 ? -1 : 0;
}
