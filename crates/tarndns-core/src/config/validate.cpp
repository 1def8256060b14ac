// Validation of a mapped configuration: every rule runs, every problem is
// collected, in a fixed order, into one ConfigInvalid.
#include <set>

#include "tarndns/core/config.hpp"
#include "tarndns/core/name.hpp"

namespace tarndns::core {
namespace {

// A name counts as valid exactly when normalize_domain accepts it, so surrounding white space,
// trailing dots and upper case are tolerated here while the stored text is left as written.
bool valid_name(std::string_view name) { return normalize_domain(name).has_value(); }

// Fields of an MX or SRV value: maximal runs of non-White_Space characters.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  // start holds npos between fields and the offset of the current field's first byte while inside
  // one.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    // A white space character may span several UTF-8 bytes, so i jumps over the whole width
    // reported rather than one byte.
    const std::size_t space = leading_unicode_space(text.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // Closes a field that runs to the end of the text; e.g. "10 mail.example" yields "10" and
  // "mail.example".
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

// Decimal digits with an optional leading "+", leading zeros allowed, at
// most 65535.
bool is_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value never exceeds 655359 and cannot overflow; "65536" and
    // "+70000" both fail here.
    if (value > 65535) return false;
  }
  return true;
}

// ASCII-only upper-casing makes the type match case-insensitive ("mx", "Mx"), while other bytes
// stay as they are and end as an unsupported type.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// At most one message per record.
std::optional<std::string> check_record(const LocalZoneConfig& zone, const LocalRecordConfig& rec) {
  const std::string who = "zone '" + zone.name + "' record '" + rec.name + "': ";
  const std::string type = ascii_upper(rec.rtype);
  if (type == "A") {
    if (!parse_ipv4(rec.value)) return who + "invalid IPv4 '" + rec.value + "'";
    return std::nullopt;
  }
  if (type == "AAAA") {
    if (!parse_ipv6(rec.value)) return who + "invalid IPv6 '" + rec.value + "'";
    return std::nullopt;
  }
  if (type == "CNAME" || type == "PTR") {
    if (!valid_name(rec.value)) return who + "invalid target '" + rec.value + "'";
    return std::nullopt;
  }
  // TXT values are accepted as any text, including an empty one.
  if (type == "TXT") return std::nullopt;
  if (type == "MX") {
    const auto f = fields_of(rec.value);
    // Exactly two fields are needed: "10 mail.example." passes, while "10", "10 a b" or a
    // preference of 65536 fail.
    if (f.size() != 2 || !is_u16(f[0]) || !valid_name(f[1]))
      return who + "expected MX '<pref> <host>', got '" + rec.value + "'";
    return std::nullopt;
  }
  if (type == "SRV") {
    const auto f = fields_of(rec.value);
    // Three 16-bit numbers then a target, e.g. "0 5 5060 sip.example" passes and "0 5 sip.example"
    // fails on the count.
    if (f.size() != 4 || !is_u16(f[0]) || !is_u16(f[1]) || !is_u16(f[2]) || !valid_name(f[3]))
      return who + "expected SRV '<prio> <weight> <port> <target>', got '" + rec.value + "'";
    return std::nullopt;
  }
  // Every type not matched above ends here; the message shows the upper-cased type.
  return who + "unsupported type '" + type + "'";
}

}  // namespace

