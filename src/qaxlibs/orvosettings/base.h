// Typed handles of single settings keys. A handle holds the key and the run
// record; every call goes to the record's settings database at that moment,
// so nothing is cached.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"

namespace orvo::orvosettings::base {

using CVPtr = std::shared_ptr<orvotypes::CtxValuesStruct>;

// What every handle holds: the key and the run record.
class Handle {
 public:
  Handle(CVPtr cv, std::string name) : Name(std::move(name)), CV(std::move(cv)) {}
  std::string Name;
  CVPtr CV;

 protected:
  // The open settings database; aborts when there is none (a programming fault).
  orvotypes::SettingsDbPlugin& Db() const;
};

class Bool : public Handle {
 public:
  using Handle::Handle;
  Result<bool> Get(const Context& ctx) const;
  bool MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, bool v) const;
  void MustSet(const Context& ctx, bool v) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;
  // True exactly for "on" (a ticked checkbox).
  void SetFromWeb(const Context& ctx, const std::string& s) const;
};

class Int64 : public Handle {
 public:
  using Handle::Handle;
  Result<int64_t> Get(const Context& ctx) const;
  int64_t MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, int64_t v) const;
  void MustSet(const Context& ctx, int64_t v) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;
  // A decimal integer, not trimmed; aborts on a parse failure without writing.
  void SetFromWeb(const Context& ctx, const std::string& s) const;
};

class String : public Handle {
 public:
  using Handle::Handle;
  Result<std::string> Get(const Context& ctx) const;
  std::string MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, const std::string& v) const;
  void MustSet(const Context& ctx, const std::string& v) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;
  // Trimmed of white space at both ends.
  void SetFromWeb(const Context& ctx, const std::string& s) const;
};

// Append and Exclude take one or more values: a list, or values as separate
// arguments. Each value is one store call; the first failure stops.
class Int64List : public Handle {
 public:
  using Handle::Handle;
  Result<std::vector<int64_t>> Get(const Context& ctx) const;
  std::vector<int64_t> MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, const std::vector<int64_t>& v) const;
  void MustSet(const Context& ctx, const std::vector<int64_t>& v) const;
  Status Append(const Context& ctx, const std::vector<int64_t>& values) const;
  void MustAppend(const Context& ctx, const std::vector<int64_t>& values) const;
  Status Exclude(const Context& ctx, const std::vector<int64_t>& values) const;
  void MustExclude(const Context& ctx, const std::vector<int64_t>& values) const;
  bool Contains(const Context& ctx, int64_t v) const;
  // One integer per line; lines that are not plain digits are dropped.
  void SetFromWeb(const Context& ctx, const std::string& s) const;

  template <std::convertible_to<int64_t>... V>
    requires(sizeof...(V) > 0)
  Status Append(const Context& ctx, const V&... v) const { return Append(ctx, std::vector<int64_t>{int64_t(v)...}); }
  template <std::convertible_to<int64_t>... V>
    requires(sizeof...(V) > 0)
  void MustAppend(const Context& ctx, const V&... v) const { MustAppend(ctx, std::vector<int64_t>{int64_t(v)...}); }
  template <std::convertible_to<int64_t>... V>
    requires(sizeof...(V) > 0)
  Status Exclude(const Context& ctx, const V&... v) const { return Exclude(ctx, std::vector<int64_t>{int64_t(v)...}); }
  template <std::convertible_to<int64_t>... V>
    requires(sizeof...(V) > 0)
  void MustExclude(const Context& ctx, const V&... v) const {
    MustExclude(ctx, std::vector<int64_t>{int64_t(v)...});
  }
};

class StringList : public Handle {
 public:
  using Handle::Handle;
  Result<std::vector<std::string>> Get(const Context& ctx) const;
  std::vector<std::string> MustGet(const Context& ctx) const;
  Status Set(const Context& ctx, const std::vector<std::string>& v) const;
  void MustSet(const Context& ctx, const std::vector<std::string>& v) const;
  Status Del(const Context& ctx) const;
  void MustDel(const Context& ctx) const;
  Status Append(const Context& ctx, const std::vector<std::string>& values) const;
  void MustAppend(const Context& ctx, const std::vector<std::string>& values) const;
  Status Exclude(const Context& ctx, const std::vector<std::string>& values) const;
  void MustExclude(const Context& ctx, const std::vector<std::string>& values) const;
  bool Contains(const Context& ctx, const std::string& v) const;
  // One entry per line, trimmed, inner spaces removed, lower-cased, empty lines dropped.
  void SetFromWeb(const Context& ctx, const std::string& s) const;

  template <std::convertible_to<std::string>... V>
    requires(sizeof...(V) > 0)
  Status Append(const Context& ctx, const V&... v) const {
    return Append(ctx, std::vector<std::string>{std::string(v)...});
  }
  template <std::convertible_to<std::string>... V>
    requires(sizeof...(V) > 0)
  void MustAppend(const Context& ctx, const V&... v) const {
    MustAppend(ctx, std::vector<std::string>{std::string(v)...});
  }
  template <std::convertible_to<std::string>... V>
    requires(sizeof...(V) > 0)
  Status Exclude(const Context& ctx, const V&... v) const {
    return Exclude(ctx, std::vector<std::string>{std::string(v)...});
  }
  template <std::convertible_to<std::string>... V>
    requires(sizeof...(V) > 0)
  void MustExclude(const Context& ctx, const V&... v) const {
    MustExclude(ctx, std::vector<std::string>{std::string(v)...});
  }
};

std::shared_ptr<Bool> NewBool(CVPtr cv, std::string name);
std::shared_ptr<Int64> NewInt64(CVPtr cv, std::string name);
std::shared_ptr<String> NewString(CVPtr cv, std::string name);
std::shared_ptr<Int64List> NewInt64List(CVPtr cv, std::string name);
std::shared_ptr<StringList> NewStringList(CVPtr cv, std::string name);

}  // namespace orvo::orvosettings::base
