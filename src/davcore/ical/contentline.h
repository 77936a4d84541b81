// Content lines shared by the calendar and card codecs: unfolding, parsing, folding, writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::davcore::ical {

// One parameter of a line: upper-case name and its values in order, unquoted.
struct Param {
  std::string name;
  std::vector<std::string> values;
  bool operator==(const Param&) const = default;
};

// One unfolded line: [group.]NAME;params:value. The name and parameter names
// are upper case; the group and the value are kept exactly as written
// (escapes untouched).
struct ContentLine {
  std::string group;
  std::string name;
  std::vector<Param> params;
  std::string value;
  bool operator==(const ContentLine&) const = default;

  // First value of the first parameter named `pname` (upper case), or null.
  const std::string* ParamValue(std::string_view pname) const;
};

// Bounds that keep hostile input to linear time and bounded memory.
struct Limits {
  size_t max_line = 4 << 20;     // octets of one unfolded line
  size_t max_params = 64;        // parameters of one line
  size_t max_param_values = 256; // parameter values of one line, all parameters
  size_t max_depth = 16;         // component nesting, the outer one included
  size_t max_lines = 1 << 18;    // unfolded lines of one text
  // One calendar object as a client writes it (ReadCalendar): generous for
  // a series with its exceptions, small enough that every later query over
  // the calendar stays quick.
  size_t max_props = 10000;      // properties, all components together
  size_t max_components = 1000;  // components, the outer one included
};

// True for a name or group: one or more letters, digits and "-".
bool IsName(std::string_view s);
std::string Upper(std::string_view s);

// Splits text into unfolded lines (CRLF or LF ends a line; a line break
// followed by one space or tab continues it) and parses each. Empty lines
// are skipped. A NUL octet anywhere is an error: no content line carries
// one, and no store keeps it.
Result<std::vector<ContentLine>> ParseContentLines(std::string_view text, const Limits& lim = {});
// Parses one unfolded line.
Result<ContentLine> ParseContentLine(std::string_view line, const Limits& lim = {});

// Appends the line with CRLF ends, folded at 75 octets without splitting a
// UTF-8 sequence. Parameter values holding ; : , or starting or ending with a
// blank are quoted; a double quote (which no parameter value can carry)
// becomes an apostrophe and a line feed a blank. A line break in the value
// becomes the two characters "\n".
void AppendContentLine(std::string& out, const ContentLine& line);
// Appends ";NAME=v1,v2" as AppendContentLine writes a parameter of a line.
void AppendParam(std::string& out, std::string_view name, const std::vector<std::string>& values);
// Folds one logical line (without its end) into `out`, each piece ended by CRLF.
void AppendFolded(std::string& out, std::string_view logical);

}  // namespace orvo::davcore::ical
