/*
 * Runs a knotd on a free loopback UDP port, with its configuration and zone files written into its
 * own directory, for tests that need an authoritative server. Construction starts knotd without
 * waiting; wait_ready polls until it both has its control socket and answers an SOA query for a
 * zone, and the destructor kills it.
 */
#include "tarndns/testing/knot_peer.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarndns::testing {

KnotPeer::KnotPeer(const std::map<std::string, std::string>& zones) : port_(free_port(SOCK_DGRAM)) {
  const auto& dir = dir_.path();
  std::filesystem::create_directory(dir / "db");
  std::ofstream conf(dir / "knot.conf");
  conf << "server:\n  rundir: \"" << dir.string() << "\"\n  listen: 127.0.0.1@" << port_
       << "\n  udp-workers: 1\n  tcp-workers: 1\n  background-workers: 1\n"
       << "database:\n  storage: \"" << (dir / "db").string() << "\"\n"
       << "log:\n  - target: stderr\n    any: critical\n"
       << "template:\n  - id: default\n    storage: \"" << dir.string() << "\"\n    file: \"%s.zone\"\n"
       << "zone:\n";
  for (auto& [domain, text] : zones) {
    // A zone with empty text is still listed in the configuration, but no file is written for it.
    conf << "  - domain: " << domain << "\n";
    // knotd names the root zone's file ".zone".
    if (!text.empty()) std::ofstream(dir / ((domain == "." ? "" : domain) + ".zone")) << text;
  }
  conf.close();
  // knotd's critical lines stay on the test's standard error.
  knotd_ =
      Process::start({"/usr/sbin/knotd", "-c", (dir / "knot.conf").string()}, Process::Output{false, true});
}

KnotPeer::~KnotPeer() { knotd_.kill(); }

bool KnotPeer::wait_ready(const std::string& zone, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The socket file alone does not show that the zone is served, so an SOA answer is required
    // too.
    if (std::filesystem::exists(dir_ / "knot.sock") && answers(zone)) return true;
    if (!knotd_.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool KnotPeer::answers(const std::string& zone) const {
  // grep -v drops any comment lines and grep -q . succeeds only when an answer line remains, so an
  // empty or error reply counts as not answering.
  std::string cmd = "kdig +time=1 +tries=1 +short @127.0.0.1 -p " + std::to_string(port_) + " " + zone +
                    " SOA 2>/dev/null | grep -v '^;' | grep -q .";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace tarndns::testing
