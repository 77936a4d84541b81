/*
 * Edits a raw header as text, line by line, without building a field structure. It expects the
 * header without its closing blank line, as GetHeaderBytesAndEndPtr cuts it from a message.
 * Functions that search for a key split at CRLF, ignore case and let continuation lines share the
 * fate of the field above them. Edits return new strings, but the extracted header is a view that
 * lives only as long as the message.
 */
#include "qaxlibs/rawmessage/mimemessage.h"

namespace orvo::mimemessage {

namespace {

std::vector<std::string_view> SplitLines(std::string_view h) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = h.find("\r\n", start);
    // The tail is kept even if empty, so Join restores the same bytes; a bare LF does not split.
    if (p == std::string_view::npos) {
      out.push_back(h.substr(start));
      return out;
    }
    out.push_back(h.substr(start, p - start));
    start = p + 2;
  }
}

std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The line's lower-cased text begins with the lower-cased key and a colon.
bool IsKeyLine(std::string_view line, std::string_view key) {
  // The colon must directly follow the key; the length check comes first so that the index stays
  // in range.
  if (line.size() <= key.size() || line[key.size()] != ':') return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (Lower(line[i]) != Lower(key[i])) return false;
  return true;
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string_view, size_t> GetHeaderBytesAndEndPtr(std::string_view msg) {
  size_t p = msg.find("\r\n\r\n");
  // The offset points at the four separator bytes, so the body starts at p + 4. An offset of 0
  // means there is no header.
  if (p == std::string_view::npos || p == 0) return {std::string_view(), 0};
  return {msg.substr(0, p), p};
}

std::vector<std::string> GetKeyFromHeader(std::string_view header, std::string_view key) {
  std::vector<std::string> out;
  bool open = false;
  for (std::string_view line : SplitLines(header)) {
    if (IsKeyLine(line, key)) {
      out.emplace_back(TrimSpace(line.substr(line.find(':') + 1)));
      open = true;
    } else if (IsContinuation(line)) {
      // Since open is set only after a value was stored, out.back() below has an element to
      // extend.
      if (!open) continue;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      // Folds are kept as LF plus the line's leading blank: "a" followed by " b" gives "a\n b".
      out.back() += '\n';
      out.back() += line;
    } else {
      open = false;
    }
  }
  return out;
}

// Removes all fields with the key, together with their continuation lines.
std::string DelKeyFromHeader(std::string_view header, std::string_view key) {
  std::vector<std::string_view> keep;
  bool dropping = false;
  for (std::string_view line : SplitLines(header)) {
    if (IsKeyLine(line, key)) {
      dropping = true;
    } else if (IsContinuation(line)) {
      if (!dropping) keep.push_back(line);
    } else {
      dropping = false;
      keep.push_back(line);
    }
  }
  return Join(keep);
}

std::string ReplaceKeyInHeader(std::string_view header, std::string_view key, int pos, std::string_view value) {
  std::vector<std::string_view> lines = SplitLines(header);
  std::vector<std::string_view> keep;
  // keep stores views, so this string must live until Join has copied it.
  std::string repl = std::string(key) + ": " + std::string(value);
  int count = 0;
  bool dropping = false;
  bool replaced = false;
  for (std::string_view line : lines) {
    if (IsKeyLine(line, key)) {
      ++count;
      // Occurrences count from 1; if pos matches none, the header is returned unchanged.
      if (count == pos) {
        keep.push_back(repl);
        dropping = true;
        replaced = true;
        continue;
      }
      // Another occurrence of the key ends the dropping, so its own continuation lines survive.
      dropping = false;
    } else if (IsContinuation(line)) {
      if (dropping) continue;
    } else {
      dropping = false;
    }
    keep.push_back(line);
  }
  if (!replaced) return std::string(header);
  return Join(keep);
}

std::string AddMessageIDifNotExists(std::string_view header, std::string_view id) {
  std::vector<std::string_view> lines = SplitLines(header);
  for (std::string_view line : lines)
    if (IsKeyLine(line, "message-id")) return std::string(header);
  // The id is given without angle brackets. The named string keeps the view in lines valid until
  // Join.
  std::string field = "Message-ID: <" + std::string(id) + ">";
  lines.push_back(field);
  return Join(lines);
}

std::string PrependHeaderByKey(std::string_view header, std::string_view key, std::string_view value) {
  std::string out(key);
  out += ": ";
  out += value;
  out += "\r\n";
  out += header;
  return out;
}

// The header must not end in CRLF, or the one added here would form a blank line and end the
// header before the new field.
std::string AppendKeyToHeader(std::string_view header, std::string_view key, std::string_view value) {
  std::string out(header);
  out += "\r\n";
  out += key;
  out += ": ";
  out += value;
  return out;
}

}  // namespace orvo::mimemessage
