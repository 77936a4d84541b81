// Idle SMTP client connections kept for the next transaction to the same
// destination opened the same way (address, TLS, EHLO name, login).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qaxlibs/smtp/smtp.h"

namespace orvo::mailengine::queue {

class ConnPool {
 public:
  struct Limits {
    std::chrono::milliseconds idle{5000};  // closed after this long unused
    size_t perKey = 16;
    size_t total = 64;
  };
  explicit ConnPool(Limits limits);
  ConnPool() : ConnPool(Limits{}) {}
  // Closes what is kept, without a goodbye.
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently kept connection under key that is still Idle(); the
  // ones found dead on the way are closed. The caller binds it to its own
  // context and checks it with RSET before use.
  std::optional<smtp::Client> Take(const std::string& key);
  // Keeps c under key; over the limits it is closed with QUIT at once.
  void Put(const std::string& key, smtp::Client c);
  // Closes every kept connection without a goodbye.
  void CloseAll();
  size_t Size() const;

 private:
  struct Entry {
    smtp::Client client;
    std::chrono::steady_clock::time_point since;
  };
  void Reap();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Entry>> idle_;  // oldest first
  size_t size_ = 0;
  bool stop_ = false;
  bool reaping_ = false;  // the reaper thread runs while anything is kept
  std::thread reaper_;
};

// The pool of remote delivery, for the whole process. Its reaper holds no
// thread while nothing is kept; what is kept is closed at exit.
ConnPool& SmtpConnPool();

// QUIT within a short limit of its own, then the socket is closed.
void QuitClient(smtp::Client& c);

}  // namespace orvo::mailengine::queue
