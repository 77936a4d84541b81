// The WAL index header read as a change mark.
#include "util/sqlite/walmark.h"

#include <atomic>

namespace orvo::util::sqlite {

namespace {

// The layout of the WAL index (SQLite's documented file format): two copies
// of a 48-byte header at the start of the first 32 KiB region, in the
// machine's byte order; the first word is the index format version, the
// byte at offset 12 is set once the header is valid.
constexpr int kRegionSize = 32768;
constexpr uint32_t kIndexVersion = 3007000;
constexpr size_t kWords = std::tuple_size_v<WalMark::Mark>;

}  // namespace

Result<std::optional<WalMark>> WalMark::Open(const std::string& filename, const OpenOptions& opt) {
  Db db = ORVO_TRY(Db::Open(filename, opt));
  std::string mode;
  {
    Stmt st = ORVO_TRY(db.Prepare("PRAGMA journal_mode"));
    if (ORVO_TRY(st.Step())) mode = st.Text(0);
  }
  if (mode != "wal") return std::optional<WalMark>();
  // A read maps the index's first region, where the header is.
  ORVO_TRY(db.Exec("select count(*) from sqlite_master"));
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return std::optional<WalMark>();
  }
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionSize, 0, &region) != SQLITE_OK || !region) {
    return std::optional<WalMark>();
  }
  WalMark mark(std::move(db), static_cast<const volatile uint32_t*>(region));
  if (!mark.Read()) return std::optional<WalMark>();
  return std::optional<WalMark>(std::move(mark));
}

std::optional<WalMark::Mark> WalMark::Read() const {
  // The writer stores the second copy, then the first; a reader that finds
  // them equal read a whole header.
  Mark first, second;
  for (size_t i = 0; i < kWords; ++i) first[i] = hdr_[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kWords; ++i) second[i] = hdr_[kWords + i];
  const auto* bytes = reinterpret_cast<const volatile unsigned char*>(hdr_);
  if (first != second || first[0] != kIndexVersion || bytes[12] == 0) return std::nullopt;
  return first;
}

}  // namespace orvo::util::sqlite
