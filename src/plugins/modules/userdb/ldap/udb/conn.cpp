// The libldap client: dial with limits, simple bind, paged search.
#include "plugins/modules/userdb/ldap/udb/conn.h"

#include <ldap.h>

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::plugins::modules::userdb::ldap::udb {

namespace {

std::atomic<int64_t> g_dial_ms{10000};
std::atomic<int64_t> g_op_ms{30000};

timeval ToTimeval(std::chrono::milliseconds d) {
  int64_t ms = d.count() < 1 ? 1 : d.count();
  return timeval{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
}

LDAP* L(void* p) { return static_cast<LDAP*>(p); }

// libldap's reason for the last failure on ld: the result code's text and
// the diagnostic message, when there is one (never a credential).
std::string Reason(LDAP* ld, int rc) {
  std::string out = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) out += fmt::format(" ({})", diag);
    ldap_memfree(diag);
  }
  return out;
}

std::unexpected<Error> Unavailable(const std::string& uri, const std::string& what, const std::string& reason) {
  return commerr::Fail(commerr::Wrap(ErrUnavailable(), fmt::format("ldap {}: {}: {}", uri, what, reason)));
}

// The refusals of a bind; busy, unavailable and the server's own troubles
// (other, limits) are temporary and not among them.
bool BindRefusal(int rc) {
  switch (rc) {
    case LDAP_BUSY:
    case LDAP_UNAVAILABLE:
    case LDAP_OTHER:
    case LDAP_TIMELIMIT_EXCEEDED:
    case LDAP_ADMINLIMIT_EXCEEDED:
    case LDAP_LOOP_DETECT:
      return false;
    default:
      return rc > 0;  // a result code the server sent (libldap's own codes are negative)
  }
}

// The global TLS context of libldap is built once with the certificate
// demanded; every handle inherits it, so that trusted roots set for the
// process (LDAP_OPT_X_TLS_CACERTFILE) apply to every dial.
void TlsDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    int zero = 0;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero);
  });
}

bool HasScheme(const std::string& uri, const char* scheme) {
  size_t n = std::char_traits<char>::length(scheme);
  if (uri.size() <= n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(uint8_t(uri[i])) != scheme[i]) return false;
  return true;
}

// The dial limit, held by a timer that shuts the socket down when the dial
// (TCP connect and TLS handshake) has not ended in time: libldap bounds the
// connect, but its handshake may wait on, or spin, past its own time-out.
struct DialGuard {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, expired = false;
  int fd = -1;
};

thread_local DialGuard* t_guard = nullptr;

