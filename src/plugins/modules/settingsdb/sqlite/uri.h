// File names of the SQLite settings store.
#pragma once

#include <string>

namespace orvo::plugins::modules::settingsdb::sqlite {

// The settings file holds secrets of other parts (DKIM keys, passwords):
// it and its -wal/-shm files are readable by the owner only.
inline constexpr unsigned kDbFileMode = 0600;

// "file:" + path with the characters that SQLite's URI parser would read
// as syntax ('%', '?', '#') percent-encoded.
inline std::string FileUri(const std::string& path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvo::plugins::modules::settingsdb::sqlite
