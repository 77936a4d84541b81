/*
 * Lower-cases UTF-8 text and implements the counting string set. The set keeps its state twice: a
 * map from item to counters, and a vector holding the order. Add and Remove change both together,
 * and sorting looks up every vector entry in the map, so the two must hold the same strings.
 * Ratings are stored when an item is added or renewed, not computed during a sort.
 */
#include "qaxlibs/helpers/slices/slices.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvo::helpers::slices {

std::string LowerMapFunc(std::size_t, const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Maps one code point at a time, without context. The lower-case form may take a different
  // number of bytes, so the reserved size is only a hint.
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {  // invalid UTF-8: bytes kept as they are
      out.append(s, start, i - start);
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, u_tolower(c), err);
    (void)err;  // a valid code point always fits
    out.append(reinterpret_cast<const char*>(buf), len);
  }
  return out;
}

int64_t freqRate(int64_t freq) { return freq; }

UniqueSlice::UniqueSlice() : rateFunc(freqRate) {}

UniqueSlice NewUniqSlice() { return UniqueSlice(); }

UniqueSlice& UniqueSlice::Add(const std::string& item) {
  auto [it, fresh] = strFreqRating.try_emplace(item);
  if (fresh) strSlice.push_back(item);
  // A new item starts from zero counters, so its first addition rates a frequency of 1.
  it->second.freq++;
  it->second.rating = rateFunc(it->second.freq);
  return *this;
}

UniqueSlice& UniqueSlice::Extend(const std::vector<std::string>& items) {
  for (const auto& item : items) Add(item);
  return *this;
}

UniqueSlice& UniqueSlice::Remove(const std::string& item) {
  // Erasing the counters forgets the frequency. An unknown item returns here and skips the linear
  // search of the vector.
  if (strFreqRating.erase(item) == 0) return *this;
  auto it = std::find(strSlice.begin(), strSlice.end(), item);
  if (it != strSlice.end()) strSlice.erase(it);
  return *this;
}

bool UniqueSlice::Contains(const std::string& item) const { return strFreqRating.contains(item); }

int64_t UniqueSlice::Freq(const std::string& item) const {
  auto it = strFreqRating.find(item);
  return it == strFreqRating.end() ? 0 : it->second.freq;
}

UniqueSlice& UniqueSlice::SortAsc() {
  std::sort(strSlice.begin(), strSlice.end(), [this](const std::string& a, const std::string& b) {
    // at() throws for a string without counters, so this relies on vector and map agreeing. Items
    // added later go to the end until the next sort.
    return strFreqRating.at(a).rating < strFreqRating.at(b).rating;
  });
  return *this;
}

UniqueSlice& UniqueSlice::SortDesc() {
  std::sort(strSlice.begin(), strSlice.end(), [this](const std::string& a, const std::string& b) {
    return strFreqRating.at(a).rating > strFreqRating.at(b).rating;
  });
  return *this;
}

UniqueSlice& UniqueSlice::SetRateFunc(RateFunc fn) {
  // An empty function is accepted here, but the next Add or RenewRating that calls it throws
  // std::bad_function_call.
  rateFunc = std::move(fn);
  return *this;
}

UniqueSlice& UniqueSlice::RenewRating() {
  for (auto& [item, c] : strFreqRating) c.rating = rateFunc(c.freq);
  return *this;
}

}  // namespace orvo::helpers::slices
