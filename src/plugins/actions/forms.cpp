/*
 * Helpers for the plug-in settings forms: form fields become Do arguments, a plug-in's untyped
 * answer becomes page elements, and random identifiers are made.
 */
#include "plugins/actions/forms.h"

#include <uuid/uuid.h>

namespace orvo::plugins::actions {

orvotypes::DoArgs FormArgs(const orvotypes::FormParams& form) {
  orvotypes::DoArgs args;
  for (const auto& [k, v] : form) args[k] = v;
  return args;
}

Result<pagekit::elements::Els> CheckBlock(const Context& ctx, orvotypes::Plugin& plugin,
                                          const orvotypes::DoArgs& args) {
  auto v = ORVO_TRY(plugin.Do(ctx, "get_check_block", args));
  // The pointer form of any_cast gives null on a type mismatch instead of throwing.
  auto* els = std::any_cast<pagekit::elements::Els>(&v);
  if (!els) return commerr::Fail("unknown result type");
  return std::move(*els);
}

std::string NewUUIDHex() {
  uuid_t u;
  uuid_generate_random(u);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : u) {
    // High half first: 0x3f gives "3f".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace orvo::plugins::actions
