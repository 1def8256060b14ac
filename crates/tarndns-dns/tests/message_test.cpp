#include "tarndns/dns/message.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <functional>
#include <string>
#include <vector>

namespace tarndns::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Name name(std::string_view text) { return *Name::from_text(text); }

// Every test query carries id 0xBEEF with RD set and a single question of class IN.
Message query(std::string_view qname, std::uint16_t type) {
  Message m;
  m.header.id = 0xBEEF;
  m.header.rd = true;
  m.questions.push_back(Question{name(qname), RType(type), rclass::IN});
  return m;
}

// On failure the decoder's message is recorded as a test failure and an empty Message is returned,
// so the test goes on and trips later on its size checks instead of crashing.
Message decode_ok(const Bytes& wire) {
  auto decoded = decode_message(wire);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().error.message);
  return decoded ? std::move(*decoded) : Message{};
}

// Header with the given counts, followed by `body`.
Bytes with_header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar, const Bytes& body) {
  // The six header words are written big-endian: id 0x1234, flags 0x0100 (only RD set), then the
  // four section counts, so every hand-built message starts with the same recognisable 12 bytes.
  Bytes w(12 + body.size(), 0);
  const std::uint16_t fields[6] = {0x1234, 0x0100, qd, an, ns, ar};
  for (int i = 0; i < 6; ++i) {
    w[2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
    w[2 * i + 1] = static_cast<std::uint8_t>(fields[i]);
  }
  std::copy(body.begin(), body.end(), w.begin() + 12);
  return w;
}

// Every single-bit flag is set, along with non-zero opcode and rcode values, so a field packed
// into the wrong bits of the flags word would come back changed; no EDNS is added, so none is
// expected back.
TEST(Message, HeaderFlagsAndQuestionRoundTrip) {
  Message m = query("Mixed.Example.COM", RType::AAAA);
  m.header.qr = true;
  m.header.opcode = 2;
  m.header.aa = m.header.tc = m.header.ra = m.header.ad = m.header.cd = true;
  m.header.rcode = 5;
  auto wire = encode_message(m);
  ASSERT_TRUE(wire);
  const Message back = decode_ok(*wire);
  EXPECT_EQ(back.header.id, 0xBEEF);
  EXPECT_TRUE(back.header.qr && back.header.aa && back.header.tc && back.header.rd && back.header.ra &&
              back.header.ad && back.header.cd);
  EXPECT_EQ(back.header.opcode, 2);
  EXPECT_EQ(back.header.rcode, 5);
  ASSERT_EQ(back.questions.size(), 1u);
  EXPECT_EQ(back.questions[0].name.to_text(), "Mixed.Example.COM.");  // case kept
  EXPECT_EQ(back.questions[0].type, RType::AAAA);
  EXPECT_FALSE(back.edns);
}

// Four records whose names share suffixes with the question are encoded, so almost every name
// after the first becomes a pointer.
TEST(Message, RecordsRoundTripAndCompressionShrinksNames) {
  Message m = query("www.example.com", RType::A);
  m.header.qr = true;
  m.answers.push_back(*make_cname(name("www.example.com"), 300, "cdn.example.com"));
  m.answers.push_back(*make_a(name("cdn.example.com"), 60, "192.0.2.7"));
  m.authority.push_back(*make_mx(name("example.com"), 10, 5, "mail.example.com"));
  m.additional.push_back(*make_txt(name("example.com"), 10, "v=spf1 -all"));
  auto wire = encode_message(m);
  ASSERT_TRUE(wire);
  // Uncompressed, the names alone would take well over 100 bytes.
  EXPECT_LT(wire->size(), 120u);
  const Message back = decode_ok(*wire);
  ASSERT_EQ(back.answers.size(), 2u);
  // The CNAME data arrived compressed, yet its bytes equal the uncompressed original, so the
  // decoder expands pointers inside record data.
  EXPECT_EQ(back.answers[0].rdata_text(), "cdn.example.com.");
  // Decompressed data is plain wire form again.
  EXPECT_EQ(Bytes(back.answers[0].rdata().begin(), back.answers[0].rdata().end()),
            Bytes(m.answers[0].rdata().begin(), m.answers[0].rdata().end()));
  EXPECT_EQ(back.answers[1].owner().to_text(), "cdn.example.com.");
  EXPECT_EQ(back.answers[1].ttl(), 60u);
  ASSERT_EQ(back.authority.size(), 1u);
  EXPECT_EQ(back.authority[0].rdata_text(), "5 mail.example.com.");
  ASSERT_EQ(back.additional.size(), 1u);
  EXPECT_EQ(back.additional[0].rdata_text(), "\"v=spf1 -all\"");

  // ldns reads what we write.
  ldns_pkt* pkt = nullptr;
  // ldns allocates the packet and the text it returns, so both are freed after the checks.
  ASSERT_EQ(ldns_wire2pkt(&pkt, wire->data(), wire->size()), LDNS_STATUS_OK);
  EXPECT_EQ(ldns_pkt_ancount(pkt), 2);
  char* text = ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), 0), 0));
  EXPECT_STREQ(text, "cdn.example.com.");
  free(text);
  ldns_pkt_free(pkt);
}

