// The INI file "orvo.conf": what the server needs before any database is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::cfg {

// The INI record, filled once at program start and read-only afterwards.
struct Ini {
  std::string DataDir;        // [global] dataDir
  bool Debug = false;         // [Log] debug
  std::string AdminPassword;  // [WEB] adminPassword; empty: no administrator login
  int64_t HttpPort = 8888;    // [WEB] httpPort
  int64_t HttpsPort = 9999;   // [WEB] httpsPort
  int64_t CtlPort = 8899;     // [WEB] ctlPort
  bool operator==(const Ini&) const = default;
};

// The text written into a newly created INI file.
extern const std::string_view kIniTemplate;

// Reads and checks the INI file at path. A missing section fails with an
// error that MissingIniSection recognises; a malformed line or a value that
// does not parse as its key's type (booleans: 1, t, T, true, True, TRUE and
// 0, f, F, false, False, FALSE) fails with "<path>: line N: ..." naming the
// key. An absent port, or 0, takes its default.
Result<Ini> ReadIniFile(const std::string& path);
// Parses INI text (the file's contents).
Result<Ini> ParseIni(std::string_view text);
// The section name when err is the missing-section error of ReadIniFile.
std::optional<std::string> MissingIniSection(const Error& err);

// Picks the INI file: etcPath when it exists, else homePath, created from the
// template with mode 0600 when missing (then *created is set).
Result<std::string> LocateIniIn(const std::string& etcPath, const std::string& homePath, bool* created = nullptr);
// The INI file of this process: $ORVO_INI alone when set (created when
// missing), else "/etc/orvo.conf", else "$HOME/orvo.conf".
Result<std::string> LocateIni(bool* created = nullptr);

// Locates and reads the INI file and installs it as the process's record;
// logs "[System] INI file: %s", saying so when the file was just created.
// A missing section is logged and ends the process with status 1; any other
// failure goes to standard error and ends it with status 2.
void InitIni();
// The path InitIni read (empty before).
const std::string& IniPath();

// The process's INI record.
const Ini& GetIni();
void SetIni(Ini ini);

// Compares with the INI administrator password in constant time; false while
// that password is empty.
bool CheckAdminPassword(std::string_view given);

}  // namespace orvo::cfg
