#pragma once
// A fully qualified DNS name in uncompressed wire form. The letter case is
// kept as written or received (responses repeat the question exactly);
// comparison is case-insensitive, as DNS requires. A name of up to
// kInlineWire bytes (nearly every name a query carries) is held in place,
// so making, copying and dropping one allocates nothing; a longer one is
// held on the heap.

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
  static constexpr std::size_t kInlineWire = 46;

  Name() noexcept;  // the root name
  Name(const Name& other);
  Name(Name&& other) noexcept;
  Name& operator=(const Name& other);
  Name& operator=(Name&& other) noexcept;
  ~Name();

  // Presentation form ("www.example.com", "www.example.com.", "." for the
  // root; "\." and "\DDD" escapes understood). Always made fully qualified.
  static std::expected<Name, DnsError> from_text(std::string_view text);
  // Uncompressed wire form, exactly one name with its terminating root label.
  static std::expected<Name, DnsError> from_wire(std::span<const std::uint8_t> wire);

  bool is_root() const noexcept { return size_ == 1; }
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
  std::span<const std::uint8_t> wire() const noexcept { return {data(), size_}; }

  friend bool operator==(const Name& a, const Name& b) noexcept;  // case-insensitive

 private:
  // `wire` is checked already: one name, 1..255 bytes.
  explicit Name(std::span<const std::uint8_t> wire);
  const std::uint8_t* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  std::uint8_t* data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  void assign(std::span<const std::uint8_t> wire);

  std::uint8_t* heap_ = nullptr;  // set when the name is longer than kInlineWire
  std::uint8_t size_ = 1;         // wire length, the root label included
  std::uint8_t inline_[kInlineWire] = {0};
};

}  // namespace tarndns::dns
