#include "orvo_server/services.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "logutils/logutils.h"
#include "qaxlibs/commerr/noerrors.h"
#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"
#include "qaxlibs/orvosettings/settings.h"

namespace orvo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void serviceWarn(const std::string& name, const std::string& text) { logutils::ServiceWarning(text, name); }

// The threads of one listener. A thread that has finished its task waits a
// while for the next one before it ends, so a steady stream of connections
// does not create and tear down a thread (and its stack) per connection. Wait
// returns once every task has finished and every thread has been joined.
class Tasks {
 public:
  static constexpr auto kIdleKeep = std::chrono::seconds(30);

  // Fails, running nothing, when no idle thread is there and no new one can
  // be started (the system is out of threads or memory).
  Status Start(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    reapLocked();
    // Every queued task has an idle thread that takes it before it may end.
    if (jobs_.size() < idle_) {
      ++active_;
      jobs_.push_back(std::move(fn));
      cv_.notify_one();
      return Ok();
    }
    auto it = running_.emplace(running_.end());
    try {
      *it = std::thread([this, it, fn = std::move(fn)]() mutable { work(it, std::move(fn)); });
    } catch (const std::system_error& e) {
      running_.erase(it);
      return commerr::Fail(commerr::Errorf("cannot start a thread: {}", e.code().message()));
    }
    ++active_;
    return Ok();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    doneCv_.wait(lk, [&] { return active_ == 0; });
    stop_ = true;
    cv_.notify_all();
    doneCv_.wait(lk, [&] { return running_.empty(); });
    reapLocked();
    stop_ = false;
  }

 private:
  void work(std::list<std::thread>::iterator self, std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;  // the task's captures go before the thread idles
      std::unique_lock lk(mu_);
      --active_;
      doneCv_.notify_all();
      ++idle_;
      cv_.wait_for(lk, kIdleKeep, [&] { return !jobs_.empty() || stop_; });
      --idle_;
      if (jobs_.empty()) {
        finished_.push_back(std::move(*self));
        running_.erase(self);
        doneCv_.notify_all();
        return;
      }
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }
  void reapLocked() {
    for (auto& t : finished_) t.join();
    finished_.clear();
  }
  std::mutex mu_;
  std::condition_variable cv_;      // idle threads wait for a task or the stop
  std::condition_variable doneCv_;  // a task or a thread has ended
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t active_ = 0;
  bool stop_ = false;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;
};

// A shortage of a system resource, logged once at error priority when it
// begins and again only after it has cleared.
class Shortage {
 public:
  explicit Shortage(std::string service) : service_(std::move(service)) {}
  void Seen(const std::string& text) {
    if (std::exchange(on_, true)) return;
    logutils::ServiceError(text, service_);
  }
  void Cleared() { on_ = false; }

 private:
  std::string service_;
  bool on_ = false;
};

// Accept errors that mean the process or the system is out of descriptors
// or memory: the pending connection stays queued, so the next accept would
// fail the same way at once.
bool outOfResources(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

constexpr auto kShortageWait = std::chrono::milliseconds(200);

// Connections admitted per client address, shared by the accepting thread
// and the connection threads.
class ClientCounts {
 public:
  bool TryAdd(const std::string& client, int64_t limit) {
    std::lock_guard lk(mu_);
    return AddLocked(client, limit);
  }
  // Whether the client may have a connection wait for a place (at most
  // ClientWaiters(limit) at once); the caller then calls Wait.
  bool MayWait(const std::string& client, int64_t limit) {
    std::lock_guard lk(mu_);
    auto& w = waiting_[client];
    if (w >= ClientWaiters(limit)) return false;
    ++w;
    return true;
  }
  // Takes a place for a waiting connection once one is free, within grace.
  bool Wait(const std::string& client, int64_t limit, std::chrono::milliseconds grace) {
    std::unique_lock lk(mu_);
    const bool got = freed_.wait_for(lk, grace, [&] { return AddLocked(client, limit); });
    if (auto it = waiting_.find(client); it != waiting_.end() && --it->second <= 0) waiting_.erase(it);
    return got;
  }
  // Ends a MayWait whose connection goes without waiting.
  void Unwait(const std::string& client) {
    std::lock_guard lk(mu_);
    if (auto it = waiting_.find(client); it != waiting_.end() && --it->second <= 0) waiting_.erase(it);
  }
  void Remove(const std::string& client) {
    {
      std::lock_guard lk(mu_);
      auto it = counts_.find(client);
      if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
    }
    freed_.notify_all();
  }

 private:
  bool AddLocked(const std::string& client, int64_t limit) {
    auto& n = counts_[client];
    if (n >= limit) {
      if (n == 0) counts_.erase(client);
      return false;
    }
    ++n;
    return true;
  }

  std::mutex mu_;
  std::condition_variable freed_;
  std::unordered_map<std::string, int64_t> counts_, waiting_;
};

// The place one connection holds in its address's share, given back once:
// when the connection's socket is closed or when its thread has finished,
// whichever comes first.
class Place {
 public:
  Place(std::shared_ptr<ClientCounts> counts, std::string client)
      : counts_(std::move(counts)), client_(std::move(client)) {}
  void Leave() {
    if (!left_.exchange(true)) counts_->Remove(client_);
  }

 private:
  std::shared_ptr<ClientCounts> counts_;  // may be left after the listener ended
  std::string client_;
  std::atomic<bool> left_{false};
};

Status listen(tcp::acceptor& acc, const ListenerParams& p) {
  if (p.port < 0 || p.port > 65535) return commerr::Fail(commerr::Errorf("listen tcp :{}: invalid port", p.port));
  auto port = static_cast<unsigned short>(p.port);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  // No address is every address; one that does not parse keeps the listener
  // off rather than widening it to every address.
  const bool any = p.listenIP.empty();
  if (any) {
    eps = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    auto addr = asio::ip::make_address(p.listenIP, ec);
    if (ec)
      return commerr::Fail(commerr::Errorf("listen tcp {}: \"{}\" is not an IP address; the listener stays off",
                                           fmt::to_string(port), p.listenIP));
    eps.emplace_back(addr, port);
  }
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto& ep = eps[i];
    bool anyV6 = any && ep.address().is_v6();
    ec = {};
    acc.open(ep.protocol(), ec);
    if (ec) continue;
    if (anyV6) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (ec && anyV6 && (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL)) {
      boost::system::error_code ignored;
      acc.close(ignored);
      ec = asio::error::invalid_argument;  // try the IPv4 wildcard next
      continue;
    }
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return commerr::Fail(commerr::Errorf("listen tcp {}: {}", fmt::to_string(port), ec.message()));
    return Ok();
  }
  return commerr::Fail(commerr::Errorf("listen tcp {}: {}", fmt::to_string(port), ec.message()));
}

