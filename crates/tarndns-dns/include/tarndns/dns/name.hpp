#pragma once
// A fully qualified DNS name in uncompressed wire form. The letter case is
// kept as written or received (responses repeat the question exactly);
// comparison is case-insensitive, as DNS requires.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarndns/dns/error.hpp"

namespace tarndns::dns {

class Name {
 public:
  Name();  // the root name

  // Presentation form ("www.example.com", "www.example.com.", "." for the
  // root; "\." and "\DDD" escapes understood). Always made fully qualified.
  static std::expected<Name, DnsError> from_text(std::string_view text);
  // Uncompressed wire form, exactly one name with its terminating root label.
  static std::expected<Name, DnsError> from_wire(std::span<const std::uint8_t> wire);

  bool is_root() const noexcept { return wire_.size() == 1; }
  // Number of labels, the root not counted ("example.com." has 2).
  std::size_t label_count() const noexcept;
  // Sum of the label lengths, length octets not counted ("example.com." has 10).
  std::size_t label_bytes() const noexcept;
  // The labels from left to right, without length octets.
  std::vector<std::string_view> labels() const;

  // Presentation form with a trailing dot and escapes for bytes outside
  // printable ASCII, '.', '\\', '"', '(' , ')', ';', '@', '$' and space.
  std::string to_text() const;
  // Presentation form without the trailing dot ("" for the root); what the
  // domain normaliser is given.
  std::string to_text_relative() const;

  Name to_lower() const;
  std::span<const std::uint8_t> wire() const noexcept { return wire_; }

  friend bool operator==(const Name& a, const Name& b) noexcept;  // case-insensitive

 private:
  explicit Name(std::vector<std::uint8_t> wire) : wire_(std::move(wire)) {}
  std::vector<std::uint8_t> wire_;
};

}  // namespace tarndns::dns
