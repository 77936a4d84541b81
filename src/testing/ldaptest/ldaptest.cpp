// The slapd test peer: certificates, configuration, base data, processes.
//
// Layout of the temporary directory: ca.crt/ca.key (the test CA),
// server.crt/server.key (signed by it; SAN DNS:localhost, this machine's
// name, IP:127.0.0.1),
// other.crt/other.key (self-signed, same names: nobody trusts it),
// orvo.schema, main.conf + main/ (the main server), other.conf + other/
// (the untrusted server), *.pid (read by the watchdog), log files.
//
// Test schema (orvo.schema), OIDs under 1.3.6.1.4.1.99999:
//   orvoQuota         directory string, single value (quota in MB; a test
//                     may store "2048MB" to see a bad value refused)
//   orvoAltMail       IA5, alternate addresses of a user
//   orvoAliasAddress  IA5, the address of an alias entry
//   orvoAliasTo       IA5, the destinations of an alias entry
//   orvoMailUser      auxiliary: orvoQuota, orvoAltMail
//   orvoAlias         structural: cn, orvoAliasAddress, orvoAliasTo, description
//   orvoMailGroup     auxiliary: mail (for groupOfNames and posixGroup)
//
// Base data (loaded with slapadd before the start; memberOf values are
// written there as the memberof overlay would keep them):
//   cn=svc,dc=orvo,dc=test               the service account (reads everything)
//   ou=people,ou=base: uid=u0000..u0299  inetOrgPerson + orvoMailUser: cn
//       "User NNNN", sn NNNN, mail uNNNN@orvo.test, userPassword pw-uNNNN,
//       telephoneNumber +1 555 0NNN; orvoQuota NNNN on even users;
//       orvoAltMail uNNNN.alt@orvo.test on every tenth (u0000, u0010, ...);
//       jpegPhoto (BasePhoto) on u0000, u0001 and u0002.
//   ou=groups,ou=base (groupOfNames + orvoMailGroup, members by DN):
//       cn=staff   staff@orvo.test    members u0000..u0009
//       cn=dev     dev@orvo.test      members u0010..u0014 and cn=staff
//       cn=all     all@orvo.test      member cn=dev (two levels of nesting)
//       cn=masters masters@orvo.test  member u0001
//     posixGroup + orvoMailGroup (members by uid in memberUid):
//       cn=pmasters pmasters@orvo.test gidNumber 5000, memberUid u0002
//       cn=pstaff   pstaff@orvo.test   gidNumber 5001, memberUid u0000..u0004
//     memberOf: u0000..u0009 staff, u0010..u0014 dev, u0001 also masters,
//     cn=staff dev, cn=dev all.
//   ou=aliases,ou=base (orvoAlias):
//       cn=info   info@orvo.test  -> u0003@orvo.test, u0004@orvo.test
//       cn=sales  sales@orvo.test -> staff@orvo.test, outside@example.net
//       cn=chain  chain@orvo.test -> info@orvo.test
//       cn=loop1  loop1@orvo.test -> loop2@orvo.test
//       cn=loop2  loop2@orvo.test -> loop1@orvo.test
//
// Access: userPassword can be used to bind by anonymous clients and read by
// cn=svc (and the rootdn); everything else is readable by everyone, so an
// anonymous service connection still finds users. The monitor database
// (cn=Monitor) is readable without a bind.
#include "testing/ldaptest/ldaptest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "qaxlibs/helpers/rfc2047.h"
#include "testing/proc/proc.h"

