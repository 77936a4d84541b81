// The INI file as the control client reads it.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::cmd::orvoctl::structs {

struct IniStruct {
  struct GlobalSection {
    std::string DataDir;
  } Global;
  struct LogSection {
    bool Debug = false;
  } Log;
  struct WEBSection {
    std::string AdminPassword;
    int64_t HttpPort = 0;
    int64_t HttpsPort = 0;
    int64_t CtlPort = 0;
  } WEB;
};

}  // namespace orvo::cmd::orvoctl::structs
