// Fuzz targets of the text decoders; 0 means the input was handled.
#pragma once

#include <cstddef>
#include <cstdint>

int orvo_fuzz_rfc2047(const uint8_t* data, size_t size);
int orvo_fuzz_mutf7(const uint8_t* data, size_t size);