namespace orvo::testing::ldaptest {

namespace fs = std::filesystem;

struct Server::State {
  std::string dir;
  int port = 0, tls_port = 0, other_port = 0, refused_port = 0, silent_port = 0;
  pid_t main_pid = -1, other_pid = -1;
  int watchdog_fd = -1;
  // The silent listener.
  int silent_fd = -1;
  int refused_fd = -1;  // bound, never listening: its port stays ours and refuses
  int stop_pipe[2] = {-1, -1};
  std::thread silent;
  std::mutex mu;
  std::map<std::string, std::string> suite_ous;
  // Operations of the fixture itself since the start, left out of the counts.
  long own_binds = 0, own_searches = 0;
};

namespace {

std::string Num(int i) { return fmt::format("{:04d}", i); }

Result<int> FreePort() {
  int port = proc::FreeLoopbackPort();
  if (port < 0) return commerr::Fail("cannot bind a loopback port");
  return port;
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return commerr::Fail("cannot write " + path);
  return Ok();
}

Status RunTool(const std::vector<std::string>& argv, const std::string& log, int stdin_fd = -1) {
  pid_t pid = proc::Spawn(argv, log, stdin_fd);
  if (pid < 0) return commerr::Fail(argv[0] + " could not be started");
  int rc = proc::Wait(pid);
  if (rc != 0) return commerr::Fail(fmt::format("{} failed (status {}): {}", argv[0], rc, proc::Tail(log, 1500)));
  return Ok();
}

const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'orvoQuota' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'orvoAltMail' EQUALITY caseIgnoreIA5Match
  SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )
attributetype ( 1.3.6.1.4.1.99999.1.3 NAME 'orvoAliasAddress' EQUALITY caseIgnoreIA5Match
  SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )
attributetype ( 1.3.6.1.4.1.99999.1.4 NAME 'orvoAliasTo' EQUALITY caseIgnoreIA5Match
  SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 )
objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'orvoMailUser' SUP top AUXILIARY MAY ( orvoQuota $ orvoAltMail ) )
objectclass ( 1.3.6.1.4.1.99999.2.2 NAME 'orvoAlias' SUP top STRUCTURAL MUST cn
  MAY ( orvoAliasAddress $ orvoAliasTo $ description ) )
objectclass ( 1.3.6.1.4.1.99999.2.3 NAME 'orvoMailGroup' SUP top AUXILIARY MAY ( mail ) )
)";

std::string Config(const std::string& dir, const std::string& name, const std::string& cert, bool full) {
  std::string c = fmt::format(
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "include /etc/ldap/schema/nis.schema\n"
      "include {0}/orvo.schema\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "moduleload back_monitor\n"
      "moduleload memberof\n"
      "pidfile {0}/{1}.slapd-pidfile\n"  // not *.pid: the watchdog kills only what we started

      "TLSCACertificateFile {0}/ca.crt\n"
      "TLSCertificateFile {0}/{2}.crt\n"
      "TLSCertificateKeyFile {0}/{2}.key\n"
      "sizelimit unlimited\n"
      "database mdb\n"
      "suffix \"{3}\"\n"
      "rootdn \"{4}\"\n"
      "rootpw \"{5}\"\n"
      "directory {0}/{1}\n"
      "maxsize 268435456\n"
      "dbnosync\n",
      dir, name, cert, Server::kSuffix, Server::kAdminDN, Server::kAdminPassword);
  if (full) {
    c += fmt::format(
        "overlay memberof\n"
        "access to attrs=userPassword by dn.exact=\"{0}\" read by anonymous auth by * none\n"
        "access to * by dn.exact=\"{0}\" read by * read\n"
        "database monitor\n"
        "access to * by * read\n",
        Server::kServiceDN);
  }
  return c;
}

void Line(std::string& out, const std::string& attr, const std::string& value) {
  out += attr + ": " + value + "\n";
}