// The packet comes from ldns, so the decoder is tested against compression it did not write
// itself.
TEST(Message, DecodesCompressedNamesInsideRecordData) {
  // Built by ldns with compression: SOA, SRV and MX data all point into the question.
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, 7);
  ldns_pkt_set_qr(pkt, true);
  ldns_rr* q = nullptr;
  ASSERT_EQ(ldns_rr_new_question_frm_str(&q, "example.com. IN SOA", nullptr, nullptr), LDNS_STATUS_OK);
  ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, q);
  for (const char* rr_text :
       {"example.com. 60 IN SOA ns1.example.com. host.example.com. 1 2 3 4 5",
        "_s._tcp.example.com. 60 IN SRV 1 2 3 srv.example.com.", "example.com. 60 IN MX 10 mx.example.com.",
        "example.com. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.1"}) {
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, rr_text, 0, nullptr, nullptr), LDNS_STATUS_OK) << rr_text;
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
  std::uint8_t* raw = nullptr;
  std::size_t raw_size = 0;
  // ldns_pkt2wire allocates `raw`, which is copied into `wire` and then freed along with the
  // packet.
  ASSERT_EQ(ldns_pkt2wire(&raw, pkt, &raw_size), LDNS_STATUS_OK);
  const Bytes wire(raw, raw + raw_size);
  free(raw);
  ldns_pkt_free(pkt);

  const Message m = decode_ok(wire);
  ASSERT_EQ(m.answers.size(), 4u);
  EXPECT_EQ(m.answers[0].rdata_text(), "ns1.example.com. host.example.com. 1 2 3 4 5");
  EXPECT_EQ(m.answers[1].rdata_text(), "1 2 3 srv.example.com.");
  EXPECT_EQ(m.answers[2].rdata_text(), "10 mx.example.com.");
  // Every name in the data is whole: 22 = ns1.example.com. (17) + 5 bytes of "host" label... checked by
  // re-encoding.
  for (const Record& r : m.answers) {
    // Each record is encoded alone, with no question to point into, so its data must already hold
    // whole names for the text to come back unchanged.
    Message single;
    single.answers.push_back(r);
    auto again = encode_message(single);
    ASSERT_TRUE(again);
    const Message back = decode_ok(*again);
    EXPECT_EQ(back.answers[0].rdata_text(), r.rdata_text());
  }
  // The HTTPS record's ipv4hint is read from the decoded record's data.
  EXPECT_EQ(svcb_hint_addresses(m.answers[3]).at(0).to_string(), "192.0.2.1");
}

TEST(Message, EdnsFieldsAndOptionsRoundTrip) {
  Message m = query("example.com", RType::A);
  // Payload 4096, version 0, DO set, then option 10 with eight bytes and option 12 with none; the
  // checks below also confirm the options keep their order.
  m.edns = Edns{4096, 0, true, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {12, {}}}};
  auto wire = encode_message(m);
  ASSERT_TRUE(wire);
  const Message back = decode_ok(*wire);
  ASSERT_TRUE(back.edns);
  EXPECT_EQ(back.edns->payload_size, 4096);
  EXPECT_EQ(back.edns->version, 0);
  EXPECT_TRUE(back.edns->dnssec_ok);
  ASSERT_EQ(back.edns->options.size(), 2u);
  EXPECT_EQ(back.edns->options[0].code, 10);
  EXPECT_EQ(back.edns->options[0].data.size(), 8u);
  EXPECT_EQ(back.edns->options[1].code, 12);
  EXPECT_TRUE(back.additional.empty());  // the OPT record is not an additional record
}

