// The configuration digest: SHA-256 of the model written back as TOML, keys
// in declared order and unset optional values left out, so it follows the
// values and not the spelling of the file.
#include <openssl/evp.h>

#include <limits>

#include "digest.hpp"
#include "tarndns/toml/write.hpp"

namespace tarndns::core {
namespace {

using toml::Item;
using toml::Key;
using toml::Type;

struct Unwritable {};

Item table() { return Item::make_table(); }

Item integer(std::uint64_t v) {
  // TOML integers are signed 64-bit; larger values cannot be written.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Unwritable{};
  return Item::make_integer(static_cast<std::int64_t>(v));
}

Item strings(const std::vector<std::string>& values) {
  Item a = Item::make_array();
  for (const auto& v : values) a.elements.push_back(Item::make_string(v));
  return a;
}

template <typename T>
Item texts_of(const std::vector<T>& values) {
  Item a = Item::make_array();
  for (const auto& v : values) a.elements.push_back(Item::make_string(v.to_string()));
  return a;
}

// Entries of a list of records: an array of tables, or `[]` when empty.
Item records(std::vector<Item> entries) {
  Item a;
  a.type = Type::ArrayOfTables;
  a.elements = std::move(entries);
  return a;
}

void put(Item& t, const char* key, Item value) { t.insert(Key{key, std::nullopt}, std::move(value)); }
void put(Item& t, const char* key, const std::string& value) { put(t, key, Item::make_string(value)); }
void put(Item& t, const char* key, std::string_view value) {
  put(t, key, Item::make_string(std::string(value)));
}
void put(Item& t, const char* key, bool value) { put(t, key, Item::make_boolean(value)); }
void put_opt(Item& t, const char* key, const std::optional<std::string>& value) {
  if (value) put(t, key, *value);
}

Item to_tree(const Config& c) {
  Item root = table();

  Item daemon = table();
  put_opt(daemon, "status_socket", c.daemon.status_socket);
  put_opt(daemon, "audit_log", c.daemon.audit_log);
  put(root, "daemon", std::move(daemon));

  Item listeners = table();
  put(listeners, "udp", texts_of(c.listeners.udp));
  put(listeners, "tcp", texts_of(c.listeners.tcp));
  put(listeners, "allow_non_loopback", c.listeners.allow_non_loopback);
  put(listeners, "tcp_timeout_secs", integer(c.listeners.tcp_timeout_secs));
  put(root, "listeners", std::move(listeners));

  std::vector<Item> upstreams;
  for (const auto& u : c.upstream) {
    Item t = table();
    put(t, "name", u.name);
    put(t, "transport", config_name(u.transport));
    put_opt(t, "hostname", u.hostname);
    put(t, "bootstrap_ips", texts_of(u.bootstrap_ips));
    if (u.port) put(t, "port", integer(*u.port));
    put(t, "group", u.group);
    if (u.address) put(t, "address", u.address->to_string());
    put(t, "experimental", u.experimental);
    upstreams.push_back(std::move(t));
  }
  put(root, "upstream", records(std::move(upstreams)));

  Item routing = table();
  put(routing, "default_group", c.routing.default_group);
  std::vector<Item> splits;
  for (const auto& s : c.routing.split) {
    Item t = table();
    put(t, "suffix", s.suffix);
    put(t, "group", s.group);
    put(t, "internal", s.internal);
    splits.push_back(std::move(t));
  }
  put(routing, "split", records(std::move(splits)));
  put(root, "routing", std::move(routing));

  Item dnssec = table();
  put(dnssec, "mode", config_name(c.dnssec.mode));
  put(root, "dnssec", std::move(dnssec));

  Item failure = table();
  put(failure, "mode", c.failure.mode);
  put_opt(failure, "fallback_group", c.failure.fallback_group);
  put(failure, "allow_plaintext_upstreams", c.failure.allow_plaintext_upstreams);
  put(root, "failure", std::move(failure));

  Item policy = table();
  put(policy, "block_files", strings(c.policy.block_files));
  put(policy, "block_domains", strings(c.policy.block_domains));
  put(policy, "allow_domains", strings(c.policy.allow_domains));
  put(policy, "block_response", config_name(c.policy.block_response));
  put(policy, "cname_cloaking", c.policy.cname_cloaking);
  put(policy, "rebinding", config_name(c.policy.rebinding));
  put(policy, "rebinding_allow_suffixes", strings(c.policy.rebinding_allow_suffixes));
  put(root, "policy", std::move(policy));

  std::vector<Item> zones;
  for (const auto& z : c.local_zone) {
    Item t = table();
    put(t, "name", z.name);
    put(t, "authoritative", z.authoritative);
    std::vector<Item> recs;
    for (const auto& r : z.record) {
      Item rt = table();
      put(rt, "name", r.name);
      put(rt, "rtype", r.rtype);
      put(rt, "value", r.value);
      put(rt, "ttl", integer(r.ttl));
      recs.push_back(std::move(rt));
    }
    put(t, "record", records(std::move(recs)));
    zones.push_back(std::move(t));
  }
  put(root, "local_zone", records(std::move(zones)));

  Item health = table();
  put(health, "interval_secs", integer(c.health.interval_secs));
  put(health, "probe_domain", c.health.probe_domain);
  put(health, "timeout_ms", integer(c.health.timeout_ms));
  put(health, "failure_threshold", integer(c.health.failure_threshold));
  put(root, "health", std::move(health));

  Item limits = table();
  put(limits, "max_list_bytes", integer(c.limits.max_list_bytes));
  put(limits, "max_rules", integer(c.limits.max_rules));
  put(limits, "query_timeout_ms", integer(c.limits.query_timeout_ms));
  put(limits, "cache_size", integer(c.limits.cache_size));
  put(root, "limits", std::move(limits));

  Item logging = table();
  put(logging, "level", c.logging.level);
  put(logging, "debug_queries", c.logging.debug_queries);
  put(root, "logging", std::move(logging));

  return root;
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

namespace config_detail {
// The text the digest covers; empty when the configuration cannot be
// written (a path that is not UTF-8, an integer beyond TOML's range).
std::string digest_text(const Config& config) {
  try {
    auto text = toml::write_document(to_tree(config));
    return text ? *text : std::string();
  } catch (const Unwritable&) {
    return std::string();
  }
}
}  // namespace config_detail

std::string Config::digest() const { return sha256_hex(config_detail::digest_text(*this)); }

}  // namespace tarndns::core
