// The list values of the CockroachDB settings store as they are bound: an
// absent list is SQL NULL, any other the text of a one-dimensional array
// literal ("{a,\"b c\"}"), which the server reads into the column's type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/pg/pg.h"

namespace orvo::plugins::modules::settingsdb::cockroach::structs {

// Doubles in the shortest decimal text that reads back as the same double,
// without an exponent ("1e+21" is "1000000000000000000000").
std::string FormatDouble(double v);

struct Int64Array {
  std::optional<std::vector<int64_t>> list;  // nullopt: absent
  Int64Array() = default;
  Int64Array(std::vector<int64_t> v) : list(std::move(v)) {}
  util::pg::Param Value() const;
};

struct TextArray {
  std::optional<std::vector<std::string>> list;
  TextArray() = default;
  TextArray(std::vector<std::string> v) : list(std::move(v)) {}
  util::pg::Param Value() const;
};

struct FloatArray {
  std::optional<std::vector<double>> list;
  FloatArray() = default;
  FloatArray(std::vector<double> v) : list(std::move(v)) {}
  util::pg::Param Value() const;
};

}  // namespace orvo::plugins::modules::settingsdb::cockroach::structs
