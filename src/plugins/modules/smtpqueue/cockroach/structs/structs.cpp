/*
 * Writes integers as a PostgreSQL array literal, where an empty list gives {}; type 0 leaves the
 * parameter's type for the server to infer.
 */
#include "plugins/modules/smtpqueue/cockroach/structs/structs.h"

#include <string>

namespace orvo::plugins::modules::smtpqueue::cockroach::structs {

util::pg::Param Int64Array::Param() const {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(values[i]);
  }
  util::pg::Param p(text + "}");
  p.type = 0;
  return p;
}

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::structs
