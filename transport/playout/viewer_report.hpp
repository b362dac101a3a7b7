#pragma once
// What the peer task's playout-delay controller learns of the viewer's own
// player: the browser engine settled for the session and the figures of the
// viewer's latest video report. Made on the input-event task and carried to
// the peer task by value in its control queue.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern::transport::playout {

enum class ViewerEngine : std::uint8_t { webkit = 0, chromium = 1, gecko = 2, unknown = 3 };

[[nodiscard]] constexpr std::string_view engine_name(ViewerEngine e) {
    switch (e) {
        case ViewerEngine::webkit: return "webkit";
        case ViewerEngine::chromium: return "chromium";
        case ViewerEngine::gecko: return "gecko";
        case ViewerEngine::unknown: break;
    }
    return "unknown";
}

struct ViewerReport {
    std::optional<ViewerEngine> engine;
    std::optional<double> jbuf_target_ms;
    std::optional<std::uint64_t> freeze_count;
    std::optional<std::uint64_t> freeze_ms;
    friend bool operator==(const ViewerReport&, const ViewerReport&) = default;
};

}  // namespace halvern::transport::playout
