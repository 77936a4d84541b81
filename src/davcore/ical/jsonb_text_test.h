// Test helper: a stored JSON form printed as PostgreSQL prints a jsonb value.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo::davcore::ical {

// The JSON text as PostgreSQL prints a jsonb value: members ordered by the
// length of their names, then by their bytes; ", " and ": " between items.
inline std::string JsonbText(const nlohmann::json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string out = "{";
    for (size_t i = 0; i < keys.size(); ++i)
      out += (i ? ", " : "") + nlohmann::json(keys[i]).dump() + ": " + JsonbText(j[keys[i]]);
    return out + "}";
  }
  if (j.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + JsonbText(j[i]);
    return out + "]";
  }
  return j.dump();
}

}  // namespace orvo::davcore::ical
