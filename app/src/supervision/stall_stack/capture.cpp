#include "app/src/supervision/stall_stack/capture.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/src/supervision/stall_stack/images.hpp"
#include "base/log/log.hpp"

namespace halvern::app::stall_stack {

namespace {
constexpr std::string_view kSystem = "halvern_app_lib::system";
constexpr std::chrono::milliseconds kWaitLimit{1000};
}  // namespace

void capture_main_stack(std::uint32_t thread, std::uint64_t silent_ms, CaptureBuffers& buffers) {
    if (thread == 0) {
        HLOG_WARN(kSystem, "stall watch: main thread stack not taken: which thread it is was not noted",
                  {"silent_ms", silent_ms});
        return;
    }
    HLOG_DEBUG(kSystem, "stall watch: taking the main thread's stack", {"thread", thread}, {"silent_ms", silent_ms});
    const auto t0 = std::chrono::steady_clock::now();
    base::Result<SignalCopy> copied =
        thread == static_cast<std::uint32_t>(::gettid())
            ? base::Result<SignalCopy>(std::unexpected(base::Error("a thread cannot copy its own stack this way")))
            : copy_by_signal(static_cast<pid_t>(thread), buffers, kWaitLimit);
    if (!copied) {
        HLOG_WARN(kSystem, fmt::format("stall watch: main thread stack not taken: {}", copied.error().display()),
                  {"silent_ms", silent_ms});
        return;
    }

    const ModuleNames images = loaded_images();
    auto rip = describe_address(images, buffers.rip);
    std::string stack;
    std::uint64_t candidates = 0;
    std::uint64_t skipped = 0;
    const std::size_t words = buffers.copied / 8;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, buffers.stack.data() + i * 8, 8);
        if (word == 0) continue;
        auto text = describe_address(images, static_cast<std::uintptr_t>(word));
        if (!text) {
            ++skipped;
            continue;
        }
        if (!text->after_call || candidates >= kMaxCandidates) continue;
        if (!stack.empty()) stack.push_back(' ');
        stack += text->text;
        ++candidates;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    HLOG_WARN(kSystem, "stall watch: main thread stack", {"silent_ms", silent_ms},
              {"rip", rip ? rip->text : std::string("?")}, {"candidates", candidates}, {"skipped_non_module", skipped},
              {"copied_bytes", static_cast<std::uint64_t>(buffers.copied)},
              {"suspended_us", static_cast<std::uint64_t>(copied->signal_to_post.count())},
              {"took_ms", static_cast<std::uint64_t>(took.count())}, {"stack", std::move(stack)});
}

}  // namespace halvern::app::stall_stack