std::string BaseLdif() {
  const std::string base = std::string("ou=base,") + Server::kSuffix;
  const std::string groups = "ou=groups," + base;
  std::string o;
  o += fmt::format("dn: {}\nobjectClass: dcObject\nobjectClass: organization\ndc: orvo\no: orvo\n\n", Server::kSuffix);
  o += fmt::format("dn: {}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: svc\n"
                   "userPassword: {}\n\n",
                   Server::kServiceDN, Server::kServicePassword);
  for (const char* ou : {"", "people", "groups", "aliases"}) {
    std::string dn = *ou ? fmt::format("ou={},{}", ou, base) : base;
    o += fmt::format("dn: {}\nobjectClass: organizationalUnit\nou: {}\n\n", dn, *ou ? ou : "base");
  }
  for (int i = 0; i < kUsers; ++i) {
    std::string n = Num(i);
    o += "dn: " + BaseUserDN(i) + "\nobjectClass: inetOrgPerson\nobjectClass: orvoMailUser\n";
    Line(o, "uid", "u" + n);
    Line(o, "cn", "User " + n);
    Line(o, "sn", n);
    Line(o, "mail", BaseUserMail(i));
    Line(o, "userPassword", "pw-u" + n);
    Line(o, "telephoneNumber", "+1 555 0" + n.substr(1));
    if (i % 2 == 0) Line(o, "orvoQuota", std::to_string(i));
    if (i % 10 == 0) Line(o, "orvoAltMail", "u" + n + ".alt@orvo.test");
    if (auto p = BasePhoto(i); !p.empty()) o += "jpegPhoto:: " + helpers::Base64Encode(p) + "\n";
    if (i < 10) Line(o, "memberOf", "cn=staff," + groups);
    if (i >= 10 && i < 15) Line(o, "memberOf", "cn=dev," + groups);
    if (i == 1) Line(o, "memberOf", "cn=masters," + groups);
    o += "\n";
  }
  auto group = [&](const std::string& cn, const std::vector<std::string>& members, const std::string& memberOf) {
    o += fmt::format("dn: cn={},{}\nobjectClass: groupOfNames\nobjectClass: orvoMailGroup\ncn: {}\nmail: {}@orvo.test\n",
                     cn, groups, cn, cn);
    for (auto& m : members) Line(o, "member", m);
    if (!memberOf.empty()) Line(o, "memberOf", "cn=" + memberOf + "," + groups);
    o += "\n";
  };
  std::vector<std::string> staff, dev;
  for (int i = 0; i < 10; ++i) staff.push_back(BaseUserDN(i));
  for (int i = 10; i < 15; ++i) dev.push_back(BaseUserDN(i));
  dev.push_back("cn=staff," + groups);
  group("staff", staff, "dev");
  group("dev", dev, "all");
  group("all", {"cn=dev," + groups}, "");
  group("masters", {BaseUserDN(1)}, "");
  auto posix = [&](const std::string& cn, int gid, int from, int to) {
    o += fmt::format("dn: cn={},{}\nobjectClass: posixGroup\nobjectClass: orvoMailGroup\ncn: {}\nmail: {}@orvo.test\n"
                     "gidNumber: {}\n",
                     cn, groups, cn, cn, gid);
    for (int i = from; i <= to; ++i) Line(o, "memberUid", "u" + Num(i));
    o += "\n";
  };
  posix("pmasters", 5000, 2, 2);
  posix("pstaff", 5001, 0, 4);
  auto alias = [&](const std::string& cn, const std::vector<std::string>& to) {
    o += fmt::format("dn: cn={},ou=aliases,{}\nobjectClass: orvoAlias\ncn: {}\norvoAliasAddress: {}@orvo.test\n", cn,
                     base, cn, cn);
    for (auto& t : to) Line(o, "orvoAliasTo", t);
    o += "\n";
  };
  alias("info", {"u0003@orvo.test", "u0004@orvo.test"});
  alias("sales", {"staff@orvo.test", "outside@example.net"});
  alias("chain", {"info@orvo.test"});
  alias("loop1", {"loop2@orvo.test"});
  alias("loop2", {"loop1@orvo.test"});
  return o;
}

// The names the server certificates carry. libldap checks a URI naming
// "localhost" against this machine's own name (its canonical form), so the
// certificates name that too.
std::string AltNames() {
  std::string names = "DNS:localhost";
  auto add = [&](const std::string& n) {
    if (n.empty() || n == "localhost" || names.find("DNS:" + n + ",") != std::string::npos) return;
    for (char c : n)
      if (!std::isalnum(uint8_t(c)) && c != '-' && c != '.') return;
    names += ",DNS:" + n;
  };
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    add(host);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* ai = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &ai) == 0) {
      if (ai && ai->ai_canonname) add(ai->ai_canonname);
      ::freeaddrinfo(ai);
    }
  }
  return names + ",IP:127.0.0.1";
}

