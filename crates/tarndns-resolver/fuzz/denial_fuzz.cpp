// The denial-of-existence proofs over hostile NSEC and NSEC3 records: the
// input is a DNS message whose question names what is to be denied and
// whose authority section holds the proof; its first byte says how many of
// the name's rightmost labels make the zone the NSEC3 records belong to.
// Every proof must come back with a verdict (no crash, no endless walk), and
// the NSEC3 proofs of one message, sharing one lookup's budget, must keep
// their hashing within its ceiling.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "dnssec/denial.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/dns/name.hpp"

namespace {

using namespace tarndns;
namespace dnssec = tarndns::resolver::dnssec;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "denial_fuzz: %s\n", what);
  std::abort();
}

// The name made of the `keep` rightmost labels of `name`.
dns::Name suffix_of(const dns::Name& name, std::size_t keep) {
  const auto labels = name.labels();
  if (keep >= labels.size()) return name;
  std::string text;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    for (char c : labels[i]) {
      // Escaped so that a label holding '.' or '\' stays one label.
      if (c == '.' || c == '\\') text.push_back('\\');
      text.push_back(c);
    }
    text.push_back('.');
  }
  auto zone = dns::Name::from_text(text.empty() ? "." : text);
  return zone ? *zone : dns::Name();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t zone_labels = data[0] & 0x7F;
  auto message = dns::decode_message(std::span(data + 1, size - 1));
  if (!message || message->questions.empty()) return 0;
  const dns::Name& name = message->questions.front().name;
  const std::uint16_t type = message->questions.front().type.value;
  const dns::Name zone = suffix_of(name, zone_labels);

  std::vector<dns::Record> nsecs, nsec3s;
  for (const auto& r : message->authority) {
    if (r.type() == dns::RType::NSEC) nsecs.push_back(r);
    if (r.type().value == 50) nsec3s.push_back(r);
  }

  (void)dnssec::nsec_nxdomain(nsecs, name);
  (void)dnssec::nsec_nodata(nsecs, name, type);
  (void)dnssec::nsec_wildcard_expansion(nsecs, name, zone_labels);
  (void)dnssec::nsec_cut(nsecs, name);

  // One budget for every NSEC3 proof, as one lookup would spend it: the
  // hashing must stay within its ceiling, however the records are made.
  dnssec::Budget budget;
  (void)dnssec::nsec3_cost(nsec3s, zone);
  (void)dnssec::nsec3_nxdomain(nsec3s, zone, name, budget);
  (void)dnssec::nsec3_nodata(nsec3s, zone, name, type, budget);
  (void)dnssec::nsec3_no_exact_match(nsec3s, zone, name, zone_labels, budget);
  (void)dnssec::nsec3_cut(nsec3s, zone, name, budget);
  if (budget.nsec3_hashes > dnssec::Budget::kMaxNsec3Hashes) fail("NSEC3 hashing went past its ceiling");
  return 0;
}