// BADVERS is 16, which needs more than the header's four rcode bits: the low four bits (0) stay in
// the header and the rest (16 >> 4 = 1) go into the OPT record's extended rcode byte.
TEST(Message, BadversIsSplitBetweenHeaderAndOpt) {
  Message m = query("example.com", RType::A);
  m.header.qr = true;
  m.header.rcode = static_cast<std::uint16_t>(Rcode::BadVers);
  m.edns = Edns{1232, 0, false, {}};
  auto wire = encode_message(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ((*wire)[3] & 0x0F, 0);  // header part of 16
  // OPT: root(1) type(2) class(2) then the extended rcode byte.
  const std::size_t opt = wire->size() - 11;
  EXPECT_EQ((*wire)[opt + 5], 1);
  EXPECT_EQ((*wire)[opt + 6], 0);  // version
  EXPECT_EQ(decode_ok(*wire).header.rcode, 16);

  m.edns.reset();
  // Without an OPT record there is nowhere to put the high bits of 16, so the encoder refuses the
  // message.
  EXPECT_FALSE(encode_message(m));  // BADVERS cannot be said without EDNS

  // Version and DO survive; an upstream's extended code is combined on decode.
  Message v1 = query("example.com", RType::A);
  v1.edns = Edns{512, 1, false, {}};
  v1.header.rcode = 0x12;  // BADTIME: 1 in the header, 1 in the OPT record
  // The decoder rebuilds the full code as the OPT byte shifted left four bits, ORed with the
  // header's four bits, which gives 0x12 again.
  const Message back = decode_ok(*encode_message(v1));
  EXPECT_EQ(back.edns->version, 1);
  EXPECT_EQ(back.header.rcode, 0x12);
}

// Anything under the 12-byte header fails as HeaderUnreadable; a full header decodes alone even
// when its counts promise a body that is absent, and zero counts make a header-only message valid.
TEST(Message, ShortMessagesHaveNoReadableHeader) {
  for (std::size_t size : {0u, 1u, 11u}) {
    const Bytes wire(size, 0);
    auto decoded = decode_message(wire);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::HeaderUnreadable) << size;
    EXPECT_FALSE(decode_header(wire));
  }
  const auto header = decode_header(with_header(1, 0, 0, 0, {}));  // body missing
  ASSERT_TRUE(header);
  EXPECT_EQ(header->id, 0x1234);
  EXPECT_TRUE(header->rd);
  const Bytes header_only = with_header(0, 0, 0, 0, {});
  EXPECT_TRUE(decode_message(header_only));
}

