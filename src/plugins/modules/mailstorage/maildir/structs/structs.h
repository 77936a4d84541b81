// Small records shared by the maildir data packages.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::plugins::modules::mailstorage::maildir::structs {

// One row of a folder database's info table.
struct InfoRow {
  uint64_t uid = 0;
  std::string mid;
  int64_t time = 0;  // Unix seconds, from the mid
  int64_t size = 0;  // bytes
  bool operator==(const InfoRow&) const = default;
};

// An inclusive range of numbers, lo <= hi.
struct Range {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Range&) const = default;
};

}  // namespace orvo::plugins::modules::mailstorage::maildir::structs
