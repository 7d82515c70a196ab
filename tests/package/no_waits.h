#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "package/transfer_retry.h"

namespace brackwen::package::testing {

// Retries come at once, so that no test sleeps.
class NoWaits : public ::testing::Environment {
 public:
  void SetUp() override {
    using namespace std::chrono_literals;
    set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
  }
};

inline const auto* const kNoWaits = ::testing::AddGlobalTestEnvironment(new NoWaits);

}  // namespace brackwen::package::testing
