/*
 * Parses the words of rule conditions and evaluates header and body conditions. Compiling checks
 * the arguments once and yields a closure; the closure reads the message through a HeaderText or
 * BodyText, which prepares its text on first use and keeps it. A context can carry such a holder
 * under the address of the message, so that several conditions share the work. The holders fill
 * themselves without a lock.
 */
#include "mailengine/rules/conditions.h"

#include <algorithm>
#include <charconv>

#include "mailengine/rules/text_search/text_search.h"
#include "qaxlibs/helpers/rfc2047.h"

namespace orvo::mailengine::rules {

// The Error is a function-local static, made on the first call, so the returned reference stays
// valid and names the same object each time.
#define ORVO_RULES_ERROR(name, text)      \
  const Error& name() {                   \
    static const Error e = commerr::New(text); \
    return e;                             \
  }
ORVO_RULES_ERROR(errRulesNoArgs, "no arguments")
ORVO_RULES_ERROR(errRulesUnknownCond, "unknown condition")
ORVO_RULES_ERROR(errRulesUnknownOp, "unknown compare operator")
ORVO_RULES_ERROR(errRulesInvalidEmail, "invalid email")
ORVO_RULES_ERROR(errRulesNoRcpts, "rcpt list is empty")
ORVO_RULES_ERROR(errRulesTooManyConds, "too many conditions")
#undef ORVO_RULES_ERROR

Result<TextOp> ParseTextOp(const std::string& w) {
  // Whole words are compared, so "=" is not mistaken for the start of "==", and " =" or "===" end
  // in the error.
  if (w == "=") return TextOp::Contains;
  if (w == "!") return TextOp::NotContains;
  if (w == "^") return TextOp::StartsWith;
  if (w == "$") return TextOp::EndsWith;
  if (w == "==") return TextOp::Equal;
  if (w == "!=") return TextOp::NotEqual;
  return commerr::Fail(errRulesUnknownOp());
}

// An empty value is contained in, begins and ends every text, so those three operators give true
// and NotContains gives false; Equal then needs an empty text.
bool TestText(TextOp op, std::string_view t, std::string_view v) {
  switch (op) {
    case TextOp::Contains: return t.find(v) != std::string_view::npos;
    case TextOp::NotContains: return t.find(v) == std::string_view::npos;
    case TextOp::StartsWith: return t.starts_with(v);
    case TextOp::EndsWith: return t.ends_with(v);
    case TextOp::Equal: return t == v;
    case TextOp::NotEqual: return t != v;
  }
  return false;
}

TextOp Positive(TextOp op) {
  if (op == TextOp::NotContains) return TextOp::Contains;
  if (op == TextOp::NotEqual) return TextOp::Equal;
  return op;
}

Result<int64_t> ParseInt(const std::string& s) {
  std::string_view v = s;
  // std::from_chars accepts a leading minus but no plus, so the plus is cut first: "+3" is read as
  // "3".
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') v = "x";  // "+-1" is no number
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so p must have reached the end: "5.0"
  // yields 5 but stops at the dot and is refused. A number too large for int64_t is reported
  // through ec.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || (v.front() == '-' && v.size() == 1))
    return commerr::Fail(commerr::Errorf("invalid number: \"{}\"", s));
  return n;
}

std::string LowerWord(std::string_view s) {
  std::string out(s);
  // Only A to Z change, whatever the locale; the bytes of UTF-8 letters pass through untouched.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

Result<HeaderTest> CompileHeaderCond(const std::vector<std::string>& args) {
  if (args.size() < 3) return commerr::Fail(errRulesNoArgs());
  std::string name;
  for (char c : args[0]) name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  // Keys are in the upper-cased form built above; the values are the spellings handed to
  // HeaderText::Fields.
  static const std::map<std::string, std::string> kNames = {
      {"TO", "To"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"CC", "Cc"}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return commerr::Fail(errRulesUnknownCond());
  TextOp op = ORVO_TRY(ParseTextOp(args[1]));
  std::string value = text_search::LowerText(args[2]);
  std::string field = it->second;
  return HeaderTest([op, value, field](HeaderText& fields) {
    // A negated operator is tested in its positive form and the outcome inverted. Testing "!="
    // field by field would let the fields "a" and "b" pass against "a", because "b" differs; this
    // way one equal field makes it false.
    TextOp pos = Positive(op);
    const auto& all = fields.Fields(field);
    bool any = std::any_of(all.begin(), all.end(), [&](const std::string& t) { return TestText(pos, t, value); });
    return IsNegated(op) ? !any : any;
  });
}

const std::vector<std::string>& HeaderText::Fields(const std::string& name) {
  // The entry is added before anything is read, so a missing message or header is remembered as an
  // empty list. Inserting into a std::map moves no entries, so references returned earlier stay
  // valid.
  auto [it, added] = fields_.try_emplace(name);
  if (added && msg_)
    if (auto h = msg_->GetHeader()) {
      auto fields = h->FieldsByKey(name);
      while (fields && fields->Next())
        it->second.push_back(text_search::LowerText(helpers::DecodeRFC2047(fields->Value())));
    }
  return it->second;
}

const text_search::Text& BodyText::Get() {
  // An unset source counts as a message without text parts.
  if (!text_) text_ = std::make_unique<text_search::Text>(source_ ? source_() : std::vector<std::string>{});
  return *text_;
}

namespace {
constexpr const char* kBodyTextKey = "rules_body_text";
constexpr const char* kHeaderTextKey = "rules_header_text";
}  // namespace

Context WithBodyText(const Context& ctx, const void* key, std::shared_ptr<BodyText> text) {
  return WithKeyed(ctx, kBodyTextKey, key, std::move(text));
}

BodyText* BodyTextOf(const Context& ctx, const void* key) { return KeyedOf<BodyText>(ctx, kBodyTextKey, key); }

Context WithHeaderText(const Context& ctx, const std::shared_ptr<orvotypes::ImapMessage>& msg) {
  return WithKeyed(ctx, kHeaderTextKey, msg.get(), std::make_shared<HeaderText>(msg));
}

bool TestHeader(const Context& ctx, const HeaderTest& test, const std::shared_ptr<orvotypes::ImapMessage>& msg) {
  // Messages are matched by address, not by content: another object with the same text gets its
  // own HeaderText, which costs a second decoding but gives the same answer.
  if (HeaderText* shared = KeyedOf<HeaderText>(ctx, kHeaderTextKey, msg.get())) return test(*shared);
  HeaderText own(msg);
  return test(own);
}

Result<BodyTest> CompileBodyCond(const std::vector<std::string>& args) {
  if (args.size() < 2) return commerr::Fail(errRulesNoArgs());
  if (args[0] != "=" && args[0] != "!") return commerr::Fail(errRulesUnknownOp());
  bool want = args[0] == "=";
  // Copies of a std::function copy what the closure holds; the shared pointer lets them all use
  // one prepared pattern.
  auto pattern = std::make_shared<const text_search::Pattern>(args[1]);
  // Comparing with want covers both operators: with "!" and no hit, false == false passes.
  return BodyTest([want, pattern](BodyText& text) { return text.Get().Contains(*pattern) == want; });
}

}  // namespace orvo::mailengine::rules
