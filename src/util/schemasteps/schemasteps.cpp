#include "util/schemasteps/schemasteps.h"

#include <algorithm>

namespace orvo::util::schemasteps {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool IsIdent(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); });
}

int LineAt(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + pos, '\n'));
}

}  // namespace

Result<std::string> Render(std::string_view text, const M& vars, std::string_view name) {
  // Parse fully before executing, so a bad template gives its parse error
  // whatever the variables.
  struct Piece {
    std::string_view literal;
    std::string_view var;  // empty: literal only
    std::size_t pos;
  };
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      pieces.push_back({text.substr(at), {}, 0});
      break;
    }
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return std::unexpected(commerr::Errorf("template: {}:{}: unclosed action", name, LineAt(text, open)));
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && IsBlank(action.front())) action.remove_prefix(1);
    while (!action.empty() && IsBlank(action.back())) action.remove_suffix(1);
    if (action.empty())
      return std::unexpected(commerr::Errorf("template: {}:{}: missing value for command", name, LineAt(text, open)));
    if (action[0] != '.' || !IsIdent(action.substr(1)))
      return std::unexpected(commerr::Errorf("template: {}:{}: unsupported action \"{{{{{}}}}}\": only {{{{.name}}}} is allowed",
                                             name, LineAt(text, open), action));
    pieces.push_back({text.substr(at, open - at), action.substr(1), open});
    at = close + 2;
  }

  std::string out;
  out.reserve(text.size());
  for (const auto& p : pieces) {
    out += p.literal;
    if (p.var.empty()) continue;
    auto it = vars.find(std::string(p.var));
    if (it == vars.end())
      return std::unexpected(commerr::Errorf("template: {}:{}: no value for variable \"{}\"", name,
                                             LineAt(text, p.pos), p.var));
    out += it->second;
  }
  return out;
}

Result<util::migrate::Migration> driver::render(Result<util::migrate::Migration> m) const {
  if (!m) return m;
  auto text = Render(m->text, vars_, m->identifier);
  if (!text) return std::unexpected(text.error());
  m->text = std::move(*text);
  return m;
}

Result<util::migrate::Migration> driver::ReadUp(uint64_t version) { return render(inner_->ReadUp(version)); }

Result<util::migrate::Migration> driver::ReadDown(uint64_t version) { return render(inner_->ReadDown(version)); }

Option WithVars(M vars) {
  return [vars = std::move(vars)](driver& d) {
    for (const auto& [k, v] : vars) d.vars()[k] = v;
  };
}

std::shared_ptr<driver> WrapWith(std::shared_ptr<util::migrate::Source> inner, const std::vector<Option>& opts) {
  auto d = std::make_shared<driver>(std::move(inner));
  for (const auto& opt : opts)
    if (opt) opt(*d);
  return d;
}

}  // namespace orvo::util::schemasteps
