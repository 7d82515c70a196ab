#pragma once

#include <string>

#include <tl/expected.hpp>

namespace brackwen {

// Every fallible operation gives its value or one message text that the page shows as is.
template <class T>
using Result = tl::expected<T, std::string>;

// Results that carry no value on success.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace brackwen

// Passes a failed result up unchanged.
#define BRACKWEN_TRY(expr)                                \
  do {                                                    \
    auto brackwen_try_result_ = (expr);                   \
    if (!brackwen_try_result_) {                          \
      return ::brackwen::fail(std::move(brackwen_try_result_).error()); \
    }                                                     \
  } while (false)

// Declares `var` from a successful result, or passes a failure up unchanged.
#define BRACKWEN_TRY_ASSIGN(var, expr)                    \
  auto var##_result_ = (expr);                            \
  if (!var##_result_) {                                   \
    return ::brackwen::fail(std::move(var##_result_).error()); \
  }                                                       \
  auto var = std::move(*var##_result_)
