// Message → wire form, with name compression and size-limited truncation.

#include <array>

#include "rdata_schema.hpp"
#include "tarndns/dns/message.hpp"
#include "wire.hpp"

namespace tarndns::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
// A compression pointer carries a 14-bit offset.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;
// Once the table is full, later suffixes are written but not remembered.
constexpr std::size_t kMaxCompressionEntries = 64;

// Appends to the caller's vector. The compression table keeps spans into the names it was given
// (the message's names and record data), so those must stay unchanged while encoding runs.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put16(out_, v); }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

  // Writes an uncompressed wire name, pointing at an earlier copy of its
  // longest known suffix. Suffixes are matched byte for byte, so the letter
  // case of every name is sent as given.
  void name(std::span<const std::uint8_t> name) {
    std::size_t pos = 0;
    while (name[pos] != 0) {
      const auto suffix = name.subspan(pos);
      for (std::size_t i = 0; i < entry_count_; ++i) {
        const Entry& entry = entries_[i];
        if (entry.suffix.size() == suffix.size() &&
            std::equal(suffix.begin(), suffix.end(), entry.suffix.begin())) {
          u16(static_cast<std::uint16_t>(0xC000 | entry.offset));
          return;
        }
      }
      const std::size_t offset = out_.size();
      // An offset past 0x3FFF cannot be pointed at, so such a suffix is never stored.
      if (offset <= kMaxPointerOffset && entry_count_ < kMaxCompressionEntries)
        entries_[entry_count_++] = Entry{suffix, static_cast<std::uint16_t>(offset)};
      const std::size_t label = name[pos];
      bytes(name.subspan(pos, label + 1));
      pos += label + 1;
    }
    u8(0);
  }

  void record(const Record& record) {
    name(record.owner().wire());
    u16(record.type().value);
    u16(record.rclass());
    u32(record.ttl());
    // A zero length is written first and patched once the data is out, since compression makes the
    // data length known only afterwards.
    const std::size_t length_at = out_.size();
    u16(0);
    const auto data = record.rdata();
    // Only types the schema marks compressible are compressed. Because compressed_rdata writes
    // nothing when it returns false, the raw copy that follows never duplicates bytes.
    if (!rdata::names_compressible(record.type().value) || !compressed_rdata(record.type().value, data))
      bytes(data);
    const std::size_t length = out_.size() - length_at - 2;
    set16(&out_[length_at], static_cast<std::uint16_t>(length));
  }

  std::size_t size() const noexcept { return out_.size(); }

 private:
  struct Entry {
    std::span<const std::uint8_t> suffix;
    std::uint16_t offset = 0;
  };

  // Walks the data by its schema, compressing names. False (with nothing
  // written) when the data does not follow the schema; it is sent as is.
  bool compressed_rdata(std::uint16_t type, std::span<const std::uint8_t> data) {
    // A first pass only checks the data against the schema; SvcParams takes whatever remains.
    const auto fields = rdata::schema(type);
    // Check first, so a bad record never leaves half-written data behind.
    std::size_t pos = 0;
    for (const rdata::Field field : fields) {
      const auto rest = data.subspan(pos);
      switch (field) {
        case rdata::Field::Name: {
          const std::size_t length = wire::uncompressed_name_length(rest);
          if (length == 0) return false;
          pos += length;
          break;
        }
        case rdata::Field::U16:
          if (rest.size() < 2) return false;
          pos += 2;
          break;
        case rdata::Field::U32:
          if (rest.size() < 4) return false;
          pos += 4;
          break;
        case rdata::Field::Addr16:
          if (rest.size() < 16) return false;
          pos += 16;
          break;
        case rdata::Field::CharString:
          if (rest.empty() || rest.size() < 1u + rest[0]) return false;
          pos += 1u + rest[0];
          break;
        case rdata::Field::SvcParams: pos = data.size(); break;
        case rdata::Field::End:
          if (pos != data.size()) return false;
          break;
      }
    }
    // The second pass writes: names go through name(), so they are compressed and enter the table,
    // and every other field is copied as stored.
    pos = 0;
    for (const rdata::Field field : fields) {
      const auto rest = data.subspan(pos);
      std::size_t length = 0;
      switch (field) {
        case rdata::Field::Name:
          length = wire::uncompressed_name_length(rest);
          name(rest.first(length));
          pos += length;
          // Skips the shared copy below, since name() has already written this field.
          continue;
        case rdata::Field::U16: length = 2; break;
        case rdata::Field::U32: length = 4; break;
        case rdata::Field::Addr16: length = 16; break;
        case rdata::Field::CharString: length = 1u + rest[0]; break;
        case rdata::Field::SvcParams: length = rest.size(); break;
        case rdata::Field::End: continue;
      }
      bytes(rest.first(length));
      pos += length;
    }
    return true;
  }

  std::vector<std::uint8_t>& out_;
  std::array<Entry, kMaxCompressionEntries> entries_{};
  std::size_t entry_count_ = 0;
};

