/*
 * Looks up DNS records through c-ares and blocks the calling thread until the answer, the time-out
 * or the end of the context. Each public look-up hands a name and a record type to Query, which
 * copies the process-wide server settings under their lock, drives a c-ares channel of its own in
 * a poll loop and returns the raw reply. The look-up then parses that reply into C++ values.
 * Failures of both stages become errors through StatusError. SetServers must come before the first
 * look-up to keep ORVO_DNS_SERVERS from being read, but it replaces the servers later too.
 */
#include "util/dns/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include <ares.h>

namespace orvo::util::dns {

namespace {

constexpr int kTypeA = 1, kTypePTR = 12, kTypeMX = 15, kTypeTXT = 16, kTypeAAAA = 28, kClassIN = 1;

// mu guards the other fields. A query copies what it needs and releases the lock before it touches
// the network, so a change counts from the next query and not for one under way.
struct Settings {
  std::mutex mu;
  bool loaded = false;      // servers decided (SetServers or first use)
  std::string csv;          // c-ares server list; empty: system configuration
  size_t count = 0;         // entries in csv
  Error invalid;            // a malformed ORVO_DNS_SERVERS: every look-up fails with it
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

Settings& Global() {
  static Settings s;
  return s;
}

// Checks one "ip", "ip:port" or "[ipv6]:port" entry and gives it in the
// form c-ares reads.
Result<std::string> ServerEntry(const std::string& raw) {
  std::string s = raw;
  // An entry of blanks only becomes empty here and is refused below, since an empty host is no
  // address.
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  std::string host = s, port;
  bool has_port = false;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return commerr::Fail(fmt::format("invalid DNS server address: {}", raw));
    // For "[::1]:53" close is 4, so the host is the three characters "::1" and the rest is ":53".
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return commerr::Fail(fmt::format("invalid DNS server address: {}", raw));
      has_port = true;
      port = rest.substr(1);
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    // Exactly one colon means "ip:port". A bare IPv6 address has at least two, so "::1" stays
    // whole as the host and gets the default port.
    has_port = true;
    host = s.substr(0, s.find(':'));
    port = s.substr(s.find(':') + 1);
  }
  unsigned char buf[16];
  // Only literal addresses pass; a host name is refused.
  bool v4 = ::inet_pton(AF_INET, host.c_str(), buf) == 1;
  bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (!v4 && !v6) return commerr::Fail(fmt::format("invalid DNS server address: {}", raw));
  if (has_port) {
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    int n = digits ? std::atoi(port.c_str()) : 0;
    if (n < 1 || n > 65535) return commerr::Fail(fmt::format("invalid DNS server address: {}", raw));
  }
  if (!has_port) port = "53";
  // IPv6 goes back into brackets, without which the port could not be told from the address.
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// One bad entry fails the whole list. An empty list gives an empty csv, which Query takes as the
// system configuration.
Result<std::pair<std::string, size_t>> ServerList(const std::vector<std::string>& servers) {
  std::string csv;
  for (const auto& s : servers) {
    auto e = ORVO_TRY(ServerEntry(s));
    if (!csv.empty()) csv += ',';
    csv += e;
  }
  return std::pair{csv, servers.size()};
}

// Loads ORVO_DNS_SERVERS once unless SetServers came first. Caller holds mu.
void LoadEnv(Settings& g) {
  if (g.loaded) return;
  // Set before the variable is read, so it is parsed once; a malformed value is remembered in
  // invalid and not tried again at the next look-up.
  g.loaded = true;
  const char* env = std::getenv("ORVO_DNS_SERVERS");
  if (!env || !*env) return;
  std::vector<std::string> list;
  std::string text = env;
  for (size_t start = 0;;) {
    auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.find_first_not_of(" \t") != std::string::npos) list.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto r = ServerList(list);
  if (!r) {
    g.invalid = commerr::Wrap(r.error(), "ORVO_DNS_SERVERS: " + commerr::UnTrace(r.error()).Text());
    return;
  }
  g.csv = r->first;
  g.count = r->second;
}

void LibraryInit() {
  // ares_library_init is not thread-safe, so the first query runs it while others that arrive
  // meanwhile wait.
  static std::once_flag once;
  std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string TypeName(int type) {
  switch (type) {
    case kTypeA: return "A";
    case kTypeAAAA: return "AAAA";
    case kTypeTXT: return "TXT";
    case kTypeMX: return "MX";
    case kTypePTR: return "PTR";
  }
  return std::to_string(type);
}

// The three outcomes that callers may want to tell apart wrap a fixed error and add the query to
// the text; other statuses carry only the text of c-ares.
Error StatusError(int status, const std::string& name, int type) {
  std::string what = fmt::format("lookup {} {}", name, TypeName(type));
  switch (status) {
    case ARES_ENOTFOUND: return commerr::Wrap(ErrNXDomain(), what + ": no such domain");
    case ARES_ENODATA: return commerr::Wrap(ErrNoData(), what + ": no records of this type");
    case ARES_ETIMEOUT: return commerr::Wrap(ErrTimeout(), what + ": dns query timed out");
  }
  return commerr::Errorf("{}: {}", what, ::ares_strerror(status));
}

// The wake-up descriptor that the context's end writes to; shared with the
// OnDone callback, which may outlive the query by a moment.
struct Wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string buf;
};

// The reply buffer belongs to c-ares and is valid only during this call, so it is copied.
// ares_cancel also ends up here, with a failure status.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  if (a->done) return;
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && abuf && alen > 0) a->buf.assign(reinterpret_cast<char*>(abuf), size_t(alen));
}

// Runs one query to its end and gives the raw answer.
Result<std::string> Query(const Context& ctx, const std::string& name, int type) {
  if (ctx.Done()) return commerr::Fail(ctx.Err());
  std::string csv;
  size_t count = 0;
  std::chrono::milliseconds timeout;
  {
    auto& g = Global();
    std::lock_guard lk(g.mu);
    LoadEnv(g);
    if (g.invalid) return commerr::Fail(g.invalid);
    csv = g.csv;
    count = g.count;
    timeout = g.timeout;
  }
  LibraryInit();

  using Clock = Context::Clock;
  auto start = Clock::now();
  auto deadline = start + timeout;
  Clock::time_point ctx_deadline;
  // Remembers whose deadline comes first: when it is the context's, running out of time is
  // reported as the context's error and not as ErrTimeout.
  bool ctx_first = ctx.Deadline(&ctx_deadline) && ctx_deadline < deadline;
  if (ctx_first) deadline = ctx_deadline;

  // c-ares doubles the wait in its second round: one server attempt gets a
  // third of the time so that every server is asked before the deadline.
  ares_options opts{};
  // With 3000 ms and two servers an attempt gets 3000 / (3 * 2) = 500 ms: the first round takes 2
  // * 500 and the second 2 * 1000, together 3000. An unknown count of 0 is taken as one server.
  // The floor of 50 ms can stretch the rounds past a very short time-out; the deadline in the loop
  // still ends the query.
  opts.timeout = int(std::max<int64_t>(50, timeout.count() / int64_t(3 * std::max<size_t>(1, count))));
  opts.tries = 2;
  ares_channel ch = nullptr;
  // c-ares takes only the options named in the mask from opts.
  int rc = ::ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return commerr::Fail(commerr::Errorf("dns resolver: {}", ::ares_strerror(rc)));
  std::unique_ptr<std::remove_pointer_t<ares_channel>, void (*)(ares_channel)> chan(ch, ::ares_destroy);
  if (!csv.empty()) {
    rc = ::ares_set_servers_ports_csv(ch, csv.c_str());
    if (rc != ARES_SUCCESS) return commerr::Fail(commerr::Errorf("dns resolver servers {}: {}", csv, ::ares_strerror(rc)));
  }

  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return commerr::Fail("dns resolver: eventfd failed");
  uint64_t on_done = ctx.OnDone([wake] { wake->Signal(); });
  // Takes the callback off the context on each return from here on, so that a long-lived context
  // does not gather one per query.
  struct Unregister {
    const Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.RemoveOnDone(id); }
  } unregister{ctx, on_done};

