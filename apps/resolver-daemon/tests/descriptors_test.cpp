// The descriptor limit the daemon takes and the share TCP clients may hold.
#include "tarndns/daemon/descriptors.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace tarndns::daemon {
namespace {

TEST(Descriptors, TcpClientsGetAQuarter) {
  struct Row {
    std::uint64_t limit;
    std::size_t clients;
  };
  for (const Row r : {Row{4096, 1024}, Row{1024, 256}, Row{1048576, 262144}, Row{3, 1}, Row{0, 1}})
    EXPECT_EQ(tcp_client_bound(r.limit), r.clients) << r.limit;
  EXPECT_GE(tcp_client_bound(4096), 1000u);  // a thousand idle clients fit at 4,096
}

TEST(Descriptors, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "hard limit unusable here";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);  // already there: unchanged
}

}  // namespace
}  // namespace tarndns::daemon