int OnConnect(LDAP* ld, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb*) {
  if (DialGuard* g = t_guard) {
    // Connected: the handshake that follows blocks (libldap polls it in a
    // busy loop while a time-out is set) and the timer ends it.
    timeval none{-1, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &none);
    int fd = -1;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
    std::lock_guard lk(g->mu);
    g->fd = fd;
    if (g->expired && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  return 0;
}

void OnClose(LDAP*, Sockbuf*, ldap_conncb*) {}

ldap_conncb g_conncb{OnConnect, OnClose, nullptr};

// ldap_connect within limit: "" when it ended by itself (its code in rc),
// else why it did not.
std::string GuardedConnect(LDAP* ld, std::chrono::milliseconds limit, int* rc) {
  DialGuard g;
  std::thread timer;
  try {
    timer = std::thread([&g, limit] {
      std::unique_lock lk(g.mu);
      if (!g.cv.wait_for(lk, limit, [&g] { return g.done; })) {
        g.expired = true;
        if (g.fd >= 0) ::shutdown(g.fd, SHUT_RDWR);
      }
    });
  } catch (const std::system_error& e) {
    return std::string("cannot start the dial timer: ") + e.what();
  }
  t_guard = &g;
  *rc = ldap_connect(ld);
  t_guard = nullptr;
  {
    std::lock_guard lk(g.mu);
    g.done = true;
  }
  g.cv.notify_all();
  timer.join();
  return g.expired ? fmt::format("no connection within {} ms", limit.count()) : std::string();
}

}  // namespace

void SetDialLimit(std::chrono::milliseconds d) { g_dial_ms = d.count(); }
std::chrono::milliseconds DialLimit() { return std::chrono::milliseconds(g_dial_ms.load()); }
void SetOpLimit(std::chrono::milliseconds d) { g_op_ms = d.count(); }
std::chrono::milliseconds OpLimit() { return std::chrono::milliseconds(g_op_ms.load()); }

const Error& ErrBindRefused() {
  static const Error e = commerr::New("LDAP bind refused");
  return e;
}

const Error& ErrEmptyPassword() {
  static const Error e = commerr::New("empty password: no bind sent");
  return e;
}

const std::vector<std::string>* Entry::Values(std::string_view name) const {
  for (auto& a : Attrs)
    if (a.Name == name) return &a.Values;
  return nullptr;
}

std::string Entry::First(std::string_view name) const {
  auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& uri) {
  // One URI only: libldap would read blanks and commas as a list.
  if (!(HasScheme(uri, "ldap://") || HasScheme(uri, "ldaps://")) ||
      uri.find_first_of(" \t\r\n,") != std::string::npos)
    return Unavailable(uri, "dial", "not an ldap:// or ldaps:// URI");
  TlsDefaults();
  std::unique_ptr<Conn> c(new Conn());
  c->uri_ = uri;
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS || !ld) return Unavailable(uri, "dial", ldap_err2string(rc));
  c->ld_ = ld;
  int v3 = LDAP_VERSION3, deref = LDAP_DEREF_NEVER, demand = LDAP_OPT_X_TLS_DEMAND, zero = 0;
  timeval dial = ToTimeval(DialLimit());
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &zero);
  ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &zero);
  // The host name check of the handshake follows the handle's demand.
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  // connect() and the TLS handshake (polled without blocking) both wait
  // at most the network time-out.
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &dial);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &dial);
  ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &g_conncb);
  if (std::string why = GuardedConnect(ld, DialLimit(), &rc); !why.empty()) return Unavailable(uri, "dial", why);
  if (rc != LDAP_SUCCESS) return Unavailable(uri, "dial", Reason(ld, rc));
  timeval op = ToTimeval(OpLimit());
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
  return c;
}

Conn::~Conn() {
  if (ld_) ldap_unbind_ext(L(ld_), nullptr, nullptr);
}

Status Conn::Bind(const std::string& dn, const std::string& password) {
  if (password.empty() && !dn.empty()) return commerr::Fail(ErrEmptyPassword());
  LDAP* ld = L(ld_);
  berval cred{ber_len_t(password.size()), const_cast<char*>(password.data())};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return Unavailable(uri_, "bind", Reason(ld, rc));
  timeval tv = ToTimeval(OpLimit());
  LDAPMessage* res = nullptr;
  rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
  if (rc == 0) {
    ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    return Unavailable(uri_, "bind", "no answer in time");
  }
  if (rc < 0) {
    int err = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
    return Unavailable(uri_, "bind", Reason(ld, err));
  }
  int err = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(ld, res, &err, nullptr, &diag, nullptr, nullptr, 1);
  std::string text = ldap_err2string(rc == LDAP_SUCCESS ? err : rc);
  if (diag) {
    if (*diag) text += fmt::format(" ({})", diag);
    ldap_memfree(diag);
  }
  if (rc != LDAP_SUCCESS) return Unavailable(uri_, "bind", text);
  if (err == LDAP_SUCCESS) return Ok();
  if (BindRefusal(err))
    return commerr::Fail(commerr::Wrap(ErrBindRefused(), fmt::format("ldap {}: bind as {} refused: {}", uri_, dn, text)));
  return Unavailable(uri_, "bind", text);
}

namespace {

// The entries of one page's messages, appended to out.
void TakeEntries(LDAP* ld, LDAPMessage* res, std::vector<Entry>& out) {
  for (LDAPMessage* m = ldap_first_entry(ld, res); m; m = ldap_next_entry(ld, m)) {
    Entry e;
    if (char* dn = ldap_get_dn(ld, m)) {
      e.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, m, &ber); a; a = ldap_next_attribute(ld, m, ber)) {
      Attr attr;
      attr.Name = a;
      if (berval** vals = ldap_get_values_len(ld, m, a)) {
        for (berval** v = vals; *v; ++v) attr.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      e.Attrs.push_back(std::move(attr));
      ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(e));
  }
}

}  // namespace

