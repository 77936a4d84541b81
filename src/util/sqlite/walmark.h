// The change mark of a database in WAL mode, read from its shared WAL index
// without a transaction, a statement or a system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "util/sqlite/sqlite.h"

namespace orvo::util::sqlite {

// Every commit to the database by any connection of any process rewrites the
// header of the WAL index (the -shm file every connection maps): its commit
// counter, frame count and checksums. Equal marks read at two times mean
// nothing was committed between them; a changed mark means something may
// have been (a checkpoint that restarts the log moves it too). The mark is
// read as SQLite's own readers read it: both copies of the header, and none
// while a writer is between them.
class WalMark {
 public:
  using Mark = std::array<uint32_t, 12>;

  // Opens a connection of its own on filename, kept for the object's life:
  // its lock on the -shm file keeps the index mapped (and no other process
  // rebuilds it). nullopt when the database is not in WAL mode or its index
  // is not in shared memory; an Error when the file cannot be opened.
  static Result<std::optional<WalMark>> Open(const std::string& filename, const OpenOptions& opt);

  WalMark(WalMark&&) noexcept = default;
  WalMark& operator=(WalMark&&) noexcept = default;

  // The mark now; nullopt while a writer is updating the header (or the
  // header is not one this code knows): the caller checks the database then.
  std::optional<Mark> Read() const;

 private:
  WalMark(Db db, const volatile uint32_t* hdr) : db_(std::move(db)), hdr_(hdr) {}
  Db db_;
  const volatile uint32_t* hdr_;
};

}  // namespace orvo::util::sqlite
