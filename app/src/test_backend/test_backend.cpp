#include "app/src/test_backend/test_backend.hpp"

namespace halvern::app::test_backend {

std::optional<std::string> test_ca_file(const core::build_info::BuildInfo& build, const platform::Environment& env) {
    if (build.channel != core::build_info::BuildChannel::Dev) return std::nullopt;
    auto file = env.get(kCaFileVariable);
    if (!file || file->empty()) return std::nullopt;
    return file;
}

}  // namespace halvern::app::test_backend
