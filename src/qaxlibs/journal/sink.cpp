/*
 * Delivers a log line to an installed sink, to the systemd journal or to standard error. Write
 * looks for a sink first; without one it escapes the text and goes by a journal check made once
 * per process. CaptureSink registers a callback that stores into its own list, which its query
 * methods read under a separate mutex.
 */
#include "qaxlibs/journal/sink.h"

#include <systemd/sd-journal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvo::journal {

namespace {
std::mutex g_mu;
Sink g_sink;

bool JournalAvailable() {
  // Evaluated on the first call and kept, so changing the variable later has no effect in this
  // process.
  static const bool avail = [] {
    // ORVO_JOURNAL=stderr keeps the lines on standard error (tests read them there).
    if (const char* j = std::getenv("ORVO_JOURNAL"); j && std::string_view(j) == "stderr") return false;
    struct stat st;
    return ::stat("/run/systemd/journal/socket", &st) == 0;
  }();
  return avail;
}
}  // namespace

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // As a signed char, a UTF-8 byte would be negative and fall below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void Write(int priority, std::string_view msg) {
  Sink s;
  {
    // The sink is copied so that it runs without g_mu held; a sink that calls SetSink does not
    // deadlock.
    std::lock_guard lk(g_mu);
    s = g_sink;
  }
  if (s) {
    s(priority, msg);
    return;
  }
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  const std::string m = EscapeControls(msg);
  if (JournalAvailable()) {
    sd_journal_send("MESSAGE=%s", m.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=orvo_server",
                    nullptr);
    return;
  }
  const std::string line = "<" + std::to_string(priority) + ">" + m + "\n";
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

void SetSink(Sink sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

CaptureSink::CaptureSink() {
  SetSink([this](int p, std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.push_back({p, std::string(m)});
  });
}
// Goes back to the journal or stderr, not to a sink installed earlier.
CaptureSink::~CaptureSink() { SetSink({}); }

std::vector<CaptureSink::Line> CaptureSink::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

bool CaptureSink::Contains(std::string_view text) const {
  std::lock_guard lk(mu_);
  for (auto& l : lines_)
    if (l.msg.find(text) != std::string::npos) return true;
  return false;
}

bool CaptureSink::Has(int priority, std::string_view msg) const {
  std::lock_guard lk(mu_);
  for (auto& l : lines_)
    if (l.priority == priority && l.msg == msg) return true;
  return false;
}

void CaptureSink::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace orvo::journal
