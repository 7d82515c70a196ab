#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "net/transfer_retry.h"

namespace brackwen::install::testing {

// Retries come at once, so that no test sleeps.
class NoWaits : public ::testing::Environment {
 public:
  void SetUp() override {
    using namespace std::chrono_literals;
    net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
  }
};

inline const auto* const kNoWaits = ::testing::AddGlobalTestEnvironment(new NoWaits);

}  // namespace brackwen::install::testing
