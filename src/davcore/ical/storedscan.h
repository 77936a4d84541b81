// A one-pass scanner of the stored JSON forms, shared by the calendar and card readers.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "davcore/ical/contentline.h"

namespace orvo::davcore::ical {

// Reads the stored form as the store gives it back: valid JSON, member names
// in its own order. A reader built on it takes values straight from the text
// and gives up (false) on anything it does not take exactly as the JSON tree
// reader would (a byte order mark, a duplicate member, a shape or a value the
// tree reader refuses); the tree reader then decides, with its own words for
// an error.
class StoredScanner {
 public:
  explicit StoredScanner(std::string_view s) : s_(s) {}

  // Only blanks left.
  bool AtEnd() {
    Ws();
    return at_ == s_.size();
  }
  void Ws() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool Eat(char c) {
    Ws();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool Null() {
    Ws();
    if (s_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }
  // A JSON string: escapes resolved, UTF-8 checked, no raw control character.
  bool String(std::string& out);
  // Any value, checked and dropped; nesting is counted, not recursed into.
  bool Skip();

  // The members of an object, each name to f, which reads its value. The
  // callers give up on a name they take that comes twice (the tree reader
  // keeps the last one).
  template <typename F>
  bool Members(F&& f) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    std::string key;
    do {
      if (!String(key) || !Eat(':')) return false;
      if (!f(std::as_const(key))) return false;
    } while (Eat(','));
    return Eat('}');
  }
  template <typename F>
  bool Elements(F&& f) {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!f()) return false;
    } while (Eat(','));
    return Eat(']');
  }
  // Once for a member the caller takes; false the second time.
  static bool Once(bool& seen) { return !std::exchange(seen, true); }

  // Parameters: null, or an object of upper-case names to arrays of texts;
  // out in ascending name order. A name in lower case would sort apart from
  // its upper-case form in the tree reader: given up.
  bool Params(std::vector<Param>& out);

  // Sorts v by the member names in ascending bytes, the tree reader's member
  // order; false when a name comes twice.
  template <typename T, typename Key>
  static bool SortedOnce(std::vector<T>& v, Key key) {
    auto less = [&](const T& a, const T& b) { return key(a) < key(b); };
    if (!std::is_sorted(v.begin(), v.end(), less)) std::sort(v.begin(), v.end(), less);
    return std::adjacent_find(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) == key(b); }) ==
           v.end();
  }

 private:
  bool Hex4(uint32_t& v);
  bool Digits();
  bool Number();

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace orvo::davcore::ical
