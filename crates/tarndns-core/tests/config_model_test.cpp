// Enumeration names and the defaults of the configuration model.
#include <gtest/gtest.h>

#include "tarndns/core/config.hpp"

using namespace tarndns::core;

// Row i must be the enumerator whose underlying value is i. Each row checks the config name, the
// display name, and that parsing the config name returns the same enumerator.
TEST(ConfigModel, EnumerationNamesBothWays) {
  struct Row {
    std::string_view config, display;
  };
  const Row transports[] = {{"doh", "Doh"}, {"dot", "Dot"}, {"doq", "Doq"}, {"udp", "Udp"}, {"tcp", "Tcp"}};
  for (std::size_t i = 0; i < std::size(transports); ++i) {
    const auto t = static_cast<Transport>(i);
    EXPECT_EQ(config_name(t), transports[i].config);
    EXPECT_EQ(display_name(t), transports[i].display);
    EXPECT_EQ(transport_from_name(transports[i].config), t);
    // Only the first three transports, doh, dot and doq, count as encrypted; udp and tcp do not.
    EXPECT_EQ(is_encrypted(t), i < 3);
  }
  const Row modes[] = {{"disabled", "Disabled"}, {"validate_when_present", "ValidateWhenPresent"}};
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    const auto m = static_cast<DnssecMode>(i);
    EXPECT_EQ(config_name(m), modes[i].config);
    EXPECT_EQ(display_name(m), modes[i].display);
    EXPECT_EQ(dnssec_mode_from_name(modes[i].config), m);
  }
  const Row responses[] = {
      {"nxdomain", "Nxdomain"}, {"zero_ip", "ZeroIp"}, {"refused", "Refused"}, {"empty", "Empty"}};
  for (std::size_t i = 0; i < std::size(responses); ++i) {
    const auto r = static_cast<BlockResponse>(i);
    EXPECT_EQ(config_name(r), responses[i].config);
    EXPECT_EQ(display_name(r), responses[i].display);
    EXPECT_EQ(block_response_from_name(responses[i].config), r);
  }
  const Row rebinding[] = {
      {"block_obvious", "BlockObvious"}, {"block_all", "BlockAll"}, {"warn", "Warn"}, {"off", "Off"}};
  for (std::size_t i = 0; i < std::size(rebinding); ++i) {
    const auto r = static_cast<RebindingMode>(i);
    EXPECT_EQ(config_name(r), rebinding[i].config);
    EXPECT_EQ(display_name(r), rebinding[i].display);
    EXPECT_EQ(rebinding_mode_from_name(rebinding[i].config), r);
  }
  // Names match exactly and in lower case only.
  EXPECT_FALSE(transport_from_name("DoH").has_value());
  EXPECT_FALSE(block_response_from_name("ZeroIp").has_value());
  EXPECT_FALSE(rebinding_mode_from_name("").has_value());
}

// These are the same values written out in the default digest text checked in the loading tests.
TEST(ConfigModel, Defaults) {
  const Config c;
  ASSERT_EQ(default_listen().size(), 1u);
  // default_listen holds exactly one address, and both listener lists start as copies of it.
  EXPECT_EQ(default_listen()[0].to_string(), "127.0.0.1:5300");
  EXPECT_EQ(c.listeners.udp, default_listen());
  EXPECT_EQ(c.listeners.tcp, default_listen());
  EXPECT_FALSE(c.listeners.allow_non_loopback);
  EXPECT_EQ(c.listeners.tcp_timeout_secs, 8u);
  EXPECT_EQ(c.routing.default_group, "default");
  EXPECT_EQ(UpstreamConfig{}.group, "default");
  EXPECT_TRUE(SplitRule{}.internal);
  EXPECT_EQ(c.dnssec.mode, DnssecMode::Disabled);
  // failure.mode is a plain string rather than an enumeration, so the reader accepts any text for
  // it.
  EXPECT_EQ(c.failure.mode, "fail_closed");
  EXPECT_EQ(c.policy.block_response, BlockResponse::Nxdomain);
  EXPECT_TRUE(c.policy.cname_cloaking);
  EXPECT_EQ(c.policy.rebinding, RebindingMode::BlockObvious);
  EXPECT_TRUE(LocalZoneConfig{}.authoritative);
  EXPECT_EQ(LocalRecordConfig{}.ttl, 300u);
  EXPECT_EQ(c.health.interval_secs, 30u);
  EXPECT_EQ(c.health.probe_domain, default_probe_domain());
  EXPECT_EQ(c.health.timeout_ms, 3000u);
  EXPECT_EQ(c.health.failure_threshold, 3u);
  EXPECT_EQ(c.limits.max_list_bytes, 67108864u);
  EXPECT_EQ(c.limits.max_rules, 2000000u);
  EXPECT_EQ(c.limits.query_timeout_ms, 5000u);
  EXPECT_EQ(c.limits.cache_size, 100000u);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_FALSE(c.logging.debug_queries);
}