std::expected<void, TarnDnsError> Config::validate() const {
  // No check stops the others; each failing rule appends its own message and all are returned
  // together.
  std::vector<std::string> problems;
  // names spots duplicate upstreams; groups gathers every group with at least one upstream, for
  // the routing and fallback checks below.
  std::set<std::string> names;
  std::set<std::string> groups;

  if (upstream.empty() && local_zone.empty())
    problems.push_back("no upstreams and no local zones configured; nothing to serve");

  for (const auto& u : upstream) {
    const std::string who = "upstream '" + u.name + "': ";
    // insert reports false for a name already present, so every later copy adds its own message.
    if (!names.insert(u.name).second) problems.push_back("duplicate upstream name '" + u.name + "'");
    groups.insert(u.group);
    // Plain transports need the opt-in and an address; encrypted ones need hostname and
    // bootstrap_ips and must not set address, and one upstream can collect several of these
    // messages.
    if (!is_encrypted(u.transport)) {
      if (!failure.allow_plaintext_upstreams)
        problems.push_back(who +
                           "plaintext transport requires failure.allow_plaintext_upstreams = true (explicit "
                           "opt-in; TarnDNS never falls back to plaintext silently)");
      if (!u.address) problems.push_back(who + "plain transport requires 'address'");
    } else {
      if (!u.hostname)
        problems.push_back(who + std::string(config_name(u.transport)) +
                           " requires a hostname for TLS validation");
      if (u.bootstrap_ips.empty())
        problems.push_back(
            who +
            "encrypted transports require bootstrap_ips so the endpoint is never resolved over "
            "plaintext DNS");
      if (u.address)
        problems.push_back(who + "'address' is only for plain transports; use hostname + bootstrap_ips");
      if (u.transport == Transport::Doq && !u.experimental)
        problems.push_back(who + "DoQ is experimental; set experimental = true to acknowledge (spec §15)");
    }
  }

  // Skipped with no upstreams, because groups would then be empty; a configuration of local zones
  // only passes this check.
  if (!upstream.empty() && !groups.contains(routing.default_group))
    problems.push_back("routing.default_group '" + routing.default_group + "' has no upstreams");

  for (const auto& rule : routing.split) {
    if (!valid_name(rule.suffix))
      problems.push_back("split rule suffix '" + rule.suffix + "' is not a valid domain");
    // Runs even after an invalid suffix, so one split rule can add two messages.
    if (!groups.contains(rule.group))
      problems.push_back("split rule for '" + rule.suffix + "' routes to unknown group '" + rule.group + "'");
  }

  if (failure.fallback_group && !groups.contains(*failure.fallback_group))
    problems.push_back("failure.fallback_group '" + *failure.fallback_group + "' has no upstreams");

  // Any mode string other than "fail_closed" is rejected, so that is the only value that passes.
  if (failure.mode != "fail_closed")
    problems.push_back(
        "failure.mode '" + failure.mode +
        "' is not implemented; only 'fail_closed' ships in this version (spec §33: never silently "
        "fall back)");

  if (listeners.udp.empty() && listeners.tcp.empty())
    problems.push_back("no UDP or TCP listeners configured; the daemon would serve nothing");

  // With the flag off, each non-loopback address in udp or tcp gets its own message; with it on,
  // no listener address is checked.
  if (!listeners.allow_non_loopback) {
    for (const auto* list : {&listeners.udp, &listeners.tcp})
      for (const auto& addr : *list)
        if (!addr.ip.is_loopback())
          problems.push_back(
              "listener " + addr.to_string() +
              " is not loopback; set listeners.allow_non_loopback = true to serve a network (spec "
              "§11)");
  }

  for (const auto* list : {&policy.block_domains, &policy.allow_domains}) {
    for (const auto& entry : *list) {
      std::string_view name = entry;
      // A leading "*." is dropped first, so "*.ads.example" is checked as "ads.example"; a bare
      // "*." leaves an empty name, which fails.
      if (name.size() >= 2 && name.starts_with("*.")) name.remove_prefix(2);
      if (!valid_name(name)) problems.push_back("policy domain '" + entry + "' is not a valid domain");
    }
  }

  for (const auto& suffix : policy.rebinding_allow_suffixes)
    if (!valid_name(suffix))
      problems.push_back("rebinding_allow_suffix '" + suffix + "' is not a valid domain");

  for (const auto& zone : local_zone) {
    // An invalid zone name skips its records, so record problems are reported only for zones whose
    // name is valid.
    if (!valid_name(zone.name)) {
      problems.push_back("local zone '" + zone.name + "' is not a valid domain");
      continue;
    }
    for (const auto& rec : zone.record)
      if (auto problem = check_record(zone, rec)) problems.push_back(std::move(*problem));
  }

  if (health.interval_secs == 0) problems.push_back("health.interval_secs must be > 0");
  if (!valid_name(health.probe_domain))
    problems.push_back("health.probe_domain '" + health.probe_domain + "' invalid");
  if (limits.max_rules == 0 || limits.max_list_bytes == 0)
    problems.push_back("limits.max_rules and limits.max_list_bytes must be > 0");

  // Success only with no messages; otherwise one ConfigInvalid carries them all, in the order the
  // checks ran.
  if (problems.empty()) return {};
  return std::unexpected(TarnDnsError(ErrorKind::ConfigInvalid, std::move(problems)));
}

}  // namespace tarndns::core
