/*
 * Keeps idle connections in one queue per key, hands back the newest and lets a background thread
 * quit those idle too long. mu_ guards the map, the count and the flags, and size_ equals the sum
 * of the queue lengths whenever mu_ is free. Put starts the reaper when none runs; the reaper ends
 * by itself once it finds the pool empty. Connections are closed after mu_ is released, so slow
 * network work does not hold up other callers.
 */
#include "mailengine/queue/connpool.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace orvo::mailengine::queue {

using Clock = std::chrono::steady_clock;

void QuitClient(smtp::Client& c) {
  auto [qctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  c.SetContext(qctx);
  (void)c.Quit();
  (void)c.Close();
  cancel();
}

ConnPool::ConnPool(Limits limits) : limits_(limits) {}

ConnPool::~ConnPool() {
  {
    std::lock_guard l(mu_);
    // Set under mu_ so that the reaper cannot miss it between its test and its wait; the thread
    // has to be joined before the members it uses are destroyed.
    stop_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  CloseAll();
}

std::optional<smtp::Client> ConnPool::Take(const std::string& key) {
  std::vector<smtp::Client> dead;
  std::optional<smtp::Client> out;
  {
    std::lock_guard l(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    auto& dq = it->second;
    while (!dq.empty()) {
      smtp::Client c = std::move(dq.back().client);
      dq.pop_back();
      --size_;
      if (c.Idle()) {
        out.emplace(std::move(c));
        break;
      }
      dead.push_back(std::move(c));
    }
    if (dq.empty()) idle_.erase(it);
  }
  for (auto& c : dead) (void)c.Close();
  return out;
}

void ConnPool::Put(const std::string& key, smtp::Client c) {
  {
    std::lock_guard l(mu_);
    auto& dq = idle_[key];
    if (!stop_ && dq.size() < limits_.perKey && size_ < limits_.total) {
      dq.push_back({std::move(c), Clock::now()});
      ++size_;
      if (!reaping_) {
        // A reaper that found the pool empty has left (or is leaving) Reap.
        if (reaper_.joinable()) reaper_.join();
        reaping_ = true;
        reaper_ = std::thread([this] { Reap(); });
      }
      return;
    }
    // idle_[key] above may have created this queue just for the size check.
    if (dq.empty()) idle_.erase(key);
  }
  QuitClient(c);
}

void ConnPool::CloseAll() {
  std::map<std::string, std::deque<Entry>> all;
  {
    std::lock_guard l(mu_);
    all.swap(idle_);
    size_ = 0;
  }
  for (auto& [key, dq] : all)
    for (auto& e : dq) (void)e.client.Close();
}

size_t ConnPool::Size() const {
  std::lock_guard l(mu_);
  return size_;
}

void ConnPool::Reap() {
  std::unique_lock l(mu_);
  while (!stop_ && size_ > 0) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<smtp::Client> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& dq = it->second;
      while (!dq.empty() && now - dq.front().since >= limits_.idle) {
        expired.push_back(std::move(dq.front().client));
        dq.pop_front();
        --size_;
      }
      if (dq.empty()) {
        it = idle_.erase(it);
        continue;
      }
      next = std::min(next, dq.front().since + limits_.idle);
      ++it;
    }
    if (!expired.empty()) {
      l.unlock();
      for (auto& c : expired) QuitClient(c);
      l.lock();
      // Other threads may have changed the map while the lock was free, so the scan starts over.
      continue;
    }
    // A connection put in during the wait expires no earlier than next, so Put need not wake this
    // thread.
    if (size_ > 0) cv_.wait_until(l, next);
  }
  // Cleared under mu_ as the last step: Put joins this thread while holding mu_, which works
  // because the thread no longer has to acquire it.
  reaping_ = false;
}

ConnPool& SmtpConnPool() {
  // Never destroyed: delivery threads may still return connections during
  // exit. The sockets are closed at exit all the same.
  static ConnPool* pool = [] {
    auto* p = new ConnPool();
    std::atexit([] { SmtpConnPool().CloseAll(); });
    return p;
  }();
  return *pool;
}

}  // namespace orvo::mailengine::queue
