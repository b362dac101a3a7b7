// The mode file's reader over any bytes: a state that reads as a switch must
// be the one its exact text gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/admission/viewer_keys/mode_file.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace vk = halvern::core::viewer_keys;
    auto state = vk::mode_file_state_of(std::string_view(reinterpret_cast<const char*>(data), size));
    using Kind = vk::ModeFileState::Kind;
    if (state.kind == Kind::Strict || state.kind == Kind::Observe) {
        bool on = state.kind == Kind::Strict;
        if (!(vk::mode_file_state_of(vk::mode_file_text(on)) == state)) std::abort();
    } else if (state.kind != Kind::Unusable) {
        std::abort();
    }
    return 0;
}
