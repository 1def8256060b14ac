// The typed mapping from a TOML document onto `Config`: strict, all or
// nothing, the first problem met in text order wins.
#include "reading.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "tarndns/core/quote.hpp"
#include "tarndns/toml/parse.hpp"

namespace tarndns::core::config_detail {
namespace {

using toml::Item;
using toml::Span;
using toml::Type;

// Thrown inside the mapping only; `read_toml` renders it.
struct MapFailure {
  std::string message;
  Span span;
};

[[noreturn]] void fail(Span at, std::string message) { throw MapFailure{std::move(message), at}; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& v) {
  if (v.size() == 1) return "`" + std::string(v[0]) + "`";
  if (v.size() == 2) return "`" + std::string(v[0]) + "` or `" + std::string(v[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(v[i]) + "`";
  }
  return out;
}

std::string name_list(std::initializer_list<std::string_view> names) {
  return name_list(std::vector<std::string_view>(names));
}

// How a value found in the wrong place is named in messages.
std::string describe(const Item& item) {
  switch (item.type) {
    case Type::String: return "string " + core::quoted(item.string);
    case Type::Integer: return "integer `" + std::to_string(item.integer) + "`";
    case Type::Float: return "floating point `" + describe_float(item.floating) + "`";
    case Type::Boolean: return std::string("boolean `") + (item.boolean ? "true" : "false") + "`";
    case Type::Datetime:
    case Type::InlineTable:
    case Type::Table: return "map";
    case Type::Array:
    case Type::ArrayOfTables: return "sequence";
  }
  return "map";
}

[[noreturn]] void invalid_type(const Item& item, Span at, std::string_view expected) {
  fail(at, "invalid type: " + describe(item) + ", expected " + std::string(expected));
}

// Where an item stands: its own text, else the key it sits under.
Span where(const Item& item, Span fallback) { return item.span.value_or(fallback); }

// ---- plain values -----------------------------------------------------------

std::string read_text(const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "a string");
  return v.string;
}

std::string read_path(const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "path string");
  return v.string;
}

bool read_bool(const Item& v, Span at) {
  if (v.type != Type::Boolean) invalid_type(v, at, "a boolean");
  return v.boolean;
}

std::uint64_t read_unsigned(const Item& v, Span at, std::uint64_t max, std::string_view expected) {
  if (v.type != Type::Integer) invalid_type(v, at, expected);
  if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max)
    fail(at, "invalid value: integer `" + std::to_string(v.integer) + "`, expected " + std::string(expected));
  return static_cast<std::uint64_t>(v.integer);
}

std::uint16_t read_u16(const Item& v, Span at) {
  return static_cast<std::uint16_t>(read_unsigned(v, at, 0xFFFF, "u16"));
}
std::uint32_t read_u32(const Item& v, Span at) {
  return static_cast<std::uint32_t>(read_unsigned(v, at, 0xFFFFFFFFu, "u32"));
}
std::uint64_t read_u64(const Item& v, Span at) {
  return read_unsigned(v, at, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::size_t read_usize(const Item& v, Span at) {
  return static_cast<std::size_t>(read_unsigned(v, at, std::numeric_limits<std::size_t>::max(), "usize"));
}

SocketAddr read_socket_addr(const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "socket address");
  auto addr = SocketAddr::parse(v.string);
  if (!addr) fail(at, "invalid socket address syntax");
  return *addr;
}

IpAddr read_ip(const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "IP address");
  auto ip = IpAddr::parse(v.string);
  if (!ip) fail(at, "invalid IP address syntax");
  return *ip;
}

template <typename T, typename F>
std::vector<T> read_list(const Item& v, Span at, F element) {
  if (!v.is_array()) invalid_type(v, at, "a sequence");
  std::vector<T> out;
  out.reserve(v.elements.size());
  for (const Item& e : v.elements) out.push_back(element(e, where(e, at)));
  return out;
}

std::vector<std::string> read_text_list(const Item& v, Span at) {
  return read_list<std::string>(v, at, read_text);
}
std::vector<std::string> read_path_list(const Item& v, Span at) {
  return read_list<std::string>(v, at, read_path);
}

// ---- enumerations -----------------------------------------------------------

