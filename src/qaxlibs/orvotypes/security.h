// Security lists kept by every settings database, and the message body stream.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::orvotypes {

struct BannedPage {
  std::vector<std::string> ips;
  int64_t total = 0;
};

class BanList {
 public:
  virtual ~BanList() = default;
  virtual Status BanOrUpdateBanTime(const Context& ctx, const std::string& ip) = 0;
  virtual Status CleanExpired(const Context& ctx, int64_t ttlSeconds) = 0;
  virtual Result<BannedPage> GetBannedPage(const Context& ctx, const std::string& search, int64_t pageNum,
                                           int64_t pageSize) = 0;
  virtual Result<bool> IsBanned(const Context& ctx, const std::string& ip) = 0;
  virtual Status UnBan(const Context& ctx, const std::string& ip) = 0;
  virtual Status UnBanContains(const Context& ctx, const std::string& substring, int64_t pageNum,
                               int64_t pageSize) = 0;
};

class FailedAuthList {
 public:
  virtual ~FailedAuthList() = default;
  virtual Status CleanExpired(const Context& ctx, int64_t ttlSeconds) = 0;
  virtual Result<int64_t> IncreaseCount(const Context& ctx, const std::string& ip) = 0;
  virtual Status Remove(const Context& ctx, const std::string& ip) = 0;
};

// The body of one message as a stream (in memory, a spool file or a message file).
class MessageReaderWriter {
 public:
  virtual ~MessageReaderWriter() = default;
  virtual Status Close() = 0;
  virtual Status Destroy() = 0;
  virtual std::string FileName() = 0;
  virtual std::vector<std::string> GetFlags() = 0;
  virtual std::string Name() = 0;
  virtual std::map<std::string, std::any> Params() = 0;
  virtual Status ReOpen() = 0;
  // Reads into buf; 0 bytes with the end-of-data error (IsEOF) when nothing is left.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<std::string> ReadAll() = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual void SetFlags(std::vector<std::string> f) = 0;
  virtual Result<int64_t> Size() = 0;
  virtual Status Sync() = 0;
  virtual Result<size_t> Write(std::string_view b) = 0;
};

// The end-of-data error of Read.
const Error& ErrEOF();

// "etag error": an If-Match or If-None-Match precondition of a DAV write failed.
const Error& EtagError();

}  // namespace orvo::orvotypes
