// A real DNS server for tests: dnsmasq on a free loopback port, answering
// only the records the test adds (no upstream, no hosts file). A name it
// holds no record for gets NXDOMAIN.
//
//   dnstest::Server dns;
//   dns.AddA("2.0.0.127.bl.test", "127.0.0.2").AddTXT("bl.test", "v=spf1 -all");
//   ORVO_DNSTEST_START(dns);   // skips (fails under CI=true) when it cannot start
//   util::dns::SetServers({dns.Address()});
//
// Start again after changing the records to restart on the same port.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qaxlibs/commerr/commerr.h"
#include "testing/testctx.h"

namespace orvo::testing::dnstest {

// A UDP port on 127.0.0.1 that takes datagrams and never answers: a DNS
// server that times out. Closed by the destructor.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int Port() const { return port_; }
  std::string Address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Server& AddA(const std::string& name, const std::string& ipv4);
  Server& AddAAAA(const std::string& name, const std::string& ipv6);
  // One TXT record; text longer than 255 bytes goes out as several strings.
  Server& AddTXT(const std::string& name, const std::string& text);
  Server& AddMX(const std::string& name, const std::string& host, int preference);
  // Queries for the zone and names below it are never answered (the server
  // passes them to a loopback port that reads nothing).
  Server& AddUnansweredZone(const std::string& zone);
  void ClearRecords();

  // Starts the server, or restarts it on the same port with the records as
  // they are now. The error says why it could not start.
  Status Start();
  void Stop();
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  // "127.0.0.1:port", the form util::dns::SetServers takes.
  std::string Address() const;

 private:
  Status StartOn(int port);
  Status WriteConfig(const std::string& path) const;

  std::string dir_;  // configuration and logs, removed with the server
  std::vector<std::string> lines_;  // record lines of the configuration
  std::vector<std::string> zones_;  // unanswered zones
  std::unique_ptr<SilentPort> silent_;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  int watchdog_fd_ = -1;
};

}  // namespace orvo::testing::dnstest

// Starts `srv` (a dnstest::Server), or skips the test with the reason; under
// CI=true the test fails instead. For test bodies and SetUp.
#define ORVO_DNSTEST_START(srv)                                                           \
  if (auto orvo_dnstest_st_ = (srv).Start(); !orvo_dnstest_st_) {                         \
    ORVO_SKIP_OR_FAIL("DNS server could not be started: " << orvo_dnstest_st_.error().Text()); \
  }
