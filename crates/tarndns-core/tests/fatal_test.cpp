/*
 * fatal never returns: it throws FatalError with the given message, and kFatalExitStatus is 101.
 */
#include "tarndns/core/fatal.hpp"

#include <gtest/gtest.h>

TEST(Fatal, ThrowsFatalErrorWithTheMessage) {
  try {
    tarndns::core::fatal("health lock");
    FAIL() << "fatal returned";
  } catch (const tarndns::core::FatalError& e) {
    EXPECT_STREQ(e.what(), "health lock");
  }
  EXPECT_EQ(tarndns::core::kFatalExitStatus, 101);
}