template <typename E>
E read_enum(const Item& v, Span at, std::initializer_list<std::string_view> names,
            std::optional<E> (*from_name)(std::string_view) noexcept) {
  auto lookup = [&](const std::string& name, Span name_at) {
    auto value = from_name(name);
    if (!value) fail(name_at, "unknown variant `" + name + "`, expected " + name_list(names));
    return *value;
  };
  if (v.type == Type::String) return lookup(v.string, at);
  if (v.is_table()) {
    if (v.entries.empty()) fail(at, "wanted exactly 1 element, found 0 elements");
    if (v.entries.size() > 1) fail(at, "wanted exactly 1 element, more than 1 element");
    const auto& entry = v.entries.front();
    const E value = lookup(entry.key.name, entry.key.span.value_or(at));
    const Item& inner = entry.value;
    const Span inner_at = where(inner, entry.key.span.value_or(at));
    if (inner.is_table()) {
      if (!inner.entries.empty()) fail(inner_at, "expected empty table");
    } else if (inner.is_array()) {
      if (!inner.elements.empty()) fail(inner_at, "expected empty array");
    } else {
      fail(inner_at, "expected table, found " + std::string(toml::type_name(inner.type)));
    }
    return value;
  }
  fail(at, "wanted string or table");
}

Transport read_transport(const Item& v, Span at) {
  return read_enum<Transport>(v, at, {"doh", "dot", "doq", "udp", "tcp"}, transport_from_name);
}
DnssecMode read_dnssec_mode(const Item& v, Span at) {
  return read_enum<DnssecMode>(v, at, {"disabled", "validate_when_present"}, dnssec_mode_from_name);
}
BlockResponse read_block_response(const Item& v, Span at) {
  return read_enum<BlockResponse>(v, at, {"nxdomain", "zero_ip", "refused", "empty"},
                                  block_response_from_name);
}
RebindingMode read_rebinding(const Item& v, Span at) {
  return read_enum<RebindingMode>(v, at, {"block_obvious", "block_all", "warn", "off"},
                                  rebinding_mode_from_name);
}

// ---- sections and entries ---------------------------------------------------

struct Shape {
  std::string_view expecting;                // "struct HealthConfig"
  std::vector<std::string_view> keys;        // declared order
  std::vector<std::size_t> required;         // indexes, declared order
  std::string_view length_text;              // "struct X with N elements", or empty
  std::vector<std::size_t> positional_must;  // indexes that an array must reach
};

using Setter = std::function<void(std::size_t index, const Item& value, Span at)>;

// Reads a section or entry given as a table, as an array (positionally),
// or refuses any other kind.
void read_struct(const Item& v, Span at, const Shape& shape, const Setter& set) {
  if (v.is_table()) {
    std::vector<bool> seen(shape.keys.size(), false);
    for (const auto& entry : v.entries) {
      const Span key_at = entry.key.span.value_or(at);
      std::size_t index = shape.keys.size();
      for (std::size_t i = 0; i < shape.keys.size(); ++i)
        if (shape.keys[i] == entry.key.name) index = i;
      if (index == shape.keys.size())
        fail(key_at, "unknown field `" + entry.key.name + "`, expected " + name_list(shape.keys));
      seen[index] = true;
      set(index, entry.value, where(entry.value, key_at));
    }
    for (std::size_t index : shape.required)
      if (!seen[index]) fail(at, "missing field `" + std::string(shape.keys[index]) + "`");
    return;
  }
  if (v.is_array()) {
    const std::size_t n = std::min(v.elements.size(), shape.keys.size());
    for (std::size_t i = 0; i < n; ++i) set(i, v.elements[i], where(v.elements[i], at));
    for (std::size_t index : shape.positional_must)
      if (index >= v.elements.size())
        fail(at, "invalid length " + std::to_string(index) + ", expected " + std::string(shape.length_text));
    return;
  }
  if (v.type == Type::Datetime)
    fail(at, "unknown field `$__toml_private_datetime`, expected " + name_list(shape.keys));
  invalid_type(v, at, shape.expecting);
}

const Shape kDaemon{
    "struct DaemonConfig", {"status_socket", "audit_log"}, {}, "struct DaemonConfig with 2 elements", {0, 1}};
const Shape kListeners{
    "struct ListenersConfig", {"udp", "tcp", "allow_non_loopback", "tcp_timeout_secs"}, {}, "", {}};
