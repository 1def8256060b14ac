/*
 * A Record holds an owner, type, class, TTL and data. Data of up to kInlineData bytes sits in the
 * union's inline byte array; longer data sits in a shared pointer to an immutable vector, and
 * `size_ == kSharedData` marks that case. Copying, moving and `drop_data` keep exactly one union
 * member alive, and copies of long data share the same vector. `rdata_text` renders the data
 * through ldns, with a hex fallback.
 */
#include "tarndns/dns/record.hpp"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "tarndns/dns/big_endian.hpp"

namespace tarndns::dns {

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  // If `inet_ntop` fails, the result is an empty string rather than partial text.
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

Record::Record(Name owner, RType type, std::uint16_t rclass, std::uint32_t ttl,
               std::vector<std::uint8_t> rdata)
    : owner_(std::move(owner)), type_(type), rclass_(rclass), ttl_(ttl) {
  if (rdata.size() <= kInlineData) {
    std::copy(rdata.begin(), rdata.end(), data_.bytes.begin());
    size_ = static_cast<std::uint8_t>(rdata.size());
  } else {
    // Placement new begins the shared pointer's lifetime in the union. From here, `drop_data` must
    // run its destructor.
    new (&data_.shared) Shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(rdata)));
    size_ = kSharedData;
  }
}

Record::Record(const Record& other)
    : owner_(other.owner_), type_(other.type_), rclass_(other.rclass_), ttl_(other.ttl_) {
  copy_data_from(other);
}

Record::Record(Record&& other) noexcept
    : owner_(std::move(other.owner_)), type_(other.type_), rclass_(other.rclass_), ttl_(other.ttl_) {
  move_data_from(other);
}

// A copy made first, then moved in: self-assignment and the union's two
// kinds are handled once, by the move.
Record& Record::operator=(const Record& other) { return *this = Record(other); }

Record& Record::operator=(Record&& other) noexcept {
  if (this == &other) return *this;
  owner_ = std::move(other.owner_);
  type_ = other.type_;
  rclass_ = other.rclass_;
  ttl_ = other.ttl_;
  // The current data is released first, because `move_data_from` constructs into the union as if
  // it were empty.
  drop_data();
  move_data_from(other);
  return *this;
}

Record::~Record() { drop_data(); }

// The three below expect this record's data to hold nothing (inline).
void Record::copy_data_from(const Record& other) {
  if (other.size_ == kSharedData) {
    // Copying the shared pointer adds an owner; the vector itself is not copied.
    new (&data_.shared) Shared(other.data_.shared);
  } else {
    data_.bytes = other.data_.bytes;
  }
  size_ = other.size_;
}

void Record::move_data_from(Record& other) noexcept {
  if (other.size_ == kSharedData) {
    new (&data_.shared) Shared(std::move(other.data_.shared));
    size_ = kSharedData;
    // Destroys the other's moved-from shared pointer and sets its size to 0, leaving empty inline
    // data.
    other.drop_data();  // left with no data
  } else {
    data_.bytes = other.data_.bytes;
    size_ = other.size_;
  }
}

// After this call, size 0 means empty inline data, so the union may be overwritten without running
// a destructor.
void Record::drop_data() noexcept {
  if (size_ == kSharedData) data_.shared.~Shared();
  size_ = 0;
}

std::span<const std::uint8_t> Record::rdata() const noexcept {
  // For inline data, `size_` is also the data length.
  if (size_ != kSharedData) return {data_.bytes.data(), size_};
  return *data_.shared;
}

std::string Record::rdata_text() const {
  // ldns renders presentation form; hand it the record as a one-record
  // wire image with the root as owner.
  const auto data = rdata();
  // The image is the root owner (1 byte), type (2), class (2), TTL (4) and data length (2),
  // totalling 11 bytes, followed by the data.
  std::vector<std::uint8_t> image;
  image.reserve(11 + data.size());
  image.push_back(0);
  put16(image, type_.value);
  put16(image, rclass_);
  // Writes the TTL as four big-endian bytes, high byte first.
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<std::uint8_t>(ttl_ >> shift));
  put16(image, static_cast<std::uint16_t>(data.size()));
  image.insert(image.end(), data.begin(), data.end());

  ldns_rr* rr = nullptr;
  std::size_t pos = 0;
  if (ldns_wire2rr(&rr, image.data(), image.size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK ||
      rr == nullptr) {
    // Generic form for data ldns cannot read.
    static constexpr char hex[] = "0123456789abcdef";
    // The generic `\#` form is the length followed by hex. For example, bytes 01 02 ff give "\# 3
    // 0102ff", and empty data gives "\# 0".
    std::string out = "\\# " + std::to_string(data.size());
    if (!data.empty()) out.push_back(' ');
    for (const std::uint8_t b : data) {
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
    return out;
  }
  std::string out;
  // Fields are joined with single spaces, and a field ldns cannot render is skipped. Each string
  // from `ldns_rdf2str` is released with `free`.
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
