// libFuzzer harness for the MIME entity reader.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_rawmessage(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // -1 keeps the input out of the corpus; any other value means "done".
  return orvo_fuzz_rawmessage(data, size) == -1 ? -1 : 0;
}
