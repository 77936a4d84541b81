// Fuzz target of the WebDAV request reader; 0 means the input was handled.
#pragma once

#include <cstddef>
#include <cstdint>

int orvo_fuzz_webdav_xml(const uint8_t* data, size_t size);
