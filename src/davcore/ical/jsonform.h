// JSON pieces shared by the stored forms of calendars and cards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "davcore/ical/contentline.h"

namespace orvo::davcore::ical {

using ParamMap = std::map<std::string, std::vector<std::string>>;

// Appends s as a JSON string: ", \ and control characters escaped (\b \f \n
// \r \t, else \u00XX), everything else as is; octets that are not UTF-8
// become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// Joins the values of parameters of one name, in order.
ParamMap MergeParams(const std::vector<Param>& params);
// {"NAME":["v",...],...} with keys in ascending byte order.
void AppendParamMap(std::string& out, const ParamMap& params);
// Reads an object of name → array of texts (null: none) into parameters in
// key order. Names must be names; they are taken in upper case.
Result<std::vector<Param>> ParamsFromJSON(const nlohmann::json& j);
// Parses JSON text without exceptions.
Result<nlohmann::json> ParseJSON(std::string_view text);
// The text member `key` of object j; absent or not a text is an error.
Result<std::string> TextMember(const nlohmann::json& j, const char* key);

}  // namespace orvo::davcore::ical