// Each hostile body fails as BodyUndecodable while the error still carries the header that was
// read, here id 0x1234 with RD set.
TEST(Message, HostileBodiesAreRefusedWithTheirHeader) {
  const Bytes q = {3, 'c', 'o', 'm', 0, 0, 1, 0, 1};  // com. A IN at offset 12
  struct Case {
    const char* what;
    Bytes wire;
  };
  // The question name is a pointer at offset 12, which is the pointer's own position.
  Bytes self_loop = with_header(1, 0, 0, 0, {0xC0, 12, 0, 1, 0, 1});
  Bytes two_loop =
      with_header(1, 1, 0, 0, {1, 'a', 0xC0, 16, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0});
  // The pointer targets offset 20, which holds a well-formed com. but lies after the pointer
  // itself.
  Bytes forward = with_header(1, 0, 0, 0, {0xC0, 20, 0, 1, 0, 1, 0, 0, 3, 'c', 'o', 'm', 0});
  // 0xFFFF is a pointer to offset 0x3FFF, far past the end of the message.
  Bytes past_end = with_header(1, 0, 0, 0, {0xFF, 0xFF, 0, 1, 0, 1});
  Bytes rdata_past = q;
  // The answer's data length is 4, but only two bytes follow it.
  rdata_past.insert(rdata_past.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2});
  Bytes bad_a = q;
  bad_a.insert(bad_a.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 1, 2, 3});
  Bytes cname_overrun = q;  // CNAME whose name runs past its data length
  // The data length is 2 while the name inside it takes five bytes (3 c o m 0).
  cname_overrun.insert(cname_overrun.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 3, 'f', 'o', 'o', 0});
  Bytes cname_loop = q;  // CNAME data pointing at itself
  // The answer starts at offset 21, so its data begins at 33: 21 plus owner 2, type 2, class 2,
  // TTL 4 and length 2, and the pointer there names offset 33 itself.
  cname_loop.insert(cname_loop.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 33});
  Bytes two_opt = q;
  // Each OPT record is 11 bytes: root, type 41, class 0x0400, a zero TTL and zero data length.
  for (int i = 0; i < 2; ++i) two_opt.insert(two_opt.end(), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0});
  Bytes opt_option_overrun = q;
  // The OPT data holds 4 bytes, yet its option 10 announces 9 bytes of data.
  opt_option_overrun.insert(opt_option_overrun.end(), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 4, 0, 10, 0, 9});
  // 0x41 has its top two bits set to 01, which makes it neither a label length (00) nor a pointer
  // (11).
  Bytes label_type = with_header(1, 0, 0, 0, {0x41, 0, 0, 1, 0, 1});
  Bytes long_name;  // 128 labels of one byte: 257 bytes of wire form
  for (int i = 0; i < 128; ++i) long_name.insert(long_name.end(), {1, 'a'});
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  const Case cases[] = {
      {"truncated question", with_header(1, 0, 0, 0, {3, 'c', 'o'})},
      {"question without type", with_header(1, 0, 0, 0, {3, 'c', 'o', 'm', 0, 0})},
      {"answer count without answers", with_header(1, 1, 0, 0, q)},
      {"huge counts", with_header(65535, 65535, 65535, 65535, q)},
      {"pointer to itself", self_loop},
      {"pointer loop", two_loop},
      {"forward pointer", forward},
      {"pointer past end", past_end},
      {"rdata past end", with_header(1, 1, 0, 0, Bytes(rdata_past.begin(), rdata_past.end()))},
      {"A with 3 bytes", with_header(1, 1, 0, 0, bad_a)},
      {"CNAME overruns rdata", with_header(1, 1, 0, 0, cname_overrun)},
      {"CNAME self pointer", with_header(1, 1, 0, 0, cname_loop)},
      {"two OPT records", with_header(1, 0, 0, 2, two_opt)},
      {"EDNS option overruns", with_header(1, 0, 0, 1, opt_option_overrun)},
      {"extended label type", label_type},
      {"name over 255 bytes", with_header(1, 0, 0, 0, long_name)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message(c.wire);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::BodyUndecodable) << c.what;
    EXPECT_EQ(decoded.error().header.id, 0x1234) << c.what;
    EXPECT_TRUE(decoded.error().header.rd) << c.what;
  }
}

TEST(Message, BackwardPointersChainAcrossNames) {
  // question a.com.; answer owner b.<ptr a.com> ; data CNAME -> <ptr b.a.com>
  Bytes body = {1, 'a', 3,    'c', 'o', 'm', 0, 0, 1, 0, 1,                      // offset 12
                1, 'b', 0xC0, 12,  0,   5,   0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 23};  // owner at 23
  const Message m = decode_ok(with_header(1, 1, 0, 0, body));
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].owner().to_text(), "b.a.com.");
  // The data's pointer lands on a name that itself ends in a pointer, so a chain of pointers can
  // run across two names.
  EXPECT_EQ(cname_target(m.answers[0])->to_text(), "b.a.com.");
}

