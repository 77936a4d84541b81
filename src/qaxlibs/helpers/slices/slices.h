// Generic list operations: mapping, filtering, set operations, a bounded
// parallel map, and UniqueSlice, an ordered counting set of strings.
// Functions given to them receive the item's position (from 0) and the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo::helpers::slices {

namespace detail {
template <typename T>
concept Hashable = requires(const T& v) { std::hash<T>{}(v); };

template <typename R>
struct ResultValue;
template <typename V>
struct ResultValue<Result<V>> {
  using type = V;
};
}  // namespace detail

// One value per item, in input order.
template <typename T, typename F>
auto Map(const std::vector<T>& list, F&& fn) {
  using R = std::decay_t<std::invoke_result_t<F&, std::size_t, const T&>>;
  std::vector<R> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(fn(i, list[i]));
  return out;
}

// As Map with a fallible function (returning Result<V>): at the first error it
// stops and gives the values made so far together with that error, unchanged.
template <typename T, typename F>
auto TryMap(const std::vector<T>& list, F&& fn) {
  using V = typename detail::ResultValue<std::decay_t<std::invoke_result_t<F&, std::size_t, const T&>>>::type;
  std::pair<std::vector<V>, Error> out;
  out.first.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto r = fn(i, list[i]);
    if (!r) {
      out.second = std::move(r.error());
      break;
    }
    out.first.push_back(std::move(*r));
  }
  return out;
}

template <typename T, typename F>
void Each(const std::vector<T>& list, F&& fn) {
  for (std::size_t i = 0; i < list.size(); ++i) fn(i, list[i]);
}

// Calls fn (returning Status) in order; the first error is returned unchanged.
template <typename T, typename F>
Status TryEach(const std::vector<T>& list, F&& fn) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    Status s = fn(i, list[i]);
    if (!s) return s;
  }
  return Ok();
}

template <typename T, typename F>
std::vector<T> Filter(const std::vector<T>& list, F&& pred) {
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (pred(i, list[i])) out.push_back(list[i]);
  return out;
}

template <typename T, typename V>
bool Contains(const std::vector<T>& list, const V& value) {
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

// Position of the first item for which pred is true; -1 when none.
template <typename T, typename F>
std::ptrdiff_t Index(const std::vector<T>& list, F&& pred) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (pred(i, list[i])) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// The list without the item at pos, later items moved forward in the same
// storage; a position outside the list gives it back unchanged.
template <typename T>
std::vector<T> Remove(std::vector<T> list, std::ptrdiff_t pos) {
  if (pos >= 0 && static_cast<std::size_t>(pos) < list.size()) list.erase(list.begin() + pos);
  return list;
}

// The first occurrence of every distinct item, in input order.
template <typename T>
std::vector<T> Unique(const std::vector<T>& list) {
  std::vector<T> out;
  if constexpr (detail::Hashable<T>) {
    std::unordered_set<T> seen;
    for (const auto& item : list)
      if (seen.insert(item).second) out.push_back(item);
  } else {
    for (const auto& item : list)
      if (!Contains(out, item)) out.push_back(item);
  }
  return out;
}

// Items of list found in at least one of the others, in order, repeats kept.
template <detail::Hashable T, typename... Lists>
std::vector<T> Intersect(const std::vector<T>& list, const Lists&... others) {
  std::unordered_set<T> in;
  (in.insert(others.begin(), others.end()), ...);
  return Filter(list, [&](std::size_t, const T& v) { return in.contains(v); });
}

// Items of list found in none of the others, in order, repeats kept.
template <detail::Hashable T, typename... Lists>
std::vector<T> Difference(const std::vector<T>& list, const Lists&... others) {
  std::unordered_set<T> in;
  (in.insert(others.begin(), others.end()), ...);
  return Filter(list, [&](std::size_t, const T& v) { return !in.contains(v); });
}

// As Map, each item computed on a thread of its own, at most `limit` at once
// when limit > 0 (the caller waits for a free place before starting the next).
// fn must be safe to call concurrently. Returns after the last thread ends, in
// input order; an exception thrown by fn is rethrown here after all threads end.
template <typename T, typename F>
auto GoMap(const std::vector<T>& list, int limit, F&& fn) {
  using R = std::decay_t<std::invoke_result_t<F&, std::size_t, const T&>>;
  std::vector<std::optional<R>> slots(list.size());
  std::optional<std::counting_semaphore<>> sem;
  if (limit > 0) sem.emplace(limit);
  std::mutex fail_mu;
  std::exception_ptr failure;
  auto record = [&](std::exception_ptr e) {
    std::lock_guard lk(fail_mu);
    if (!failure) failure = e;
  };
  std::vector<std::thread> threads;
  threads.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (sem) sem->acquire();
    try {
      threads.emplace_back([&, i] {
        try {
          slots[i].emplace(fn(i, list[i]));
        } catch (...) {
          record(std::current_exception());
        }
        if (sem) sem->release();
      });
    } catch (...) {  // the thread could not start
      if (sem) sem->release();
      record(std::current_exception());
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The string in Unicode lower case; a ready function for Map.
std::string LowerMapFunc(std::size_t pos, const std::string& s);

// Counters of one UniqueSlice item.
struct ussFreqRating {
  int64_t freq = 0;
  int64_t rating = 0;
};

// A set of strings that keeps the order of first arrival and counts additions.
// Not locked: it belongs to one task.
class UniqueSlice {
 public:
  using RateFunc = std::function<int64_t(int64_t)>;

  UniqueSlice();

  UniqueSlice& Add(const std::string& item);
  UniqueSlice& Extend(const std::vector<std::string>& items);
  UniqueSlice& Remove(const std::string& item);
  bool Contains(const std::string& item) const;
  int64_t Freq(const std::string& item) const;
  // The list itself, in arrival order or in the order of the last sort.
  const std::vector<std::string>& Get() const { return strSlice; }
  // Sort by rating; items of equal rating end up in no defined order.
  UniqueSlice& SortAsc();
  UniqueSlice& SortDesc();
  // Ratings already computed stay until the item is added again or RenewRating.
  UniqueSlice& SetRateFunc(RateFunc fn);
  UniqueSlice& RenewRating();

 private:
  std::unordered_map<std::string, ussFreqRating> strFreqRating;
  std::vector<std::string> strSlice;
  RateFunc rateFunc;
};

// The identity rate: rating = frequency.
int64_t freqRate(int64_t freq);

UniqueSlice NewUniqSlice();

}  // namespace orvo::helpers::slices
