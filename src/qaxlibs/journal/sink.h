// The system journal writer. Lines go to the journal when its socket exists,
// else to standard error; tests install a sink of their own to read them back.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::journal {

enum Priority { kErr = 3, kWarning = 4, kInfo = 6 };

// Writes one line with the priority. The line is msg without one final line
// end, its control bytes (below 0x20, and 0x7f) escaped as EscapeControls
// does, so that no text it carries (a value from the network) can end the
// line and start one of its own; a record of several lines becomes one line.
// An installed sink gets msg as given.
void Write(int priority, std::string_view msg);

// s with CR, LF and tab written \r, \n and \t and every other byte below
// 0x20, and 0x7f, written \xNN (two lower-case hex digits); other bytes,
// the backslash among them, as they are.
std::string EscapeControls(std::string_view s);

using Sink = std::function<void(int priority, std::string_view msg)>;
// Replaces the writer for this process (empty: back to the journal/stderr).
void SetSink(Sink sink);

// A sink that records every line; installs itself for its lifetime.
class CaptureSink {
 public:
  struct Line {
    int priority;
    std::string msg;
  };
  CaptureSink();
  ~CaptureSink();
  std::vector<Line> Lines() const;
  bool Contains(std::string_view text) const;  // some line contains text
  bool Has(int priority, std::string_view msg) const;  // an exact line
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace orvo::journal
