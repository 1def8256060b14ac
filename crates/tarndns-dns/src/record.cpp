#include "tarndns/dns/record.hpp"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <cstdlib>

#include "tarndns/dns/big_endian.hpp"

namespace tarndns::dns {

namespace {
const std::vector<std::uint8_t>& empty_rdata() {
  static const std::vector<std::uint8_t> empty;
  return empty;
}
}  // namespace

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

Record::Record(Name owner, RType type, std::uint16_t rclass, std::uint32_t ttl,
               std::vector<std::uint8_t> rdata)
    : owner_(std::move(owner)),
      type_(type),
      rclass_(rclass),
      ttl_(ttl),
      rdata_(rdata.empty() ? nullptr : std::make_shared<const std::vector<std::uint8_t>>(std::move(rdata))) {}

std::span<const std::uint8_t> Record::rdata() const noexcept {
  return rdata_ ? std::span<const std::uint8_t>(*rdata_) : std::span<const std::uint8_t>(empty_rdata());
}

std::string Record::rdata_text() const {
  // ldns renders presentation form; hand it the record as a one-record
  // wire image with the root as owner.
  const auto data = rdata();
  std::vector<std::uint8_t> image;
  image.reserve(11 + data.size());
  image.push_back(0);
  put16(image, type_.value);
  put16(image, rclass_);
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<std::uint8_t>(ttl_ >> shift));
  put16(image, static_cast<std::uint16_t>(data.size()));
  image.insert(image.end(), data.begin(), data.end());

  ldns_rr* rr = nullptr;
  std::size_t pos = 0;
  if (ldns_wire2rr(&rr, image.data(), image.size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK ||
      rr == nullptr) {
    // Generic form for data ldns cannot read.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\\# " + std::to_string(data.size());
    if (!data.empty()) out.push_back(' ');
    for (const std::uint8_t b : data) {
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
    return out;
  }
  std::string out;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    char* field = ldns_rdf2str(ldns_rr_rdf(rr, i));
    if (field == nullptr) continue;
    if (!out.empty()) out.push_back(' ');
    out += field;
    std::free(field);
  }
  ldns_rr_free(rr);
  return out;
}

}  // namespace tarndns::dns
