// libFuzzer harness for the SQL mail storages' message preparation.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_pgsql2_msg(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // -1 keeps the input out of the corpus; any other value means "done".
  return orvo_fuzz_pgsql2_msg(data, size) == -1 ? -1 : 0;
}