Status MakeCertificates(const std::string& d, const std::string& log) {
  const std::string san = "subjectAltName=" + AltNames();
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> extra) {
    std::vector<std::string> a{"openssl", "req"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  ORVO_TRY(RunTool(req({"-x509", "-days", "3650", "-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-subj",
                        "/CN=orvo test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"}),
                   log));
  ORVO_TRY(RunTool(req({"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"}), log));
  ORVO_TRY(WriteFile(d + "/server.ext", san + "\n" +
                     "basicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"));
  ORVO_TRY(RunTool({"openssl", "x509", "-req", "-days", "3650", "-in", d + "/server.csr", "-CA", d + "/ca.crt",
                    "-CAkey", d + "/ca.key", "-set_serial", "2", "-extfile", d + "/server.ext", "-out",
                    d + "/server.crt"},
                   log));
  ORVO_TRY(RunTool(req({"-x509", "-days", "3650", "-keyout", d + "/other.key", "-out", d + "/other.crt", "-subj",
                        "/CN=localhost", "-addext", san}),
                   log));
  return Ok();
}

// Makes the test CA the trusted roots of every libldap handle made from now
// on: the global options are copied into each new handle, and the global TLS
// context is built again from them.
Status TrustCA(const std::string& caFile) {
  if (ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str()) != LDAP_OPT_SUCCESS)
    return commerr::Fail("cannot set the trusted CA of libldap");
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  int zero = 0;
  if (ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero) != LDAP_OPT_SUCCESS)
    return commerr::Fail("cannot build the TLS context of libldap");
  return Ok();
}

void SilentLoop(int lfd, int stop) {
  std::vector<int> held;
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (p[0].revents & POLLIN) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held.push_back(c);  // kept open, never read or written
    }
  }
  for (int c : held) ::close(c);
}

