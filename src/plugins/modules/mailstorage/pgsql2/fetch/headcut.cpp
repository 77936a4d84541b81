// The named fields of a stored header section, cut in one pass.
#include "plugins/modules/mailstorage/pgsql2/fetch/headcut.h"

#include <cstring>
#include <utility>

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

namespace {

constexpr size_t kNone = std::string_view::npos;

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool AllBlank(std::string_view s) {
  for (char c : s)
    if (!IsBlank(c)) return false;
  return true;
}

// s with each LF that no CR comes before written as CR LF.
void PutCrlf(std::string& out, std::string_view s) {
  size_t from = 0;
  for (;;) {
    const void* lf = std::memchr(s.data() + from, '\n', s.size() - from);
    if (!lf) {
      out.append(s.data() + from, s.size() - from);
      return;
    }
    const size_t i = size_t(static_cast<const char*>(lf) - s.data());
    out.append(s.data() + from, i - from);
    if (i == 0 || s[i - 1] != '\r') out += '\r';
    out += '\n';
    from = i + 1;
  }
}

}  // namespace

FieldCut::FieldCut(std::vector<std::string> upper, bool inverse) : upper_(std::move(upper)), inverse_(inverse) {
  filter_ = !inverse_;
  for (const auto& u : upper_) {
    if (u.empty()) {
      filter_ = false;  // an empty name matches a field that starts with its colon
      continue;
    }
    const auto c = static_cast<unsigned char>(u[0]);
    first_[c] = true;
    if (c >= 'A' && c <= 'Z') first_[c - 'A' + 'a'] = true;
  }
}

bool FieldCut::Named(std::string_view name) const {
  for (const auto& u : upper_) {
    if (u.size() != name.size()) continue;
    size_t i = 0;
    for (; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != u[i]) break;
    }
    if (i == name.size()) return true;
  }
  return false;
}

void FieldCut::Put(std::string_view field, std::string& out, bool& any) const {
  const size_t colon = field.find(':');
  if (colon == kNone) return;
  const std::string_view name = Trim(field.substr(0, colon));
  if (Named(name) == inverse_) return;
  const std::string_view value = Trim(field.substr(colon + 1));
  if (any) out += "\r\n";
  any = true;
  PutCrlf(out, name);
  out += ':';
  if (value.empty()) return;
  out += ' ';
  PutCrlf(out, value);
}

bool FieldCut::Append(std::string_view header, std::string& out) const {
  bool any = false;
  // The field being read: where it starts, or none while the lines belong
  // to no field that can be kept.
  size_t start = kNone;
  size_t pos = 0;
  const size_t size = header.size();
  while (pos < size) {
    const void* lf = std::memchr(header.data() + pos, '\n', size - pos);
    const size_t next = lf ? size_t(static_cast<const char*>(lf) - header.data()) + 1 : size;
    const char c = header[pos];
    if ((c == '\r' || c == '\n') && AllBlank(header.substr(pos, next - pos))) break;  // the empty line
    if (c != ' ' && c != '\t') {
      if (start != kNone) Put(header.substr(start, pos - start), out, any);
      // A field whose first byte starts no name asked for is passed by
      // (a name is trimmed: a line that starts with another blank is read).
      const bool blank = c == '\r' || c == '\v' || c == '\f';
      start = filter_ && !blank && !first_[static_cast<unsigned char>(c)] ? kNone : pos;
    }
    pos = next;
  }
  if (start != kNone) Put(header.substr(start, pos - start), out, any);
  return any;
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
