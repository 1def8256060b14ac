#pragma once
// The DNSSEC trust anchor: DS and/or DNSKEY records of the root, read from
// zone-file text.

#include <expected>
#include <string>
#include <vector>

#include "tarndns/dns/record.hpp"

namespace tarndns::resolver {

struct TrustAnchor {
  std::vector<dns::Record> ds;       // DS records owned by the root
  std::vector<dns::Record> dnskeys;  // DNSKEY records owned by the root
};

// $TARNDNS_TRUST_ANCHOR when set and not empty, else /usr/share/dns/root.key.
std::string trust_anchor_path();

// Reads the anchor file. The error is one line naming the path and why it
// cannot serve (unreadable, empty, unparseable, or no root DS/DNSKEY).
std::expected<TrustAnchor, std::string> load_trust_anchor(const std::string& path);

}  // namespace tarndns::resolver