void closeSock(const Context& ctx, tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  ec = {};
  s.close(ec);
  if (ec) journal::Debug(ctx, commerr::Trace(commerr::New("close: " + ec.message())));
}

}  // namespace

int64_t ClientWaiters(int64_t perClient) { return std::max<int64_t>(kClientWaiters, perClient / 4); }

int64_t PerClientLimit(int64_t maxConn) {
  if (maxConn <= kPerClientFloor) return maxConn;
  return std::max<int64_t>(kPerClientFloor, maxConn / kPerClientShare);
}

std::string ClientAddress(const std::string& remote) {
  auto colon = remote.rfind(':');
  std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);
  size_t b = 0, e = host.size();
  while (b < e && (host[b] == '[' || host[b] == ']')) ++b;
  while (e > b && (host[e - 1] == '[' || host[e - 1] == ']')) --e;
  return host.substr(b, e - b);
}

void Service(const Context& ctx, std::shared_ptr<web::DoneSignal> done, const ListenerParams& p,
             const ConnHandler& handler, const BanCheck& banned) {
  asio::io_context ioc;
  std::optional<tcp::acceptor> listening;
  Status st = [&]() -> Status {
    try {
      listening.emplace(ioc);  // the first socket of ioc makes its reactor's descriptors
    } catch (const boost::system::system_error& e) {
      return commerr::Fail(commerr::Errorf("listen tcp {}: {}", p.port, e.code().message()));
    }
    return listen(*listening, p);
  }();
  if (!st) {
    serviceWarn(p.name, "listen error: " + st.error().Text());
    if (p.onListen) p.onListen(st);
    done->Report();
    return;
  }
  tcp::acceptor& acc = *listening;
  {
    boost::system::error_code ec;
    auto ep = acc.local_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
      logutils::ServiceInfo(fmt::format("listening on {}:{}", host, ep.port()), p.name);
    }
  }
  if (p.onListen) p.onListen(Ok());
  std::atomic<int64_t> inUse{0};
  const int64_t perClient = PerClientLimit(p.maxConn);
  auto perClientInUse = std::make_shared<ClientCounts>();
  Shortage noDescriptors(p.name), noThreads(p.name);
  Tasks tasks;
  while (!ctx.Done()) {
    // The 1-second accept deadline lets the loop notice the end of the run.
    pollfd pfd{acc.native_handle(), POLLIN, 0};
    int n = ::poll(&pfd, 1, 1000);
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) {
      journal::Debug(ctx, commerr::Trace(commerr::Errorf("poll: {}", std::strerror(errno))));
      continue;
    }
    boost::system::error_code ec;
    tcp::socket sock(ioc);
    try {
      acc.accept(sock, ec);
    } catch (const boost::system::system_error& e) {
      ec = e.code();  // the reactor's own descriptors could not be made
    }
    if (ec) {
      if (outOfResources(ec)) {
        noDescriptors.Seen("accept: " + ec.message());
        ctx.WaitFor(kShortageWait);
      } else {
        journal::Debug(ctx, commerr::Trace(commerr::New("accept: " + ec.message())));
      }
      continue;
    }
    noDescriptors.Cleared();
    // The bare address: no port, no brackets, an IPv4 client of a dual-stack
    // socket as IPv4.
    std::string client;
    {
      auto ep = sock.remote_endpoint(ec);
      if (!ec) {
        auto a = ep.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        client = a.to_string();
      }
    }
    // Permits are taken without waiting: excess connections are closed at once.
    if (inUse.fetch_add(1) >= p.maxConn) {
      inUse.fetch_sub(1);
      serviceWarn(p.name, "too many connections");
      closeSock(ctx, sock);
      continue;
    }
    // A client at its share may have a few connections wait a moment for
    // a place: a client that reconnects as soon as it has read a session's
    // goodbye may come before the server has closed that session's socket.
    const bool placed = perClientInUse->TryAdd(client, perClient);
    if (!placed && !perClientInUse->MayWait(client, perClient)) {
      inUse.fetch_sub(1);
      serviceWarn(p.name, "too many connections from " + client);
      closeSock(ctx, sock);
      continue;
    }
    auto place = std::make_shared<Place>(perClientInUse, client);
    auto release = [&inUse, place] {
      place->Leave();
      inUse.fetch_sub(1);
    };
    // For a connection refused before its thread ran.
    auto giveBack = [&] {
      if (placed) {
        release();
      } else {
        perClientInUse->Unwait(client);
        inUse.fetch_sub(1);
      }
    };
    auto isBanned = banned(ctx, client);
    if (!isBanned || *isBanned) {
      closeSock(ctx, sock);
      if (!isBanned) {
        Error e = commerr::UnTrace(isBanned.error());
        if (!commerr::Is(e, ErrCanceled()) && !commerr::Is(e, ErrDeadlineExceeded()))
          journal::Debug(ctx, commerr::Trace(isBanned.error()));
      }
      giveBack();
      continue;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(sock));
    auto started = tasks.Start([ctx, shared, &handler, release, place, placed, client, perClient, perClientInUse,
                                &inUse, name = p.name, grace = p.clientGrace, tls = p.implicitTLS] {
      if (!placed && !perClientInUse->Wait(client, perClient, grace)) {
        inUse.fetch_sub(1);
        serviceWarn(name, "too many connections from " + client);
        closeSock(ctx, *shared);
        return;
      }
      if (ctx.Done()) {
        closeSock(ctx, *shared);
      } else {
        Error panic =
            noerrors::PanicToError([&] { handler(ctx, std::move(*shared), tls, [place] { place->Leave(); }); });
        if (panic) journal::Debug(ctx, commerr::Trace(panic));
      }
      release();
    });
    if (!started) {
      // This connection is refused; the listener goes on.
      noThreads.Seen("connection from " + client + " refused: " + started.error().Text());
      closeSock(ctx, *shared);
      giveBack();
      continue;
    }
    noThreads.Cleared();
  }
  tasks.Wait();
  done->Report();
  boost::system::error_code ec;
  acc.close(ec);
  if (ec) journal::Debug(ctx, commerr::Trace(commerr::New("close: " + ec.message())));
}

