// First-start seeding of a data directory: an INI file, the system
// configuration naming an SQLite settings database, the default settings, one
// maildir domain with a JSON-file source holding one user, the SQLite queue
// store, and the mail services on loopback. Everything is written through the
// plug-ins and the configuration code the server itself reads with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfg/ini.h"
#include "plugins/registry.h"
#include "qaxlibs/commerr/commerr.h"

namespace orvo::server::seed {

struct Options {
  std::string DataDir;  // made absolute; created when missing
  std::string Domain = "example.test";
  std::string User = "alice";
  std::string Password;  // empty: a generated one
  int64_t SmtpPort = 2525;
  int64_t SmtpsPort = 2465;
  int64_t ImapPort = 2143;
  int64_t ImapsPort = 2993;
  // None: the INI default, or the next free port above it when that is taken.
  std::optional<int64_t> HttpPort, HttpsPort, CtlPort;
  // The DAV server's ports; none: the settings' default, moved up likewise.
  std::optional<int64_t> DavPort, DavsPort;
};

// What a data directory offers after Seed.
struct Summary {
  bool AlreadySeeded = false;  // nothing was written
  std::string DataDir;
  std::string IniPath;
  std::string MailRoot;
  std::string Domain;
  std::string Email;
  std::string Password;  // set only by the run that seeded
  bool PasswordGenerated = false;
  std::string ListenIP;
  int64_t SmtpPort = 0, SmtpsPort = 0, ImapPort = 0, ImapsPort = 0;
  // The DAV server's plain and HTTPS ports; before the seeding picks them,
  // the settings' defaults.
  int64_t DavPort = 8808, DavsPort = 8809;
  cfg::Ini Ini;
};

// The INI file of a seeded data directory.
std::string IniPath(const std::string& dataDir);

// Parses the command-line arguments (without the program name); an unknown
// option, a missing value or a port outside 1..65535 is an error.
Result<Options> ParseArgs(const std::vector<std::string>& args);
extern const char* const kUsage;

// Whether nothing listens on the TCP port on any local address.
bool PortFree(int64_t port);

// Seeds the data directory unless its system configuration file exists; then
// it reads back what the stores hold and changes nothing. A failed run writes
// the system configuration file last, so the next run completes the seeding
// (and sets the user's password anew).
Result<Summary> Seed(const plugins::PluginList& registry, const Options& o);

// The text printed for the newcomer: addresses, ports, the password when new.
std::string Describe(const Summary& s);

}  // namespace orvo::server::seed
