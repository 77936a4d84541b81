/*
 * Contexts are handles to linked State nodes: a value node stores one key and value, a cancellable
 * node stores an error, its waiters and its hooks. Status calls walk up to the nearest cancellable
 * node and use its mutex, while value lookups walk up without locking, as values are set before a
 * node is handed out. Cancelling a node runs its hooks, and those registered by derived nodes pass
 * the same error down the tree. One timer thread does this for deadlines, through weak references,
 * so a pending deadline keeps no context alive.
 */
#include "qaxlibs/ctx_funcs/context.h"

#include <map>
#include <thread>

namespace orvo {

namespace ctxdetail {

struct State : std::enable_shared_from_this<State> {
  std::shared_ptr<State> parent;
  // Value node
  bool has_value = false;
  std::string key;
  std::any value;
  // Cancellation node (own mutex); value nodes delegate to the nearest canceller.
  bool cancellable = false;
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  bool has_deadline = false;
  Context::Clock::time_point deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> on_done;
  uint64_t parent_hook = 0;
  std::shared_ptr<State> hook_owner;  // canceller of the parent, where we registered

  State* canceller() {
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  // The first error wins: a later call finds err set and returns. Hooks are taken out under the
  // lock but run after its release, because a hook may drop the last reference to a child, whose
  // destructor locks this same mutex.
  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> hooks;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      hooks.swap(on_done);
    }
    cv.notify_all();
    for (auto& [id, f] : hooks) f();
  }

  // Unregisters from the parent, so that a long-lived parent does not collect the hooks of dead
  // children.
  ~State() {
    if (hook_owner && parent_hook) {
      std::lock_guard lk(hook_owner->mu);
      hook_owner->on_done.erase(parent_hook);
    }
  }
};

}  // namespace ctxdetail

using ctxdetail::State;

namespace {
// One process-wide thread fires the deadlines of all contexts.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: threads may outlive main
    return *t;
  }
  void Add(Context::Clock::time_point t, std::weak_ptr<State> w) {
    {
      std::lock_guard lk(mu_);
      q_.emplace(t, std::move(w));
    }
    cv_.notify_one();
  }

 private:
  Timers() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (it->first > Context::Clock::now()) {
        // A notify ends this wait early too; the loop then looks at the first entry again, so a
        // newly added earlier deadline is honoured.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      // Cancel runs hooks, and a hook that calls Add would deadlock if mu_ were still held.
      lk.unlock();
      if (auto sp = w.lock()) sp->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<State>> q_;
};
}  // namespace

struct ContextMaker {
  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
};

std::optional<Context> WeakContext::Lock() const {
  if (auto s = w_.lock()) return ContextMaker::Make(std::move(s));
  return std::nullopt;
}

const Error& ErrUnavailable() {
  static const Error e = commerr::New("resource temporarily unavailable");
  return e;
}

const Error& ErrCanceled() {
  static const Error e = commerr::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = commerr::New("context deadline exceeded");
  return e;
}

Context Context::Background() {
  auto s = std::make_shared<State>();
  return Context(s);
}

bool Context::Done() const { return bool(Err()); }

Error Context::Err() const {
  State* c = s_ ? s_->canceller() : nullptr;
  if (!c) return {};
  std::lock_guard lk(c->mu);
  return c->err;
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  State* c = s_ ? s_->canceller() : nullptr;
  if (!c) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(c->mu);
  return c->cv.wait_for(lk, d, [&] { return bool(c->err); });
}

void Context::Wait() const {
  State* c = s_ ? s_->canceller() : nullptr;
  if (!c) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return bool(c->err); });
}

const std::any* Context::Value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return &s->value;
  return nullptr;
}

// Takes the earliest deadline of the chain: with 10 s on the parent and 30 s on the child, the
// result is the parent's. Without one, *out is left untouched.
bool Context::Deadline(Clock::time_point* out) const {
  bool found = false;
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancellable && s->has_deadline) {
      if (!found || s->deadline < *out) *out = s->deadline;
      found = true;
    }
  }
  return found;
}

// Returns 0, which next_id never starts from, when nothing stays registered: the chain cannot be
// cancelled, or f has already run here. The lock is released before f runs, so f may query this
// context.
uint64_t Context::OnDone(std::function<void()> f) const {
  State* c = s_ ? s_->canceller() : nullptr;
  if (!c) return 0;
  std::unique_lock lk(c->mu);
  if (c->err) {
    lk.unlock();
    f();
    return 0;
  }
  uint64_t id = c->next_id++;
  c->on_done.emplace(id, std::move(f));
  return id;
}

// Does not wait for a running hook: once Cancel has taken the map, the erase finds nothing and f
// may still run.
void Context::RemoveOnDone(uint64_t id) const {
  if (!id) return;
  State* c = s_ ? s_->canceller() : nullptr;
  if (!c) return;
  std::lock_guard lk(c->mu);
  c->on_done.erase(id);
}

static std::shared_ptr<State> NewCanceller(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state();
  s->cancellable = true;
  State* pc = parent.state() ? parent.state()->canceller() : nullptr;
  if (pc) {
    std::weak_ptr<State> w = s;
    // The error check and the registration share one lock, so a cancel of the parent cannot slip
    // between them and be missed.
    std::unique_lock lk(pc->mu);
    if (pc->err) {
      Error e = pc->err;
      lk.unlock();
      // No lock is needed, as no other thread has seen s yet.
      s->err = e;
    } else {
      uint64_t id = pc->next_id++;
      // Runs after pc->err is set for good; it is read without the lock.
      pc->on_done.emplace(id, [w, pc]() {
        if (auto sp = w.lock()) sp->Cancel(pc->err);
      });
      s->parent_hook = id;
      // Keep the canceller alive while registered.
      for (State* p = parent.state().get(); p; p = p->parent.get())
        if (p == pc) {
          s->hook_owner = p->shared_from_this();
          break;
        }
    }
  }
  return s;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewCanceller(parent);
  std::weak_ptr<State> w = s;
  CancelFunc cancel = [w] {
    if (auto sp = w.lock()) sp->Cancel(ErrCanceled());
  };
  return {ContextMaker::Make(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t) {
  auto s = NewCanceller(parent);
  s->has_deadline = true;
  s->deadline = t;
  std::weak_ptr<State> w = s;
  // A deadline already past ends the context before it is returned; if the parent had ended, its
  // error stays.
  if (t <= Context::Clock::now()) s->Cancel(ErrDeadlineExceeded());
  else Timers::Get().Add(t, w);
  CancelFunc cancel = [w] {
    if (auto sp = w.lock()) sp->Cancel(ErrCanceled());
  };
  return {ContextMaker::Make(s), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::milliseconds d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state();
  s->has_value = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return ContextMaker::Make(s);
}

}  // namespace orvo
