// The configuration digest: SHA-256 of the model written back as TOML, keys
// in declared order and unset optional values left out, so it follows the
// values and not the spelling of the file.
#include <openssl/evp.h>

#include <limits>

#include "digest.hpp"
#include "schema.hpp"
#include "tarndns/toml/write.hpp"

namespace tarndns::core::config_detail {
namespace {

using toml::Item;
using toml::Type;

struct Unwritable {};

// ---- one `write` per kind of the schema -------------------------------------

Item write(Text, const std::string& v) { return Item::make_string(v); }
Item write(Path, const std::string& v) { return Item::make_string(v); }
Item write(Flag, bool v) { return Item::make_boolean(v); }
Item write(SocketAddress, const SocketAddr& v) { return Item::make_string(v.to_string()); }
Item write(IpAddress, const IpAddr& v) { return Item::make_string(v.to_string()); }

Item integer(std::uint64_t v) {
  // TOML integers are signed 64-bit; larger values cannot be written.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Unwritable{};
  return Item::make_integer(static_cast<std::int64_t>(v));
}
Item write(U16, std::uint16_t v) { return integer(v); }
Item write(U32, std::uint32_t v) { return integer(v); }
Item write(U64, std::uint64_t v) { return integer(v); }
Item write(Usize, std::size_t v) { return integer(v); }

template <typename E>
Item write(Choice<E>, E v) {
  return Item::make_string(std::string(config_name(v)));
}

template <typename S>
Item write(Section<S>, const S& section);

template <typename Kind>
inline constexpr bool is_section_v = false;
template <typename S>
inline constexpr bool is_section_v<Section<S>> = true;

// Plain values as an inline array; entries as an array of tables (`[]`
// when empty).
template <typename Element>
Item write(List<Element>, const typename List<Element>::type& values) {
  Item a = Item::make_array();
  if constexpr (is_section_v<Element>) a.type = Type::ArrayOfTables;
  for (const auto& v : values) a.elements.push_back(write(Element{}, v));
  return a;
}

// Every key in declared order; an unset optional one is left out.
template <typename S>
Item write(Section<S>, const S& section) {
  Item t = Item::make_table();
  for_each_key<S>([&](std::size_t, const auto& key) {
    using K = std::remove_cvref_t<decltype(key)>;
    const auto& value = section.*K::member;
    if constexpr (K::optional) {
      if (value) t.insert(toml::Key{std::string(key.name), std::nullopt}, write(typename K::kind{}, *value));
    } else {
      t.insert(toml::Key{std::string(key.name), std::nullopt}, write(typename K::kind{}, value));
    }
  });
  return t;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

}  // namespace

// The text the digest covers; empty when the configuration cannot be
// written (a path that is not UTF-8, an integer beyond TOML's range).
std::string digest_text(const Config& config) {
  try {
    auto text = toml::write_document(write(Section<Config>{}, config));
    return text ? *text : std::string();
  } catch (const Unwritable&) {
    return std::string();
  }
}

}  // namespace tarndns::core::config_detail

namespace tarndns::core {

std::string Config::digest() const { return config_detail::sha256_hex(config_detail::digest_text(*this)); }

}  // namespace tarndns::core
