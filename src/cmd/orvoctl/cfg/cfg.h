// Finding and reading the server's INI file "orvo.conf".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/orvoctl/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"

namespace orvo::cmd::orvoctl::cfg {

// Parses INI text into the record: sections "global", "Log" and "WEB" are
// required (names exact), keys match in any letter case, missing keys and
// integers that do not read stay zero, zero ports take their defaults. A
// missing section fails with an error that MissingSection recognises.
Result<structs::IniStruct> ParseIni(std::string_view text);
// The section name when err is the missing-section error of ParseIni.
std::optional<std::string> MissingSection(const Error& err);

// The INI file, as the server finds it: envPath alone when not empty (the
// value of $ORVO_INI), else etcPath when it exists, else homePath when it
// exists. Nothing is created: with no file the error names where it looked.
Result<std::string> LocateIni(const std::string& envPath, const std::string& etcPath, const std::string& homePath);

// Reads and parses the INI file at path; errors carry the path.
Result<structs::IniStruct> LoadIni(const std::string& path);

// "orvo.conf" in the home directory of the running user; the bare file name
// when the home directory cannot be found.
std::string HomeIniPath();

// Locates ($ORVO_INI, "/etc/orvo.conf", the home file) and loads the INI
// file. Does not return on failure: a missing section writes
// "[SYSTEM] Invalid INI section (%s)" to the journal and ends the process
// with status 1; any other failure is written to standard error and ends it
// with status 2.
structs::IniStruct GetIni();

}  // namespace orvo::cmd::orvoctl::cfg
