// Schema-migration runner: applies numbered, embedded "NNN_title.up.sql"
// files in order, recording the applied version and a dirty mark in the
// database's schema_migrations table (version, dirty).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::util::migrate {

// No such version (First on an empty source, Next after the last, Prev before the first).
const Error& ErrNotExist();

// The text of one migration and its identifier (the file name).
struct Migration {
  std::string text;
  std::string identifier;
};

// A migration source: versions in ascending order with up and down texts.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<uint64_t> First() = 0;
  virtual Result<uint64_t> Next(uint64_t version) = 0;
  virtual Result<uint64_t> Prev(uint64_t version) = 0;
  virtual Result<Migration> ReadUp(uint64_t version) = 0;
  virtual Result<Migration> ReadDown(uint64_t version) = 0;
  virtual Status Close() { return Ok(); }
};

// A source over embedded files keyed by file name ("00000001_init.up.sql").
// Names that do not follow the pattern are ignored.
std::shared_ptr<Source> EmbeddedSource(const std::map<std::string, std::string_view>& files);

// What the runner needs of one database.
class Driver {
 public:
  virtual ~Driver() = default;
  // Serialise runs (advisory lock on PostgreSQL; a no-op or a file lock on SQLite).
  virtual Status Lock() = 0;
  virtual Status Unlock() = 0;
  // The recorded version (-1 when none) and its dirty mark; creates the table when missing.
  virtual Result<std::pair<int64_t, bool>> Version() = 0;
  virtual Status SetVersion(int64_t version, bool dirty) = 0;
  // Applies one migration text as one transaction.
  virtual Status Run(const std::string& sql) = 0;
};

// Applies every up migration above the recorded version, in order. Nothing
// to apply is success. A dirty recorded version is refused with
// "database version %d is dirty: a migration failed halfway; repair schema_migrations".
Status Up(Source& src, Driver& drv);

// Runs the down migration of the recorded version and of every version
// below it, in descending order, until none is recorded. While a down file
// runs, its version is recorded dirty; a failure leaves it so. Versions
// without a down file are passed over. A dirty recorded version is refused
// as by Up; no recorded version is success.
Status Down(Source& src, Driver& drv);

}  // namespace orvo::util::migrate
