// Word-sequence search of the rule conditions on message text: both texts
// lower-cased (full Unicode case mapping) and cut into words (runs of
// letters and decimal digits; "*" also counts as a word character in the
// pattern). True when the pattern words match consecutive text words:
// "*x*" contains x, "*x" ends with x, "x*" begins with x, else equal; "*"
// alone matches any word. False for a text or pattern without words.
//
// A text searched by many patterns is prepared once (Text): lower-cased,
// cut into words and indexed by word, so that a search costs about the
// number of places where its rarest word occurs rather than the length of
// the text. Only a pattern whose every word is a "*x*" form reads the text's
// distinct words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvo::mailengine::rules::text_search {

// A pattern cut into its words, ready for many searches.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);

  enum class Kind { Exact, Prefix, Suffix, Contains, Any };
  struct Word {
    Kind kind;
    std::string core;  // the word without its leading and trailing stars
  };
  const std::vector<Word>& Words() const { return words_; }

 private:
  std::vector<Word> words_;
};

// One or more texts (the parts of a message) prepared for searching; a
// pattern matches within one part, never across two.
class Text {
 public:
  explicit Text(const std::vector<std::string>& parts);
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  bool Contains(const Pattern& p) const;

 private:
  struct Vocabulary;  // the distinct words, made on first need
  const Vocabulary& Vocab() const;
  // The positions of the words that w matches, in ascending order.
  std::vector<uint32_t> Positions(const Pattern::Word& w) const;

  std::vector<std::string> lower_;
  // The words of every part in order; an empty view with a null data
  // pointer stands between two parts.
  std::vector<std::string_view> words_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> at_;
  size_t longestPart_ = 0;  // in words
  mutable std::shared_ptr<const Vocabulary> vocab_;
};

bool Match(std::string_view text, std::string_view pattern);

// s lower-cased with the full Unicode case mapping; invalid UTF-8 bytes are
// kept as they are.
std::string LowerText(std::string_view s);

}  // namespace orvo::mailengine::rules::text_search
