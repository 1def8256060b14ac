/*
 * Starts the DNS servers that encrypted-transport tests talk to as child processes. UnboundPeer
 * picks three loopback ports, writes an unbound configuration into its own directory and runs
 * unbound in the foreground, polling until it is ready. DoqPeer runs a given program with
 * certificate, key and answers on its command line, and learns its port from the first line that
 * program prints. Both serve A records for the names passed in as answers.
 */
#include "tarndns/testing/encrypted_peers.hpp"

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tarndns/testing/pki.hpp"

namespace tarndns::testing {

UnboundPeer::UnboundPeer(UnboundOptions o) : start_polls_(o.start_polls) {
  tls_port = free_port(SOCK_STREAM);
  https_port = free_port(SOCK_STREAM);
  udp_port = free_port(SOCK_DGRAM);
  conf = dir / "unbound.conf";
  std::ofstream c(conf);
  // The same ports appear as interfaces and again as tls-port and https-port, which mark those two
  // interfaces as the encrypted ones; the third stays plain. `extra` lands inside the server
  // section, ahead of the answers.
  c << "server:\n"
    << "  interface: 127.0.0.1@" << tls_port << "\n"
    << "  interface: 127.0.0.1@" << https_port << "\n"
    << "  interface: 127.0.0.1@" << udp_port << "\n"
    << "  tls-port: " << tls_port << "\n"
    << "  https-port: " << https_port << "\n"
    << "  tls-service-key: \"" << o.key.string() << "\"\n"
    << "  tls-service-pem: \"" << o.cert.string() << "\"\n"
    << "  http-endpoint: \"" << o.http_endpoint << "\"\n"
    << "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n"
    << "  directory: \"" << dir.path().string() << "\"\n  pidfile: \"\"\n"
    << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  do-ip6: no\n  num-threads: " << o.threads << "\n"
    << "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
    << "  incoming-num-tcp: " << o.incoming_tcp << "\n  http-max-streams: " << o.http_streams << "\n"
    << "  local-zone: \"" << kTestHost << ".\" static\n"
    << o.extra;
  // Every answer becomes an A record with TTL 300; a trailing dot is added, so names are passed
  // without one.
  for (const auto& [name, address] : o.answers)
    c << "  local-data: \"" << name << ". 300 IN A " << address << "\"\n";
  c << "remote-control:\n  control-enable: no\n";
  c.close();
  start();
}

bool UnboundPeer::start() {
  // start_polls_ bounds the wait: with 40 polls the loop gives up after about one second (40 × 25
  // ms) and returns one last ready() check.
  proc = Process::start({"unbound", "-d", "-c", conf.string()}, false);
  for (int i = 0; i < start_polls_ && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return ready();
}

DoqPeer::DoqPeer(const std::filesystem::path& program, const std::filesystem::path& cert,
                 const std::filesystem::path& key, const Answers& answers, std::vector<std::string> extra) {
  std::vector<std::string> argv = {program.string(), "--cert", cert.string(), "--key", key.string()};
  for (const auto& [name, address] : answers) {
    argv.push_back("--answer");
    argv.push_back(name + "=" + address);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc = Process::start(argv, true);
  // Waits up to ten seconds for the first stdout line; a line that does not start with `PORT `
  // leaves `port` unchanged.
  const std::string line = proc.read_line(std::chrono::seconds(10));
  if (line.rfind("PORT ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

}  // namespace tarndns::testing
