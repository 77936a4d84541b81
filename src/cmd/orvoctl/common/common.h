// What the client's packages share: the run record and YAML output.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/orvoctl/structs/structs.h"
#include "ctlwire/structs/structs.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::cmd::orvoctl::common {

// The run record, carried by the run context under "global".
struct Global {
  std::shared_ptr<structs::IniStruct> Ini;
  // Fills Ini on first need when it is empty (help needs no INI file).
  std::function<structs::IniStruct()> ReadIni;
};
inline constexpr const char* kGlobalKey = "global";

Context WithGlobal(const Context& ctx, std::shared_ptr<Global> g);
// Null when the context carries none.
std::shared_ptr<Global> GetGlobal(const Context& ctx);

// The YAML document of a value tree: block style, four spaces per level,
// mapping keys in the tree's order, texts quoted only where YAML needs it,
// floating-point numbers in their shortest exact form ("25", "1e+06").
// Fails (untraced) on text that is not UTF-8.
Result<std::string> YamlText(const nlohmann::ordered_json& v);

// The dump as the YAML tree: keys in record order, absent entries null,
// absent lists empty, the plug-ins' configurations with sorted keys and
// every number as floating point.
nlohmann::ordered_json YamlTree(const ctlwire::structs::Config& c);

// The YAML of the dump; fails (untraced) like YamlText.
Result<std::string> ToYaml(const ctlwire::structs::Config& c);

// Writes the YAML of the value and a line feed on out (standard output by
// default); an encoding error comes back traced and nothing is written.
template <typename T>
Status Object2StdOut(const T& value, std::FILE* out = stdout) {
  auto yaml = ToYaml(value);
  if (!yaml) return commerr::Fail(yaml.error());
  const std::string& text = *yaml;
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
  return Ok();
}

}  // namespace orvo::cmd::orvoctl::common
