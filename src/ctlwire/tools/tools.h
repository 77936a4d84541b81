// Encoding of dump records into control-protocol replies and back.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ctlwire/ctl/ctl.h"
#include "qaxlibs/commerr/commerr.h"

namespace orvo::ctlwire::tools {

// The helpers give untraced errors: the public functions trace them once.
namespace detail {
Result<std::string> Encode(const nlohmann::ordered_json& j);
Result<nlohmann::json> Decode(const std::string& data);
Error DecodeError(const std::exception& e);
}  // namespace detail

// The value as compact JSON in the data of a new Response; an encoding error
// (such as text that is not UTF-8) comes back traced, without a response.
template <typename T>
Result<ctl::Response> ToResponse(const T& value) {
  nlohmann::ordered_json j;
  try {
    j = value;
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(detail::DecodeError(e));
  }
  ctl::Response r;
  auto data = detail::Encode(j);
  if (!data) return commerr::Fail(data.error());
  r.set_data(std::move(*data));
  return r;
}

// Decodes the data of resp as JSON into target; a decoding error (also for
// empty data) comes back traced.
template <typename T>
Status FromResponse(const ctl::Response& resp, T& target) {
  auto j = detail::Decode(resp.data());
  if (!j) return commerr::Fail(j.error());
  try {
    j->get_to(target);
  } catch (const nlohmann::json::exception& e) {
    return commerr::Fail(detail::DecodeError(e));
  }
  return Ok();
}

}  // namespace orvo::ctlwire::tools