void QueueLoop(const Context& ctx, std::shared_ptr<web::DoneSignal> done, const QueuePass& pass,
               std::chrono::milliseconds period, orvofuncs::QueueWake& wake) {
  auto st = ctx_funcs::GetCtxParams(ctx);
  Tasks tasks;
  // Woken passes running; the loop waits for none before starting another.
  std::atomic<int> woken{0};
  auto next = std::chrono::steady_clock::now() + period;
  // A pass covers every note made before it started: their mail was stored
  // before the note, so its read of the queue finds it.
  uint64_t seen = wake.Notes();
  for (;;) {
    wake.WaitUntil(ctx, next, [&](uint64_t notes) { return notes != seen && woken.load() == 0; });
    if (ctx.Done()) break;
    const bool tick = std::chrono::steady_clock::now() >= next;
    if (tick) next += period;
    seen = wake.Notes();
    if (!tick) ++woken;
    auto started = tasks.Start([ctx, st, &pass, &woken, &wake, tick] {
      auto minutes = st->Queue->JobTtlMinutes->Get(ctx);
      if (!minutes) {
        journal::Debug(ctx, commerr::Trace(minutes.error()));
      } else {
        int64_t m = *minutes == 0 ? 15 : *minutes;
        auto [pctx, cancel] = WithTimeout(ctx, std::chrono::minutes(m));
        Status r;
        Error panic = noerrors::PanicToError([&] { r = pass(pctx); });
        if (panic) r = std::unexpected(panic);
        if (!r) journal::Debug(ctx, commerr::Trace(r.error()));
        cancel();
      }
      if (!tick) {
        --woken;
        wake.Poke();
      }
    });
    if (!started) {
      if (!tick) --woken;
      logutils::SystemError("queue pass skipped: " + started.error().Text());
    }
  }
  tasks.Wait();
  logutils::SystemInfo("Queue stopped");
  done->Report();
}

}  // namespace orvo::server