Result<long> MonitorValue(int port, const std::string& op) {
  LDAP* ld = nullptr;
  std::string uri = fmt::format("ldap://127.0.0.1:{}", port);
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return commerr::Fail("ldap_initialize failed");
  int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  timeval tv{10, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  std::string base = "cn=" + op + ",cn=Operations,cn=Monitor";
  char attr[] = "monitorOpCompleted";
  char* attrs[] = {attr, nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, &tv, 0,
                             &res);
  long out = -1;
  if (rc == LDAP_SUCCESS) {
    if (LDAPMessage* e = ldap_first_entry(ld, res)) {
      if (berval** vals = ldap_get_values_len(ld, e, attr)) {
        if (vals[0]) out = std::stol(std::string(vals[0]->bv_val, vals[0]->bv_len));
        ldap_value_free_len(vals);
      }
    }
  }
  if (res) ldap_msgfree(res);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return commerr::Fail(fmt::format("monitor search failed: {}", ldap_err2string(rc)));
  if (out < 0) return commerr::Fail("the monitor gave no " + op + " count");
  return out;
}

Status StartSlapd(const std::string& dir, const std::string& name, const std::string& urls, int probePort,
                  pid_t* pid) {
  std::string log = dir + "/" + name + ".log";
  pid_t p = proc::Spawn({"/usr/sbin/slapd", "-d", "0", "-f", dir + "/" + name + ".conf", "-h", urls}, log, -1, true);
  if (p < 0) return commerr::Fail("slapd could not be started");
  ORVO_TRY(WriteFile(dir + "/" + name + ".pid", std::to_string(p)));
  for (int i = 0; i < 1000; ++i) {  // up to 20 s
    int status = 0;
    if (::waitpid(p, &status, WNOHANG) == p)
      return commerr::Fail(fmt::format("slapd ({}) exited at start: {}", name, proc::Tail(log)));
    if (PortOpen(probePort)) {
      *pid = p;
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(p, SIGKILL);
  proc::Wait(p);
  return commerr::Fail(fmt::format("slapd ({}) did not listen within 20 s: {}", name, proc::Tail(log)));
}

void StopPid(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {  // up to 10 s, then killed
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  proc::Wait(pid);
  pid = -1;
}

}  // namespace

std::string BaseUserDN(int i) { return fmt::format("uid=u{},ou=people,ou=base,{}", Num(i), Server::kSuffix); }
std::string BaseUserMail(int i) { return fmt::format("u{}@orvo.test", Num(i)); }
std::string BasePhoto(int i) {
  if (i < 0 || i > 2) return "";
  std::string p("\xff\xd8\xff\xe0\0JFIF\r\n", 12);
  for (int k = 0; k < 64 * (i + 1); ++k) p += char((k * 37 + i) & 0xff);
  p += std::string("\0\xff\xd9", 3);
  return p;
}

Result<Server*> Server::Shared() {
  static std::mutex mu;
  static std::unique_ptr<Server> srv;
  static Error failed;
  std::lock_guard lk(mu);
  if (srv) return srv.get();
  if (failed) return std::unexpected(failed);
  std::unique_ptr<Server> s(new Server());
  s->st_ = new State();
  State& st = *s->st_;
  auto init = [&]() -> Status {
    if (!fs::exists("/usr/sbin/slapd") || !fs::exists("/usr/lib/ldap/memberof.la"))
      return commerr::Fail("slapd (with the memberof overlay) is not installed");
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "orvo-ldaptest-XXXXXX").string();
    if (ec || !::mkdtemp(tmpl.data())) return commerr::Fail("mkdtemp failed");
    st.dir = tmpl;
    const std::string& d = st.dir;
    // The watchdog stops the servers and removes the directory when this
    // process ends, however it ends: it waits for the end of a pipe that
    // only this process holds open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      std::string script =
          fmt::format("read x; for f in '{0}'/*.pid; do kill -9 $(cat \"$f\") 2>/dev/null; done; rm -rf '{0}'", d);
      proc::Spawn({"/bin/sh", "-c", script}, "/dev/null", fds[0], true);
      ::close(fds[0]);
      st.watchdog_fd = fds[1];
    }
    std::string log = d + "/cmd.log";
    ORVO_TRY(MakeCertificates(d, log));
    ORVO_TRY(WriteFile(d + "/orvo.schema", kSchema));
    ORVO_TRY(WriteFile(d + "/main.conf", Config(d, "main", "server", true)));
    ORVO_TRY(WriteFile(d + "/other.conf", Config(d, "other", "other", false)));
    fs::create_directory(d + "/main", ec);
    fs::create_directory(d + "/other", ec);
    ORVO_TRY(WriteFile(d + "/base.ldif", BaseLdif()));
    ORVO_TRY(RunTool({"/usr/sbin/slapadd", "-q", "-f", d + "/main.conf", "-b", kSuffix, "-l", d + "/base.ldif"}, log));
    ORVO_TRY(TrustCA(d + "/ca.crt"));

    // The silent listener.
    st.silent_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (st.silent_fd < 0 || ::bind(st.silent_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(st.silent_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(st.silent_fd, 64) != 0 ||
        ::pipe2(st.stop_pipe, O_CLOEXEC) != 0)
      return commerr::Fail("cannot open the silent listener");
    st.silent_port = ntohs(a.sin_port);
    st.silent = std::thread(SilentLoop, st.silent_fd, st.stop_pipe[0]);
    st.refused_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    len = sizeof a;
    if (st.refused_fd < 0 || ::bind(st.refused_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(st.refused_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return commerr::Fail("cannot hold the refused port");
    st.refused_port = ntohs(a.sin_port);

    Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      st.port = ORVO_TRY(FreePort());
      st.tls_port = ORVO_TRY(FreePort());
      auto r = s->Start();
      if (r) {
        last = Error();
        break;
      }
      last = r.error();
    }
    if (last) return commerr::Fail(last);
    for (int attempt = 0; attempt < 3; ++attempt) {
      st.other_port = ORVO_TRY(FreePort());
      auto r = StartSlapd(d, "other", fmt::format("ldaps://127.0.0.1:{}", st.other_port), st.other_port,
                          &st.other_pid);
      if (r) {
        last = Error();
        break;
      }
      last = r.error();
    }
    if (last) return commerr::Fail(last);
    return Ok();
  };
  Status r;
  try {
    r = init();
  } catch (const std::exception& e) {
    r = commerr::Fail(std::string("starting slapd: ") + e.what());
  }
  if (!r) {
    failed = r.error();
    return std::unexpected(failed);
  }
  srv = std::move(s);
  return srv.get();
}

Server::~Server() {
  if (!st_) return;
  StopPid(st_->main_pid);
  StopPid(st_->other_pid);
  if (st_->silent.joinable()) {
    (void)!::write(st_->stop_pipe[1], "x", 1);
    st_->silent.join();
  }
  for (int fd : {st_->silent_fd, st_->refused_fd, st_->stop_pipe[0], st_->stop_pipe[1]})
    if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (!st_->dir.empty()) fs::remove_all(st_->dir, ec);
  if (st_->watchdog_fd >= 0) ::close(st_->watchdog_fd);
  delete st_;
}

std::string Server::Uri() const { return fmt::format("ldap://127.0.0.1:{}", st_->port); }
std::string Server::TlsUri() const { return fmt::format("ldaps://localhost:{}", st_->tls_port); }
std::string Server::TlsUriWrongName() const { return fmt::format("ldaps://127.0.0.2:{}", st_->tls_port); }
std::string Server::UntrustedTlsUri() const { return fmt::format("ldaps://localhost:{}", st_->other_port); }
std::string Server::RefusedUri() const { return fmt::format("ldap://127.0.0.1:{}", st_->refused_port); }
std::string Server::SilentUri() const { return fmt::format("ldap://127.0.0.1:{}", st_->silent_port); }

Status Server::Stop() {
  std::lock_guard lk(st_->mu);
  StopPid(st_->main_pid);
  std::error_code ec;
  fs::remove(st_->dir + "/main.pid", ec);
  return Ok();
}

Status Server::Start() {
  std::lock_guard lk(st_->mu);
  if (st_->main_pid > 0) return Ok();
  std::string urls = fmt::format("ldap://127.0.0.1:{0} ldaps://127.0.0.1:{1} ldaps://127.0.0.2:{1}", st_->port,
                                 st_->tls_port);
  ORVO_TRY(StartSlapd(st_->dir, "main", urls, st_->port, &st_->main_pid));
  st_->own_binds = 0;
  st_->own_searches = 0;
  return Ok();
}

namespace {

Status Ldif(Server::State& st, const std::vector<std::string>& tool, const std::string& ldif) {
  std::string file = fmt::format("{}/change-{}.ldif", st.dir, ::getpid());
  ORVO_TRY(WriteFile(file, ldif));
  std::vector<std::string> argv = tool;
  argv.insert(argv.end(), {"-x", "-H", fmt::format("ldap://127.0.0.1:{}", st.port), "-D", Server::kAdminDN, "-w",
                           Server::kAdminPassword});
  if (tool[0] != "ldapdelete") {
    argv.push_back("-f");
    argv.push_back(file);
  }
  ++st.own_binds;
  return RunTool(argv, st.dir + "/change.log");
}

}  // namespace

Status Server::Add(const std::string& ldif) {
  std::lock_guard lk(st_->mu);
  return Ldif(*st_, {"ldapmodify", "-a"}, ldif);
}

Status Server::Modify(const std::string& ldif) {
  std::lock_guard lk(st_->mu);
  return Ldif(*st_, {"ldapmodify"}, ldif);
}

Status Server::Delete(const std::string& dn) {
  std::lock_guard lk(st_->mu);
  return Ldif(*st_, {"ldapdelete", dn}, "");
}

Result<std::string> Server::SuiteOU() {
  std::string suite = "suite";
  if (auto* ts = ::testing::UnitTest::GetInstance()->current_test_suite()) suite = ts->name();
  std::string name;
  for (char c : suite) name += std::isalnum(uint8_t(c)) ? char(std::tolower(uint8_t(c))) : '-';
  {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->suite_ous.find(name); it != st_->suite_ous.end()) return it->second;
  }
  std::string dn = fmt::format("ou={},{}", name, kSuffix);
  ORVO_TRY(Add(fmt::format("dn: {}\nobjectClass: organizationalUnit\nou: {}\n", dn, name)));
  std::lock_guard lk(st_->mu);
  st_->suite_ous[name] = dn;
  return dn;
}

namespace {

// The count of completed operations of one kind less the fixture's own.
// slapd counts an operation just after it sends the answer, so the count
// is read until two reads a moment apart agree.
Result<long> Count(Server::State& st, const std::string& op, bool binds) {
  std::lock_guard lk(st.mu);
  long prev = -1;
  for (int i = 0; i < 20; ++i) {
    long v = ORVO_TRY(MonitorValue(st.port, op));
    long own = binds ? st.own_binds : st.own_searches;
    ++st.own_searches;
    v -= own;
    if (v == prev) return v;
    prev = v;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return prev;
}

}  // namespace

Result<long> Server::BindCount() { return Count(*st_, "Bind", true); }
Result<long> Server::SearchCount() { return Count(*st_, "Search", false); }

}  // namespace orvo::testing::ldaptest
