// libFuzzer harness for the WebDAV request reader.
#include <cstddef>
#include <cstdint>

int orvo_fuzz_webdav_xml(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // -1 keeps the input out of the corpus; any other value means "done".
  return orvo_fuzz_webdav_xml(data, size) == -1 ? -1 : 0;
}