const Shape kUpstream{
    "struct UpstreamConfig",
    {"name", "transport", "hostname", "bootstrap_ips", "port", "group", "address", "experimental"},
    {0, 1},
    "struct UpstreamConfig with 8 elements",
    {0, 1, 2, 4, 6}};
const Shape kRouting{"struct RoutingConfig", {"default_group", "split"}, {}, "", {}};
const Shape kSplit{
    "struct SplitRule", {"suffix", "group", "internal"}, {0, 1}, "struct SplitRule with 3 elements", {0, 1}};
const Shape kDnssec{"struct DnssecConfig", {"mode"}, {}, "", {}};
const Shape kFailure{"struct FailureConfig",
                     {"mode", "fallback_group", "allow_plaintext_upstreams"},
                     {},
                     "struct FailureConfig with 3 elements",
                     {1}};
const Shape kPolicy{"struct PolicyFileConfig",
                    {"block_files", "block_domains", "allow_domains", "block_response", "cname_cloaking",
                     "rebinding", "rebinding_allow_suffixes"},
                    {},
                    "",
                    {}};
const Shape kZone{"struct LocalZoneConfig",
                  {"name", "authoritative", "record"},
                  {0},
                  "struct LocalZoneConfig with 3 elements",
                  {0}};
const Shape kRecord{"struct LocalRecordConfig",
                    {"name", "rtype", "value", "ttl"},
                    {0, 1, 2},
                    "struct LocalRecordConfig with 4 elements",
                    {0, 1, 2}};
const Shape kHealth{
    "struct HealthConfig", {"interval_secs", "probe_domain", "timeout_ms", "failure_threshold"}, {}, "", {}};
const Shape kLimits{
    "struct LimitsConfig", {"max_list_bytes", "max_rules", "query_timeout_ms", "cache_size"}, {}, "", {}};
const Shape kLogging{"struct LoggingConfig", {"level", "debug_queries"}, {}, "", {}};
const Shape kConfig{"struct Config",
                    {"daemon", "listeners", "upstream", "routing", "dnssec", "failure", "policy",
                     "local_zone", "health", "limits", "logging"},
                    {},
                    "",
                    {}};

DaemonConfig read_daemon(const Item& v, Span at) {
  DaemonConfig out;
  read_struct(v, at, kDaemon, [&](std::size_t i, const Item& x, Span a) {
    if (i == 0) out.status_socket = read_path(x, a);
    if (i == 1) out.audit_log = read_path(x, a);
  });
  return out;
}

ListenersConfig read_listeners(const Item& v, Span at) {
  ListenersConfig out;
  read_struct(v, at, kListeners, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.udp = read_list<SocketAddr>(x, a, read_socket_addr); break;
      case 1: out.tcp = read_list<SocketAddr>(x, a, read_socket_addr); break;
      case 2: out.allow_non_loopback = read_bool(x, a); break;
      case 3: out.tcp_timeout_secs = read_u64(x, a); break;
    }
  });
  return out;
}

UpstreamConfig read_upstream(const Item& v, Span at) {
  UpstreamConfig out;
  read_struct(v, at, kUpstream, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.name = read_text(x, a); break;
      case 1: out.transport = read_transport(x, a); break;
      case 2: out.hostname = read_text(x, a); break;
      case 3: out.bootstrap_ips = read_list<IpAddr>(x, a, read_ip); break;
      case 4: out.port = read_u16(x, a); break;
      case 5: out.group = read_text(x, a); break;
      case 6: out.address = read_socket_addr(x, a); break;
      case 7: out.experimental = read_bool(x, a); break;
    }
  });
  return out;
}

SplitRule read_split(const Item& v, Span at) {
  SplitRule out;
  read_struct(v, at, kSplit, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.suffix = read_text(x, a); break;
      case 1: out.group = read_text(x, a); break;
      case 2: out.internal = read_bool(x, a); break;
    }
  });
  return out;
}

RoutingConfig read_routing(const Item& v, Span at) {
  RoutingConfig out;
  read_struct(v, at, kRouting, [&](std::size_t i, const Item& x, Span a) {
    if (i == 0) out.default_group = read_text(x, a);
    if (i == 1) out.split = read_list<SplitRule>(x, a, read_split);
  });
  return out;
}

DnssecConfig read_dnssec(const Item& v, Span at) {
  DnssecConfig out;
  read_struct(v, at, kDnssec, [&](std::size_t, const Item& x, Span a) { out.mode = read_dnssec_mode(x, a); });
  return out;
}

