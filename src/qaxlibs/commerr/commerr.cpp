/*
 * Implements the error handles and the trace that grows as an error is passed up. The first Trace
 * call puts a plain error inside a new traced record; later calls append to that same record. Is
 * looks through traces and wrappers for a given record, while TraceEntry and QualifiedName shorten
 * the compiler's location data into one entry.
 */
#include "qaxlibs/commerr/commerr.h"

namespace orvo {

std::string Error::Text() const {
  if (!rec_) return "<nil>";
  return rec_->Text();
}

namespace commerr {

std::string TracedError::Text() const {
  std::string out = original ? original.Text() : std::string("<nil>");
  out += " \n\nTRACE: \n";
  for (size_t i = 0; i < trace.size(); ++i) {
    if (i) out += " \n";
    out += trace[i];
  }
  return out;
}

TracedError& TracedError::Append(const std::source_location& loc) {
  trace.push_back(TraceEntry(loc));
  return *this;
}

bool TracedError::Is(const Error& target) const { return commerr::Is(original, target); }

Error New(std::string text) {
  auto p = std::make_shared<PlainError>();
  p->text = std::move(text);
  return Error(p);
}

Error Wrap(Error inner, std::string text) {
  auto p = std::make_shared<PlainError>();
  p->text = std::move(text);
  p->wrapped = std::move(inner);
  return Error(p);
}

// The cast of a null record gives null, so an empty Error counts as not traced.
TracedError* TracedRec(const Error& err) {
  return dynamic_cast<TracedError*>(err.Rec().get());
}

Error Trace(Error err, const std::source_location& loc) {
  if (auto* t = TracedRec(err)) {
    // Appends in place, so each handle that shares this record sees the new entry. A plain error
    // is never altered, which lets shared error values be traced again and again.
    t->Append(loc);
    return err;
  }
  auto t = std::make_shared<TracedError>();
  t->original = std::move(err);
  t->Append(loc);
  return Error(t);
}

bool Is(const Error& err, const Error& target) {
  if (!err && !target) return true;
  Error cur = UnTrace(err);
  // Bounds the walk, so a chain that loops back on itself ends in false instead of hanging.
  int guard = 0;
  while (cur && guard++ < 10000) {
    if (cur.Same(target)) return true;
    if (auto* t = TracedRec(cur)) {
      cur = t->original;
      continue;
    }
    cur = cur.Rec()->Unwrap();
  }
  return false;
}

Error UnTrace(const Error& err) {
  if (auto* t = TracedRec(err)) return t->original;
  return err;
}

bool IsTracedError(const Error& err) { return TracedRec(err) != nullptr; }

std::string QualifiedName(std::string_view s) {
  // Drop the parameter list: the last '(' at template depth 0.
  int depth = 0;
  // Scanning stops at the first '(' outside template brackets, which also drops a trailing
  // "const". For "int orvo::foo(int)" the head becomes "int orvo::foo", and the blank search below
  // leaves "orvo::foo".
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      // "operator()" keeps its own parentheses.
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        // Steps over the ')' so that the next '(' found is the one opening the parameter list.
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string_view head = paren == std::string_view::npos ? s : s.substr(0, paren);
  // Drop the return type: the last blank at depth 0.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

std::string TraceEntry(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  std::string_view shortp = path;
  // Keeps the last directory and the file name: "src/qaxlibs/commerr/commerr.cpp" gives
  // "commerr/commerr.cpp". A path with fewer than two slashes stays whole, and the test for last >
  // 0 keeps last - 1 from wrapping around.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    shortp = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  return fmt::format("{}[.../{}:{}]", QualifiedName(loc.function_name()), shortp, loc.line());
}

}  // namespace commerr
}  // namespace orvo
