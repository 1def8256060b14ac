#pragma once
// DNS messages: header, question, sections and EDNS, decoded from and
// encoded to wire form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tarndns/dns/error.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"

namespace tarndns::dns {

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  // The full response code: the header's 4 bits plus, with EDNS, the
  // extended bits of the OPT record (BADVERS is 16).
  std::uint16_t rcode = 0;
};

struct Question {
  Name name;
  RType type;
  std::uint16_t qclass = rclass::IN;
};

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
};

struct Edns {
  std::uint16_t payload_size = 1232;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::vector<EdnsOption> options;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;  // without the OPT record, which lives in `edns`
  std::optional<Edns> edns;
};

struct DecodeError {
  enum class Kind {
    HeaderUnreadable,  // fewer than 12 bytes: nothing can be answered
    BodyUndecodable,   // header read, rest malformed: `header` is valid
  };
  Kind kind;
  Header header;
  DnsError error;
};

std::expected<Message, DecodeError> decode_message(std::span<const std::uint8_t> wire);
// The header alone (the 4-bit response code, without EDNS); nullopt for
// fewer than 12 bytes.
std::optional<Header> decode_header(std::span<const std::uint8_t> wire) noexcept;

// Encodes with name compression. When the result would exceed `max_size`,
// records are dropped from the end of the message (additional, then
// authority, then answers; the OPT record is kept) and TC is set until it fits.
std::expected<std::vector<std::uint8_t>, DnsError> encode_message(const Message& message,
                                                                  std::size_t max_size = 65535);

}  // namespace tarndns::dns
