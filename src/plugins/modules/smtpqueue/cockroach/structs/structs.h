// Values of the CockroachDB queue store's statements.
#pragma once

#include <cstdint>
#include <vector>

#include "util/pg/pg.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::structs {

// A list of integers bound as one parameter: the array's text form
// ("{0,60,300}"), left untyped so that the statement's cast
// ("$1::integer[]") gives its type.
struct Int64Array {
  std::vector<int64_t> values;
  util::pg::Param Param() const;
};

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::structs