Result<std::vector<Entry>> Conn::Search(const std::string& base, Scope scope, const std::string& filter,
                                        const std::vector<std::string>& attrs, int pageSize) {
  LDAP* ld = L(ld_);
  std::vector<char*> av;
  static char kNoAttrs[] = LDAP_NO_ATTRS;
  if (attrs.size() == 1 && attrs[0] == "dn") {
    av.push_back(kNoAttrs);
  } else {
    for (auto& a : attrs) av.push_back(const_cast<char*>(a.c_str()));
  }
  av.push_back(nullptr);
  char** attrv = attrs.empty() ? nullptr : av.data();
  const int sc = scope == Scope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
  const std::string what = fmt::format("search {} {}", base, filter);

  std::vector<Entry> out;
  berval* cookie = nullptr;
  struct CookieFree {
    berval*& c;
    ~CookieFree() {
      if (c) ber_bvfree(c);
    }
  } cookie_free{cookie};
  for (;;) {
    LDAPControl* page = nullptr;
    int rc = ldap_create_page_control(ld, ber_int_t(pageSize > 0 ? pageSize : 400), cookie, 0, &page);
    if (rc != LDAP_SUCCESS) return Unavailable(uri_, what, Reason(ld, rc));
    LDAPControl* ctrls[] = {page, nullptr};
    int msgid = 0;
    rc = ldap_search_ext(ld, base.c_str(), sc, filter.c_str(), attrv, 0, ctrls, nullptr, nullptr, 0, &msgid);
    ldap_control_free(page);
    if (rc != LDAP_SUCCESS) return Unavailable(uri_, what, Reason(ld, rc));
    timeval tv = ToTimeval(OpLimit());
    LDAPMessage* res = nullptr;
    rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    if (rc == 0) {
      ldap_abandon_ext(ld, msgid, nullptr, nullptr);
      return Unavailable(uri_, what, "no answer in time");
    }
    if (rc < 0) {
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
      return Unavailable(uri_, what, Reason(ld, err));
    }
    TakeEntries(ld, res, out);
    LDAPMessage* done = nullptr;
    for (LDAPMessage* m = ldap_first_message(ld, res); m; m = ldap_next_message(ld, m))
      if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = m;
    if (!done) {
      ldap_msgfree(res);
      return Unavailable(uri_, what, "no search result");
    }
    int err = LDAP_OTHER;
    char* diag = nullptr;
    LDAPControl** srv = nullptr;
    rc = ldap_parse_result(ld, done, &err, nullptr, &diag, nullptr, &srv, 0);
    ldap_msgfree(res);
    std::string text = ldap_err2string(rc == LDAP_SUCCESS ? err : rc);
    if (diag) {
      if (*diag) text += fmt::format(" ({})", diag);
      ldap_memfree(diag);
    }
    if (rc != LDAP_SUCCESS || err != LDAP_SUCCESS) {
      if (srv) ldap_controls_free(srv);
      // A base-object search of an entry that does not exist found nothing;
      // a missing subtree base is a configuration fault, not an empty answer.
      if (rc == LDAP_SUCCESS && err == LDAP_NO_SUCH_OBJECT && scope == Scope::Base) return out;
      return Unavailable(uri_, what, text);
    }
    if (cookie) {
      ber_bvfree(cookie);
      cookie = nullptr;
    }
    if (LDAPControl* pc = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, srv, nullptr)) {
      ber_int_t estimate = 0;
      berval next{0, nullptr};
      if (ldap_parse_pageresponse_control(ld, pc, &estimate, &next) == LDAP_SUCCESS && next.bv_len > 0)
        cookie = ber_bvdup(&next);
      if (next.bv_val) ber_memfree(next.bv_val);
    }
    if (srv) ldap_controls_free(srv);
    if (!cookie) return out;
  }
}

}  // namespace orvo::plugins::modules::userdb::ldap::udb
