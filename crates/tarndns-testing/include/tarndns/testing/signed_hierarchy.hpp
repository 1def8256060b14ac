#pragma once
// A small signed hierarchy made at test time and served by one knotd: a
// fake root, the TLD test. (NSEC3), and below it a signed child (NSEC,
// with a wildcard and a CNAME into an unsigned zone), an unsigned child
// delegated without DS, a child whose DS names no key of it, one with a
// corrupted signature, one whose signatures have expired, and two
// unsigned children whose DS records no validator can use; short.test.'s
// signatures run out ten minutes after it is made.

#include <map>
#include <memory>
#include <string>

#include "tarndns/testing/dnssec_signing.hpp"
#include "tarndns/testing/knot_peer.hpp"

namespace tarndns::testing {

class SignedHierarchy {
 public:
  // `extra` adds records to signed.test. (zone-file lines).
  explicit SignedHierarchy(const std::string& extra = "")
      : root_("."),
        tld_("test."),
        signed_("signed.test."),
        nokey_("nokey.test."),
        nokey_other_("nokey.test."),
        badsig_("badsig.test."),
        expired_("expired.test."),
        short_("short.test.") {
    expired_.set_window(unix_now() - 10 * 86400, unix_now() - 86400);
    short_.set_window(unix_now() - 3600, unix_now() + 600);
    std::map<std::string, std::string> zones;
    zones["."] =
        signed_zone(".", soa(".") + "test. 3600 IN NS ns.test.\n" + text_of(tld_.ds()) + "\n", root_);
    zones["test"] = signed_zone("test.",
                                soa("test.") +
                                    "ns.test. 3600 IN A 127.0.0.1\n"
                                    "signed.test. 3600 IN NS ns.test.\n" +
                                    text_of(signed_.ds()) + "\n" +
                                    "unsigned.test. 3600 IN NS ns.test.\n"
                                    "nokey.test. 3600 IN NS ns.test.\n" +
                                    text_of(nokey_other_.ds()) + "\n" + "badsig.test. 3600 IN NS ns.test.\n" +
                                    text_of(badsig_.ds()) + "\n" + "expired.test. 3600 IN NS ns.test.\n" +
                                    text_of(expired_.ds()) + "\n" +
                                    // DS records that name only a digest type or an algorithm
                                    // nobody can check: the zones below are insecure.
                                    "short.test. 3600 IN NS ns.test.\n" + text_of(short_.ds()) + "\n" +
                                    "oddds.test. 3600 IN NS ns.test.\n"
                                    "oddds.test. 3600 IN DS 12345 13 3 " +
                                    std::string(64, 'a') +
                                    "\n"
                                    "oddalg.test. 3600 IN NS ns.test.\n"
                                    "oddalg.test. 3600 IN DS 12345 253 2 " +
                                    std::string(64, 'b') + "\n",
                                tld_, /*nsec3=*/true);
    zones["signed.test"] = signed_zone("signed.test.",
                                       soa("signed.test.") +
                                           "www.signed.test. 300 IN A 192.0.2.1\n"
                                           "*.wild.signed.test. 300 IN TXT \"wild\"\n"
                                           "alias.signed.test. 300 IN CNAME www.unsigned.test.\n"
                                           "alias2.signed.test. 300 IN CNAME www.signed.test.\n"
                                           "dn.signed.test. 300 IN DNAME signed.test.\n" +
                                           extra,
                                       signed_);
    zones["unsigned.test"] = soa("unsigned.test.") + "www.unsigned.test. 300 IN A 192.0.2.2\n";
    zones["short.test"] =
        signed_zone("short.test.", soa("short.test.") + "www.short.test. 300 IN A 192.0.2.8\n", short_);
    zones["oddds.test"] = soa("oddds.test.") + "www.oddds.test. 300 IN A 192.0.2.6\n";
    zones["oddalg.test"] = soa("oddalg.test.") + "www.oddalg.test. 300 IN A 192.0.2.6\n";
    zones["nokey.test"] =
        signed_zone("nokey.test.", soa("nokey.test.") + "www.nokey.test. 300 IN A 192.0.2.3\n", nokey_);
    std::string bad =
        signed_zone("badsig.test.", soa("badsig.test.") + "www.badsig.test. 300 IN A 192.0.2.4\n", badsig_);
    // The A record changes after signing: its signature no longer holds.
    auto at = bad.find("192.0.2.4\n");
    bad.replace(at, 10, "192.0.2.44\n");
    zones["badsig.test"] = bad;
    zones["expired.test"] = signed_zone(
        "expired.test.", soa("expired.test.") + "www.expired.test. 300 IN A 192.0.2.5\n", expired_);
    peer_ = std::make_unique<KnotPeer>(zones);
    ready_ = peer_->wait_ready("signed.test");
  }

  bool ready() const noexcept { return ready_; }
  std::uint16_t port() const noexcept { return peer_->port(); }
  const SigningKey& root_key() const noexcept { return root_; }

 private:
  static std::string soa(const std::string& zone) {
    return zone + " 3600 IN SOA ns.test. admin.test. 1 3600 900 604800 300\n" + zone +
           " 3600 IN NS ns.test.\n";
  }

  SigningKey root_, tld_, signed_, nokey_, nokey_other_, badsig_, expired_, short_;
  std::unique_ptr<KnotPeer> peer_;
  bool ready_ = false;
};

}  // namespace tarndns::testing
