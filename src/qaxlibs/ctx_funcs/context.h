// Context: cancellation, deadline and named values, passed to every operation.
// Cheap to copy (a shared handle); a derived context sees its parent's
// cancellation and values.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qaxlibs/commerr/commerr.h"

namespace orvo {

namespace ctxdetail {
struct State;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty, never-cancelled context.
  static Context Background();

  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or an empty Error while running.
  Error Err() const;
  // Waits until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::milliseconds d) const;
  // Waits until the context ends.
  void Wait() const;
  // The value stored under key in this context or an ancestor, or empty.
  const std::any* Value(const std::string& key) const;
  // The deadline, if any of the chain has one.
  bool Deadline(Clock::time_point* out) const;
  // Registers f to run once when the context ends (at once if it has);
  // returns an id for RemoveOnDone.
  uint64_t OnDone(std::function<void()> f) const;
  void RemoveOnDone(uint64_t id) const;

  const std::shared_ptr<ctxdetail::State>& state() const { return s_; }

 private:
  friend struct ContextMaker;
  explicit Context(std::shared_ptr<ctxdetail::State> s) : s_(std::move(s)) {}
  std::shared_ptr<ctxdetail::State> s_;
};

using CancelFunc = std::function<void()>;

// A context held without keeping it alive, for an object that the context's own values own (a
// plug-in's helper that needs the run's context): holding the context itself would be a cycle.
class WeakContext {
 public:
  WeakContext() = default;
  explicit WeakContext(const Context& c) : w_(c.state()) {}
  // The context while others still hold it.
  std::optional<Context> Lock() const;

 private:
  std::weak_ptr<ctxdetail::State> w_;
};

// Derivations.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::milliseconds d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t);
Context WithValue(const Context& parent, std::string key, std::any value);

// Shared error values of the context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
// A store that did not answer within its bounded wait (a database locked by
// another process): the client's command gets a temporary failure.
const Error& ErrUnavailable();  // "resource temporarily unavailable"

}  // namespace orvo
