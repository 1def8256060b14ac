// Wire form → Message. Every read is bounded by the buffer; a malformed body
// yields BodyUndecodable with the header that could be read.

#include <cstring>

#include "rdata_schema.hpp"
#include "tarndns/dns/message.hpp"
#include "wire.hpp"

namespace tarndns::dns {

namespace {

// Sections start after the fixed 12-byte header.
constexpr std::size_t kHeaderSize = 12;
constexpr const char* kTooManyHops = "too many compression pointers";

// A cursor over one message: `pos_` starts after the header, and each call consumes the next field
// or fails. The first failure's reason is kept in `error_`, which decode_message reports; the
// default reason covers a failure that set none.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> message)
      : msg_(message), hops_left_(wire::message_hop_budget(message.size())) {}

  const char* error() const noexcept { return error_; }

  // Reads a possibly compressed name at pos_ into an uncompressed buffer, then validates it
  // through Name::from_wire. An exhausted hop budget is reported apart from other malformed names.
  std::optional<Name> name() {
    wire::NameBuffer buffer;
    std::size_t length = 0;
    bool too_many_hops = false;
    if (!wire::read_name(msg_, pos_, msg_.size(), buffer, length, hops_left_, too_many_hops)) {
      fail(too_many_hops ? kTooManyHops : "malformed name");
      return std::nullopt;
    }
    auto parsed = Name::from_wire(std::span<const std::uint8_t>(buffer.data(), length));
    if (!parsed) {
      fail("malformed name");
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  bool u16(std::uint16_t& out) {
    // A short message fails without moving pos_.
    if (msg_.size() - pos_ < 2) return fail("message truncated");
    out = get16(&msg_[pos_]);
    pos_ += 2;
    return true;
  }

  bool u32(std::uint32_t& out) {
    if (msg_.size() - pos_ < 4) return fail("message truncated");
    out = wire::get32(&msg_[pos_]);
    pos_ += 4;
    return true;
  }

  bool question(std::vector<Question>& out) {
    auto qname = name();
    std::uint16_t type = 0, qclass = 0;
    // Nothing is pushed unless name, type and class all read.
    if (!qname || !u16(type) || !u16(qclass)) return false;
    out.push_back(Question{std::move(*qname), RType(type), qclass});
    return true;
  }

  // One record; OPT records of the additional section go to `edns`.
  bool record(std::vector<Record>& section, bool additional, std::optional<Edns>& edns,
              std::uint8_t& extended_rcode) {
    auto owner = name();
    std::uint16_t type = 0, rclass = 0, rdlength = 0;
    std::uint32_t ttl = 0;
    if (!owner || !u16(type) || !u16(rclass) || !u32(ttl) || !u16(rdlength)) return false;
    // The declared data length is checked against what remains before any of it is read; later
    // reads are bounded by `end`.
    if (msg_.size() - pos_ < rdlength) return fail("record data runs past the message");
    const std::size_t start = pos_;
    const std::size_t end = pos_ + rdlength;

    // OPT is special only in the additional section; in the answer or authority section it is
    // decoded like any other record. Its class carries the payload size and its TTL packs the
    // extended rcode, version and DO bit. For example, TTL 0x01008000 gives extended rcode 1,
    // version 0 and DO set.
    if (type == RType::OPT && additional) {
      if (edns) return fail("more than one OPT record");
      if (!owner->is_root()) return fail("OPT record not owned by the root");
      Edns opt;
      opt.payload_size = rclass;
      extended_rcode = static_cast<std::uint8_t>(ttl >> 24);
      opt.version = static_cast<std::uint8_t>(ttl >> 16);
      opt.dnssec_ok = (ttl & 0x8000u) != 0;
      // Each option is a code, a length and that many bytes, all of which must lie within the
      // record's data.
      while (pos_ < end) {
        if (end - pos_ < 4) return fail("malformed EDNS option");
        EdnsOption option;
        option.code = get16(&msg_[pos_]);
        const std::size_t length = get16(&msg_[pos_ + 2]);
        pos_ += 4;
        if (end - pos_ < length) return fail("malformed EDNS option");
        option.data.assign(msg_.begin() + static_cast<std::ptrdiff_t>(pos_),
                           msg_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
        pos_ += length;
        opt.options.push_back(std::move(option));
      }
      edns = std::move(opt);
      return true;
    }

    // There are three cases. A type without a schema has its data copied as received. Empty data
    // under class NONE or ANY stays empty. Any other type is parsed field by field, with names
    // expanded, so the Record holds uncompressed wire form.
    std::vector<std::uint8_t> data;
    const auto fields = rdata::schema(type);
    if (fields.empty()) {
      data.assign(msg_.begin() + static_cast<std::ptrdiff_t>(start),
                  msg_.begin() + static_cast<std::ptrdiff_t>(end));
      pos_ = end;
    } else if (rdlength == 0 && (rclass == rclass::NONE || rclass == rclass::ANY)) {
      // Empty data is legitimate in update prerequisites (class NONE/ANY).
    } else if (!structured_rdata(fields, end, data)) {
      return false;
    }
    section.emplace_back(std::move(*owner), RType(type), rclass, ttl, std::move(data));
    return true;
  }

  std::size_t pos() const noexcept { return pos_; }
  void seek(std::size_t pos) noexcept { pos_ = pos; }

 private:
  bool fail(const char* what) {
    error_ = what;
    return false;
  }

  // Copies `count` bytes bounded by the record's end, not the message's end.
  bool fixed(std::size_t count, std::size_t end, std::vector<std::uint8_t>& out) {
    if (end - pos_ < count) return fail("malformed record data");
    out.insert(out.end(), msg_.begin() + static_cast<std::ptrdiff_t>(pos_),
               msg_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
    pos_ += count;
    return true;
  }

  bool structured_rdata(std::span<const rdata::Field> fields, std::size_t end,
                        std::vector<std::uint8_t>& out) {
    // The extra room covers names that grow when their compression pointers are expanded.
    out.reserve(end - pos_ + 16);
    for (const rdata::Field field : fields) {
      switch (field) {
        case rdata::Field::Name: {
          wire::NameBuffer buffer;
          std::size_t length = 0;
          bool too_many_hops = false;
          // The name's reading is bounded by `end`, the record's end; it draws on the same hop
          // budget as every other name.
          if (!wire::read_name(msg_, pos_, end, buffer, length, hops_left_, too_many_hops))
            return fail(too_many_hops ? kTooManyHops : "malformed name in record data");
          out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
          break;
        }
        case rdata::Field::U16:
          if (!fixed(2, end, out)) return false;
          break;
        case rdata::Field::U32:
          if (!fixed(4, end, out)) return false;
          break;
        case rdata::Field::Addr16:
          if (!fixed(16, end, out)) return false;
          break;
        case rdata::Field::CharString:
          if (pos_ >= end) return fail("malformed record data");
          // A character-string is its length octet plus that many bytes.
          if (!fixed(1u + msg_[pos_], end, out)) return false;
          break;
        case rdata::Field::SvcParams: {
          // Service parameters take the rest of the data; they are checked as a whole and copied
          // as received.
          const auto params = msg_.subspan(pos_, end - pos_);
          if (!rdata::svc_params_well_formed(params)) return fail("malformed service parameters");
          if (!fixed(params.size(), end, out)) return false;
          break;
        }
        case rdata::Field::End:
          // End stops the walk and requires the fields to have consumed the data exactly.
          if (pos_ != end) return fail("record data longer than its fields");
          return true;
      }
    }
    // A schema without End gets the same exact-length check.
    return pos_ == end || fail("record data longer than its fields");
  }

  std::span<const std::uint8_t> msg_;
  std::size_t hops_left_;  // compression pointers the rest of the message may follow
  // Starts just past the header, which header_of reads apart from this cursor.
  std::size_t pos_ = kHeaderSize;
  const char* error_ = "malformed message";
};

// Requires at least 12 bytes. Byte 2 holds QR, a 4-bit opcode, AA, TC and RD. Byte 3 holds RA, AD,
// CD and the low 4 bits of the rcode; bit 0x40 is not read.
Header header_of(std::span<const std::uint8_t> w) noexcept {
  Header h;
  h.id = get16(&w[0]);
  const std::uint8_t b2 = w[2], b3 = w[3];
  h.qr = (b2 & 0x80) != 0;
  h.opcode = static_cast<std::uint8_t>((b2 >> 3) & 0x0F);
  h.aa = (b2 & 0x04) != 0;
  h.tc = (b2 & 0x02) != 0;
  h.rd = (b2 & 0x01) != 0;
  h.ra = (b3 & 0x80) != 0;
  h.ad = (b3 & 0x20) != 0;
  h.cd = (b3 & 0x10) != 0;
  h.rcode = b3 & 0x0F;
  return h;
}

}  // namespace

std::optional<Header> decode_header(std::span<const std::uint8_t> wire) noexcept {
  // Fewer than 12 bytes yield no header at all.
  if (wire.size() < kHeaderSize) return std::nullopt;
  return header_of(wire);
}

std::expected<Message, DecodeError> decode_message(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize)
    return std::unexpected(DecodeError{DecodeError::Kind::HeaderUnreadable, Header{},
                                       DnsError{"message shorter than the 12-byte header"}});
  Message message;
  message.header = header_of(wire);
  const std::uint16_t counts[4] = {get16(&wire[4]), get16(&wire[6]), get16(&wire[8]), get16(&wire[10])};
  auto body_error = [&](const char* what) {
    return std::unexpected(DecodeError{DecodeError::Kind::BodyUndecodable, message.header, DnsError{what}});
  };
  // Each question takes at least 5 bytes and each record at least 11, so
  // counts that cannot fit are refused before anything is reserved.
  const std::size_t body = wire.size() - kHeaderSize;
  // The smallest question is a root name plus type and class (5 bytes), and the smallest record
  // adds a TTL and data length (11 bytes). For example, 1 question and 2 answers need 27 bytes,
  // which is more than the 18-byte body of a 30-byte message, so it is refused.
  if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 > body)
    return body_error("section counts exceed the message size");

  Decoder decoder(wire);
  message.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i)
    if (!decoder.question(message.questions)) return body_error(decoder.error());

  std::uint8_t extended_rcode = 0;
  std::vector<Record>* sections[3] = {&message.answers, &message.authority, &message.additional};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i)
      if (!decoder.record(*sections[s], s == 2, message.edns, extended_rcode))
        return body_error(decoder.error());
  }
  // The OPT's 8 bits sit above the header's 4; header rcode 0 with extended 1 gives 16, BADVERS.
  // This happens only when an OPT record was decoded.
  if (message.edns)
    message.header.rcode = static_cast<std::uint16_t>(message.header.rcode | (extended_rcode << 4));
  return message;
}

}  // namespace tarndns::dns
