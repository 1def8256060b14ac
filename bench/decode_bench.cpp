// Message decoding: a normal heavily compressed answer against messages
// built to make compression pointers expensive, each decoded many times.
//
// Last lines, one figure each ("name: value", microseconds per decode):
//   decode_us_normal_answer     800 records sharing suffixes (18 KB)
//   decode_us_pointer_chain     an 8,000-pointer chain and 3,000 names
//                               ending in it (52 KB; refused)
//   decode_us_chain_at_budget   a 126-pointer chain and 5,000 names (60 KB;
//                               refused when the message's hops run out)
//   decode_us_chain_accepted    a 20-pointer chain and 5,000 names (60 KB;
//                               within every bound, decoded)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/dns/record.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dns = tarndns::dns;

void put16(Bytes& b, std::size_t v) { dns::put16(b, static_cast<std::uint16_t>(v)); }

// Question "com. A", then one record whose data is a chain of `chain`
// pointers (each to the one before, the first to the question), then
// `followers` records owned by a pointer to the chain's end.
Bytes chain_message(std::size_t chain, std::size_t followers) {
  Bytes w;
  for (std::size_t v : {0x1234u, 0x8180u, 1u, static_cast<unsigned>(1 + followers), 0u, 0u}) put16(w, v);
  w.insert(w.end(), {3, 'c', 'o', 'm', 0, 0, 1, 0, 1});
  auto fields = [&](std::size_t rdlength) {
    put16(w, 10);  // NULL: opaque data
    put16(w, 1);
    w.insert(w.end(), {0, 0, 0, 60});
    put16(w, rdlength);
  };
  put16(w, 0xC000 | 12);
  fields(2 * chain);
  const std::size_t first = w.size();
  put16(w, 0xC000 | 12);
  for (std::size_t i = 1; i < chain; ++i) put16(w, 0xC000 | (first + 2 * (i - 1)));
  const std::size_t end = first + 2 * (chain - 1);
  for (std::size_t i = 0; i < followers; ++i) {
    put16(w, 0xC000 | end);
    fields(0);
  }
  return w;
}

Bytes normal_answer() {
  dns::Message m;
  m.header.id = 7;
  m.header.qr = true;
  m.questions.push_back(
      {*dns::Name::from_text("www.example.com"), dns::RType(dns::RType::A), dns::rclass::IN});
  for (int i = 0; i < 400; ++i) {
    const std::string host = "h" + std::to_string(i) + ".s" + std::to_string(i % 7) + ".example.com";
    m.answers.push_back(*dns::make_a(*dns::Name::from_text(host), 60, "192.0.2.1"));
    m.answers.push_back(
        *dns::make_cname(*dns::Name::from_text("c" + std::to_string(i) + ".example.com"), 60, host));
  }
  return *dns::encode_message(m);
}

double micros_per_decode(const Bytes& wire, bool& decoded) {
  constexpr int kRounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) decoded = dns::decode_message(wire).has_value();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / kRounds;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"decode_us_normal_answer", normal_answer()},
      {"decode_us_pointer_chain", chain_message(8000, 3000)},
      {"decode_us_chain_at_budget", chain_message(126, 5000)},
      {"decode_us_chain_accepted", chain_message(20, 5000)},
  };
  std::vector<std::string> figures;
  for (const auto& c : cases) {
    bool decoded = false;
    const double us = micros_per_decode(c.wire, decoded);
    std::printf("%s: %zu bytes, %s\n", c.name, c.wire.size(), decoded ? "decoded" : "refused");
    char line[128];
    std::snprintf(line, sizeof line, "%s: %.1f", c.name, us);
    figures.emplace_back(line);
  }
  for (const auto& f : figures) std::printf("%s\n", f.c_str());
  return 0;
}
