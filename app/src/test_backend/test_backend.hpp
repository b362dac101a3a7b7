#pragma once
// The stand-in backend's CA that a development build takes from its tests'
// environment, read here for both of its users (the signalling link and the
// start-failure report). A release build never reads it: it trusts only the
// system's roots.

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