std::size_t opt_size(const Edns& edns) {
  // An OPT record without options takes 11 bytes: the root owner (1), type (2), class (2), TTL (4)
  // and data length (2). Each option adds 4 bytes plus its data.
  std::size_t size = 11;
  for (const auto& option : edns.options) size += 4 + option.data.size();
  return size;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DnsError> encode_message(const Message& message,
                                                                  std::size_t max_size) {
  const Header& h = message.header;
  // An rcode has 12 bits: the low 4 go in the header and the high 8 in the OPT record.
  if (h.rcode > 0xFFF) return std::unexpected(DnsError{"response code above 4095"});
  if (h.rcode > 0xF && !message.edns) return std::unexpected(DnsError{"extended response code without EDNS"});
  // max_size is capped at 65535, the largest a DNS message can be.
  if (max_size > 65535) max_size = 65535;
  for (const auto* section : {&message.answers, &message.authority, &message.additional})
    for (const Record& record : *section)
      if (record.rdata().size() > 65535)
        return std::unexpected(DnsError{"record data longer than 65535 bytes"});
  if (message.questions.size() > 65535 || message.answers.size() > 65535 ||
      message.authority.size() > 65535 || message.additional.size() + (message.edns ? 1 : 0) > 65535)
    return std::unexpected(DnsError{"too many records"});
  std::size_t edns_size = 0;
  if (message.edns) {
    edns_size = opt_size(*message.edns);
    for (const auto& option : message.edns->options)
      if (option.data.size() > 65535) return std::unexpected(DnsError{"EDNS option longer than 65535 bytes"});
  }

  std::vector<std::uint8_t> out;
  out.reserve(max_size < 512 ? max_size : 512);
  // The header is reserved now and filled last, because its counts and TC depend on how many
  // records fit.
  out.resize(kHeaderSize);
  Encoder encoder(out);
  for (const Question& question : message.questions) {
    encoder.name(question.name.wire());
    encoder.u16(question.type.value);
    encoder.u16(question.qclass);
  }
  // Room for the OPT record is held back from the start, so it always fits; questions are never
  // cut, and a question that does not fit is an error.
  if (encoder.size() + edns_size > max_size)
    return std::unexpected(DnsError{"question does not fit the size limit"});

  // Records go in section order; after each, remember where it ended so the
  // message can be cut back to the last record that still fits.
  const std::vector<Record>* sections[3] = {&message.answers, &message.authority, &message.additional};
  std::size_t kept[3] = {0, 0, 0};
  std::size_t fit_end = encoder.size();
  bool truncated = false;
  // A record is encoded and then measured; the first that overflows is cut off by the resize
  // below, and no later record in any section is tried.
  for (int s = 0; s < 3 && !truncated; ++s) {
    for (const Record& record : *sections[s]) {
      encoder.record(record);
      if (encoder.size() + edns_size > max_size) {
        truncated = true;
        break;
      }
      fit_end = encoder.size();
      ++kept[s];
    }
  }
  if (truncated) out.resize(fit_end);
  if (out.size() > 65535) return std::unexpected(DnsError{"message longer than 65535 bytes"});

  if (message.edns) {
    const Edns& edns = *message.edns;
    // The OPT owner is a bare root octet rather than a name() call, so it never points into bytes
    // the cut removed.
    encoder.u8(0);
    encoder.u16(RType::OPT);
    encoder.u16(edns.payload_size);
    // For example, rcode 16 sends 0 in the header and 1 in the top byte of this TTL.
    encoder.u32((std::uint32_t{static_cast<std::uint8_t>(h.rcode >> 4)} << 24) |
                (std::uint32_t{edns.version} << 16) | (edns.dnssec_ok ? 0x8000u : 0u));
    // The data length is the options' bytes, the OPT size less its fixed 11.
    encoder.u16(static_cast<std::uint16_t>(edns_size - 11));
    for (const auto& option : edns.options) {
      encoder.u16(option.code);
      encoder.u16(static_cast<std::uint16_t>(option.data.size()));
      encoder.bytes(option.data);
    }
  }

  set16(&out[0], h.id);
  out[2] = static_cast<std::uint8_t>((h.qr ? 0x80 : 0) | ((h.opcode & 0x0F) << 3) | (h.aa ? 0x04 : 0) |
                                     ((h.tc || truncated) ? 0x02 : 0) | (h.rd ? 0x01 : 0));
  out[3] =
      static_cast<std::uint8_t>((h.ra ? 0x80 : 0) | (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) | (h.rcode & 0x0F));
  // The counts are those of the records kept, with the OPT record counted in the additional
  // section; the earlier count checks keep each within 16 bits.
  const std::size_t counts[4] = {message.questions.size(), kept[0], kept[1],
                                 kept[2] + (message.edns ? 1 : 0)};
  for (int i = 0; i < 4; ++i) set16(&out[4 + 2 * i], static_cast<std::uint16_t>(counts[i]));
  return out;
}

}  // namespace tarndns::dns
