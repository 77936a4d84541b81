// libFuzzer harness for the calendar and card readers and writers.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_ical(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // -1 keeps the input out of the corpus; any other value means "done".
  return orvo_fuzz_ical(data, size) == -1 ? -1 : 0;
}