// Forty 16-byte A records (2 owner pointer, 2 type, 2 class, 4 TTL, 2 length, 4 address) and a TXT
// record exceed 512 bytes, so the limit has to cut records.
TEST(Message, EncodeWithSizeLimitDropsTrailingRecordsAndSetsTc) {
  Message m = query("example.com", RType::A);
  m.header.qr = true;
  for (int i = 0; i < 40; ++i)
    m.answers.push_back(*make_a(name("example.com"), 60, "192.0.2." + std::to_string(i)));
  m.additional.push_back(*make_txt(name("example.com"), 60, "extra"));
  m.edns = Edns{1232, 0, false, {}};

  auto full = encode_message(m);
  ASSERT_TRUE(full);
  EXPECT_FALSE(decode_ok(*full).header.tc);

  auto cut = encode_message(m, 512);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 512u);
  const Message back = decode_ok(*cut);
  EXPECT_TRUE(back.header.tc);
  // Header 12 + question 17 + OPT 11 leave 472 bytes: 29 A records of 16 bytes.
  EXPECT_EQ(back.answers.size(), 29u);
  // The additional TXT record comes after all the answers, so it is dropped before any of the
  // answers are.
  EXPECT_TRUE(back.additional.empty());
  EXPECT_TRUE(back.edns);  // the OPT record is kept
  for (std::size_t i = 0; i < back.answers.size(); ++i)
    EXPECT_EQ(back.answers[i].rdata_text(), "192.0.2." + std::to_string(i));

  // A limit only the question fits keeps no records; a limit it cannot meet fails.
  const Message empty = decode_ok(*encode_message(m, 12 + 17 + 11));
  EXPECT_TRUE(empty.answers.empty());
  EXPECT_TRUE(empty.header.tc);
  // 30 bytes is less than the 40 that header, question and OPT record need before any answer, so
  // encoding fails.
  EXPECT_FALSE(encode_message(m, 30));
}

TEST(Message, UnknownTypesAreCarriedOpaque) {
  Message m = query("example.com", 65280);
  // The data looks like a pointer followed by a byte, but for a type the decoder does not know it
  // is carried as opaque bytes and never followed.
  m.answers.emplace_back(name("example.com"), RType(65280), rclass::IN, 1, Bytes{0xC0, 0x0C, 1});
  const Message back = decode_ok(*encode_message(m));
  ASSERT_EQ(back.answers.size(), 1u);
  EXPECT_EQ(Bytes(back.answers[0].rdata().begin(), back.answers[0].rdata().end()), (Bytes{0xC0, 0x0C, 1}));
  EXPECT_EQ(back.questions[0].type.mnemonic(), "Unknown");
}

}  // namespace
}  // namespace tarndns::dns

