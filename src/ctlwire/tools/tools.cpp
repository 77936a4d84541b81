/*
 * Turns JSON values into text and back, catching nlohmann's exceptions here so that callers get an
 * Error with the exception's text.
 */
#include "ctlwire/tools/tools.h"

namespace orvo::ctlwire::tools::detail {

Error DecodeError(const std::exception& e) { return commerr::New(e.what()); }

Result<std::string> Encode(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DecodeError(e));
  }
}

Result<nlohmann::json> Decode(const std::string& data) {
  try {
    // Parsing ends before FromResponse touches its target, so a syntax error leaves the target
    // unchanged.
    return nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DecodeError(e));
  }
}

}  // namespace orvo::ctlwire::tools::detail
