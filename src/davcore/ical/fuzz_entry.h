// Fuzz target of the calendar and card readers; 0 means the input was handled.
#pragma once

#include <cstddef>
#include <cstdint>

int orvo_fuzz_ical(const uint8_t* data, size_t size);