namespace tarndns::dns {
namespace {

// Only the low 16 bits of `value` are written, high byte first.
void put16(Bytes& b, std::size_t value) {
  b.push_back(static_cast<std::uint8_t>(value >> 8));
  b.push_back(static_cast<std::uint8_t>(value));
}
// The top two bits mark a pointer, so offsets must stay under 0x4000 to fit beside them.
void pointer_to(Bytes& b, std::size_t offset) { put16(b, 0xC000 | offset); }

// Question "com. A" at offset 12, then answers; `records` appends the answer
// section to a message that already holds the header and the question.
Bytes pointer_message(std::uint16_t answers, const std::function<void(Bytes&)>& records) {
  // The question sits at offset 12 and takes nine bytes, so the answer section always starts at
  // offset 21.
  Bytes w = with_header(1, answers, 0, 0, {3, 'c', 'o', 'm', 0, 0, 1, 0, 1});
  records(w);
  return w;
}

// A record header after its owner: type NULL (opaque data), class IN, TTL 60.
void record_fields(Bytes& w, std::size_t rdlength) {
  // The caller must already have appended the owner name, because these fields follow it directly.
  put16(w, 10);
  put16(w, 1);
  w.insert(w.end(), {0, 0, 0, 60});
  put16(w, rdlength);
}

}  // namespace

// A follower's owner points at the last pointer of a chain, so resolving it walks the whole chain
// plus its own pointer; the rows probe both a bound per name and a total bound across the message.
TEST(Message, PointerChainsAreBoundedPerNameAndPerMessage) {
  struct Row {
    const char* what;
    std::size_t chain;      // pointers to pointers, each pointing at the one before
    std::size_t followers;  // records whose owner points at the chain's end
    bool decodes;
  };
  const Row rows[] = {
      {"short chain, few names", 10, 5, true},
      {"longest chain a name may walk", 126, 1, true},  // 126 in the chain + the owner's own pointer
      {"one hop too many for a name", 127, 1, false},
      {"the 64 KB chain message", 8000, 3000, false},
      {"chains under the name bound, too many for the message", 126, 5000, false},
  };
  for (const auto& r : rows) {
    // The chain sits in the data of the first record (owner: the question).
    Bytes w = pointer_message(static_cast<std::uint16_t>(1 + r.followers), [&](Bytes& m) {
      pointer_to(m, 12);
      // The data length is exactly the chain's pointers, so the data holds the chain and nothing
      // else.
      record_fields(m, 2 * r.chain);
      const std::size_t first = m.size();
      pointer_to(m, 12);
      // Pointer i names pointer i−1 at first + 2(i−1), and pointer 0 names the question, so each
      // hop moves one pointer back.
      for (std::size_t i = 1; i < r.chain; ++i) pointer_to(m, first + 2 * (i - 1));
      const std::size_t end = first + 2 * (r.chain - 1);
      for (std::size_t i = 0; i < r.followers; ++i) {
        pointer_to(m, end);
        record_fields(m, 0);
      }
    });
    // The message must stay within what a two-byte length allows; the 126-by-5000 row is 21 + 12 +
    // 252 + 5000 × 12 = 60285 bytes.
    ASSERT_LE(w.size(), 65535u) << r.what;
    auto decoded = decode_message(w);
    ASSERT_EQ(decoded.has_value(), r.decodes) << r.what;
    if (decoded) {
      ASSERT_EQ(decoded->answers.size(), 1 + r.followers) << r.what;
      // Even the longest accepted walk ends in the question's name, com.
      EXPECT_EQ(decoded->answers.back().owner().to_text(), "com.") << r.what;
    } else {
      EXPECT_EQ(decoded.error().kind, DecodeError::Kind::BodyUndecodable) << r.what;
      // Every failing row must fail for the pointer budget, not for some other fault in the
      // hand-built wire.
      EXPECT_EQ(decoded.error().error.message, "too many compression pointers") << r.what;
    }
  }
}

TEST(Message, DeeplyCompressedRealAnswersStillDecode) {
  // Owners that each extend the one before by a label (as a reverse zone
  // listed in order compresses), then records owned by the deepest: one hop
  // per label.
  Bytes chain = pointer_message(32 + 100, [](Bytes& m) {
    std::size_t previous = 12;
    for (int i = 0; i < 32; ++i) {
      const std::size_t here = m.size();
      m.insert(m.end(), {1, static_cast<std::uint8_t>('a' + i % 16)});
      pointer_to(m, previous);
      record_fields(m, 0);
      previous = here;
    }
    for (int i = 0; i < 100; ++i) {
      // Each of these owners is a pointer to the deepest name, so resolving it takes 33 hops and
      // all 100 together take 3300.
      pointer_to(m, previous);
      record_fields(m, 0);
    }
  });
  const Message chained = decode_ok(chain);
  ASSERT_EQ(chained.answers.size(), 132u);
  // 33 labels are the 32 added labels plus com.
  EXPECT_EQ(chained.answers.back().owner().label_count(), 33u);

  // An encoded answer of many records sharing suffixes, as real servers send.
  Message m = query("www.example.com", RType::A);
  m.header.qr = true;
  for (int i = 0; i < 400; ++i) {
    const std::string host = "h" + std::to_string(i) + ".s" + std::to_string(i % 7) + ".example.com";
    m.answers.push_back(*make_a(name(host), 60, "192.0.2." + std::to_string(i % 256)));
    m.answers.push_back(*make_cname(name("c" + std::to_string(i) + ".example.com"), 60, host));
  }
  auto wire = encode_message(m);
  ASSERT_TRUE(wire.has_value());
  const Message back = decode_ok(*wire);
  ASSERT_EQ(back.answers.size(), 800u);
  EXPECT_EQ(back.answers[799].owner().to_text(), "c399.example.com.");
  EXPECT_EQ(cname_target(back.answers[799])->to_text(), "h399.s0.example.com.");
}

}  // namespace tarndns::dns