FailureConfig read_failure(const Item& v, Span at) {
  FailureConfig out;
  read_struct(v, at, kFailure, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.mode = read_text(x, a); break;
      case 1: out.fallback_group = read_text(x, a); break;
      case 2: out.allow_plaintext_upstreams = read_bool(x, a); break;
    }
  });
  return out;
}

PolicyFileConfig read_policy(const Item& v, Span at) {
  PolicyFileConfig out;
  read_struct(v, at, kPolicy, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.block_files = read_path_list(x, a); break;
      case 1: out.block_domains = read_text_list(x, a); break;
      case 2: out.allow_domains = read_text_list(x, a); break;
      case 3: out.block_response = read_block_response(x, a); break;
      case 4: out.cname_cloaking = read_bool(x, a); break;
      case 5: out.rebinding = read_rebinding(x, a); break;
      case 6: out.rebinding_allow_suffixes = read_text_list(x, a); break;
    }
  });
  return out;
}

LocalRecordConfig read_record(const Item& v, Span at) {
  LocalRecordConfig out;
  read_struct(v, at, kRecord, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.name = read_text(x, a); break;
      case 1: out.rtype = read_text(x, a); break;
      case 2: out.value = read_text(x, a); break;
      case 3: out.ttl = read_u32(x, a); break;
    }
  });
  return out;
}

LocalZoneConfig read_zone(const Item& v, Span at) {
  LocalZoneConfig out;
  read_struct(v, at, kZone, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.name = read_text(x, a); break;
      case 1: out.authoritative = read_bool(x, a); break;
      case 2: out.record = read_list<LocalRecordConfig>(x, a, read_record); break;
    }
  });
  return out;
}

HealthConfig read_health(const Item& v, Span at) {
  HealthConfig out;
  read_struct(v, at, kHealth, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.interval_secs = read_u64(x, a); break;
      case 1: out.probe_domain = read_text(x, a); break;
      case 2: out.timeout_ms = read_u64(x, a); break;
      case 3: out.failure_threshold = read_u32(x, a); break;
    }
  });
  return out;
}

LimitsConfig read_limits(const Item& v, Span at) {
  LimitsConfig out;
  read_struct(v, at, kLimits, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.max_list_bytes = read_u64(x, a); break;
      case 1: out.max_rules = read_usize(x, a); break;
      case 2: out.query_timeout_ms = read_u64(x, a); break;
      case 3: out.cache_size = read_usize(x, a); break;
    }
  });
  return out;
}

LoggingConfig read_logging(const Item& v, Span at) {
  LoggingConfig out;
  read_struct(v, at, kLogging, [&](std::size_t i, const Item& x, Span a) {
    if (i == 0) out.level = read_text(x, a);
    if (i == 1) out.debug_queries = read_bool(x, a);
  });
  return out;
}

Config read_root(const Item& root) {
  Config out;
  read_struct(root, Span{0, 0}, kConfig, [&](std::size_t i, const Item& x, Span a) {
    switch (i) {
      case 0: out.daemon = read_daemon(x, a); break;
      case 1: out.listeners = read_listeners(x, a); break;
      case 2: out.upstream = read_list<UpstreamConfig>(x, a, read_upstream); break;
      case 3: out.routing = read_routing(x, a); break;
      case 4: out.dnssec = read_dnssec(x, a); break;
      case 5: out.failure = read_failure(x, a); break;
      case 6: out.policy = read_policy(x, a); break;
      case 7: out.local_zone = read_list<LocalZoneConfig>(x, a, read_zone); break;
      case 8: out.health = read_health(x, a); break;
      case 9: out.limits = read_limits(x, a); break;
      case 10: out.logging = read_logging(x, a); break;
    }
  });
  return out;
}

}  // namespace

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, from the scientific form, then laid
  // out in plain notation (zeros padded, never an exponent).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::expected<Config, std::string> read_toml(std::string_view text) {
  auto document = toml::parse(text);
  if (!document)
    return std::unexpected(toml::render_error(text, document.error().span, document.error().message));
  try {
    return read_root(*document);
  } catch (const MapFailure& f) {
    return std::unexpected(toml::render_error(text, f.span, f.message));
  }
}

}  // namespace tarndns::core::config_detail
