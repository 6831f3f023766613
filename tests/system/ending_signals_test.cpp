/*
 * Checks that two standard signals are given by their macro names and signal 64 by number.
 */
#include "system/ending_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

TEST(EndingSignals, NamesTheSignals) {
  EXPECT_EQ(ending_signals::name(SIGTERM), "SIGTERM");
  EXPECT_EQ(ending_signals::name(SIGKILL), "SIGKILL");
  EXPECT_EQ(ending_signals::name(64), "signal 64");
}

}  // namespace
