// A migration source wrapper that renders every migration text as a template
// with named variables (such as the mailbox table prefix, "{{.prefix}}")
// before the runner applies it.
//
// Template language: plain text is copied; "{{.name}}" (blanks allowed inside
// the braces) is replaced by the variable's text, unescaped. Anything else
// between "{{" and "}}", or an unclosed "{{", is a parse error; a variable that
// was not given is an execution error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/migrate/migrate.h"

namespace orvo::util::schemasteps {

using M = std::map<std::string, std::string>;

class driver;
// Adjusts a wrapper; Wrap applies options in order.
using Option = std::function<void(driver&)>;

class driver final : public util::migrate::Source {
 public:
  explicit driver(std::shared_ptr<util::migrate::Source> inner) : inner_(std::move(inner)) {}

  Result<uint64_t> First() override { return inner_->First(); }
  Result<uint64_t> Next(uint64_t version) override { return inner_->Next(version); }
  Result<uint64_t> Prev(uint64_t version) override { return inner_->Prev(version); }
  Status Close() override { return inner_->Close(); }
  // The inner text rendered with the variables; errors of the inner source
  // and of rendering come back unchanged.
  Result<util::migrate::Migration> ReadUp(uint64_t version) override;
  Result<util::migrate::Migration> ReadDown(uint64_t version) override;

  M& vars() { return vars_; }
  const M& vars() const { return vars_; }

 private:
  Result<util::migrate::Migration> render(Result<util::migrate::Migration> m) const;

  std::shared_ptr<util::migrate::Source> inner_;
  M vars_;
};

// Adds or replaces every entry of vars in the wrapper's variables.
Option WithVars(M vars);

std::shared_ptr<driver> WrapWith(std::shared_ptr<util::migrate::Source> inner, const std::vector<Option>& opts);

template <typename... Opts>
std::shared_ptr<driver> Wrap(std::shared_ptr<util::migrate::Source> inner, Opts&&... opts) {
  return WrapWith(std::move(inner), std::vector<Option>{Option(std::forward<Opts>(opts))...});
}

// Renders text with vars; name appears in error texts.
Result<std::string> Render(std::string_view text, const M& vars, std::string_view name);

}  // namespace orvo::util::schemasteps