  Answer ans;
  ::ares_query(ch, name.c_str(), kClassIN, type, OnAnswer, &ans);
  bool cancelled = false, timed_out = false;
  // ares_query may call OnAnswer before it returns, for instance for a malformed name; then the
  // loop is not entered.
  while (!ans.done) {
    auto now = Clock::now();
    // The context is asked before the clock, so a cancelled query reports the cancellation even if
    // its time has run out as well.
    if (ctx.Done()) cancelled = true;
    else if (now >= deadline) timed_out = true;
    if (cancelled || timed_out) {
      ::ares_cancel(ch);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ::ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    // One slot more than c-ares can fill, for the wake-up descriptor that goes last.
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (!ev) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    // The descriptor is not read back, so once signalled it stays readable. A context that ends
    // between the check above and poll therefore still makes poll return at once.
    fds[n] = pollfd{wake->fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    timeval maxtv{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
    timeval tv{};
    // Gives the shorter of the time left and the wait until c-ares has its next retry to do.
    timeval* t = ::ares_timeout(ch, &maxtv, &tv);
    // Rounded up to whole milliseconds: 400 microseconds wait 1 ms. Rounding down would give 0 and
    // make the loop spin until the moment has come.
    int wait_ms = int(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int ready = ::poll(fds, nfds_t(n + 1), wait_ms);
    if (ready < 0 && errno != EINTR) return commerr::Fail(commerr::Errorf("dns resolver: poll: {}", ::strerror(errno)));
    // Also reached when a signal interrupts poll; the loop then works out the remaining time
    // afresh.
    if (ready <= 0) {
      ::ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    // The wake-up descriptor at index n is left out: its only effect is another turn of the loop,
    // where ctx.Done() is seen.
    for (int i = 0; i < n && !ans.done; ++i) {
      if (!fds[i].revents) continue;
      // Errors and hang-ups are handed over as readable, so that c-ares meets the failure when it
      // reads the socket.
      bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool w = fds[i].revents & POLLOUT;
      ::ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  // The flags are looked at before ans.status, because ares_cancel has already stored a status of
  // its own there.
  if (cancelled) return commerr::Fail(ctx.Err());
  if (timed_out) {
    // The deadline can pass here a moment before the context has its error set; the general
    // deadline error is given then.
    if (ctx_first) return commerr::Fail(ctx.Err() ? ctx.Err() : ErrDeadlineExceeded());
    return commerr::Fail(commerr::Wrap(ErrTimeout(), fmt::format("lookup {} {}: dns query timed out", name, TypeName(type))));
  }
  if (ans.status != ARES_SUCCESS) return commerr::Fail(StatusError(ans.status, name, type));
  return std::move(ans.buf);
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::vector<std::string>> Addresses(const Context& ctx, const std::string& name, int type) {
  auto buf = ORVO_TRY(Query(ctx, name, type));
  hostent* host = nullptr;
  int rc = type == kTypeA ? ::ares_parse_a_reply(Bytes(buf), int(buf.size()), &host, nullptr, nullptr)
                          : ::ares_parse_aaaa_reply(Bytes(buf), int(buf.size()), &host, nullptr, nullptr);
  if (rc != ARES_SUCCESS) return commerr::Fail(StatusError(rc, name, type));
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (char** p = host->h_addr_list; p && *p; ++p)
    if (::inet_ntop(host->h_addrtype, *p, text, sizeof text)) out.emplace_back(text);
  ::ares_free_hostent(host);
  // A reply that parses but holds no address counts as no data, so a successful result has at
  // least one entry.
  if (out.empty()) return commerr::Fail(StatusError(ARES_ENODATA, name, type));
  return out;
}

}  // namespace

// The common base of the two errors below, for callers that do not care whether the name or only
// the record type is missing.
const Error& ErrNotFound() {
  static const Error e = commerr::New("no such record");
  return e;
}
const Error& ErrNXDomain() {
  static const Error e = commerr::Wrap(ErrNotFound(), "no such domain");
  return e;
}
const Error& ErrNoData() {
  static const Error e = commerr::Wrap(ErrNotFound(), "no records of this type");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = commerr::New("dns query timed out");
  return e;
}

Status SetServers(const std::vector<std::string>& servers) {
  // The list is checked before anything is stored, so a bad entry leaves the old servers in place.
  auto list = ORVO_TRY(ServerList(servers));
  auto& g = Global();
  std::lock_guard lk(g.mu);
  g.loaded = true;
  // Lifts the error of a malformed ORVO_DNS_SERVERS, which would otherwise go on failing each
  // query.
  g.invalid = Error();
  g.csv = list.first;
  g.count = list.second;
  return Ok();
}

void SetTimeout(std::chrono::milliseconds timeout) {
  auto& g = Global();
  std::lock_guard lk(g.mu);
  // Zero and negative values become 1 ms.
  g.timeout = std::max(timeout, std::chrono::milliseconds(1));
}

Result<std::vector<std::string>> LookupA(const Context& ctx, const std::string& name) {
  return ORVO_TRY(Addresses(ctx, name, kTypeA));
}

Result<std::vector<std::string>> LookupAAAA(const Context& ctx, const std::string& name) {
  return ORVO_TRY(Addresses(ctx, name, kTypeAAAA));
}

Result<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& name) {
  auto buf = ORVO_TRY(Query(ctx, name, kTypeTXT));
  ares_txt_ext* txt = nullptr;
  int rc = ::ares_parse_txt_reply_ext(Bytes(buf), int(buf.size()), &txt);
  if (rc != ARES_SUCCESS) return commerr::Fail(StatusError(rc, name, kTypeTXT));
  std::vector<std::string> out;
  for (auto* p = txt; p; p = p->next) {
    // A TXT record may consist of several strings, each a node of its own here, and record_start
    // marks the first one. They are joined without a separator: "v=spf1 " and "-all" of one record
    // give "v=spf1 -all".
    if (p->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(p->txt), p->length);
  }
  ::ares_free_data(txt);
  if (out.empty()) return commerr::Fail(StatusError(ARES_ENODATA, name, kTypeTXT));
  return out;
}

Result<std::vector<MX>> LookupMX(const Context& ctx, const std::string& name) {
  auto buf = ORVO_TRY(Query(ctx, name, kTypeMX));
  ares_mx_reply* mx = nullptr;
  int rc = ::ares_parse_mx_reply(Bytes(buf), int(buf.size()), &mx);
  if (rc != ARES_SUCCESS) return commerr::Fail(StatusError(rc, name, kTypeMX));
  std::vector<MX> out;
  for (auto* p = mx; p; p = p->next) out.push_back(MX{p->host ? p->host : "", p->priority});
  ::ares_free_data(mx);
  if (out.empty()) return commerr::Fail(StatusError(ARES_ENODATA, name, kTypeMX));
  // Lowest preference first; the stable sort keeps equal ones in answer order, so 20 a, 10 b, 10 c
  // becomes b, c, a.
  std::stable_sort(out.begin(), out.end(), [](const MX& a, const MX& b) { return a.preference < b.preference; });
  return out;
}

Result<std::vector<std::string>> LookupPTR(const Context& ctx, const std::string& ip) {
  unsigned char addr[16];
  int family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), addr) != 1) {
    family = AF_INET6;
    if (::inet_pton(AF_INET6, ip.c_str(), addr) != 1) return commerr::Fail(fmt::format("invalid IP address: {}", ip));
  }
  int len = family == AF_INET ? 4 : 16;
  std::string name;
  for (int i = len - 1; i >= 0; --i) {
    if (family == AF_INET) {
      name += fmt::format("{}.", addr[i]);
    } else {
      name += fmt::format("{:x}.{:x}.", addr[i] & 0xf, addr[i] >> 4);
    }
  }
  name += family == AF_INET ? "in-addr.arpa" : "ip6.arpa";
  auto buf = ORVO_TRY(Query(ctx, name, kTypePTR));
  hostent* host = nullptr;
  int rc = ::ares_parse_ptr_reply(Bytes(buf), int(buf.size()), addr, len, family, &host);
  if (rc != ARES_SUCCESS) return commerr::Fail(StatusError(rc, name, kTypePTR));
  std::vector<std::string> out;
  auto add = [&out](const char* n) {
    std::string s = n ? n : "";
    // Drops the dot of a fully qualified name; a name that is only the root dot becomes empty and
    // is left out.
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (!s.empty()) out.push_back(std::move(s));
  };
  // c-ares lists every PTR name among the aliases, in answer order, and
  // repeats one of them as h_name.
  for (char** p = host->h_aliases; p && *p; ++p) add(*p);
  // Used only when the aliases gave no name, since h_name would otherwise appear twice.
  if (out.empty()) add(host->h_name);
  ::ares_free_hostent(host);
  if (out.empty()) return commerr::Fail(StatusError(ARES_ENODATA, name, kTypePTR));
  return out;
}

}  // namespace orvo::util::dns
