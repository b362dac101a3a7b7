#pragma once
// What a development build takes from its tests' environment to reach a
// stand-in backend, read here and nowhere else. A release build never reads
// these variables: it trusts only the system's roots.

#include <optional>
#include <string>

#include "core/config/build_info.hpp"
#include "platform/env.hpp"

namespace halvern::app::test_backend {

inline constexpr const char* kCaFileVariable = "HALVERN_TEST_CA_FILE";

// The PEM file of HALVERN_TEST_CA_FILE (the stand-in backend's CA) in a
// development build; none in a release build or when it is unset or empty.
[[nodiscard]] std::optional<std::string> test_ca_file(const core::build_info::BuildInfo& build,
                                                      const platform::Environment& env = platform::system_environment());

}  // namespace halvern::app::test_backend
